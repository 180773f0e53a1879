#pragma once
// The least-squares estimating function of one validation observation in its risk-set group's
// error model, with its derivatives along seed directions in the group's coefficients.
//
// With w = (1, x) the observation's regressors with the intercept and r_e = y_e - sum_l a(l, e)
// w_l the residual of reference value e, entry (l - 1) nex + e of the estimating function is
// w_l r_e. Seeded with the identity, its derivative array is -(w w') (Kronecker) I_nex: it depends
// on the regressors alone.
#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "variance/variance_variant.hpp"

namespace zek {

// The derivative work arrays of the estimating function, allocated at the first call and kept for
// every later call of a run, sized by one call's g_pmax = nex (nex + ncov + 1) directions.
struct parascore_workspace {
  Array<double, 3> g_a{"g_a"}, g_ua2{"g_ua2"}, g_temp4{"g_temp4"}, g_uatot{"g_uatot"},
      g_ua0{"g_ua0"}, g_ua1{"g_ua1"}, g_atran{"g_atran"}, g_temp1{"g_temp1"}, g_temp2{"g_temp2"},
      g_temp3{"g_temp3"};
  bool allocated = false;
};

// x: the observation's nex surrogates then its ncov covariates; y: its nex reference values; aa:
// the npa = nex (nex + ncov + 1) coefficients, aa((l - 1) nex + e) = a(l, e); g_aa (ldg by npa):
// the seed, directions 1..g_p_ read. Writes ua (npa values) and directions 1..g_p_ of g_ua (ldg by
// npa). g_p_ above npa ends the run with "Parameter g_p_ is greater than g_pmax_".
void g_parascore(const variable& v, parascore_workspace& ws, int g_p_, const View<double, 1>& x,
                 const View<double, 1>& y, const View<double, 1>& aa, const View<double, 2>& g_aa,
                 const View<double, 1>& ua, const View<double, 2>& g_ua,
                 const variance_variant& var);

}  // namespace zek
