#include "calibration/mvlm2.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "calibration/lapack.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

Array<double, 2> matrix(int rows, const std::vector<std::vector<double>>& columns) {
  Array<double, 2> m("m");
  m.allocate(rows, static_cast<int>(columns.size()));
  for (std::size_t c = 0; c < columns.size(); ++c)
    for (int i = 1; i <= rows; ++i) m(i, static_cast<int>(c) + 1) = columns[c][i - 1];
  return m;
}

// Rows of values as a matrix.
Array<double, 2> matrix_of(const std::vector<std::vector<double>>& rows) {
  Array<double, 2> m("m");
  m.allocate(static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size()));
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t c = 0; c < rows[i].size(); ++c)
      m(static_cast<int>(i) + 1, static_cast<int>(c) + 1) = rows[i][c];
  return m;
}

struct fit {
  Array<double, 2> gamma{"gamma"};
  Array<double, 1> r{"r"};
  int info = -1;
};

fit run(int p, int q, int n, Array<double, 2>& y, Array<double, 2>& x, fit_quality quality) {
  fit f;
  f.gamma.allocate(q + 1, p);
  f.r.allocate(p);
  f.info = mvlm2(p, q, n, y.view(), x.view(), f.gamma.view(), f.r.view(), quality);
  return f;
}

// Closed-form fits, in both measures of fit quality.
TEST(Mvlm2, ClosedFormCases) {
  const struct {
    int p, q, n;
    std::vector<std::vector<double>> x, y;
    std::vector<std::vector<double>> gamma;  // per response: intercept, then regressors
    std::vector<double> r_square, squared_correlation;
  } cases[] = {
      {1, 1, 3, {{0, 1, 2}}, {{1, 3, 5}}, {{1, 2}}, {1.0}, {1.0}},
      {2,
       2,
       4,
       {{0, 1, 2, 3}, {0, 1, 0, 1}},
       {{1, 3, 5, 7}, {4, 8, 6, 10}},
       {{1, 2, 0}, {4, 1, 3}},
       {1.0, 1.0},
       {1.0, 0.8}},
      // n = q + 1 with a design of full rank: every fit is exact.
      {1,
       2,
       3,
       {{1, 4, 2}, {0, 1, 5}},
       {{-1, 10, 3}},
       {{-65.0 / 14, 51.0 / 14, 1.0 / 14}},
       {1.0},
       {867.0 / 868}},
  };
  for (const auto& c : cases) {
    for (fit_quality quality : {fit_quality::r_square, fit_quality::squared_correlation}) {
      auto x = matrix(c.n, c.x), y = matrix(c.n, c.y);
      const auto x0 = matrix(c.n, c.x), y0 = matrix(c.n, c.y);
      const fit f = run(c.p, c.q, c.n, y, x, quality);
      EXPECT_EQ(f.info, 0);
      for (int e = 1; e <= c.p; ++e) {
        for (int a = 1; a <= c.q + 1; ++a)
          EXPECT_NEAR(f.gamma(a, e), c.gamma[e - 1][a - 1], 1e-12) << "a=" << a << " e=" << e;
        const double want =
            quality == fit_quality::r_square ? c.r_square[e - 1] : c.squared_correlation[e - 1];
        EXPECT_NEAR(f.r(e), want, 1e-12) << "e=" << e;
      }
      // The inputs are left as they were.
      for (int i = 1; i <= c.n; ++i) {
        for (int k = 1; k <= c.q; ++k) EXPECT_EQ(x(i, k), x0(i, k));
        for (int e = 1; e <= c.p; ++e) EXPECT_EQ(y(i, e), y0(i, e));
      }
    }
  }
}

