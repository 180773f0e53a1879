#pragma once
// A generated cohort in zek_new's format taken to where its corrected fit starts: the main study
// read and ordered, its tie groups and failure times formed; the validation study read and
// ordered; the calibration; and the Cox input holding the calibrated exposures.
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/run_stages.hpp"
#include "calibration/error_model.hpp"
#include "calibration/risk_set_groups.hpp"
#include "cox/cox_variant.hpp"
#include "programs/zek_new/failure_time_calibration.hpp"
#include "programs/zek_new/profile.hpp"
#include "programs/zek_new/zek_new.hpp"
#include "tests/cox/cox_support.hpp"
#include "tools/gencohort.hpp"

namespace zek::test {

struct new_run {
  TempDir dir;
  variable v;
  study_buffers buffers;
  cox_variant var = new_::profile().cox;

  explicit new_run(const std::vector<std::string>& knobs) {
    gen::cohort_knobs k;
    for (const auto& a : knobs)
      if (!gen::set_knob(k, a)) throw std::runtime_error("unknown knob " + a);
    k.format = gen::input_format::zek_new;
    gen::write_cohort(dir.path(), "n", k);
    ConsoleCapture quiet;
    set_up(v, buffers, {dir.path(), "n"}, new_::profile());
    read_studies_in_exit_order(v, buffers, new_::profile());
    new_::zek(v);
    load_corrected_input();
  }

  // Surrogates that carry the missing code: the first exposure of every fifth subject's last
  // record (cases' among them) and of every seventh subject's first record; the calibration is
  // taken again (those records keep the code) and loaded as the corrected fit's input.
  void code_surrogates() {
    for (int i = 1; i <= v.nmain; i += 5) v.zs_depmain(i, v.j_main(i), 1) = -100.0;
    for (int i = 3; i <= v.nmain; i += 7) v.zs_depmain(i, 1, 1) = -100.0;
    new_::calibrate_at_failure_times(v);
    load_corrected_input();
  }

  void load_corrected_input() {
    v.zs_common.copy_from(v.zshat_depmain);
    v.covar_common.copy_from(v.covar_main);
  }
};

}  // namespace zek::test
