/*
 * Runs the zek_abmon executable as a separate process in a temporary directory and checks its exit
 * status, console lines and output files. One case uses the example data, one a generated cohort
 * with nothing to analyse, and one a cohort whose validation file is gone. Together they pin down
 * how far a run gets before it stops, and which files it leaves at that point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace zek {
namespace {

using test::lines_of;
using test::run_process;
using test::TempDir;

// Skips the leading blank and the label, then lets stoi pass over the blank before the number: "
// mainobs= 652" with label "mainobs=" gives 652. A wrong label is recorded as a failure but does
// not stop the parsing, and stoi throws if no number follows.
int value_after(const std::string& line, const std::string& label) {
  EXPECT_EQ(line.rfind(" " + label, 0), 0u) << line;
  return std::stoi(line.substr(label.size() + 1));
}

TEST(ZekAbmonRun, ExamplePrintsTheCountLinesAndWritesTheSurrogateFile) {
  TempDir d;
  // The run writes its outputs beside its inputs, so it gets a copy and the example directory
  // stays as it was.
  std::filesystem::copy(ZEK_EXAMPLES, d.path(), std::filesystem::copy_options::recursive);
  const auto r = run_process(ZEK_ABMON_EXE, {d.path(), "example"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = lines_of(r.out);
  // Stops the test here if lines are missing, since out[0] to out[5] are indexed below.
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(out[0], " The following results are for the naive cox method: ");
  const int nmain_new = value_after(out[1], "nmain_new=");
  const int kept = value_after(out[2], "mainobs=");
  EXPECT_EQ(out[3], " nmain_new= " + std::to_string(nmain_new) + " " + std::to_string(nmain_new));
  EXPECT_EQ(value_after(out[4], "mainobscp="), kept);
  EXPECT_GT(value_after(out[5], "# of cases="), 0);
  EXPECT_GT(nmain_new, 0);
  EXPECT_LE(nmain_new, 500);

  // The report frame carries the study counts; the fits have not run, so their rows hold no value.
  const auto report = lines_of(d.read("Output.example.txt"));
  // Matches whole lines, so a change in spacing or field width fails as well as a wrong number.
  auto has = [&](const std::string& line) {
    return std::find(report.begin(), report.end(), line) != report.end();
  };
  EXPECT_TRUE(has(" # of subjects in the main study: " + std::to_string(nmain_new)));
  EXPECT_TRUE(has(" # of person-time observations in the main study: " + std::to_string(kept)));
  // The part cut from the console line keeps its blank: " # of cases= 37" yields " 37", which
  // completes the report line.
  EXPECT_TRUE(has(" # of cases in the main study:" + out[5].substr(std::string(" # of cases=").size())));
  EXPECT_TRUE(has(" # of subjects in the validation study: 80"));
  EXPECT_TRUE(has(" # of person-time observations in the validation study: 652"));
  EXPECT_TRUE(has(" expo1             NA      NA     NA     NA  [    NA,    NA]"));
  EXPECT_TRUE(has(" cov1              NA      NA     NA     NA  [    NA,    NA]"));
  // Where the text report shows NA, the csv leaves the field empty.
  EXPECT_EQ(lines_of(d.read("Output.example.csv")),
            (std::vector<std::string>{
                " variable,modeltype,para_es,stderr,pval,hr,lowerci,upperci,groupnum,numrisksets",
                "expo1,uncorrected,,,,,,,  30,   0", "cov1,uncorrected,,,,,,,  30,   0",
                "expo1,zek,,,,,,,  30,   0", "cov1,zek,,,,,,,  30,   0"}));

  const auto surrogate = lines_of(d.read("xsurrogate.example.dat"));
  ASSERT_EQ(static_cast<int>(surrogate.size()), kept);
  for (const auto& l : surrogate) {
    std::istringstream fields(l);
    int n = 0;
    for (std::string f; fields >> f;) ++n;
    ASSERT_EQ(n, 3) << l;  // identifier, age, one exposure
  }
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
  // The whole output is compared, so nothing may be printed after the case count.
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{" The following results are for the naive cox method: ",
                                      " nmain_new= 0", " mainobs= 0", " nmain_new= 0 0",
                                      " mainobscp= 0", " # of cases= 0"}));
  EXPECT_NE(r.err.find("no subject of the main study enters the analysis"), std::string::npos)
      << r.err;
  EXPECT_EQ(d.read("xsurrogate.r.dat"), "");
  EXPECT_FALSE(d.exists("Output.r.txt"));
}

TEST(ZekAbmonRun, MissingValidationFileStopsAfterTheSurrogateFile) {
  TempDir d;
  gen::cohort_knobs k;
  k.nmain = 15;
  k.nval = 8;
  gen::write_cohort(d.path(), "r", k);
  // The cohort is generated complete and then loses this one file, so nothing else can cause the
  // error.
  std::filesystem::remove(d.file("validation.r.dat"));
  const auto r = run_process(ZEK_ABMON_EXE, {d.path(), "r"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zek_abmon: error: cannot open input file " + d.file("validation.r.dat") + "\n");
  // Content here shows that the main study was processed before the validation file was opened.
  EXPECT_FALSE(d.read("xsurrogate.r.dat").empty());
  EXPECT_FALSE(d.exists("Output.r.txt"));
}

}  // namespace
}  // namespace zek
