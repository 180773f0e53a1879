#include <gtest/gtest.h>

#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace zek::abmon {
namespace {

using test::run_process;
using test::TempDir;

// The usage line is a usage error: it goes to standard error, as in every command-line convention.
TEST(ZekAbmonCommandLine, WrongArgumentCountPrintsUsageOnStandardErrorAndExits2) {
  TempDir d;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {d.path()}, {d.path(), "r", "extra"}}) {
    const auto r = run_process(ZEK_ABMON_EXE, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, " usage: fitrun < path > < pid >\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(ZekAbmonCommandLine, ErrorsOfTheRunGoToStandardErrorWithStatus1) {
  TempDir d;
  const auto r = run_process(ZEK_ABMON_EXE, {d.path(), "none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zek_abmon: error: cannot open input file " + d.path() +
                       "/runparams.none.dat: No such file or directory\n");
  const auto longdir = run_process(ZEK_ABMON_EXE, {std::string(256, 'd'), "r"});
  EXPECT_EQ(longdir.status, 1);
  EXPECT_NE(longdir.err.find("the data directory has 256 characters; at most 255 are allowed"),
            std::string::npos);
}

// The run reads and writes the files of the identifier's first 20 characters, and says so.
TEST(ZekAbmonCommandLine, RunIdentifierIsCutToTwentyCharacters) {
  TempDir d;
  gen::cohort_knobs k;
  k.nmain = 40;  // enough for fits that converge: the cut is the one warning
  k.nval = 10;
  k.groupnum = 10;  // runs of failure times reach it: the groups are not one over the whole study
  gen::write_cohort(d.path(), "abcdefghijklmnopqrst", k);
  const auto r = run_process(ZEK_ABMON_EXE, {d.path(), "abcdefghijklmnopqrstuvwxy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "warning: the run identifier \"abcdefghijklmnopqrstuvwxy\" has 25 characters; only its "
            "first 20 are used, so the run reads and writes the files of "
            "\"abcdefghijklmnopqrst\"\n");
  EXPECT_TRUE(d.exists("Output.abcdefghijklmnopqrst.txt"));
}

TEST(ZekAbmonCommandLine, SizeMismatchStopsWithFileAndRecord) {
  TempDir d;
  gen::cohort_knobs k;
  k.nmain = 20;
  k.nval = 10;
  const auto c = gen::write_cohort(d.path(), "r", k);
  // Declare one main-study subject fewer than the file holds.
  std::string params = d.read("runparams.r.dat");
  params.replace(0, params.find('\n'), " " + std::to_string(c.nmain - 1));
  d.write("runparams.r.dat", params);
  const auto r = run_process(ZEK_ABMON_EXE, {d.path(), "r"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("main.r.dat, record "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is more than nmain = 19 subjects"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zek::abmon

namespace zek::abmon {
namespace {

// The README's first command runs the shipped example; so does this test, on a copy.
TEST(ZekAbmonExample, RunsOnTheShippedExample) {
  test::TempDir d;
  std::filesystem::copy(ZEK_ABMON_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  const auto r = test::run_process(ZEK_ABMON_EXE, {d.path(), "example"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// The run's files and console as `setting` of ZEK_THREADS ("unset" for none) leaves them.
std::string outputs_with_threads(const TempDir& d, const std::string& setting) {
  const auto r =
      setting == "unset"
          ? run_process("/usr/bin/env", {"-u", "ZEK_THREADS", ZEK_ABMON_EXE, d.path(), "t"})
          : run_process("/usr/bin/env", {"ZEK_THREADS=" + setting, ZEK_ABMON_EXE, d.path(), "t"});
  EXPECT_EQ(r.status, 0) << setting << ": " << r.err;
  std::string all = r.out;
  for (const char* f : {"Output.t.txt", "Output.t.csv", "xsurrogate.t.dat", "xhat.t.dat"})
    all += "\n--- " + std::string(f) + "\n" + d.read(f);
  return all;
}

// Threads change no byte: a cohort with enough records at its failure times for several threads
// per evaluation gives one thread's console and files with two, four and the default.
TEST(ZekAbmonCommandLine, ThreadsChangeNoByteOfTheOutputs) {
  TempDir d;
  gen::cohort_knobs k;
  k.nmain = 5000;
  k.ncovm = 1;
  k.ncovem = 1;
  k.nval = 300;
  k.groupnum = 40;
  gen::write_cohort(d.path(), "t", k);
  const std::string one = outputs_with_threads(d, "1");
  ASSERT_NE(one.find("ZEK method"), std::string::npos);
  for (const char* setting : {"2", "4", "unset"}) {
    SCOPED_TRACE(setting);
    EXPECT_TRUE(outputs_with_threads(d, setting) == one);
  }
}

// A thread count that is not a positive whole number is an error of the run, which then leaves
// no output of its run identifier: an earlier run's would read as its results.
TEST(ZekAbmonCommandLine, BadThreadCountStopsTheRunNamingTheVariable) {
  TempDir d;
  gen::cohort_knobs k;
  k.nmain = 20;
  k.nval = 10;
  gen::write_cohort(d.path(), "r", k);
  const std::string runparams = d.read("runparams.r.dat");
  for (const char* bad : {"0", "1.5", "two", "-1", ""}) {
    SCOPED_TRACE(bad);
    for (const char* f : {"Output.r.txt", "Output.r.csv", "xsurrogate.r.dat", "xhat.r.dat"})
      d.write(f, "earlier\n");
    const auto r = run_process("/usr/bin/env",
                               {std::string("ZEK_THREADS=") + bad, ZEK_ABMON_EXE, d.path(), "r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("zek_abmon: error: ZEK_THREADS is \"") + bad +
                         "\": the number of threads must be a whole number from 1 to 256\n");
    for (const char* f : {"Output.r.txt", "Output.r.csv", "xsurrogate.r.dat", "xhat.r.dat"})
      EXPECT_FALSE(d.exists(f)) << f;
    EXPECT_EQ(d.read("runparams.r.dat"), runparams);
  }
}

}  // namespace
}  // namespace zek::abmon
