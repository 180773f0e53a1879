#include "calibration/design_rank.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "calibration/lapack.hpp"
#include "data_model/array.hpp"
#include "data_model/error.hpp"

namespace zek {

namespace {

constexpr double kTol = kDesignRankTolerance;

// The factorisation takes this many rows at a time under the triangle it has so far.
constexpr int kBlockRows = 64;

[[noreturn]] void lapack_failed(const char* routine, int info) {
  fail(std::string("the rank test of a design: LAPACK ") + routine + " failed (info " +
       std::to_string(info) + ")");
}

// One column of a design, as the test sees it: its values divided by the largest in magnitude
// (`scale`), so that no sum of squares leaves the range of a double; their mean, and the sums of
// squares of their deviations (`ss`) and of themselves (`raw`).
struct column_summary {
  double scale = 0.0;
  bool exact = true;  // every value equals the first
  double low = 0.0, high = 0.0;
  double mean = 0.0, ss = 0.0, raw = 0.0;
  // The column does not vary: exactly, or its deviations within the tolerance of its values.
  bool varies() const { return !exact && std::sqrt(ss) > kTol * std::sqrt(raw); }
  // Centred and scaled to unit length.
  double unit(double x) const { return (x / scale - mean) / std::sqrt(ss); }
};

std::vector<column_summary> summarise(std::int64_t n, int q, const design_values& x) {
  std::vector<column_summary> cols(static_cast<std::size_t>(q));
  for (int c = 1; c <= q; ++c) {
    column_summary& s = cols[static_cast<std::size_t>(c - 1)];
    for (std::int64_t i = 1; i <= n; ++i) {
      const double value = x(i, c);
      if (!std::isfinite(value))
        fail("the rank test of a design: the value of column " + std::to_string(c) + " in row " +
             std::to_string(i) + " is not a finite number");
      if (i == 1) s.low = s.high = value;
      s.exact = s.exact && value == s.low;
      s.low = std::min(s.low, value);
      s.high = std::max(s.high, value);
      s.scale = std::max(s.scale, std::fabs(value));
    }
    if (n < 1 || s.scale == 0.0) continue;  // no values, or all 0.0: exact
    double sum = 0.0;
    for (std::int64_t i = 1; i <= n; ++i) sum += x(i, c) / s.scale;
    const double dn = static_cast<double>(n);
    double mean = sum / dn, dev = 0.0, ss = 0.0, raw = 0.0;
    for (std::int64_t i = 1; i <= n; ++i) {
      const double y = x(i, c) / s.scale;
      dev += y - mean;
      ss += (y - mean) * (y - mean);
      raw += y * y;
    }
    // The deviations from the rounded mean, corrected by their own mean: the two-pass form, whose
    // error stays at the rounding of the deviations, not of the values.
    s.mean = mean + dev / dn;
    s.ss = std::max(0.0, ss - dev * dev / dn);
    s.raw = raw;
  }
  return cols;
}

design_defect no_variation(int c, const column_summary& s) {
  design_defect d;
  d.what = design_defect::kind::no_variation;
  d.column = c;
  d.exact = s.exact;
  d.low = s.low;
  d.high = s.high;
  return d;
}

// The triangular factor R (q by q, column-major, leading dimension q) of the design's columns
// centred and scaled to unit length: R'R is their cross-product matrix, with the same singular
// values as the columns. Formed block by block, each block of rows stacked under the factor so
// far and factored again.
std::vector<double> unit_column_factor(std::int64_t n, int q, const design_values& x,
                                       const std::vector<column_summary>& cols) {
  const int lda = q + kBlockRows;
  std::vector<double> w(static_cast<std::size_t>(lda) * q, 0.0), tau(static_cast<std::size_t>(q));
  int lwork = -1, info = 0;
  double best = 0.0;
  lapack::dgeqrf_(&lda, &q, w.data(), &lda, tau.data(), &best, &lwork, &info);
  lwork = std::max(q, static_cast<int>(best));
  std::vector<double> work(static_cast<std::size_t>(lwork));
  const auto at = [&](int row, int col) -> double& {
    return w[static_cast<std::size_t>(col) * lda + static_cast<std::size_t>(row)];
  };
  for (std::int64_t first = 1; first <= n; first += kBlockRows) {
    const int b = static_cast<int>(std::min<std::int64_t>(kBlockRows, n - first + 1));
    for (int c = 0; c < q; ++c) {
      for (int r = c + 1; r < q; ++r) at(r, c) = 0.0;  // the reflectors of the last block
      for (int r = 0; r < b; ++r)
        at(q + r, c) = cols[static_cast<std::size_t>(c)].unit(x(first + r, c + 1));
    }
    const int m = q + b;
    lapack::dgeqrf_(&m, &q, w.data(), &lda, tau.data(), work.data(), &lwork, &info);
    if (info != 0) lapack_failed("dgeqrf", info);
  }
  std::vector<double> r(static_cast<std::size_t>(q) * q, 0.0);
  for (int c = 0; c < q; ++c)
    for (int row = 0; row <= c; ++row)
      r[static_cast<std::size_t>(c) * q + static_cast<std::size_t>(row)] = at(row, c);
  return r;
}

// The singular values of the q by q matrix a (column-major), in descending order.
std::vector<double> singular_values(int q, std::vector<double> a) {
  std::vector<double> s(static_cast<std::size_t>(q));
  double best = 0.0, none = 0.0;
  int lwork = -1, info = 0, one = 1;
  lapack::dgesvd_("N", "N", &q, &q, a.data(), &q, s.data(), &none, &one, &none, &one, &best, &lwork,
                  &info, 1, 1);
  lwork = std::max(5 * q, static_cast<int>(best));
  std::vector<double> work(static_cast<std::size_t>(lwork));
  lapack::dgesvd_("N", "N", &q, &q, a.data(), &q, s.data(), &none, &one, &none, &one, work.data(),
                  &lwork, &info, 1, 1);
  if (info != 0) lapack_failed("dgesvd", info);
  return s;
}

// The relation behind a rank `rank` < q of the factor r: by QR with column pivoting, the first
// column that the pivoting leaves dependent, as a combination of the columns it kept; then the
// relation in the columns' own values, led by its first column in design order.
design_defect relation(int q, int rank, const std::vector<double>& r,
                       const std::vector<column_summary>& cols) {
  std::vector<double> a = r, tau(static_cast<std::size_t>(q));
  std::vector<int> jpvt(static_cast<std::size_t>(q), 0);
  double best = 0.0;
  int lwork = -1, info = 0;
  lapack::dgeqp3_(&q, &q, a.data(), &q, jpvt.data(), tau.data(), &best, &lwork, &info);
  lwork = std::max(3 * q + 1, static_cast<int>(best));
  std::vector<double> work(static_cast<std::size_t>(lwork));
  lapack::dgeqp3_(&q, &q, a.data(), &q, jpvt.data(), tau.data(), work.data(), &lwork, &info);
  if (info != 0) lapack_failed("dgeqp3", info);
  const auto ra = [&](int row, int col) {
    return a[static_cast<std::size_t>(col) * q + static_cast<std::size_t>(row)];
  };

  // z(dependent) = sum over t < rank of b(t) z(kept t), from the leading triangle.
  std::vector<double> b(static_cast<std::size_t>(rank));
  for (int t = rank - 1; t >= 0; --t) {
    double s = ra(t, rank);
    for (int u = t + 1; u < rank; ++u) s -= ra(t, u) * b[static_cast<std::size_t>(u)];
    b[static_cast<std::size_t>(t)] = s / ra(t, t);
  }

  // In the columns' values, x = scale (sqrt(ss) z + mean): coef(c) x(c) summed, plus constant, is
  // 0 on every row. Terms whose weight on the unit columns is below the tolerance do not take
  // part: leaving them out moves the relation by less than the tolerance allows.
  const int dep = jpvt[static_cast<std::size_t>(rank)];
  const column_summary& sd = cols[static_cast<std::size_t>(dep - 1)];
  std::vector<double> coef(static_cast<std::size_t>(q) + 1, 0.0);
  double constant = sd.scale * sd.mean;
  coef[static_cast<std::size_t>(dep)] = -1.0;
  for (int t = 0; t < rank; ++t) {
    if (!(std::fabs(b[static_cast<std::size_t>(t)]) >= kTol / q)) continue;
    const int c = jpvt[static_cast<std::size_t>(t)];
    const column_summary& sc = cols[static_cast<std::size_t>(c - 1)];
    const double k = b[static_cast<std::size_t>(t)] * (sd.scale * std::sqrt(sd.ss)) /
                     (sc.scale * std::sqrt(sc.ss));
    coef[static_cast<std::size_t>(c)] = k;
    constant -= k * sc.scale * sc.mean;
  }

  design_defect d;
  d.what = design_defect::kind::dependent;
  int lead = 1;
  while (coef[static_cast<std::size_t>(lead)] == 0.0) ++lead;
  const double by = -coef[static_cast<std::size_t>(lead)];
  d.column = lead;
  for (int c = lead + 1; c <= q; ++c)
    if (coef[static_cast<std::size_t>(c)] != 0.0)
      d.terms.push_back({c, coef[static_cast<std::size_t>(c)] / by});
  d.offset = constant / by;
  return d;
}

}  // namespace

design_defect test_design(std::int64_t n, int q, const design_values& x) {
  if (q < 1) return {};
  const std::vector<column_summary> cols = summarise(n, q, x);
  for (int c = 1; c <= q; ++c)
    if (!cols[static_cast<std::size_t>(c - 1)].varies())
      return no_variation(c, cols[static_cast<std::size_t>(c - 1)]);

  const std::vector<double> r = unit_column_factor(n, q, x, cols);
  const std::vector<double> s = singular_values(q, r);
  const double largest = s.front();
  int rank = 0;
  for (const double sv : s)
    if (sv > kTol * largest) ++rank;
  if (rank == q) return {};
  design_defect d = relation(q, rank, r, cols);
  d.deficiency = q - rank;
  return d;
}

row_defect first_row_without_which_singular(std::int64_t n, int q, const design_values& x) {
  if (q < 1) return {};
  const auto without = [&](std::int64_t m) -> design_values {
    return [&x, m](std::int64_t i, int c) { return x(i < m ? i : i + 1, c); };
  };
  // Without one of two rows, or of one, nothing varies: the first row is the one.
  if (n <= 2) return {1, test_design(n - 1, q, without(1))};

  // The cross products C of the full design's deviations, over the scaled values; without row m
  // they are C - f d d', f = n / (n - 1), d = row m's deviations from the full means. Computed in
  // rounding, they serve to pass over the rows that cannot leave a singular design, with margins
  // far above their errors; every other row is tested as the full design was. A row is passed
  // over when, without it, every column keeps more than 1e-6 of its sum of squared deviations and
  // more than 1e-8 of its sum of squares, and the cross products scaled to unit diagonal keep
  // their eigenvalues in a ratio above 1e-8 (the test's 1e-7 is a ratio of singular values, whose
  // squares these are). That ratio is at least (1 - g) lambda / q, where g = f d' C^-1 d is the
  // row's leverage among the deviations and lambda the least eigenvalue of the full design's
  // unit-scaled cross products (C - f d d' >= (1 - g) C, and scaling to a smaller diagonal does not
  // lower the least eigenvalue, whose largest is at most the trace q): only rows of leverage near
  // 1 need their eigenvalues.
  const std::vector<column_summary> cols = summarise(n, q, x);
  const auto y = [&](std::int64_t i, int c) {
    const column_summary& s = cols[static_cast<std::size_t>(c - 1)];
    return x(i, c) / s.scale - s.mean;
  };
  Array<double, 2> cross("design_cross_products"), k("unit_cross_products"), l("cross_factor");
  Array<double, 1> d("row_deviations"), w("row_solve");
  cross.allocate(std::int64_t{q}, std::int64_t{q});
  k.allocate(std::int64_t{q}, std::int64_t{q});
  l.allocate(std::int64_t{q}, std::int64_t{q});
  d.allocate(std::int64_t{q});
  w.allocate(std::int64_t{q});
  for (std::int64_t i = 1; i <= n; ++i) {
    for (int a = 1; a <= q; ++a) d(a) = y(i, a);
    for (int b = 1; b <= q; ++b)
      for (int a = 1; a <= q; ++a) cross(a, b) += d(a) * d(b);
  }
  const double f = static_cast<double>(n) / static_cast<double>(n - 1);
  std::vector<double> unit(static_cast<std::size_t>(q) * q);
  const auto least_eigenvalue_ratio = [&](const Array<double, 2>& c) {
    for (int b = 1; b <= q; ++b)
      for (int a = 1; a <= q; ++a)
        unit[static_cast<std::size_t>(b - 1) * q + static_cast<std::size_t>(a - 1)] =
            c(a, b) / std::sqrt(c(a, a) * c(b, b));
    const std::vector<double> ev = singular_values(q, unit);
    return ev.back() / ev.front();
  };
  // The least eigenvalue is at least this ratio: the largest is at least 1, the unit diagonal.
  const double lambda = least_eigenvalue_ratio(cross);
  // C = L L', for the leverages; where rounding leaves no positive pivot, every row goes on to
  // its eigenvalues.
  bool factored = true;
  for (int b = 1; b <= q && factored; ++b) {
    double pivot = cross(b, b);
    for (int t = 1; t < b; ++t) pivot -= l(b, t) * l(b, t);
    factored = pivot > 0.0;
    if (!factored) break;
    l(b, b) = std::sqrt(pivot);
    for (int a = b + 1; a <= q; ++a) {
      double s = cross(a, b);
      for (int t = 1; t < b; ++t) s -= l(a, t) * l(b, t);
      l(a, b) = s / l(b, b);
    }
  }
  for (std::int64_t m = 1; m <= n; ++m) {
    for (int a = 1; a <= q; ++a) d(a) = y(m, a);
    bool candidate = false;
    for (int a = 1; a <= q && !candidate; ++a) {
      const column_summary& s = cols[static_cast<std::size_t>(a - 1)];
      const double left = cross(a, a) - f * d(a) * d(a);
      const double ym = x(m, a) / s.scale;
      candidate = !(left > 1.0e-6 * cross(a, a)) || !(left > 1.0e-8 * (s.raw - ym * ym));
    }
    if (!candidate) {
      bool far = false;
      if (factored) {
        double g = 0.0;
        for (int a = 1; a <= q; ++a) {
          double s = d(a);
          for (int t = 1; t < a; ++t) s -= l(a, t) * w(t);
          w(a) = s / l(a, a);
          g += w(a) * w(a);
        }
        far = (1.0 - f * g) * lambda > 1.0e-8 * q;
      }
      if (far) continue;
      for (int b = 1; b <= q; ++b)
        for (int a = 1; a <= q; ++a) k(a, b) = cross(a, b) - f * d(a) * d(b);
      candidate = !(least_eigenvalue_ratio(k) > 1.0e-8);
    }
    if (!candidate) continue;
    design_defect defect = test_design(n - 1, q, without(m));
    if (defect) return {m, std::move(defect)};
  }
  return {};
}

}  // namespace zek
