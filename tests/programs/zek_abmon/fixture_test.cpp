// The variance step on a small run taken from its input files (two exposures, one covariate, two
// risk-set groups, one validation subject in both), against the independent computation of the
// whole formula in tests/data/variance/independent_variance.py, whose output is committed beside
// the fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "calibration/group_lookup.hpp"
#include "cox/cox_fit.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_abmon/score_derivative.hpp"
#include "programs/zek_abmon/zek_abmon.hpp"
#include "tests/cox/cox_support.hpp"
#include "tests/fixture_support.hpp"
#include "tests/programs/zek_abmon/prepared_run.hpp"
#include "variance/parascore_grad.hpp"
#include "variance/score2zek.hpp"
#include "variance/score_derivative.hpp"
#include "variance/zek_sderror.hpp"

namespace zek::abmon {
namespace {

using test::ConsoleCapture;
using test::relative_difference;
using test::TempDir;

struct fixture_run {
  TempDir dir;
  ConsoleCapture console;
  std::map<std::string, std::vector<double>> want =
      test::expected_values(std::string(ZEK_TEST_DATA) + "/variance/expected.fixture.txt");
  std::unique_ptr<test::prepared_run> run;
  Array<double, 1> beta{"beta"};
  variable* v = nullptr;

  fixture_run() {
    test::copy_fixture_files(std::string(ZEK_TEST_DATA) + "/variance", dir);
    run = std::make_unique<test::prepared_run>(dir.path(), "fixture");
    run->calibrate();
    run->load_corrected_input();
    v = &run->v;
    beta.allocate(3);
    for (int i = 1; i <= 3; ++i) beta(i) = want.at("beta").at(static_cast<std::size_t>(i - 1));
    console.clear();
  }
};

TEST(VarianceFixture, EachMatrixAgreesWithTheIndependentComputation) {
  fixture_run f;
  auto& v = *f.v;
  ASSERT_EQ(v.ngrp, 2);
  EXPECT_EQ(v.count4(1), static_cast<int>(f.want.at("count4").at(0)));
  EXPECT_EQ(v.count4(2), static_cast<int>(f.want.at("count4").at(1)));
  const int n = 2 * 8;
  Array<double, 2> a("A"), c("C"), vv("V"), g("G");
  a.allocate(3, 3);
  c.allocate(3, 3);
  vv.allocate(n, n);
  g.allocate(n, 3);
  zekhessian_cox(v, 3, f.beta.view(), a.view(), 3, abmon::profile().cox);
  EXPECT_LT(relative_difference(a, f.want.at("A")), 1e-10);
  score2zek(v, f.beta.view(), c.view(), profile().cox, profile().variance);
  EXPECT_LT(relative_difference(c, f.want.at("C")), 1e-10);
  parascore_workspace ws;
  parascore_grad(v, v.ngrp, vv.view(), ws, profile().variance);
  EXPECT_LT(relative_difference(vv, f.want.at("V")), 1e-10);
  // The same forward differences; and the analytic derivative, which pins the order of the
  // coefficients (group, then coefficient, then exposure fastest).
  gzekscore_para(v, v.ngrp, f.beta.view(), g.view(), profile().cox,
                 error_model_directions(v, v.ngrp));
  EXPECT_LT(relative_difference(g, f.want.at("G_fd")), 1e-7);
  EXPECT_LT(relative_difference(g, f.want.at("G_analytic")), 1e-3);
}

TEST(VarianceFixture, StandardErrorsAgreeWithTheIndependentComputation) {
  fixture_run f;
  auto& v = *f.v;
  const int nmain_new = v.nmain_new;
  Array<int, 1> j_main("j_main");
  j_main.allocate(v.nmain);
  j_main.copy_from(v.j_main);
  Array<double, 3> acom("acom");
  acom.allocate(v.nageobs, v.nex + v.ncov + 1, v.nex);
  acom.copy_from(v.acom);
  Array<double, 1> bval("bval"), se("st_error"), ses("st_errors"), ses1("st_errors1");
  Array<double, 2> cov("covmatrix");
  bval.allocate(3);
  bval.copy_from(f.beta);
  for (auto* x : {&se, &ses, &ses1}) {
    x->allocate(3);
    x->fill(-1.0);
  }
  cov.allocate(3, 3);
  cox_workspace no_fit;  // no fit: nothing to hand over
  zek_sderror(v, bval.view(), se.view(), ses.view(), ses1.view(), cov.view(), no_fit);

  auto agree = [&](const Array<double, 1>& got, const char* label) {
    for (int i = 1; i <= 3; ++i) {
      const double w = f.want.at(label).at(static_cast<std::size_t>(i - 1));
      EXPECT_NEAR(got(i), w, 1e-6 * w) << label << " " << i;
    }
  };
  agree(ses, "reported");
  agree(se, "classical_plus_calibration");
  agree(ses1, "pure_sandwich");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(ses1(i), std::sqrt(cov(i, i)));
    EXPECT_GT(ses(i), ses1(i));
    EXPECT_EQ(bval(i), f.beta(i));
  }

