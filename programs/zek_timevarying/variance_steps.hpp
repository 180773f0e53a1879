#pragma once
// The two steps of the family's sandwich (variance/zek_sderror.hpp) that carry the sampling
// variability of zek_timevarying's moments.
#include "data_model/array.hpp"
#include "programs/zek_timevarying/recalibration.hpp"
#include "programs/zek_timevarying/variable.hpp"
#include "variance/zek_sderror.hpp"

namespace zek::timevarying {

// Sets steps.n = 5 ngrp; steps.calibration_covariance: parascore_grad over groups 1..ngrp, after
// which idbgstop is 1; steps.score_derivative: the derivative of minus the score of the Cox variant
// `var` at bval in the moments (incremental_gzekscore_para, the bits of gzekscore_para). ndm, the
// middle term and the information are the caller's. The steps hold v by reference and a view of
// bval's storage: they serve a call of sandwich_standard_errors made while both live.
void set_moment_steps(variable& v, const View<double, 1>& bval, const cox_variant& var,
                      sandwich_steps& steps);

}  // namespace zek::timevarying
