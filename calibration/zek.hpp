#pragma once
// Regression calibration within risk sets, zek_abmon's form: risk-set groups, their error models,
// and the calibrated, window-averaged exposures of the records in the analysis that the corrected
// Cox fit takes.
#include "analysis/variable.hpp"

namespace zek {

// The error model's data from the ordered validation study: zt_depval the reference values,
// zs_depval the surrogate values followed by the ncov covariates, over every subject and record
// slot.
void build_error_model_arrays(variable& v);

// The calibration of a run: first-at-risk index ry_main; risk-set groups (ngrp, age_low, age_up)
// and their observations (count4, xxcom, yycom, id_val); one error-model fit per group (acom,
// rsquare, rsquare_set); the calibrated exposures (zshat_depmain_po, zshat_depmainnew, and
// zshat_depmain compacted like the analysis filter, recounting nmain_new and j_main); the
// console lines; the calibrated-exposure file. Needs the failure times of the analysed subjects,
// the unfiltered copies of the main study with the scaled surrogates in zsdepmain_new, and the
// error model's data.
void zek(variable& v);

}  // namespace zek
