/*
 * Fills one settings record with this program's choices for input, Cox model and report, and hands
 * out that single record by reference.
 */
#include "programs/zek_timevarying/profile.hpp"

#include "programs/zek_timevarying/risk_set_groups.hpp"

namespace zek::timevarying {

namespace {

program_profile make_profile() {
  program_profile p;
  p.input.parameters = run_parameters_one_covariate_count();
  p.input.derive_counts = derive_counts_one_covariate_count;
  p.input.starting_values = false;
  p.input.coefficient_bounds = false;
  p.input.moment_calibration = true;
  p.input.covariance_structure_file = true;
  p.input.validation_first_at_risk = false;
  p.input.tie_group_exit_times = true;
  // The constant that gather_observations also passes to the gathering, so input handling and
  // gathering share one code.
  p.input.validation_missing_code = kValidationMissingCode;

  p.cox.sort_main_orders = true;
  p.cox.ties_listing = cox_variant::tie_lines::count_only;
  p.cox.skips_missing_code = true;
  p.cox.propagates_derivatives = true;
  // The covariates occupy columns 1..ncov, with no separate set for the error model ahead of them.
  p.cox.covariates_from_first_column = true;
  p.cox.likelihood_echo = cox_variant::likelihood_lines::none;
  p.cox.derivative_echo = false;
  p.cox.zbren_centre_on_guess = false;
  p.cox.zbren_information_always = true;
  p.cox.fixed_start_and_bounds = true;
  p.cox.information_always = true;

  p.report.header = report_variant::design::cumulative_average_classical;
  p.report.design_counts_error_model_covariates = true;
  p.report.residual_purpose = "for the dimension reduction.";
  p.report.record_noun = "person-year";
  p.report.risk_set_rows_show_covariates = true;
  return p;
}

}  // namespace

const program_profile& profile() {
  // Built on the first call; C++ makes this initialisation safe between threads, and the reference
  // stays valid until the program ends.
  static const program_profile p = make_profile();
  return p;
}

}  // namespace zek::timevarying