// Least squares by Householder QR in long double: a second computation that never forms x'x.
std::vector<std::vector<long double>> qr_least_squares(int n, int q1,
                                                       std::vector<std::vector<long double>> a,
                                                       std::vector<std::vector<long double>> b) {
  // a: q1 columns of n; b: p columns of n.
  for (int k = 0; k < q1; ++k) {
    long double norm = 0;
    for (int i = k; i < n; ++i) norm += a[k][i] * a[k][i];
    norm = std::sqrt(norm);
    const long double alpha = a[k][k] > 0 ? -norm : norm;
    std::vector<long double> v(n, 0);
    for (int i = k; i < n; ++i) v[i] = a[k][i];
    v[k] -= alpha;
    long double vv = 0;
    for (int i = k; i < n; ++i) vv += v[i] * v[i];
    auto reflect = [&](std::vector<long double>& col) {
      long double d = 0;
      for (int i = k; i < n; ++i) d += v[i] * col[i];
      for (int i = k; i < n; ++i) col[i] -= 2 * d / vv * v[i];
    };
    for (int j = k; j < q1; ++j) reflect(a[j]);
    for (auto& col : b) reflect(col);
  }
  std::vector<std::vector<long double>> coef(b.size(), std::vector<long double>(q1));
  for (std::size_t e = 0; e < b.size(); ++e)
    for (int k = q1 - 1; k >= 0; --k) {
      long double s = b[e][k];
      for (int j = k + 1; j < q1; ++j) s -= a[j][k] * coef[e][j];
      coef[e][k] = s / a[k][k];
    }
  return coef;
}

TEST(Mvlm2, AgreesWithAnIndependentLeastSquaresComputation) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> N(0.0, 1.0);
  const int p = 2, q = 4, n = 37, q1 = q + 1;
  // Rows beyond n and a column beyond q must not enter the fit.
  Array<double, 2> x("x"), y("y");
  x.allocate(n + 3, q + 1);
  y.allocate(n + 3, p);
  for (int i = 1; i <= n + 3; ++i) {
    for (int c = 1; c <= q + 1; ++c) x(i, c) = i <= n ? N(rng) * (c + 1.0) : 1e300;
    for (int e = 1; e <= p; ++e)
      y(i, e) = i <= n ? 0.5 * e + x(i, 1) * (e == 1 ? 0.8 : 0.1) + 0.3 * x(i, e + 1) + 0.2 * N(rng)
                       : 1e300;
  }
  const fit f = run(p, q, n, y, x, fit_quality::r_square);
  ASSERT_EQ(f.info, 0);

  std::vector<std::vector<long double>> a(q1, std::vector<long double>(n)),
      b(p, std::vector<long double>(n));
  for (int i = 0; i < n; ++i) {
    a[0][i] = 1;
    for (int c = 1; c <= q; ++c) a[c][i] = x(i + 1, c);
    for (int e = 0; e < p; ++e) b[e][i] = y(i + 1, e + 1);
  }
  const auto coef = qr_least_squares(n, q1, a, b);
  for (int e = 1; e <= p; ++e) {
    long double sse = 0, sst = 0, mean = 0;
    for (int i = 1; i <= n; ++i) mean += y(i, e);
    mean /= n;
    for (int i = 1; i <= n; ++i) {
      long double fitted = coef[e - 1][0];
      for (int c = 1; c <= q; ++c) fitted += coef[e - 1][c] * x(i, c);
      sse += (y(i, e) - fitted) * (y(i, e) - fitted);
      sst += (y(i, e) - mean) * (y(i, e) - mean);
    }
    for (int a1 = 1; a1 <= q1; ++a1)
      EXPECT_NEAR(f.gamma(a1, e), static_cast<double>(coef[e - 1][a1 - 1]), 1e-12);
    EXPECT_NEAR(f.r(e), static_cast<double>(1 - sse / sst), 1e-12);
    EXPECT_GT(f.r(e), 0.0);
  }
}

