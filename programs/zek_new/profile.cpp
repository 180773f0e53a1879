/*
 * Fills the settings that steer the shared stages for exposures used as read, grouped by the stage
 * that takes them: input, calibration, Cox fit, variance and report. profile() builds them on the
 * first call and returns the same constant object ever after.
 */
#include "programs/zek_new/profile.hpp"

#include "calibration/risk_set_groups.hpp"
#include "cox/partial_likelihood.hpp"

namespace zek::new_ {

namespace {

program_profile make_profile() {
  program_profile p;
  p.input.parameters = run_parameters_without_window();
  p.input.derive_counts = derive_counts_dropping_shared_covariates;
  p.input.summary_copies = false;
  p.input.validation_missing_code = kValidationMissingCode;
  // The same code that failure_time_prediction leaves in records it does not calibrate, so both
  // kinds of missing exposure look alike.
  p.input.main_missing_code = kMissingExposureCode;

  p.calibration.fits_coefficient_resting_on_one_record = true;

  p.cox.sort_main_orders = true;
  p.cox.ties_listing = cox_variant::tie_lines::fixed_columns;
  // Needed because the calibration leaves the missing code in every record off a failure time;
  // without the skip, that code would enter the partial likelihood as an exposure.
  p.cox.skips_missing_code = true;
  p.cox.propagates_derivatives = true;
  p.cox.likelihood_echo = cox_variant::likelihood_lines::none;
  p.cox.derivative_echo = false;
  p.cox.zbren_centre_on_guess = false;

  p.variance.leave_one_out = false;
  p.variance.clear_constant_derivatives_each_call = false;

  p.report.header = report_variant::design::exposure_as_read;
  p.report.design_counts_error_model_covariates = true;
  p.report.residual_purpose = "to adjust for confounding.";
  p.report.record_noun = "person-year";
  return p;
}

}  // namespace

const program_profile& profile() {
  static const program_profile p = make_profile();
  return p;
}

}  // namespace zek::new_
