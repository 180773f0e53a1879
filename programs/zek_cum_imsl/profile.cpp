/*
 * Fills the settings that steer the shared cumulative stages, among them the replacement fit
 * cox_bcoah. profile() builds them on the first call and returns the same constant object ever
 * after.
 */
#include "programs/zek_cum_imsl/profile.hpp"

#include "calibration/risk_set_groups.hpp"
#include "programs/zek_cum_imsl/cox_bcoah.hpp"

namespace zek::cum_imsl {

namespace {

program_profile make_profile() {
  program_profile p;
  // The two .dat entries are the exposure files, so they go with writes_exposure_files being true
  // in program().
  p.outputs = {{"Output", ".txt"}, {"Output", ".csv"}, {"xsurrogate", ".dat"}, {"xhat", ".dat"}};
  p.input.parameters = run_parameters_without_window();
  p.input.validation_missing_code = kValidationMissingCode;
  p.input.derive_counts = derive_counts_dropping_shared_covariates;
  p.input.calibration_flag = true;
  p.input.coefficient_bounds = false;

  p.cox.sort_main_orders = true;
  // Goes with calibration_flag above: sorting reorders the subjects, and a flag left behind would
  // then apply to another subject's record.
  p.cox.moves_calibration_flag = true;
  p.cox.likelihood_echo = cox_variant::likelihood_lines::value_only;
  p.cox.several_coefficient_fit = cox_bcoah;

  p.report.header = report_variant::design::cumulative_summary;
  p.report.residual_purpose = "for the dimension reduction.";
  p.report.record_noun = "person-year";
  return p;
}

}  // namespace

const program_profile& profile() {
  static const program_profile p = make_profile();
  return p;
}

}  // namespace zek::cum_imsl
