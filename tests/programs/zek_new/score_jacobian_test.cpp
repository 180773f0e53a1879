#include "programs/zek_new/score_jacobian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "cox/propagated_likelihood.hpp"
#include "programs/zek_new/recalibrated_score.hpp"
#include "tests/programs/zek_new/new_run.hpp"
#include "tests/support.hpp"
#include "variance/score_derivative.hpp"

namespace zek {
namespace {

using test::same_bits;

// Runs whose Cox covariates are the error model's (ncove = ncovem = 0, isres = 0).
const std::vector<std::string> one_exposure = {"nmain=400", "ncovm=1", "nval=80", "groupnum=60",
                                               "seed=23"};
const std::vector<std::string> two_exposures = {"nmain=300", "nex=2", "nval=60", "groupnum=50",
                                                "seed=29"};

Array<double, 1> coefficients(const variable& v) {
  Array<double, 1> b("bval");
  b.allocate(v.nex + v.ncovm);
  for (int l = 1; l <= v.nex + v.ncovm; ++l) b(l) = 0.3 - 0.25 * l;
  return b;
}

// The forward differences of the recalibrated score, as the variance takes them.
Array<double, 2> forward_differences(variable& v, propagated::context& ctx,
                                     const Array<double, 1>& bval, const cox_variant& var) {
  const int nl = v.nex + v.ncov + 1;
  Array<double, 3> a("a");
  a.allocate(v.ngrp, nl, v.nex);
  for (int g = 1; g <= v.ngrp; ++g)
    for (int l = 1; l <= nl; ++l)
      for (int e = 1; e <= v.nex; ++e) a(g, l, e) = v.acom(g, l, e);
  Array<double, 2> g("g_fval");
  g.allocate(v.ngrp * nl * v.nex, v.nex + v.ncovm);
  auto b = bval;
  gzekscore_para(v.ngrp, v.nex + v.ncovm, a, error_model_directions(v, v.ngrp),
                 new_::recalibrated_score(v, ctx, b.view(), var), g.view());
  return g;
}

// The exact Jacobian is minus the forward-difference derivative of the score, to the order of the
// step; against central differences of each group's partial score it agrees to rounding. Also
// with surrogates that carry the missing code, whose records and cases both leave out.
TEST(ScoreJacobian, ExactCounterpartOfTheForwardDifferences) {
  const struct {
    const std::vector<std::string>* knobs;
    bool coded;
  } runs[] = {{&one_exposure, false}, {&two_exposures, false}, {&one_exposure, true}};
  for (const auto& rn : runs) {
    test::new_run run(*rn.knobs);
    if (rn.coded) run.code_surrogates();
    variable& v = run.v;
    SCOPED_TRACE(testing::Message() << v.nex << " exposures, " << v.ncov << " covariates, "
                                    << v.ngrp << " groups" << (rn.coded ? ", coded" : ""));
    ASSERT_GE(v.ngrp, 2);
    ASSERT_EQ(v.ncov, v.ncovm);
    const int ncomp = v.nex + v.ncov, npa = v.nex * (ncomp + 1);
    auto bval = coefficients(v);
    new_::jacobian_workspace ws;
    const Array<double, 2> jac = new_::zekscore_para(v, ws, v.ngrp, bval.view());
    ASSERT_EQ(jac.extent(0), v.ngrp * npa);
    ASSERT_EQ(jac.extent(1), ncomp);

    propagated::context ctx;
    const Array<double, 2> fd = forward_differences(v, ctx, bval, run.var);
    double scale = 0.0;
    for (int r = 1; r <= jac.extent(0); ++r)
      for (int c = 1; c <= ncomp; ++c) scale = std::max(scale, std::fabs(jac(r, c)));
    ASSERT_GT(scale, 1.0);
    for (int r = 1; r <= jac.extent(0); ++r)
      for (int c = 1; c <= ncomp; ++c)
        EXPECT_NEAR(jac(r, c), -fd(r, c), 1e-4 * scale) << r << "," << c;

    // Central differences of U_g in each of its coefficients, through the routine itself.
    Array<double, 1> aa("aa"), up("up"), um("um");
    aa.allocate(npa);
    up.allocate(ncomp);
    um.allocate(ncomp);
    Array<double, 2> none("none");
    none.allocate(1, npa);
    Array<double, 2> g_none("g_none");
    g_none.allocate(1, ncomp);
    const double h = 1e-6;
    for (int g = 1; g <= v.ngrp; ++g)
      for (int d = 1; d <= npa; ++d) {
        for (int l = 1; l <= ncomp + 1; ++l)
          for (int e = 1; e <= v.nex; ++e) aa((l - 1) * v.nex + e) = v.acom(g, l, e);
        const double a0 = aa(d);
        aa(d) = a0 + h;
        new_::g_scorezekpara(v, ws, 0, g, aa.view(), none.view(), up.view(), g_none.view(),
                             bval.view());
        aa(d) = a0 - h;
        new_::g_scorezekpara(v, ws, 0, g, aa.view(), none.view(), um.view(), g_none.view(),
                             bval.view());
        for (int c = 1; c <= ncomp; ++c)
          EXPECT_NEAR(jac((g - 1) * npa + d, c), (up(c) - um(c)) / (2 * h), 1e-6 * scale)
              << g << "," << d << "," << c;
      }
  }
}

// Groups without an error-model fit keep rows of zeros, the others their rows to the bit; too many
// directions stop the run.
TEST(ScoreJacobian, UnfittedGroupsAndTheDirectionLimit) {
  test::new_run run(one_exposure);
  variable& v = run.v;
  const int ncomp = v.nex + v.ncov, npa = v.nex * (ncomp + 1);
  auto bval = coefficients(v);
  new_::jacobian_workspace ws;
  const Array<double, 2> all = new_::zekscore_para(v, ws, v.ngrp, bval.view());
  const int kept = v.count4(1);
  v.count4(1) = 1;
  const Array<double, 2> without = new_::zekscore_para(v, ws, v.ngrp, bval.view());
  v.count4(1) = kept;
  for (int r = 1; r <= all.extent(0); ++r)
    for (int c = 1; c <= ncomp; ++c) {
      if (r <= npa) {
        EXPECT_EQ(without(r, c), 0.0);
      } else {
        EXPECT_TRUE(same_bits(without(r, c), all(r, c)));
      }
    }
  // The first group alone: its block of rows.
  const Array<double, 2> first = new_::zekscore_para(v, ws, 1, bval.view());
  ASSERT_EQ(first.extent(0), npa);
  for (int d = 1; d <= npa; ++d) EXPECT_TRUE(same_bits(first(d, 1), all(d, 1)));

  Array<double, 1> aa("aa"), fval("fval");
  aa.allocate(npa);
  fval.allocate(ncomp);
  Array<double, 2> g_aa("g_aa"), g_fval("g_fval");
  g_aa.allocate(npa + 1, npa);
  g_fval.allocate(npa + 1, ncomp);
  const std::string message = test::run_error_of([&] {
    new_::g_scorezekpara(v, ws, npa + 1, 1, aa.view(), g_aa.view(), fval.view(), g_fval.view(),
                         bval.view());
  });
  EXPECT_EQ(message.rfind("Parameter g_p_ is greater than g_pmax_", 0), 0u) << message;
}

// A relative risk that overflows names its record with the record's age, as the partial
// likelihood does.
TEST(ScoreJacobian, RelativeRiskThatOverflowsNamesTheRecord) {
  test::new_run run(one_exposure);
  variable& v = run.v;
  auto bval = coefficients(v);
  bval(1) = 1e6;
  new_::jacobian_workspace ws;
  const std::string message =
      test::run_error_of([&] { (void)new_::zekscore_para(v, ws, v.ngrp, bval.view()); });
  EXPECT_EQ(message.rfind("score Jacobian: relative risk exp(", 0), 0u) << message;
  EXPECT_NE(message.find(") is not a finite number at record "), std::string::npos) << message;
  EXPECT_NE(message.find(" (age "), std::string::npos) << message;
  EXPECT_NE(message.find(") of main-study subject "), std::string::npos) << message;
}

// Two runs in one process, each with its own context and workspace, evaluated in turn: the bits
// of fresh ones.
TEST(ScoreJacobian, TwoDataModelsInOneProcess) {
  test::new_run a(one_exposure), b(two_exposures);
  auto ba = coefficients(a.v), bb = coefficients(b.v);
  new_::jacobian_workspace fresh_a, fresh_b;
  propagated::context fresh_ctx_a, fresh_ctx_b;
  const Array<double, 2> ja = new_::zekscore_para(a.v, fresh_a, a.v.ngrp, ba.view());
  const Array<double, 2> jb = new_::zekscore_para(b.v, fresh_b, b.v.ngrp, bb.view());
  const Array<double, 2> fa = forward_differences(a.v, fresh_ctx_a, ba, a.var);
  const Array<double, 2> fb = forward_differences(b.v, fresh_ctx_b, bb, b.var);
  auto same = [](const Array<double, 2>& x, const Array<double, 2>& y) {
    if (x.size() != y.size()) return false;
    for (std::int64_t n = 0; n < x.size(); ++n)
      if (!same_bits(x.data()[n], y.data()[n])) return false;
    return true;
  };
  new_::jacobian_workspace ws_a, ws_b;
  propagated::context ctx_a, ctx_b;
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(same(new_::zekscore_para(a.v, ws_a, a.v.ngrp, ba.view()), ja));
    EXPECT_TRUE(same(forward_differences(b.v, ctx_b, bb, b.var), fb));
    EXPECT_TRUE(same(new_::zekscore_para(b.v, ws_b, b.v.ngrp, bb.view()), jb));
    EXPECT_TRUE(same(forward_differences(a.v, ctx_a, ba, a.var), fa));
  }
}

}  // namespace
}  // namespace zek
