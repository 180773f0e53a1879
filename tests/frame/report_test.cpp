#include "frame/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "data_model/error.hpp"
#include "data_model/study_files.hpp"
#include "data_model/variable.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_cum/profile.hpp"
#include "programs/zek_new/profile.hpp"
#include "programs/zek_timevarying/profile.hpp"
#include "tests/data_model.hpp"

namespace zek {
namespace {

using test::lines_of;
using test::TempDir;

// A data model set up from a run-parameter file and filled by hand, as the fits and the
// calibration would leave it.
struct Model : test::data_model {
  // nmain nval nageobs nage_val nage_main nex isres istype mainobs valobs groupnum month month1
  // ncovm ncove ncovem, as in zek_abmon's run-parameter file.
  explicit Model(const std::vector<int>& params) : Model(params, abmon::profile()) {}
  // The run parameters in the layout of `profile`'s program.
  Model(const std::vector<int>& params, const program_profile& profile)
      : data_model(text_of(params)) {
    set_up(profile);
  }
  static std::string text_of(const std::vector<int>& params) {
    std::string text;
    for (int p : params) text += std::to_string(p) + "\n";
    return text;
  }
  void names(const std::vector<std::string>& exposures,
             const std::vector<std::string>& covariates) {
    for (std::size_t e = 0; e < exposures.size(); ++e)
      v.expname(static_cast<int>(e + 1)) = pad(exposures[e]);
    for (std::size_t c = 0; c < covariates.size(); ++c)
      v.covname(static_cast<int>(c + 1)) = pad(covariates[c]);
  }
  void failure_times(int n, double first, double step) {
    v.nfa = n;
    for (int t = 1; t <= n; ++t) v.tf(t) = first + step * (t - 1);
  }
  void cases(int kept, int events) {
    v.nmain_newcp = v.nmain_new = kept;
    for (int n = 1; n <= kept; ++n) v.del_main(n) = n <= events ? 1.0 : 0.0;
  }
  // Event indicators of subjects 1, 2, ... of the whole main study.
  void events(const std::vector<double>& del) {
    for (std::size_t n = 0; n < del.size(); ++n) v.del_main(static_cast<int>(n + 1)) = del[n];
  }
  // A risk-set group; values are the intercept, the surrogate coefficients (and covariate
  // coefficients, which the report does not show) of exposure 1, then R^2.
  void group(int k, double lo, double up, int count, const std::vector<double>& coef, double r2) {
    v.ngrp = std::max(v.ngrp, k);
    v.age_low(k) = lo;
    v.age_up(k) = up;
    v.count4(k) = count;
    for (std::size_t c = 0; c < coef.size(); ++c) v.acom(k, static_cast<int>(c + 1), 1) = coef[c];
    v.rsquare(k, 1) = r2;
    v.rsquare_set(k, 1) = std::isnan(r2) ? 0 : 1;  // NaN: responses that do not vary
    v.acom_set(k) = count >= 2 ? 1 : 0;            // as the error-model fits leave it
  }
  void naive(int ifail, const std::vector<double>& b, const std::vector<double>& se,
             bool se_set = true) {
    v.ifail_naiv = ifail;
    v.serror_naiv_set = se_set;
    fill(v.betaes_naiv, b);
    fill(v.serror_naiv, se);
  }
  void zek(int ifail, const std::vector<double>& b, const std::vector<double>& se,
           bool se_set = true) {
    v.ifail_zek = ifail;
    v.serror_zek_set = se_set;
    fill(v.betaes_zek, b);
    fill(v.serror_zek, se);
  }
  std::string txt() const { return dir.read("Output.t.txt"); }
  std::string csv() const { return dir.read("Output.t.csv"); }

