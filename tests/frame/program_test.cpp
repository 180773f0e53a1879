#include "frame/program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace zek {
namespace {

using test::run_process;
using test::TempDir;

std::set<std::string> files_in(const TempDir& d) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d.path()))
    names.insert(e.path().filename().string());
  return names;
}

// The outputs of the run identifier go; its inputs and other identifiers' outputs stay. A
// directory under an output's name is not removed: it stops the run, naming it.
TEST(RemoveEarlierOutputs, RemovesOnlyTheOutputsOfItsRunIdentifier) {
  TempDir d;
  for (const char* f : {"Output.r.txt", "xhat.r.dat", "Output.s.txt", "main.r.dat", "xhat.rr.dat"})
    d.write(f, "earlier\n");
  std::filesystem::create_symlink(d.file("main.r.dat"), d.file("Output.r.csv"));
  remove_earlier_outputs(
      {d.path(), "r"},
      {{"Output", ".txt"}, {"Output", ".csv"}, {"xsurrogate", ".dat"}, {"xhat", ".dat"}});
  EXPECT_EQ(files_in(d), (std::set<std::string>{"Output.s.txt", "main.r.dat", "xhat.rr.dat"}));
  EXPECT_EQ(d.read("main.r.dat"), "earlier\n");  // a link is removed, not what it points to

  std::filesystem::create_directory(d.file("xhat.r.dat"));
  EXPECT_EQ(test::run_error_of([&] {
              remove_earlier_outputs({d.path(), "r"}, {{"xhat", ".dat"}});
            }),
            "cannot replace output file " + d.file("xhat.r.dat") + ": it is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(d.file("xhat.r.dat")));
}

// A run that stops leaves none of an earlier run's outputs beside its own, where they would read
// as its results, and no file half written.
TEST(ZekAbmonOutputs, AStoppedRunLeavesNoEarlierOutputs) {
  TempDir d;
  gen::cohort_knobs k;
  k.nmain = 15;
  k.nval = 8;
  gen::write_cohort(d.path(), "r", k);
  const auto inputs = files_in(d);
  ASSERT_EQ(run_process(ZEK_ABMON_EXE, {d.path(), "r"}).status, 0);
  for (const char* f : {"Output.r.txt", "Output.r.csv", "xsurrogate.r.dat", "xhat.r.dat"})
    ASSERT_TRUE(d.exists(f)) << f;
  const std::string surrogate = d.read("xsurrogate.r.dat");
  d.write("xsurrogate.r.dat", "earlier\n");

  std::filesystem::remove(d.file("validation.r.dat"));
  const auto r = run_process(ZEK_ABMON_EXE, {d.path(), "r"});
  EXPECT_EQ(r.status, 1);
  auto expect = inputs;
  expect.erase("validation.r.dat");
  expect.insert("xsurrogate.r.dat");
  EXPECT_EQ(files_in(d), expect);
  EXPECT_EQ(d.read("xsurrogate.r.dat"), surrogate);
}

}  // namespace
}  // namespace zek
