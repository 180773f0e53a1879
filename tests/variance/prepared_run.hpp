#pragma once
// A run of zek_abmon taken from its input files through the order of the analysis up to the
// corrected fit: the main study read, ordered, window-averaged and filtered, the tie groups and
// failure times, the validation study, and the calibration; the Cox input then holds the
// calibrated exposures, as the corrected fit finds it. The run's directory must be writable (the
// calibration writes its exposure file there).
#include <string>

#include "analysis/analysis_filter.hpp"
#include "analysis/exposure_summaries.hpp"
#include "analysis/study_files.hpp"
#include "analysis/variable.hpp"
#include "analysis/writer.hpp"
#include "calibration/zek.hpp"
#include "cox/ordering.hpp"

namespace zek::test {

struct prepared_run {
  variable v;
  study_buffers buffers;

  prepared_run(const std::string& dir, const std::string& id) {
    v.pathname = dir;
    v.procid = id;
    allocvar(v);
    buffers.allocate(v);
    read_small_files(v);
    read_main_study(v, buffers);
    sort_main_simple(v, v.nmain, v.nage_main);
    v.zs_depmain_po.copy_from(v.zs_depmain);
    cal_abmon_ave(v, v.month1, v.month, v.zs_depmain_po, v.zs_depmain, v.j_main);
    keep_prefilter_copies(v);
    filter_main_study(v);
    sort_main(v, v.nmain_new, v.nage_main);
  }

  // The calibration, with the scaled surrogates as read in place of their window averages.
  void calibrate() {
    v.zsdepmain_new.copy_from(v.zs_depmain_po);
    read_validation_study(v, buffers);
    sort_val(v, v.nval, v.nage_val);
    build_error_model_arrays(v);
    zek(v);
  }

  // The Cox input of the corrected fit.
  void load_corrected_input() {
    v.zs_common.copy_from(v.zshat_depmain);
    v.covar_common.copy_from(v.covar_main);
  }
};

}  // namespace zek::test
