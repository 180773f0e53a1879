#pragma once
// zek_timevarying's corrected score as a function of the five moments of every risk-set group,
// and its derivative in them by forward differences: the pieces of the variance step that carry
// the sampling variability of the moments.
#include <functional>
#include <optional>

#include "analysis/array.hpp"
#include "programs/zek_timevarying/best_linear_prediction.hpp"
#include "programs/zek_timevarying/variable.hpp"

namespace zek::timevarying {

// Minus the score of the partial likelihood at the Cox coefficients bval (nex + ncov values) on
// the Cox input as it stands (zs_common, covar_common), into fval: the program's zekgradient_cox.
using cox_score = std::function<void(const View<double, 1>& bval, const View<double, 1>& fval)>;

// What the evaluations of one variance step share: the calibrated records with everything of
// their predictions that the moments do not enter, found on the first evaluation from the data
// model as the calibration left it, and whether covar_common holds covar_main.
struct recalibration_workspace {
  std::optional<failure_time_predictor> predictor;
  bool covariates_installed = false;
};

// The recalibrated score: the main study recalibrated at the moments par (ng by 5, par(g, j) =
// meanx, meany, varx, vary, covxy of group g; par(g, 4) is never read) by the calibration's own
// prediction, installed as the Cox input (zs_common: the recalibrated exposures, -100.0 at every
// record not calibrated; covar_common: covar_main), then score(bval, fval). With par = the
// estimated moments it installs zshat_depmain to the bit. ng must be at least ngrp. Reads what
// failure_time_predictor reads, slp and covar_main; writes zs_common and covar_common; a surrogate
// variance par(g, 3) that is not positive stops the run with a message naming the group.
void scorezek_para(variable& v, recalibration_workspace& ws, int ng, const View<double, 1>& bval,
                   const Array<double, 2>& par, const View<double, 1>& fval,
                   const cox_score& score);

// G (5 ng by nex + ncov): the derivative of minus the score at bval in every moment, row
// (g - 1) 5 + j for moment j of group g, by the family's forward differences (one evaluation at
// the estimated moments, then one per moment moved by the step and restored). 1 + 5 ng
// evaluations; the rows of vary are exactly zero. The Cox input is left as the last evaluation
// installed it.
void gzekscore_para(variable& v, int ng, const View<double, 1>& bval,
                    const View<double, 2>& g_fval, const cox_score& score);

}  // namespace zek::timevarying
