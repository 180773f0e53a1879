#pragma once
// The report files of a run: the text report Output.<run>.txt (design, study counts, failure
// times, the error-model table per risk-set group, both fits' results) and the table
// Output.<run>.csv (one row per coefficient and fit).
#include <cstdint>
#include <string>

#include "data_model/variable.hpp"

namespace zek {

// How the programs' reports differ; each program's profile sets one.
struct report_variant {
  // Lines 2 and 3 (and the structure lines after the design lines): what exposure the analysis
  // takes and under which error model.
  //   window_average: the month1-month average, general linear model (zek_abmon);
  //   cumulative_summary: the cumulative total (istype 3) or average, general linear model
  //     (zek_cum, zek_cum_imsl);
  //   exposure_as_read: the simply updated (istype 4) or baseline (istype 5) exposure, or no
  //     line, and no model line (zek_new);
  //   cumulative_average_classical: the cumulative average under the classical additive model,
  //     with the lines of the within-person covariance structure (zek_timevarying).
  enum class design {
    window_average,
    cumulative_summary,
    exposure_as_read,
    cumulative_average_classical
  };
  design header = design::window_average;
  // The design lines about one exposure and its covariates test the error model's covariate
  // count ncov (zek_new, zek_timevarying) instead of the Cox model's ncovm.
  bool design_counts_error_model_covariates = false;
  // The second residual-method line.
  std::string residual_purpose = "to control for confounding.";
  // The main study's counts are those the analysis filter kept (zek_abmon) or the whole study.
  bool counts_after_filter = false;
  // What a record of the studies is called in the count lines.
  std::string record_noun = "person-time";
  // The risk-set rows show the first exposure's covariate coefficients too (zek_timevarying).
  bool risk_set_rows_show_covariates = false;
};

// Hazard ratio exp(esti), its 95 % limits exp(esti -/+ 1.96 serror) and the Wald p-value, the
// upper chi-square tail with one degree of freedom at (esti/serror)^2. serror must be positive.
// A hazard ratio or limit too large for a double is +infinity (the report shows it as asterisks),
// and a statistic beyond a double's range has the p-value 0. Returns false when the chi-square
// distribution could not give the p-value (pval then holds nothing usable); the other results are
// set either way.
bool ci_95_alco(double esti, double serror, double& oddr, double& in_left, double& in_right,
                double& pval);

// Number of cases among subjects 1..nsubjects: the sum of their event indicators, rounded to the
// nearest integer (halves away from zero).
std::int64_t number_of_cases(const variable& v, int nsubjects);

// Writes both report files. A fit that has not run, or that ran and gave no estimate, shows every
// field of its rows as not available; a fit that failed, or a coefficient whose standard error is 0
// or was never set, shows its standard error, p-value and limits as not available: "NA" in the text
// report, an empty field in the table. A name holding a comma or a quote is a quoted field of the
// table. A coefficient whose estimate, standard error or confidence limit the report shows as zero
// while it is not, or as asterisks, gets a warning with the values in full and the unit that sets
// their scale.
void data_summary(const variable& v, const report_variant& rv);

}  // namespace zek
