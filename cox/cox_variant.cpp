/*
 * Turns a program into the settings that the shared Cox routines read. The struct's member
 * defaults come first, then the values common to the programs other than zek_abmon, then each
 * program's own in the switch.
 */
#include "cox/cox_variant.hpp"

namespace zek {

cox_variant variant_of(cox_program p) {
  cox_variant v;
  v.program = p;
  // Returns with the member defaults, so changing a default in the struct changes this program
  // directly.
  if (p == cox_program::zek_abmon) return v;

  v.sort_main_orders = true;
  v.moves_abmon_flags = false;
  v.subjects_after_filter = false;
  v.returns_covariance = false;
  v.prints_test5 = false;
  switch (p) {
    case cox_program::zek_cum:
    case cox_program::zek_cum_imsl:
      v.likelihood_echo = cox_variant::likelihood_lines::value_only;
      break;
    case cox_program::zek_new:
      v.ties_listing = cox_variant::tie_lines::fixed_columns;
      v.skips_missing_code = true;
      v.likelihood_echo = cox_variant::likelihood_lines::none;
      v.derivative_echo = false;
      v.zbren_centre_on_guess = false;
      break;
    case cox_program::zek_timevarying:
      v.ties_listing = cox_variant::tie_lines::count_only;
      v.skips_missing_code = true;
      v.covariates_from_first_column = true;
      v.likelihood_echo = cox_variant::likelihood_lines::none;
      v.derivative_echo = false;
      v.zbren_centre_on_guess = false;
      v.zbren_information_always = true;
      v.fixed_start_and_bounds = true;
      v.information_always = true;
      break;
    // Already returned above; the case only completes the switch.
    case cox_program::zek_abmon:
      break;
  }
  return v;
}

}  // namespace zek
