#include "programs/zek_timevarying/variance_steps.hpp"

#include "programs/zek_timevarying/moment_covariance.hpp"

namespace zek::timevarying {

void set_moment_steps(variable& v, const View<double, 1>& bval, const cox_variant& var,
                      sandwich_steps& steps) {
  steps.n = 5 * v.ngrp;
  steps.calibration_covariance = [&v](const View<double, 2>& st_erpsi) {
    parascore_grad(v, v.ngrp, st_erpsi);
    v.idbgstop = 1;
  };
  // The coefficients and the variant are copied: the caller's may be temporaries.
  steps.score_derivative = [&v, bval, var](const View<double, 2>& g_fval) {
    incremental_gzekscore_para(v, v.ngrp, bval, g_fval, var);
  };
}

}  // namespace zek::timevarying
