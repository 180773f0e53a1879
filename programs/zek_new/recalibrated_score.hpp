#pragma once
// zek_new's corrected score as a function of the calibration coefficients, for the derivative of
// the score in them by forward differences (the generic gzekscore_para of the variance).
#include "analysis/array.hpp"
#include "analysis/variable.hpp"
#include "cox/cox_variant.hpp"
#include "cox/propagated_likelihood.hpp"
#include "variance/score_derivative.hpp"

namespace zek::new_ {

// Minus the score at bval, fval(1..nex+ncovm), once the records at the failure times are
// recalibrated with the coefficients a (ng by nex+ncov+1 by nex, the layout of acom, ng >= ngrp)
// by the failure-time prediction, every other record carrying -100.0. The recalibrated exposures
// become the Cox input (zs_common) and covar_main is copied into covar_common; the score comes from
// the derivative-propagating chain (ctx: the run's context, var: the program's cox variant). At
// a = acom, zs_common equals zshat_depmain to the bit and fval is minus the corrected fit's score.
// fval depends only on bval, a and the run's fixed data; a and bval are not changed.
//
// Needs the calibration (ry_main, ngrp, age_low, age_up) and the tie groups and failure times.
void scorezek_para(variable& v, propagated::context& ctx, int ng, const View<double, 1>& bval,
                   const Array<double, 3>& a, const View<double, 1>& fval, const cox_variant& var);

// scorezek_para at the coefficients it is handed, with ng their first extent: the score that
// gzekscore_para(ngrp, nex + ncovm, a, score, g_fval) differentiates. v, ctx and the storage of
// bval must outlive it.
calibrated_score recalibrated_score(variable& v, propagated::context& ctx,
                                    const View<double, 1>& bval, const cox_variant& var);

}  // namespace zek::new_
