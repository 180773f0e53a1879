#pragma once
// The covariance of the calibration coefficients of all risk-set groups: a sandwich clustered by
// validation subject. Group g's bread is minus the summed derivative of its observations'
// estimating functions at its fitted coefficients acom, T(g) its inverse; the meat M(g1, g2)
// pairs the estimating functions of observations of one validation subject, each taken at the
// coefficients refitted without that observation; block (g1, g2) is T(g1) M(g1, g2) T(g2). All of
// it is formed about each group's column means and carried back to the coefficients as they
// stand by the exact linear map of their intercepts.
#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "variance/g_parascore.hpp"
#include "variance/variance_variant.hpp"

namespace zek {

// How the leave-one-out refits see a group's other observations: copied out afresh for each refit
// and fitted as mvlm2 fits, each estimating function then taken with its derivative (the
// definition); or held once per group, the cross products of the rows before the one left out
// carried from refit to refit, and the estimating function taken without the derivative, which
// nothing reads. Both take every column about the group's own centre and give the same bits.
enum class refit_rows { copied, shared };

// nd: the number of risk-set groups (the caller passes ngrp). st_erpsi (npa nd by npa nd, npa =
// nex (nex + ncov + 1)) receives the covariance, coefficient l of true exposure e of group g at
// position (g - 1) npa + (l - 1) nex + e. Observations pair by subject identifier, whatever its
// value. A group whose leave-one-out refits are not determined (too few observations, or a
// singular design without one of them), or whose bread is not positive definite, stops the run
// with a message naming the group; the error-model fits have already refused such groups by the
// rank test of every refit's design (require_regular_error_model), so these stops are guards.
void parascore_grad(const variable& v, int nd, const View<double, 2>& st_erpsi,
                    parascore_workspace& ws, const variance_variant& var,
                    refit_rows rows = refit_rows::shared);

}  // namespace zek
