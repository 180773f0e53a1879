#pragma once
// zek_new: the exposure of each record as read (simply updated, or a baseline exposure), with a
// general linear measurement-error model; only the records at failure times of subjects still at
// risk are calibrated, every other record carries the code -100.0 and stays out of the corrected
// fit, and the score and information come by derivative propagation.
#include "frame/program.hpp"
#include "data_model/study_files.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_workspace.hpp"

namespace zek::new_ {

// One run of zek_new on the files of `id`, from the set-up of the data model to the report.
void run(const run_identity& id);

// The stages of a run after the set-up, in their order; run() is the set-up, these, then the
// report.
//
// Both studies read and ordered, and the uncorrected fit on the exposures as read.
void uncorrected_analysis(variable& v, study_buffers& buffers, cox_workspace& cox);
// The calibration, from the validation study read with the main study.
void calibration(variable& v);
// The corrected fit, its standard errors from the variance step; `cox` is the run's Cox
// workspace, whose risk sets the uncorrected fit made ready.
void corrected_fit(variable& v, cox_workspace& cox);

// The calibration: the risk-set groups and their error models, then the records at the failure
// times calibrated into zshat_depmain (-100.0 elsewhere).
void zek(variable& v);

// The variance step at bval while the Cox input holds the corrected fit's data: the family's
// sandwich, the calibration covariance from each observation's estimating function at its group's
// fit, and the score derivative over the recalibration at the failure times.
void zek_sderror(variable& v, const View<double, 1>& bval, const View<double, 1>& st_error,
                 const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
                 const View<double, 2>& covmatrix, cox_workspace& fit);

}  // namespace zek::new_
