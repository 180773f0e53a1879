#pragma once
// The derivative of the corrected score in the calibration coefficients, carried exactly through
// the score computation by derivative propagation: one direction per calibration coefficient of a
// risk-set group. No run uses it (the variance takes the forward differences of the recalibrated
// score); it is their exact counterpart.
//
// For group g, with the calibrated exposures of its failure times predicted from its coefficients,
// the partial score over the failure times tf(k) in its window is
//   U_g = sum over k of [ sum over the cases of tf(k) of Z - d_k S1(k) / max(S0(k), 1e-8) ],
// Z = (the nex calibrated exposures, covariates 1..ncov) of a record at tf(k), S0 and S1 the sums
// of exp(eta) and Z exp(eta) over the subjects at risk (each through its first record at tf(k)),
// eta = bval'Z, d_k the number of cases. Where the Cox covariates are the error model's (ncove =
// ncovem = 0), U_g holds every term of the corrected score that group g's coefficients reach.
#include "data_model/array.hpp"
#include "data_model/variable.hpp"

namespace zek::new_ {

// The derivative arrays that g_scorezekpara keeps from one call to the next, for one run: sized at
// the first call by the coefficients of a group, again only if that count changes.
struct jacobian_workspace {
  Array<double, 3> g_a{"g_a"}, g_atran{"g_atran"}, g_temp1{"g_temp1"};
  Array<double, 1> g_s0{"g_s0"}, g_s0a{"g_s0a"}, g_temp2{"g_temp2"};
  Array<double, 2> g_s1{"g_s1"};
  void size_for(const variable& v, int g_pmax_);

 private:
  int g_pmax_ = -1, nd_ = -1, nex_ = -1;
};

// U_kk in fval(1..nd), nd = nex + ncov, and its derivatives g_fval(k, c) along the directions
// g_aa(k, .) of group kk's coefficients aa(d), d = (l - 1) nex + e for acom(kk, l, e), k =
// 1..g_p_. bval holds the nd Cox coefficients (exposures, then covariates 1..ncov). More than nex
// (nd + 1) directions stop the run ("Parameter g_p_ is greater than g_pmax_"); a relative risk or
// a result that is not a finite number stops it too. Reads nex, ncov, nmain, j_main, age_main,
// zs_depmain, covar_main, del_main, nfa, tf, fsub, age_low, age_up, ry_main; writes nothing of
// v. The records the calibration leaves without a value (a coded surrogate, calibrated_at) are out
// of the sums, and a case whose last record is one of them out of the cases and their count, as in
// the corrected fit.
void g_scorezekpara(const variable& v, jacobian_workspace& ws, int g_p_, int kk,
                    const View<double, 1>& aa, const View<double, 2>& g_aa,
                    const View<double, 1>& fval, const View<double, 2>& g_fval,
                    const View<double, 1>& bval);

// The Jacobian of U_1..U_nd (nd groups, 0 <= nd <= ngrp) in every group's coefficients at acom:
// npa nd rows by nex + ncov columns, npa = nex (nex + ncov + 1); row (g - 1) npa + d, column c is
// the derivative of component c of U_g in coefficient d of group g (the row order of the forward
// differences). Groups with fewer than two validation observations (count4) keep rows of 0.0.
Array<double, 2> zekscore_para(const variable& v, jacobian_workspace& ws, int nd,
                               const View<double, 1>& bval);

}  // namespace zek::new_
