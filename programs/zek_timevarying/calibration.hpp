#pragma once
// zek_timevarying's calibration: risk-set groups, the five moments of exposure 1 per group, the
// error-model fit the report shows, and the calibrated exposures at the failure times by best
// linear prediction under the within-person covariance structure.
#include "data_model/array.hpp"
#include "programs/zek_timevarying/variable.hpp"

namespace zek::timevarying {

// The calibration of a run, its stages in order:
//   ry_main (first subject at risk at each failure time, over subjects 1..nmain);
//   ngrp, age_low, age_up (the family's pooling of failure times by groupnum);
//   slp (set_cross_covariance_switch); count4, cntcom, xxcom, yycom, xcom, ycom, id_val
//   (gather_observations) and the line "count4=";
//   meanx, meany, varx, vary, covxy (estimate_moments);
//   acom, rsquare, rsquare_set, acom_set (fit_report_models);
//   zshat_depmain (calibrate_at_failure_times).
// Needs the subjects in ascending exit time with their tie groups and failure times (nfa, tf),
// zs_depmain holding each record's scaled surrogates, icc, tau, ismodel, groupnum, and the
// validation study ordered and laid out (t_val, j_val, sub_id_val, age_val, zt_depval,
// zs_depval). A run without failure times stops here, before anything is calibrated.
void zek(variable& v);

// For every group g = 1..ngrp, the moments of its observations x = xcom(., g), y = ycom(., g)
// with divisor n = count4(g): meanx, meany, varx, vary, covxy, each mean a sum of x_i / n and
// each second moment a sum of dx dy / n about the finished means, in observation order. A group
// with fewer than two observations, or whose surrogates or references of exposure 1 do not vary,
// stops the run with a message that names the group and suggests a larger groupnum; so do moments
// that are not finite numbers (moments_not_finite).
void estimate_moments(variable& v);
// Stops the run because the moments of group g are not all finite numbers: the message names the
// group, its window, and the validation record at which a moment's sum overflows, with its value,
// when there is one.
[[noreturn]] void moments_not_finite(const variable& v, int g);

// The error model of every group for the report: the references of the nex exposures on their
// surrogates and the ncov covariates, with fit_quality::squared_correlation. Sets acom(g, ., .),
// rsquare(g, .), rsquare_set(g, .) and acom_set(g). A group whose fit is singular (fewer
// observations than coefficients, a zero pivot, coefficients that are not finite) gets
// acom_set(g) = 0, zeros in acom and rsquare and rsquare_set(g, .) = 0; the run goes on.
void fit_report_models(variable& v);

// The moments of groups 1..ngrp as the prediction and the variance take them: par(g, 1..5) =
// meanx, meany, varx, vary, covxy.
Array<double, 2> moments_of(const variable& v);

// zshat_depmain: the calibrated exposures at the estimated moments (best_linear_prediction.hpp),
// -100.0 in every record that is not calibrated.
void calibrate_at_failure_times(variable& v);

}  // namespace zek::timevarying
