#pragma once
// zek_timevarying: the exposure at a record is the cumulative average of the subject's exposure
// over its records up to it, under a classical additive measurement-error model whose
// within-person correlation is compound symmetry, first-order autoregressive or damped
// exponential (the covariance-structure file). Only the records at failure times are calibrated,
// each by the mean of the best linear predictions over the subject's records up to it, from five
// moments of the validation study per risk-set group.
#include "frame/program.hpp"
#include "data_model/study_files.hpp"
#include "cox/cox_workspace.hpp"
#include "programs/zek_timevarying/variable.hpp"

namespace zek::timevarying {

// One run of zek_timevarying on the files of `id`, from the set-up to the report.
void run(const run_identity& id);

// The stages of a run after the set-up, in their order; run() is the set-up, these, then the
// report.
//
// The covariance-structure file: icc, then tau, in one read.
void read_covariance_structure(variable& v);
// The covariance-structure file, the small files, the main study and the validation study read
// (every study file before the first console line), the main study's last record echoed, the
// subjects ordered and the failure times formed, and the uncorrected fit on the cumulative average
// of the surrogates (each record's own values restored afterwards). A main study without a failure
// time stops the run.
void uncorrected_analysis(variable& v, study_buffers& buffers, cox_workspace& cox);
// The calibration, from the validation study read with the main study.
void calibration(variable& v);
// The corrected fit, its standard errors from the variance step; `cox` is the run's Cox
// workspace, whose risk sets the uncorrected fit made ready.
void corrected_fit(variable& v, cox_workspace& cox);

// The variance step at bval while the Cox input holds the corrected fit's data: the family's
// middle term and information with the moments' covariance and score derivative.
void zek_sderror(variable& v, const View<double, 1>& bval, const View<double, 1>& st_error,
                 const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
                 const View<double, 2>& covmatrix, cox_workspace& fit);

}  // namespace zek::timevarying
