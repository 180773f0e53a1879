#pragma once
// The analysis of the programs that fit the cumulative total (istype 3) or average of every
// record's exposure and calibrate each record from its own surrogates, then summarise the
// calibrated values the same way (zek_cum, zek_cum_imsl): its stages, each taking what the program
// is. The programs export these stages under their own names (uncorrected_analysis, calibration,
// corrected_fit, zek, zek_sderror, gzekscore_para, run).
#include "frame/profile.hpp"
#include "frame/program.hpp"
#include "data_model/study_files.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_workspace.hpp"

namespace zek {

struct cumulative_program {
  // The program's profile. A main study read with a calibration flag (input.calibration_flag,
  // zek_cum_imsl) has only its records with flag 1 or more calibrated, the others keeping their
  // observed exposure, in the calibration and in the variance's recalibration alike.
  const program_profile& profile;
  // The summarised surrogates written to "xsurrogate" before the uncorrected fit, and the
  // summarised exposures of the corrected fit to "xhat" after the calibration: zek_cum_imsl
  // writes them, zek_cum does not.
  bool writes_exposure_files;
};

// Both studies read and ordered (read_studies_in_exit_order), and the uncorrected fit on the
// cumulative summary of the main study's surrogates (each record's own values restored
// afterwards).
void cumulative_uncorrected_analysis(variable& v, study_buffers& buffers, cox_workspace& cox,
                                     const cumulative_program& p);
// The calibration (cumulative_zek), from the validation study read with the main study.
void cumulative_calibration(variable& v, const cumulative_program& p);
// The corrected fit, its standard errors from cumulative_zek_sderror; `cox` is the run's Cox
// workspace, whose risk sets the uncorrected fit made ready. Releases zshat_depmain_po.
void cumulative_corrected_fit(variable& v, cox_workspace& cox, const cumulative_program& p);

// The calibration: the risk-set groups and their error models, every record calibrated (under the
// flag, if read) from its own surrogates and covariates into zshat_depmain_po, and their
// cumulative summary into zshat_depmain.
void cumulative_zek(variable& v, const cumulative_program& p);

// The variance step at bval while the Cox input holds the corrected fit's data: the family's
// sandwich with the score derivative over the cumulative recalibration.
void cumulative_zek_sderror(variable& v, const View<double, 1>& bval,
                            const View<double, 1>& st_error, const View<double, 1>& st_errors,
                            const View<double, 1>& st_errors1, const View<double, 2>& covmatrix,
                            cox_workspace& fit, const cumulative_program& p);

// G: the derivative of minus the score at bval in every calibration coefficient of groups 1..ng,
// over the cumulative recalibration of the records the calibration calibrates (the others keep
// their observed values and depend on no coefficient), by differences along directions scaled to
// the columns of the groups' error models (error_model_directions).
// The corrected fit's risk sets are taken from `fit` where it holds them (may be null).
void cumulative_gzekscore_para(variable& v, int ng, const View<double, 1>& bval,
                               const View<double, 2>& g_fval, const cumulative_program& p,
                               cox_workspace* fit = nullptr);

// One run on the files of `id`: the set-up, the three stages above, the report.
void run_cumulative_analysis(const run_identity& id, const cumulative_program& p);

}  // namespace zek
