#include "programs/zek_cum/zek_cum.hpp"

#include "analysis/report.hpp"
#include "analysis/run_stages.hpp"
#include "analysis/writer.hpp"
#include "calibration/calibrate.hpp"
#include "calibration/error_model.hpp"
#include "calibration/group_lookup.hpp"
#include "cox/cox_fit.hpp"
#include "programs/zek_cum/profile.hpp"
#include "variance/cumulative_score.hpp"
#include "variance/zek_sderror.hpp"

namespace zek::cum {

void uncorrected_analysis(variable& v, study_buffers& buffers, cox_workspace& cox) {
  read_main_study_in_exit_order(v, buffers, profile());
  say(FreeLine() << "The following results are for the naive cox method: ");
  summarise_surrogates(v);
  naivecoxmethod(v, cox, profile().cox);
  restore_surrogates(v);
}

void calibration(variable& v, study_buffers& buffers) {
  prepare_validation_study(v, buffers, profile().cox);
  say(FreeLine() << "The following results are for the ZEK method: ");
  zek(v);
}

void zek(variable& v) {
  risk_set_error_models(v);
  calibrated_cumulative_exposures(v, group_lookup(v), v.acom, main_study_records(v, nullptr),
                                  v.zshat_depmain_po, v.zshat_depmain);
}

void gzekscore_para(variable& v, int ng, const View<double, 1>& bval, const View<double, 2>& g_fval,
                    cox_workspace* fit) {
  incremental_cumulative_score_derivative(v, ng, bval, g_fval, main_study_records(v, nullptr),
                                          profile().cox, fit);
}

void zek_sderror(variable& v, const View<double, 1>& bval, const View<double, 1>& st_error,
                 const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
                 const View<double, 2>& covmatrix, cox_workspace& fit) {
  zek::zek_sderror(v, bval, st_error, st_errors, st_errors1, covmatrix, fit, profile().cox,
                   profile().variance,
                   [&](const View<double, 2>& g) { gzekscore_para(v, v.ngrp, bval, g, &fit); });
}

void corrected_fit(variable& v, cox_workspace& cox) {
  // The records' own calibrated values went into their summaries; the score derivative
  // recalibrates in a stream of its own.
  v.zshat_depmain_po.release();
  zekcoxmethod(v, cox, zek_sderror, profile().cox);
}

void run(const run_identity& id) {
  run_analysis(id, profile(), {uncorrected_analysis, calibration, corrected_fit});
}

}  // namespace zek::cum
