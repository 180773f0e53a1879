// Cox designs that do not determine their coefficients, and exposures read in a unit far from the
// covariates', planted in every program's shipped example (one exposure, expo1, and one Cox
// covariate, cov1, in each): the run completes as it did (status 0, each failed fit's "The method
// does not converge."), and standard error says why, naming the coefficients and the cause.
//
// Only the main study changes: the error models are fitted on the validation study, which keeps
// its values, so the calibration runs as before and only the Cox designs change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "data_model/study_files.hpp"
#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::TempDir;

const char* const kFits[] = {"uncorrected fit (naive cox)", "corrected fit (ZEK)"};

std::string did_not_converge(const std::string& fit) {
  return "warning: " + fit +
         " did not converge: the report gives the point where it stopped, with no standard "
         "errors, p-values or confidence limits";
}

struct run_result {
  int status = -1;
  std::vector<std::string> warnings;
  int not_converged = 0;  // "The method does not converge." lines of the console
};

// The program's example with each main-study record's fields (identifier, age, event, expo1, cov1,
// then the program's flags) through `edit`, and `unit` as the exposure's unit when given.
run_result run_changed(
    const test::shipped_example& p,
    const std::function<std::vector<std::string>(std::vector<std::string>)>& edit,
    const char* unit = nullptr) {
  TempDir d;
  std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
  test::edit_main_study(d, "example", edit);
  if (unit) d.write("exunit.example.dat", std::string(" ") + unit + "\n");
  const auto r = test::run_process(p.exe, {d.path(), "example"});
  run_result out;
  out.status = r.status;
  out.warnings = test::lines_of(r.err);
  for (const auto& l : test::lines_of(r.out))
    out.not_converged += l == " The method does not converge.";
  return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The design warning of a fit follows that fit's line of a fit that did not converge, if it did
// not; a fit that converged by rounding on a singular design still warns.
void expect_design_warning(const run_result& r, const std::string& fit, const std::string& cause) {
  const std::string line = "warning: " + fit + ": " + cause;
  const auto at = std::find(r.warnings.begin(), r.warnings.end(), line);
  ASSERT_NE(at, r.warnings.end()) << line;
  if (at != r.warnings.begin() && *(at - 1) == did_not_converge(fit)) return;
  EXPECT_FALSE(has(r.warnings, did_not_converge(fit))) << "the cause follows the failure";
}

TEST(DegenerateCoxDesign, ACovariateConstantOverEveryRecordInEveryProgram) {
  for (const auto& p : test::kShippedExamples) {
    SCOPED_TRACE(p.name);
    const run_result r = run_changed(p, [](std::vector<std::string> f) {
      f.at(4) = "2";
      return f;
    });
    EXPECT_EQ(r.status, 0);
    for (const char* fit : kFits)
      expect_design_warning(
          r, fit,
          "cov1 is 2 on every record in the risk sets: the data do not determine "
          "its coefficient" +
              test::leave_out_remedy(p, test::undetermined_column::shared_covariate));
    // Nothing but the fits' warnings.
    EXPECT_LE(r.warnings.size(), 4u);
  }
}

// Each subject's exposure and covariate, on every record, its first record's exposure: every
// summary of the exposure over a subject's records (window or cumulative average) is that value,
// to rounding, and so is the covariate. The corrected fit's calibrated exposure also depends on
// the risk-set group, whose error model differs from the next one's: its design is not asked for.
TEST(DegenerateCoxDesign, ACovariateEqualToTheExposureInEveryProgram) {
  for (const auto& p : test::kShippedExamples) {
    SCOPED_TRACE(p.name);
    const run_result r = run_changed(
        p, [id = std::string(), first = std::string()](std::vector<std::string> f) mutable {
          if (f.at(0) != id) {
            id = f.at(0);
            first = f.at(3);
          }
          f.at(3) = f.at(4) = first;
          return f;
        });
    EXPECT_EQ(r.status, 0);
    expect_design_warning(r, kFits[0],
                          "expo1 equals cov1 on every record in the risk sets: the data do not "
                          "determine their coefficients");
  }
}

// The surrogate exposure 2 on every main-study record: the uncorrected fit's exposure does not
// vary. The validation study keeps its surrogates, so the error models stand and the calibrated
// exposures vary with the covariate and the group: the corrected fit's design is not asked for.
TEST(DegenerateCoxDesign, AnExposureConstantOverTheMainStudyInEveryProgram) {
  for (const auto& p : test::kShippedExamples) {
    SCOPED_TRACE(p.name);
    const run_result r = run_changed(p, [](std::vector<std::string> f) {
      f.at(3) = "2";
      return f;
    });
    EXPECT_EQ(r.status, 0);
    expect_design_warning(r, kFits[0],
                          "expo1 is 2 on every record in the risk sets: the data do not determine "
                          "its coefficient" +
                              test::leave_out_remedy(p, test::undetermined_column::exposure));
  }
}

// File `stem` of run "example" in d, line by line: the values of line n (from 1), split on blanks,
// through change(values, n); a line without values stays as it is.
void rewrite(const TempDir& d, const std::string& stem,
             const std::function<void(std::vector<std::string>&, int)>& change) {
  std::string out;
  int n = 0;
  for (const std::string& line : test::lines_of(d.read(stem + ".example.dat"))) {
    std::istringstream in(line);
    std::vector<std::string> values;
    for (std::string x; in >> x;) values.push_back(x);
    if (values.empty()) {
      out += line + "\n";
      continue;
    }
    change(values, ++n);
    for (const auto& x : values) out += " " + x;
    out += "\n";
  }
  d.write(stem + ".example.dat", out);
}

// A covariate of the current age, its five-year band age5, added to each program's example as the
// Cox model's own (after cov1 in the main study, counted in ncovem, with a starting value and
// bounds where the program reads them; zek_timevarying, whose one count ncov serves both models,
// in the validation study too): it varies over the records, yet takes one value within every risk
// set, so both fits do not converge, and each says which column and what to do.
TEST(DegenerateCoxDesign, ACovariateOfTheAgeInEveryProgram) {
  for (const auto& p : test::kShippedExamples) {
    SCOPED_TRACE(p.name);
    const std::string name = p.name;
    const bool one_count = name == "zek_timevarying";
    TempDir d;
    std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
    // Identifier, age, then three values (event, expo1, cov1; reference, surrogate, cov1).
    const auto with_age5 = [](std::vector<std::string>& f, int) {
      f.insert(f.begin() + 5, std::to_string(static_cast<int>(std::floor(std::stod(f.at(1)) / 5))));
    };
    rewrite(d, "main", with_age5);
    if (one_count) rewrite(d, "validation", with_age5);
    d.write("covnames.example.dat", d.read("covnames.example.dat") + " 'age5'\n");
    const int count_line = one_count ? 7 : name == "zek_abmon" ? 16 : 14;
    rewrite(d, "runparams", [&](std::vector<std::string>& f, int n) {
      if (n == count_line) f.at(0) = std::to_string(std::stoi(f.at(0)) + 1);
    });
    for (const char* stem : {"xinitial", "xlowbound", "xupbound"}) {
      const std::string file = std::string(stem) + ".example.dat";
      if (!d.exists(file)) continue;
      const auto lines = test::lines_of(d.read(file));
      d.write(file, d.read(file) + lines.back() + "\n");
    }
    const auto r = test::run_process(p.exe, {d.path(), "example"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> expected;
    for (const char* fit : kFits) {
      expected.push_back(did_not_converge(fit));
      expected.push_back(
          "warning: " + std::string(fit) +
          ": age5 takes one value within every risk set (a function of the age at the failure "
          "time): the partial likelihood does not depend on its coefficient" +
          test::leave_out_remedy(p, one_count ? test::undetermined_column::shared_covariate
                                              : test::undetermined_column::cox_covariate));
    }
    // zek_timevarying's covariate enters its report's error model, where it does not vary within
    // a group: that model is not available in the report, and a warning per group says why.
    std::vector<std::string> lines = test::lines_of(r.err);
    std::erase_if(lines, [&](const std::string& line) {
      if (!one_count || line.rfind("warning: risk-set group ", 0) != 0) return false;
      EXPECT_NE(line.find("covariate 2 (age5) is "), std::string::npos) << line;
      EXPECT_NE(line.find("The report shows its error model as not available (NA)"),
                std::string::npos)
          << line;
      return true;
    });
    EXPECT_EQ(lines, expected);
  }
}

// The exposure read in a unit 1e8 times too small, or too large: its information and the
// covariate's differ by some 1e16, and each fit, which does not converge now as it did not
// before, says that the scale alone fails its information and names the unit. zek_timevarying
// starts its fit from 0.02, where exposures 1e8 times too large overflow: that run stops, as it
// did, with a message that names the exposure's unit. The validation file's missing codes, as
// written for a unit of 1, get their warning first.
TEST(DegenerateCoxDesign, AnExposureUnitFarFromTheCovariatesInEveryProgram) {
  for (const auto& p : test::kShippedExamples)
    for (const auto& [unit, advice] : {std::pair{"1e-8", "larger"}, std::pair{"1e8", "smaller"}}) {
      SCOPED_TRACE(std::string(p.name) + ", unit " + unit);
      const run_result r = run_changed(
          p, [](std::vector<std::string> f) { return f; }, unit);
      if (std::string(p.name) == "zek_timevarying" && std::string(unit) == "1e-8") {
        EXPECT_EQ(r.status, 1);
        ASSERT_FALSE(r.warnings.empty());
        EXPECT_NE(r.warnings.back().find("Check this value and the exposure's unit."),
                  std::string::npos);
        continue;
      }
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.not_converged, 2);
      ASSERT_EQ(r.warnings.size(), 5u);
      EXPECT_NE(r.warnings[0].find("the missing code as written for a unit of 1"),
                std::string::npos)
          << r.warnings[0];
      for (int f = 0; f < 2; ++f) {
        const std::string& failed = r.warnings[static_cast<std::size_t>(2 * f + 1)];
        const std::string& cause = r.warnings[static_cast<std::size_t>(2 * f + 2)];
        EXPECT_EQ(failed.rfind("warning: " + std::string(kFits[f]) + " did not converge: ", 0), 0u)
            << failed;
        EXPECT_EQ(cause.rfind("warning: " + std::string(kFits[f]) +
                                  ": its information matrix fails the test of positive "
                                  "definiteness only through the scale of its columns, whose "
                                  "information differs by a factor of 1e1",
                              0),
                  0u)
            << cause;
        EXPECT_NE(cause.find("rescale expo1 with its unit in exunit (a unit about 1e8 times " +
                             std::string(advice) + "; " + missing_codes_follow_the_unit() + ")"),
                  std::string::npos)
            << cause;
      }
    }
}

}  // namespace
}  // namespace zek
