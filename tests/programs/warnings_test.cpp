// The warnings of a doubtful result, through every program of the family: a generated cohort
// changed the way a user might change it, the run completes (status 0, the report written) and
// standard error holds the warning lines, each once, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace zek {
namespace {

using test::run_process;
using test::TempDir;

// A cohort of 300 subjects in the program's format, run "g", one exposure and one more knob.
void write_cohort(const TempDir& d, const test::shipped_example& p, const std::string& knob) {
  gen::cohort_knobs k;
  for (const std::string& a : {std::string("format=") + p.name, std::string("nmain=300"),
                               std::string("nval=60"), std::string("groupnum=20"), knob})
    ASSERT_TRUE(gen::set_knob(k, a)) << a;
  gen::write_cohort(d.path(), "g", k);
}

// Each line of file `stem` of run "g", its values separated by blanks, changed by `change`.
void change_values(const TempDir& d, const std::string& stem,
                   const std::function<void(std::vector<std::string>&)>& change) {
  std::istringstream in(d.read(stem + ".g.dat"));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::vector<std::string> values;
    for (std::string x; ls >> x;) values.push_back(x);
    change(values);
    for (const auto& x : values) out += " " + x;
    out += "\n";
  }
  d.write(stem + ".g.dat", out);
}

std::vector<std::string> completed_run(const TempDir& d, const test::shipped_example& p) {
  const auto r = run_process(p.exe, {d.path(), "g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(d.exists("Output.g.txt"));
  return test::lines_of(r.err);
}

const char* const kFits[] = {"uncorrected fit (naive cox)", "corrected fit (ZEK)"};

// The first exposure divided by a unit of 20 puts its coefficient's maximum far beyond the bounds
// built in (2 in zek_cum_imsl, 1 in zek_timevarying) or, where the program reads them, beyond the
// upper bound 1 written for it: in both fits it ends on that bound. The validation file's missing
// codes stay as written for a unit of 1, and a warning says so first.
TEST(Warnings, CoefficientOnItsBoundInEveryProgram) {
  for (const auto& p : test::kShippedExamples) {
    SCOPED_TRACE(p.name);
    TempDir d;
    write_cohort(d, p, "ncovm=1");
    d.write("exunit.g.dat", " 20\n");
    const char* upper = p.built_in_upper ? p.built_in_upper : "1";
    if (!p.built_in_upper) d.write("xupbound.g.dat", " 1\n 5\n");
    // Where the bounds are read, the remedy is the file's bound; elsewhere the exposure's unit.
    const std::string remedy =
        !p.built_in_upper ? "widen the bound in " + d.file("xupbound.g.dat")
                          : "the bounds are fixed, but the coefficient is per unit of expo1: "
                            "dividing the unit in " +
                                d.file("exunit.g.dat") +
                                " by k divides it by k (the missing codes of the study files are "
                                "compared after the division by the unit: under a new unit, write "
                                "a missing value as the code times that unit)";
    std::vector<std::string> lines = completed_run(d, p);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("warning: file " + d.file("validation.g.dat") + ", record ", 0), 0u)
        << lines[0];
    lines.erase(lines.begin());
    std::vector<std::string> expected;
    for (const char* fit : kFits)
      expected.push_back(std::string("warning: ") + fit + ": expo1 ends on its upper bound " +
                         upper +
                         "; its standard error and confidence limits assume an interior maximum "
                         "of the partial likelihood; " +
                         remedy);
    // The limits of a coefficient held on its bound with a wide standard error lie beyond the
    // report's fields, which a warning of their own says.
    std::erase_if(lines, [](const std::string& line) {
      return line.find(": the report shows expo1's ") != std::string::npos;
    });
    EXPECT_EQ(lines, expected);
  }
}

// A Cox covariate that is 0 on every record leaves its coefficient undetermined: the information
// is singular at every point, and neither fit converges, each saying why.
TEST(Warnings, FitsThatDoNotConvergeInEveryProgram) {
  for (const auto& p : test::kShippedExamples) {
    SCOPED_TRACE(p.name);
    TempDir d;
    // zek_timevarying's covariates enter both models, whose error model only feeds the report; the
    // others' would stop the run there, so theirs enters the Cox model alone.
    write_cohort(d, p, std::string(p.name) == "zek_timevarying" ? "ncovm=1" : "ncovem=1");
    // Identifier, age, event, the exposure, then the covariate.
    change_values(d, "main", [](std::vector<std::string>& x) { x.at(4) = "0"; });
    std::vector<std::string> expected;
    for (const char* fit : kFits) {
      expected.push_back(std::string("warning: ") + fit +
                         " did not converge: the report gives the point where it stopped, with no "
                         "standard errors, p-values or confidence limits");
      expected.push_back(std::string("warning: ") + fit +
                         ": cov1 is 0 on every record in the risk sets: the data do not determine "
                         "its coefficient" +
                         test::leave_out_remedy(p, test::undetermined_column::cox_covariate));
    }
    EXPECT_EQ(completed_run(d, p), expected);
  }
}

// Every other subject's ages half a year later: its records lie between the failure times of the
// others, and the others' between its own. One warning, before the fits.
TEST(Warnings, RiskSetsWithEmptyPlacesInEveryProgram) {
  for (const auto& p : test::kShippedExamples) {
    SCOPED_TRACE(p.name);
    TempDir d;
    write_cohort(d, p, "ncovm=1");
    change_values(d, "main", [](std::vector<std::string>& x) {
      if (std::stoi(x.at(0)) % 2 == 1) x.at(1) = std::to_string(std::stod(x.at(1)) + 0.5);
    });
    // Room for the failure times of both grids.
    change_values(d, "runparams", [n = 0](std::vector<std::string>& x) mutable {
      if (++n == 3) x.at(0) = "200";
    });
    const auto lines = completed_run(d, p);
    ASSERT_EQ(lines.size(), 1u);
    std::istringstream w(lines[0]);
    std::string warning, of, the;
    long long empty = 0, places = 0;
    ASSERT_TRUE(w >> warning >> empty >> of >> the >> places) << lines[0];
    EXPECT_EQ(warning, "warning:");
    EXPECT_GT(empty, places / 4);
    EXPECT_LT(empty, places);
    EXPECT_NE(lines[0].find(" places in the risk sets ("), std::string::npos);
    EXPECT_NE(lines[0].find("; the first is subject "), std::string::npos);
  }
}

// An event on a record before a subject's last is not counted: subject 1's first record given an
// event in each shipped example says so once, naming the file, the record and the subject.
TEST(Warnings, AnEventBeforeTheLastRecordInEveryProgram) {
  for (const auto& p : test::kShippedExamples) {
    SCOPED_TRACE(p.name);
    TempDir d;
    std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
    std::string main = d.read("main.example.dat");
    // " 1 59 0 ...": the event indicator of the file's first record.
    ASSERT_EQ(main.rfind(" 1 59 0 ", 0), 0u);
    main.replace(6, 1, "1");
    d.write("main.example.dat", main);
    const auto r = run_process(p.exe, {d.path(), "example"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::lines_of(r.err),
              std::vector<std::string>{
                  "warning: file " + d.file("main.example.dat") +
                  ", record 1: subject 1 (identifier 1) has an event on a record before its last; "
                  "a subject's event is that of its last record, which gives its exit time, and an "
                  "event before it is not counted: end each subject's records at its event, or set "
                  "the event indicator of the earlier records to 0"});
  }
}

// zek_cum_imsl's example with its unit made 10 and its validation file left as it was: the
// missing code -1 written for a unit of 1 is now the value -0.1, which changed the corrected
// estimate and two groups' R² with no word. One warning names the file, the first of the fifteen
// records and how a missing value is written under the unit.
TEST(Warnings, MissingCodesLeftAsWrittenForAnotherUnit) {
  TempDir d;
  std::filesystem::copy(ZEK_CUM_IMSL_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  d.write("exunit.example.dat", " 10\n");
  const auto r = run_process(ZEK_CUM_IMSL_EXE, {d.path(), "example"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = test::lines_of(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "warning: file " + d.file("validation.example.dat") +
                ", record 62: the reference value of exposure 1 is -1, the missing code as written "
                "for a unit of 1, but the unit of exposure 1 in " +
                d.file("exunit.example.dat") +
                " is 10: the code is compared after the division by the unit, so this value is "
                "analysed as -0.1, not as missing (as are 14 more records of the file); under that "
                "unit a missing value is written -10, the code times the unit");
}

}  // namespace
}  // namespace zek
