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
};

parameter_rows check_shape(int ng, int ndm, const Array<double, 3>& a,
                           const View<double, 2>& g_fval) {
  const parameter_rows rows{ng, static_cast<int>(a.extent(1)), static_cast<int>(a.extent(2))};
  const std::int64_t npa = std::int64_t{rows.nl} * rows.ne;
  if (a.extent(0) < ng || g_fval.extent(0) < ng * npa || g_fval.extent(1) < ndm)
    fail("score derivative: " + std::to_string(ng) + " groups of " + std::to_string(npa) +
         " parameters do not fit the parameter array or the " + std::to_string(g_fval.extent(0)) +
         " by " + std::to_string(g_fval.extent(1)) + " derivative");
  return rows;
}

// Stops the run because the score at the calibration parameters with parameter (k, l, e), of
// value `at`, raised by the difference step could not be evaluated: the message names the
// computation and the parameter, and where the step is large beside the parameter (small
// exposures make small calibration parameters), the unit that makes it so.
[[noreturn]] void step_failed(int k, int l, int e, double at, const RunError& error) {
  const double da = kScoreDifferenceStep;
  std::string text = "the derivative of the corrected score in the calibration's parameters, "
                     "for the variance of the corrected estimate: at parameter " +
                     std::to_string(l) + " of exposure " + std::to_string(e) +
                     " in risk-set group " + std::to_string(k) + " (" + format_real(at) +
                     ") raised by the difference step " + format_real(da) + ", " + error.what();
  if (std::fabs(at) < 10.0 * da)
    text += ". The step is large beside the parameter: exposures made small by their unit "
            "(exunit) make the calibration's parameters small too; a unit that leaves the "
            "exposures near 1 keeps the step small beside them (" +
            missing_codes_follow_the_unit() + ")";
  fail(text + ".");
}

// The evaluations of rows from..count in order, each at `a` with its parameter moved by the step,
// which is restored by subtracting it again.
void evaluate_in_order(const parameter_rows& rows, std::int64_t from, int ndm, Array<double, 3>& a,
                       const calibrated_score& score, const Array<double, 1>& fval,
                       const View<double, 2>& g_fval) {
  const double da = kScoreDifferenceStep;
  Array<double, 1> fval1("fval1");
  fval1.allocate(ndm);
  for (std::int64_t r = from; r <= rows.count(); ++r) {
    const auto [k, l, e] = rows.parameter(r);
    const double at = a(k, l, e);
    a(k, l, e) = a(k, l, e) + da;
    try {
      score(a, fval1.view());
    } catch (const RunError& error) {
      step_failed(k, l, e, at, error);
    }
    for (int m = 1; m <= ndm; ++m) g_fval(r, m) = (fval1(m) - fval(m)) / da;
    a(k, l, e) = a(k, l, e) - da;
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
                               int ndm, const Array<double, 3>& a, const score_branches& branches,
                               Array<double, 2>& fvals) {
  const double da = kScoreDifferenceStep;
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
          aw[q](k, l, e) = aw[q](k, l, e) + da;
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

void gzekscore_para(int ng, int ndm, Array<double, 3>& a, const calibrated_score& score,
                    const View<double, 2>& g_fval) {
  const parameter_rows rows = check_shape(ng, ndm, a, g_fval);
  Array<double, 1> fval("fval");
  fval.allocate(ndm);
  score(a, fval.view());
  evaluate_in_order(rows, 1, ndm, a, score, fval, g_fval);
}

void gzekscore_para(int ng, int ndm, Array<double, 3>& a, const calibrated_score& score,
                    const score_branches& branches, const View<double, 2>& g_fval) {
  const parameter_rows rows = check_shape(ng, ndm, a, g_fval);
  const double da = kScoreDifferenceStep;
  Array<double, 1> fval("fval");
  fval.allocate(ndm);
  score(a, fval.view());
  const std::int64_t n = rows.count();
  Array<double, 2> fvals("branch_fval");
  fvals.allocate(ndm, std::max<std::int64_t>(n, 1));
  // The rows in runs: each from the row after the last told up to the first parameter that does
  // not come back to its bits, inclusive. Every evaluation of a run starts from `a` as the rows
  // before it left it, so the state is moved there (rebase) before each run but the first.
  std::int64_t told = 0;
  while (told < n) {
    const std::int64_t from = told + 1;
    std::int64_t last = n;
    for (std::int64_t r = from; r <= n; ++r) {
      const auto [k, l, e] = rows.parameter(r);
      const double x = a(k, l, e);
      if (std::bit_cast<std::uint64_t>((x + da) - da) != std::bit_cast<std::uint64_t>(x)) {
        last = r;
        break;
      }
    }
    if (from > 1 && (!branches.rebase || !branches.rebase(a))) break;
    const std::int64_t run_told = evaluate_branches(rows, from, last, ndm, a, branches, fvals);
    // The steps of the rows told, taken and undone in `a` as the evaluations in order take them.
    for (std::int64_t r = from; r <= run_told; ++r) {
      const auto [k, l, e] = rows.parameter(r);
      a(k, l, e) = a(k, l, e) + da;
      if (r == n) branches.install(a);
      a(k, l, e) = a(k, l, e) - da;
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
  evaluate_in_order(rows, told + 1, ndm, a, score, fval, g_fval);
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
