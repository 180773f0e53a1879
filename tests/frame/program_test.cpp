#include "frame/program.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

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
#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace zek {
namespace {

using test::lines_of;
using test::run_process;
using test::TempDir;

std::set<std::string> files_in_directory(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

std::set<std::string> files_in(const TempDir& d) {
  return files_in_directory(d.path());
}

const std::vector<output_name> kFamilyOutputs = {
    {"Output", ".txt"}, {"Output", ".csv"}, {"xsurrogate", ".dat"}, {"xhat", ".dat"}};

void copy_example(const TempDir& d, const test::shipped_example& p) {
  std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
}

// Line `line` (from 1) of file `name` of d replaced by `text`.
void set_line(const TempDir& d, const std::string& name, int line, const std::string& text) {
  auto lines = lines_of(d.read(name));
  lines.at(static_cast<std::size_t>(line - 1)) = text;
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  d.write(name, all);
}

int run_parameter(const TempDir& d, int line) {
  return std::stoi(
      lines_of(d.read("runparams.example.dat")).at(static_cast<std::size_t>(line - 1)));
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

// A link under an output's name, to a directory or to nothing, is removed or replaced and never
// followed, however the run ends: after a completed run the name holds the run's file, after an
// exit 1 nothing; the directory the link names keeps what it holds, and the file a dangling link
// names is never created. A run stopped at its set-up by a directory under its first output's name
// (which stays) removes the links under the names after it as it stops.
TEST(RunProgram, LinksUnderOutputNamesAreRemovedNeverFollowed) {
  const test::shipped_example& p = test::kShippedExamples[0];
  ASSERT_EQ(std::string(p.name), "zek_abmon");  // four outputs: the links take the last two
  const struct {
    const char* name;
    bool remove_validation;
    const char* directory;  // an output name that holds a directory, or nullptr
    int status;
  } cases[] = {
      {"completed run", false, nullptr, 0},
      {"stopped after the set-up", true, nullptr, 1},
      {"stopped at the set-up", false, "Output.example.txt", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    copy_example(d, p);
    if (k.remove_validation) std::filesystem::remove(d.file("validation.example.dat"));
    if (k.directory) std::filesystem::create_directory(d.file(k.directory));
    std::filesystem::create_directory(d.file("target"));
    d.write("target/kept.dat", "kept\n");
    std::filesystem::create_directory_symlink(d.file("target"), d.file("xsurrogate.example.dat"));
    std::filesystem::create_symlink(d.file("nowhere.dat"), d.file("xhat.example.dat"));
    const auto r = run_process(p.exe, {d.path(), "example"});
    EXPECT_EQ(r.status, k.status) << r.err;
    for (const char* name : {"xsurrogate.example.dat", "xhat.example.dat"}) {
      const auto status = std::filesystem::symlink_status(d.file(name));
      if (k.status == 0) {
        EXPECT_TRUE(std::filesystem::is_regular_file(status)) << name;
      } else {
        EXPECT_FALSE(std::filesystem::exists(status)) << name;
      }
    }
    EXPECT_EQ(files_in_directory(d.file("target")), std::set<std::string>{"kept.dat"});
    EXPECT_EQ(d.read("target/kept.dat"), "kept\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(d.file("nowhere.dat"))));
    if (k.directory) {
      EXPECT_TRUE(std::filesystem::is_directory(d.file(k.directory)));
    }
  }
}

// The data directory is checked before anything: one that does not exist, is a file or cannot be
// written into stops every program with status 1 and the system's reason, where a missing one read
// as a missing input file (a misspelt run identifier) and one that could not be written failed
// only once the analysis was done. Nothing is written.
TEST(RunProgram, ADataDirectoryThatCannotServeStopsTheRunFirst) {
  const bool root = ::geteuid() == 0;  // root writes into any directory
  for (const auto& p : test::kShippedExamples) {
    TempDir d;
    copy_example(d, p);
    d.write("plain.dat", "a file\n");
    std::filesystem::create_directory(d.file("readonly"));
    for (const char* f : {"runparams.example.dat"})
      std::filesystem::copy_file(d.file(f), d.file(std::string("readonly/") + f));
    std::filesystem::permissions(d.file("readonly"), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
    const struct {
      std::string dir, message;
    } cases[] = {
        {d.file("nowhere"), "cannot use the data directory " + d.file("nowhere") +
                                ": No such file or directory; the run reads its input files from "
                                "it and writes its outputs into it"},
        {d.file("plain.dat"), "cannot use the data directory " + d.file("plain.dat") +
                                  ": Not a directory"},
        {d.file("readonly"), "cannot write into the data directory " + d.file("readonly") +
                                 ": Permission denied; the run writes its outputs there"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.name) + " " + c.dir);
      if (root && c.dir == d.file("readonly")) continue;
      const auto before = files_in(d);
      const auto r = run_process(p.exe, {c.dir, "example"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind(std::string(p.name) + ": error: " + c.message, 0), 0u) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(files_in(d), before);
    }
    std::filesystem::permissions(d.file("readonly"), std::filesystem::perms::owner_all);
  }
}

// The two programs that write exposure files stop in the calibration, after the surrogate file is
// written (every validation surrogate the same: no error model can be fitted). Neither the
// outputs of the complete run before nor the file the stopped run wrote is left.
TEST(RunProgram, ARunThatStopsAfterWritingAnExposureFileLeavesNone) {
  for (const auto& p : test::kShippedExamples) {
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
    EXPECT_NE(r.err.find("is 1 on every one of them: its error model cannot tell"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find(" The following results are for the ZEK method: "), std::string::npos);
    EXPECT_EQ(files_in(d), inputs);
  }
}

// Every input file a program reads is checked before any is read: with run parameters that cannot
// be read, a missing file is still the error, named as its read would name it, before any console
// line. A directory in place of a file is refused the same way.
TEST(InputFiles, EveryFileIsCheckedBeforeAnyIsRead) {
  for (const auto& p : test::kShippedExamples) {
    TempDir example;
    copy_example(example, p);
    for (const auto& stem : files_in(example)) {
      SCOPED_TRACE(std::string(p.name) + " without " + stem);
      TempDir d;
      copy_example(d, p);
      if (stem != "runparams.example.dat") d.write("runparams.example.dat", "not a number\n");
      std::filesystem::remove(d.file(stem));
      const auto r = run_process(p.exe, {d.path(), "example"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string(p.name) + ": error: cannot open input file " + d.file(stem) +
                           ": No such file or directory\n");
      EXPECT_EQ(r.out, "");
    }
    SCOPED_TRACE(std::string(p.name) + " with a directory for its validation file");
    TempDir d;
    copy_example(d, p);
    std::filesystem::remove(d.file("validation.example.dat"));
    std::filesystem::create_directory(d.file("validation.example.dat"));
    const auto r = run_process(p.exe, {d.path(), "example"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(p.name) + ": error: input file " +
                         d.file("validation.example.dat") + " is not a regular file\n");
    EXPECT_EQ(r.out, "");
  }
}

// The validation study's counts are checked against its file as the main study's are: before the
// first fit, with the messages of its read, and before any console line.
TEST(InputFiles, ValidationCountsThatDoNotFitStopTheRunBeforeTheFirstFit) {
  const struct {
    const char* name;
    int line;  // of the run parameters; 0: valobs
    int change;
    int value;  // when change is 0
    std::string message;
  } cases[] = {
      {"one subject more", 2, 1, 0, "validation.example.dat: holds 80 subjects in its "},
      {"one subject fewer", 2, -1, 0, "is more than nval = 79 subjects"},
      {"one record per subject", 4, 0, 1, "has more than nage_val = 1 records"},
      {"one record more", 0, 1, 0, "end of file where the subject identifier was expected"},
  };
  for (const auto& p : test::kShippedExamples)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ", " + c.name);
      TempDir d;
      copy_example(d, p);
      const int line = c.line == 0 ? p.valobs_line : c.line;
      const int value = c.change == 0 ? c.value : run_parameter(d, line) + c.change;
      set_line(d, "runparams.example.dat", line, " " + std::to_string(value));
      const auto r = run_process(p.exe, {d.path(), "example"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(
          r.err.rfind(std::string(p.name) + ": error: file " + d.path() + "/validation.example.dat",
                      0),
          0u)
          << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
}

// A run identifier of more than 20 characters is cut to its first 20, and a warning names both;
// one of 20 characters is used as given, without a word.
TEST(TakeArguments, ARunIdentifierCutToTwentyCharactersIsSaid) {
  run_identity id;
  EXPECT_EQ(test::warnings_of([&] { id = take_arguments("/d", "abcdefghijklmnopqrstuvwxy"); }),
            (std::vector<std::string>{
                "warning: the run identifier \"abcdefghijklmnopqrstuvwxy\" has 25 characters; "
                "only its first 20 are used, so the run reads and writes the files of "
                "\"abcdefghijklmnopqrst\""}));
  EXPECT_EQ(id.procid, "abcdefghijklmnopqrst");
  EXPECT_TRUE(
      test::warnings_of([&] { id = take_arguments("/d", "abcdefghijklmnopqrst"); }).empty());
  EXPECT_EQ(id.procid, "abcdefghijklmnopqrst");
}

// Each program's shipped example runs without a warning. Records after mainobs and valobs are not
// read: the outputs stay those of the clean run, and a warning names each file. Two names made one
// by the cut to 10 characters get a warning.
TEST(Warnings, SilentCutsAreSaidAndACleanRunSaysNothing) {
  for (const auto& p : test::kShippedExamples) {
    SCOPED_TRACE(p.name);
    const auto outputs = test::family_outputs("example");
    TempDir clean;
    copy_example(clean, p);
    const auto c = run_process(p.exe, {clean.path(), "example"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");

    TempDir more;
    copy_example(more, p);
    for (const char* f : {"main.example.dat", "validation.example.dat"})
      more.write(f, more.read(f) + lines_of(more.read(f)).back() + "\n");
    const auto m = run_process(p.exe, {more.path(), "example"});
    ASSERT_EQ(m.status, 0) << m.err;
    const auto holds_more = [&](const char* file, const char* count, int line) {
      const std::string n = lines_of(more.read("runparams.example.dat")).at(line - 1).substr(1);
      return "warning: file " + more.file(file) + " holds more than the " + count + " = " + n +
             " records of the run parameters: the records after record " + n + " are not read";
    };
    EXPECT_EQ(lines_of(m.err), (std::vector<std::string>{
                                   holds_more("main.example.dat", "mainobs", p.valobs_line - 1),
                                   holds_more("validation.example.dat", "valobs", p.valobs_line)}));
    EXPECT_EQ(m.out, c.out);
    for (const auto& f : outputs) EXPECT_EQ(more.read(f), clean.read(f)) << f;

    TempDir names;
    copy_example(names, p);
    names.write("expnames.example.dat", "radon_exposure_wlm\n");
    names.write("covnames.example.dat", "radon_exposure_wlm_lagged\n");
    const auto n = run_process(p.exe, {names.path(), "example"});
    ASSERT_EQ(n.status, 0) << n.err;
    ASSERT_EQ(lines_of(n.err).size(), 1u) << n.err;
    EXPECT_NE(n.err.find("are both 'radon_expo' when cut to the 10 characters"), std::string::npos)
        << n.err;
  }
}

}  // namespace
}  // namespace zek
