/*
 * Runs the cumulative-exposure analysis as three stages handed to run_analysis: an uncorrected Cox
 * fit, the calibration and a corrected Cox fit. The stages pass their results on through the one
 * data model, so the order matters: the calibration leaves the error-model coefficients and
 * calibrated exposures there before the corrected fit starts. That fit's standard errors come back
 * into this code through nested callbacks, which end in the score derivative with respect to the
 * error-model parameters.
 */
#include "frame/cumulative_stages.hpp"

#include "data_model/exposure_files.hpp"
#include "frame/report.hpp"
#include "frame/run_stages.hpp"
#include "data_model/writer.hpp"
#include "calibration/calibrate.hpp"
#include "calibration/error_model.hpp"
#include "calibration/group_lookup.hpp"
#include "cox/cox_fit.hpp"
#include "variance/cumulative_score.hpp"
#include "variance/zek_sderror.hpp"

namespace zek {

namespace {

// The calibration and the score derivative both take their records from here, so the two agree on
// which records are calibrated. The null pointer stands for a program without per-record flags.
record_source calibrated_records(const variable& v, const cumulative_program& p) {
  return main_study_records(v, p.profile.input.calibration_flag ? &v.useind : nullptr);
}

}  // namespace

void cumulative_uncorrected_analysis(variable& v, study_buffers& buffers, cox_workspace& cox,
                                     const cumulative_program& p) {
  read_studies_in_exit_order(v, buffers, p.profile);
  say(FreeLine() << "The following results are for the naive cox method: ");
  summarise_surrogates(v);
  // Written before restore_surrogates, so the file shows zs_depmain as it stands for the
  // uncorrected fit.
  if (p.writes_exposure_files) write_exposure_file(v, "xsurrogate", v.zs_depmain, v.nmain);
  naivecoxmethod(v, cox, p.profile.cox);
  restore_surrogates(v);
}

void cumulative_calibration(variable& v, const cumulative_program& p) {
  say(FreeLine() << "The following results are for the ZEK method: ");
  cumulative_zek(v, p);
}

void cumulative_zek(variable& v, const cumulative_program& p) {
  risk_set_error_models(v, p.profile.calibration);
  // Needs the group fits of the step above in acom.
  calibrated_cumulative_exposures(v, group_lookup(v), v.acom, calibrated_records(v, p),
                                  v.zshat_depmain_po, v.zshat_depmain);
  if (p.writes_exposure_files) write_exposure_file(v, "xhat", v.zshat_depmain, v.nmain);
}

void cumulative_gzekscore_para(variable& v, int ng, const View<double, 1>& bval,
                               const View<double, 2>& g_fval, const cumulative_program& p,
                               cox_workspace* fit) {
  incremental_cumulative_score_derivative(v, ng, bval, g_fval, calibrated_records(v, p),
                                          p.profile.cox, error_model_directions(v, ng), fit);
}

void cumulative_zek_sderror(variable& v, const View<double, 1>& bval,
                            const View<double, 1>& st_error, const View<double, 1>& st_errors,
                            const View<double, 1>& st_errors1, const View<double, 2>& covmatrix,
                            cox_workspace& fit, const cumulative_program& p) {
  // The callback reads ngrp when it is invoked and differentiates at the same bval that
  // zek_sderror receives, reusing the corrected fit's workspace.
  zek_sderror(
      v, bval, st_error, st_errors, st_errors1, covmatrix, fit, p.profile.cox, p.profile.variance,
      [&](const View<double, 2>& g) { cumulative_gzekscore_para(v, v.ngrp, bval, g, p, &fit); });
}

void cumulative_corrected_fit(variable& v, cox_workspace& cox, const cumulative_program& p) {
  // The records' own calibrated values went into their summaries; the score derivative
  // recalibrates in a stream of its own.
  v.zshat_depmain_po.release();
  zekcoxmethod(
      v, cox,
      [&p](variable& w, const View<double, 1>& bval, const View<double, 1>& st_error,
           const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
           const View<double, 2>& covmatrix, cox_workspace& fit) {
        cumulative_zek_sderror(w, bval, st_error, st_errors, st_errors1, covmatrix, fit, p);
      },
      p.profile.cox);
}

void run_cumulative_analysis(const run_identity& id, const cumulative_program& p) {
  // The callbacks hold p by reference, so it must outlive this call.
  run_analysis(id, p.profile,
               {[&p](variable& v, study_buffers& buffers, cox_workspace& cox) {
                  cumulative_uncorrected_analysis(v, buffers, cox, p);
                },
                [&p](variable& v) { cumulative_calibration(v, p); },
                [&p](variable& v, cox_workspace& cox) { cumulative_corrected_fit(v, cox, p); }});
}

}  // namespace zek
