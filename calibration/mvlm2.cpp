#include "calibration/mvlm2.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "calibration/lapack.hpp"

namespace zek {

namespace {

constexpr double kNotAvailable = std::numeric_limits<double>::quiet_NaN();

void require(bool ok, const std::string& what) {
  if (!ok) fail("Dimension does not match: mvlm2 " + what);
}

// A response (or regressor) column that holds one value throughout carries no variation to
// explain; its fit quality is not a number, whatever rounding leaves in the sums.
bool varies(const View<double, 2>& m, int n, int col) {
  for (int j = 2; j <= n; ++j)
    if (m(j, col) != m(1, col)) return true;
  return false;
}

// A ratio that exists only for a non-zero, finite outcome of its sums.
double ratio_or_na(double value) { return std::isfinite(value) ? value : kNotAvailable; }

void squared_correlations(int p, int n, const View<double, 2>& y, const View<double, 2>& xin,
                          const View<double, 1>& r) {
  for (int e = 1; e <= p; ++e) {
    if (n < 1 || !varies(y, n, e) || !varies(xin, n, e)) {
      r(e) = kNotAvailable;
      continue;
    }
    const double dn = static_cast<double>(n);
    double sx = 0.0, sy = 0.0;
    for (int j = 1; j <= n; ++j) sx += xin(j, e);
    for (int j = 1; j <= n; ++j) sy += y(j, e);
    const double xbar = sx / dn, ybar = sy / dn;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (int j = 1; j <= n; ++j) sxy += (xin(j, e) - xbar) * (y(j, e) - ybar);
    for (int j = 1; j <= n; ++j) sxx += (xin(j, e) - xbar) * (xin(j, e) - xbar);
    for (int j = 1; j <= n; ++j) syy += (y(j, e) - ybar) * (y(j, e) - ybar);
    const double den = sxx * syy;
    r(e) = den == 0.0 ? kNotAvailable : ratio_or_na((sxy * sxy) / den);
  }
}

}  // namespace

int mvlm2(int p, int q, int n, const View<double, 2>& y, const View<double, 2>& xin,
          const View<double, 2>& gamma, const View<double, 1>& r, fit_quality quality) {
  require(p >= 1 && q >= 0 && n >= 0, "called with p = " + std::to_string(p) + ", q = " +
                                          std::to_string(q) + ", n = " + std::to_string(n));
  const int q1 = q + 1;
  require(y.lower(0) == 1 && y.lower(1) == 1 && y.extent(0) >= n && y.extent(1) >= p,
          "responses smaller than n by p");
  require(xin.lower(0) == 1 && xin.lower(1) == 1 && xin.extent(0) >= n && xin.extent(1) >= q,
          "regressors smaller than n by q");
  require(gamma.lower(0) == 1 && gamma.lower(1) == 1 && gamma.extent(0) >= q1 &&
              gamma.extent(1) >= p,
          "coefficients smaller than q + 1 by p");
  require(r.lower(0) == 1 && r.extent(0) >= p, "fit quality shorter than p");
  if (quality == fit_quality::squared_correlation) {
    require(q >= p, "squared correlations need a regressor column per response");
    squared_correlations(p, n, y, xin, r);
  }

  // Design with the intercept column first.
  Array<double, 2> x("x");
  x.allocate(n, q1);
  for (int i = 1; i <= n; ++i) {
    x(i, 1) = 1.0;
    for (int c = 1; c <= q; ++c) x(i, 1 + c) = xin(i, c);
  }

  // x'x from its lower triangle, mirrored so that it is exactly symmetric.
  Array<double, 2> xtx("xtx"), eye("eye");
  xtx.allocate(q1, q1);
  eye.allocate(q1, q1);
  for (int a = 1; a <= q1; ++a)
    for (int b = 1; b <= a; ++b) {
      double s = 0.0;
      for (int l = 1; l <= n; ++l) s += x(l, a) * x(l, b);
      xtx(a, b) = s;
      xtx(b, a) = s;
    }
  for (int a = 1; a <= q1; ++a) eye(a, a) = 1.0;

  Array<int, 1> ipiv("ipiv");
  ipiv.allocate(q1);
  int info = 0;
  lapack::dgesv_(&q1, &q1, xtx.data(), &q1, ipiv.data(), eye.data(), &q1, &info);
  for (int a = 1; a <= q1; ++a)
    for (int b = 1; b <= q1; ++b) xtx(a, b) = eye(a, b);

  // ((x'x)^-1 x') y, in that order.
  Array<double, 2> xix("xix");
  xix.allocate(q1, n);
  for (int a = 1; a <= q1; ++a)
    for (int i = 1; i <= n; ++i) {
      double s = 0.0;
      for (int l = 1; l <= q1; ++l) s += xtx(a, l) * x(i, l);
      xix(a, i) = s;
    }
  for (int a = 1; a <= q1; ++a)
    for (int e = 1; e <= p; ++e) {
      double s = 0.0;
      for (int l = 1; l <= n; ++l) s += xix(a, l) * y(l, e);
      gamma(a, e) = s;
    }

  if (quality == fit_quality::r_square) {
    Array<double, 1> yhat("yhat");
    yhat.allocate(n);
    for (int e = 1; e <= p; ++e) {
      if (n < 1 || !varies(y, n, e)) {
        r(e) = kNotAvailable;
        continue;
      }
      for (int j = 1; j <= n; ++j) {
        double s = 0.0;
        for (int a = 1; a <= q1; ++a) s += gamma(a, e) * x(j, a);
        yhat(j) = s;
      }
      double sy = 0.0;
      for (int j = 1; j <= n; ++j) sy += y(j, e);
      const double ybar = sy / static_cast<double>(n);
      double sse = 0.0, sst = 0.0;
      for (int j = 1; j <= n; ++j) sse += (y(j, e) - yhat(j)) * (y(j, e) - yhat(j));
      for (int j = 1; j <= n; ++j) sst += (y(j, e) - ybar) * (y(j, e) - ybar);
      r(e) = sst == 0.0 ? kNotAvailable : ratio_or_na(1.0 - sse / sst);
    }
  }
  return info;
}

}  // namespace zek
