#include "numerics/gratio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "numerics/scalar_functions.hpp"
#include "tests/numerics/gamma_reference.hpp"

namespace zek {
namespace {

constexpr double kEps = 0x1p-52;
constexpr double kUntouched = -7.0;

// Accuracy promised per level (ind = 0, 1, other). Level 1 aims at 5e-15; the uniform expansion
// at its smallest a (20) and exp() of large arguments cost up to about 1.5e-13. Beyond that,
// the ratios are conditioned like |x - a| (d ln Q / d ln x), so rounding x/a or a*ln(x) costs
// up to |x - a| * eps; the allowance carries that term.
double allowance(int ind, double a, double x) {
  const double base = ind == 0 ? 2e-13 : ind == 1 ? 5e-7 : 5e-4;
  return base + 2.0 * kEps * std::fabs(x - a);
}

double relative_error(double v, long double ref) {
  if (ref < 1e-300L) return v < 1e-298 ? 0.0 : 1.0;  // below the underflow guards: 0 or tiny
  return static_cast<double>(std::fabs((v - ref) / ref));
}

struct Region {
  const char* name;
  std::vector<double> a;
  std::vector<double> x;
  bool x_relative;  // x = a (1 + entry) instead of x = entry
};

// Points chosen inside each evaluation method's region (and on its borders) at level 1; the
// other levels move the borders, so the same points cross into other methods there.
const std::vector<Region>& regions() {
  static const std::vector<Region> r = {
      {"half order (a = 0.5)", {0.5}, {1e-300, 1e-20, 1e-5, 0.01, 0.2, 0.2499, 0.25, 0.3, 1, 3,
                                       10, 50, 300, 700}, false},
      {"small x series (a < 1, x < 1.1)", {1e-10, 0.01, 0.1, 0.3, 0.7, 0.99},
       {1e-300, 1e-20, 1e-5, 0.01, 0.1, 0.2, 0.24, 0.25, 0.3, 0.5, 0.8, 1.0, 1.09}, false},
      {"continued fraction (a < 1, x >= 1.1)", {1e-10, 0.01, 0.1, 0.3, 0.7, 0.99},
       {1.1, 1.5, 2, 5, 10, 30, 100, 300, 700}, false},
      {"finite sums (2a whole, a <= x < x0)", {1, 2, 3, 1.5, 2.5, 5, 9.5, 12, 13.5, 19, 19.5},
       {19.5, 20, 25, 30, 30.9}, false},
      {"finite sums at the low levels' x0", {1, 1.5, 2, 2.5, 3, 5, 7.5}, {7.5, 8, 9, 9.6}, false},
      {"lower series (x <= max(a, ln 10))", {1.3, 2.7, 5.7, 9.9, 13.3, 19.9},
       {1e-300, 1e-10, 0.01, 0.5, 1, 2, 2.3}, false},
      {"lower series up to x = a", {1.3, 2.7, 5.7, 9.9, 13.3, 19.9, 19.99},
       {-0.5, -0.2, -0.05, 0}, true},
      {"continued fraction (a >= 1, x < x0)", {1.3, 2.7, 5.7, 9.9, 13.3, 19.9},
       {2.31, 3, 5, 10, 20, 25, 30.99}, false},
      {"asymptotic series (x >= x0)", {1.3, 2.7, 3, 5.7, 9.9, 13.3, 19, 19.9},
       {31, 35, 50, 100, 300, 700, 1000}, false},
      {"large a, lower series (x < 0.6 a)", {20, 50, 200, 1000, 1e4, 1e6},
       {-0.999, -0.9, -0.6, -0.41}, true},
      {"large a, upper tail (x > 1.4 a)", {20, 50, 200, 1000, 1e4, 1e6}, {0.41, 0.6, 1, 3}, true},
      {"large a, continued fraction", {20, 21, 22}, {28.5, 29.5, 30.9}, false},
      {"uniform expansion, general form", {20, 50, 200, 1000, 1e4, 1e6},
       {-0.4, -0.2, -0.05, -0.01, -2e-3, 2e-3, 0.01, 0.05, 0.2, 0.4}, true},
      {"uniform expansion, |s| <= 1e-3", {20, 50, 200, 1000, 1e4, 1e6},
       {-1e-3, -5e-4, -2e-4, -6e-5, 6e-5, 2e-4, 5e-4, 1e-3}, true},
      {"uniform expansion, transition band", {20, 50, 200, 1000, 1e4, 1e6},
       {0, -1e-5, 1e-5, -1e-6, 1e-6, -1e-8, 1e-8}, true},
      {"uniform expansion at the low levels' big", {10, 14, 15, 50, 200, 1000},
       {-0.4, -0.1, -0.03, -0.01, -1e-3, -1e-4, 0, 1e-4, 1e-3, 1e-2, 0.03, 0.1, 0.4}, true},
  };
  return r;
}

TEST(Gratio, MatchesLongDoubleReferenceInEveryRegionAndLevel) {
  for (const Region& region : regions()) {
    for (int ind : {0, 1, 2}) {
      double worst = 0.0;
      std::string where;
      for (double a : region.a) {
        for (double entry : region.x) {
          const double x = region.x_relative ? a * (1.0 + entry) : entry;
          double p = 0.0;
          double q = 0.0;
          gratio(a, x, p, q, ind);
          const testing::GammaRatios ref = testing::reference_gamma_ratios(a, x);
          const double tol = allowance(ind, a, x);
          const double e = std::max(relative_error(p, ref.p), relative_error(q, ref.q)) / tol;
          if (e > worst) {
            worst = e;
            where = "a = " + std::to_string(a) + ", x = " + std::to_string(x);
          }
        }
      }
      EXPECT_LE(worst, 1.0) << region.name << ", ind " << ind << ": error " << worst
                            << " times the allowance at " << where;
    }
  }
}

TEST(Gratio, UniformExpansionNearTheCentre) {
  // a in {20, 50, 200, 1000} with x within a few standard deviations of a, at every level.
  for (double a : {20.0, 50.0, 200.0, 1000.0}) {
    for (double k = -6.0; k <= 6.0; k += 0.25) {
      const double x = a + k * std::sqrt(a) * 0.1;
      const testing::GammaRatios ref = testing::reference_gamma_ratios(a, x);
      for (int ind : {0, 1, 2}) {
        double p = 0.0;
        double q = 0.0;
        gratio(a, x, p, q, ind);
        const double tol = allowance(ind, a, x);
        EXPECT_LE(relative_error(p, ref.p), tol) << "a " << a << " x " << x << " ind " << ind;
        EXPECT_LE(relative_error(q, ref.q), tol) << "a " << a << " x " << x << " ind " << ind;
      }
    }
  }
}

TEST(Gratio, HalfOrderIsTheErrorFunction) {
  double p = 0.0;
  double q = 0.0;
  gratio(0.5, 0.2, p, q, 0);
  EXPECT_NEAR(p, 0.47291074313446, 1e-14);
  EXPECT_EQ(p, zek::erf(std::sqrt(0.2)));
  EXPECT_EQ(q, 0.5 + (0.5 - p));
  gratio(0.5, 0.25, p, q, 0);  // x = 0.25 takes the erfc form
  EXPECT_EQ(q, erfc1(0, 0.5));
  EXPECT_EQ(p, 0.5 + (0.5 - q));
  gratio(0.5, 1.0, p, q, 0);
  EXPECT_NEAR(q, 0.15729920705029, 1e-14);
  EXPECT_EQ(p, 0.5 + (0.5 - q));
}

TEST(Gratio, LimitsAndErrorResults) {
  struct Case {
    double a, x;
    double p, q;  // expected; p = 2.0 marks the error result (q untouched)
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {2.0, 0.0, 0.0, 1.0},
      {0.0, 2.0, 1.0, 0.0},
      {0.0, 0.0, 2.0, kUntouched},
      {-1.0, 1.0, 2.0, kUntouched},
      {1.0, -1.0, 2.0, kUntouched},
      {2.0, 4.9e-324, 0.0, 1.0},  // a*x underflows with a >= 1: P is below 1e-323
      // Beyond a ~ 6.65e28 with x within rounding of a the expansion is not trusted.
      {1e30, 1e30, 2.0, kUntouched},
      {1e30, std::nextafter(1e30, inf), 2.0, kUntouched},
      // NaN arguments are errors, not probabilities.
      {nan, 1.0, 2.0, kUntouched},
      {1.0, nan, 2.0, kUntouched},
      {0.5, nan, 2.0, kUntouched},
      // Infinite arguments take their limits instead of looping on inf - inf.
      {0.3, inf, 1.0, 0.0},
      {5.0, inf, 1.0, 0.0},
      {0.0, inf, 1.0, 0.0},
      {inf, 3.0, 0.0, 1.0},
      {inf, 0.0, 0.0, 1.0},
      {inf, inf, 2.0, kUntouched},
  };
  for (const Case& c : cases) {
    for (int ind : {0, 1, 2}) {
      double p = kUntouched;
      double q = kUntouched;
      gratio(c.a, c.x, p, q, ind);
      EXPECT_EQ(p, c.p) << "a " << c.a << " x " << c.x << " ind " << ind;
      EXPECT_EQ(q, c.q) << "a " << c.a << " x " << c.x << " ind " << ind;
    }
  }
}

TEST(Gratio, TinyProductOfTinyArgumentsIsNotTheLimit) {
  // a*x underflows to 0, yet for a < 1 P is far from the limit 0: P ~ x^a / Gamma(a+1).
  double p = 0.0;
  double q = 0.0;
  gratio(0.5, 4.9e-324, p, q, 0);
  EXPECT_NEAR(p / std::erf(std::sqrt(4.9e-324)), 1.0, 1e-14);
  gratio(5e-301, 5e-301, p, q, 0);
  EXPECT_EQ(p, 1.0 - q);
  EXPECT_GT(p, 0.99);
  EXPECT_NEAR(q, 5e-301 * 691.0, 5e-301 * 2.0);  // Q ~ a (-ln x - Euler's gamma)
  gratio(0.3, 4.9e-324, p, q, 0);
  EXPECT_NEAR(p / std::exp(0.3 * std::log(4.9e-324) - std::lgamma(1.3)), 1.0, 1e-12);
}

TEST(Gratio, LevelsFromTheSelector) {
  // ind 0 and 1 pick levels 1 and 2, every other value level 3.
  const double points[][2] = {{12.0, 15.0}, {0.7, 2.0}, {1000.0, 990.0}, {14.0, 8.4}};
  for (const auto& pt : points) {
    double p0, q0, p1, q1, p2, q2, p7, q7, pm, qm;
    gratio(pt[0], pt[1], p0, q0, 0);
    gratio(pt[0], pt[1], p1, q1, 1);
    gratio(pt[0], pt[1], p2, q2, 2);
    gratio(pt[0], pt[1], p7, q7, 7);
    gratio(pt[0], pt[1], pm, qm, -1);
    EXPECT_EQ(p2, p7);
    EXPECT_EQ(p2, pm);
    EXPECT_EQ(q2, q7);
    EXPECT_EQ(q2, qm);
    EXPECT_NE(p0, p2) << "a " << pt[0] << " x " << pt[1];
  }
}

TEST(Gratio, FiniteSumsAndTheirNeighbours) {
  double p = 0.0;
  double q = 0.0;
  gratio(3.0, 5.0, p, q, 0);
  EXPECT_NEAR(q / (18.5 * std::exp(-5.0)), 1.0, 2e-15);
  EXPECT_NEAR(q, 0.12465201948308, 1e-14);
  // Half-integer a: erfc(sqrt x) + exp(-x)/sqrt(pi x) (x/(1/2) + x^2/((1/2)(3/2))).
  gratio(2.5, 5.0, p, q, 0);
  const double half = std::erfc(std::sqrt(5.0)) +
                      std::exp(-5.0) / std::sqrt(M_PI * 5.0) * (5.0 / 0.5 + 25.0 / 0.75);
  EXPECT_NEAR(q / half, 1.0, 5e-15);
  // x = x0 leaves the sums for the asymptotic series, which ends with an exact zero term.
  gratio(3.0, 31.0, p, q, 0);
  EXPECT_NEAR(q / (512.5 * std::exp(-31.0)), 1.0, 1e-14);
  EXPECT_NEAR(q, 1.76427e-11, 0.00001e-11);
  // a = 19.5 still takes the sums; a = 20 is large a at level 1.
  for (double a : {19.5, 20.0}) {
    gratio(a, 25.0, p, q, 0);
    EXPECT_NEAR(q / static_cast<double>(testing::reference_gamma_ratios(a, 25.0).q), 1.0,
                allowance(0, a, 25.0));
  }
}

TEST(Gratio, TransitionBandAtTheCentre) {
  double p = 0.0;
  double q = 0.0;
  gratio(25.0, 25.0, p, q, 0);
  EXPECT_NEAR(q, 0.47339846855635, 1e-14);
  EXPECT_EQ(p, 0.5 + (0.5 - q));
}

}  // namespace
}  // namespace zek
