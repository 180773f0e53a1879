#pragma once
// How the programs of the family differ in the shared risk-set and Cox routines. Each routine of
// cox/ takes one of these, with no default, so that a program's behaviour is chosen by a value
// that its profile sets once, never by a copy of the routine. The comments say which programs take
// which value; the values themselves live in each program's profile.
#include <functional>
#include <optional>

#include "data_model/array.hpp"

namespace zek {

struct variable;
struct cox_variant;
class cox_workspace;

// Where a fit of several coefficients ended short of the maximum of the partial likelihood after
// Newton steps on its coefficients scaled to unit spread (cox/fit_end.hpp): the coefficient
// farthest from it, and how far, in its standard errors (the Newton step there).
struct short_of_maximum {
  int coefficient = 0;
  double steps = 0.0;
};

// The box a fit searched within: coefficient i between lower(i) and upper(i). A fit without bounds
// (the one-parameter zero finder) leaves both arrays empty. The bounds are those of the files
// xlowbound and xupbound, or the fit's own, which no file sets (fixed_by_fit: zek_cum_imsl's fit,
// and the optimizer's fit with fixed start and bounds, zek_timevarying): what the user can do about
// a coefficient on its bound differs. A fit that ended short of the maximum within it says where.
struct coefficient_box {
  Array<double, 1> lower{"lower_bound"}, upper{"upper_bound"};
  bool fixed_by_fit = false;
  std::optional<short_of_maximum> short_of;
};

// A fit of two or more coefficients on the Cox input: sets ifail (0 success, 1 failure), writes
// st_error only on success, fills `box` with the bounds it searched within, and returns whether
// betaes holds an estimate. A fit that ends without one leaves betaes as the caller created it,
// and the report shows the fit as not available. Its evaluations go through the run's workspace
// (cox_workspace::begin_fit first), whose first one, at the fit's start, is the check of the data.
using coefficient_fit_step = std::function<bool(
    variable& v, int nd, const View<double, 1>& betaes, const View<double, 1>& st_error, int& ifail,
    coefficient_box& box, cox_workspace& ws, const cox_variant& var)>;

struct cox_variant {
  // Ordering of the main study. sort_main orders the subjects itself before it forms the tie
  // groups (every program but zek_abmon, where sort_main_simple has ordered them earlier).
  bool sort_main_orders = false;
  // The record flags, the subjects' last-record flags and the residual-method block move with the
  // subjects (zek_abmon only; the other programs' data have none of them).
  bool moves_record_flags = false;
  // The per-record calibration flag moves with the subjects (zek_cum_imsl).
  bool moves_calibration_flag = false;

  // Console lines of the tie groups: both lines, the failure times in free format (zek_abmon,
  // zek_cum, zek_cum_imsl); in fixed columns (zek_new); the count alone (zek_timevarying).
  enum class tie_lines { free_list, fixed_columns, count_only };
  tie_lines ties_listing = tie_lines::free_list;

  // The Cox input. A record whose first exposure is exactly -100.0 carries no exposure value and
  // stays out of the partial likelihood, and a case whose last record it is stays out of its tie
  // group's event count (left_out_of_likelihood) (zek_new, zek_timevarying).
  bool skips_missing_code = false;
  // The Cox covariates are columns 1..ncov of the covariate arrays, and the model dimension is
  // nex + ncov (zek_timevarying); otherwise columns ncove+1..ncove+ncovm, dimension nex + ncovm.
  bool covariates_from_first_column = false;
  // Minus the score and the information come from forward propagation of derivatives through the
  // partial likelihood (zek_new, zek_timevarying) instead of the hand-derived risk-set sums: the
  // same quantities, rounded differently.
  bool propagates_derivatives = false;
  // The partial likelihood runs over the subjects kept by the analysis filter (nmain_new), not
  // over all nmain (zek_abmon).
  bool subjects_after_filter = false;

  // Console echo of the evaluations: three lines per value (zek_abmon), the "-2Log L=" line
  // alone (zek_cum, zek_cum_imsl), nothing (zek_new, zek_timevarying); and the "Gradient=" and
  // "hessian=" lines (every program but zek_new and zek_timevarying).
  enum class likelihood_lines { three_lines, value_only, none };
  likelihood_lines likelihood_echo = likelihood_lines::three_lines;
  bool derivative_echo = true;

  // One-parameter fit: centre of the first bracket is xguess(1) (zek_abmon, zek_cum,
  // zek_cum_imsl), else 0.1; the information is taken after every root search, whatever the zero
  // finder's flag (zek_timevarying).
  bool zbren_centre_on_guess = true;
  bool zbren_information_always = false;

  // Several-parameter fit: the inverse information goes back to the caller and both drivers
  // print the covariance block (zek_abmon); the corrected driver prints "test5" and "betaes_zek="
  // (zek_abmon); fixed start 0.02, built-in bounds and print level 0 (zek_timevarying); the
  // information is evaluated after every optimizer run (zek_timevarying).
  bool returns_covariance = false;
  bool prints_test5 = false;
  bool fixed_start_and_bounds = false;
  bool information_always = false;
  // The several-parameter fit itself: empty, the optimizer within the bounds read (every program
  // but zek_cum_imsl); set, the program's own fit in its place (zek_cum_imsl: a bound-constrained
  // Newton fit within fixed bounds, which may end without an estimate).
  coefficient_fit_step several_coefficient_fit;
};

}  // namespace zek
