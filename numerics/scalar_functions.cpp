/*
 * Evaluates erf, erfc, several gamma-related functions and small exp and log differences by
 * choosing, from the size of the argument, a fitted rational approximation or a direct formula.
 * The coefficient tables go through poly, while short fits are written out in place. spmpar and
 * exparg derive the floating-point limits from the integers ipmpar returns, and gamma and erfc1
 * test against those limits to return 0 before a result leaves the double range. The branches near
 * 0 or 1 are arranged to avoid subtracting nearly equal numbers.
 */
#include "numerics/scalar_functions.hpp"

#include <array>
#include <cmath>
#include <string>

#include "data_model/error.hpp"

namespace zek {

namespace {

// b^n for an integer exponent by repeated multiplication (exact for the powers of 2 used here);
// a negative exponent is the reciprocal of the positive power.
double ipow(double b, int n) {
  double r = 1.0;
  const int m = n < 0 ? -n : n;
  for (int k = 0; k < m; ++k) r *= b;
  return n < 0 ? 1.0 / r : r;
}

// Horner's rule from the first coefficient: ((c1*z + c2)*z + ...)*z + cn.
template <std::size_t N>
double poly(const std::array<double, N>& c, double z) {
  double r = 0.0;
  bool first = true;
  for (double ck : c) {
    // The first coefficient is taken as it is and each later one costs one multiply and add: {2,
    // 3, 4} at z = 10 runs 2, 23, 234.
    r = first ? ck : r * z + ck;
    first = false;
  }
  return r;
}

// Tables shared by erf and erfc1.
constexpr std::array<double, 5> kErfA = {7.7105849500132e-05, -0.00133733772997339,
                                         0.0323076579225834, 0.0479137145607681,
                                         0.128379167095513};
// The constant term 1 of this denominator is not in the table, and the same holds for kErfS and
// kGam1Q: callers must write poly(...) * t + 1.0. kErfA differs, as its last entry is itself added
// to the 1.
constexpr std::array<double, 3> kErfB = {0.00301048631703895, 0.0538971687740286,
                                         0.375795757275549};
constexpr std::array<double, 8> kErfP = {-1.36864857382717e-07, 0.564195517478974,
                                         7.21175825088309,      43.1622272220567,
                                         152.98928504694,       339.320816734344,
                                         451.918953711873,      300.459261020162};
constexpr std::array<double, 8> kErfQ = {1.0,              12.7827273196294, 77.0001529352295,
                                         277.585444743988, 638.980264465631, 931.35409485061,
                                         790.950925327898, 300.459260956983};
constexpr std::array<double, 5> kErfR = {2.10144126479064, 26.2370141675169, 21.3688200555087,
                                         4.6580782871847, 0.282094791773523};
constexpr std::array<double, 4> kErfS = {94.153775055546, 187.11481179959, 99.0191814623914,
                                         18.0124575948747};
constexpr double kErfC = 0.564189583547756;

// gam1, with each table listed from the highest power down so that poly() applies directly.
constexpr std::array<double, 7> kGam1P = {0.000589597428611429, -0.00514889771323592,
                                          0.0076696818164949,   0.0597275330452234,
                                          -0.230975380857675,   -0.409078193005776,
                                          0.577215664901533};
constexpr std::array<double, 4> kGam1Q = {0.00423244297896961, 0.0261132021441447,
                                          0.158451672430138, 0.427569613095214};
constexpr std::array<double, 9> kGam1R = {
    -0.000132674909766242, 0.000266505979058923, 0.00223047661158249,
    -0.0118290993445146,   0.000930357293360349, 0.118378989872749,
    -0.244757765222226,    -0.771330383816272,   -0.422784335098468};
constexpr double kGam1S1 = 0.273076135303957;
constexpr double kGam1S2 = 0.0559398236957378;

constexpr std::array<double, 7> kGammaP = {0.000539637273585445, 0.0026193926004269,
                                           0.020449366759492,    0.0730981088720487,
                                           0.279648642639792,    0.553413866010467,
                                           1.0};
constexpr std::array<double, 7> kGammaQ = {-0.000832979206704073, 0.00470059485860584,
                                           0.022521113103534,     -0.17045896931336,
                                           -0.056790276197494,    1.13062953091122,
                                           1.0};
constexpr std::array<double, 5> kGammaR = {0.000820756370353826, -0.000595156336428591,
                                           0.000793650663183693, -0.00277777777770481,
                                           0.0833333333333333};
constexpr double kGammaD = 0.4189385332046727;
// The 14-digit value the reflection formula was fitted with, not the double nearest to pi.
constexpr double kGammaPi = 3.1415926535898;

constexpr double kRexpP1 = 9.14041914819518e-10;
constexpr double kRexpP2 = 0.0238082361044469;
constexpr double kRexpQ1 = -0.499999999085958;
constexpr double kRexpQ2 = 0.107141568980644;
constexpr double kRexpQ3 = -0.0119041179760821;
constexpr double kRexpQ4 = 0.000595130811860248;

constexpr double kRlogA = 0.0566749439387324;
constexpr double kRlogB = 0.0456512608815524;
constexpr double kRlogP0 = 0.333333333333333;
constexpr double kRlogP1 = -0.224696413112536;
constexpr double kRlogP2 = 0.00620886815375787;
constexpr double kRlogQ1 = -1.27408923933623;
constexpr double kRlogQ2 = 0.354508718369557;

// Read one-based through ipmpar. The functions below take entry 4 as the base, 8 as the number of
// digits, and 9 and 10 as the exponent limits.
constexpr std::array<int, 10> kIpmpar = {2, 31, 2147483647, 2, 24, -125, 128, 53, -1021, 1024};

}  // namespace

int ipmpar(int i) {
  if (i < 1 || i > 10) fail("ipmpar: index " + std::to_string(i) + " outside 1..10");
  return kIpmpar.at(static_cast<std::size_t>(i - 1));
}

double spmpar(int i) {
  const double b = ipmpar(4);
  if (i <= 1) {
    const int m = ipmpar(8);
    return ipow(b, 1 - m);
  }
  if (i == 2) {
    const int emin = ipmpar(9);
    const double binv = 1.0 / b;
    // With emin = -1021 this is 2^-1019, and the three divisions by the base bring it down to
    // 2^-1022.
    const double w = ipow(b, emin + 2);
    return ((w * binv) * binv) * binv;
  }
  // Built from b^(emax-2) so that no intermediate value overflows.
  const int m = ipmpar(8);
  const int emax = ipmpar(10);
  const double bm1 = b - 1.0;
  double z = ipow(b, m - 1);
  // The largest fraction below 1: with z = 2^52 it is (2^53 - 1) / 2^53. Scaling by 2^1022 and
  // then twice by 2 gives the largest finite double, whereas 2^1024 formed on its own would be
  // infinite.
  const double w = ((z - 1.0) * b + bm1) / (b * z);
  z = ipow(b, emax - 2);
  return ((w * z) * b) * b;
}

double exparg(int l) {
  const int b = ipmpar(4);
  double lnb;
  if (b == 2) {
    lnb = 0.69314718055995;
  } else if (b == 8) {
    lnb = 2.0794415416798;
  } else if (b == 16) {
    lnb = 2.7725887222398;
  } else {
    lnb = std::log(static_cast<double>(b));
  }
  // The results are about 709.776 for l = 0, from 1024 * ln 2, and about -708.389 otherwise, from
  // -1022 * ln 2, so exp of the latter is still a normalised number.
  const int m = l != 0 ? ipmpar(9) - 1 : ipmpar(10);
  return 0.99999 * (m * lnb);
}

double erf(double x) {
  const double ax = std::fabs(x);
  if (ax <= 0.5) {
    const double t = x * x;
    const double top = poly(kErfA, t) + 1.0;
    const double bot = poly(kErfB, t) * t + 1.0;
    // Keeping x as a factor makes the result odd in x, exactly 0 at 0, and accurate in relative
    // terms for tiny x.
    return x * (top / bot);
  }
  if (ax <= 4.0) {
    const double top = poly(kErfP, ax);
    const double bot = poly(kErfQ, ax);
    const double e = 0.5 + (0.5 - std::exp(-x * x) * top / bot);
    return x < 0.0 ? -e : e;
  }
  if (ax < 5.8) {
    const double x2 = x * x;
    const double t = 1.0 / x2;
    const double top = poly(kErfR, t);
    const double bot = poly(kErfS, t) * t + 1.0;
    double e = (kErfC - top / (x2 * bot)) / ax;
    e = 0.5 + (0.5 - std::exp(-x2) * e);
    return x < 0.0 ? -e : e;
  }
  if (ax >= 5.8) return x < 0.0 ? -1.0 : 1.0;
  return x;  // only NaN gets here: it stays NaN instead of passing for -1
}

double erfc1(int ind, double x) {
  const double ax = std::fabs(x);
  if (ax <= 0.5) {
    const double t = x * x;
    const double top = poly(kErfA, t) + 1.0;
    const double bot = poly(kErfB, t) * t + 1.0;
    const double e = 0.5 + (0.5 - x * (top / bot));
    return ind == 0 ? e : std::exp(t) * e;
  }
  double e;
  if (ax <= 4.0) {
    // From here to the end of the branches e holds exp(x*x) * erfc(|x|). The sign of x and the
    // scaling asked for by ind are applied only afterwards.
    e = poly(kErfP, ax) / poly(kErfQ, ax);
  } else {
    // For x this negative, erfc(x) differs from 2 by less than 1e-14, so the small term is
    // dropped.
    if (x <= -5.6) return ind == 0 ? 2.0 : 2.0 * std::exp(x * x);
    // The unscaled value is cut to 0 once x exceeds about 26.6, where exp(-x*x) would fall below
    // the normalised range. The scaled value has no such limit and continues.
    if (ind == 0 && (x > 100.0 || x * x > -exparg(1))) return 0.0;
    const double r = 1.0 / x;
    const double t = r * r;
    const double top = poly(kErfR, t);
    const double bot = poly(kErfS, t) * t + 1.0;
    e = (kErfC - t * top / bot) / ax;
  }
  // Negative x uses erfc(x) = 2 - erfc(-x), multiplied through by exp(x*x) in the scaled case.
  if (ind != 0) return x < 0.0 ? 2.0 * std::exp(x * x) - e : e;
  e = std::exp(-x * x) * e;
  return x < 0.0 ? 2.0 - e : e;
}

double gam1(double a) {
  double t = a;
  const double d = a - 0.5;
  // Arguments above 0.5 are shifted to t = a - 1, so a = 1.2 gives t = 0.2 and the fits need only
  // cover -0.5 to 0.5. Both a = 0 and a = 1 give t = 0, where the result is exactly 0.
  if (d > 0.0) t = d - 0.5;
  if (t == 0.0) return 0.0;
  if (t > 0.0) {
    const double top = poly(kGam1P, t);
    const double bot = poly(kGam1Q, t) * t + 1.0;
    const double w = top / bot;
    // With f(t) = t * w for the fitted function, the shift gives f(a) = (f(t) - t) / a, hence t *
    // (w - 1) / a. The negative branch fits w - 1 instead, so there the 1 is added back when no
    // shift was made.
    return d > 0.0 ? (t / a) * ((w - 0.5) - 0.5) : a * w;
  }
  const double top = poly(kGam1R, t);
  const double bot = (kGam1S2 * t + kGam1S1) * t + 1.0;
  const double w = top / bot;
  return d > 0.0 ? t * w / a : a * ((w + 0.5) + 0.5);
}

double gamma(double a) {
  if (std::fabs(a) < 15.0) {
    double x = a;
    double t = 1.0;
    // The recurrence Gamma(x + 1) = x * Gamma(x) moves a to an x between 0 and 1, where the fit
    // gives Gamma(1 + x), and t collects the factors. For a = 4.5, t = 3.5 * 2.5 * 1.5 = 13.125
    // and x = 0.5.
    int m = static_cast<int>(std::trunc(a)) - 1;
    if (m > 0) {
      for (int j = 0; j < m; ++j) {
        x = x - 1.0;
        t = x * t;
      }
      x = x - 1.0;
    } else if (m == 0) {
      x = x - 1.0;
    } else {
      t = a;
      if (a <= 0.0) {
        // Upward steps for a <= 0 put the factors in the divisor: a = -2.5 gives t =
        // (-2.5)(-1.5)(-0.5)(0.5) = -0.9375 with x = 0.5. At 0 or a negative integer one factor is
        // 0, which the test on t catches.
        m = -m - 1;
        for (int j = 0; j < m; ++j) {
          x = x + 1.0;
          t = x * t;
        }
        x = (x + 0.5) + 0.5;
        t = x * t;
        if (t == 0.0) return 0.0;
      }
      if (std::fabs(t) < 1e-30) {
        // Here a is so close to 0 that Gamma(1 + x) rounds to 1 and the answer is 1/t. The product
        // with the largest double tells whether that reciprocal would overflow, without forming
        // it.
        if (std::fabs(t) * spmpar(3) <= 1.0001) return 0.0;
        return 1.0 / t;
      }
    }
    const double g = poly(kGammaP, x) / poly(kGammaQ, x);
    return a >= 1.0 ? g * t : g / t;
  }

  if (std::fabs(a) >= 1000.0) return 0.0;
  double x = a;
  double s = 0.0;
  if (a <= 0.0) {
    x = -a;
    const double n = std::trunc(x);
    double t = x - n;
    // sin(pi * t) equals sin(pi * (1 - t)), so a fraction near 1 is replaced by its small
    // complement. The parity of n then sets the sign: a = -20.5 has n = 20 and s negative.
    if (t > 0.9) t = 1.0 - t;
    s = std::sin(kGammaPi * t) / kGammaPi;
    if (std::fmod(n, 2.0) == 0.0) s = -s;
    if (s == 0.0) return 0.0;
  }
  const double t = 1.0 / (x * x);
  const double g = poly(kGammaR, t) / x;
  const double w = (kGammaD + g) + (x - 0.5) * (std::log(x) - 1.0);
  // w is ln Gamma(x), tested before exp can overflow: gamma(171) is about 7.3e306, while
  // gamma(172) returns 0. For negative a the reflection formula then uses exp(w) as a divisor.
  if (w > 0.99999 * exparg(0)) return 0.0;
  const double ew = std::exp(w);
  return a < 0.0 ? (1.0 / (ew * s)) / x : ew;
}

double rexp(double x) {
  if (std::fabs(x) <= 0.15) {
    const double num = (kRexpP2 * x + kRexpP1) * x + 1.0;
    const double den = (((kRexpQ4 * x + kRexpQ3) * x + kRexpQ2) * x + kRexpQ1) * x + 1.0;
    // For x = 1e-20 this returns 1e-20, where exp(x) - 1 would round to 0.
    return x * (num / den);
  }
  const double w = std::exp(x);
  if (x <= 0.0) return (w - 0.5) - 0.5;
  return w * (0.5 + (0.5 - 1.0 / w));
}

double rlog(double x) {
  if (x < 0.61 || x > 1.57) return ((x - 0.5) - 0.5) - std::log(x);
  double u;
  double w1;
  if (x < 0.82) {
    // Each middle range writes x as c * (1 + u) with c = 0.7, 4/3 or 1, which keeps |u| within
    // about 0.18. w1 holds what remains besides u - ln(1 + u): at x = 0.7, u is 0 and the result
    // is kRlogA.
    u = (x - 0.7) / 0.7;
    w1 = kRlogA - 0.3 * u;
  } else if (x > 1.18) {
    u = 0.75 * x - 1.0;
    w1 = kRlogB + u / 3.0;
  } else {
    u = (x - 0.5) - 0.5;
    w1 = 0.0;
  }
  // ln(1 + u) = 2 * (r + r^3 * w) and u = 2r / (1 - r), so the leading 2r cancels algebraically
  // and the return line never subtracts two nearly equal values.
  const double r = u / (u + 2.0);
  const double t = r * r;
  const double w = ((kRlogP2 * t + kRlogP1) * t + kRlogP0) / ((kRlogQ2 * t + kRlogQ1) * t + 1.0);
  return 2.0 * t * (1.0 / (1.0 - r) - r * w) + w1;
}

}  // namespace zek
