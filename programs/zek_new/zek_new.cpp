/*
 * Assembles the zek_new analysis from the family's shared steps, with the settings in profile().
 * run hands three stages to run_analysis: the uncorrected fit, the calibration and the corrected
 * fit, which pass their data on through v. The corrected fit takes zek_sderror as a callback for
 * its standard errors.
 */
#include "programs/zek_new/zek_new.hpp"

#include "frame/report.hpp"
#include "frame/run_stages.hpp"
#include "data_model/writer.hpp"
#include "calibration/error_model.hpp"
#include "cox/cox_fit.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_new/failure_time_calibration.hpp"
#include "programs/zek_new/profile.hpp"
#include "programs/zek_new/recalibrated_score.hpp"
#include "variance/score_derivative.hpp"
#include "variance/zek_sderror.hpp"

namespace zek::new_ {

void uncorrected_analysis(variable& v, study_buffers& buffers, cox_workspace& cox) {
  read_studies_in_exit_order(v, buffers, profile());
  say(FreeLine() << "The following results are for the naive cox method: ");
  naivecoxmethod(v, cox, profile().cox);
}

void calibration(variable& v) {
  say(FreeLine() << "The following results are for the ZEK method: ");
  zek(v);
}

void zek(variable& v) {
  // The error models come first, since the prediction at the failure times uses their groups and
  // coefficients.
  risk_set_error_models(v, profile().calibration);
  calibrate_at_failure_times(v);
}

void zek_sderror(variable& v, const View<double, 1>& bval, const View<double, 1>& st_error,
                 const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
                 const View<double, 2>& covmatrix, cox_workspace& fit) {
  const cox_variant& cox = profile().cox;
  // The qualified name picks the family's routine, not this function. The lambda supplies the
  // score derivative and builds its directions, for ngrp groups, only when called.
  zek::zek_sderror(v, bval, st_error, st_errors, st_errors1, covmatrix, fit, cox,
                   profile().variance,
                   [&](const View<double, 2>& g) {
                     score_derivative(v, bval, g, cox, error_model_directions(v, v.ngrp));
                   });
}

void corrected_fit(variable& v, cox_workspace& cox) {
  zekcoxmethod(v, cox, zek_sderror, profile().cox);
}

void run(const run_identity& id) {
  run_analysis(id, profile(), {uncorrected_analysis, calibration, corrected_fit});
}

}  // namespace zek::new_
