#pragma once
// Risk-set groups: the distinct failure times pooled, in ascending order, into consecutive runs
// that each hold at least `groupnum` validation records at their failure times, and the usable
// validation observations gathered in each group's age window for its error-model fit.
#include <string>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"

namespace zek {

// The missing code of a validation record, tested on the first exposure's stored (scaled)
// reference and surrogate values: -1.0 (every program but zek_timevarying, which has its own).
inline constexpr double kValidationMissingCode = -1.0;

// For each failure time j = 1..nfa: the first of the subjects 1..n, in ascending exit time t,
// whose exit time is at least tf(j), or n + 1 when none is; every other entry of ry is 0.
void first_at_risk(const Array<double, 1>& t, int n, const Array<double, 1>& tf, int nfa,
                   Array<int, 1>& ry);

// Sets ngrp, age_low and age_up from tf(1..nfa) and the validation ages: a group closes at the
// failure time at which the validation records whose age equals one of its failure times reach
// groupnum (records carrying the missing code count too); a tail of failure times that never
// reaches it joins the last closed group, or forms the only group. No failure time, no group.
void form_risk_set_groups(variable& v);

// Gathers, for every group g = 1..ngrp, the validation records whose age lies in the closed
// window age_low(g)..age_up(g) (of subjects whose exit time is not before age_low(g)) and whose
// first exposure carries no missing code (its reference or surrogate exactly missing_code): count4,
// and xxcom, yycom, id_val in subject order, then record order. id_val is 0 past count4(g) and
// count4 is -1 past ngrp.
void gather_validation_observations(variable& v, double missing_code);

// Warns where no run of failure times reaches groupnum validation records at its ages (groupnum
// 1 or more), so that the one group spans every failure time and its error model is that of the
// whole validation study: its usable records (those gather_validation_observations takes, with
// `missing_code`) and subjects, their ages, and the failure times before or after those ages,
// which the group calibrates beyond its records. A group that closed is ordinary, also where
// missing codes leave it fewer usable records than groupnum. Call once the groups are fitted.
void warn_of_only_group(const variable& v, double missing_code);

// "risk-set group g (failure times a to b)": group g by its window.
std::string risk_set_group_text(const variable& v, int g);

// "record r (age a) of validation subject id": observation m of group g (1..count4(g)), found by
// its values among the records of its subject in the group's window; "validation subject id" when
// none holds them.
std::string validation_observation_text(const variable& v, int g, int m);

// A surrogate or reference value of exposure e as the validation file gives it, from the value
// stored, which the reader divided by exunit(e): of the doubles next to the stored value times the
// unit, the one of the shortest text whose division by the unit gives the stored value.
double validation_file_value(const variable& v, int e, double stored);

// The value of observation m of group g that is largest in magnitude, among the regressors xxcom
// (the surrogates of the exposures, then the covariates) and the responses yycom (the reference
// values), as the error models take them: what it is ("surrogate of exposure 1", "covariate c",
// "reference value of exposure e") and its value, a surrogate or reference value as the file
// gives it (validation_file_value).
struct observation_value {
  std::string name;
  double value = 0.0, in_file = 0.0;
  bool covariate = false;  // a covariate, which has no unit in the files to check
};
// What to check of a value: ". Check this value of the covariate." or ". Check this value and the
// exposure's unit."
std::string value_advice(bool covariate);
observation_value largest_observation_value(const variable& v, int g, int m);
// "surrogate of exposure 1 is x", "covariate c is x", "reference value of exposure e is x": the
// largest value of observation m of group g as the file gives it.
std::string largest_observation_value_text(const variable& v, int g, int m);

// The value largest in magnitude among the usable validation observations of every group, as the
// error models take them (the first in group and observation order of equal ones): "the reference
// value of exposure 1 at record 3 (age 42) of validation subject 1001, in risk-set group 2 (failure
// times 40 to 44), 1e+300", with the value as the file gives it; empty when no group has an
// observation.
// `covariate`, when given, is told whether the value is a covariate's.
std::string largest_validation_value_text(const variable& v, bool* covariate = nullptr);

// Where the usable validation records of all the groups together are fewer than `needed`, what
// the validation study lacks (pooling failure times cannot make a group larger than them all);
// else empty.
std::string study_lacks_records(const variable& v, int needed);

// What ends the message of a group that cannot be fitted: what the validation study lacks, where
// `study_lacks` says so (the defect holds over every group's records pooled); else the run
// parameter that pools more failure times into each group, for every group, the last included
// (a larger groupnum partitions the failure times anew). Begins with a blank.
std::string pooling_advice(const variable& v, const std::string& study_lacks);

// "risk-set group g (failure times a to b) has n usable validation records: <why>.": what keeps
// group g's fit from being made from its count4(g) usable validation records.
std::string group_fit_text(const variable& v, int g, const std::string& why);

// Stops the run because group g's fit cannot be made from its count4(g) usable validation
// records, for the reason `why`: the message is group_fit_text's, ending with pooling_advice.
[[noreturn]] void group_cannot_be_fitted(const variable& v, int g, const std::string& why,
                                         const std::string& study_lacks);

}  // namespace zek
