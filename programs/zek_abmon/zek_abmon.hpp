#pragma once
// zek_abmon: the exposure at a record is the average over a trailing window of the subject's
// records (run parameters month and month1), with a general linear measurement-error model, and
// only the subjects and records in the analysis period with their exposure present are analysed.
#include "frame/program.hpp"
#include "data_model/study_files.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_workspace.hpp"

namespace zek::abmon {

// One run of zek_abmon on the files of `id`, from the set-up of the data model to the report.
void run(const run_identity& id);

// The stages of a run, in their order; run() is exactly these, then the report. Tests take a run
// as far as they need through them.
//
// The data model sized from the run parameters, and the read buffers.
void set_up(variable& v, study_buffers& buffers, const run_identity& id);
// The small files and the main study: read, ordered by exit time, window-averaged, filtered, and
// the surrogate-exposure file written; stops when no subject enters the analysis. The validation
// study is read and ordered and the error model's responses and regressors built right after the
// main study is read, so that an error in either file stops the run before any console line.
void prepare_main_study(variable& v, study_buffers& buffers);
// Tie groups and failure times of the subjects in the analysis; stops when there is no failure,
// warns of empty places in the risk sets.
void form_risk_sets(variable& v);
// The calibration's surrogates reset to their values before the window average: zsdepmain_new
// takes zs_depmain_po's values.
void restore_calibration_surrogates(variable& v);
// The corrected fit, its standard errors from the variance step; `cox` is the run's Cox
// workspace, whose risk sets the uncorrected fit made ready.
void corrected_fit(variable& v, cox_workspace& cox);
// The variance step of the corrected fit at bval, while the Cox input holds the corrected fit's
// data: the family's sandwich with this program's score derivative; the sandwich covariance goes
// back in covmatrix.
void zek_sderror(variable& v, const View<double, 1>& bval, const View<double, 1>& st_error,
                 const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
                 const View<double, 2>& covmatrix, cox_workspace& fit);

}  // namespace zek::abmon
