#pragma once
// How the programs of the family differ in the shared risk-set and Cox routines. Each routine of
// cox/ takes one of these as its last argument (zek_abmon's by default), so that a program's
// behaviour is chosen by a value, never by a copy of the routine.
namespace zek {

enum class cox_program { zek_abmon, zek_cum, zek_cum_imsl, zek_new, zek_timevarying };

struct cox_variant {
  cox_program program = cox_program::zek_abmon;

  // Ordering of the main study. sort_main orders the subjects itself before it forms the tie
  // groups (every program but zek_abmon, where sort_main_simple has ordered them earlier).
  bool sort_main_orders = false;
  // The record flags, the subjects' last-record flags and the residual-method block move with the
  // subjects (zek_abmon only; the other programs' data have none of them).
  bool moves_abmon_flags = true;

  // Console lines of the tie groups.
  enum class tie_lines { free_list, fixed_columns, count_only };
  tie_lines ties_listing = tie_lines::free_list;

  // The Cox input. A record whose first exposure is exactly -100.0 carries no exposure value and
  // stays out of the partial likelihood (zek_new, zek_timevarying).
  bool skips_missing_code = false;
  // The Cox covariates are columns 1..ncov of the covariate arrays, and the model dimension is
  // nex + ncov (zek_timevarying); otherwise columns ncove+1..ncove+ncovm, dimension nex + ncovm.
  bool covariates_from_first_column = false;
  // The partial likelihood runs over the subjects kept by the analysis filter (nmain_new), not
  // over all nmain (zek_abmon).
  bool subjects_after_filter = true;

  // Console echo of the evaluations.
  enum class likelihood_lines { three_lines, value_only, none };
  likelihood_lines likelihood_echo = likelihood_lines::three_lines;
  bool derivative_echo = true;  // "Gradient=" and "hessian=" lines

  // One-parameter fit: centre of the first bracket is xguess(1) (else 0.1); the information is
  // taken after every root search, whatever the zero finder's flag (zek_timevarying).
  bool zbren_centre_on_guess = true;
  bool zbren_information_always = false;

  // Several-parameter fit: the inverse information goes back to the caller and both drivers
  // print the covariance block (zek_abmon); the corrected driver prints "test5" and "betaes_zek="
  // (zek_abmon); fixed start 0.02, built-in bounds and print level 0 (zek_timevarying); the
  // information is evaluated after every optimizer run (zek_timevarying).
  bool returns_covariance = true;
  bool prints_test5 = true;
  bool fixed_start_and_bounds = false;
  bool information_always = false;
};

cox_variant variant_of(cox_program p);

// zek_abmon's behaviour, the default of every routine.
inline const cox_variant& abmon_variant() {
  static const cox_variant v{};
  return v;
}

}  // namespace zek
