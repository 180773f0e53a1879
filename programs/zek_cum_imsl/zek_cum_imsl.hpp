#pragma once
// zek_cum_imsl: zek_cum with four differences.
//   - Every main-study record ends with a calibration flag (useind): a record whose flag is 1 or
//     more is calibrated; one whose flag is 0 or less keeps its observed exposure. The cumulative
//     summary then runs over all records alike, in the calibration and in the variance's
//     recalibration.
//   - The summarised surrogates are written to "xsurrogate" before the uncorrected fit, and the
//     summarised exposures of the corrected fit to "xhat" at the end of the calibration.
//   - Two or more Cox coefficients are fitted by the bound-constrained Newton minimiser within
//     -2..2 (cox_bcoah.hpp); there are no bound files.
//   - A fit whose minimiser reports an error has no estimate, and the report shows none.
#include "analysis/program.hpp"
#include "analysis/study_files.hpp"
#include "analysis/variable.hpp"
#include "cox/cox_workspace.hpp"

namespace zek::cum_imsl {

// One run of zek_cum_imsl on the files of `id`, from the set-up of the data model to the report.
void run(const run_identity& id);

// The stages of a run after the set-up, in their order; run() is the set-up, these, then the
// report.
//
// The main study read and ordered (with its flags), the cumulative summary of its surrogates
// written to "xsurrogate" and fitted uncorrected, each record's own values restored afterwards.
void uncorrected_analysis(variable& v, study_buffers& buffers, cox_workspace& cox);
// The validation study read and ordered, and the calibration.
void calibration(variable& v, study_buffers& buffers);
// The corrected fit, its standard errors from the variance step; `cox` is the run's Cox
// workspace, whose risk sets the uncorrected fit made ready.
void corrected_fit(variable& v, cox_workspace& cox);

// The calibration: the risk-set groups and their error models, each record with flag 1 or more
// calibrated from its own surrogates and covariates and each other record at its observed
// surrogates into zshat_depmain_po, their cumulative summary into zshat_depmain, written to
// "xhat".
void zek(variable& v);

// The variance step at bval while the Cox input holds the corrected fit's data: the family's
// sandwich with the score derivative over the cumulative recalibration under the flags.
void zek_sderror(variable& v, const View<double, 1>& bval, const View<double, 1>& st_error,
                 const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
                 const View<double, 2>& covmatrix, cox_workspace& fit);

// G: the derivative of minus the score at bval in every calibration coefficient of groups
// 1..ng, over the cumulative recalibration of the records with flag 1 or more (the others keep
// their observed values and depend on no coefficient).
// The corrected fit's risk sets are taken from `fit` where it holds them (may be null).
void gzekscore_para(variable& v, int ng, const View<double, 1>& bval, const View<double, 2>& g_fval,
                    cox_workspace* fit = nullptr);

}  // namespace zek::cum_imsl
