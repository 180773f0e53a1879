#pragma once
// A generated cohort taken to where zek_new's corrected fit starts: the main study read with the
// exposures as read (a window of one record, no record flags, every subject in the analysis),
// ordered, its tie groups and failure times formed; the validation study read and ordered; the
// shared risk-set groups and error-model fits over all main-study subjects; the calibration at
// the failure times; and the Cox input holding the calibrated exposures.
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/zek_abmon.hpp"
#include "calibration/error_model.hpp"
#include "calibration/risk_set_groups.hpp"
#include "cox/cox_variant.hpp"
#include "programs/zek_new/failure_time_calibration.hpp"
#include "tests/cox/cox_support.hpp"
#include "tools/gencohort.hpp"

namespace zek::test {

struct new_run {
  TempDir dir;
  variable v;
  study_buffers buffers;
  cox_variant var = variant_of(cox_program::zek_new);

  explicit new_run(const std::vector<std::string>& knobs) {
    gen::cohort_knobs k;
    for (const auto& a : knobs)
      if (!gen::set_knob(k, a)) throw std::runtime_error("unknown knob " + a);
    k.month = 1;
    k.month1 = 1;
    k.p_period0 = 0.0;
    k.p_missing = 0.0;
    gen::write_cohort(dir.path(), "n", k);
    ConsoleCapture quiet;
    abmon::set_up(v, buffers, {dir.path(), "n"});
    abmon::prepare_main_study(v, buffers);
    if (v.nmain_new != v.nmain) throw std::runtime_error("a subject left the analysis");
    abmon::form_risk_sets(v);
    abmon::prepare_validation_study(v, buffers);
    first_at_risk(v.t_main, v.nmain, v.tf, v.nfa, v.ry_main);
    form_risk_set_groups(v);
    gather_validation_observations(v);
    fit_error_models(v, fit_quality::squared_correlation, false);
    new_::calibrate_at_failure_times(v);
    load_corrected_input();
  }

  void load_corrected_input() {
    v.zs_common.copy_from(v.zshat_depmain);
    v.covar_common.copy_from(v.covar_main);
  }
};

}  // namespace zek::test
