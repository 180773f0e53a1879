#include "analysis/report.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "analysis/analysis_filter.hpp"
#include "analysis/error.hpp"
#include "analysis/reader.hpp"
#include "analysis/writer.hpp"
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

// ifail is -1 while the fit has not run, then 0 on success; se_set tells whether the standard
// errors hold values the run computed.
result_row row_of(double b, double se, int ifail, bool se_set) {
  result_row r;
  if (ifail == -1) return r;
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

std::string csv_field(bool has, double x) { return has ? "," + fmt_f(x, 6, 3) : ","; }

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

std::string results_header() {
  return " Variable      Para_es " + fmt_a("S.E.", 6) + "  p_val  " + fmt_a("H.R.", 5) + "  " +
         fmt_a("95% C.I.", 14);
}

// Row of risk-set group k: number, ages, records, then the intercept, the surrogates'
// coefficients and R^2 of the first exposure's error model, three values to a line. A group with
// fewer than two records has no fit, and its values are not available.
void risk_set_rows(OutputFile& out, const variable& v, int k) {
  const bool fitted = v.count4(k) >= 2;
  std::vector<std::string> values;
  for (int c = 1; c <= v.nex + 1; ++c) values.push_back(field_f(fitted, v.acom(k, c, 1), 7, 3));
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

void data_summary(const variable& v) {
  const int nd = v.nd();
  OutputFile txt(run_file_name(v.pathname, v.procid, "Output", ".txt"));
  OutputFile csv(run_file_name(v.pathname, v.procid, "Output", ".csv"));

  rule(txt, '%', 45);
  txt.line(FreeLine() << "This analysis is for" << v.month1 << "-" << v.month
                      << "month average exposure");
  txt.line(FreeLine() << "with general linear measurement error model.");
  txt.line(FreeLine());
  {
    FreeLine units;
    units << "The increment for each exposure is:";
    for (int e = 1; e <= v.nex; ++e) units << v.exunit(e);
    txt.line(units);
  }
  txt.line(FreeLine());
  if (v.nex == 1 && v.ncovm == 0 && v.isres == 0) {
    txt.line(FreeLine() << "There is only one exposure in the analysis and no covariate.");
    txt.line(FreeLine() << "The main exposure is measured with error.");
  } else if (v.nex == 1 && v.ncovm >= 1) {
    txt.line(FreeLine() << "There is one exposure and one or more covariates in the analysis.");
    txt.line(FreeLine() << "The exposure is measured with error, but the covariates are error-free.");
  }
  if (v.isres == 1) {
    txt.line(FreeLine() << "The residual analysis has been used in this analysis");
    txt.line(FreeLine() << "to control for confounding.");
  }
  txt.line(FreeLine());
  txt.line(FreeLine() << "# of subjects in the main study:" << v.nmain_newcp);
  txt.line(FreeLine() << "# of person-time observations in the main" << " study:" << v.mainobscp);
  txt.line(FreeLine() << "# of cases in the main study:" << number_of_cases(v));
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
  txt.line(FreeLine() << "# of person-time observations in the " << "validation study:" << v.valobs);
  txt.line(FreeLine() << "# of risk sets in the validation study:" << v.ngrp);
  txt.line(FreeLine());
  rule(txt, '-', 46);
  txt.line(FreeLine() << "Information about the measurement error model");
  txt.line(FreeLine() << "fitting in the validation study:");
  rule(txt, '-', 46);
  txt.line(FreeLine());
  txt.line("Risk_set  Age_low  Age_up  Person_year  Intercept  slope     R^2");
  for (int k = 1; k <= v.ngrp; ++k) risk_set_rows(txt, v, k);
  txt.line(FreeLine());
  rule(txt, '-', 46);
  txt.line(FreeLine() << "Results for uncorrected estimates (naive cox)");
  txt.line(FreeLine() << "and corrected estimates (ZEK):");
  rule(txt, '-', 46);
  txt.line(FreeLine());

  std::vector<std::string> names;
  for (int e = 1; e <= v.nex; ++e) names.push_back(v.expname(e));
  for (int c = 1; c <= v.ncovm; ++c) names.push_back(v.covname(c));

  csv.line(FreeLine() << "variable,modeltype,para_es,stderr,pval,hr," << "lowerci,upperci,groupnum,numrisksets");

  txt.line(FreeLine() << "Uncorrected result:");
  txt.line(results_header());
  for (int i = 1; i <= nd; ++i) {
    const auto r = row_of(v.betaes_naiv(i), v.serror_naiv(i), v.ifail_naiv, v.serror_naiv_set);
    const std::string& name = names[static_cast<std::size_t>(i - 1)];
    txt.line(report_row(name, r));
    csv.line(table_row(v, name, "uncorrected", r));
  }
  rule(txt, '-', 46);
  txt.line(FreeLine() << "ZEK result:");
  txt.line(results_header());
  for (int i = 1; i <= nd; ++i) {
    const auto r = row_of(v.betaes_zek(i), v.serror_zek(i), v.ifail_zek, v.serror_zek_set);
    const std::string& name = names[static_cast<std::size_t>(i - 1)];
    txt.line(report_row(name, r));
    csv.line(table_row(v, name, "zek", r));
  }
  txt.line(FreeLine());
  rule(txt, '%', 45);
  csv.close();
  txt.close();
}

}  // namespace zek
