#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"

namespace zek::new_ {
namespace {

using test::run_process;
using test::TempDir;

TEST(ZekNewCommandLine, WrongArgumentCountPrintsUsageAndExits2) {
  TempDir d;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {d.path()}, {d.path(), "r", "extra"}}) {
    const auto r = run_process(ZEK_NEW_EXE, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, " usage: fitrun < path > < pid >\n");
    EXPECT_EQ(r.out, "");
  }
}

// A missing input file stops the run with status 1 and a message naming the file; no report is
// written. Every input file is checked when the run is set up: a missing validation file stops it
// before any console line.
TEST(ZekNewCommandLine, MissingFileStopsWithStatus1NamingIt) {
  TempDir empty;
  const auto r = run_process(ZEK_NEW_EXE, {empty.path(), "none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zek_new: error: cannot open input file " + empty.path() +
                       "/runparams.none.dat: No such file or directory\n");

  TempDir d;
  std::filesystem::copy(ZEK_NEW_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  std::filesystem::remove(d.file("validation.example.dat"));
  const auto v = run_process(ZEK_NEW_EXE, {d.path(), "example"});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.err, "zek_new: error: cannot open input file " + d.path() +
                       "/validation.example.dat: No such file or directory\n");
  EXPECT_EQ(v.out, "");
  EXPECT_FALSE(d.exists("Output.example.txt"));
  EXPECT_FALSE(d.exists("Output.example.csv"));
}

// The shipped example, as the README runs it, on a copy: status 0 and both report files, the
// simply updated exposure named (istype 4), the corrected fit with its standard errors.
TEST(ZekNewExample, RunsOnTheShippedExample) {
  TempDir d;
  std::filesystem::copy(ZEK_NEW_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  const auto r = run_process(ZEK_NEW_EXE, {d.path(), "example"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(" non_sandwich variance + variability of estimator="), std::string::npos);
  const auto txt = test::lines_of(d.read("Output.example.txt"));
  ASSERT_GT(txt.size(), 2u);
  EXPECT_EQ(txt[1], " This analysis is for simple updated exposure.");
  EXPECT_EQ(txt[2], " ");
  const auto csv = test::lines_of(d.read("Output.example.csv"));
  ASSERT_EQ(csv.size(), 1u + 2u * 2u);  // header, two coefficients of each fit
  EXPECT_EQ(csv.back().rfind("cov1,zek, ", 0), 0u);
  EXPECT_EQ(csv.back().find(",,"), std::string::npos);  // every field of the corrected fit
}

// A surrogate that carries the missing code leaves its record out of both fits, and a case whose
// last record it is leaves its event out too: the shipped example with subject 5's last record
// (age 54, an event) coded gives the estimates and standard errors of the example without that
// record (subject 5 then ends censored at 53; age 54 keeps its other events, so the risk-set
// groups and the calibration are the same), up to the rounding of sums over the subjects in
// another order, and the same report table. With every case's last record coded no fit has an
// event, and the run stops before it fits.
TEST(ZekNewExample, CodedEventWeighsAsItsRecordRemoved) {
  TempDir coded, removed, all;
  for (const TempDir* d : {&coded, &removed, &all})
    std::filesystem::copy(ZEK_NEW_EXAMPLE, d->path(), std::filesystem::copy_options::recursive);
  const auto subject_5_at_54 = [](const std::vector<std::string>& f) {
    return f[0] == "5" && f[1] == "54";
  };
  test::edit_main_study(coded, "example", [&](std::vector<std::string> f) {
    if (subject_5_at_54(f)) f[3] = "-100";
    return f;
  });
  test::edit_main_study(removed, "example", [&](std::vector<std::string> f) {
    return subject_5_at_54(f) ? std::vector<std::string>{} : f;
  });
  const auto a = run_process(ZEK_NEW_EXE, {coded.path(), "example"});
  const auto b = run_process(ZEK_NEW_EXE, {removed.path(), "example"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  test::expect_same_echoed_results(a.out, b.out, 1e-12);
  EXPECT_EQ(coded.read("Output.example.csv"), removed.read("Output.example.csv"));
  // The corrected exposure estimate of the example without the record, and its standard error.
  const std::vector<double> zek = test::echoed_numbers(a.out, "zekbeta=");
  EXPECT_NEAR(zek.at(0), 0.511, 5e-4);

  test::edit_main_study(all, "example", [](std::vector<std::string> f) {
    if (f[2] == "1") f[3] = "-100";
    return f;
  });
  const auto c = run_process(ZEK_NEW_EXE, {all.path(), "example"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(
      c.err,
      "zek_new: error: no event in the uncorrected fit: the last record of every subject that "
      "ends with an event has the missing code -100.0 as its first surrogate exposure, so "
      "there is no risk set to fit\n");
  EXPECT_EQ(c.out.find("naivebeta="), std::string::npos);
  EXPECT_FALSE(all.exists("Output.example.csv"));
}

}  // namespace
}  // namespace zek::new_