// A constant added to a column changes the intercept alone, by minus the slope times it, and a
// constant added to a response the intercept alone, by it: each design fitted at 0 and with its
// columns moved, values on a grid of 2^-36 so that every moved value is exact and the two fits see
// the same data. The slopes and the fit quality agree to 1e-9; the intercept to the rounding of
// numbers of the constants' size (1e-12 of them). The uncentred normal equations lose about
// 2 log10(origin / spread) digits here: 13 at 1e5 beside 1e-2.
TEST(Mvlm2, AColumnsOriginMovesTheInterceptAlone) {
  struct design {
    const char* name;
    int p, q;
    std::vector<double> spread, shift;  // per regressor
    std::vector<double> response_shift;
  };
  const design designs[] = {
      {"surrogate and reference at a date in days, covariate at 2600",
       2,
       3,
       {1.0, 1.5, 4.0},
       {44925.0, 0.0, 2600.0},
       {44925.0, 0.0}},
      {"surrogate and reference at 1e5, varying by 1e-2", 1, 2, {1e-2, 1.0}, {1e5, 0.0}, {1e5}},
      {"covariate at 1e5, varying by 1e-2", 1, 2, {1.0, 1e-2}, {0.0, 1e5}, {0.0}},
  };
  const double grid = 0x1.0p-36;
  std::mt19937_64 rng(41);
  std::normal_distribution<double> N(0.0, 1.0);
  const int n = 30;
  for (const auto& d : designs) {
    SCOPED_TRACE(d.name);
    Array<double, 2> x0("x"), y0("y"), xs("x"), ys("y");
    for (auto* a : {&x0, &xs}) a->allocate(n, d.q);
    for (auto* a : {&y0, &ys}) a->allocate(n, d.p);
    const auto on_grid = [&](double v) { return std::nearbyint(v / grid) * grid; };
    for (int i = 1; i <= n; ++i) {
      for (int c = 1; c <= d.q; ++c) {
        x0(i, c) = on_grid(d.spread[static_cast<std::size_t>(c - 1)] * N(rng));
        xs(i, c) = x0(i, c) + d.shift[static_cast<std::size_t>(c - 1)];
        ASSERT_EQ(xs(i, c) - d.shift[static_cast<std::size_t>(c - 1)], x0(i, c));
      }
      for (int e = 1; e <= d.p; ++e) {
        y0(i, e) = on_grid(0.4 * e + 0.9 * x0(i, e) + 0.5 * x0(i, d.q) +
                           0.1 * d.spread[static_cast<std::size_t>(e - 1)] * N(rng));
        ys(i, e) = y0(i, e) + d.response_shift[static_cast<std::size_t>(e - 1)];
        ASSERT_EQ(ys(i, e) - d.response_shift[static_cast<std::size_t>(e - 1)], y0(i, e));
      }
    }
    for (fit_quality quality : {fit_quality::r_square, fit_quality::squared_correlation}) {
      const fit at0 = run(d.p, d.q, n, y0, x0, quality), moved = run(d.p, d.q, n, ys, xs, quality);
      ASSERT_EQ(at0.info, 0);
      ASSERT_EQ(moved.info, 0);
      for (int e = 1; e <= d.p; ++e) {
        double intercept = at0.gamma(1, e) + d.response_shift[static_cast<std::size_t>(e - 1)];
        double size = std::fabs(intercept);
        for (int c = 1; c <= d.q; ++c) {
          const double slope = at0.gamma(1 + c, e);
          EXPECT_NEAR(moved.gamma(1 + c, e), slope, 1e-9 * std::fabs(slope)) << c << "," << e;
          intercept -= slope * d.shift[static_cast<std::size_t>(c - 1)];
          size += std::fabs(slope * d.shift[static_cast<std::size_t>(c - 1)]);
        }
        EXPECT_NEAR(moved.gamma(1, e), intercept, 1e-12 * size) << e;
        EXPECT_NEAR(moved.r(e), at0.r(e), 1e-9) << e;
      }
    }
  }
}