  static std::string pad(std::string s) {
    s.resize(10, ' ');
    return s;
  }
  static void fill(Array<double, 1>& a, const std::vector<double>& x) {
    for (std::size_t i = 0; i < x.size(); ++i) a(static_cast<int>(i + 1)) = x[i];
  }
};

void expect_golden(const std::string& actual, const std::string& golden_name) {
  const std::string golden = TempDir::slurp(std::string(ZEK_TEST_DATA) + "/report/" + golden_name);
  ASSERT_FALSE(golden.empty()) << "missing golden file " << golden_name;
  EXPECT_EQ(actual, golden) << golden_name << ", written:\n" << actual;
}

// The report and the table that `report` writes of the model, against the golden files
// <stem>.txt and <stem>.csv.
void expect_report_golden(Model& m, const report_variant& report, const std::string& stem) {
  data_summary(m.v, report);
  expect_golden(m.txt(), stem + ".txt");
  expect_golden(m.csv(), stem + ".csv");
}

// One exposure and one covariate, ten failure times, a risk-set group without a fit, both fits
// successful, a hazard ratio too wide for its field.
TEST(ReportGolden, OneExposureOneCovariate) {
  Model m({40, 12, 15, 6, 8, 1, 0, 0, 210, 55, 20, 3, 1, 1, 0, 0});
  m.names({"alco"}, {"smoking"});
  m.v.exunit(1) = 12.5;
  m.v.mainobscp = 187;
  m.cases(38, 9);
  m.failure_times(10, 50, 1.5);
  m.group(1, 50, 54.5, 24, {0.211, 0.634, 0.05}, 0.4125);
  m.group(2, 56, 63.5, 1, {}, 0);
  m.naive(0, {0.2184, 2.5}, {0.0911, 0.61});
  m.zek(0, {0.3447, -0.0321}, {0.1502, 0.2});
  expect_report_golden(m, abmon::profile().report, "one_exposure_one_covariate");
}

// Two exposures and two Cox covariates with the residual method, 23 failure times, risk-set rows
// wrapped over two lines, and a corrected fit that failed (standard errors never set).
TEST(ReportGolden, TwoExposuresFailedCorrectedFit) {
  Model m({60, 20, 30, 6, 9, 2, 1, 0, 400, 90, 25, 4, 2, 1, 1, 1});
  m.names({"alcohol", "fiber"}, {"age", "bmi_cat"});
  m.v.exunit(1) = 10;
  m.v.exunit(2) = 0.5;
  m.v.mainobscp = 352;
  m.cases(57, 23);
  m.failure_times(23, 41, 0.5);
  m.group(1, 41, 45.5, 27, {-0.1234, 0.5678, 0.0456, 0.3}, 0.61);
  m.group(2, 46, 50.5, 31, {12.75, -1.5, 0.25, 0.1}, 0.08);
  m.group(3, 51, 52, 26, {0.001, 0.999, -0.0004, 0}, 0.999);
  m.naive(0, {0.15, -0.08, 0.0123, -11.2}, {0.05, 0.041, 0.004, 3.1});
  m.zek(1, {0.31, -0.2, 0.0119, 0.44}, {0, 0, 0, 0}, false);
  expect_report_golden(m, abmon::profile().report, "two_exposures_failed_fit");
}

// The frame before the fits have run: study counts, no failure time, no risk set, every result
// field not available.
TEST(ReportGolden, FrameBeforeTheFits) {
  Model m({30, 10, 12, 5, 6, 1, 0, 0, 120, 40, 15, 3, 1, 0, 0, 0});
  m.names({"expo1"}, {});
  m.v.exunit(1) = 1;
  m.v.mainobscp = 101;
  m.cases(28, 4);
  expect_report_golden(m, abmon::profile().report, "frame_before_fits");
}

// A failed one-parameter fit hands back a standard error of 0: its estimate and hazard ratio are
// reported, the rest is not available, and nothing divides by zero.
TEST(ReportGolden, FailedOneParameterFit) {
  Model m({30, 10, 12, 5, 6, 1, 1, 0, 120, 40, 15, 3, 1, 0, 0, 0});
  m.names({"expo1"}, {});
  m.v.exunit(1) = 1;
  m.v.mainobscp = 99;
  m.cases(27, 5);
  m.failure_times(5, 60, 1);
  m.group(1, 60, 64, 15, {0.5, 0.25}, 0.3);
  m.naive(1, {0.0}, {0.0});
  m.zek(0, {0.9}, {0.3});
  expect_report_golden(m, abmon::profile().report, "failed_one_parameter_fit");
}

// Lines 7 to 10 of the report for each design: the pair about exposure and covariates depends on
// nex, ncovm and isres, the residual pair on isres alone.
TEST(Report, DesignLines) {
  const std::string only = " There is only one exposure in the analysis and no covariate.";
  const std::string only2 = " The main exposure is measured with error.";
  const std::string cov = " There is one exposure and one or more covariates in the analysis.";
  const std::string cov2 =
      " The exposure is measured with error, but the covariates are error-free.";
  const std::string res = " The residual analysis has been used in this analysis";
  const std::string res2 = " to control for confounding.";
  const struct {
    int nex, isres, ncovm, ncove;
    std::vector<std::string> lines;
  } cases[] = {
      {1, 0, 0, 0, {only, only2}},
      {1, 0, 1, 0, {cov, cov2}},
      {1, 0, 0, 2, {only, only2}},  // error-model covariates are no covariates of the Cox model
      {2, 0, 0, 0, {}},
      {2, 1, 1, 0, {res, res2}},
      {1, 1, 0, 0, {res, res2}},
      {1, 1, 2, 1, {cov, cov2, res, res2}},
  };
  for (const auto& c : cases) {
    Model m({5, 2, 3, 2, 2, c.nex, c.isres, 0, 5, 2, 2, 1, 1, c.ncovm, c.ncove, 0});
    data_summary(m.v, abmon::profile().report);
    const auto lines = lines_of(m.txt());
    ASSERT_GE(lines.size(), 12u);
    std::vector<std::string> design(lines.begin() + 6,
                                    lines.begin() + 6 + static_cast<long>(c.lines.size()));
    EXPECT_EQ(design, c.lines) << "nex=" << c.nex << " isres=" << c.isres << " ncovm=" << c.ncovm;
    EXPECT_EQ(lines[6 + c.lines.size()], " ");  // an empty free-format line
    EXPECT_EQ(lines[7 + c.lines.size()].rfind(" # of subjects in the main study:", 0), 0u);
  }
}

// Failure times ten to a line, then one line with the rest (empty when none is left). An empty
// free-format line holds its leading blank alone.
TEST(Report, FailureTimeLines) {
  for (int nfa : {0, 9, 10, 23, 30}) {
    Model m({30, 2, 30, 2, 2, 1, 0, 0, 30, 2, 2, 1, 1, 0, 0, 0});
    m.failure_times(nfa, 1, 1);
    data_summary(m.v, abmon::profile().report);
    const auto lines = lines_of(m.txt());
    auto at = std::find(lines.begin(), lines.end(), " The unique failure times are:");
    ASSERT_NE(at, lines.end());
    std::vector<std::string> expect;
    std::string line = " ";
    for (int t = 1; t <= nfa; ++t) {
      line += (t % 10 == 1 ? "" : " ") + std::to_string(t);
      if (t % 10 == 0) {
        expect.push_back(line);
        line = " ";
      }
    }
    expect.push_back(line);  // the rest, an empty free-format line when none is left
    expect.push_back(" ");   // the empty line after the list
    const std::vector<std::string> got(at + 1, at + 1 + static_cast<long>(expect.size()));
    EXPECT_EQ(got, expect) << "nfa=" << nfa;
  }
}

// Independent truth for one degree of freedom: P(chi2 > z^2) = erfc(|z| / sqrt 2).
TEST(Ci95Alco, HazardRatioLimitsAndWaldPValue) {
  double hr = 0, lo = 0, up = 0, p = 0;
  ASSERT_TRUE(ci_95_alco(0.0, 0.37, hr, lo, up, p));
  EXPECT_EQ(hr, 1.0);
  EXPECT_EQ(p, 1.0);
  EXPECT_EQ(lo, std::exp(-1.96 * 0.37));
  EXPECT_EQ(up, std::exp(1.96 * 0.37));
  EXPECT_NEAR(lo * up, 1.0, 1e-15);

  for (const auto& [b, se] : std::vector<std::pair<double, double>>{
           {0.392, 0.2}, {-0.75, 0.3}, {1.5, 0.1}, {0.01, 2.0}, {-3.0, 0.25}}) {
    ASSERT_TRUE(ci_95_alco(b, se, hr, lo, up, p));
    EXPECT_EQ(hr, std::exp(b));
    EXPECT_EQ(lo, std::exp(b - 1.96 * se));
    EXPECT_EQ(up, std::exp(b + 1.96 * se));
    const double truth = std::erfc(std::fabs(b / se) / std::sqrt(2.0));
    EXPECT_NEAR(p, truth, 1e-13 * truth + 1e-300) << b << " " << se;
  }
  // The report never passes a zero standard error; the statistic would divide by zero.
  EXPECT_THROW(ci_95_alco(0.5, 0.0, hr, lo, up, p), RunError);
}

// Which fields of a result row hold values: none before the fit has run; the estimate and hazard
// ratio alone after a failed fit or without a usable standard error; all of them otherwise.
TEST(Report, ResultRowsByFitOutcome) {
  const struct {
    int ifail;
    bool se_set;
    double se;
    const char* txt;
    const char* csv;
  } cases[] = {
      {-1, false, 0.0, " expo1             NA      NA     NA     NA  [    NA,    NA]",
       "expo1,zek,,,,,,,   2,   0"},
      {0, true, 0.25, " expo1          0.500   0.250  0.046  1.649  [  1.01,  2.69]",
       "expo1,zek, 0.500, 0.250, 0.046, 1.649, 1.010, 2.691,   2,   0"},
      {0, true, 0.0, " expo1          0.500      NA     NA  1.649  [    NA,    NA]",
       "expo1,zek, 0.500,,, 1.649,,,   2,   0"},
      {0, false, 0.25, " expo1          0.500      NA     NA  1.649  [    NA,    NA]",
       "expo1,zek, 0.500,,, 1.649,,,   2,   0"},
      {1, true, 0.25, " expo1          0.500      NA     NA  1.649  [    NA,    NA]",
       "expo1,zek, 0.500,,, 1.649,,,   2,   0"},
  };
  for (const auto& c : cases) {
    Model m({5, 2, 3, 2, 2, 1, 0, 0, 5, 2, 2, 1, 1, 0, 0, 0});
    m.names({"expo1"}, {});
    m.zek(c.ifail, {0.5}, {c.se}, c.se_set);
    data_summary(m.v, abmon::profile().report);
    const auto txt = lines_of(m.txt());
    const auto csv = lines_of(m.csv());
    EXPECT_EQ(txt[txt.size() - 3], c.txt) << "ifail=" << c.ifail << " se=" << c.se;
    EXPECT_EQ(csv.back(), c.csv) << "ifail=" << c.ifail << " se=" << c.se;
  }
}

// A hazard ratio, limit or statistic beyond the range of a double is a number too wide for its
// field: asterisks, as for any number that does not fit, and the run goes on. A Wald statistic
// whose squares leave the range of a double is the square of the ratio.
TEST(Report, ValuesBeyondADoubleShowAsAsterisks) {
  const struct {
    const char* name;
    int ifail;
    double b, se;
    const char* txt;
    const char* csv;
  } cases[] = {
      {"hazard ratio and limits overflow", 0, 800.0, 1.0,
       " expo1         ******   1.000  0.000  *****  [******,******]",
       "expo1,zek,******, 1.000, 0.000,******,******,******,   2,   0"},
      {"upper limit overflows", 0, 0.5, 400.0,
       " expo1          0.500  ******  0.999  1.649  [  0.00,******]",
       "expo1,zek, 0.500,******, 0.999, 1.649, 0.000,******,   2,   0"},
      {"failed fit far out", 1, 1000.0, 0.0,
       " expo1         ******      NA     NA  *****  [    NA,    NA]",
       "expo1,zek,******,,,******,,,   2,   0"},
      {"Wald statistic overflows", 0, 1.0, 1e-160,
       " expo1          1.000   0.000  0.000  2.718  [  2.72,  2.72]",
       "expo1,zek, 1.000, 0.000, 0.000, 2.718, 2.718, 2.718,   2,   0"},
      {"squares underflow", 0, 1e-170, 1e-170,
       " expo1          0.000   0.000  0.317  1.000  [  1.00,  1.00]",
       "expo1,zek, 0.000, 0.000, 0.317, 1.000, 1.000, 1.000,   2,   0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m({5, 2, 3, 2, 2, 1, 0, 0, 5, 2, 2, 1, 1, 0, 0, 0});
    m.names({"expo1"}, {});
    m.zek(c.ifail, {c.b}, {c.se});
    ASSERT_EQ(test::run_error_of([&] { data_summary(m.v, abmon::profile().report); }), "");
    const auto txt = lines_of(m.txt());
    const auto csv = lines_of(m.csv());
    EXPECT_EQ(txt[txt.size() - 3], c.txt);
    EXPECT_EQ(csv.back(), c.csv);
  }
}

// A value that the report's fixed decimals show as zero while it is not, or as asterisks, is given
// in full in a warning with the unit that sets its scale; a value that shows, or really is 0, is
// not, nor an estimate shown as 0.000 beside a standard error that shows (it reads as it is), nor
// the estimate of a fit that did not converge (its own warning says where it stopped).
TEST(Report, WarnsOfValuesItCannotShow) {
  const std::string exposure_scale =
      ": the coefficient is per unit of expo1, whose unit in {dir}/exunit.t.dat is 12.5: "
      "multiplying that unit by k multiplies the coefficient, its standard error and the "
      "logarithms of its confidence limits by k (" +
      missing_codes_follow_the_unit() + ")";
  const std::string covariate_scale =
      ": the coefficient is per unit of smoking's values in the study files (a covariate has no "
      "unit): dividing those values by k multiplies the coefficient, its standard error and the "
      "logarithms of its confidence limits by k";
  const auto limit = [](double b, double se, double z) { return format_real(std::exp(b + z * se)); };
  const struct {
    const char* name;
    bool corrected;
    int ifail;
    double b1, se1, b2, se2;  // expo1, smoking
    std::vector<std::string> warnings;
  } cases[] = {
      {"what reads as a precise null", true, 0, 3.3e-5, 1e-5, 0.3, 0.1,
       {"warning: corrected fit (ZEK): the report shows expo1's estimate, 3.3e-05, as 0.000 and "
        "its standard error, 1e-05, as 0.000" +
        exposure_scale}},
      {"a standard error alone, below 0.0005, in the uncorrected fit", false, 0, 0.3, 4e-4, 0.3,
       0.1,
       {"warning: uncorrected fit (naive cox): the report shows expo1's standard error, 4e-04, as "
        "0.000" +
        exposure_scale}},
      {"a covariate", true, 0, 0.3, 0.1, -2e-5, 1e-5,
       {"warning: corrected fit (ZEK): the report shows smoking's estimate, -2e-05, as -0.000 and "
        "its standard error, 1e-05, as 0.000" +
        covariate_scale}},
      {"an estimate too wide for its field, and its limits", true, 0, 150.0, 1.0, 0.3, 0.1,
       {"warning: corrected fit (ZEK): the report shows expo1's estimate, 150, as ******, its "
        "lower confidence limit, " +
        limit(150.0, 1.0, -1.96) + ", as ****** and its upper confidence limit, " +
        limit(150.0, 1.0, 1.96) + ", as ******" + exposure_scale}},
      {"an upper limit of 1000 or more", true, 0, 3.0, 2.0, 0.3, 0.1,
       {"warning: corrected fit (ZEK): the report shows expo1's upper confidence limit, " +
        limit(3.0, 2.0, 1.96) + ", as ******" + exposure_scale}},
      {"a lower limit below 0.005", true, 0, -3.0, 1.5, 0.3, 0.1,
       {"warning: corrected fit (ZEK): the report shows expo1's lower confidence limit, " +
        limit(-3.0, 1.5, -1.96) + ", as 0.00" + exposure_scale}},
      {"limits of 992.27 and 0.0059 that show", true, 0, 2.0, 2.5, -2.0, 1.6, {}},
      {"an estimate shown as 0.000 beside a standard error that shows", true, 0, 1e-14, 0.1, 0.0,
       0.1, {}},
      {"values that show", true, 0, 0.0006, 0.0006, -0.5, 0.25, {}},
      {"a fit that did not converge", true, 1, 1e-14, 0.0, 500.0, 0.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m({5, 2, 3, 2, 2, 1, 0, 0, 5, 2, 2, 1, 1, 1, 0, 0});
    m.names({"expo1"}, {"smoking"});
    m.v.exunit(1) = 12.5;
    m.naive(0, {0.3, 0.3}, {0.1, 0.1});
    m.zek(0, {0.3, 0.3}, {0.1, 0.1});
    (c.corrected ? m.zek(c.ifail, {c.b1, c.b2}, {c.se1, c.se2})
                 : m.naive(c.ifail, {c.b1, c.b2}, {c.se1, c.se2}));
    std::vector<std::string> expected = c.warnings;
    for (std::string& w : expected) {
      const auto at = w.find("{dir}");
      if (at != std::string::npos) w.replace(at, 5, m.dir.path());
    }
    EXPECT_EQ(test::warnings_of([&] { data_summary(m.v, abmon::profile().report); }), expected);
  }
}

// The fields of one table row by RFC 4180: a quoted field may hold commas, and a doubled quote in
// it stands for one quote.
std::vector<std::string> csv_fields(const std::string& row) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    if (quoted) {
      if (c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"' && fields.back().empty()) {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// A name holding a comma or a quote is one quoted field of the table; other names stand as they
// are.
TEST(Report, TableQuotesNamesHoldingCommasOrQuotes) {
  Model m({5, 2, 3, 2, 2, 1, 0, 0, 5, 2, 2, 1, 1, 3, 0, 0});
  m.names({"age,sex"}, {"it\"s", "a,\"b\"", "bmi"});
  m.naive(0, {0.1, 0.2, 0.3, 0.4}, {0.1, 0.1, 0.1, 0.1});
  m.zek(0, {0.1, 0.2, 0.3, 0.4}, {0.1, 0.1, 0.1, 0.1});
  data_summary(m.v, abmon::profile().report);
  const auto csv = lines_of(m.csv());
  ASSERT_EQ(csv.size(), 9u);
  EXPECT_EQ(csv[1], "\"age,sex\",uncorrected, 0.100, 0.100, 0.317, 1.105, 0.908, 1.344,   2,   0");
  EXPECT_EQ(csv[2].substr(0, 20), "\"it\"\"s\",uncorrected,");
  EXPECT_EQ(csv[4].substr(0, 16), "bmi,uncorrected,");
  const std::vector<std::string> names = {"age,sex", "it\"s", "a,\"b\"", "bmi"};
  for (std::size_t i = 1; i < csv.size(); ++i) {
    const auto f = csv_fields(csv[i]);
    ASSERT_EQ(f.size(), 10u) << csv[i];
    EXPECT_EQ(f[0], names[(i - 1) % 4]) << csv[i];
    EXPECT_EQ(f[1], i <= 4 ? "uncorrected" : "zek");
  }
}

// The table file holds a header and one row per coefficient and fit.
TEST(Report, TableFileLineCount) {
  Model m({5, 2, 3, 2, 2, 2, 0, 0, 5, 2, 2, 1, 1, 2, 1, 1});
  data_summary(m.v, abmon::profile().report);
  EXPECT_EQ(lines_of(m.csv()).size(), 1u + 2u * static_cast<unsigned>(m.v.nd()));
  EXPECT_EQ(m.v.nd(), 5);
}

}  // namespace
}  // namespace zek

namespace zek {
namespace {

// Responses that do not vary leave R^2 undefined: the row shows it as not available and the rest
// of the fit as computed.
TEST(Report, RiskSetRowWithUndefinedFitQuality) {
  Model m({40, 12, 15, 6, 8, 1, 0, 0, 210, 55, 20, 3, 1, 1, 0, 0});
  m.names({"alco"}, {"smoking"});
  m.cases(38, 9);
  m.failure_times(2, 50, 1.0);
  m.group(1, 50, 51, 4, {0.25, 0.5, 0.0}, std::nan(""));
  m.naive(0, {0.2, 0.1}, {0.1, 0.1});
  m.zek(0, {0.2, 0.1}, {0.1, 0.1});
  data_summary(m.v, abmon::profile().report);
  EXPECT_NE(m.txt().find("   1        50.0    51.0         4        0.250    0.500       NA\n"),
            std::string::npos)
      << m.txt();
}

}  // namespace
}  // namespace zek

namespace zek {
namespace {

// The row of a risk-set group shows its error-model fit from two gathered observations on: fewer
// have no fit.
TEST(Report, RiskSetRowShowsTheFitFromTwoObservations) {
  const struct {
    int count;
    const char* row;
  } cases[] = {
      {0, "   1        50.0    51.0         0           NA       NA       NA"},
      {1, "   1        50.0    51.0         1           NA       NA       NA"},
      {2, "   1        50.0    51.0         2        0.250    0.500    1.000"},
      {3, "   1        50.0    51.0         3        0.250    0.500    0.750"},
  };
  for (const auto& c : cases) {
    Model m({40, 12, 15, 6, 8, 1, 0, 0, 210, 55, 20, 3, 1, 0, 0, 0});
    m.failure_times(2, 50, 1.0);
    m.group(1, 50, 51, c.count, {0.25, 0.5}, c.count == 2 ? 1.0 : 0.75);
    data_summary(m.v, abmon::profile().report);
    const auto lines = lines_of(m.txt());
    const auto header =
        std::find(lines.begin(), lines.end(),
                  "Risk_set  Age_low  Age_up  Person_year  Intercept  slope     R^2");
    ASSERT_NE(header, lines.end());
    EXPECT_EQ(*(header + 1), c.row) << "count4 = " << c.count;
  }
}

// zek_cum's report: the cumulative total named by istype 3, the whole main study counted (its
// subjects and person-year records as declared, the cases summed over every subject, the last
// one's included), a group of exactly two observations fitted, three Cox coefficients.
TEST(ReportGolden, ZekCumCumulativeTotal) {
  // nmain nval nageobs nage_val nage_main nex isres istype mainobs valobs groupnum ncovm ncove
  // ncovem
  Model m({30, 8, 15, 7, 9, 1, 0, 3, 212, 41, 10, 1, 0, 1}, cum::profile());
  ASSERT_EQ(m.v.ncovm, 2);
  m.names({"alcohol"}, {"smoking", "bmi"});
  m.v.exunit(1) = 12;
  m.events(
      {1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
  m.failure_times(12, 44, 1);
  m.group(1, 44, 47, 13, {0.184, 0.712, -0.03}, 0.533);
  m.group(2, 48, 49, 2, {-0.25, 1.125, 0.4}, 1.0);
  m.group(3, 50, 55, 11, {0.051, 0.804, 0.2}, 0.61);
  m.naive(0, {0.2184, 0.31, -0.044}, {0.0911, 0.2, 0.019});
  m.zek(0, {0.3012, 0.305, -0.0438}, {0.1307, 0.201, 0.0191});
  expect_report_golden(m, cum::profile().report, "zek_cum_total");
}

// The cumulative average (istype 1) with two exposures under the residual method (the value read
// for ncovm dropped), risk-set rows over two lines, one of them from exactly two observations,
// and a corrected fit that failed.
TEST(ReportGolden, ZekCumCumulativeAverageResidualMethod) {
  Model m({25, 6, 10, 5, 7, 2, 1, 1, 140, 22, 5, 2, 1, 1}, cum::profile());
  ASSERT_EQ(m.v.ncovm, 1);
  ASSERT_EQ(m.v.ncov, 1);
  m.names({"fat", "fiber"}, {"parity"});
  m.v.exunit(1) = 10;
  m.v.exunit(2) = 2.5;
  m.events({0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1});
  m.failure_times(6, 61, 0.5);
  m.group(1, 61, 62, 2, {0.5, 0.875, -0.125, 0.3}, 0.25);
  m.group(2, 62.5, 63.5, 9, {-0.02, 0.66, 0.05, 0.1}, 0.44);
  m.naive(0, {0.12, -0.3, 0.5}, {0.05, 0.2, 0.25});
  m.zek(1, {0.18, -0.41, 0.49}, {0, 0, 0}, false);
  expect_report_golden(m, cum::profile().report, "zek_cum_average_residual");
}

}  // namespace
}  // namespace zek

namespace zek {
namespace {

// nmain nval nageobs nage_val nage_main nex isres istype mainobs valobs groupnum ncovm ncove ncovem
// in zek_new's layout.
Model new_model(const std::vector<int>& params) {
  return Model(params, new_::profile());
}

// zek_new's report names the exposure as read by istype: the simply updated exposure (4), the
// baseline exposure (5), or no line at all; never a line on the error model. Line 4, the empty
// line, follows at once.
TEST(Report, ZekNewHeaderLineByIstype) {
  const struct {
    int istype;
    std::vector<std::string> header;
  } cases[] = {
      {4, {" This analysis is for simple updated exposure."}},
      {5, {" This analysis is for baseline exposure."}},
      {0, {}},
      {3, {}},
  };
  for (const auto& c : cases) {
    auto m = new_model({5, 2, 3, 2, 2, 1, 0, c.istype, 5, 2, 2, 1, 0, 0});
    m.v.exunit(1) = 1;
    data_summary(m.v, new_::profile().report);
    const auto lines = lines_of(m.txt());
    ASSERT_GE(lines.size(), 4u);
    std::vector<std::string> expect = {" %%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%"};
    expect.insert(expect.end(), c.header.begin(), c.header.end());
    expect.push_back(" ");
    expect.push_back(" The increment for each exposure is: 1");
    const std::vector<std::string> got(lines.begin(),
                                       lines.begin() + static_cast<long>(expect.size()));
    EXPECT_EQ(got, expect) << "istype=" << c.istype;
  }
}

// The simply updated exposure with covariates in the Cox model only: the design lines test the
// error model's covariates (none), so they say there is no covariate, while the result tables list
// both covariate rows; the whole main study counted.
TEST(ReportGolden, ZekNewSimpleUpdatedWithCoxOnlyCovariates) {
  auto m = new_model({40, 10, 12, 6, 8, 1, 0, 4, 233, 52, 15, 0, 0, 2});
  ASSERT_EQ(m.v.ncov, 0);
  ASSERT_EQ(m.v.ncovm, 2);
  m.names({"alcohol"}, {"smoking", "parity"});
  m.v.exunit(1) = 12;
  m.events({0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1,
            0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1});
  m.failure_times(8, 52, 1);
  m.group(1, 52, 55, 16, {0.25, 0.6875}, 0.52);
  m.group(2, 56, 59, 21, {-0.125, 0.8125}, 0.71);
  m.naive(0, {0.2184, 0.31, -0.044}, {0.0911, 0.2, 0.019});
  m.zek(0, {0.3012, 0.305, -0.0438}, {0.1307, 0.201, 0.0191});
  expect_report_golden(m, new_::profile().report, "zek_new_simple_updated");
}

// Two exposures under the residual method with no header line (istype 0): the second residual
// line is zek_new's, the design pair is not written for two exposures, risk-set rows take two
// lines.
TEST(ReportGolden, ZekNewResidualMethodTwoExposures) {
  auto m = new_model({25, 6, 10, 5, 7, 2, 1, 0, 140, 22, 5, 2, 1, 1});
  ASSERT_EQ(m.v.ncov, 1);
  ASSERT_EQ(m.v.ncovm, 1);
  m.names({"fat", "fiber"}, {"parity"});
  m.v.exunit(1) = 10;
  m.v.exunit(2) = 2.5;
  m.events({0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1});
  m.failure_times(6, 61, 0.5);
  m.group(1, 61, 62, 7, {0.5, 0.875, -0.125, 0.3}, 0.25);
  m.group(2, 62.5, 63.5, 9, {-0.02, 0.66, 0.05, 0.1}, 0.44);
  m.naive(0, {0.12, -0.3, 0.5}, {0.05, 0.2, 0.25});
  m.zek(0, {0.18, -0.41, 0.49}, {0.07, 0.26, 0.25});
  expect_report_golden(m, new_::profile().report, "zek_new_residual_two_exposures");
}

// nmain nval nageobs nage_val nage_main nex ncov isres ismodel mainobs valobs groupnum in
// zek_timevarying's layout.
Model timevarying_model(const std::vector<int>& params) {
  return Model(params, timevarying::profile());
}

// The two lines on the within-person covariance structure, chosen by tau within 1e-9 of 0 or 1,
// after the design pair (one exposure, one covariate) and before the residual pair.
TEST(Report, ZekTimevaryingStructureLines) {
  const struct {
    double tau;
    std::vector<std::string> lines;
  } cases[] = {
      {0.0, {" It used compound symmetry covariance matrix", " with ICC= 0.4 ."}},
      {-5e-10, {" It used compound symmetry covariance matrix", " with ICC= 0.4 ."}},
      {1.0, {" It used AR(1) covariance matrix with", " ICC= 0.4 ."}},
      {1.0 + 1e-10, {" It used AR(1) covariance matrix with", " ICC= 0.4 ."}},
      {0.5,
       {" It used damped exponential covariance matrix",
        " with ICC= 0.4 ,damp factor THETA= 0.5 ."}},
      {1.0 + 2e-9,
       {" It used damped exponential covariance matrix",
        " with ICC= 0.4 ,damp factor THETA= 1.000000002 ."}},
  };
  for (const auto& c : cases) {
    auto m = timevarying_model({5, 2, 3, 2, 2, 1, 1, 1, 0, 5, 2, 2});
    m.v.icc = 0.4;
    m.v.tau = c.tau;
    data_summary(m.v, timevarying::profile().report);
    const auto lines = lines_of(m.txt());
    ASSERT_GE(lines.size(), 13u);
    std::vector<std::string> expect = {
        " There is one exposure and one or more covariates in the analysis.",
        " The exposure is measured with error, but the covariates are error-free."};
    expect.insert(expect.end(), c.lines.begin(), c.lines.end());
    expect.push_back(" The residual analysis has been used in this analysis");
    expect.push_back(" for the dimension reduction.");
    expect.push_back(" ");
    const std::vector<std::string> got(lines.begin() + 6,
                                       lines.begin() + 6 + static_cast<long>(expect.size()));
    EXPECT_EQ(got, expect) << "tau=" << c.tau;
  }
}

// One exposure and one covariate under the damped exponential structure: every risk-set row shows
// the intercept and both coefficients of the first exposure's model on its first line and R^2 on
// the second; a group whose report fit was singular shows them as not available; covariate names
// from the one count ncov.
TEST(ReportGolden, ZekTimevaryingDampedOneCovariate) {
  auto m = timevarying_model({30, 8, 15, 7, 9, 1, 1, 0, 2, 212, 41, 10});
  ASSERT_EQ(m.v.ncovm, 1);
  m.names({"alcohol"}, {"smoking"});
  m.v.exunit(1) = 12;
  m.v.icc = 0.35;
  m.v.tau = 0.5;
  m.events(
      {1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
  m.failure_times(12, 44, 1);
  m.group(1, 44, 47, 13, {0.184, 0.712, -0.03}, 0.533);
  m.group(2, 48, 49, 3, {0.0, 0.0, 0.0}, 0.0);
  m.v.acom_set(2) = 0;  // singular report fit
  m.v.rsquare_set(2, 1) = 0;
  m.group(3, 50, 55, 11, {0.051, 0.804, 0.2}, 0.61);
  m.naive(0, {0.2184, 0.31}, {0.0911, 0.2});
  m.zek(0, {0.3012, 0.305}, {0.1307, 0.201});
  expect_report_golden(m, timevarying::profile().report, "zek_timevarying_damped");
}

// Two exposures and two covariates under compound symmetry with a corrected fit that failed, as
// exposures 2..nex of the calibrated records (all 0.0) make it fail: its estimates and hazard
// ratios as the fit left them, the rest not available.
TEST(ReportGolden, ZekTimevaryingTwoExposuresFailedCorrectedFit) {
  auto m = timevarying_model({25, 6, 10, 5, 7, 2, 2, 0, 0, 140, 22, 5});
  m.names({"fat", "fiber"}, {"parity", "bmi"});
  m.v.exunit(1) = 10;
  m.v.exunit(2) = 2.5;
  m.v.icc = 0.25;
  m.v.tau = 0.0;
  m.events({0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1});
  m.failure_times(6, 61, 0.5);
  m.group(1, 61, 62, 7, {0.5, 0.875, -0.125, 0.3, 0.02}, 0.25);
  m.group(2, 62.5, 63.5, 9, {-0.02, 0.66, 0.05, 0.1, -0.01}, 0.44);
  m.naive(0, {0.12, -0.3, 0.5, 0.01}, {0.05, 0.2, 0.25, 0.02});
  m.zek(1, {0.18, 0.0, 0.49, 0.011}, {0, 0, 0, 0}, false);
  expect_report_golden(m, timevarying::profile().report, "zek_timevarying_failed_fit");
}

}  // namespace
}  // namespace zek
