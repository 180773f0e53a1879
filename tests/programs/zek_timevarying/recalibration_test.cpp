#include "programs/zek_timevarying/recalibration.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cox/column_centre.hpp"
#include "cox/propagated_likelihood.hpp"
#include "programs/zek_timevarying/calibration.hpp"
#include "programs/zek_timevarying/profile.hpp"
#include "programs/zek_timevarying/variance_steps.hpp"
#include "tests/programs/zek_timevarying/timevarying_support.hpp"
#include "variance/score2zek.hpp"

namespace zek::timevarying {
namespace {

using test::ConsoleCapture;
using test::run_error_of;

bool same_bits(const RecordArray<double, 3>& a, const RecordArray<double, 3>& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0;
}

// A random cohort calibrated by the program's calibration, with the program's score on the Cox
// input and a coefficient vector to take it at.
struct calibrated_run {
  test::tv::random_cohort rc;
  int nd;
  Array<double, 1> bval{"bval"};
  cox_score score;
  explicit calibrated_run(double icc = 0.5, double tau = 0.7, int ismodel = 2, int nex = 2)
      : rc(8, 40, 9, 30, 5, icc, tau, ismodel, nex, 1), nd(rc.v.nex + rc.v.ncov) {
    ConsoleCapture console;
    zek(rc.v);
    bval.allocate(nd);
    for (int p = 1; p <= nd; ++p) bval(p) = 0.1 * p;
    // Every evaluation about the centre of the first, as the incremental derivative keeps it.
    score = [this, first = std::make_shared<std::optional<Array<double, 1>>>()](
                const View<double, 1>& b, const View<double, 1>& f) {
      const cox_variant& var = test::tv::cox();
      if (!*first) first->emplace(cox_input_centre(rc.v, var));
      const propagated::risk_table about(rc.v, cox_subjects(rc.v, var), var, &**first);
      propagated::context ctx;
      propagated::zekgradient_cox(rc.v, ctx, nd, b, f, var, &about);
    };
  }
  Array<double, 1> evaluate(recalibration_workspace& ws, const Array<double, 2>& par) {
    Array<double, 1> fval("fval");
    fval.allocate(nd);
    scorezek_para(rc.v, ws, rc.v.ngrp, bval.view(), par, fval.view(), score);
    return fval;
  }
};

// At the fitted moments the recalibration installs the corrected fit's exposures to the bit, and
// its score is the score on the corrected fit's own input. The moment vary is never read.
TEST(TimevaryingRecalibration, FittedMomentsReproduceTheCorrectedFitsExposures) {
  struct structure {
    double icc, tau;
    int ismodel;
  };
  for (const auto& c : {structure{0.4, 0.0, 0}, structure{0.3, 1.0, 2}, structure{0.5, 0.7, 2}}) {
    SCOPED_TRACE("tau " + std::to_string(c.tau));
    calibrated_run run(c.icc, c.tau, c.ismodel);
    auto& v = run.rc.v;
    ASSERT_GE(v.ngrp, 2);
    recalibration_workspace ws;
    Array<double, 2> par = moments_of(v);
    const Array<double, 1> fval = run.evaluate(ws, par);
    EXPECT_TRUE(same_bits(v.zs_common, v.zshat_depmain));
    EXPECT_TRUE(same_bits(v.covar_common, v.covar_main));

    // The corrected fit's input loaded afresh gives the same score, bit for bit.
    v.zs_common.fill(0.0);
    v.zs_common.copy_from(v.zshat_depmain);
    Array<double, 1> direct("direct");
    direct.allocate(run.nd);
    run.score(run.bval.view(), direct.view());
    for (int p = 1; p <= run.nd; ++p) EXPECT_EQ(fval(p), direct(p));

    for (int g = 1; g <= v.ngrp; ++g) par(g, 4) = par(g, 4) * 3.0 + 1.0;
    const Array<double, 1> moved = run.evaluate(ws, par);
    for (int p = 1; p <= run.nd; ++p) EXPECT_EQ(moved(p), fval(p));
    EXPECT_TRUE(same_bits(v.zs_common, v.zshat_depmain));
  }
}

// Raising a moment of group g moves exactly the records at failure times in g's window.
TEST(TimevaryingRecalibration, AMomentMovesOnlyItsGroupsRecords) {
  calibrated_run run;
  auto& v = run.rc.v;
  recalibration_workspace ws;
  for (int g = 1; g <= v.ngrp; ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    Array<double, 2> par = moments_of(v);
    par(g, 1) = par(g, 1) + 1e-4;
    run.evaluate(ws, par);
    int moved = 0;
    for (int s = 1; s <= v.nmain; ++s)
      for (int j = 1; j <= v.nage_main; ++j) {
        const double age = v.age_main(s, j);
        const bool in_window =
            v.zshat_depmain(s, j, 1) != -100.0 && age >= v.age_low(g) && age <= v.age_up(g);
        if (in_window) {
          ++moved;
          EXPECT_NE(v.zs_common(s, j, 1), v.zshat_depmain(s, j, 1));
        } else {
          EXPECT_EQ(v.zs_common(s, j, 1), v.zshat_depmain(s, j, 1));
        }
        if (j <= v.j_main(s) && v.zshat_depmain(s, j, 1) != -100.0) {
          EXPECT_EQ(v.zs_common(s, j, 2), 0.0);
        }
      }
    EXPECT_GT(moved, 0);
  }
}

TEST(TimevaryingRecalibration, ScoreDerivative) {
  calibrated_run run;
  auto& v = run.rc.v;
  const int n = 5 * v.ngrp;
  Array<double, 2> g_fval("g_fval");
  g_fval.allocate(n, run.nd);
  gzekscore_para(v, v.ngrp, run.bval.view(), g_fval.view(), run.score);
  for (int g = 1; g <= v.ngrp; ++g)
    for (int p = 1; p <= run.nd; ++p) {
      EXPECT_EQ(g_fval((g - 1) * 5 + 4, p), 0.0) << "vary row of group " << g;
      EXPECT_TRUE(std::isfinite(g_fval((g - 1) * 5 + 1, p)));
    }
  // meany moves every prediction of its group's window, the whole of the risk sets there, by one
  // shift: a shift common to a risk set's exposures leaves the score where it was (the columns
  // taken about one centre keep it so up to rounding); meanx moves them by different amounts.
  double meany_rows = 0.0, meanx_rows = 0.0;
  for (int g = 1; g <= v.ngrp; ++g) {
    meany_rows += std::fabs(g_fval((g - 1) * 5 + 2, 1));
    meanx_rows += std::fabs(g_fval((g - 1) * 5 + 1, 1));
  }
  EXPECT_GT(meanx_rows, 0.0);
  EXPECT_LE(meany_rows, 1e-6 * meanx_rows);

  // Row r is the forward difference of the recalibrated score in moment r, at the moments as the
  // differences leave them then (each earlier moment raised by the step and lowered again); the
  // Cox input is left as the last evaluation (covxy of the last group raised) installed it.
  const auto moved = [&](int g0, int j0) {
    Array<double, 2> par = moments_of(v);
    for (int g = 1; g <= v.ngrp; ++g)
      for (int j = 1; j <= 5; ++j) {
        if (g > g0 || (g == g0 && j > j0)) continue;
        par(g, j) = par(g, j) + 1e-4;
        if (g != g0 || j != j0) par(g, j) = par(g, j) - 1e-4;
      }
    return par;
  };
  RecordArray<double, 3> left("left");
  left.copy_from(v.zs_common);
  recalibration_workspace ws;
  const Array<double, 1> base = run.evaluate(ws, moments_of(v));
  const Array<double, 1> up = run.evaluate(ws, moved(2, 3));
  for (int p = 1; p <= run.nd; ++p) EXPECT_EQ(g_fval(8, p), (up(p) - base(p)) / 1e-4);
  run.evaluate(ws, moved(v.ngrp, 5));
  EXPECT_TRUE(same_bits(v.zs_common, left));
}

// The incremental evaluation of the score derivative gives every row of the direct one to the bit
// and leaves the Cox input as the direct one does, under each structure, with one and with two
// exposures (the second 0.0 at every calibrated record), with and without the cross-covariance.
TEST(TimevaryingRecalibration, IncrementalScoreDerivativeGivesTheBitsOfTheDirectOne) {
  const struct {
    double icc, tau;
    int ismodel, nex;
  } cases[] = {{0.4, 0.0, 2, 1}, {0.5, 1.0, 0, 2}, {0.6, 0.7, 2, 2}, {-0.3, 1.0, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("tau=" + std::to_string(c.tau) + " nex=" + std::to_string(c.nex));
    calibrated_run run(c.icc, c.tau, c.ismodel, c.nex);
    auto& v = run.rc.v;
    ASSERT_GE(v.ngrp, 3);
    const int n = 5 * v.ngrp;
    Array<double, 2> direct("direct"), fast("fast");
    direct.allocate(n, run.nd);
    fast.allocate(n, run.nd);
    gzekscore_para(v, v.ngrp, run.bval.view(), direct.view(), run.score);
    RecordArray<double, 3> left("left");
    left.copy_from(v.zs_common);
    // The evaluations in order, and as branches of the first on one thread and on several.
    const int threads = v.nthreads;
    for (const auto& [how, t] : {std::pair{derivative_evaluations::in_order, 1},
                                 std::pair{derivative_evaluations::branches, 1},
                                 std::pair{derivative_evaluations::branches, 3}}) {
      SCOPED_TRACE(std::string(how == derivative_evaluations::in_order ? "in order" : "branches") +
                   " on " + std::to_string(t) + " threads");
      v.nthreads = t;
      v.zs_common.fill(7.0);
      fast.fill(0.0);
      incremental_gzekscore_para(v, v.ngrp, run.bval.view(), fast.view(), test::tv::cox(), how);
      EXPECT_TRUE(same_bits(v.zs_common, left));
      int nonzero = 0;
      for (int r = 1; r <= n; ++r)
        for (int p = 1; p <= run.nd; ++p) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(fast(r, p)),
                    std::bit_cast<std::uint64_t>(direct(r, p)))
              << "row " << r << ", column " << p;
          nonzero += direct(r, p) != 0.0;
        }
      EXPECT_GT(nonzero, 2 * v.ngrp);
    }
    v.nthreads = threads;
  }
}

TEST(TimevaryingRecalibration, MomentsThatCannotBeUsedStopTheRun) {
  calibrated_run run;
  auto& v = run.rc.v;
  recalibration_workspace ws;
  Array<double, 2> par = moments_of(v);
  par(2, 3) = 0.0;
  std::string msg = run_error_of([&] { run.evaluate(ws, par); });
  EXPECT_NE(msg.find("risk-set group 2 is not positive definite: the variance of its surrogate "
                     "values of exposure 1 is 0"),
            std::string::npos)
      << msg;
  Array<double, 1> fval("fval");
  fval.allocate(run.nd);
  msg = run_error_of(
      [&] { scorezek_para(v, ws, v.ngrp - 1, run.bval.view(), par, fval.view(), run.score); });
  EXPECT_NE(msg.find("moments of " + std::to_string(v.ngrp - 1) + " groups given for " +
                     std::to_string(v.ngrp) + " risk-set groups"),
            std::string::npos)
      << msg;
}

// The moments' steps in the family's sandwich: the three result lines, idbgstop set once the
// covariance is taken, and standard errors that the moments' variability can only widen.
TEST(TimevaryingRecalibration, MomentStepsInTheSandwich) {
  calibrated_run run(0.5, 0.7, 2, 1);
  auto& v = run.rc.v;
  v.zs_common.copy_from(v.zshat_depmain);
  v.covar_common.copy_from(v.covar_main);
  const variance_variant& var = profile().variance;
  sandwich_steps steps;
  steps.ndm = run.nd;
  steps.middle_term = [&](const View<double, 2>& c) {
    score2zek(v, run.bval.view(), c, test::tv::cox(), var);
  };
  steps.information = [&](const View<double, 2>& a) {
    zekhessian_cox(v, run.nd, run.bval.view(), a, run.nd, test::tv::cox());
  };
  set_moment_steps(v, run.bval.view(), test::tv::cox(), steps);
  EXPECT_EQ(steps.n, 5 * v.ngrp);
  Array<double, 1> st_error("st_error"), st_errors("st_errors"), st_errors1("st_errors1");
  Array<double, 2> covmatrix("covmatrix");
  st_error.allocate(run.nd);
  st_errors.allocate(run.nd);
  st_errors1.allocate(run.nd);
  ConsoleCapture console;
  EXPECT_EQ(v.idbgstop, 0);
  sandwich_standard_errors(steps, st_error.view(), st_errors.view(), st_errors1.view(),
                           covmatrix.view(), var);
  EXPECT_EQ(v.idbgstop, 1);
  const auto lines = console.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind(" Classical variance=", 0), 0u);
  for (int p = 1; p <= run.nd; ++p) {
    EXPECT_GT(st_errors1(p), 0.0);
    EXPECT_GE(st_errors(p), st_errors1(p));
  }
  EXPECT_GT(st_errors(1), st_errors1(1));  // the exposure's coefficient carries the moments
}

}  // namespace
}  // namespace zek::timevarying
