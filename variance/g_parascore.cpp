/*
 * Computes one observation's residuals, multiplies them by the intercept, surrogates and
 * covariates in turn, and flattens the blocks into ua in the order of aa. Derivatives follow the
 * same path, from the seed g_aa through the matrix operations to g_ua. The derivative work arrays
 * live in the caller's workspace and are overwritten by each call, so calls running at the same
 * time need a workspace each.
 */
#include "variance/g_parascore.hpp"

#include <string>

#include "variance/derivative_matrix.hpp"

namespace zek {

namespace {

void check_seed_extent(int g_p_, const View<double, 2>& g, const char* which) {
  if (g_p_ > g.extent(0))
    fail(std::string("estimating function: the ") + which + " holds " +
         std::to_string(g.extent(0)) + " directions, " + std::to_string(g_p_) + " asked for");
}

}  // namespace

void g_parascore(const variable& v, parascore_workspace& ws, int g_p_, const View<double, 1>& x,
                 const View<double, 1>& y, const View<double, 1>& aa, const View<double, 2>& g_aa,
                 const View<double, 1>& ua, const View<double, 2>& g_ua,
                 const variance_variant& var) {
  const int nex = v.nex, ncov = v.ncov;
  const int nd = nex + ncov;

  Array<double, 2> a("a"), atran("atran"), ua0("ua0"), ua1("ua1"), ua2("ua2"), uatot("uatot"),
      temp1("temp1"), temp2("temp2"), temp3("temp3"), temp4("temp4"), temp5("temp5");
  a.allocate(nd + 1, nex);
  atran.allocate(nex, nd + 1);
  ua0.allocate(nex, 1);
  ua1.allocate(nex, nex);
  // The extra column here, and the extra row of temp5, keep both arrays non-empty when ncov = 0;
  // neither is read.
  ua2.allocate(nex, ncov + 1);
  uatot.allocate(nex, nd + 1);
  temp1.allocate(nd + 1, 1);
  temp2.allocate(nex, 1);
  temp3.allocate(nex, 1);
  temp4.allocate(1, nex);
  temp5.allocate(ncov + 1, 1);

  const int pmax = g_pmax(v);
  // Sized by pmax rather than g_p_, so a first call with few or no directions still leaves room
  // for a later one with more.
  if (!ws.allocated) {
    ws.g_a.allocate(pmax, nd + 1, nex);
    ws.g_ua2.allocate(pmax, nex, ncov + 1);
    ws.g_temp4.allocate(pmax, 1, nex);
    ws.g_uatot.allocate(pmax, nex, nd + 1);
    ws.g_ua0.allocate(pmax, nex, 1);
    ws.g_ua1.allocate(pmax, nex, nex);
    ws.g_atran.allocate(pmax, nex, nd + 1);
    ws.g_temp1.allocate(pmax, nd + 1, 1);
    ws.g_temp2.allocate(pmax, nex, 1);
    ws.g_temp3.allocate(pmax, nex, 1);
    ws.allocated = true;  // allocation leaves every entry 0.0, which the constant ones keep
  }
  if (g_p_ > pmax) fail(kTooManyDirections);
  // Only one call's extents: a workspace kept from a run of other sizes cannot serve this one.
  if (ws.g_a.extent(0) != pmax || ws.g_a.extent(1) != nd + 1 || ws.g_a.extent(2) != nex)
    fail("estimating function: its derivative work arrays were sized for another error model");
  check_seed_extent(g_p_, g_aa, "seed");
  check_seed_extent(g_p_, g_ua, "derivative array of the result");

  auto g_a = ws.g_a.view(), g_atran = ws.g_atran.view(), g_temp1 = ws.g_temp1.view(),
       g_temp2 = ws.g_temp2.view(), g_temp3 = ws.g_temp3.view(), g_temp4 = ws.g_temp4.view(),
       g_ua0 = ws.g_ua0.view(), g_ua1 = ws.g_ua1.view(), g_ua2 = ws.g_ua2.view(),
       g_uatot = ws.g_uatot.view();

  // The coefficients and their seed.
  for (int l = 1; l <= nd + 1; ++l)
    for (int e = 1; e <= nex; ++e) {
      // With nex = 2, l = 3 and e = 1 this gives k = 5: the coefficients run over e first, then
      // over l.
      const int k = (l - 1) * nex + e;
      for (int d = 1; d <= g_p_; ++d) g_a(d, l, e) = g_aa(d, k);
      a(l, e) = aa(k);
    }

  // The regressor vector with its intercept; it does not depend on the coefficients.
  temp1(1, 1) = 1.0;
  for (int i = 1; i <= nd; ++i) temp1(i + 1, 1) = x(i);
  // The product below reads g_temp1 as the derivative of a constant, so it must be zero. This
  // function stores nothing else in it, so the zeros from allocation last even without the refill.
  if (var.clear_constant_derivatives_each_call) ws.g_temp1.fill(0.0);

  // Fitted values and residuals.
  g_matrixtranspose(v, g_p_, nd + 1, nex, a.view(), g_a, atran.view(), g_atran);
  // Since g_temp1 is zero, the product rule leaves only the regressors times the coefficients'
  // derivatives.
  g_matrixprod(v, g_p_, nex, nd + 1, atran.view(), g_atran, nd + 1, 1, temp1.view(), g_temp1, nex,
               1, temp2.view(), g_temp2);
  // With nex = 1, ncov = 0, x = 3, y = 10 and coefficients (1, 2), the fitted value is 1 + 2 * 3 =
  // 7 and the residual 3.
  g_matrixsubtract(v, g_p_, nex, 1, y.window(0, nex, 1), temp2.view(), g_temp2, ua0.view(), g_ua0);

  // Surrogate block: the outer product of the surrogates and the residuals.
  for (int i = 1; i <= nex; ++i) temp3(i, 1) = x(i);
  if (var.clear_constant_derivatives_each_call) ws.g_temp3.fill(0.0);
  // The residuals are turned into a row so that column times row gives an nex by nex block: ua1(i,
  // j) is surrogate i times residual j.
  g_matrixtranspose(v, g_p_, nex, 1, ua0.view(), g_ua0, temp4.view(), g_temp4);
  g_matrixprod(v, g_p_, nex, 1, temp3.view(), g_temp3, 1, nex, temp4.view(), g_temp4, nex, nex,
               ua1.view(), g_ua1);

  // Covariate block, written out.
  if (ncov >= 1) {
    for (int c = 1; c <= ncov; ++c) temp5(c, 1) = x(nex + c);
    for (int c = 1; c <= ncov; ++c)
      for (int e = 1; e <= nex; ++e) {
        // The covariate is constant, so the derivative is just the residual's derivative scaled by
        // it.
        for (int d = 1; d <= g_p_; ++d) g_ua2(d, e, c) = temp5(c, 1) * g_temp4(d, 1, e);
        ua2(e, c) = temp5(c, 1) * temp4(1, e);
      }
  }

  // Row e of the estimating function belongs to true exposure e; the surrogate block enters
  // transposed.
  for (int e = 1; e <= nex; ++e) {
    for (int d = 1; d <= g_p_; ++d) g_uatot(d, e, 1) = g_ua0(d, e, 1);
    uatot(e, 1) = ua0(e, 1);
    for (int j = 1; j <= nex; ++j) {
      // ua1 has the surrogate in its row and the residual in its column, while uatot wants the
      // residual in its row. With nex = 2, ua1(2, 1) goes to uatot(1, 3).
      for (int d = 1; d <= g_p_; ++d) g_uatot(d, e, 1 + j) = g_ua1(d, j, e);
      uatot(e, 1 + j) = ua1(j, e);
    }
    for (int c = 1; c <= ncov; ++c) {
      // Covariates follow the intercept and the nex surrogates: with nex = 2, the first is in
      // column 4.
      for (int d = 1; d <= g_p_; ++d) g_uatot(d, e, nex + 1 + c) = g_ua2(d, e, c);
      uatot(e, nex + 1 + c) = ua2(e, c);
    }
  }

  for (int l = 1; l <= nd + 1; ++l)
    for (int e = 1; e <= nex; ++e) {
      // The same index as for aa, so entry k of ua pairs with coefficient k. Continuing the
      // example with residual 3 and x = 3, ua = (3, 9), and an identity seed gives g_ua rows (-1,
      // -3) and (-3, -9).
      const int k = (l - 1) * nex + e;
      for (int d = 1; d <= g_p_; ++d) g_ua(d, k) = g_uatot(d, e, l);
      ua(k) = uatot(e, l);
    }
}

}  // namespace zek
