// One Cox coefficient (one exposure, no Cox covariate) through every program: a generated cohort
// run as written, then with its exposure read in a unit 10^4 times larger (exunit 10^4: every
// value of the study files is divided by it), which puts the roots of both fits' scores far
// beyond the steps of 0.1 of the zero finder's bracket. The coefficients are 10^4 times those of
// the first run, and so is the uncorrected fit's standard error, from the information at its root.
// Each estimate is an end of the zero finder's final interval, within 2e-5 of its root relative to
// it: the two runs' agree within 4e-5.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "data_model/study_files.hpp"
#include "frame/run_stages.hpp"
#include "cox/cox_fit.hpp"
#include "programs/zek_timevarying/profile.hpp"
#include "programs/zek_timevarying/zek_timevarying.hpp"
#include "tests/cox/cox_support.hpp"
#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace zek {
namespace {

using test::TempDir;

constexpr double kScale = 1.0e4;
constexpr double kAgreement = 4.0e-5;

// A cohort of 300 subjects in the program's format, run "g", one exposure and no covariate; no
// validation record carries the missing code, which is compared after the division by the unit.
void write_one_coefficient_cohort(const TempDir& d, const char* program) {
  gen::cohort_knobs k;
  for (const std::string& a : {std::string("format=") + program, std::string("nmain=300"),
                               std::string("p_valmissing=0")})
    ASSERT_TRUE(gen::set_knob(k, a)) << a;
  gen::write_cohort(d.path(), "g", k);
}

void expect_scaled(const std::vector<double>& scaled, const std::vector<double>& plain,
                   double relative) {
  ASSERT_EQ(scaled.size(), plain.size());
  ASSERT_FALSE(plain.empty());
  for (std::size_t i = 0; i < plain.size(); ++i)
    EXPECT_NEAR(scaled[i], kScale * plain[i], relative * kScale * std::fabs(plain[i])) << i;
}

// The corrected standard errors scale too where the variance steps difference the score in the
// calibration's coefficients along directions scaled to the spreads of the validation values,
// which the unit scales with them. zek_timevarying's steps move the moments of the validation
// study by an absolute step (1e-4), and its moments of an exposure in the larger unit are of the
// order 1e-8: the calibrated exposures of those steps overflow the relative risks and the run
// stops after its corrected fit, which the next test takes through the stages.
TEST(ExposureUnit, AUnitTenThousandTimesLargerScalesTheCoefficientsOfEveryProgram) {
  const struct {
    const char* name;
    const char* exe;
    bool variance_takes_the_unit;
  } programs[] = {
      {"zek_abmon", ZEK_ABMON_EXE, true},
      {"zek_cum", ZEK_CUM_EXE, true},
      {"zek_cum_imsl", ZEK_CUM_IMSL_EXE, true},
      {"zek_new", ZEK_NEW_EXE, true},
      {"zek_timevarying", ZEK_TIMEVARYING_EXE, false},
  };
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    TempDir d;
    write_one_coefficient_cohort(d, p.name);
    const auto plain = test::run_process(p.exe, {d.path(), "g"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    d.write("exunit.g.dat", " 10000\n");
    const auto scaled = test::run_process(p.exe, {d.path(), "g"});
    const auto naive = test::echoed_numbers(plain.out, "naivebeta=");
    ASSERT_EQ(naive.size(), 1u);
    EXPECT_GT(std::fabs(kScale * naive[0]), 20.1);
    expect_scaled(test::echoed_numbers(scaled.out, "naivebeta="), naive, kAgreement);
    // The first "se=" line is the uncorrected fit's.
    const auto se = test::echoed_numbers(plain.out, "se="), se_scaled =
                                                              test::echoed_numbers(scaled.out, "se=");
    ASSERT_FALSE(se_scaled.empty());
    expect_scaled({se_scaled[0]}, {se[0]}, 1e-4);
    if (!p.variance_takes_the_unit) {
      // The stop names the computation, the parameter the step dwarfs and the unit.
      EXPECT_EQ(scaled.status, 1);
      EXPECT_NE(scaled.err.find("for the variance of the corrected estimate: at parameter "),
                std::string::npos)
          << scaled.err;
      EXPECT_NE(scaled.err.find("The step is large beside the parameter"), std::string::npos)
          << scaled.err;
      EXPECT_NE(scaled.err.find("(exunit)"), std::string::npos) << scaled.err;
      continue;
    }
    ASSERT_EQ(scaled.status, 0) << scaled.err;
    expect_scaled(test::echoed_numbers(scaled.out, "zekbeta="),
                  test::echoed_numbers(plain.out, "zekbeta="), kAgreement);
    ASSERT_EQ(se.size(), 2u);
    ASSERT_EQ(se_scaled.size(), 2u);
    expect_scaled({se_scaled[1]}, {se[1]}, kAgreement);
    // Coefficients too wide for the report's fields: each fit says so, with the estimate in full
    // and the unit, and nothing else is said.
    const auto naive_scaled = test::echoed_numbers(scaled.out, "naivebeta=");
    const auto zek_scaled = test::echoed_numbers(scaled.out, "zekbeta=");
    ASSERT_EQ(zek_scaled.size(), 1u);
    const std::vector<std::string> lines = test::lines_of(scaled.err);
    ASSERT_EQ(lines.size(), 2u) << scaled.err;
    for (int f = 0; f < 2; ++f) {
      const std::string& line = lines[static_cast<std::size_t>(f)];
      EXPECT_EQ(line.rfind(std::string("warning: ") + (f == 0 ? kUncorrectedFit : kCorrectedFit) +
                               ": the report shows expo1's estimate, " +
                               format_real(f == 0 ? naive_scaled[0] : zek_scaled[0]) +
                               ", as ******",
                           0),
                0u)
          << line;
      EXPECT_NE(line.find("the coefficient is per unit of expo1, whose unit in " +
                          d.file("exunit.g.dat") + " is 10000: multiplying that unit by k"),
                std::string::npos)
          << line;
    }
  }
}

// The shipped examples with the exposure in a unit 1000 times smaller (exunit 1e-3), or a Cox
// covariate 1000 times larger in both study files: a coefficient and standard error that the
// report shows as 0.000, which would read as a precise null, are given in full, with the unit
// that sets their scale and what changing it does.
TEST(ExposureUnit, ValuesTheReportShowsAsZeroAreGivenInFull) {
  for (const bool covariate : {false, true})
    for (const auto& p : test::kShippedExamples) {
      SCOPED_TRACE(std::string(p.name) + (covariate ? ", covariate" : ", exposure"));
      TempDir d;
      std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
      if (covariate) {
        // The covariate follows the exposure in the main study, and the reference and the
        // surrogate in the validation study.
        for (const char* file : {"main.example.dat", "validation.example.dat"})
          test::edit_records(d, file, [](std::vector<std::string> f) {
            f.at(4) = format_real(1000.0 * std::stod(f.at(4)));
            return f;
          });
      } else {
        d.write("exunit.example.dat", " 1e-3\n");
      }
      const auto r = test::run_process(p.exe, {d.path(), "example"});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string name = covariate ? "cov1" : "expo1";
      const auto naive = test::echoed_numbers(r.out, "naivebeta=");
      ASSERT_EQ(naive.size(), 2u);
      const std::string estimate = format_real(naive[covariate ? 1 : 0]);
      const std::string scale =
          covariate ? "the coefficient is per unit of cov1's values in the study files (a "
                      "covariate has no unit): dividing those values by k multiplies the "
                      "coefficient, its standard error and the logarithms of its confidence limits "
                      "by k"
                    : "the coefficient is per unit of expo1, whose unit in " +
                          d.file("exunit.example.dat") +
                          " is 0.001: multiplying that unit by k multiplies the coefficient, its "
                          "standard error and the logarithms of its confidence limits by k (" +
                          missing_codes_follow_the_unit() + ")";
      int found = 0;
      for (const std::string& line : test::lines_of(r.err)) {
        for (const char* fit : {kUncorrectedFit, kCorrectedFit}) {
          const std::string head = std::string("warning: ") + fit + ": the report shows " + name + "'s ";
          if (line.rfind(head, 0) != 0) continue;
          ++found;
          EXPECT_NE(line.find("standard error, "), std::string::npos) << line;
          EXPECT_EQ(line.substr(line.size() - scale.size()), scale) << line;
          if (std::string(fit) == kUncorrectedFit) {
            EXPECT_EQ(line.rfind(head + "estimate, " + estimate + ", as 0.000 and its standard "
                                 "error, ",
                                 0),
                      0u)
                << line;
          }
        }
      }
      EXPECT_EQ(found, 2) << r.err;
    }
}

// zek_timevarying through its stages up to the corrected fit, whose standard-error step is left
// out: the corrected estimate in the larger unit is 10^4 times that of the unit as written.
TEST(ExposureUnit, ZekTimevaryingCorrectedFitInAUnitTenThousandTimesLarger) {
  TempDir d;
  write_one_coefficient_cohort(d, "zek_timevarying");
  const auto fit = [&] {
    variable v;
    study_buffers buffers;
    cox_workspace cox;
    test::ConsoleCapture quiet;
    set_up(v, buffers, {d.path(), "g"}, timevarying::profile());
    timevarying::uncorrected_analysis(v, buffers, cox);
    timevarying::calibration(v);
    zekcoxmethod(v, cox, [](variable&, auto&&...) {}, timevarying::profile().cox);
    EXPECT_EQ(v.ifail_naiv, 0);
    EXPECT_EQ(v.ifail_zek, 0);
    return std::vector<double>{v.betaes_naiv(1), v.betaes_zek(1)};
  };
  const auto plain = fit();
  d.write("exunit.g.dat", " 10000\n");
  expect_scaled(fit(), plain, kAgreement);
}

}  // namespace
}  // namespace zek
