#pragma once
// Whether a risk-set group's error model is determined by its validation records: the rank test
// of its design (the surrogates of the exposures and the error-model covariates, with the
// intercept; calibration/design_rank.hpp) over the group's records, and over the group's records
// but one, for each of them. A design that fails either is refused at the error-model fit, with
// the cause in the user's terms, instead of leaving a singular solve to rounding: its
// coefficients would be whatever the solver made of it, and the variance of the calibration,
// whose refits leave out one record at a time, would meet the defect only after both fits.
#include <string>

#include "calibration/design_rank.hpp"
#include "data_model/variable.hpp"

namespace zek {

// What keeps group g's error model from being determined, from its count4(g) gathered
// observations in xxcom; `regular` where nothing does. `why` says it in the user's terms: which
// column does not vary, with its value in the file's unit, which columns are equal, proportional
// or a combination of others, and, where the design is regular but singular without one record
// (`resting_on`, its observation 1..count4(g); 0 otherwise), which record that is and that the
// coefficient rests on it alone; `defect` is the defect of the design, or of the design without
// that record.
struct error_model_design {
  bool regular = true;
  int resting_on = 0;
  std::string why;
  design_defect defect;
};
error_model_design test_error_model_design(const variable& v, int g);

// The rank test of the design of every group's observations pooled, taken once, when a message
// first needs it: where the validation study as a whole shows a group's defect too, pooling more
// failure times into each group cannot help.
class pooled_error_model_design {
 public:
  // What the validation study lacks where its pooled design is singular, or singular without one
  // of its records (what it needs then, and the pooled defect where it is not `group`, the
  // group's own); empty where it is regular without any one record.
  std::string study_lacks(const variable& v, const design_defect& group);

 private:
  bool tested_ = false;
  design_test test_;
};

// Why group g's error model cannot be fitted from its count4(g) usable observations: fewer than
// 2; fewer than its nex + ncov + 1 coefficients, or just as many (each coefficient resting on
// every record); a design that is not regular (test_error_model_design). `refused` is false where
// none holds. `study_lacks` is what the validation study lacks, for pooling_advice.
struct error_model_refusal {
  bool refused = false;
  int resting_on = 0;  // the design is regular but singular without this observation
  std::string why, study_lacks;
  // The cause, and for a design resting on one record that the error of its estimate cannot be
  // measured.
  std::string cause() const;
  // The message of the refusal: the group by its window and records, the cause and the advice.
  std::string text(const variable& v, int g) const;
};
error_model_refusal error_model_refusal_of(const variable& v, int g,
                                           pooled_error_model_design& pooled);

// Error-model column c (1..nex + ncov) of validation records as the user knows it: "the surrogate
// of exposure e (name)" or "covariate k" (with the Cox model's name of a covariate that has one).
std::string error_model_column_text(const variable& v, int c);

// Value `stored` of error-model column c (1..nex + ncov) as the file gives it: an exposure's
// surrogate or reference value as the reader's division by its unit leaves it
// (validation_file_value), a covariate's as read; written to fifteen digits, so that 1000000 shows
// as such.
std::string file_value_text(const variable& v, int c, double stored);

}  // namespace zek
