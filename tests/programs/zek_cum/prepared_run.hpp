#pragma once
// A run of zek_cum taken from its input files through its stages up to the corrected fit, with the
// console captured: the main study read and ordered, the uncorrected fit on the cumulative summary
// of the surrogates (their own values restored afterwards), the validation study and the
// calibration. `load_corrected_input` then puts the calibrated exposures into the Cox input, as
// the corrected fit finds it.
#include <string>

#include "frame/run_stages.hpp"
#include "programs/zek_cum/profile.hpp"
#include "programs/zek_cum/zek_cum.hpp"
#include "tests/cox/cox_support.hpp"

namespace zek::test {

struct cum_run {
  variable v;
  study_buffers buffers;
  cox_workspace cox;
  ConsoleCapture console;

  cum_run(const std::string& dir, const std::string& id) {
    set_up(v, buffers, {dir, id}, cum::profile());
    cumulative_uncorrected_analysis(v, buffers, cox, cum::program());
    cumulative_calibration(v, cum::program());
  }

  void load_corrected_input() {
    v.zs_common.copy_from(v.zshat_depmain);
    v.covar_common.copy_from(v.covar_main);
  }
};

}  // namespace zek::test
