#include "variance/score_derivative.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "data_model/study_files.hpp"
#include "data_model/threads.hpp"
#include "data_model/writer.hpp"

namespace zek {

namespace {

// The parameters of the derivative in its row order: row r is parameter (k, l, e).
struct parameter_rows {
  int ng = 0, nl = 0, ne = 0;
  std::int64_t count() const { return std::int64_t{ng} * nl * ne; }
  std::array<int, 3> parameter(std::int64_t r) const {
    const std::int64_t q = r - 1;
    return {static_cast<int>(q / (std::int64_t{nl} * ne)) + 1, static_cast<int>(q / ne % nl) + 1,
            static_cast<int>(q % ne) + 1};
  }
  std::int64_t row(int k, int l, int e) const {
    return (std::int64_t{k} - 1) * nl * ne + std::int64_t{l - 1} * ne + e;
  }
};

parameter_rows check_shape(int ng, int ndm, const Array<double, 3>& a,
                           const difference_directions& directions,
                           const View<double, 2>& g_fval) {
  const parameter_rows rows{ng, static_cast<int>(a.extent(1)), static_cast<int>(a.extent(2))};
  const std::int64_t npa = std::int64_t{rows.nl} * rows.ne;
  if (a.extent(0) < ng || g_fval.extent(0) < ng * npa || g_fval.extent(1) < ndm)
    fail("score derivative: " + std::to_string(ng) + " groups of " + std::to_string(npa) +
         " parameters do not fit the parameter array or the " + std::to_string(g_fval.extent(0)) +
         " by " + std::to_string(g_fval.extent(1)) + " derivative");
  if (!directions.unit &&
      (directions.centre.extent(0) < ng || directions.centre.extent(1) < rows.nl ||
       directions.spread.extent(0) < ng || directions.spread.extent(1) < rows.nl ||
       directions.response_spread.extent(0) < ng || directions.response_spread.extent(1) < rows.ne))
    fail("score derivative: the directions' centres and spreads do not cover " +
         std::to_string(ng) + " groups of " + std::to_string(rows.nl) + " columns and " +
         std::to_string(rows.ne) + " exposures");
  return rows;
}

// Centre (mean) and spread (root mean square about it) of value(1..n), each sum in that order; a
// spread that is not a positive finite number gives the plain step's centre 0 and spread 1.
template <class Value>
std::array<double, 2> centre_and_spread(int n, const Value& value) {
  if (n < 1) return {0.0, 1.0};
  double sum = 0.0;
  for (int m = 1; m <= n; ++m) sum = sum + value(m);
  const double centre = sum / n;
  double squares = 0.0;
  for (int m = 1; m <= n; ++m) {
    const double d = value(m) - centre;
    squares = squares + d * d;
  }
  const double spread = std::sqrt(squares / n);
  if (!(spread > 0.0) || !std::isfinite(spread)) return {0.0, 1.0};
  return {centre, spread};
}

bool same_bits(double x, double y) {
  return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
}

void take_step(Array<double, 3>& a, int k, int l, int e, const difference_move& move) {
  a(k, l, e) = a(k, l, e) + move.by;
  if (move.moves_intercept) a(k, 1, e) = a(k, 1, e) + move.intercept_by;
}

void undo_step(Array<double, 3>& a, int k, int l, int e, const difference_move& move) {
  a(k, l, e) = a(k, l, e) - move.by;
  if (move.moves_intercept) a(k, 1, e) = a(k, 1, e) - move.intercept_by;
}

// Whether the parameters the row moves come back to their bits when what was added is subtracted
// again.
bool comes_back(const Array<double, 3>& a, int k, int l, int e, const difference_move& move) {
  const double x = a(k, l, e);
  if (!same_bits((x + move.by) - move.by, x)) return false;
  if (!move.moves_intercept) return true;
  const double y = a(k, 1, e);
  return same_bits((y + move.intercept_by) - move.intercept_by, y);
}

// Stops the run because the score at the calibration parameters with parameter (k, l, e), of
// value `at`, moved by the row's step could not be evaluated: the message names the computation
// and the parameter. With unit directions, where the step is large beside the parameter (small
// exposures make small calibration parameters), it names the unit that makes it so; scaled
// directions move the exposures by a share of their spread whatever the unit.
[[noreturn]] void step_failed(const difference_directions& directions, int k, int l, int e,
                              double at, const difference_move& move, const RunError& error) {
  const double da = kScoreDifferenceStep;
  std::string text = "the derivative of the corrected score in the calibration's parameters, "
                     "for the variance of the corrected estimate: at parameter " +
                     std::to_string(l) + " of exposure " + std::to_string(e) +
                     " in risk-set group " + std::to_string(k) + " (" + format_real(at) + ") ";
  if (directions.unit) {
    text += "raised by the difference step " + format_real(da) + ", " + error.what();
    if (std::fabs(at) < 10.0 * da)
      text += ". The step is large beside the parameter: exposures made small by their unit "
              "(exunit) make the calibration's parameters small too; a unit that leaves the "
              "exposures near 1 keeps the step small beside them (" +
              missing_codes_follow_the_unit() + ")";
  } else {
    text += "moved by " + format_real(move.by);
    if (move.moves_intercept) text += " and the intercept by " + format_real(move.intercept_by);
    text += " (the difference step " + format_real(da) +
            " scaled to the spreads of the group's validation values), " + error.what();
  }
  fail(text + ".");
}

// The evaluations of rows from..count in order, each at `a` with its parameters moved along the
// row's direction, restored by subtracting what was added again.
void evaluate_in_order(const parameter_rows& rows, std::int64_t from, int ndm, Array<double, 3>& a,
                       const difference_directions& directions, const calibrated_score& score,
                       const Array<double, 1>& fval, const View<double, 2>& g_fval) {
  const double da = kScoreDifferenceStep;
  Array<double, 1> fval1("fval1");
  fval1.allocate(ndm);
  for (std::int64_t r = from; r <= rows.count(); ++r) {
    const auto [k, l, e] = rows.parameter(r);
    const difference_move move = move_of(directions, k, l, e);
    const double at = a(k, l, e);
    take_step(a, k, l, e, move);
    try {
      score(a, fval1.view());
    } catch (const RunError& error) {
      step_failed(directions, k, l, e, at, move, error);
    }
    for (int m = 1; m <= ndm; ++m) g_fval(r, m) = (fval1(m) - fval(m)) / da;
    undo_step(a, k, l, e, move);
  }
}

// The differences along scaled directions, in g_fval, into the derivative in the parameters: the
// intercept's row of each group and exposure first, which the rows of its columns then take.
void to_parameter_derivative(const parameter_rows& rows, const difference_directions& directions,
                             int ndm, const View<double, 2>& g_fval) {
  if (directions.unit) return;
  for (int k = 1; k <= rows.ng; ++k)
    for (int e = 1; e <= rows.ne; ++e) {
      const std::int64_t r1 = rows.row(k, 1, e);
      const double se = directions.response_spread(k, e);
      for (int m = 1; m <= ndm; ++m) g_fval(r1, m) = g_fval(r1, m) / se;
      for (int l = 2; l <= rows.nl; ++l) {
        const std::int64_t r = rows.row(k, l, e);
        const double ratio = directions.spread(k, l) / se, c = directions.centre(k, l);
        for (int m = 1; m <= ndm; ++m) g_fval(r, m) = ratio * g_fval(r, m) + c * g_fval(r1, m);
      }
    }
}

// The rows from..last in items of up to `lanes` rows of one group and exposure, each item with
// its first row, the items in the order of their first rows.
std::vector<std::vector<std::int64_t>> row_items(const parameter_rows& rows, std::int64_t from,
                                                 std::int64_t last, int lanes) {
  std::vector<std::vector<std::int64_t>> items;
  // The open item of each group and exposure, by (k - 1) ne + e; -1 for none.
  std::vector<std::int64_t> open(static_cast<std::size_t>(rows.ng) * rows.ne, -1);
  for (std::int64_t r = from; r <= last; ++r) {
    const auto [k, l, e] = rows.parameter(r);
    std::int64_t& o = open.at(static_cast<std::size_t>((k - 1) * rows.ne + (e - 1)));
    if (o < 0 || static_cast<int>(items.at(static_cast<std::size_t>(o)).size()) >= lanes) {
      o = static_cast<std::int64_t>(items.size());
      items.emplace_back();
    }
    items.at(static_cast<std::size_t>(o)).push_back(r);
  }
  return items;
}

// Rows from..last as branches of the state at `a` on the workers, each result into column r of
// fvals: the last row told, every row before it told too (the first row a branch cannot tell ends
// the run; every row before it has been evaluated by then). Rows of one group and exposure go
// together, in lanes, where the branches take lanes; an item whose lanes cannot tell ends the run
// at its first row.
std::int64_t evaluate_branches(const parameter_rows& rows, std::int64_t from, std::int64_t last,
                               int ndm, const Array<double, 3>& a,
                               const difference_directions& directions,
                               const score_branches& branches, Array<double, 2>& fvals) {
  const int lanes = branches.evaluate_lanes ? std::max(branches.lanes, 1) : 1;
  const std::vector<std::vector<std::int64_t>> items = row_items(rows, from, last, lanes);
  const auto nitems = static_cast<std::int64_t>(items.size());
  std::atomic<std::int64_t> next{0}, stop{last + 1};
  const int workers = std::max(branches.workers, 1);
  parallel_for(workers, 0, workers - 1, [&](int w_first, int w_last) {
    for (int w = w_first; w <= w_last; ++w) {
      // Each lane's coefficients, and its result.
      std::vector<Array<double, 3>> aw(static_cast<std::size_t>(lanes));
      std::vector<Array<double, 1>> f(static_cast<std::size_t>(lanes));
      std::vector<const Array<double, 3>*> at;
      std::vector<View<double, 1>> fv;
      for (int q = 0; q < lanes; ++q) {
        aw[static_cast<std::size_t>(q)].allocate(a.extent(0), a.extent(1), a.extent(2));
        aw[static_cast<std::size_t>(q)].copy_from(a);
        f[static_cast<std::size_t>(q)].allocate(ndm);
      }
      for (std::int64_t i = next++; i < nitems; i = next++) {
        const std::vector<std::int64_t>& item = items[static_cast<std::size_t>(i)];
        if (item.front() >= stop.load()) break;
        const auto [k, l0, e] = rows.parameter(item.front());
        at.clear();
        fv.clear();
        for (std::size_t q = 0; q < item.size(); ++q) {
          const int l = rows.parameter(item[q])[1];
          take_step(aw[q], k, l, e, move_of(directions, k, l, e));
          at.push_back(&aw[q]);
          fv.push_back(f[q].view());
        }
        // A branch that stops tells nothing: the evaluation in order of its row stops the same
        // way, naming what went wrong, or goes on.
        bool told = false;
        try {
          told = item.size() == 1 && lanes == 1 ? branches.evaluate(w, aw[0], k, e, fv[0])
                                                : branches.evaluate_lanes(w, at, k, e, fv);
        } catch (const std::exception&) {
          told = false;
        }
        for (std::size_t q = 0; q < item.size(); ++q) {
          const int l = rows.parameter(item[q])[1];
          aw[q](k, l, e) = a(k, l, e);
          aw[q](k, 1, e) = a(k, 1, e);
        }
        if (!told) {
          const std::int64_t r = item.front();
          for (std::int64_t s = stop.load(); r < s && !stop.compare_exchange_weak(s, r);) {
          }
          break;
        }
        for (std::size_t q = 0; q < item.size(); ++q)
          for (int m = 1; m <= ndm; ++m) fvals(m, item[q]) = f[q](m);
      }
    }
  });
  return stop.load() - 1;
}

}  // namespace

difference_directions unit_directions() { return {}; }

difference_directions error_model_directions(const variable& v, int ng) {
  const int nl = v.nex + v.ncov + 1;
  difference_directions d;
  d.unit = false;
  d.centre.allocate(ng, nl);
  d.spread.allocate(ng, nl);
  d.response_spread.allocate(ng, v.nex);
  for (int k = 1; k <= ng; ++k) {
    const int n = v.count4(k);
    for (int l = 2; l <= nl; ++l) {
      const auto [c, s] = centre_and_spread(n, [&](int m) { return v.xxcom(m, k, l - 1); });
      d.centre(k, l) = c;
      d.spread(k, l) = s;
    }
    for (int e = 1; e <= v.nex; ++e)
      d.response_spread(k, e) = centre_and_spread(n, [&](int m) { return v.yycom(m, k, e); })[1];
  }
  return d;
}

difference_move move_of(const difference_directions& d, int k, int l, int e) {
  const double da = kScoreDifferenceStep;
  if (d.unit) return {da, 0.0, false};
  const double se = d.response_spread(k, e);
  if (l == 1) return {da * se, 0.0, false};
  const double by = da * (se / d.spread(k, l));
  return {by, -(by * d.centre(k, l)), true};
}

void gzekscore_para(int ng, int ndm, Array<double, 3>& a, const difference_directions& directions,
                    const calibrated_score& score, const View<double, 2>& g_fval) {
  const parameter_rows rows = check_shape(ng, ndm, a, directions, g_fval);
  Array<double, 1> fval("fval");
  fval.allocate(ndm);
  score(a, fval.view());
  evaluate_in_order(rows, 1, ndm, a, directions, score, fval, g_fval);
  to_parameter_derivative(rows, directions, ndm, g_fval);
}

void gzekscore_para(int ng, int ndm, Array<double, 3>& a, const difference_directions& directions,
                    const calibrated_score& score, const score_branches& branches,
                    const View<double, 2>& g_fval) {
  const parameter_rows rows = check_shape(ng, ndm, a, directions, g_fval);
  const double da = kScoreDifferenceStep;
  Array<double, 1> fval("fval");
  fval.allocate(ndm);
  score(a, fval.view());
  const std::int64_t n = rows.count();
  Array<double, 2> fvals("branch_fval");
  fvals.allocate(ndm, std::max<std::int64_t>(n, 1));
  // The rows in runs: each from the row after the last told up to the first whose parameters do
  // not come back to their bits, inclusive. Every evaluation of a run starts from `a` as the rows
  // before it left it, so the state is moved there (rebase) before each run but the first.
  std::int64_t told = 0;
  while (told < n) {
    const std::int64_t from = told + 1;
    std::int64_t last = n;
    for (std::int64_t r = from; r <= n; ++r) {
      const auto [k, l, e] = rows.parameter(r);
      if (!comes_back(a, k, l, e, move_of(directions, k, l, e))) {
        last = r;
        break;
      }
    }
    if (from > 1 && (!branches.rebase || !branches.rebase(a))) break;
    const std::int64_t run_told =
        evaluate_branches(rows, from, last, ndm, a, directions, branches, fvals);
    // The steps of the rows told, taken and undone in `a` as the evaluations in order take them.
    for (std::int64_t r = from; r <= run_told; ++r) {
      const auto [k, l, e] = rows.parameter(r);
      const difference_move move = move_of(directions, k, l, e);
      take_step(a, k, l, e, move);
      if (r == n) branches.install(a);
      undo_step(a, k, l, e, move);
    }
    told = run_told;
    if (run_told < last) break;
  }
  Array<double, 1> f("fval1");
  f.allocate(ndm);
  for (std::int64_t r = 1; r <= told; ++r) {
    for (int m = 1; m <= ndm; ++m) f(m) = fvals(m, r);
    branches.show(f.view());
    for (int m = 1; m <= ndm; ++m) g_fval(r, m) = (f(m) - fval(m)) / da;
  }
  evaluate_in_order(rows, told + 1, ndm, a, directions, score, fval, g_fval);
  to_parameter_derivative(rows, directions, ndm, g_fval);
}

Array<double, 3> calibration_coefficients(const variable& v, int ng) {
  const int nl = v.nex + v.ncov + 1;
  Array<double, 3> a("a");
  a.allocate(ng, nl, v.nex);
  for (int e = 1; e <= v.nex; ++e)
    for (int l = 1; l <= nl; ++l)
      for (int k = 1; k <= ng; ++k) a(k, l, e) = v.acom(k, l, e);
  return a;
}

void require_risk_set_groups(const variable& v, int ng) {
  if (ng != v.ngrp)
    fail("recalibrated score: coefficients of " + std::to_string(ng) + " groups given for " +
         std::to_string(v.ngrp) + " risk-set groups");
}

}  // namespace zek
