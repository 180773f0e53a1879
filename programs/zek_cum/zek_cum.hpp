#pragma once
// zek_cum: the exposure at a record is the cumulative total (istype 3) or average of the
// subject's exposure over its records up to it, with a general linear measurement-error model.
// The uncorrected fit takes the summary of the surrogates; the calibration calibrates each record
// from its own surrogates and summarises the calibrated values the same way.
#include "analysis/program.hpp"
#include "analysis/study_files.hpp"
#include "analysis/variable.hpp"
#include "cox/cox_workspace.hpp"

namespace zek::cum {

// One run of zek_cum on the files of `id`, from the set-up of the data model to the report.
void run(const run_identity& id);

// The stages of a run after the set-up, in their order; run() is the set-up, these, then the
// report.
//
// The main study read and ordered, and the uncorrected fit on the cumulative summary of its
// surrogates (each record's own values restored afterwards).
void uncorrected_analysis(variable& v, study_buffers& buffers, cox_workspace& cox);
// The validation study read and ordered, and the calibration.
void calibration(variable& v, study_buffers& buffers);
// The corrected fit, its standard errors from the variance step; `cox` is the run's Cox
// workspace, whose risk sets the uncorrected fit made ready.
void corrected_fit(variable& v, cox_workspace& cox);

// The calibration: the risk-set groups and their error models, every record calibrated from its
// own surrogates and covariates into zshat_depmain_po, and their cumulative summary into
// zshat_depmain.
void zek(variable& v);

// The variance step at bval while the Cox input holds the corrected fit's data: the family's
// sandwich with the score derivative over the cumulative recalibration.
void zek_sderror(variable& v, const View<double, 1>& bval, const View<double, 1>& st_error,
                 const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
                 const View<double, 2>& covmatrix, cox_workspace& fit);

// G: the derivative of minus the score at bval in every calibration coefficient of groups
// 1..ng, over the cumulative recalibration of every record.
// The corrected fit's risk sets are taken from `fit` where it holds them (may be null).
void gzekscore_para(variable& v, int ng, const View<double, 1>& bval, const View<double, 2>& g_fval,
                    cox_workspace* fit = nullptr);

}  // namespace zek::cum
