#pragma once
// Whether a risk-set group's error model is determined by its validation records: the rank test
// of its design (the surrogates of the exposures and the error-model covariates, with the
// intercept; calibration/design_rank.hpp) over the group's records, and over the group's records
// but one, for each of them. A design that fails either stops the run at the error-model fit,
// with the cause in the user's terms, instead of leaving a singular solve to rounding: its
// coefficients would be whatever the solver made of it, and the variance of the calibration,
// whose refits leave out one record at a time, would meet the defect only after both fits.
#include <string>

#include "calibration/design_rank.hpp"
#include "data_model/variable.hpp"

namespace zek {

// What keeps group g's error model from being determined, from its count4(g) gathered
// observations in xxcom; `regular` where nothing does. `why` says it in the user's terms: which
// column does not vary, with its value in the file's unit, which columns are equal, proportional
// or a combination of others, and, where the design is regular but singular without one record,
// which record that is; `defect` is the defect of the design, or of the design without that
// record.
struct error_model_design {
  bool regular = true;
  std::string why;
  design_defect defect;
};
error_model_design test_error_model_design(const variable& v, int g);

// Stops the run where group g's design is not regular (test_error_model_design), with a message
// naming the group, its window and the cause (group_cannot_be_fitted), and, where the validation
// study as a whole shows the defect too (every group's observations pooled), what records it
// needs, since pooling more failure times into each group cannot help then. Needs count4(g) to be
// at least nex + ncov + 2: the callers refuse groups with fewer records first.
void require_regular_error_model(const variable& v, int g);

// Error-model column c (1..nex + ncov) of validation records as the user knows it: "the surrogate
// of exposure e (name)" or "covariate k" (with the Cox model's name of a covariate that has one).
std::string error_model_column_text(const variable& v, int c);

// Value `stored` of error-model column c (1..nex + ncov) as the file gives it: an exposure's
// surrogate or reference value as the reader's division by its unit leaves it
// (validation_file_value), a covariate's as read; written to fifteen digits, so that 1000000 shows
// as such.
std::string file_value_text(const variable& v, int c, double stored);

}  // namespace zek
