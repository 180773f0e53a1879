// zek_cum_imsl as a command: the usage line, errors of the run on standard error, and its shipped
// example, which writes both report files and both exposure files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support.hpp"

namespace zek::cum_imsl {
namespace {

using test::lines_of;
using test::run_process;
using test::TempDir;

void copy_example(const TempDir& d) {
  std::filesystem::copy(ZEK_CUM_IMSL_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
}

TEST(ZekCumImslCommandLine, WrongArgumentCountPrintsUsageAndExits2) {
  TempDir d;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {d.path()}, {d.path(), "r", "extra"}}) {
    const auto r = run_process(ZEK_CUM_IMSL_EXE, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, " usage: fitrun < path > < pid >\n");
    EXPECT_EQ(r.out, "");
  }
}

// A missing input file stops the run naming it. Every input file is checked when the run is set
// up: a missing validation file stops it before any console line and any output.
TEST(ZekCumImslCommandLine, MissingFileStopsTheRunNamingIt) {
  TempDir empty;
  const auto r = run_process(ZEK_CUM_IMSL_EXE, {empty.path(), "none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zek_cum_imsl: error: cannot open input file " + empty.path() +
                       "/runparams.none.dat: No such file or directory\n");

  TempDir d;
  copy_example(d);
  std::filesystem::remove(d.file("validation.example.dat"));
  const auto v = run_process(ZEK_CUM_IMSL_EXE, {d.path(), "example"});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.err, "zek_cum_imsl: error: cannot open input file " + d.path() +
                       "/validation.example.dat: No such file or directory\n");
  EXPECT_EQ(v.out, "");
  for (const char* f :
       {"xsurrogate.example.dat", "xhat.example.dat", "Output.example.txt", "Output.example.csv"})
    EXPECT_FALSE(d.exists(f)) << f;
}

// The main study of zek_cum, whose records have no flag: each record takes the first value of the
// next line as its flag, and the reads run past the end of the file.
TEST(ZekCumImslCommandLine, MainStudyWithoutFlagsIsRefused) {
  TempDir d;
  std::filesystem::copy(ZEK_CUM_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  const auto r = run_process(ZEK_CUM_IMSL_EXE, {d.path(), "example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("main.example.dat, record "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("end of file where the calibration flag was expected"), std::string::npos)
      << r.err;
  EXPECT_FALSE(d.exists("Output.example.txt"));
}

TEST(ZekCumImslCommandLine, FlagThatIsNotAnIntegerNamesFileAndRecord) {
  TempDir d;
  copy_example(d);
  auto lines = lines_of(d.read("main.example.dat"));
  lines[4] = lines[4].substr(0, lines[4].rfind(' ')) + " 1.5";
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  d.write("main.example.dat", text);
  const auto r = run_process(ZEK_CUM_IMSL_EXE, {d.path(), "example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zek_cum_imsl: error: file " + d.path() +
                       "/main.example.dat, record 5 (line 5): expected an integer for the "
                       "calibration flag, found '1.5'\n");
}

// The README's command for the program runs the shipped example; so does this test, on a copy
// that holds exposure files of an earlier run, which are replaced.
TEST(ZekCumImslExample, RunsAndWritesBothReportsAndBothExposureFiles) {
  TempDir d;
  copy_example(d);
  const std::string stale(100000, 'x');
  d.write("xsurrogate.example.dat", stale);
  d.write("xhat.example.dat", stale);
  const auto r = run_process(ZEK_CUM_IMSL_EXE, {d.path(), "example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* f : {"Output.example.txt", "Output.example.csv"})
    EXPECT_FALSE(d.read(f).empty()) << f;
  const int mainobs = 2889;
  for (const char* f : {"xsurrogate.example.dat", "xhat.example.dat"}) {
    const auto lines = lines_of(d.read(f));
    EXPECT_EQ(static_cast<int>(lines.size()), mainobs) << f;
    EXPECT_EQ(d.read(f).find('x'), std::string::npos) << f;
  }
  // One minimisation per fit (two coefficients), each followed by its error state.
  const auto out = lines_of(r.out);
  EXPECT_EQ(std::count(out.begin(), out.end(), " isev= 0"), 2);
  for (const auto& l : lines_of(d.read("Output.example.txt")))
    EXPECT_EQ(l.find("NA"), std::string::npos) << l;
}

}  // namespace
}  // namespace zek::cum_imsl
