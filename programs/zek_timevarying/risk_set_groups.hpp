#pragma once
// zek_timevarying's risk-set groups. The first subject at risk and the pooling of failure times
// into groups are the family's (calibration/risk_set_groups.hpp); what differs here is the
// gathering (the missing code -100.0, the first exposure's observations kept apart for the
// moments and their covariance), the cross-covariance switch and the count line.
#include "programs/zek_timevarying/variable.hpp"

namespace zek::timevarying {

// The missing code of this program's validation records, tested exactly on the first exposure's
// stored (scaled) reference and surrogate values.
inline constexpr double kValidationMissingCode = -100.0;

// slp = 1.0 when ismodel = 2; otherwise slp keeps the value it has (0.0 from the start of the
// run).
void set_cross_covariance_switch(variable& v);

// Gathers, for every group g = 1..ngrp, the validation records whose age lies in the closed
// window age_low(g)..age_up(g) (of subjects whose exit time is not before age_low(g)) and whose
// first exposure carries no missing code, in subject order, then record order: count4(g),
// xxcom(., g, .), yycom(., g, .), id_val(., g), and exposure 1 apart in xcom(., g) and ycom(., g);
// cntcom a copy of count4. id_val is 0 and count4 -1 in the slots no group fills. Needs the
// windows (ascending, disjoint) and the validation study laid out (zt_depval, zs_depval).
void gather_observations(variable& v);

// The line "count4=" with the counts of groups 1..ngrp.
void print_group_counts(const variable& v);

}  // namespace zek::timevarying
