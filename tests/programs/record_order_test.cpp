// A subject's records in ascending age, in every program and both study files: each shipped
// example with one record moved out of order stops with status 1 and a message that names the
// file, the record, the subject's identifier and both ages.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::run_process;
using test::TempDir;

// The file's text with the age (second value) of line `line` (from 1) replaced.
std::string with_age(const std::string& text, std::size_t line, const std::string& age) {
  auto lines = test::lines_of(text);
  std::istringstream in(lines.at(line - 1));
  std::vector<std::string> values;
  for (std::string s; in >> s;) values.push_back(s);
  values.at(1) = age;
  std::string edited;
  for (const auto& s : values) edited += " " + s;
  lines.at(line - 1) = edited;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(RecordOrder, AgesOutOfOrderInEitherStudyStopEveryProgram) {
  // In every example subject 1 has ages 59, 60, 61 in the main study and validation subject 1001
  // ages 40, 41, 42.
  const struct {
    const char* stem;
    std::size_t line;
    const char* age;
    const char* message;
  } edits[] = {
      {"main", 2, "58.5",
       "main.example.dat, record 2: subject 1 (identifier 1) has age 58.5 after age 59 in "
       "record 1; a subject's records must be in ascending age"},
      {"validation", 3, "41",
       "validation.example.dat, record 3: subject 1 (identifier 1001) has age 41 after age 41 in "
       "record 2; a subject's records must be in ascending age"},
  };
  for (const auto& p : test::kShippedExamples) {
    for (const auto& e : edits) {
      SCOPED_TRACE(std::string(p.name) + " " + e.stem);
      TempDir d;
      std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
      const std::string file = std::string(e.stem) + ".example.dat";
      d.write(file, with_age(d.read(file), e.line, e.age));
      const auto r = run_process(p.exe, {d.path(), "example"});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(e.message), std::string::npos) << r.err;
      EXPECT_FALSE(d.exists("Output.example.txt"));
    }
  }
}

}  // namespace
}  // namespace zek
