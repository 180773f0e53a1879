#include "frame/run_stages.hpp"

#include "data_model/exposure_summaries.hpp"
#include "frame/report.hpp"
#include "data_model/threads.hpp"
#include "calibration/error_model.hpp"
#include "cox/ordering.hpp"
#include "cox/risk_set_places.hpp"

namespace zek {

void set_up(variable& v, study_buffers& buffers, const run_identity& id,
            const program_profile& profile) {
  v.nthreads = threads_from_environment();
  remove_earlier_outputs(id, profile.outputs);
  v.pathname = id.pathname;
  v.procid = id.procid;
  // A file that is missing or cannot be read stops the run before any is read.
  check_input_files(v, profile.input);
  allocvar(v, profile.input);
  buffers.release();
  v.outfile1 = 1011;
  v.count4.fill(-1);
}

void read_studies_in_exit_order(variable& v, study_buffers& buffers,
                                const program_profile& profile,
                                const std::function<void(variable&)>& read) {
  read_small_files(v, profile.input);
  read_main_study(v, buffers, profile.input);
  prepare_validation_study(v, buffers, profile);
  if (read) read(v);
  // The event indicators served the subjects' events alone (del_main).
  v.bc_main.release();
  sort_main(v, v.nmain, v.nage_main, profile.cox);
  if (v.nfa == 0)
    fail(
        "no failure time in the main study: no subject ends with an event, so there is no risk "
        "set to fit");
  warn_of_empty_risk_set_places(v, count_risk_set_places(v, v.nmain));
}

void run_analysis(const run_identity& id, const program_profile& profile,
                  const analysis_stages& stages) {
  variable v;
  study_buffers buffers;
  set_up(v, buffers, id, profile);
  // One workspace for the run: the corrected fit reuses the risk sets the uncorrected fit built.
  cox_workspace cox;
  stages.uncorrected(v, buffers, cox);
  stages.calibration(v);
  stages.corrected(v, cox);
  data_summary(v, profile.report);
  buffers.release();
  deallocvar(v);
}

void summarise_surrogates(variable& v) {
  // The values as read move to zs_depmain_po, and zs_depmain receives the summaries in storage of
  // its own: no copy of the records is made.
  v.zs_depmain_po.take(v.zs_depmain);
  v.zs_depmain.allocate_like(v.zs_depmain_po);
  cumulative_summary(v, v.zs_depmain_po, v.zs_depmain);
}

void restore_surrogates(variable& v) {
  // Both hold each record's own values from here on, in one storage; the summaries stay with the
  // Cox input that was loaded from them.
  v.zs_depmain.share(v.zs_depmain_po);
}

void prepare_validation_study(variable& v, study_buffers& buffers, const program_profile& profile) {
  read_validation_study(v, buffers, profile.input);
  sort_val(v, v.nval, v.nage_val, profile.cox);
  build_error_model_arrays(v);
}

}  // namespace zek
