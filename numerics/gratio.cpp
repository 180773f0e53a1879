#include "numerics/gratio.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "data_model/array.hpp"
#include "data_model/error.hpp"
#include "numerics/scalar_functions.hpp"
#include "numerics/temme_coefficients.hpp"

namespace zek {

namespace {

// Per accuracy level (1..3): target relative accuracy, the a from which the uniform expansion
// takes over, the half-width of its transition band in |s|*sqrt(a), and the bound on x below
// which the finite sums and the continued fraction are used for a >= 1.
constexpr std::array<double, 3> kAcc0 = {5.0e-15, 5.0e-7, 5.0e-4};
constexpr std::array<double, 3> kBig = {20.0, 14.0, 10.0};
constexpr std::array<double, 3> kE00 = {2.5e-4, 0.025, 0.14};
constexpr std::array<double, 3> kX00 = {31.0, 17.0, 9.7};

constexpr double kAlog10 = 2.30258509299405;   // ln 10
constexpr double kRt2pin = 0.398942280401433;  // 1/sqrt(2 pi)
constexpr double kRtpi = 1.77245385090552;     // sqrt(pi)
constexpr double kThird = 0.333333333333333;

template <std::size_t N>
double level_entry(const std::array<double, N>& table, int iop) {
  if (iop < 1 || iop > static_cast<int>(N)) fail("gratio: accuracy level out of range");
  return table.at(static_cast<std::size_t>(iop - 1));
}

// One of Temme's coefficient functions, truncated to its first n power-series entries and
// evaluated by Horner's rule from the highest power, the constant term added last.
template <std::size_t M>
double coefficient_function(const std::array<double, M>& d, int n, double c0, double z) {
  if (n < 0 || n > static_cast<int>(M)) fail("gratio: expansion truncated beyond its table");
  if (n == 0) return c0;
  double r = d.at(static_cast<std::size_t>(n - 1));
  for (int k = n - 1; k >= 1; --k) r = r * z + d.at(static_cast<std::size_t>(k - 1));
  return r * z + c0;
}

// How many power-series entries of each C_k (k = 0..6) enter the sum, and the highest C_k.
struct Truncation {
  std::array<int, 7> n;
  int top;  // highest C_k included: 0, 2, or 7 (C_6 and then the constant d70)
};

// The sum t of the uniform expansion, by Horner's rule in u from its highest power.
double temme_sum(const Truncation& tr, double z, double u) {
  using namespace temme;
  const double c0 = coefficient_function(d0, tr.n.at(0), -kThird, z);
  if (tr.top == 0) return c0;
  const double c1 = coefficient_function(d1, tr.n.at(1), c10, z);
  if (tr.top == 2) {
    const double c2 = coefficient_function(d2, tr.n.at(2), c20, z);
    return (c2 * u + c1) * u + c0;
  }
  const double c2 = coefficient_function(d2, tr.n.at(2), c20, z);
  const double c3 = coefficient_function(d3, tr.n.at(3), c30, z);
  const double c4 = coefficient_function(d4, tr.n.at(4), c40, z);
  const double c5 = coefficient_function(d5, tr.n.at(5), c50, z);
  const double c6 = coefficient_function(d6, tr.n.at(6), c60, z);
  return ((((((c70 * u + c6) * u + c5) * u + c4) * u + c3) * u + c2) * u + c1) * u + c0;
}

constexpr Truncation kTemmeFull = {{13, 12, 10, 8, 6, 4, 2}, 7};
constexpr Truncation kTemmeShort = {{7, 6, 5, 4, 2, 2, 1}, 7};
constexpr Truncation kTemme6Level2 = {{6, 4, 1, 0, 0, 0, 0}, 2};
constexpr Truncation kTemme7Level2 = {{2, 1, 0, 0, 0, 0, 0}, 2};  // C_2 is its constant alone
constexpr Truncation kTemme6Level3 = {{3, 0, 0, 0, 0, 0, 0}, 0};
constexpr Truncation kTemme7Level3 = {{1, 0, 0, 0, 0, 0, 0}, 0};

// Complement of a probability, formed so that no precision is lost when v is near 0.5.
double complement(double v) { return 0.5 + (0.5 - v); }

void set_limit(double a, double x, double& ans, double& qans) {
  if (x <= a) {
    ans = 0.0;
    qans = 1.0;
  } else {
    ans = 1.0;
    qans = 0.0;
  }
}

// Lower series for P/r: P = (r/a)(1 + sum x^n/((a+1)...(a+n))). The leading terms are kept and
// added last, smallest first.
void lower_series(double a, double x, double r, double acc, double& ans, double& qans) {
  Array<double, 1> wk("wk");
  wk.allocate(20);
  double apn = a + 1.0;
  double t = x / apn;
  wk(1) = t;
  int n = 2;
  for (; n <= 20; ++n) {
    apn = apn + 1.0;
    t = t * (x / apn);
    if (t <= 1.0e-3) break;
    wk(n) = t;
  }
  if (n > 20) n = 20;
  double sum = t;
  const double tol = 0.5 * acc;
  do {
    apn = apn + 1.0;
    t = t * (x / apn);
    sum = sum + t;
  } while (t > tol);
  for (int k = n - 1; k >= 1; --k) sum = sum + wk(k);
  ans = (r / a) * (1.0 + sum);
  qans = complement(ans);
}

// Asymptotic series for Q/r at large x: Q = (r/x)(1 + sum (a-1)...(a-n)/x^n).
void asymptotic_series(double a, double x, double r, double acc, double& ans, double& qans) {
  Array<double, 1> wk("wk");
  wk.allocate(20);
  double amn = a - 1.0;
  double t = amn / x;
  wk(1) = t;
  int n = 2;
  for (; n <= 20; ++n) {
    amn = amn - 1.0;
    t = t * (amn / x);
    if (std::fabs(t) <= 1.0e-3) break;
    wk(n) = t;
  }
  if (n > 20) n = 20;
  double sum = t;
  while (std::fabs(t) > acc) {
    amn = amn - 1.0;
    t = t * (amn / x);
    sum = sum + t;
  }
  for (int k = n - 1; k >= 1; --k) sum = sum + wk(k);
  qans = (r / x) * (1.0 + sum);
  ans = complement(qans);
}

// Continued fraction for Q/r; the convergents are not rescaled.
void continued_fraction(double a, double x, double r, double acc, double e, double& ans,
                        double& qans) {
  const double tol = std::max(5.0 * e, acc);
  double a2nm1 = 1.0;
  double a2n = 1.0;
  double b2nm1 = x;
  double b2n = x + (1.0 - a);
  double c = 1.0;
  double am0;
  double an0;
  do {
    a2nm1 = x * a2n + c * a2nm1;
    b2nm1 = x * b2n + c * b2nm1;
    am0 = a2nm1 / b2nm1;
    c = c + 1.0;
    const double cma = c - a;
    a2n = a2nm1 + cma * a2n;
    b2n = b2nm1 + cma * b2n;
    an0 = a2n / b2n;
  } while (!(std::fabs(an0 - am0) < tol * an0));
  qans = r * an0;
  ans = complement(qans);
}

// Finite sums for Q when 2a is a whole number: i = trunc(a), half-integer form when a = i + 1/2.
void finite_sums(double a, double x, int i, double& ans, double& qans) {
  double sum;
  double t;
  int n;
  double c;
  if (a == static_cast<double>(i)) {
    sum = std::exp(-x);
    t = sum;
    n = 1;
    c = 0.0;
  } else {
    const double rtx = std::sqrt(x);
    sum = erfc1(0, rtx);
    t = std::exp(-x) / (kRtpi * rtx);
    n = 0;
    c = -0.5;
  }
  while (n != i) {
    n = n + 1;
    c = c + 1.0;
    t = (x * t) / c;
    sum = sum + t;
  }
  qans = sum;
  ans = complement(qans);
}

// Series for small x and a < 1, a != 0.5; P = x^a (1 - j)/Gamma(a + 1).
void small_x_series(double a, double x, double acc, double& ans, double& qans) {
  double an = 3.0;
  double c = x;
  double sum = x / (a + 3.0);
  const double tol = 3.0 * acc / (a + 1.0);
  double t;
  do {
    an = an + 1.0;
    c = -c * (x / an);
    t = c / (a + an);
    sum = sum + t;
  } while (std::fabs(t) > tol);
  const double j = a * x * ((sum / 6.0 - 0.5 / (a + 2.0)) * x + 1.0 / (a + 1.0));
  const double z = a * std::log(x);
  const double h = gam1(a);
  const double g = 1.0 + h;
  const bool q_form = x < 0.25 ? z > -0.13394 : a < x / 2.59;
  if (!q_form) {
    const double w = std::exp(z);
    ans = w * g * (0.5 + (0.5 - j));
    qans = complement(ans);
    return;
  }
  const double l = rexp(z);
  const double w = 0.5 + (0.5 + l);
  qans = (w * j - l) * g - h;
  if (qans < 0.0) {
    ans = 1.0;
    qans = 0.0;
    return;
  }
  ans = complement(qans);
}

}  // namespace

void gratio(double a, double x, double& ans, double& qans, int ind) {
  const double e = spmpar(1);
  // A NaN argument must not produce a value that passes for a probability.
  if (std::isnan(a) || std::isnan(x)) {
    ans = kGratioError;
    return;
  }
  if (a < 0.0 || x < 0.0) {
    ans = kGratioError;
    return;
  }
  if (a == 0.0 && x == 0.0) {
    ans = kGratioError;
    return;
  }
  // Infinite arguments would otherwise reach the series and the continued fraction as
  // inf - inf and never meet their stopping tests.
  if (std::isinf(a) && std::isinf(x)) {
    ans = kGratioError;
    return;
  }
  if (std::isinf(x)) {
    ans = 1.0;
    qans = 0.0;
    return;
  }
  if (std::isinf(a)) {
    ans = 0.0;
    qans = 1.0;
    return;
  }
  // P(a, 0) = 0 and P(0, x) = 1. When only the product a*x underflows, the limit is right for
  // a >= 1 (then x is below 2.5e-324 and P below that); for a < 1, P is x^a/Gamma(a+1) times a
  // factor near 1, far from 0 for tiny a, and the small-a methods below compute it.
  if (a == 0.0 || x == 0.0 || (a * x == 0.0 && a >= 1.0)) {
    set_limit(a, x, ans, qans);
    return;
  }

  const int iop = (ind == 0 || ind == 1) ? ind + 1 : 3;
  const double acc = std::max(level_entry(kAcc0, iop), e);
  const double e0 = level_entry(kE00, iop);
  const double x0 = level_entry(kX00, iop);
  const double big = level_entry(kBig, iop);

  double r;
  if (a < 1.0) {
    if (a == 0.5) {
      // Half order: the error function itself.
      if (x < 0.25) {
        ans = erf(std::sqrt(x));
        qans = complement(ans);
      } else {
        qans = erfc1(0, std::sqrt(x));
        ans = complement(qans);
      }
      return;
    }
    if (x < 1.1) {
      small_x_series(a, x, acc, ans, qans);
      return;
    }
    const double u = a * std::exp(a * std::log(x) - x);
    if (u == 0.0) {
      ans = 1.0;
      qans = 0.0;
      return;
    }
    r = u * (1.0 + gam1(a));
    continued_fraction(a, x, r, acc, e, ans, qans);
    return;
  }

  if (a < big) {
    if (a <= x && x < x0) {
      const int m = static_cast<int>(a + a);
      if (static_cast<double>(m) == a + a) {
        finite_sums(a, x, m / 2, ans, qans);
        return;
      }
    }
    r = std::exp(a * std::log(x) - x) / gamma(a);
  } else {
    const double l = x / a;
    if (l == 0.0) {
      ans = 0.0;
      qans = 1.0;
      return;
    }
    const double s = 0.5 + (0.5 - l);
    double z = rlog(l);
    if (z >= 700.0 / a) {
      if (std::fabs(s) <= 2.0 * e) {
        ans = kGratioError;
        return;
      }
      set_limit(a, x, ans, qans);
      return;
    }
    const double y = a * z;
    const double rta = std::sqrt(a);
    if (std::fabs(s) <= 0.4) {
      // Temme's uniform expansion around x = a.
      const bool transition = std::fabs(s) <= e0 / rta;
      double c;
      double w;
      if (transition) {
        if (a * e * e > 3.28e-3) {
          ans = kGratioError;
          return;
        }
        c = 0.5 + (0.5 - y);
        w = (0.5 - std::sqrt(y) * (0.5 + (0.5 - y / 3.0)) / kRtpi) / c;
      } else {
        if (std::fabs(s) <= 2.0 * e && a * e * e > 3.28e-3) {
          ans = kGratioError;
          return;
        }
        c = std::exp(-y);
        w = 0.5 * erfc1(1, std::sqrt(y));
      }
      const double u = 1.0 / a;
      z = std::sqrt(z + z);
      if (l < 1.0) z = -z;
      const Truncation* tr;
      if (iop == 1) {
        tr = (!transition && std::fabs(s) > 1.0e-3) ? &kTemmeFull : &kTemmeShort;
      } else if (iop == 2) {
        tr = transition ? &kTemme7Level2 : &kTemme6Level2;
      } else {
        tr = transition ? &kTemme7Level3 : &kTemme6Level3;
      }
      const double t = temme_sum(*tr, z, u);
      if (l >= 1.0) {
        qans = c * (w + kRt2pin * t / rta);
        ans = complement(qans);
      } else {
        ans = c * (w - kRt2pin * t / rta);
        qans = complement(ans);
      }
      return;
    }
    // Prefactor through Stirling's series.
    const double t = (1.0 / a) * (1.0 / a);
    const double t1 = (((0.75 * t - 1.0) * t + 3.5) * t - 105.0) / (a * 1260.0) - y;
    r = kRt2pin * rta * std::exp(t1);
  }

  if (r == 0.0) {
    set_limit(a, x, ans, qans);
    return;
  }
  if (x <= std::max(a, kAlog10)) {
    lower_series(a, x, r, acc, ans, qans);
  } else if (x < x0) {
    continued_fraction(a, x, r, acc, e, ans, qans);
  } else {
    asymptotic_series(a, x, r, acc, ans, qans);
  }
}

}  // namespace zek