// What the callers have to judge for themselves: the solver's status, coefficients that are not
// numbers, and the fit quality that does not exist.
TEST(Mvlm2, SingularDesignsAndUndefinedFitQuality) {
  {  // No observation: x'x = 0, no inverse; every coefficient 0, no fit quality.
    Array<double, 2> x("x"), y("y");
    x.allocate(1, 1);
    y.allocate(1, 1);
    const fit f = run(1, 1, 0, y, x, fit_quality::r_square);
    EXPECT_GT(f.info, 0);
    EXPECT_EQ(f.gamma(1, 1), 0.0);
    EXPECT_EQ(f.gamma(2, 1), 0.0);
    EXPECT_TRUE(std::isnan(f.r(1)));
  }
  {  // Two identical regressor columns, exact about their centre 2.5: an exactly zero pivot.
    auto x = matrix(4, {{1, 2, 3, 4}, {1, 2, 3, 4}});
    auto y = matrix(4, {{2, 1, 4, 3}});
    EXPECT_EQ(run(1, 2, 4, y, x, fit_quality::r_square).info, 3);
  }
  {  // A regressor whose square about its centre overflows: the inverse of the cross products
     // would be finite (1 / inf is 0) and the slope 0; every coefficient is NaN instead.
    auto x = matrix(4, {{1e300, 0, 1, 2}, {3, 1, 4, 1}});
    auto y = matrix(4, {{2, 1, 4, 3}});
    const fit f = run(1, 2, 4, y, x, fit_quality::r_square);
    EXPECT_EQ(f.info, 0);
    for (int a = 1; a <= 3; ++a) EXPECT_TRUE(std::isnan(f.gamma(a, 1))) << a;
  }
  {  // Responses that do not vary: coefficients fitted, fit quality not available; 0.1 is not
     // exactly its own mean of three, so this cannot rest on the total sum of squares alone.
    auto x = matrix(3, {{0, 1, 2}});
    auto y = matrix(3, {{0.1, 0.1, 0.1}, {1, 2, 4}});
    const fit f = run(2, 1, 3, y, x, fit_quality::r_square);
    EXPECT_EQ(f.info, 0);
    EXPECT_NEAR(f.gamma(1, 1), 0.1, 1e-15);
    EXPECT_NEAR(f.gamma(2, 1), 0.0, 1e-15);
    EXPECT_TRUE(std::isnan(f.r(1)));
    EXPECT_FALSE(std::isnan(f.r(2)));
    // The squared correlation pairs response e with regressor e.
    auto x2 = matrix(3, {{0, 1, 2}, {0, 2, 1}});
    const fit g = run(2, 2, 3, y, x2, fit_quality::squared_correlation);
    EXPECT_TRUE(std::isnan(g.r(1)));
    EXPECT_NEAR(g.r(2), 3.0 / 28, 1e-15);
    auto x3 = matrix(3, {{0, 1, 2}, {5, 5, 5}});  // a regressor that does not vary
    EXPECT_TRUE(std::isnan(run(2, 2, 3, y, x3, fit_quality::squared_correlation).r(2)));
  }
  {  // One observation: nothing varies.
    auto x = matrix(1, {{3}});
    auto y = matrix(1, {{2}});
    EXPECT_TRUE(std::isnan(run(1, 1, 1, y, x, fit_quality::r_square).r(1)));
    EXPECT_TRUE(std::isnan(run(1, 1, 1, y, x, fit_quality::squared_correlation).r(1)));
  }
}

