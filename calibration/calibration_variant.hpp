#pragma once
// How the programs of the family differ in the shared error-model fits. The routines of
// calibration/ that depend on it take one of these, with no default, so that a program's behaviour
// is chosen by a value that its profile sets once.
namespace zek {

struct calibration_variant {
  // A risk-set group whose design is regular but singular without one of its records (a binary
  // covariate with one record of its rarer level) is fitted, with a warning that the coefficient
  // rests on that record alone and that its error is not in the standard errors (zek_new, whose
  // variance takes each record's estimating function at the group's own fit and never refits the
  // group without it). The other programs refuse it: their variance refits the group without each
  // record in turn, and that refit would not be determined.
  bool fits_coefficient_resting_on_one_record = false;
};

}  // namespace zek
