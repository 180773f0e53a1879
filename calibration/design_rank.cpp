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
constexpr int kBlockRows = 256;

[[noreturn]] void lapack_failed(const char* routine, int info) {
  fail(std::string("the rank test of a design: LAPACK ") + routine + " failed (info " +
       std::to_string(info) + ")");
}

// One column of a design, as the test sees it: its values divided by the largest in magnitude
// (`scale`), so that no sum of squares leaves the range of a double; their mean, the sums of
// squares of their deviations from their stratum's mean (`ss`) and of themselves (`raw`), and the
// sum of squares the deviations are measured against (`reference`): `raw` where the design is one
// stratum, the deviations from the mean over every row where it has several.
struct column_summary {
  double scale = 0.0;
  bool exact = true;  // every value equals the first of its stratum
  double low = 0.0, high = 0.0;
  double mean = 0.0, ss = 0.0, raw = 0.0, reference = 0.0;
  // The column does not vary: exactly, or its deviations within the tolerance of the reference.
  bool varies() const { return !exact && std::sqrt(ss) > kTol * std::sqrt(reference); }
};

// Calls fn(first, b, rows) for the design's rows in blocks of up to kBlockRows, rows[r q + c - 1]
// holding column c of row first + r: one call of the caller's reader a block.
template <class Fn>
void for_each_block(std::int64_t n, int q, const design_blocks& x, Fn&& fn) {
  std::vector<double> rows(static_cast<std::size_t>(kBlockRows) * static_cast<std::size_t>(q));
  for (std::int64_t first = 1; first <= n; first += kBlockRows) {
    const int b = static_cast<int>(std::min<std::int64_t>(kBlockRows, n - first + 1));
    x(first, b, rows.data());
    fn(first, b, static_cast<const double*>(rows.data()));
  }
}

// The strata of a design's rows, consecutive in row order: stratum s (from 0) holds rows
// ends[s - 1] + 1 .. ends[s]. A pass over the rows asks for the stratum of each row in turn.
class strata_walk {
 public:
  explicit strata_walk(const std::vector<std::int64_t>& ends) : ends_(ends) {}
  std::size_t of(std::int64_t row) {
    while (row > ends_[s_]) ++s_;
    return s_;
  }
  bool opens(std::int64_t row) const { return row == (s_ == 0 ? 1 : ends_[s_ - 1] + 1); }

 private:
  const std::vector<std::int64_t>& ends_;
  std::size_t s_ = 0;
};

design_defect no_variation(int c, const column_summary& s) {
  design_defect d;
  d.what = design_defect::kind::no_variation;
  d.column = c;
  d.exact = s.exact;
  d.low = s.low;
  d.high = s.high;
  return d;
}

// What the test needs of a design, from two passes over its rows: each column's summary, and the
// triangular factor R (q by q, column-major, leading dimension q) of its columns' deviations from
// their stratum's means, scaled to unit length, whose R'R is their cross-product matrix and whose
// singular values are theirs (meaningful where every column varies).
struct design_summary {
  std::vector<column_summary> cols;
  std::vector<double> r;
};