// The normal equations written out as the fit defines them, on the rows of x and y it is given,
// about `centre` and `response_centre`: the design with its column of ones and each column less
// its centre, x'x from its lower triangle mirrored, the inverse by dgesv from the identity,
// (x'x)^-1 x' stored, then times y less its centre, and the intercept the response's centre plus
// its own less each slope times its column's centre; every sum from 0.0 in ascending order.
struct reference_fit {
  std::vector<double> gamma;  // (q + 1) by p, by columns
  int info = 0;
};
reference_fit normal_equations(int p, int q, const std::vector<std::vector<double>>& x,
                               const std::vector<std::vector<double>>& y,
                               const std::vector<double>& centre,
                               const std::vector<double>& response_centre) {
  const int n = static_cast<int>(x.size()), q1 = q + 1;
  const auto design = [&](int i, int a) {
    return a == 0 ? 1.0 : x[i][a - 1] - centre[static_cast<std::size_t>(a - 1)];
  };
  std::vector<double> xtx(static_cast<std::size_t>(q1 * q1)), eye(xtx.size());
  const auto at = [q1](int a, int b) { return static_cast<std::size_t>(b * q1 + a); };
  for (int a = 0; a < q1; ++a)
    for (int b = 0; b <= a; ++b) {
      double s = 0.0;
      for (int l = 0; l < n; ++l) s += design(l, a) * design(l, b);
      xtx[at(a, b)] = s;
      xtx[at(b, a)] = s;
    }
  for (int a = 0; a < q1; ++a) eye[at(a, a)] = 1.0;
  std::vector<int> ipiv(static_cast<std::size_t>(q1));
  reference_fit f;
  lapack::dgesv_(&q1, &q1, xtx.data(), &q1, ipiv.data(), eye.data(), &q1, &f.info);
  std::vector<double> xix(static_cast<std::size_t>(q1 * n));
  for (int a = 0; a < q1; ++a)
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int l = 0; l < q1; ++l) s += eye[at(a, l)] * design(i, l);
      xix[static_cast<std::size_t>(i * q1 + a)] = s;
    }
  f.gamma.resize(static_cast<std::size_t>(q1 * p));
  for (int a = 0; a < q1; ++a)
    for (int e = 0; e < p; ++e) {
      double s = 0.0;
      for (int l = 0; l < n; ++l)
        s += xix[static_cast<std::size_t>(l * q1 + a)] *
             (y[l][e] - response_centre[static_cast<std::size_t>(e)]);
      f.gamma[at(a, e)] = s;
    }
  for (int e = 0; e < p; ++e) {
    double s = response_centre[static_cast<std::size_t>(e)] + f.gamma[at(0, e)];
    for (int a = 1; a < q1; ++a) s = s - f.gamma[at(a, e)] * centre[static_cast<std::size_t>(a - 1)];
    f.gamma[at(0, e)] = s;
  }
  return f;
}

using test::same_bits;

