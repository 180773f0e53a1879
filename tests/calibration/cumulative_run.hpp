#pragma once
// A generated cohort of a program that summarises the calibrated exposures cumulatively (zek_cum,
// or zek_cum_imsl with its calibration flags), taken through the shared stages up to the corrected
// fit: the main study read and ordered with its tie groups and failure times, the validation
// study, the risk-set groups with their error models, and every record calibrated and summarised.
// The Cox input then holds the calibrated exposures, as the corrected fit finds it.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/profile.hpp"
#include "frame/run_stages.hpp"
#include "calibration/calibrate.hpp"
#include "calibration/error_model.hpp"
#include "calibration/group_lookup.hpp"
#include "tests/cox/cox_support.hpp"
#include "tools/gencohort.hpp"

namespace zek::test {

struct cumulative_run {
  TempDir dir;
  variable v;
  study_buffers buffers;
  const program_profile& profile;
  record_source records;

  // knobs: "name=value" texts of the generator; the profile's input layout must be that of the
  // knobs' format. `edit`, when given, changes the written files (in the run's directory, run "g")
  // before they are read. The records carry the calibration flag where the layout has it.
  cumulative_run(const std::vector<std::string>& knobs, const program_profile& p,
                 const std::function<void(const TempDir&)>& edit = nullptr)
      : profile(p) {
    gen::cohort_knobs k;
    for (const auto& a : knobs)
      if (!gen::set_knob(k, a)) throw std::runtime_error("unknown knob " + a);
    gen::write_cohort(dir.path(), "g", k);
    if (edit) edit(dir);
    ConsoleCapture quiet;
    set_up(v, buffers, {dir.path(), "g"}, profile);
    read_studies_in_exit_order(v, buffers, profile);
    risk_set_error_models(v, profile.calibration);
    records = main_study_records(v, profile.input.calibration_flag ? &v.useind : nullptr);
    calibrated_cumulative_exposures(v, group_lookup(v), v.acom, records, v.zshat_depmain_po,
                                    v.zshat_depmain);
    load_corrected_input();
  }

  // The Cox input of the corrected fit.
  void load_corrected_input() {
    v.zs_common.copy_from(v.zshat_depmain);
    v.covar_common.copy_from(v.covar_main);
  }
};

}  // namespace zek::test