// The first pass takes each column's extremes, whether it holds one value in each stratum, and its
// sum in each stratum; the second the deviations of its scaled values from their stratum's mean,
// and, block by block, the factor of those deviations: each block of rows stacked under the factor
// so far and factored again. The deviations are taken from the mean as the first pass rounds it,
// and their own mean then corrects both the mean and their sum of squares (the two-pass form, whose
// error stays at the rounding of the deviations, not of the values); what that mean moves in the
// factor is of the order of the rounding, and scaling each column of the factor to the column's
// length gives the factor of the unit columns (a column scaling of the rows' matrix scales the
// same columns of R). With several strata a column's spread over every row is its deviations'
// sum of squares plus that of its stratum means about their mean, each mean weighted by its rows.
design_summary summarise(std::int64_t n, int q, const design_blocks& x, bool factor,
                         const std::vector<std::int64_t>& ends) {
  design_summary out;
  std::vector<column_summary>& cols = out.cols;
  cols.resize(static_cast<std::size_t>(q));
  const auto value = [q](const double* rows, int r, int c) {
    return rows[static_cast<std::size_t>(r) * static_cast<std::size_t>(q) +
                static_cast<std::size_t>(c - 1)];
  };
  const std::size_t ns = ends.size(), uq = static_cast<std::size_t>(q);
  // Entry s q + c - 1: column c in stratum s.
  const auto at_s = [uq](std::size_t s, int c) { return s * uq + static_cast<std::size_t>(c); };
  std::vector<double> sum(ns * uq, 0.0), dev(sum), ss(uq, 0.0), raw(ss), opening(ss);
  // The stratum of each row of a block, and whether the row opens it.
  std::vector<std::size_t> stratum(static_cast<std::size_t>(kBlockRows));
  std::vector<char> opens(static_cast<std::size_t>(kBlockRows));
  // Each column's sums run in row order in a local: a sum that a store of every row interrupts
  // waits for its own store, and these passes are most of the test.
  strata_walk first_pass(ends);
  for_each_block(n, q, x, [&](std::int64_t first, int b, const double* rows) {
    for (int r = 0; r < b; ++r) {
      stratum[static_cast<std::size_t>(r)] = first_pass.of(first + r);
      opens[static_cast<std::size_t>(r)] = first_pass.opens(first + r);
    }
    for (int c = 1; c <= q; ++c) {
      column_summary& cs = cols[static_cast<std::size_t>(c - 1)];
      double open = opening[static_cast<std::size_t>(c - 1)], low = cs.low, high = cs.high,
             scale = cs.scale;
      bool exact = cs.exact;
      std::size_t s = stratum[0];
      double acc = sum[at_s(s, c - 1)];
      for (int r = 0; r < b; ++r) {
        const double v = value(rows, r, c);
        if (!std::isfinite(v))
          fail("the rank test of a design: the value of column " + std::to_string(c) + " in row " +
               std::to_string(first + r) + " is not a finite number");
        if (first + r == 1) low = high = v;
        if (opens[static_cast<std::size_t>(r)]) open = v;
        exact = exact && v == open;
        low = std::min(low, v);
        high = std::max(high, v);
        scale = std::max(scale, std::fabs(v));
        if (stratum[static_cast<std::size_t>(r)] != s) {
          sum[at_s(s, c - 1)] = acc;
          s = stratum[static_cast<std::size_t>(r)];
          acc = sum[at_s(s, c - 1)];
        }
        acc += v;
      }
      sum[at_s(s, c - 1)] = acc;
      opening[static_cast<std::size_t>(c - 1)] = open;
      cs.low = low;
      cs.high = high;
      cs.scale = scale;
      cs.exact = exact;
    }
  });
  if (n < 1) return out;
  const auto rows_of = [&](std::size_t s) {
    return static_cast<double>(ends[s] - (s == 0 ? 0 : ends[s - 1]));
  };
  // The mean of the scaled values; where a plain sum overflowed, the scaled values' own sum. A
  // stratum without rows has none.
  std::vector<double> mean(ns * uq, 0.0);
  bool rescan = false;
  for (std::size_t s = 0; s < ns; ++s)
    for (int c = 0; c < q; ++c) {
      const std::size_t k = static_cast<std::size_t>(c);
      if (cols[k].scale == 0.0 || rows_of(s) == 0.0) continue;  // all 0.0: exact, no deviations
      rescan = rescan || !std::isfinite(sum[at_s(s, c)]);
      mean[at_s(s, c)] = sum[at_s(s, c)] / rows_of(s) / cols[k].scale;
    }
  if (rescan) {
    std::fill(sum.begin(), sum.end(), 0.0);
    strata_walk again(ends);
    for_each_block(n, q, x, [&](std::int64_t first, int b, const double* rows) {
      for (int r = 0; r < b; ++r) {
        const std::size_t s = again.of(first + r);
        for (int c = 1; c <= q; ++c) {
          const column_summary& cs = cols[static_cast<std::size_t>(c - 1)];
          if (cs.scale != 0.0) sum[at_s(s, c - 1)] += value(rows, r, c) / cs.scale;
        }
      }
    });
    for (std::size_t s = 0; s < ns; ++s)
      for (int c = 0; c < q; ++c)
        if (rows_of(s) > 0.0) mean[at_s(s, c)] = sum[at_s(s, c)] / rows_of(s);
  }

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
  strata_walk second_pass(ends);
  for_each_block(n, q, x, [&](std::int64_t first, int b, const double* rows) {
    for (int r = 0; r < b; ++r) stratum[static_cast<std::size_t>(r)] = second_pass.of(first + r);
    for (int c = 0; c < q; ++c) {
      const std::size_t k = static_cast<std::size_t>(c);
      for (int r = c + 1; r < q; ++r) at(r, c) = 0.0;  // the reflectors of the last block
      const double scale = cols[k].scale;
      if (scale == 0.0) {  // all 0.0: no deviations
        for (int r = 0; r < b; ++r) at(q + r, c) = 0.0;
        continue;
      }
      std::size_t s = stratum[0];
      double ssl = ss[k], rawl = raw[k], devl = dev[at_s(s, c)], mu = mean[at_s(s, c)];
      for (int r = 0; r < b; ++r) {
        if (stratum[static_cast<std::size_t>(r)] != s) {
          dev[at_s(s, c)] = devl;
          s = stratum[static_cast<std::size_t>(r)];
          devl = dev[at_s(s, c)];
          mu = mean[at_s(s, c)];
        }
        const double y = value(rows, r, c + 1) / scale;
        const double d = y - mu;
        devl += d;
        ssl += d * d;
        rawl += y * y;
        at(q + r, c) = d;
      }
      dev[at_s(s, c)] = devl;
      ss[k] = ssl;
      raw[k] = rawl;
    }
    if (!factor) return;
    const int m = q + b;
    lapack::dgeqrf_(&m, &q, w.data(), &lda, tau.data(), work.data(), &lwork, &info);
    if (info != 0) lapack_failed("dgeqrf", info);
  });
  const double dn = static_cast<double>(n);
  for (int c = 0; c < q; ++c) {
    const std::size_t k = static_cast<std::size_t>(c);
    if (cols[k].scale == 0.0) continue;
    double correction = 0.0, weighted = 0.0;
    for (std::size_t s = 0; s < ns; ++s) {
      if (rows_of(s) == 0.0) continue;
      correction += dev[at_s(s, c)] * dev[at_s(s, c)] / rows_of(s);
      weighted += rows_of(s) * (mean[at_s(s, c)] + dev[at_s(s, c)] / rows_of(s));
    }
    cols[k].mean = ns == 1 ? mean[k] + dev[k] / dn : weighted / dn;
    cols[k].ss = std::max(0.0, ss[k] - correction);
    cols[k].raw = raw[k];
    cols[k].reference = cols[k].raw;
    if (ns == 1) continue;
    double between = 0.0;
    for (std::size_t s = 0; s < ns; ++s) {
      if (rows_of(s) == 0.0) continue;
      const double gap = mean[at_s(s, c)] + dev[at_s(s, c)] / rows_of(s) - cols[k].mean;
      between += rows_of(s) * gap * gap;
    }
    cols[k].reference = cols[k].ss + between;
  }
  if (!factor) return out;
  out.r.assign(static_cast<std::size_t>(q) * q, 0.0);
  for (int c = 0; c < q; ++c) {
    const double length = std::sqrt(cols[static_cast<std::size_t>(c)].ss);
    for (int row = 0; row <= c; ++row)
      out.r[static_cast<std::size_t>(c) * q + static_cast<std::size_t>(row)] =
          length > 0.0 ? at(row, c) / length : 0.0;
  }
  return out;
}

