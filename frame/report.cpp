#include "frame/report.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "data_model/error.hpp"
#include "data_model/reader.hpp"
#include "data_model/study_files.hpp"
#include "data_model/writer.hpp"
#include "cox/cox_fit.hpp"
#include "numerics/cdfchi.hpp"

namespace zek {

namespace {

// Marker of a field that has no value (a fit that has not run or failed, an undefined standard
// error, a risk-set group without an error-model fit), right-aligned in the field.
constexpr std::string_view kNotAvailable = "NA";

// One coefficient's row: which fields hold values, and the values.
struct result_row {
  bool has_estimate = false;  // b and the hazard ratio
  bool has_se = false;        // se and the limits
  bool has_p = false;
  double b = 0.0, se = 0.0, p = 0.0, hr = 0.0, lo = 0.0, up = 0.0;
};

// exp of an estimate or limit. One too large for a double is +infinity, which no field of the
// report holds: it shows as asterisks, as any number too wide for its field does.
double exp_or_infinity(double x, const char* what) {
  if (std::isnan(x)) checked(x, what);
  return std::exp(x);
}

// ifail is -1 while the fit has not run, then 0 on success; b_absent tells that the fit ran but
// gave no estimate, se_set whether the standard errors hold values the run computed.
result_row row_of(double b, double se, int ifail, bool b_absent, bool se_set) {
  result_row r;
  if (ifail == -1 || b_absent) return r;
  r.has_estimate = true;
  r.b = b;
  if (ifail == 0 && se_set && se > 0.0) {
    r.has_se = true;
    r.se = se;
    r.has_p = ci_95_alco(b, se, r.hr, r.lo, r.up, r.p);
  } else {
    // The Wald test and the limits need a standard error; the hazard ratio does not.
    r.hr = exp_or_infinity(b, "the hazard ratio of the report");
  }
  return r;
}

std::string field_f(bool has, double x, int width, int decimals) {
  return has ? fmt_f(x, width, decimals) : fmt_a(kNotAvailable, width);
}

std::string csv_field(bool has, double x) {
  return has ? "," + fmt_f(x, 6, 3) : ",";
}

std::string name_field(const std::string& name) {
  std::string n = name.substr(0, kNameWidth);
  n.resize(kNameWidth, ' ');
  return n;
}

std::string report_row(const std::string& name, const result_row& r) {
  return " " + name_field(name) + "    " + field_f(r.has_estimate, r.b, 6, 3) + "  " +
         field_f(r.has_se, r.se, 6, 3) + "  " + field_f(r.has_p, r.p, 5, 3) + "  " +
         field_f(r.has_estimate, r.hr, 5, 3) + "  [" + field_f(r.has_se, r.lo, 6, 2) + "," +
         field_f(r.has_se, r.up, 6, 2) + "]";
}

// A name as one field of the table: quoted when it holds a comma, a quote or a line end (the
// quotes inside doubled), as it stands otherwise.
std::string csv_text(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string q = "\"";
  for (char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string table_row(const variable& v, const std::string& name, const char* model,
                      const result_row& r) {
  return csv_text(trim_right(name)) + "," + model + csv_field(r.has_estimate, r.b) +
         csv_field(r.has_se, r.se) + csv_field(r.has_p, r.p) + csv_field(r.has_estimate, r.hr) +
         csv_field(r.has_se, r.lo) + csv_field(r.has_se, r.up) + "," + fmt_i(v.groupnum, 4) + "," +
         fmt_i(v.ngrp, 4);
}

// The values of a row with a standard error that the report cannot show: fixed decimals that
// round them to zero, or a field too narrow for them (asterisks), each as "estimate, 3.3e-05, as
// 0.000"; none where the only one is an estimate shown as 0.000 beside a standard error that
// shows, which reads as it is. A row without a standard error is that of a fit that did not
// converge, whose warning says that its estimate is where the fit stopped.
std::vector<std::string> values_not_shown(const result_row& r) {
  std::vector<std::string> out;
  if (!r.has_se) return out;
  // Whether the value shows as zero (false) or as asterisks (true); nothing where it shows.
  const auto check = [&](double x, int width, int decimals,
                         const char* what) -> std::optional<bool> {
    if (x == 0.0) return std::nullopt;
    const std::string shown = fmt_f(x, width, decimals);
    const bool stars = shown.find('*') != std::string::npos;
    if (!stars && std::strtod(shown.c_str(), nullptr) != 0.0) return std::nullopt;
    const std::string full = std::isfinite(x) ? format_real(x) : "beyond the range of a double";
    out.push_back(std::string(what) + ", " + full + ", as " +
                  shown.substr(shown.find_first_not_of(' ')));
    return stars;
  };
  const std::optional<bool> estimate = check(r.b, 6, 3, "estimate");
  check(r.se, 6, 3, "standard error");
  check(r.lo, 6, 2, "lower confidence limit");
  check(r.up, 6, 2, "upper confidence limit");
  if (out.size() == 1 && estimate == false) out.clear();
  return out;
}

// A coefficient whose values the report shows as a precise zero or not at all: the warning gives
// them in full and the unit that sets their scale (an exposure's in exunit, a covariate's values
// in the study files), since a coefficient is per unit of what it multiplies.
void warn_of_values_not_shown(const variable& v, const char* fit, int i, const result_row& r) {
  const std::vector<std::string> hidden = values_not_shown(r);
  if (hidden.empty()) return;
  const std::string name = trim_right(v.coefficient_name(i));
  std::string text = std::string(fit) + ": the report shows ";
  for (std::size_t k = 0; k < hidden.size(); ++k)
    text += (k == 0 ? name + "'s " : (k + 1 == hidden.size() ? " and its " : ", its ")) + hidden[k];
  text += ": ";
  const std::string scales =
      " multiplies the coefficient, its standard error and the logarithms of its confidence "
      "limits by k";
  if (i <= v.nex)
    text += "the coefficient is per unit of " + name + ", whose unit in " +
            run_file_name(v.pathname, v.procid, "exunit", ".dat") + " is " +
            format_real(v.exunit(i)) + ": multiplying that unit by k" + scales + " (" +
            missing_codes_follow_the_unit() + ")";
  else
    text += "the coefficient is per unit of " + name +
            "'s values in the study files (a covariate has no unit): dividing those values by k" +
            scales;
  warn(text);
}

std::string results_header() {
  return " Variable      Para_es " + fmt_a("S.E.", 6) + "  p_val  " + fmt_a("H.R.", 5) + "  " +
         fmt_a("95% C.I.", 14);
}

// Row of risk-set group k: number, ages, records, then the intercept, the surrogates'
// coefficients (and, where the variant shows them, the covariates') and R^2 of the first
// exposure's error model, three values to a line. A group with fewer than two records has no fit,
// and its values are not available.
void risk_set_rows(OutputFile& out, const variable& v, const report_variant& rv, int k) {
  const bool fitted = v.count4(k) >= 2 && v.acom_set(k) != 0;
  const int ncoef = v.nex + 1 + (rv.risk_set_rows_show_covariates ? v.ncov : 0);
  std::vector<std::string> values;
  for (int c = 1; c <= ncoef; ++c) values.push_back(field_f(fitted, v.acom(k, c, 1), 7, 3));
  values.push_back(field_f(fitted && v.rsquare_set(k, 1) != 0, v.rsquare(k, 1), 7, 3));
  std::string line = fmt_i(k, 4) + "      " + fmt_f(v.age_low(k), 6, 1) + "  " +
                     fmt_f(v.age_up(k), 6, 1) + "  " + fmt_i(v.count4(k), 8) + "      ";
  for (std::size_t q = 0; q < values.size(); ++q) {
    if (q > 0 && q % 3 == 0) {
      out.line(line);
      line.clear();
    } else if (q % 3 != 0) {
      line += "  ";
    }
    line += values[q];
  }
  out.line(line);
}

void rule(OutputFile& out, char c, int n) {
  out.line(FreeLine() << std::string(static_cast<std::size_t>(n), c));
}

// Lines 2 and 3: the exposure the analysis takes and its error model.
void design_header(OutputFile& txt, const variable& v, const report_variant& rv) {
  using design = report_variant::design;
  switch (rv.header) {
    case design::window_average:
      txt.line(FreeLine() << "This analysis is for" << v.month1 << "-" << v.month
                          << "month average exposure");
      txt.line(FreeLine() << "with general linear measurement error model.");
      break;
    case design::cumulative_summary:
      txt.line(FreeLine() << (v.istype == 3
                                  ? "This analysis is for cumulatively total updated exposure"
                                  : "This analysis is for cumulatively average updated exposure"));
      txt.line(FreeLine() << "with general linear measurement error model.");
      break;
    case design::exposure_as_read:
      if (v.istype == 4) txt.line(FreeLine() << "This analysis is for simple updated exposure.");
      if (v.istype == 5) txt.line(FreeLine() << "This analysis is for baseline exposure.");
      break;
    case design::cumulative_average_classical:
      txt.line(FreeLine() << "This analysis is for cumulatively average updated exposure");
      txt.line(FreeLine() << "with classical additive measurement error model.");
      break;
  }
}

// The two lines that name the within-person covariance structure from its damping exponent.
void structure_lines(OutputFile& txt, const variable& v) {
  if (std::fabs(v.tau) < 1.0e-9) {
    txt.line(FreeLine() << "It used compound symmetry covariance matrix");
    txt.line(FreeLine() << "with ICC=" << v.icc << ".");
  } else if (std::fabs(v.tau - 1.0) < 1.0e-9) {
    txt.line(FreeLine() << "It used AR(1) covariance matrix with");
    txt.line(FreeLine() << "ICC=" << v.icc << ".");
  } else {
    txt.line(FreeLine() << "It used damped exponential covariance matrix");
    txt.line(FreeLine() << "with ICC=" << v.icc << ","
                        << "damp factor THETA=" << v.tau << ".");
  }
}

// Lines 1 to 11: the design of the analysis.
void design_section(OutputFile& txt, const variable& v, const report_variant& rv) {
  rule(txt, '%', 45);
  design_header(txt, v, rv);
  txt.line(FreeLine());
  {
    FreeLine units;
    units << "The increment for each exposure is:";
    for (int e = 1; e <= v.nex; ++e) units << v.exunit(e);
    txt.line(units);
  }
  txt.line(FreeLine());
  const int ncov = rv.design_counts_error_model_covariates ? v.ncov : v.ncovm;
  if (v.nex == 1 && ncov == 0 && v.isres == 0) {
    txt.line(FreeLine() << "There is only one exposure in the analysis and no covariate.");
    txt.line(FreeLine() << "The main exposure is measured with error.");
  } else if (v.nex == 1 && ncov >= 1) {
    txt.line(FreeLine() << "There is one exposure and one or more covariates in the analysis.");
    txt.line(
        FreeLine() << "The exposure is measured with error, but the covariates are error-free.");
  }
  if (rv.header == report_variant::design::cumulative_average_classical) structure_lines(txt, v);
  if (v.isres == 1) {
    txt.line(FreeLine() << "The residual analysis has been used in this analysis");
    txt.line(FreeLine() << rv.residual_purpose);
  }
  txt.line(FreeLine());
}

// Lines 12 to 23: the sizes of both studies and the distinct failure times.
void studies_section(OutputFile& txt, const variable& v, const report_variant& rv) {
  const int subjects = rv.counts_after_filter ? v.nmain_newcp : v.nmain;
  const int records = rv.counts_after_filter ? v.mainobscp : v.mainobs;
  txt.line(FreeLine() << "# of subjects in the main study:" << subjects);
  txt.line(FreeLine() << "# of " + rv.record_noun + " observations in the main"
                      << " study:" << records);
  txt.line(FreeLine() << "# of cases in the main study:" << number_of_cases(v, subjects));
  txt.line(FreeLine() << "# of unique failure time:" << v.nfa);
  txt.line(FreeLine());
  txt.line(FreeLine() << "The unique failure times are:");
  {
    const int full = v.nfa / 10;
    for (int l = 1; l <= full; ++l) {
      FreeLine times;
      for (int t = 10 * l - 9; t <= 10 * l; ++t) times << v.tf(t);
      txt.line(times);
    }
    FreeLine rest;
    for (int t = 10 * full + 1; t <= v.nfa; ++t) rest << v.tf(t);
    txt.line(rest);
  }
  txt.line(FreeLine());
  txt.line(FreeLine() << "# of subjects in the validation study:" << v.nval);
  txt.line(FreeLine() << "# of " + rv.record_noun + " observations in the "
                      << "validation study:" << v.valobs);
  txt.line(FreeLine() << "# of risk sets in the validation study:" << v.ngrp);
  txt.line(FreeLine());
}

// Lines 24 to 31: the error-model fit of every risk-set group.
void error_model_section(OutputFile& txt, const variable& v, const report_variant& rv) {
  rule(txt, '-', 46);
  txt.line(FreeLine() << "Information about the measurement error model");
  txt.line(FreeLine() << "fitting in the validation study:");
  rule(txt, '-', 46);
  txt.line(FreeLine());
  txt.line("Risk_set  Age_low  Age_up  Person_year  Intercept  slope     R^2");
  for (int k = 1; k <= v.ngrp; ++k) risk_set_rows(txt, v, rv, k);
  txt.line(FreeLine());
}

// The rows of one fit, in the report and in the table.
void fit_rows(OutputFile& txt, OutputFile& csv, const variable& v,
              const std::vector<std::string>& names, const char* model, const char* fit,
              const Array<double, 1>& betaes, const Array<double, 1>& serror, int ifail,
              bool b_absent, bool se_set) {
  txt.line(results_header());
  for (int i = 1; i <= static_cast<int>(names.size()); ++i) {
    const auto r = row_of(betaes(i), serror(i), ifail, b_absent, se_set);
    warn_of_values_not_shown(v, fit, i, r);
    const std::string& name = names[static_cast<std::size_t>(i - 1)];
    txt.line(report_row(name, r));
    csv.line(table_row(v, name, model, r));
  }
}

// Lines 32 to 45 and the whole table: both fits' results.
void results_section(OutputFile& txt, OutputFile& csv, const variable& v) {
  rule(txt, '-', 46);
  txt.line(FreeLine() << "Results for uncorrected estimates (naive cox)");
  txt.line(FreeLine() << "and corrected estimates (ZEK):");
  rule(txt, '-', 46);
  txt.line(FreeLine());

  std::vector<std::string> names;
  for (int i = 1; i <= v.nd(); ++i) names.push_back(v.coefficient_name(i));

  csv.line(FreeLine() << "variable,modeltype,para_es,stderr,pval,hr,"
                      << "lowerci,upperci,groupnum,numrisksets");
  txt.line(FreeLine() << "Uncorrected result:");
  fit_rows(txt, csv, v, names, "uncorrected", kUncorrectedFit, v.betaes_naiv,
           v.serror_naiv, v.ifail_naiv, v.betaes_naiv_absent, v.serror_naiv_set);
  rule(txt, '-', 46);
  txt.line(FreeLine() << "ZEK result:");
  fit_rows(txt, csv, v, names, "zek", kCorrectedFit, v.betaes_zek, v.serror_zek,
           v.ifail_zek, v.betaes_zek_absent, v.serror_zek_set);
  txt.line(FreeLine());
  rule(txt, '%', 45);
}

}  // namespace

bool ci_95_alco(double esti, double serror, double& oddr, double& in_left, double& in_right,
                double& pval) {
  const double z = 1.96;
  oddr = exp_or_infinity(esti, "the hazard ratio of the report");
  in_left = exp_or_infinity(esti - z * serror, "the lower confidence limit of the report");
  in_right = exp_or_infinity(esti + z * serror, "the upper confidence limit of the report");
  if (serror == 0.0) fail("division by zero in the Wald statistic of the report");
  double x = (esti * esti) / (serror * serror);
  // Squares beyond the range of a double (either way) leave the statistic to the square of the
  // ratio; one beyond it still lies past every tail that a double holds.
  if (!std::isfinite(x)) {
    const double ratio = esti / serror;
    x = ratio * ratio;
  }
  if (std::isnan(x)) checked(x, "the Wald statistic of the report");
  if (std::isinf(x)) {
    pval = 0.0;
    return true;
  }
  double p = 0.0, q = 0.0, df = 1.0, bound = 0.0;
  int status = 0;
  cdfchi(1, p, q, x, df, status, bound);
  pval = q;
  return status == 0;
}

std::int64_t number_of_cases(const variable& v, int nsubjects) {
  double s = 0.0;
  for (int n = 1; n <= nsubjects; ++n) s += v.del_main(n);
  checked(s, "the number of cases");
  // Event indicators are 0 or 1 in any sensible file; a sum beyond 2^53 is not a count.
  if (std::fabs(s) > 9007199254740992.0)
    fail("the event indicators do not sum to a count of cases");
  return std::llround(s);
}

void data_summary(const variable& v, const report_variant& rv) {
  OutputFile txt(run_file_name(v.pathname, v.procid, "Output", ".txt"));
  OutputFile csv(run_file_name(v.pathname, v.procid, "Output", ".csv"));
  design_section(txt, v, rv);
  studies_section(txt, v, rv);
  error_model_section(txt, v, rv);
  results_section(txt, csv, v);
  csv.close();
  txt.close();
}

}  // namespace zek
