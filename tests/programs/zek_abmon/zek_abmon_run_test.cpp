/*
 * Each test runs the built executable as a separate process on a temporary directory, then judges
 * it by exit status, console, error text and the files left behind. The first test takes a
 * successful run and cross-checks its outputs: counts parsed from the console become the expected
 * values for the report and the surrogate file. The other two pin how far a failing run gets, one
 * stopping after the count lines and one before any console output. Input must be in the directory
 * before the process starts, and each test has its own directory, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace zek::abmon {
namespace {

using test::lines_of;
using test::run_process;
using test::TempDir;

// Skips the leading blank and the label, then lets stoi pass over the blank before the number: "
// mainobs= 8" with label "mainobs=" leaves " 8", giving 8. A wrong label is recorded as a failure
// but parsing goes on, and stoi throws if no number follows.
int value_after(const std::string& line, const std::string& label) {
  EXPECT_EQ(line.rfind(" " + label, 0), 0u) << line;
  return std::stoi(line.substr(label.size() + 1));
}

TEST(ZekAbmonRun, ExamplePrintsTheCountLinesAndWritesTheSurrogateFile) {
  TempDir d;
  // The run writes its outputs beside its inputs, so it works on a copy and leaves the shipped
  // example unchanged.
  std::filesystem::copy(ZEK_ABMON_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  const auto r = run_process(ZEK_ABMON_EXE, {d.path(), "example"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = lines_of(r.out);
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(out[0], " The following results are for the naive cox method: ");
  const int nmain_new = value_after(out[1], "nmain_new=");
  const int kept = value_after(out[2], "mainobs=");
  EXPECT_EQ(out[3], " nmain_new= " + std::to_string(nmain_new) + " " + std::to_string(nmain_new));
  EXPECT_EQ(value_after(out[4], "mainobscp="), kept);
  EXPECT_GT(value_after(out[5], "# of cases="), 0);
  EXPECT_GT(nmain_new, 0);
  EXPECT_LE(nmain_new, 500);

  // The tie-group lines follow the counts; the uncorrected fit's output comes before the line of
  // the corrected method, the calibration's and the corrected fit's after it.
  EXPECT_EQ(out[6].rfind(" # of unique failure time =", 0), 0u) << out[6];
  EXPECT_EQ(out[7].rfind(" The unique failure times are", 0), 0u) << out[7];
  // An absent line yields out.size(), which is why the assertion on zek_line below is a test of
  // presence.
  const auto at = [&](const std::string& line) {
    return std::find(out.begin(), out.end(), line) - out.begin();
  };
  const auto zek_line = at(" The following results are for the ZEK method: ");
  ASSERT_LT(zek_line, static_cast<long>(out.size()));
  const auto first_with = [&](const std::string& prefix) {
    return std::find_if(out.begin(), out.end(),
                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
           out.begin();
  };
  // A missing prefix yields out.size(), which is not below zek_line, so this also fails when the
  // line is absent.
  EXPECT_LT(first_with(" naivebeta="), zek_line);
  EXPECT_GT(first_with(" betaes_zek="), zek_line);

  // The report carries the study counts and both fits' results in full.
  const auto report = lines_of(d.read("Output.example.txt"));
  auto has = [&](const std::string& line) {
    return std::find(report.begin(), report.end(), line) != report.end();
  };
  EXPECT_TRUE(has(" # of subjects in the main study: " + std::to_string(nmain_new)));
  EXPECT_TRUE(has(" # of person-time observations in the main study: " + std::to_string(kept)));
  // The text cut from out[5] keeps its blank: " # of cases= 7" leaves " 7", which supplies the
  // space after the colon.
  EXPECT_TRUE(
      has(" # of cases in the main study:" + out[5].substr(std::string(" # of cases=").size())));
  EXPECT_TRUE(has(" # of subjects in the validation study: 80"));
  EXPECT_TRUE(has(" # of person-time observations in the validation study: 652"));
  for (const auto& l : report) EXPECT_EQ(l.find("NA"), std::string::npos) << l;
  const auto csv = lines_of(d.read("Output.example.csv"));
  ASSERT_EQ(csv.size(), 5u);
  for (std::size_t i = 1; i < csv.size(); ++i) {
    // Two adjacent commas mean an empty field; nine commas make ten fields.
    EXPECT_EQ(csv[i].find(",,"), std::string::npos) << csv[i];
    EXPECT_EQ(std::count(csv[i].begin(), csv[i].end(), ','), 9) << csv[i];
  }

  const auto surrogate = lines_of(d.read("xsurrogate.example.dat"));
  ASSERT_EQ(static_cast<int>(surrogate.size()), kept);
  for (const auto& l : surrogate) {
    std::istringstream fields(l);
    int n = 0;
    for (std::string f; fields >> f;) ++n;
    ASSERT_EQ(n, 3) << l;  // identifier, age, one exposure
  }
  // Subjects stand in exit-time order: the age of each subject's last line never decreases.
  double last_exit = -1e300, previous_age = -1e300;
  int previous_id = 0;
  bool first = true;
  for (const auto& l : surrogate) {
    std::istringstream fields(l);
    int id;
    double age;
    fields >> id >> age;
    if (!first && id != previous_id) {
      EXPECT_GE(previous_age, last_exit) << l;
      last_exit = previous_age;
    }
    first = false;
    previous_id = id;
    previous_age = age;
  }
  EXPECT_EQ(lines_of(d.read("xhat.example.dat")).size(), surrogate.size());
}

TEST(ZekAbmonRun, NoSubjectInTheAnalysisStopsAfterTheCountLines) {
  TempDir d;
  gen::cohort_knobs k;
  k.nmain = 15;
  k.nval = 8;
  k.p_period0 = 2.0;  // every record outside the analysis period
  gen::write_cohort(d.path(), "r", k);
  const auto r = run_process(ZEK_ABMON_EXE, {d.path(), "r"});
  EXPECT_EQ(r.status, 1);
  // The whole console is compared, so a tie-group or fit line after the counts would fail here.
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{
                " The following results are for the naive cox method: ", " nmain_new= 0",
                " mainobs= 0", " nmain_new= 0 0", " mainobscp= 0", " # of cases= 0"}));
  EXPECT_NE(r.err.find("no subject of the main study enters the analysis"), std::string::npos)
      << r.err;
  EXPECT_EQ(d.read("xsurrogate.r.dat"), "");
  EXPECT_FALSE(d.exists("Output.r.txt"));
}

// Every input file is checked when the run is set up: a missing validation file stops it before
// any console line and before any output is written.
TEST(ZekAbmonRun, MissingValidationFileStopsBeforeAnyOutput) {
  TempDir d;
  gen::cohort_knobs k;
  k.nmain = 15;
  k.nval = 8;
  gen::write_cohort(d.path(), "r", k);
  // Removed only after the full cohort is written, so this is the one input the run lacks.
  std::filesystem::remove(d.file("validation.r.dat"));
  const auto r = run_process(ZEK_ABMON_EXE, {d.path(), "r"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zek_abmon: error: cannot open input file " + d.file("validation.r.dat") +
                       ": No such file or directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(d.exists("xsurrogate.r.dat"));
  EXPECT_FALSE(d.exists("Output.r.txt"));
}

}  // namespace
}  // namespace zek::abmon
