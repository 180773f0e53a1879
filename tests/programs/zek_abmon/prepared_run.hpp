#pragma once
// A run of zek_abmon taken from its input files through the order of the analysis up to the
// corrected fit: the main study read, ordered, window-averaged and filtered, the tie groups and
// failure times, the validation study, and the calibration; the Cox input then holds the
// calibrated exposures, as the corrected fit finds it. The run's directory must be writable (the
// calibration writes its exposure file there).
#include <string>

#include "programs/zek_abmon/calibration.hpp"
#include "programs/zek_abmon/zek_abmon.hpp"

namespace zek::test {

struct prepared_run {
  variable v;
  study_buffers buffers;

  prepared_run(const std::string& dir, const std::string& id) {
    abmon::set_up(v, buffers, {dir, id});
    abmon::prepare_main_study(v, buffers);
    abmon::form_risk_sets(v);
  }

  // The calibration, with the scaled surrogates as read in place of their window averages.
  void calibrate() {
    abmon::restore_calibration_surrogates(v);
    abmon::zek(v);
  }

  // The Cox input of the corrected fit.
  void load_corrected_input() {
    v.zs_common.copy_from(v.zshat_depmain);
    v.covar_common.copy_from(v.covar_main);
  }
};

}  // namespace zek::test
