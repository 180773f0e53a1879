/*
 * Fixes the settings by which the shared input, Cox, variance and report code adapts to this
 * program, built once and read through a const reference.
 */
#include "programs/zek_abmon/profile.hpp"

#include "calibration/risk_set_groups.hpp"

namespace zek::abmon {

namespace {

program_profile make_profile() {
  program_profile p;
  p.outputs = {{"Output", ".txt"}, {"Output", ".csv"}, {"xsurrogate", ".dat"}, {"xhat", ".dat"}};
  p.input.parameters = run_parameters_with_window();
  // The same code zek passes when it gathers validation observations, so input and calibration
  // agree on what counts as missing.
  p.input.validation_missing_code = kValidationMissingCode;
  p.input.derive_counts = derive_counts_keeping_shared_covariates;
  p.input.record_flags = true;
  p.input.residual_block = true;
  p.input.validation_first_at_risk = false;
  p.input.failure_time_tie_groups = false;

  p.cox.moves_record_flags = true;
  p.cox.subjects_after_filter = true;
  p.cox.likelihood_echo = cox_variant::likelihood_lines::three_lines;
  p.cox.returns_covariance = true;
  p.cox.prints_test5 = true;

  p.variance.diagnostics = true;
  p.variance.returns_covariance = true;

  p.report.header = report_variant::design::window_average;
  p.report.counts_after_filter = true;
  p.report.record_noun = "person-time";
  return p;
}

}  // namespace

const program_profile& profile() {
  // Built on the first call; later calls return the same object, so the reference stays valid
  // until the program exits.
  static const program_profile p = make_profile();
  return p;
}

}  // namespace zek::abmon