  // The console: the middle term's records, the information, the diagnostics, one score per
  // evaluation behind G, and the three result lines.
  const auto lines = f.console.lines();
  ASSERT_EQ(lines.size(), 6u + 1u + 1u + 2u + 17u + 1u + 3u);
  EXPECT_EQ(lines[0], " IN score2zek");
  EXPECT_EQ(lines[1], " nd= 3");
  EXPECT_EQ(lines[5], " End score2zek");
  EXPECT_EQ(lines[6].rfind(" hessian= ", 0), 0u);
  EXPECT_EQ(lines[7], " test6");
  EXPECT_EQ(lines[8].rfind(" fbhat= ", 0), 0u);
  EXPECT_EQ(lines[9].rfind(" st_erpsi= ", 0), 0u);
  for (std::size_t k = 10; k < 27; ++k) EXPECT_EQ(lines[k].rfind(" Gradient= ", 0), 0u) << k;
  EXPECT_EQ(lines[27].rfind(" g_fval= ", 0), 0u);
  EXPECT_EQ(lines[28].rfind(" Classical variance= ", 0), 0u);
  EXPECT_EQ(lines[29].rfind(" Pure sandwich variance= ", 0), 0u);
  EXPECT_EQ(lines[30].rfind(" non_sandwich variance + variability of estimator= ", 0), 0u);
  EXPECT_NEAR(std::stod(lines[28].substr(21)), f.want.at("classical")[0], 1e-9);

  // The recalibrations leave the filter's counts and the calibration as they were.
  EXPECT_EQ(v.nmain_new, nmain_new);
  for (int i = 1; i <= v.nmain; ++i) EXPECT_EQ(v.j_main(i), j_main(i));
  for (std::int64_t k = 0; k < acom.size(); ++k) EXPECT_EQ(v.acom.data()[k], acom.data()[k]);
}

TEST(VarianceFixture, RecalibrationAtTheFittedCoefficientsReproducesTheCorrectedInput) {
  fixture_run f;
  auto& v = *f.v;
  Array<double, 1> want("want"), got("got");
  want.allocate(3);
  got.allocate(3);
  zekgradient_cox(v, 3, f.beta.view(), want.view(), abmon::profile().cox);
  Array<double, 3> a("a");
  a.allocate(v.ngrp, v.nex + v.ncov + 1, v.nex);
  for (int e = 1; e <= v.nex; ++e)
    for (int l = 1; l <= v.nex + v.ncov + 1; ++l)
      for (int k = 1; k <= v.ngrp; ++k) a(k, l, e) = v.acom(k, l, e);
  v.zs_common.fill(0.0);
  const group_lookup groups(v);
  recalibration_workspace ws;
  scorezek_para(v, groups, ws, v.ngrp, f.beta.view(), a, got.view(), profile().cox);
  for (std::int64_t k = 0; k < v.zs_common.size(); ++k)
    ASSERT_EQ(v.zs_common.data()[k], v.zshat_depmain.data()[k]) << k;
  for (int m = 1; m <= 3; ++m) EXPECT_EQ(got(m), want(m));

  // Later evaluations reload the exposures into the risk sets of the first, about its centre:
  // bit-identical to an evaluation that builds everything anew about that centre, at every
  // perturbed coefficient.
  int moved = 0;
  for (int k = 1; k <= v.ngrp; ++k)
    for (int l = 1; l <= v.nex + v.ncov + 1; ++l)
      for (int e = 1; e <= v.nex; ++e) {
        a(k, l, e) = a(k, l, e) + kScoreDifferenceStep;
        Array<double, 1> fresh("fresh");
        fresh.allocate(3);
        recalibration_workspace once;
        once.centre.allocate(ws.centre.extent());
        once.centre.copy_from(ws.centre);
        scorezek_para(v, groups, once, v.ngrp, f.beta.view(), a, fresh.view(), profile().cox);
        scorezek_para(v, groups, ws, v.ngrp, f.beta.view(), a, got.view(), profile().cox);
        for (int m = 1; m <= 3; ++m) EXPECT_EQ(got(m), fresh(m));
        if (got(3) != want(3)) ++moved;
        a(k, l, e) = a(k, l, e) - kScoreDifferenceStep;
      }
  EXPECT_GT(moved, 8);

  // Coefficients of another number of groups than the run's are an error.
  EXPECT_THROW(
      scorezek_para(v, groups, ws, v.ngrp - 1, f.beta.view(), a, got.view(), profile().cox),
      RunError);
}

// The corrected fit of the program, with the variance step as its standard-error step: the
// optimizer's estimate and its standard errors agree with the independent ones to the fit's
// tolerance.
TEST(VarianceFixture, CorrectedFitReportsTheSandwichStandardErrors) {
  fixture_run f;
  auto& v = *f.v;
  cox_workspace cox;
  corrected_fit(v, cox);
  ASSERT_EQ(v.ifail_zek, 0);
  EXPECT_TRUE(v.serror_zek_set);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NEAR(v.betaes_zek(i), f.beta(i), 1e-4);
    const double w = f.want.at("reported").at(static_cast<std::size_t>(i - 1));
    EXPECT_NEAR(v.serror_zek(i), w, 1e-3 * w);
  }
}

}  // namespace
}  // namespace zek::abmon
