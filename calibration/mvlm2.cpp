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
double ratio_or_na(double value) {
  return std::isfinite(value) ? value : kNotAvailable;
}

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

least_squares_rows::least_squares_rows(int p, int q)
    : p_(p), q_(q), q1_(q + 1), ntri_((q + 1) * (q + 2) / 2) {
  require(p >= 1 && q >= 0, "called with p = " + std::to_string(p) + ", q = " + std::to_string(q));
  prefix_.allocate(ntri_);
  sums_.allocate(ntri_);
  xtx_.allocate(q1_, q1_);
  eye_.allocate(q1_, q1_);
  ipiv_.allocate(q1_);
  inv_.allocate(q1_, q1_);
  acc_.allocate(std::int64_t{q1_} * p_);
  centre_.allocate(q1_);
  response_centre_.allocate(p_);
  resize(0);
}

void least_squares_rows::resize(int n) {
  require(n >= 0, "called with n = " + std::to_string(n));
  n_ = n;
  w_.allocate(q1_, n);
  y_.allocate(p_, n);
  wc_.allocate(q1_, n);
  yc_.allocate(p_, n);
  for (int i = 1; i <= n; ++i) w_(1, i) = 1.0;
  centre_held_ = false;
  changed();
}

void least_squares_rows::hold_centre(const View<double, 1>& regressors,
                                     const View<double, 1>& responses) {
  require(regressors.lower(0) == 1 && regressors.extent(0) >= q_, "centre shorter than q");
  require(responses.lower(0) == 1 && responses.extent(0) >= p_, "response centre shorter than p");
  for (int c = 1; c <= q_; ++c) centre_(c + 1) = regressors(c);
  for (int e = 1; e <= p_; ++e) response_centre_(e) = responses(e);
  centre_held_ = true;
  changed();
}

double least_squares_rows::centre(int c) {
  if (c < 1) no_regressor(c);
  centre_rows();
  return centre_(c + 1);
}

double least_squares_rows::response_centre(int e) {
  centre_rows();
  return response_centre_(e);
}

void least_squares_rows::centre_rows() {
  if (centred_) return;
  centre_(1) = 0.0;
  if (!centre_held_) {
    for (int a = 2; a <= q1_; ++a)
      centre_(a) = least_squares_centre(n_, [&](int i) { return w_(a, i); });
    for (int e = 1; e <= p_; ++e)
      response_centre_(e) = least_squares_centre(n_, [&](int i) { return y_(e, i); });
  }
  for (int i = 1; i <= n_; ++i) {
    wc_(1, i) = 1.0;
    for (int a = 2; a <= q1_; ++a) wc_(a, i) = w_(a, i) - centre_(a);
    for (int e = 1; e <= p_; ++e) yc_(e, i) = y_(e, i) - response_centre_(e);
  }
  centred_ = true;
}

void least_squares_rows::no_regressor(int c) const {
  fail("least squares: no regressor " + std::to_string(c) + " of " + std::to_string(q_) +
       " (the intercept is not one)");
}

void least_squares_rows::add_cross_products(int i, double* s) const {
  // Bounds by construction: i is a row 1..n_ (the callers' loops), wc_ holds q1_ values per row
  // and s the ntri_ = q1_ (q1_ + 1) / 2 entries a = 1..q1_, b = 1..a that the loops visit.
  const double* w = wc_.data() + std::int64_t{i - 1} * q1_;
  int t = 0;
  for (int a = 0; a < q1_; ++a)
    for (int b = 0; b <= a; ++b) s[t++] += w[a] * w[b];
}

void least_squares_rows::require_coefficients(const View<double, 2>& gamma) const {
  require(
      gamma.lower(0) == 1 && gamma.lower(1) == 1 && gamma.extent(0) >= q1_ && gamma.extent(1) >= p_,
      "coefficients smaller than q + 1 by p");
}

