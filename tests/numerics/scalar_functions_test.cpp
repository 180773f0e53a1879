#include "numerics/scalar_functions.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "data_model/error.hpp"

namespace zek {
namespace {

constexpr double kEps = 0x1p-52;

// Largest relative error of f against the long double reference over a uniform grid.
struct Worst {
  double error = 0.0;
  double at = 0.0;
};

Worst worst_relative(const std::function<double(double)>& f,
                     const std::function<long double(long double)>& ref, double lo, double hi,
                     int n, const std::function<double(double)>& allowance = nullptr) {
  Worst w;
  for (int i = 0; i <= n; ++i) {
    const double x = lo + (hi - lo) * i / n;
    const long double r = ref(x);
    if (r == 0.0L) continue;
    double e = static_cast<double>(std::fabs((f(x) - r) / r));
    if (allowance) e /= allowance(x);
    if (e > w.error) w = {e, x};
  }
  return w;
}

TEST(MachineConstants, IntegerTableAndDerivedConstants) {
  const int table[10] = {2, 31, 2147483647, 2, 24, -125, 128, 53, -1021, 1024};
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(ipmpar(i), table[i - 1]) << i;
  EXPECT_THROW(ipmpar(0), RunError);
  EXPECT_THROW(ipmpar(11), RunError);

  EXPECT_EQ(spmpar(1), DBL_EPSILON);
  EXPECT_EQ(spmpar(0), DBL_EPSILON);
  EXPECT_EQ(spmpar(-5), DBL_EPSILON);
  EXPECT_EQ(spmpar(2), DBL_MIN);
  EXPECT_EQ(spmpar(3), DBL_MAX);
  EXPECT_EQ(spmpar(7), DBL_MAX);

  EXPECT_NEAR(exparg(0), 709.7756150662599, 1e-12);
  EXPECT_NEAR(exparg(1), -708.3893345680835, 1e-12);
  EXPECT_EQ(exparg(-3), exparg(1));
  EXPECT_TRUE(std::isfinite(std::exp(exparg(0))));
  EXPECT_GT(std::exp(exparg(1)), 0.0);
}

TEST(Erf, MatchesStandardLibraryAndKeepsItsEdges) {
  const auto ref = [](long double x) { return std::erf(x); };
  const Worst w = worst_relative([](double x) { return zek::erf(x); }, ref, -5.79, 5.79, 20000);
  EXPECT_LE(w.error, 1e-14) << "at x = " << w.at;
  // Small arguments, where erf(x) ~ 2x/sqrt(pi).
  const Worst ws = worst_relative([](double x) { return zek::erf(x); }, ref, 1e-300, 1e-3, 1000);
  EXPECT_LE(ws.error, 1e-14) << "at x = " << ws.at;

  EXPECT_EQ(zek::erf(0.0), 0.0);
  EXPECT_EQ(zek::erf(5.8), 1.0);
  EXPECT_EQ(zek::erf(-5.8), -1.0);
  EXPECT_EQ(zek::erf(1e300), 1.0);
  for (double x : {1e-10, 0.3, 0.5, 0.5000001, 1.7, 4.0, 4.0000001, 5.0, 5.79})
    EXPECT_EQ(zek::erf(-x), -zek::erf(x)) << x;  // odd bit for bit
  // The switch points stay continuous to rounding.
  for (double s : {0.5, 4.0, 5.8}) {
    EXPECT_NEAR(zek::erf(std::nextafter(s, 0.0)), zek::erf(s), 1e-15) << s;
    EXPECT_NEAR(zek::erf(std::nextafter(s, 10.0)), zek::erf(s), 1e-15) << s;
  }
  EXPECT_TRUE(std::isnan(zek::erf(std::nan(""))));
}

TEST(Erfc1, UnscaledMatchesStandardLibrary) {
  const auto f = [](double x) { return erfc1(0, x); };
  const auto ref = [](long double x) { return std::erfc(x); };
  // Interior: erfc is well conditioned here.
  Worst w = worst_relative(f, ref, -5.5, 4.0, 20000);
  EXPECT_LE(w.error, 1e-14) << "at x = " << w.at;
  // Far tail: erfc(x) ~ exp(-x^2) has condition number 2x^2, and forming x*x rounds; the error
  // stays within that conditioning.
  w = worst_relative(f, ref, 4.0, 26.5, 20000,
                     [](double x) { return 1e-14 + 2.0 * x * x * kEps; });
  EXPECT_LE(w.error, 1.0) << "at x = " << w.at;

  EXPECT_EQ(erfc1(0, 0.0), 1.0);
  EXPECT_EQ(erfc1(0, -5.6), 2.0);
  EXPECT_EQ(erfc1(0, -30.0), 2.0);
  const double sub = erfc1(0, 26.6);  // subnormal, not flushed
  EXPECT_GT(sub, 0.0);
  EXPECT_LT(sub, DBL_MIN);
  EXPECT_NEAR(sub, 1.09e-309, 0.01e-309);
  EXPECT_EQ(erfc1(0, 26.62), 0.0);
  EXPECT_EQ(erfc1(0, 101.0), 0.0);
}

TEST(Erfc1, ScaledMatchesLongDoubleWithoutOverflow) {
  const auto f = [](double x) { return erfc1(1, x); };
  const auto ref = [](long double x) { return std::exp(x * x) * std::erfc(x); };
  Worst w = worst_relative(f, ref, 0.0, 100.0, 20000);
  EXPECT_LE(w.error, 1e-14) << "at x = " << w.at;
  // Negative x: 2 exp(x^2) - e, conditioned like exp(x^2).
  w = worst_relative(f, ref, -26.0, 0.0, 20000,
                     [](double x) { return 1e-14 + 2.0 * x * x * kEps; });
  EXPECT_LE(w.error, 1.0) << "at x = " << w.at;

  EXPECT_EQ(erfc1(1, 0.0), 1.0);
  EXPECT_NEAR(erfc1(1, 5.0), 0.110704637733069, 1e-14);
  // Far beyond where erfc itself underflows: ~ 1/(x sqrt(pi)).
  EXPECT_NEAR(erfc1(1, 1e6) * 1e6 * std::sqrt(M_PI), 1.0, 1e-12);
}

TEST(Gam1, MatchesLongDoubleGamma) {
  const auto f = [](double a) { return gam1(a); };
  const auto ref = [](long double a) { return 1.0L / std::tgamma(a + 1.0L) - 1.0L; };
  // Away from the zeros at 0 and 1, where the long double reference loses its relative accuracy.
  for (auto [lo, hi] : {std::pair{-0.5, -1e-4}, {1e-4, 0.9999}, {1.0001, 1.5}}) {
    const Worst w = worst_relative(f, ref, lo, hi, 10000);
    EXPECT_LE(w.error, 1e-14) << "at a = " << w.at;
  }
  // Near the zeros: 1/Gamma(1+a) - 1 ~ gamma_E a and ~ (gamma_E - 1)(a - 1).
  const double euler = 0.57721566490153286;
  EXPECT_NEAR(gam1(1e-12) / 1e-12, euler, 1e-11);
  EXPECT_NEAR(gam1(1.0 + 1e-12) / 1e-12, euler - 1.0, 1e-4);
  EXPECT_EQ(gam1(0.0), 0.0);
  EXPECT_EQ(gam1(1.0), 0.0);
}

TEST(Gamma, MatchesStandardLibrary) {
  const auto f = [](double a) { return zek::gamma(a); };
  const auto ref = [](long double a) { return std::tgamma(a); };
  // |a| < 15: the rational approximation on [1, 2) and exact recurrences.
  Worst w = worst_relative(f, ref, 0.01, 14.99, 20000);
  EXPECT_LE(w.error, 1e-14) << "at a = " << w.at;
  w = worst_relative(f, ref, -14.95, -0.05, 20001);  // the grid avoids the poles
  EXPECT_LE(w.error, 1e-14) << "at a = " << w.at;
  // |a| >= 15: Gamma = exp(w) with w = ln Gamma(|a|) from Stirling's series, so the rounding of
  // w (up to about 700) carries into the result as |w| * eps.
  const auto exp_allowance = [](double a) {
    return 1e-14 + 2.0 * static_cast<double>(std::fabs(std::lgamma(std::fabs(a)))) * kEps;
  };
  w = worst_relative(f, ref, 15.0, 171.6, 20000, exp_allowance);
  EXPECT_LE(w.error, 1.0) << "at a = " << w.at;
  w = worst_relative(f, ref, -169.95, -15.05, 20001, exp_allowance);
  EXPECT_LE(w.error, 1.0) << "at a = " << w.at;
}

TEST(Gamma, EdgeValues) {
  EXPECT_EQ(zek::gamma(1.0), 1.0);
  EXPECT_EQ(zek::gamma(2.0), 1.0);
  EXPECT_EQ(zek::gamma(5.0), 24.0);
  EXPECT_NEAR(zek::gamma(0.5), 1.7724538509055, 1e-13);
  EXPECT_EQ(zek::gamma(0.0), 0.0);
  EXPECT_EQ(zek::gamma(-3.0), 0.0);
  EXPECT_EQ(zek::gamma(-20.0), 0.0);
  EXPECT_EQ(zek::gamma(1e-31), 1.0 / 1e-31);  // the 1/t shortcut
  EXPECT_EQ(zek::gamma(1e-309), 0.0);          // 1/t would overflow
  EXPECT_NEAR(zek::gamma(171.6) / std::tgamma(171.6), 1.0, 1e-13);
  EXPECT_EQ(zek::gamma(171.7), 0.0);
  EXPECT_NEAR(zek::gamma(-15.5) / std::tgamma(-15.5), 1.0, 1e-13);
  EXPECT_NEAR(zek::gamma(-15.5), 6.0532e-13, 0.0001e-13);
  EXPECT_EQ(zek::gamma(1000.0), 0.0);
  EXPECT_EQ(zek::gamma(2000.0), 0.0);
  EXPECT_EQ(zek::gamma(-1000.5), 0.0);
}

TEST(Rexp, MatchesExpm1) {
  const auto f = [](double x) { return rexp(x); };
  const auto ref = [](long double x) { return std::expm1(x); };
  for (auto [lo, hi] : {std::pair{-0.15, 0.15}, {-40.0, 40.0}, {-700.0, 709.0}}) {
    const Worst w = worst_relative(f, ref, lo, hi, 20001);
    EXPECT_LE(w.error, 1e-14) << "at x = " << w.at;
  }
  EXPECT_EQ(rexp(0.0), 0.0);
  EXPECT_EQ(rexp(-800.0), -1.0);
}

long double rlog_reference(long double x) {
  const long double u = x - 1.0L;
  if (std::fabs(u) >= 0.1L) return u - std::log1p(u);
  long double sum = 0.0L;  // sum_{k>=2} (-u)^k / k
  long double power = -u;
  for (int k = 2; k < 200; ++k) {
    power *= -u;
    sum += power / k;
  }
  return sum;
}

TEST(Rlog, MatchesLongDoubleAcrossItsForms) {
  const auto f = [](double x) { return rlog(x); };
  for (auto [lo, hi] : {std::pair{1e-300, 0.61}, {0.6, 1.6}, {0.99, 1.01}, {1.5, 1e6}}) {
    const Worst w = worst_relative(f, rlog_reference, lo, hi, 20001);
    EXPECT_LE(w.error, 1e-14) << "at x = " << w.at;
  }
  EXPECT_EQ(rlog(1.0), 0.0);
  // Both sides of every switch point agree with the reference.
  for (double x : {0.6, 0.61, 0.82, 1.18, 1.57, 1.6}) {
    EXPECT_NEAR(rlog(x) / static_cast<double>(rlog_reference(x)), 1.0, 1e-14) << x;
  }
}

}  // namespace
}  // namespace zek
