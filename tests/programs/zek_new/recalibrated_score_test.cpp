#include "programs/zek_new/recalibrated_score.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "cox/propagated_likelihood.hpp"
#include "tests/programs/zek_new/new_run.hpp"
#include "tests/support.hpp"
#include "variance/score_derivative.hpp"

namespace zek {
namespace {

using test::same_bits;

Array<double, 3> coefficients_of(const variable& v) {
  Array<double, 3> a("a");
  a.allocate(v.ngrp, v.nex + v.ncov + 1, v.nex);
  for (int g = 1; g <= v.ngrp; ++g)
    for (int l = 1; l <= v.nex + v.ncov + 1; ++l)
      for (int e = 1; e <= v.nex; ++e) a(g, l, e) = v.acom(g, l, e);
  return a;
}

// The recalibration of the variance at acom installs the calibration's exposures to the bit and
// gives minus the corrected fit's score; raising a group's intercept moves only that group's
// records, by the step.
TEST(RecalibratedScore, ReproducesTheCalibrationAndMovesOneGroup) {
  test::new_run run({"nmain=300", "ncovm=1", "nex=2", "nval=60", "groupnum=40", "seed=17"});
  variable& v = run.v;
  ASSERT_GE(v.ngrp, 2);
  const int ndm = v.nex + v.ncovm;
  propagated::context ctx;
  Array<double, 1> bval("bval"), fval("fval"), fcorr("fcorr");
  bval.allocate(ndm);
  fval.allocate(ndm);
  fcorr.allocate(ndm);
  for (int l = 1; l <= ndm; ++l) bval(l) = 0.25 - 0.1 * l;
  propagated::zekgradient_cox(v, ctx, ndm, bval.view(), fcorr.view(), run.var, nullptr);

  Array<double, 3> a("a");
  a.allocate(v.ngrp, v.nex + v.ncov + 1, v.nex);
  for (int g = 1; g <= v.ngrp; ++g)
    for (int l = 1; l <= v.nex + v.ncov + 1; ++l)
      for (int e = 1; e <= v.nex; ++e) a(g, l, e) = v.acom(g, l, e);
  v.zs_common.fill(7.0);
  new_::scorezek_para(v, ctx, v.ngrp, bval.view(), a, fval.view(), run.var);
  for (std::int64_t n = 0; n < v.zs_common.size(); ++n)
    ASSERT_TRUE(same_bits(v.zs_common.data()[n], v.zshat_depmain.data()[n]));
  for (int l = 1; l <= ndm; ++l) EXPECT_TRUE(same_bits(fval(l), fcorr(l)));

  const int k = 2, e = 2;
  const double s = 1.0e-4;
  a(k, 1, e) += s;
  new_::scorezek_para(v, ctx, v.ngrp, bval.view(), a, fval.view(), run.var);
  int moved = 0;
  for (int i = 1; i <= v.nmain; ++i)
    for (int r = 1; r <= v.j_main(i); ++r)
      for (int x = 1; x <= v.nex; ++x) {
        const double before = v.zshat_depmain(i, r, x), after = v.zs_common(i, r, x);
        const bool in_group =
            before != -100.0 && v.age_low(k) <= v.age_main(i, r) && v.age_main(i, r) <= v.age_up(k);
        if (in_group && x == e) {
          EXPECT_NEAR(after - before, s, 1e-12 * (1.0 + std::fabs(before)));
          ++moved;
        } else {
          ASSERT_TRUE(same_bits(after, before)) << i << "," << r << "," << x;
        }
      }
  EXPECT_GT(moved, 10);
  // A shift common to a risk set's exposures leaves the score where it was (up to rounding); a
  // slope moves it.
  for (int l = 1; l <= ndm; ++l) EXPECT_NEAR(fval(l), fcorr(l), 1e-9 * (1.0 + std::fabs(fcorr(l))));
  a(k, 2, e) += 0.05;
  new_::scorezek_para(v, ctx, v.ngrp, bval.view(), a, fval.view(), run.var);
  EXPECT_GT(std::fabs(fval(e) - fcorr(e)), 1e-3);
  a(k, 2, e) -= 0.05;
  // a and bval come back unchanged.
  EXPECT_EQ(a(k, 1, e), v.acom(k, 1, e) + s);
  EXPECT_EQ(bval(1), 0.25 - 0.1);
}

// The incremental evaluation against scorezek_para about the incremental one's centre, evaluation
// by evaluation, through the moves of a score derivative and through coefficients that code a
// group's records (-100.0 on their first exposure, which takes them out of the risk sets) and
// back: minus the score and the Cox input to the bit; and the whole forward-difference derivative
// the same with either. Also on a cohort whose surrogates carry the code (records no
// recalibration reaches).
TEST(RecalibratedScore, IncrementalEvaluationGivesTheBitsOfTheFullOne) {
  const std::vector<std::string> first = {"nmain=300", "ncovm=1", "nval=60", "groupnum=40",
                                          "seed=5"};
  const std::vector<std::string> second = {"nmain=250", "nex=2",       "ncove=1", "ncovem=1",
                                           "nval=60",   "groupnum=40", "seed=9"};
  for (const auto& [knobs, coded] :
       {std::pair{&first, false}, std::pair{&second, false}, std::pair{&first, true}}) {
    test::new_run run(*knobs);
    if (coded) run.code_surrogates();
    variable& v = run.v;
    SCOPED_TRACE(testing::Message()
                 << v.nex << " exposures, " << v.ngrp << " groups" << (coded ? ", coded" : ""));
    ASSERT_GE(v.ngrp, 2);
    const int ndm = v.nex + v.ncovm;
    Array<double, 1> bval("bval"), f_full("f_full"), f_inc("f_inc");
    bval.allocate(ndm);
    f_full.allocate(ndm);
    f_inc.allocate(ndm);
    for (int l = 1; l <= ndm; ++l) bval(l) = 0.3 - 0.2 * l;
    propagated::context ctx;
    new_::incremental_recalibrated_score inc(v, bval.view(), run.var);
    Array<double, 3> a = coefficients_of(v);
    RecordArray<double, 3> zs_inc("zs_inc");
    int compared = 0;
    auto compare = [&] {
      inc(a, f_inc.view());
      zs_inc.copy_from(v.zs_common);
      new_::scorezek_para(v, ctx, v.ngrp, bval.view(), a, f_full.view(), run.var, &inc.centre());
      for (int l = 1; l <= ndm; ++l) ASSERT_TRUE(same_bits(f_inc(l), f_full(l))) << compared;
      for (std::int64_t n = 0; n < zs_inc.size(); ++n)
        ASSERT_TRUE(same_bits(zs_inc.data()[n], v.zs_common.data()[n])) << compared;
      ++compared;
    };
    compare();
    for (int k = 1; k <= v.ngrp; ++k)
      for (int l = 1; l <= v.nex + v.ncov + 1; ++l)
        for (int e = 1; e <= v.nex; ++e) {
          a(k, l, e) = a(k, l, e) + 1.0e-4;
          compare();
          a(k, l, e) = a(k, l, e) - 1.0e-4;
        }
    // Group 2's records coded, then calibrated again.
    Array<double, 3> kept = coefficients_of(v);
    kept.copy_from(a);
    for (int l = 1; l <= v.nex + v.ncov + 1; ++l) a(2, l, 1) = l == 1 ? -100.0 : 0.0;
    compare();
    a.copy_from(kept);
    compare();
    EXPECT_EQ(compared, 3 + v.ngrp * (v.nex + v.ncov + 1) * v.nex);

    // The score derivative driven by each, along the run's directions.
    const int rows = v.ngrp * (v.nex + v.ncov + 1) * v.nex;
    const difference_directions directions = error_model_directions(v, v.ngrp);
    Array<double, 2> g_full("g_full"), g_inc("g_inc");
    g_full.allocate(rows, ndm);
    g_inc.allocate(rows, ndm);
    Array<double, 3> a1 = coefficients_of(v), a2 = coefficients_of(v);
    gzekscore_para(v.ngrp, ndm, a1, directions,
                   new_::recalibrated_score(v, ctx, bval.view(), run.var), g_full.view());
    new_::incremental_recalibrated_score inc2(v, bval.view(), run.var);
    gzekscore_para(
        v.ngrp, ndm, a2, directions,
        [&](const Array<double, 3>& c, const View<double, 1>& f) { inc2(c, f); }, g_inc.view());
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= ndm; ++c) ASSERT_TRUE(same_bits(g_inc(r, c), g_full(r, c)));
    RecordArray<double, 3> left("left");
    left.copy_from(v.zs_common);

    // The program's derivative, its evaluations in order and as branches of the first on one
    // thread and on several: the same rows, and the Cox input left the same.
    const int threads = v.nthreads;
    for (const auto& [how, t] : {std::pair{derivative_evaluations::in_order, 1},
                                 std::pair{derivative_evaluations::branches, 1},
                                 std::pair{derivative_evaluations::branches, 3}}) {
      SCOPED_TRACE(std::string(how == derivative_evaluations::in_order ? "in order" : "branches") +
                   " on " + std::to_string(t) + " threads");
      v.nthreads = t;
      v.zs_common.fill(7.0);
      g_inc.fill(0.0);
      new_::score_derivative(v, bval.view(), g_inc.view(), run.var, directions, how);
      for (int r = 1; r <= rows; ++r)
        for (int c = 1; c <= ndm; ++c) ASSERT_TRUE(same_bits(g_inc(r, c), g_full(r, c)));
      for (std::int64_t n = 0; n < left.size(); ++n)
        ASSERT_TRUE(same_bits(v.zs_common.data()[n], left.data()[n]));
    }
    v.nthreads = threads;
  }
}

// Coefficients that do not come back to their bits when what the step added is subtracted again
// (small beside it): the evaluations after each start from another point, to which the branches'
// state moves first. All are so small that the exposures are too, and their last bits reach the
// score.
TEST(RecalibratedScore, BranchesFromCoefficientsThatDoNotComeBack) {
  test::new_run run({"nmain=300", "ncovm=1", "nval=60", "groupnum=40", "seed=5"});
  variable& v = run.v;
  const int ndm = v.nex + v.ncovm, nl = v.nex + v.ncov + 1;
  for (int k = 1; k <= v.ngrp; ++k)
    for (int l = 1; l <= nl; ++l) v.acom(k, l, 1) = 3.0e-7 * (k + l);
  const difference_directions directions = error_model_directions(v, v.ngrp);
  int drifting = 0;
  for (int k = 1; k <= v.ngrp; ++k)
    for (int l = 1; l <= nl; ++l) {
      const difference_move move = move_of(directions, k, l, 1);
      if ((v.acom(k, l, 1) + move.by) - move.by != v.acom(k, l, 1)) ++drifting;
    }
  ASSERT_GE(drifting, v.ngrp);
  Array<double, 1> bval("bval");
  bval.allocate(ndm);
  for (int l = 1; l <= ndm; ++l) bval(l) = 0.3 - 0.2 * l;
  const int rows = v.ngrp * nl * v.nex;
  Array<double, 2> g_full("g_full"), g_fast("g_fast");
  g_full.allocate(rows, ndm);
  g_fast.allocate(rows, ndm);
  propagated::context ctx;
  Array<double, 3> a = coefficients_of(v);
  gzekscore_para(v.ngrp, ndm, a, directions,
                 new_::recalibrated_score(v, ctx, bval.view(), run.var), g_full.view());
  RecordArray<double, 3> left("left");
  left.copy_from(v.zs_common);
  for (const int t : {1, 3}) {
    SCOPED_TRACE("branches on " + std::to_string(t) + " threads");
    v.nthreads = t;
    v.zs_common.fill(7.0);
    new_::score_derivative(v, bval.view(), g_fast.view(), run.var, directions);
    int nonzero = 0;
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= ndm; ++c) {
        ASSERT_TRUE(same_bits(g_fast(r, c), g_full(r, c))) << r << ", " << c;
        nonzero += g_full(r, c) != 0.0;
      }
    EXPECT_GT(nonzero, rows / 2);
    for (std::int64_t n = 0; n < left.size(); ++n)
      ASSERT_TRUE(same_bits(v.zs_common.data()[n], left.data()[n]));
  }
}

}  // namespace
}  // namespace zek
