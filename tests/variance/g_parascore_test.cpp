/*
 * Checks g_parascore, which turns the coefficients aa and one observation (x, y) into an
 * estimating function ua and its derivatives g_ua along the directions seeded in g_aa. Results are
 * compared exactly with a closed form, then across direction counts and the two ways of clearing
 * the constant derivative arrays. A workspace is carried from call to call, so repeated calls also
 * show that its old contents do no harm. The last test covers the limit on the number of
 * directions.
 */
#include "variance/g_parascore.hpp"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "programs/zek_abmon/profile.hpp"
#include "tests/variance/variance_support.hpp"

namespace zek {
namespace {

using test::counts_only;
using test::exit_as_program;
using test::uniform;

// The inputs and outputs of one call. ldg is the first extent of both derivative arrays and may
// exceed npa, the number of coefficients, to leave spare directions.
struct observation {
  Array<double, 1> x{"x"}, y{"y"}, aa{"aa"}, ua{"ua"};
  Array<double, 2> g_aa{"g_aa"}, g_ua{"g_ua"};
  observation(std::mt19937_64& rng, int nex, int ncov, int ldg) {
    const int npa = nex * (nex + ncov + 1);
    x.allocate(nex + ncov);
    y.allocate(nex);
    aa.allocate(npa);
    ua.allocate(npa);
    g_aa.allocate(ldg, npa);
    g_ua.allocate(ldg, npa);
    for (int i = 1; i <= nex + ncov; ++i) x(i) = uniform(rng, -2, 2);
    for (int e = 1; e <= nex; ++e) y(e) = uniform(rng, -2, 2);
    for (int k = 1; k <= npa; ++k) aa(k) = uniform(rng, -1, 1);
    // Direction k moves coefficient k alone, so g_ua becomes the Jacobian with respect to aa. Only
    // the diagonal is set here; the zeros expected later also need the other elements to be zero
    // after allocate.
    for (int k = 1; k <= std::min(ldg, npa); ++k) g_aa(k, k) = 1.0;
  }
  // The regressors with the intercept in front: w(1) is 1 and w(2) is x(1).
  double w(int l) const { return l == 1 ? 1.0 : x(l - 1); }
};

// With the identity seed the derivative array is -(w w') (Kronecker) I_nex, and the estimating
// function is w_l r_e at position (l - 1) nex + e, exactly as the products form them.
class GParascoreKronecker : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(GParascoreKronecker, JacobianAndEstimatingFunction) {
  const auto [nex, ncov] = GetParam();
  const variable v = counts_only(nex, ncov);
  const int nl = nex + ncov + 1, npa = nex * nl;
  std::mt19937_64 rng(static_cast<unsigned>(31 * nex + ncov));
  parascore_workspace ws;
  for (int rep = 0; rep < 3; ++rep) {  // later calls see the leftovers of earlier ones
    observation o(rng, nex, ncov, npa);
    g_parascore(v, ws, npa, o.x.view(), o.y.view(), o.aa.view(), o.g_aa.view(), o.ua.view(),
                o.g_ua.view(), abmon::profile().variance);
    for (int l = 1; l <= nl; ++l)
      for (int e = 1; e <= nex; ++e) {
        double fit = 0.0;
        // Coefficients are stored with the exposure running fastest. With nex = 2, the one for
        // regressor 3 and exposure 1 is at (3 - 1) * 2 + 1 = 5.
        for (int m = 1; m <= nl; ++m) fit = fit + o.aa((m - 1) * nex + e) * o.w(m);
        const double r = o.y(e) - fit;
        const int k = (l - 1) * nex + e;
        EXPECT_EQ(o.ua(k), l == 1 ? r : o.x(l - 1) * r) << k;
        for (int l2 = 1; l2 <= nl; ++l2)
          for (int e2 = 1; e2 <= nex; ++e2) {
            const int d = (l2 - 1) * nex + e2;
            // Coefficient (l2, e2) enters only the fit of exposure e2, so it moves r_e by -w(l2)
            // when e2 equals e and not at all otherwise. A -0.0 passes as 0.0 under this
            // comparison.
            EXPECT_EQ(o.g_ua(d, k), e2 == e ? -(o.w(l) * o.w(l2)) : 0.0) << d << "," << k;
          }
      }
  }
}

// The sizes give npa = 2, 6 and 10, with and without covariates.
INSTANTIATE_TEST_SUITE_P(Sizes, GParascoreKronecker,
                         testing::Values(std::make_tuple(1, 0), std::make_tuple(2, 0),
                                         std::make_tuple(2, 2)));

TEST(GParascore, FewerDirectionsAndTheOnceClearedVariantAgree) {
  const variable v = counts_only(2, 1);  // npa = 8
  std::mt19937_64 rng(3);
  observation o(rng, 2, 1, 10);
  // Each form has its own workspace, so none can profit from arrays that another call has already
  // cleared.
  parascore_workspace full_ws, few_ws, once_ws;
  Array<double, 1> ua_full("ua_full");
  ua_full.allocate(8);
  g_parascore(v, full_ws, 8, o.x.view(), o.y.view(), o.aa.view(), o.g_aa.view(), ua_full.view(),
              o.g_ua.view(), abmon::profile().variance);
  Array<double, 2> g_full("g_full");
  g_full.allocate(10, 8);
  // A copy is kept because the calls below write into o.g_ua again.
  g_full.copy_from(o.g_ua);

  // Three directions: the same function, directions 1..3 of the derivative, the rest untouched.
  o.g_ua.fill(42.0);
  g_parascore(v, few_ws, 3, o.x.view(), o.y.view(), o.aa.view(), o.g_aa.view(), o.ua.view(),
              o.g_ua.view(), abmon::profile().variance);
  for (int k = 1; k <= 8; ++k) {
    EXPECT_EQ(o.ua(k), ua_full(k));
    for (int d = 1; d <= 10; ++d) EXPECT_EQ(o.g_ua(d, k), d <= 3 ? g_full(d, k) : 42.0);
  }

  // zek_new's form clears the constant derivative arrays once; repeated calls agree.
  variance_variant once;
  once.clear_constant_derivatives_each_call = false;
  // The first pass starts from a fresh workspace; the later ones depend on the constant arrays
  // still being intact.
  for (int rep = 0; rep < 3; ++rep) {
    g_parascore(v, once_ws, 8, o.x.view(), o.y.view(), o.aa.view(), o.g_aa.view(), o.ua.view(),
                o.g_ua.view(), once);
    for (int k = 1; k <= 8; ++k) {
      EXPECT_EQ(o.ua(k), ua_full(k));
      for (int d = 1; d <= 8; ++d) EXPECT_EQ(o.g_ua(d, k), g_full(d, k));
    }
  }
}

TEST(GParascore, TooManyDirectionsStopsTheRun) {
  const variable v = counts_only(1, 1);  // npa = 3
  std::mt19937_64 rng(5);
  // The derivative arrays have room for four directions, so it is the limit of 3 that refuses the
  // call.
  observation o(rng, 1, 1, 4);
  parascore_workspace ws;
  EXPECT_EXIT(exit_as_program([&] {
                g_parascore(v, ws, 4, o.x.view(), o.y.view(), o.aa.view(), o.g_aa.view(),
                            o.ua.view(), o.g_ua.view(), abmon::profile().variance);
              }),
              testing::ExitedWithCode(1),
              "zek_abmon: error: Parameter g_p_ is greater than g_pmax_\n");
  // Before anything is written, and after the derivative work arrays exist.
  o.ua.fill(3.0);
  // The death test ran in a child process and left this workspace as it was, so this call is the
  // one that allocates it here.
  EXPECT_THROW(g_parascore(v, ws, 4, o.x.view(), o.y.view(), o.aa.view(), o.g_aa.view(),
                           o.ua.view(), o.g_ua.view(), abmon::profile().variance),
               RunError);
  EXPECT_TRUE(ws.allocated);
  EXPECT_EQ(o.ua(1), 3.0);
}

}  // namespace
}  // namespace zek