template <class Sums>
int least_squares_rows::solve(const Sums& sum) {
  // Mirrored, so that it is exactly symmetric; the inverse solves x'x B = I.
  const int q1 = q1_;
  int t = 0;
  bool finite = true;
  for (int a = 1; a <= q1; ++a)
    for (int b = 1; b <= a; ++b) {
      xtx_(a, b) = sum(++t);
      xtx_(b, a) = xtx_(a, b);
      finite = finite && std::isfinite(xtx_(a, b));
    }
  // An overflowed cross product would still give a finite inverse (1 / inf is 0) and coefficients
  // that look like a fit: a NaN inverse gives NaN coefficients, which the callers refuse.
  if (!finite) {
    eye_.fill(kNotAvailable);
    return 0;
  }
  eye_.fill(0.0);
  for (int a = 1; a <= q1; ++a) eye_(a, a) = 1.0;
  int info = 0;
  lapack::dgesv_(&q1, &q1, xtx_.data(), &q1, ipiv_.data(), eye_.data(), &q1, &info);
  return info;
}

int least_squares_rows::fit(int left_out, const View<double, 2>& gamma, intercept_at at) {
  require(left_out >= 0 && left_out <= n_,
          "asked to leave out row " + std::to_string(left_out) + " of " + std::to_string(n_));
  require_coefficients(gamma);
  centre_rows();
  const int q1 = q1_, p = p_, n = n_;

  // x'x: each entry a sum over the rows in their order from 0.0. Without row m, its partial sum
  // over rows 1..m-1 is the one a refit without an earlier row carried on from, so it is kept and
  // carried on, and rows m+1..n are added to a copy of it.
  double* s = sums_.data();
  if (left_out == 0) {
    sums_.fill(0.0);
    for (int i = 1; i <= n; ++i) add_cross_products(i, s);
  } else {
    if (prefix_rows_ < 0 || prefix_rows_ > left_out - 1) {
      prefix_.fill(0.0);
      prefix_rows_ = 0;
    }
    for (int i = prefix_rows_ + 1; i <= left_out - 1; ++i) add_cross_products(i, prefix_.data());
    prefix_rows_ = left_out - 1;
    for (int t = 1; t <= ntri_; ++t) sums_(t) = prefix_(t);
    for (int i = left_out + 1; i <= n; ++i) add_cross_products(i, s);
  }
  const int info = solve([&](int t) { return sums_(t); });

  // ((x'x)^-1 x') y, in that order: element (a, i) of (x'x)^-1 x' is a sum over l from 0.0, and
  // gamma(a, e) the sum over the rows in their order of it times y(i, e), from 0.0. Row by row,
  // each of the q1 p sums taking its next term: every sum keeps its own order, and each element of
  // (x'x)^-1 x' is formed where it is used (its value does not depend on where it is kept).
  // Bounds by construction: inv_ and eye_ are q1 by q1, acc_ holds q1 p sums, wc_ and yc_ hold q1
  // and p values for each of the n rows, and the loops stay within those counts.
  for (int a = 1; a <= q1; ++a)
    for (int l = 1; l <= q1; ++l) inv_(l, a) = eye_(a, l);  // row a of the inverse, contiguous
  const double* inv = inv_.data();
  const double* wall = wc_.data();
  const double* yall = yc_.data();
  double* acc = acc_.data();
  acc_.fill(0.0);
  for (int i = 1; i <= n; ++i) {
    if (i == left_out) continue;
    const double* w = wall + std::int64_t{i - 1} * q1;
    const double* y = yall + std::int64_t{i - 1} * p;
    for (int a = 0; a < q1; ++a) {
      const double* ia = inv + std::int64_t{a} * q1;
      double xi = 0.0;
      for (int l = 0; l < q1; ++l) xi += ia[l] * w[l];
      double* sa = acc + std::int64_t{a} * p;
      for (int e = 0; e < p; ++e) sa[e] += xi * y[e];
    }
  }
  for (int a = 1; a <= q1; ++a)
    for (int e = 1; e <= p; ++e) gamma(a, e) = acc_((a - 1) * p + e);
  if (at == intercept_at::origin) intercept_at_origin(gamma);
  return info;
}

