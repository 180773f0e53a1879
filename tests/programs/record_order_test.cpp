// A subject's records together and in ascending age, in every program and both study files: each
// shipped example with one record moved out of order, or with an identifier that comes back after
// other subjects' records, stops with status 1 and a message that names the file and the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::records_of;
using test::run_process;
using test::text_of;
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

// The message for the first identifier that comes back in the file, found by a walk that keeps
// the first block of every identifier seen.
std::string return_message(const std::string& file,
                           const std::vector<std::vector<std::string>>& records) {
  std::map<std::string, std::pair<std::size_t, std::size_t>> first;  // from 1
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& id = records[i].at(0);
    const bool opens = i == 0 || records[i - 1].at(0) != id;
    if (!opens) {
      first[id].second = i + 1;
      continue;
    }
    if (const auto at = first.find(id); at != first.end()) {
      const auto [a, b] = at->second;
      return file + ", record " + std::to_string(i + 1) + ": identifier " + id +
             " comes back after other subjects' records (" +
             (a == b ? "its record " + std::to_string(a)
                     : "its records " + std::to_string(a) + " to " + std::to_string(b)) +
             " came before them); a subject's records must be consecutive";
    }
    first[id] = {i + 1, i + 1};
  }
  return "(no identifier comes back)";
}

// The first record of a subject moved after the records of the next one (subject 5 of the main
// study, validation subject 1002), and the main study sorted by age as a long-format export gives
// it: the identifier that comes back first is named, before any count is checked.
TEST(RecordOrder, AnIdentifierThatComesBackStopsEveryProgram) {
  using records = std::vector<std::vector<std::string>>;
  const auto move_first_after_next = [](const std::string& id) {
    return [id](records& r) {
      const auto first = std::find_if(r.begin(), r.end(), [&](const auto& x) { return x[0] == id; });
      const auto next = std::find_if(first, r.end(), [&](const auto& x) { return x[0] != id; });
      const auto after = std::find_if(next, r.end(), [&](const auto& x) { return x[0] != (*next)[0]; });
      std::rotate(first, first + 1, after);
    };
  };
  const struct {
    const char* name;
    const char* stem;
    std::function<void(records&)> edit;
  } edits[] = {
      {"a first record after the next subject's", "main", move_first_after_next("5")},
      {"sorted by age", "main",
       [](records& r) {
         std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) {
           return std::stod(a[1]) < std::stod(b[1]);
         });
       }},
      {"a validation record after the next subject's", "validation",
       move_first_after_next("1002")},
  };
  for (const auto& p : test::kShippedExamples) {
    for (const auto& e : edits) {
      SCOPED_TRACE(std::string(p.name) + ": " + e.name);
      TempDir d;
      std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
      const std::string file = std::string(e.stem) + ".example.dat";
      records r = records_of(d.read(file));
      e.edit(r);
      d.write(file, text_of(r));
      const auto run = run_process(p.exe, {d.path(), "example"});
      EXPECT_EQ(run.status, 1);
      const std::string message = return_message(d.file(file), r);
      EXPECT_NE(run.err.find(message), std::string::npos) << run.err << "\nexpected: " << message;
      EXPECT_FALSE(d.exists("Output.example.txt"));
    }
  }
}

}  // namespace
}  // namespace zek