// The pooled design: one stratum of every row.
design_summary summarise(std::int64_t n, int q, const design_blocks& x, bool factor) {
  return summarise(n, q, x, factor, std::vector<std::int64_t>{n});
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

namespace {

design_blocks blocks_of(int q, const design_values& x) {
  return [q, &x](std::int64_t first, int count, double* rows) {
    for (int r = 0; r < count; ++r)
      for (int c = 1; c <= q; ++c)
        rows[static_cast<std::size_t>(r) * static_cast<std::size_t>(q) +
             static_cast<std::size_t>(c - 1)] = x(first + r, c);
  };
}

}  // namespace

design_defect test_design(std::int64_t n, int q, const design_values& x) {
  return test_design(n, q, blocks_of(q, x));
}

row_defect first_row_without_which_singular(std::int64_t n, int q, const design_values& x) {
  return first_row_without_which_singular(n, q, blocks_of(q, x));
}

design_defect test_design_within_strata(std::int64_t n, int q, const design_values& x,
                                        const std::vector<std::int64_t>& stratum_rows) {
  return test_design_within_strata(n, q, blocks_of(q, x), stratum_rows);
}

namespace {

// The test of a design from its summary (summarise with its factor).
design_defect defect_of(int q, const design_summary& summary) {
  const std::vector<column_summary>& cols = summary.cols;
  for (int c = 1; c <= q; ++c)
    if (!cols[static_cast<std::size_t>(c - 1)].varies())
      return no_variation(c, cols[static_cast<std::size_t>(c - 1)]);

  const std::vector<double>& r = summary.r;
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

// first_row_without_which_singular, with the summaries of the design's columns already taken.
row_defect first_row_given(std::int64_t n, int q, const design_blocks& x,
                           const std::vector<column_summary>& cols) {
  // The rows but m, read in the blocks of the rows before it and after it.
  const auto without = [&x, q](std::int64_t m) -> design_blocks {
    return [&x, q, m](std::int64_t first, int count, double* rows) {
      const std::int64_t last = first + count - 1;
      const int before =
          static_cast<int>(std::max<std::int64_t>(0, std::min(last, m - 1) - first + 1));
      if (before > 0) x(first, before, rows);
      if (before < count)
        x(std::max(first, m) + 1, count - before,
          rows + static_cast<std::size_t>(before) * static_cast<std::size_t>(q));
    };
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
  Array<double, 2> cross("design_cross_products"), k("unit_cross_products"), l("cross_factor");
  Array<double, 1> d("row_deviations"), w("row_solve");
  cross.allocate(std::int64_t{q}, std::int64_t{q});
  k.allocate(std::int64_t{q}, std::int64_t{q});
  l.allocate(std::int64_t{q}, std::int64_t{q});
  d.allocate(std::int64_t{q});
  w.allocate(std::int64_t{q});
  // Row r of a block: its scaled values' deviations from the means into d.
  const auto deviations = [&](const double* rows, int r) {
    for (int a = 1; a <= q; ++a) {
      const column_summary& s = cols[static_cast<std::size_t>(a - 1)];
      d(a) = rows[static_cast<std::size_t>(r) * static_cast<std::size_t>(q) +
                  static_cast<std::size_t>(a - 1)] /
                 s.scale -
             s.mean;
    }
  };
  for_each_block(n, q, x, [&](std::int64_t, int b, const double* rows) {
    for (int r = 0; r < b; ++r) {
      deviations(rows, r);
      for (int bb = 1; bb <= q; ++bb)
        for (int a = 1; a <= q; ++a) cross(a, bb) += d(a) * d(bb);
    }
  });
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
  // The candidates in row order, then each tested as the full design was, the first that fails
  // giving the answer.
  std::vector<std::int64_t> candidates;
  for_each_block(n, q, x, [&](std::int64_t first, int b, const double* rows) {
    for (int r = 0; r < b; ++r) {
      deviations(rows, r);
      bool candidate = false;
      for (int a = 1; a <= q && !candidate; ++a) {
        const column_summary& s = cols[static_cast<std::size_t>(a - 1)];
        const double left = cross(a, a) - f * d(a) * d(a);
        const double ym = (d(a) + s.mean);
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
        for (int bb = 1; bb <= q; ++bb)
          for (int a = 1; a <= q; ++a) k(a, bb) = cross(a, bb) - f * d(a) * d(bb);
        candidate = !(least_eigenvalue_ratio(k) > 1.0e-8);
      }
      if (candidate) candidates.push_back(first + r);
    }
  });
  for (const std::int64_t m : candidates) {
    design_defect defect = test_design(n - 1, q, without(m));
    if (defect) return {m, std::move(defect)};
  }
  return {};
}

}  // namespace

design_defect test_design(std::int64_t n, int q, const design_blocks& x) {
  if (q < 1) return {};
  return defect_of(q, summarise(n, q, x, true));
}

design_defect test_design_within_strata(std::int64_t n, int q, const design_blocks& x,
                                        const std::vector<std::int64_t>& stratum_rows) {
  if (q < 1 || n < 1) return {};
  std::vector<std::int64_t> ends;
  std::int64_t last = 0;
  for (const std::int64_t rows : stratum_rows) {
    if (rows < 0) fail("the rank test of a design within strata: a stratum of negative rows");
    ends.push_back(last += rows);
  }
  if (last != n)
    fail("the rank test of a design within strata: the strata hold " + std::to_string(last) +
         " rows, the design " + std::to_string(n));
  design_defect d = defect_of(q, summarise(n, q, x, true, ends));
  d.within_strata = static_cast<bool>(d);
  // Each stratum has a constant of its own: no one offset belongs to the relation.
  d.offset = 0.0;
  return d;
}

row_defect first_row_without_which_singular(std::int64_t n, int q, const design_blocks& x) {
  if (q < 1) return {};
  return first_row_given(n, q, x, summarise(n, q, x, false).cols);
}

design_test test_design_and_rows(std::int64_t n, int q, const design_blocks& x) {
  if (q < 1) return {};
  const design_summary summary = summarise(n, q, x, true);
  design_defect d = defect_of(q, summary);
  if (d) return {std::move(d), {}};
  return {{}, first_row_given(n, q, x, summary.cols)};
}

}  // namespace zek
