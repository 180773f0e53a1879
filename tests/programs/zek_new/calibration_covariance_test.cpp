// The calibration covariance of zek_new's variance: every observation's estimating function at
// its group's own fit (no leave-one-out refits), on the groups and fits of a zek_new run.
#include <gtest/gtest.h>

#include <cmath>

#include "programs/zek_new/profile.hpp"
#include "tests/programs/zek_new/new_run.hpp"
#include "variance/g_parascore.hpp"
#include "variance/parascore_grad.hpp"

namespace zek {
namespace {

// The least-squares fit of each group is a zero of the sum of its observations' estimating
// functions: summed over a group, each of the nex (nex + ncov + 1) entries vanishes up to the
// rounding of its terms. Without refits, a covariance whose observations all pair with each other
// (one identifier for every observation of every group) is the outer product of those sums, so it
// vanishes too, while the covariance with the run's identifiers does not.
TEST(ZekNewCalibrationCovariance, EstimatingFunctionsOfEachFittedGroupSumToZero) {
  test::new_run run(
      {"nmain=300", "nex=2", "ncovm=1", "ncove=1", "nval=70", "groupnum=40", "seed=23"});
  variable& v = run.v;
  const variance_variant& var = new_::profile().variance;
  ASSERT_FALSE(var.leave_one_out);
  ASSERT_GE(v.ngrp, 2);
  const int nex = v.nex, qq = nex + v.ncov, npa = nex * (qq + 1);
  ASSERT_EQ(v.ncov, 2);  // the error-model-only covariate and the shared one

  parascore_workspace ws;
  Array<double, 1> x("x"), y("y"), aa("aa"), ua("ua"), sum("sum"), scale("scale");
  Array<double, 2> seed("g_aa"), g_ua("g_ua");
  x.allocate(qq);
  y.allocate(nex);
  aa.allocate(npa);
  ua.allocate(npa);
  sum.allocate(npa);
  scale.allocate(npa);
  seed.allocate(npa, npa);
  g_ua.allocate(npa, npa);
  for (int k = 1; k <= npa; ++k) seed(k, k) = 1.0;
  for (int g = 1; g <= v.ngrp; ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    ASSERT_GE(v.count4(g), qq + 1);
    for (int l = 1; l <= qq + 1; ++l)
      for (int e = 1; e <= nex; ++e) aa((l - 1) * nex + e) = v.acom(g, l, e);
    sum.fill(0.0);
    scale.fill(0.0);
    for (int m = 1; m <= v.count4(g); ++m) {
      for (int c = 1; c <= qq; ++c) x(c) = v.xxcom(m, g, c);
      for (int e = 1; e <= nex; ++e) y(e) = v.yycom(m, g, e);
      g_parascore(v, ws, npa, x.view(), y.view(), aa.view(), seed.view(), ua.view(), g_ua.view(),
                  var);
      for (int k = 1; k <= npa; ++k) {
        sum(k) += ua(k);
        scale(k) += std::fabs(ua(k));
      }
    }
    for (int k = 1; k <= npa; ++k) {
      EXPECT_GT(scale(k), 1.0) << "entry " << k;
      EXPECT_LE(std::fabs(sum(k)), 1e-12 * scale(k)) << "entry " << k;
    }
  }

  const int n = npa * v.ngrp;
  Array<double, 2> paired("st_erpsi"), one_subject("st_erpsi");
  paired.allocate(n, n);
  one_subject.allocate(n, n);
  parascore_grad(v, v.ngrp, paired.view(), ws, var);
  for (int g = 1; g <= v.ngrp; ++g)
    for (int m = 1; m <= v.count4(g); ++m) v.id_val(m, g) = 7;
  parascore_grad(v, v.ngrp, one_subject.view(), ws, var);
  for (int r = 1; r <= n; ++r) {
    ASSERT_GT(paired(r, r), 0.0) << r;
    for (int c = 1; c <= n; ++c)
      EXPECT_LE(std::fabs(one_subject(r, c)), 1e-10 * std::sqrt(paired(r, r) * paired(c, c)))
          << r << "," << c;
  }
}

}  // namespace
}  // namespace zek