void least_squares_rows::intercept_at_origin(const View<double, 2>& gamma) {
  require_coefficients(gamma);
  centre_rows();
  for (int e = 1; e <= p_; ++e) {
    double s = response_centre_(e) + gamma(1, e);
    for (int a = 2; a <= q1_; ++a) s = s - gamma(a, e) * centre_(a);
    gamma(1, e) = s;
  }
}

int least_squares_rows::invert_lane(const lanes* s, int j, lanes* inv) {
  const int q1 = q1_;
  // (A lane's element is read by a plain index: see fit_lanes.)
  const int info = solve([&](int t) { return s[t - 1][j]; });
  for (int a = 1; a <= q1; ++a)
    for (int l = 1; l <= q1; ++l) inv[(a - 1) * q1 + (l - 1)][j] = eye_(a, l);
  return info;
}

void least_squares_rows::fit_lanes(int left_out, const std::array<View<double, 2>, kLanes>& gamma,
                                   std::array<int, kLanes>& status, intercept_at at) {
  constexpr int L = kLanes;
  require(left_out >= 1 && left_out <= n_ - (L - 1),
          "asked to leave out rows " + std::to_string(left_out) + " to " +
              std::to_string(left_out + L - 1) + " of " + std::to_string(n_));
  for (const View<double, 2>& g : gamma) require_coefficients(g);
  centre_rows();
  const int q1 = q1_, p = p_, n = n_, ntri = ntri_;
  lane_sums_.assign(static_cast<std::size_t>(ntri), lanes{});
  lane_inv_.assign(static_cast<std::size_t>(q1) * q1, lanes{});
  lane_acc_.assign(static_cast<std::size_t>(q1) * p, lanes{});
  // Bounds by construction, as in fit: rows i are 1..n, wc_ and yc_ hold q1 and p values a row,
  // and lane_sums_, lane_inv_ and lane_acc_ the ntri, q1 q1 and q1 p lanes the loops visit.
  lanes* const s = lane_sums_.data();
  lanes* const inv = lane_inv_.data();
  lanes* const acc = lane_acc_.data();
  const double* const wall = wc_.data();
  const double* const yall = yc_.data();
  const auto row = [&](int i) { return wall + std::int64_t{i - 1} * q1; };

  // Lane j leaves out row m = left_out + j: its sums start from the cross products of rows
  // 1..m - 1, carried as fit carries them (rows left_out .. m - 1 added one by one), and go on
  // with the rows after m; every row past the last lane's is added to all lanes at once.
  if (prefix_rows_ < 0 || prefix_rows_ > left_out - 1) {
    prefix_.fill(0.0);
    prefix_rows_ = 0;
  }
  for (int i = prefix_rows_ + 1; i <= left_out - 1; ++i) add_cross_products(i, prefix_.data());
  for (int j = 0; j < L; ++j) {
    if (j > 0) add_cross_products(left_out + j - 1, prefix_.data());
    for (int t = 0; t < ntri; ++t) s[t][j] = prefix_(t + 1);
  }
  prefix_rows_ = left_out + L - 2;
  for (int i = left_out + 1; i <= left_out + L - 1; ++i) {
    const double* w = row(i);
    for (int j = 0; j < L && left_out + j < i; ++j) {
      // (A lane's element is indexed by plain names: an index with a side effect may be
      // evaluated twice in a compound assignment to it.)
      int t = 0;
      for (int a = 0; a < q1; ++a)
        for (int b = 0; b <= a; ++b, ++t) s[t][j] += w[a] * w[b];
    }
  }
  for (int i = left_out + L; i <= n; ++i) {
    const double* w = row(i);
    int t = 0;
    for (int a = 0; a < q1; ++a)
      for (int b = 0; b <= a; ++b, ++t) s[t] += w[a] * w[b];
  }
  for (int j = 0; j < L; ++j) status[static_cast<std::size_t>(j)] = invert_lane(s, j, inv);

  // ((x'x)^-1 x') y lane by lane, as fit forms it: the rows that one lane leaves out are walked
  // lane by lane, the others in all lanes at once.
  for (int i = 1; i <= n; ++i) {
    const double* w = row(i);
    const double* y = yall + std::int64_t{i - 1} * p;
    if (i >= left_out && i <= left_out + L - 1) {
      for (int j = 0; j < L; ++j) {
        if (i == left_out + j) continue;
        for (int a = 0; a < q1; ++a) {
          double xi = 0.0;
          for (int l = 0; l < q1; ++l) xi += inv[a * q1 + l][j] * w[l];
          for (int e = 0; e < p; ++e) acc[a * p + e][j] += xi * y[e];
        }
      }
      continue;
    }
    for (int a = 0; a < q1; ++a) {
      lanes xi{};
      for (int l = 0; l < q1; ++l) xi += inv[a * q1 + l] * w[l];
      for (int e = 0; e < p; ++e) acc[a * p + e] += xi * y[e];
    }
  }
  for (int j = 0; j < L; ++j) {
    const View<double, 2>& g = gamma[static_cast<std::size_t>(j)];
    for (int a = 1; a <= q1; ++a)
      for (int e = 1; e <= p; ++e) g(a, e) = acc[(a - 1) * p + (e - 1)][j];
    if (at == intercept_at::origin) intercept_at_origin(g);
  }
}