// Every fit of least_squares_rows, on all rows and without each row in any order, against a fit on
// the rows copied out about the problem's centre (mvlm2 itself with every row) and against the
// normal equations written out: the same bits, the same status, with the intercepts at the origin
// and at the centre.
TEST(Mvlm2, FitsWithoutARowHaveTheBitsOfTheFitOnTheCopiedRows) {
  struct design {
    const char* name;
    int p, q, n;
    double collinearity;  // how close regressor 2 lies to regressor 1: rounding that matters
    bool singular_without_row_3;
    double origin = 40.0, spread = 3.0;  // of regressor 1
  };
  const design designs[] = {
      {"one regressor", 1, 1, 5, 0.0, false},
      {"three regressors, two responses", 2, 3, 40, 0.0, false},
      {"nearly collinear", 1, 2, 30, 1e-7, false},
      {"as many rows as coefficients once one is left out", 2, 2, 4, 0.0, false},
      {"singular without row 3", 1, 2, 8, 0.0, true},
      {"a regressor at a date in days", 2, 2, 25, 0.0, false, 44925.0, 1.0},
      {"a regressor at 1e5 that varies by 1e-2", 1, 2, 25, 0.0, false, 1e5, 1e-2},
  };
  std::mt19937_64 rng(29);
  std::normal_distribution<double> N(0.0, 1.0);
  for (const auto& d : designs) {
    SCOPED_TRACE(d.name);
    std::vector<std::vector<double>> x(static_cast<std::size_t>(d.n)), y(x.size());
    for (int i = 0; i < d.n; ++i) {
      auto& xi = x[static_cast<std::size_t>(i)];
      for (int c = 0; c < d.q; ++c) xi.push_back(40.0 + 3.0 * N(rng));
      xi[0] = d.origin + d.spread * N(rng);
      if (d.q >= 2) xi[1] = xi[0] + d.collinearity * N(rng) + (d.collinearity == 0.0 ? N(rng) : 0);
      if (d.singular_without_row_3) xi[1] = i == 2 ? 1.0 : 0.0;
      for (int e = 0; e < d.p; ++e)
        y[static_cast<std::size_t>(i)].push_back(0.3 + 0.9 * xi[0] + 0.1 * N(rng));
    }
    least_squares_rows rows(d.p, d.q);
    rows.resize(d.n);
    for (int i = 1; i <= d.n; ++i) {
      for (int c = 1; c <= d.q; ++c) rows.regressor(i, c) = x[i - 1][c - 1];
      for (int e = 1; e <= d.p; ++e) rows.response(i, e) = y[i - 1][e - 1];
    }
    // One centre for the problem, whatever row a fit leaves out.
    std::vector<double> centre, response_centre;
    Array<double, 1> centre_held("centre"), response_centre_held("response_centre");
    centre_held.allocate(d.q);
    response_centre_held.allocate(d.p);
    for (int c = 1; c <= d.q; ++c) {
      centre.push_back(rows.centre(c));
      centre_held(c) = centre.back();
    }
    for (int e = 1; e <= d.p; ++e) {
      response_centre.push_back(rows.response_centre(e));
      response_centre_held(e) = response_centre.back();
    }
    // Ascending, as the refits go, then back and forth: the cross products carried from one fit
    // to the next are dropped when a fit cannot start from them.
    std::vector<int> order;
    for (int m = 0; m <= d.n; ++m) order.push_back(m);
    for (int m : {3, 1, 0, d.n, 2, 2}) order.push_back(m);
    for (int m : order) {
      SCOPED_TRACE("without row " + std::to_string(m));
      auto xs = x, ys = y;
      if (m != 0) {
        xs.erase(xs.begin() + (m - 1));
        ys.erase(ys.begin() + (m - 1));
      }
      const int n = static_cast<int>(xs.size());
      // The rows copied out, about the problem's centre; with every row, mvlm2 itself.
      least_squares_rows rows_copied(d.p, d.q);
      rows_copied.resize(n);
      for (int i = 1; i <= n; ++i) {
        for (int c = 1; c <= d.q; ++c) rows_copied.regressor(i, c) = xs[i - 1][c - 1];
        for (int e = 1; e <= d.p; ++e) rows_copied.response(i, e) = ys[i - 1][e - 1];
      }
      rows_copied.hold_centre(centre_held.view(), response_centre_held.view());
      Array<double, 2> copied("gamma"), held("gamma"), copied_c("gamma"), held_c("gamma");
      for (auto* a : {&copied, &held, &copied_c, &held_c}) a->allocate(d.q + 1, d.p);
      constexpr auto at_centre = least_squares_rows::intercept_at::centre;
      const int info = rows_copied.fit(0, copied.view());
      EXPECT_EQ(rows_copied.fit(0, copied_c.view(), at_centre), info);
      EXPECT_EQ(rows.fit(m, held_c.view(), at_centre), info);
      EXPECT_EQ(rows.fit(m, held.view()), info);
      if (m == 0) {
        auto ya = matrix_of(y), xa = matrix_of(x);
        const fit whole = run(d.p, d.q, d.n, ya, xa, fit_quality::r_square);
        EXPECT_EQ(whole.info, info);
        for (int e = 1; e <= d.p; ++e)
          for (int a = 1; a <= d.q + 1; ++a)
            EXPECT_TRUE(same_bits(whole.gamma(a, e), held(a, e))) << a << "," << e;
      }
      const reference_fit ref = normal_equations(d.p, d.q, xs, ys, centre, response_centre);
      EXPECT_EQ(ref.info, info);
      EXPECT_EQ(info != 0, d.singular_without_row_3 && m == 3);
      for (int e = 1; e <= d.p; ++e)
        for (int a = 1; a <= d.q + 1; ++a) {
          EXPECT_TRUE(same_bits(held(a, e), copied(a, e))) << a << "," << e;
          EXPECT_TRUE(same_bits(held_c(a, e), copied_c(a, e))) << a << "," << e;
          EXPECT_TRUE(same_bits(copied(a, e),
                                ref.gamma[static_cast<std::size_t>((e - 1) * (d.q + 1) + a - 1)]))
              << a << "," << e;
        }
    }

    // The refits in lanes against the refits one at a time on rows of their own: the same bits
    // and statuses, with a single refit after each set of lanes (the cross products carried both
    // ways) and lanes that start before the last ones (carried cross products dropped).
    constexpr int L = least_squares_rows::kLanes;
    if (d.n < L) continue;
    least_squares_rows single(d.p, d.q);
    single.resize(d.n);
    for (int i = 1; i <= d.n; ++i) {
      for (int c = 1; c <= d.q; ++c) single.regressor(i, c) = x[i - 1][c - 1];
      for (int e = 1; e <= d.p; ++e) single.response(i, e) = y[i - 1][e - 1];
    }
    const auto expect_fit = [&](const Array<double, 2>& got, int status, int m) {
      Array<double, 2> want("gamma");
      want.allocate(d.q + 1, d.p);
      EXPECT_EQ(status, single.fit(m, want.view())) << "without row " << m;
      EXPECT_EQ(status != 0, d.singular_without_row_3 && m == 3) << "without row " << m;
      for (int e = 1; e <= d.p; ++e)
        for (int a = 1; a <= d.q + 1; ++a)
          EXPECT_TRUE(same_bits(got(a, e), want(a, e)))
              << "without row " << m << ": " << a << "," << e;
    };
    std::vector<int> starts;
    for (int m = 1; m + L - 1 <= d.n; m += L + 1) starts.push_back(m);
    starts.push_back(d.n - L + 1);
    starts.push_back(std::min(2, d.n - L + 1));
    for (const int m : starts) {
      SCOPED_TRACE("lanes from row " + std::to_string(m));
      std::array<Array<double, 2>, L> lane;
      std::array<View<double, 2>, L> views;
      for (int j = 0; j < L; ++j) {
        lane[static_cast<std::size_t>(j)].allocate(d.q + 1, d.p);
        views[static_cast<std::size_t>(j)] = lane[static_cast<std::size_t>(j)].view();
      }
      std::array<int, L> status{};
      rows.fit_lanes(m, views, status);
      for (int j = 0; j < L; ++j)
        expect_fit(lane[static_cast<std::size_t>(j)], status[static_cast<std::size_t>(j)], m + j);
      if (m + L <= d.n) {
        Array<double, 2> next("gamma");
        next.allocate(d.q + 1, d.p);
        const int info = rows.fit(m + L, next.view());
        expect_fit(next, info, m + L);
      }
    }
  }
}

TEST(Mvlm2, ArgumentsOfTheWrongShapeAreAnError) {
  auto x = matrix(3, {{0, 1, 2}});
  auto y = matrix(3, {{1, 3, 5}});
  fit f;
  f.gamma.allocate(2, 1);
  f.r.allocate(1);
  EXPECT_THROW(mvlm2(1, 1, 4, y.view(), x.view(), f.gamma.view(), f.r.view()), RunError);
  EXPECT_THROW(mvlm2(1, 2, 3, y.view(), x.view(), f.gamma.view(), f.r.view()), RunError);
  least_squares_rows rows(1, 1);
  rows.resize(3);
  EXPECT_THROW(rows.fit(4, f.gamma.view()), RunError);
  EXPECT_THROW(rows.regressor(1, 0) = 2.0, RunError);
  Array<double, 2> small("gamma");
  small.allocate(1, 1);
  EXPECT_THROW(rows.fit(0, small.view()), RunError);
}

}  // namespace
}  // namespace zek
