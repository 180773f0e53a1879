#include "analysis/zek_abmon.hpp"

#include "analysis/analysis_filter.hpp"
#include "analysis/exposure_summaries.hpp"
#include "analysis/report.hpp"
#include "analysis/study_files.hpp"
#include "analysis/variable.hpp"
#include "analysis/writer.hpp"

namespace zek::abmon {

void run(const run_identity& id) {
  variable v;
  v.pathname = id.pathname;
  v.procid = id.procid;

  allocvar(v);
  study_buffers buffers;
  buffers.allocate(v);
  v.outfile1 = 1011;

  read_small_files(v);
  read_main_study(v, buffers);

  // Ordering the subjects by exit time (sort_main_simple) comes here.

  say(FreeLine() << "The following results are for the naive cox method: ");

  // The exposure at a record is the window average of the surrogates as read.
  v.zs_depmain_po.copy_from(v.zs_depmain);
  cal_abmon_ave(v, v.month1, v.month, v.zs_depmain_po, v.zs_depmain, v.j_main);

  keep_prefilter_copies(v);
  filter_main_study(v);
  write_xsurrogate(v);
  if (v.nmain_new == 0)
    fail("no subject of the main study enters the analysis: no subject has its last record in the "
         "analysis period (period >= 1) with its exposure present (missing = 0), so there is "
         "nothing to fit");

  // Tie groups and failure times of the kept subjects (sort_main; a run without a failure time
  // stops there), then the uncorrected fit (naivecoxmethod), come here.

  // Refilling zsdepmain_new with the unaveraged surrogates for the calibration comes here.

  read_validation_study(v, buffers);

  // Ordering the validation subjects (sort_val), building the error-model arrays zt_depval and
  // zs_depval, the line announcing the ZEK method, the calibration (zek) and the corrected fit
  // (zekcoxmethod) come here.

  data_summary(v);

  buffers.release();
  deallocvar(v);
}

}  // namespace zek::abmon
