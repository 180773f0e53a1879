/*
 * Runs one study from its input files to the report as a fixed sequence of steps sharing one
 * `variable`. The main study is read, averaged and filtered, and an uncorrected Cox fit is made on
 * it; the validation study then feeds the calibration and the corrected fit. Later steps read what
 * earlier ones left in `v`, so their order matters.
 */
#include "analysis/zek_abmon.hpp"

#include "analysis/analysis_filter.hpp"
#include "analysis/exposure_summaries.hpp"
#include "analysis/report.hpp"
#include "analysis/writer.hpp"
#include "calibration/zek.hpp"
#include "cox/cox_fit.hpp"
#include "cox/ordering.hpp"

namespace zek::abmon {

void set_up(variable& v, study_buffers& buffers, const run_identity& id) {
  v.pathname = id.pathname;
  v.procid = id.procid;
  allocvar(v);
  buffers.allocate(v);
  v.outfile1 = 1011;
}

void prepare_main_study(variable& v, study_buffers& buffers) {
  read_small_files(v);
  read_main_study(v, buffers);

  sort_main_simple(v, v.nmain, v.nage_main);

  say(FreeLine() << "The following results are for the naive cox method: ");

  // The exposure at a record is the window average of the surrogates as read.
  v.zs_depmain_po.copy_from(v.zs_depmain);
  // Averages from the copy because the result overwrites zs_depmain; the calibration later needs
  // the values as read.
  cal_abmon_ave(v, v.month1, v.month, v.zs_depmain_po, v.zs_depmain, v.j_main);

  keep_prefilter_copies(v);
  filter_main_study(v);
  write_xsurrogate(v);
  if (v.nmain_new == 0)
    fail("no subject of the main study enters the analysis: no subject has its last record in the "
         "analysis period (period >= 1) with its exposure present (missing = 0), so there is "
         "nothing to fit");
}

void form_risk_sets(variable& v) {
  // Covers just the nmain_new subjects left by the filter, whereas the earlier sort took all
  // nmain.
  sort_main(v, v.nmain_new, v.nage_main);
  if (v.nfa == 0)
    fail("no failure time among the subjects in the analysis: no kept subject ends with an event, "
         "so there is no risk set to fit");
}

// Needs prepare_main_study first, which fills zs_depmain_po.
void prepare_validation_study(variable& v, study_buffers& buffers) {
  // The calibration starts from the surrogates before the window average.
  v.zsdepmain_new.copy_from(v.zs_depmain_po);

  read_validation_study(v, buffers);
  sort_val(v, v.nval, v.nage_val);
  build_error_model_arrays(v);
}

void run(const run_identity& id) {
  // Comes before any input is read, so a run that stops early leaves no earlier results under its
  // identifier.
  remove_earlier_outputs(
      id, {{"Output", ".txt"}, {"Output", ".csv"}, {"xsurrogate", ".dat"}, {"xhat", ".dat"}});
  variable v;
  study_buffers buffers;
  set_up(v, buffers, id);
  prepare_main_study(v, buffers);
  form_risk_sets(v);
  naivecoxmethod(v);

  prepare_validation_study(v, buffers);
  say(FreeLine() << "The following results are for the ZEK method: ");
  zek(v);
  zekcoxmethod(v);

  data_summary(v);

  buffers.release();
  deallocvar(v);
}

}  // namespace zek::abmon
