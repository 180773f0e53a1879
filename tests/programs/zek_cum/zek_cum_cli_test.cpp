#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support.hpp"

namespace zek::cum {
namespace {

using test::run_process;
using test::TempDir;

TEST(ZekCumCommandLine, WrongArgumentCountPrintsUsageAndExits2) {
  TempDir d;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {d.path()}, {d.path(), "r", "extra"}}) {
    const auto r = run_process(ZEK_CUM_EXE, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, " usage: fitrun < path > < pid >\n");
    EXPECT_EQ(r.out, "");
  }
}

// A missing input file stops the run with status 1 and a message naming the file; no report is
// written. Every input file is checked when the run is set up: a missing validation file stops it
// before any console line.
TEST(ZekCumCommandLine, MissingFileStopsWithStatus1NamingIt) {
  TempDir empty;
  const auto r = run_process(ZEK_CUM_EXE, {empty.path(), "none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zek_cum: error: cannot open input file " + empty.path() +
                       "/runparams.none.dat: No such file or directory\n");

  TempDir d;
  std::filesystem::copy(ZEK_CUM_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  std::filesystem::remove(d.file("validation.example.dat"));
  const auto v = run_process(ZEK_CUM_EXE, {d.path(), "example"});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.err, "zek_cum: error: cannot open input file " + d.path() +
                       "/validation.example.dat: No such file or directory\n");
  EXPECT_EQ(v.out, "");
  EXPECT_FALSE(d.exists("Output.example.txt"));
  EXPECT_FALSE(d.exists("Output.example.csv"));
}

// The shipped example, as the README runs it, on a copy: status 0 and both report files.
TEST(ZekCumExample, RunsOnTheShippedExample) {
  TempDir d;
  std::filesystem::copy(ZEK_CUM_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  const auto r = run_process(ZEK_CUM_EXE, {d.path(), "example"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto txt = test::lines_of(d.read("Output.example.txt"));
  ASSERT_GT(txt.size(), 2u);
  EXPECT_EQ(txt[1], " This analysis is for cumulatively average updated exposure");
  const auto csv = test::lines_of(d.read("Output.example.csv"));
  EXPECT_EQ(csv.size(), 1u + 2u * 2u);  // header, two coefficients of each fit
  EXPECT_EQ(csv.back().rfind("cov1,zek,", 0), 0u);
}

}  // namespace
}  // namespace zek::cum
