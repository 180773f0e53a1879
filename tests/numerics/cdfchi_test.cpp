#include "numerics/cdfchi.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zek {
namespace {

constexpr double kEps = 0x1p-52;
constexpr double kUntouched = -7.0;
const double kNan = std::numeric_limits<double>::quiet_NaN();

struct Tails {
  long double p;
  long double q;
};

// Closed forms in long double. df = 1: erf and erfc of sqrt(x/2).
Tails one_df(long double x) {
  const long double r = std::sqrt(x / 2);
  return {std::erf(r), std::erfc(r)};
}

// Even df = 2k: the Poisson sums q = e^-h sum_{j<k} h^j/j!, p = e^-h sum_{j>=k} h^j/j!, h = x/2;
// both have positive terms only. (df = 2 is p = 1 - e^-h, q = e^-h.)
Tails even_df(int df, long double x) {
  const int k = df / 2;
  const long double h = x / 2;
  long double term = 1.0L;
  long double q = 0.0L;
  for (int j = 0; j < k; ++j) {
    q += term;
    term *= h / (j + 1);
  }
  long double p = 0.0L;
  for (int j = k; j < k + 1000000; ++j) {
    p += term;
    term *= h / (j + 1);
    if (term <= p * 1e-22L) break;  // also when the terms underflow
  }
  const long double e = std::exp(-h);
  return {e * p, e * q};
}

// Relative error allowed. 1e-13 where the tail is moderate; the exponential factor e^-x/2 x^df/2
// costs |ln v| * eps when the value v is tiny, and the conditioning |x - df|/2 of the tails
// (d ln Q / d ln x) costs as much again in the far tails. At df = 40 and 42 the uniform
// expansion works at its smallest a (20, 21), where its truncation costs up to 1.5e-13.
double allowance(long double v, double x, int df) {
  const double base = (df == 40 || df == 42) ? 1.6e-13 : 1e-13;
  return base + kEps * (-std::log(static_cast<double>(v)) + std::fabs(x - df));
}

// |v - ref| / ref measured in units of the allowance; values below 1e-300 may underflow to 0
// (the incomplete gamma ratio gives up below e^-700).
double scaled_error(double v, long double ref, double x, int df) {
  if (ref < 1e-300L) return v < 1e-298 ? 0.0 : 1e9;
  return static_cast<double>(std::fabs((v - ref) / ref)) / allowance(ref, x, df);
}

std::vector<double> x_grid(int df) {
  std::vector<double> xs = {0.0, 1e-300};
  for (double e10 = -300.0; e10 <= 4.0; e10 += 0.05) xs.push_back(std::pow(10.0, e10));
  // Dense around the method switches: x/2 = 0.25, 1.1, ln 10, a, a(1 +- 0.4), 31 (x0).
  const double a = df / 2.0;
  for (double centre : {0.5, 2.2, 4.6, 62.0, 1.0 * df, 0.6 * df, 1.4 * df})
    for (double d = -0.05; d <= 0.05; d += 0.0025) xs.push_back(centre * (1.0 + d));
  for (double d = -40.0; d <= 40.0; d += 0.25) xs.push_back(df + d * std::sqrt(a) * 0.1);
  return xs;
}

TEST(Cdfchi, MatchesClosedFormsFromZeroToTheFarTail) {
  for (int df : {1, 2, 4, 10, 30, 38, 40, 42, 46, 60, 100, 1000}) {
    double worst = 0.0;
    double at = 0.0;
    for (double x : x_grid(df)) {
      if (x < 0.0) continue;
      double p = 0.0;
      double q = 0.0;
      double xx = x;
      double d = df;
      int status = -99;
      double bound = kUntouched;
      cdfchi(1, p, q, xx, d, status, bound);
      ASSERT_EQ(status, 0) << "df " << df << " x " << x;
      EXPECT_EQ(bound, kUntouched);
      const Tails ref = df == 1 ? one_df(x) : even_df(df, x);
      const double e = std::max(scaled_error(p, ref.p, x, df), scaled_error(q, ref.q, x, df));
      if (e > worst) {
        worst = e;
        at = x;
      }
    }
    EXPECT_LE(worst, 1.0) << "df " << df << ": error " << worst << " allowances at x = " << at;
  }
}

TEST(Cdfchi, ReportValues) {
  double p = -7.0;  // mode 1 neither reads nor needs p and q
  double q = 123.0;
  double x = 3.841458820694124;
  double df = 1.0;
  int status = -99;
  double bound = kUntouched;
  cdfchi(1, p, q, x, df, status, bound);
  EXPECT_EQ(status, 0);
  EXPECT_NEAR(q, 0.05, 1e-16);
  EXPECT_NEAR(p, 0.95, 1e-16);
  // x = 0: p = 0 and q = 1 for any df.
  for (double d : {1e-300, 0.5, 1.0, 7.0, 1e6}) {
    x = 0.0;
    df = d;
    cdfchi(1, p, q, x, df, status, bound);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(p, 0.0);
    EXPECT_EQ(q, 1.0);
  }
}

struct StatusCase {
  const char* name;
  int which;
  double p, q, x, df;
  int status;
  double bound;  // kUntouched: not written
};

TEST(Cdfchi, StatusTable) {
  const StatusCase cases[] = {
      {"which 0", 0, 0.5, 0.5, 1.0, 1.0, -1, 1.0},
      {"which 4", 4, 0.5, 0.5, 1.0, 1.0, -1, 3.0},
      {"p < 0", 2, -0.1, 0.5, 1.0, 1.0, -2, 0.0},
      {"p > 1", 3, 1.1, 0.5, 1.0, 1.0, -2, 1.0},
      {"q = 0", 2, 1.0, 0.0, 1.0, 1.0, -3, 0.0},
      {"q > 1", 2, 0.5, 1.5, 1.0, 1.0, -3, 1.0},
      {"x < 0, mode 1", 1, 0.0, 0.0, -1.0, 1.0, -4, 0.0},
      {"x < 0, mode 3", 3, 0.5, 0.5, -1.0, 1.0, -4, 0.0},
      {"df = 0, mode 1", 1, 0.0, 0.0, 1.0, 0.0, -5, 0.0},
      {"df < 0, mode 2", 2, 0.5, 0.5, 1.0, -1.0, -5, 0.0},
      {"p + q > 1", 2, 0.5, 0.5 + 1e-15, 1.0, 1.0, 3, 1.0},
      {"p + q < 1", 3, 0.5, 0.5 - 1e-15, 1.0, 1.0, 3, 1.0},
      {"x = 0, mode 3, p <= q", 3, 0.3, 0.7, 0.0, 1.0, 1, 1e-300},
      {"x = 0, mode 3, q < p", 3, 0.7, 0.3, 0.0, 1.0, 2, 1e300},
      // The answer would lie beyond 1e300.
      {"mode 2, beyond the range", 2, 0.9, 0.1, 1.0, 1.5e300, 2, 1e300},
      // NaN arguments fail the check of that argument.
      {"p NaN", 2, kNan, 0.5, 1.0, 1.0, -2, 1.0},
      {"q NaN", 3, 0.5, kNan, 1.0, 1.0, -3, 1.0},
      {"x NaN, mode 1", 1, 0.0, 0.0, kNan, 1.0, -4, 0.0},
      {"x NaN, mode 3", 3, 0.5, 0.5, kNan, 1.0, -4, 0.0},
      {"df NaN, mode 1", 1, 0.0, 0.0, 1.0, kNan, -5, 0.0},
      {"df NaN, mode 2", 2, 0.5, 0.5, 1.0, kNan, -5, 0.0},
      // The incomplete gamma ratio's error result (df/2 beyond 6.65e28 with x/2 = df/2).
      {"gamma error, mode 1", 1, 0.0, kUntouched, 1e30, 1e30, 10, kUntouched},
      // Mode 3 at x = 1e300 meets it at the upper end of the df range, in either tail.
      {"gamma error, mode 3, p <= q", 3, 0.1, 0.9, 1e300, 1.0, 10, kUntouched},
      {"gamma error, mode 3, q < p", 3, 0.9, 0.1, 1e300, 1.0, 10, kUntouched},
  };
  for (const StatusCase& c : cases) {
    double p = c.p;
    double q = c.q;
    double x = c.x;
    double df = c.df;
    int status = -99;
    double bound = kUntouched;
    cdfchi(c.which, p, q, x, df, status, bound);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(bound, c.bound) << c.name;
    if (c.status < 0 || c.status == 3) {
      // Argument errors leave every output of the mode as it was.
      EXPECT_EQ(std::isnan(p) ? 1 : p, std::isnan(c.p) ? 1 : c.p) << c.name;
      EXPECT_EQ(std::isnan(q) ? 1 : q, std::isnan(c.q) ? 1 : c.q) << c.name;
      EXPECT_EQ(std::isnan(x) ? 1 : x, std::isnan(c.x) ? 1 : c.x) << c.name;
      EXPECT_EQ(std::isnan(df) ? 1 : df, std::isnan(c.df) ? 1 : c.df) << c.name;
    }
    if (c.which == 1 && c.status == 10) {
      EXPECT_EQ(p, 2.0) << c.name;
      EXPECT_EQ(q, c.q) << c.name;
    }
    if (c.status == 1 || c.status == 2) {
      // These searches fail on their first two values, after evaluating the upper end last.
      EXPECT_EQ(c.which == 2 ? x : df, 1e300) << c.name;
    }
  }
}

TEST(Cdfchi, ToleranceOfTheConsistencyTest) {
  // p + q within 3 * 2^-52 of 1 passes.
  double p = 0.5;
  double q = 0.5 + 4.4e-16;
  double x = kUntouched;
  double df = 1.0;
  int status = -99;
  double bound = kUntouched;
  cdfchi(2, p, q, x, df, status, bound);
  EXPECT_EQ(status, 0);
  EXPECT_NEAR(x, 0.454936423119572, 1e-8);
}

TEST(Cdfchi, InverseEdgeCases) {
  double p = 0.0;
  double q = 1.0;
  double x = kUntouched;
  double df = 1.0;
  int status = -99;
  double bound = kUntouched;
  cdfchi(2, p, q, x, df, status, bound);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(x, 0.0);

  p = 0.95;
  q = 0.05;
  cdfchi(2, p, q, x, df, status, bound);
  EXPECT_EQ(status, 0);
  EXPECT_NEAR(x, 3.841458820694124, 1e-8 * 3.841458820694124);

  p = 0.95;
  q = 0.05;
  x = 3.841458820694124;
  df = kUntouched;
  cdfchi(3, p, q, x, df, status, bound);
  EXPECT_EQ(status, 0);
  EXPECT_NEAR(df, 1.0, 1e-8);
}

// x -> (p, q) -> x and df -> (p, q) -> df. The search stops when its bracket is within
// max(1e-50, 1e-8 |x|), so the answer is within that of the true one (plus the tiny shift of the
// root caused by the rounding of p and q).
TEST(Cdfchi, InverseRoundTrips) {
  const double dfs[] = {0.5, 1.0, 2.0, 3.0, 10.0, 40.0, 100.0, 1000.0, 1e5};
  int trips = 0;
  for (double df0 : dfs) {
    for (double e10 = -300.0; e10 <= 5.0; e10 += 0.5) {
      const double x0 = std::pow(10.0, e10);
      double p = 0.0;
      double q = 0.0;
      double x = x0;
      double df = df0;
      int status = -99;
      double bound = 0.0;
      cdfchi(1, p, q, x, df, status, bound);
      ASSERT_EQ(status, 0);
      // Only where the matched tail is a normal number that moves with x and df.
      if (std::min(p, q) < 1e-290 || std::max(p, q) == 1.0) continue;
      const double pp = p;
      const double qq = q;
      x = kUntouched;
      cdfchi(2, p, q, x, df, status, bound);
      ASSERT_EQ(status, 0) << "df " << df0 << " x " << x0;
      EXPECT_NEAR(x, x0, std::max(1e-50, 1.01e-8 * x0)) << "df " << df0 << " p " << pp << " q "
                                                        << qq;
      df = kUntouched;
      x = x0;
      cdfchi(3, p, q, x, df, status, bound);
      ASSERT_EQ(status, 0) << "df " << df0 << " x " << x0;
      EXPECT_NEAR(df, df0, std::max(1e-50, 1.01e-8 * df0))
          << "x " << x0 << " p " << pp << " q " << qq;
      ++trips;
    }
  }
  EXPECT_GT(trips, 100);
}

TEST(Cdfchi, InversionInTheTinyUpperTail) {
  // Upper tails near 1e-219: the zero search must still tell the signs of its tiny function
  // values apart (it used to return x = 1176 here).
  for (double df0 : {1.0, 2.0, 40.0}) {
    double p = 0.0;
    double q = 0.0;
    double x = 1000.0;
    double df = df0;
    int status = -99;
    double bound = 0.0;
    cdfchi(1, p, q, x, df, status, bound);
    ASSERT_LT(q, 1e-180);
    x = kUntouched;
    cdfchi(2, p, q, x, df, status, bound);
    EXPECT_EQ(status, 0);
    EXPECT_NEAR(x, 1000.0, 1.01e-5) << df0;
  }
}

TEST(Cdfchi, InverseOfTinyDegreesOfFreedom) {
  // At df near 1e-300 the chi-square mass sits at 0 (P ~ 1), which the search must see at the
  // lower end of the df range to bracket the answer.
  double p = 0.0;
  double q = 0.0;
  double x = 1e-300;
  double df = 1.0;
  int status = -99;
  double bound = 0.0;
  cdfchi(1, p, q, x, df, status, bound);
  ASSERT_GT(p, 1e-151);
  df = kUntouched;
  cdfchi(3, p, q, x, df, status, bound);
  EXPECT_EQ(status, 0);
  EXPECT_NEAR(df, 1.0, 1e-8);
}

}  // namespace
}  // namespace zek
