/*
 * Fills a program_profile with this program's settings for the shared stages; a field not set here
 * keeps its default. profile() builds it on the first call and returns a reference to that same
 * constant object ever after, so callers may hold the reference.
 */
#include "programs/zek_cum/profile.hpp"

#include "calibration/risk_set_groups.hpp"

namespace zek::cum {

namespace {

program_profile make_profile() {
  program_profile p;
  p.input.parameters = run_parameters_without_window();
  p.input.validation_missing_code = kValidationMissingCode;
  p.input.derive_counts = derive_counts_dropping_shared_covariates;

  p.cox.sort_main_orders = true;
  p.cox.likelihood_echo = cox_variant::likelihood_lines::value_only;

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

}  // namespace zek::cum