int mvlm2(int p, int q, int n, const View<double, 2>& y, const View<double, 2>& xin,
          const View<double, 2>& gamma, const View<double, 1>& r, fit_quality quality) {
  require(p >= 1 && q >= 0 && n >= 0, "called with p = " + std::to_string(p) + ", q = " +
                                          std::to_string(q) + ", n = " + std::to_string(n));
  const int q1 = q + 1;
  require(y.lower(0) == 1 && y.lower(1) == 1 && y.extent(0) >= n && y.extent(1) >= p,
          "responses smaller than n by p");
  require(xin.lower(0) == 1 && xin.lower(1) == 1 && xin.extent(0) >= n && xin.extent(1) >= q,
          "regressors smaller than n by q");
  require(
      gamma.lower(0) == 1 && gamma.lower(1) == 1 && gamma.extent(0) >= q1 && gamma.extent(1) >= p,
      "coefficients smaller than q + 1 by p");
  require(r.lower(0) == 1 && r.extent(0) >= p, "fit quality shorter than p");
  if (quality == fit_quality::squared_correlation) {
    require(q >= p, "squared correlations need a regressor column per response");
    squared_correlations(p, n, y, xin, r);
  }

  least_squares_rows rows(p, q);
  rows.resize(n);
  for (int i = 1; i <= n; ++i) {
    for (int c = 1; c <= q; ++c) rows.regressor(i, c) = xin(i, c);
    for (int e = 1; e <= p; ++e) rows.response(i, e) = y(i, e);
  }
  const int info = rows.fit(0, gamma, least_squares_rows::intercept_at::centre);

  if (quality == fit_quality::r_square) {
    // The fitted values and the responses about the centre, where the intercept is the fit at
    // the centre: no column's origin enters the residuals.
    const auto x = [&](int j, int a) { return a == 1 ? 1.0 : xin(j, a - 1) - rows.centre(a - 1); };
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
      // The response's centre is its mean over the rows (least_squares_centre): the mean the
      // total sum of squares is taken about.
      const double ybar = rows.response_centre(e);
      double sse = 0.0, sst = 0.0;
      for (int j = 1; j <= n; ++j) {
        const double residual = (y(j, e) - ybar) - yhat(j);
        sse += residual * residual;
      }
      for (int j = 1; j <= n; ++j) sst += (y(j, e) - ybar) * (y(j, e) - ybar);
      r(e) = sst == 0.0 ? kNotAvailable : ratio_or_na(1.0 - sse / sst);
    }
  }
  rows.intercept_at_origin(gamma);
  return info;
}

}  // namespace zek
