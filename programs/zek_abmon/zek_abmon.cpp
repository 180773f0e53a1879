#include "programs/zek_abmon/zek_abmon.hpp"

#include "data_model/exposure_summaries.hpp"
#include "frame/report.hpp"
#include "frame/run_stages.hpp"
#include "data_model/writer.hpp"
#include "cox/cox_fit.hpp"
#include "cox/ordering.hpp"
#include "cox/risk_set_places.hpp"
#include "programs/zek_abmon/analysis_filter.hpp"
#include "programs/zek_abmon/calibration.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_abmon/score_derivative.hpp"
#include "variance/zek_sderror.hpp"

namespace zek::abmon {

void set_up(variable& v, study_buffers& buffers, const run_identity& id) {
  zek::set_up(v, buffers, id, profile());
}

void prepare_main_study(variable& v, study_buffers& buffers) {
  read_small_files(v, profile().input);
  read_main_study(v, buffers, profile().input);
  zek::prepare_validation_study(v, buffers, profile());

  sort_main_simple(v, v.nmain, v.nage_main, profile().cox);

  say(FreeLine() << "The following results are for the naive cox method: ");

  // The exposure at a record is the window average of the surrogates as read, which move to
  // zs_depmain_po.
  v.zs_depmain_po.take(v.zs_depmain);
  v.zs_depmain.allocate_like(v.zs_depmain_po);
  cal_abmon_ave(v, v.month1, v.month, v.zs_depmain_po, v.zs_depmain, v.j_main);

  keep_prefilter_copies(v);
  filter_main_study(v);
  // The event indicators served the subjects' events alone (del_main), which the filter kept.
  v.bc_main.release();
  v.bcmain_new.release();
  write_xsurrogate(v);
  if (v.nmain_new == 0)
    fail(
        "no subject of the main study enters the analysis: no subject has its last record in the "
        "analysis period (period >= 1) with its exposure present (missing = 0), so there is "
        "nothing to fit");
}

void form_risk_sets(variable& v) {
  sort_main(v, v.nmain_new, v.nage_main, profile().cox);
  if (v.nfa == 0)
    fail(
        "no failure time among the subjects in the analysis: no kept subject ends with an event, "
        "so there is no risk set to fit");
  // A record that the filter left out fills its place: the flags, not the age, left the subject
  // out of that risk set.
  const Array<int, 1> file_subject = subjects_in_analysis(v);
  warn_of_empty_risk_set_places(
      v, count_risk_set_places(v, v.nmain_new, v.agemain_new, v.jmain_new, &file_subject));
}

void restore_calibration_surrogates(variable& v) {
  // One storage for both.
  v.zsdepmain_new.share(v.zs_depmain_po);
}

void zek_sderror(variable& v, const View<double, 1>& bval, const View<double, 1>& st_error,
                 const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
                 const View<double, 2>& covmatrix, cox_workspace& fit) {
  const cox_variant& cox = profile().cox;
  zek::zek_sderror(v, bval, st_error, st_errors, st_errors1, covmatrix, fit, cox,
                   profile().variance, [&](const View<double, 2>& g) {
                     gzekscore_para(v, v.ngrp, bval, g, cox, error_model_directions(v, v.ngrp),
                                    &fit);
                   });
}

void corrected_fit(variable& v, cox_workspace& cox) {
  zekcoxmethod(v, cox, zek_sderror, profile().cox);
}

void run(const run_identity& id) {
  run_analysis(id, profile(),
               {[](variable& v, study_buffers& buffers, cox_workspace& cox) {
                  prepare_main_study(v, buffers);
                  form_risk_sets(v);
                  naivecoxmethod(v, cox, profile().cox);
                  // The averaged surrogates live on in the Cox input alone, until the corrected
                  // fit loads its own.
                  v.zs_depmain.release();
                },
                [](variable& v) {
                  restore_calibration_surrogates(v);
                  say(FreeLine() << "The following results are for the ZEK method: ");
                  zek(v);
                  // The unfiltered calibrated values and averages went into zshat_depmain and the
                  // file "xhat"; the score derivative recalibrates in a stream of its own.
                  v.zshat_depmain_po.release();
                  v.zshat_depmainnew.release();
                },
                corrected_fit});
}

}  // namespace zek::abmon
