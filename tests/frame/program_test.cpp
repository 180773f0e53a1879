#include "frame/program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_model/reader.hpp"
#include "data_model/writer.hpp"
#include "tests/programs/golden_outputs.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace zek {
namespace {

using test::lines_of;
using test::run_process;
using test::TempDir;

std::set<std::string> files_in(const TempDir& d) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d.path()))
    names.insert(e.path().filename().string());
  return names;
}

const std::vector<output_name> kFamilyOutputs = {
    {"Output", ".txt"}, {"Output", ".csv"}, {"xsurrogate", ".dat"}, {"xhat", ".dat"}};

// Each program with its shipped example and the line of valobs in its run parameters.
struct program_example {
  const char* name;
  const char* exe;
  const char* example;
  int valobs_line;
};
const program_example kPrograms[] = {
    {"zek_abmon", ZEK_ABMON_EXE, ZEK_ABMON_EXAMPLE, 10},
    {"zek_cum", ZEK_CUM_EXE, ZEK_CUM_EXAMPLE, 10},
    {"zek_cum_imsl", ZEK_CUM_IMSL_EXE, ZEK_CUM_IMSL_EXAMPLE, 10},
    {"zek_new", ZEK_NEW_EXE, ZEK_NEW_EXAMPLE, 10},
    {"zek_timevarying", ZEK_TIMEVARYING_EXE, ZEK_TIMEVARYING_EXAMPLE, 11},
};

void copy_example(const TempDir& d, const program_example& p) {
  std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
}

// Standard error, captured for the life of the object.
struct error_capture {
  std::ostringstream text;
  std::streambuf* const kept = std::cerr.rdbuf(text.rdbuf());
  ~error_capture() { std::cerr.rdbuf(kept); }
};

// The outputs of the run identifier go; its inputs and other identifiers' outputs stay. A
// directory under an output's name is not removed: it stops the run, naming it.
TEST(RemoveEarlierOutputs, RemovesOnlyTheOutputsOfItsRunIdentifier) {
  TempDir d;
  for (const char* f : {"Output.r.txt", "xhat.r.dat", "Output.s.txt", "main.r.dat", "xhat.rr.dat"})
    d.write(f, "earlier\n");
  std::filesystem::create_symlink(d.file("main.r.dat"), d.file("Output.r.csv"));
  remove_earlier_outputs({d.path(), "r"}, kFamilyOutputs);
  EXPECT_EQ(files_in(d), (std::set<std::string>{"Output.s.txt", "main.r.dat", "xhat.rr.dat"}));
  EXPECT_EQ(d.read("main.r.dat"), "earlier\n");  // a link is removed, not what it points to

  std::filesystem::create_directory(d.file("xhat.r.dat"));
  EXPECT_EQ(test::run_error_of([&] {
              remove_earlier_outputs({d.path(), "r"}, {{"xhat", ".dat"}});
            }),
            "cannot replace output file " + d.file("xhat.r.dat") + ": it is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(d.file("xhat.r.dat")));
}

// Whatever stops a run (an error of the run, memory, sizes), it ends with status 1 and leaves no
// output of its run identifier: neither an earlier run's nor one it completed itself. A link
// under an output's name goes, not what it points to; a directory, the inputs and the outputs of
// other identifiers stay. A run that ends normally keeps what it wrote; a usage error touches
// nothing.
TEST(RunProgram, ARunThatStopsLeavesNoOutputOfItsRunIdentifier) {
  const struct {
    const char* name;
    std::function<void()> stop;
    int status;
    std::string message;
    std::set<std::string> left;
  } cases[] = {
      {"error of the run",
       [] { fail("stopped"); },
       1,
       "prog: error: stopped\n",
       {"main.r.dat", "Output.s.txt", "xsurrogate.r.dat"}},
      {"memory",
       [] { throw std::bad_alloc(); },
       1,
       "prog: error: not enough memory for the sizes of this run\n",
       {"main.r.dat", "Output.s.txt", "xsurrogate.r.dat"}},
      {"sizes",
       [] { throw std::length_error("vector"); },
       1,
       "prog: error: the sizes of this run exceed what this machine can hold\n",
       {"main.r.dat", "Output.s.txt", "xsurrogate.r.dat"}},
      {"normal end",
       [] {},
       0,
       "",
       {"main.r.dat", "Output.s.txt", "xsurrogate.r.dat", "Output.r.txt", "Output.r.csv",
        "xhat.r.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const char* f : {"main.r.dat", "Output.s.txt", "Output.r.txt"}) d.write(f, "earlier\n");
    std::filesystem::create_symlink(d.file("main.r.dat"), d.file("xhat.r.dat"));
    std::filesystem::create_directory(d.file("xsurrogate.r.dat"));
    std::string dir = d.path(), run = "r", program = "prog";
    char* argv[] = {program.data(), dir.data(), run.data()};
    error_capture err;
    const int status = run_program("prog", kFamilyOutputs, 3, argv, [&](const run_identity& id) {
      OutputFile csv(run_file_name(id.pathname, id.procid, "Output", ".csv"));
      csv.line("complete");
      csv.close();
      c.stop();
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err.text.str(), c.message);
    EXPECT_EQ(files_in(d), c.left);
    EXPECT_EQ(d.read("main.r.dat"), "earlier\n");
    EXPECT_TRUE(std::filesystem::is_directory(d.file("xsurrogate.r.dat")));
  }

  TempDir d;
  d.write("Output.r.txt", "earlier\n");
  std::string program = "prog", dir = d.path();
  char* argv[] = {program.data(), dir.data()};
  error_capture err;
  bool ran = false;
  EXPECT_EQ(run_program("prog", kFamilyOutputs, 2, argv, [&](const run_identity&) { ran = true; }),
            2);
  EXPECT_FALSE(ran);
  EXPECT_EQ(err.text.str(), " usage: fitrun < path > < pid >\n");
  EXPECT_EQ(d.read("Output.r.txt"), "earlier\n");
}

// The two programs that write exposure files stop in the calibration, after the surrogate file is
// written (every validation surrogate the same: no error model can be fitted). Neither the
// outputs of the complete run before nor the file the stopped run wrote is left.
TEST(RunProgram, ARunThatStopsAfterWritingAnExposureFileLeavesNone) {
  for (const auto& p : kPrograms) {
    if (std::string(p.name) != "zek_abmon" && std::string(p.name) != "zek_cum_imsl") continue;
    SCOPED_TRACE(p.name);
    TempDir d;
    copy_example(d, p);
    const auto inputs = files_in(d);
    ASSERT_EQ(run_process(p.exe, {d.path(), "example"}).status, 0);
    for (const auto& f : test::family_outputs("example")) ASSERT_TRUE(d.exists(f)) << f;

    std::string constant;
    for (const auto& line : lines_of(d.read("validation.example.dat"))) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string x; fields >> x;) f.push_back(x);
      f.at(3) = "1";  // the surrogate of the first exposure
      for (const auto& x : f) constant += x + " ";
      constant += "\n";
    }
    d.write("validation.example.dat", constant);
    const auto r = run_process(p.exe, {d.path(), "example"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the design of its error model is singular"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(" The following results are for the ZEK method: "), std::string::npos);
    EXPECT_EQ(files_in(d), inputs);
  }
}

}  // namespace
}  // namespace zek
