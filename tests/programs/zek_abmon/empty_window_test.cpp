// A record whose window holds no record with its exposure present has no exposure: zek_abmon
// leaves it out of both fits as it leaves out a record flagged missing, and a subject whose last
// record it is leaves the analysis. The shipped example with the window of the record before and
// the one before that (month = 3, month1 = 2) has such records, and a few more flags make others.
// The second computation: the same files with the period flag of each such record, found here by
// the window's definition, set to 0 (out of the analysis, its exposure still in later windows)
// give the same outputs byte for byte, with no warning: the uncorrected fit, the calibration and
// the variance's recalibrations all leave the records out.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::run_process;
using test::TempDir;

constexpr int kMonth = 3, kMonth1 = 2;

// Fields of a main-study record of the example: identifier, age, event, exposure, covariate,
// period, missing.
enum field { kId = 0, kAge = 1, kEvent = 2, kPeriod = 5, kMissing = 6 };

using record = std::vector<std::string>;
using subjects = std::vector<std::vector<record>>;

subjects subjects_of(const std::string& text) {
  subjects out;
  for (const record& r : test::records_of(text)) {
    if (out.empty() || out.back().back().at(kId) != r.at(kId)) out.emplace_back();
    out.back().push_back(r);
  }
  return out;
}

std::string text_of(const subjects& s) {
  std::vector<record> records;
  for (const auto& rs : s) records.insert(records.end(), rs.begin(), rs.end());
  return test::text_of(records);
}

bool flagged(const record& r) { return r.at(kMissing) != "0"; }
bool in_period(const record& r) { return std::stoi(r.at(kPeriod)) >= 1; }

// The records the flags keep in the analysis (of subjects whose last record they keep) whose window,
// records j - month + 1 (at least 1) to j - month1 + 1, holds no record that is not flagged.
std::set<std::pair<std::size_t, std::size_t>> empty_windows(const subjects& s) {
  std::set<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto& rs = s[i];
    if (!in_period(rs.back()) || flagged(rs.back())) continue;
    for (std::size_t j = 1; j <= rs.size(); ++j) {
      if (!in_period(rs[j - 1]) || flagged(rs[j - 1]) || j < static_cast<std::size_t>(kMonth1))
        continue;
      const std::size_t hi = j - kMonth1 + 1, lo = j >= kMonth ? j - kMonth + 1 : 1;
      bool present = false;
      for (std::size_t m = lo; m <= hi; ++m) present = present || !flagged(rs[m - 1]);
      if (!present) out.insert({i, j});
    }
  }
  return out;
}

struct run_files {
  int status = -1;
  std::string out, err;
  std::map<std::string, std::string> outputs;
};

run_files run_example(const subjects& main) {
  TempDir d;
  std::filesystem::copy(ZEK_ABMON_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  d.write("main.example.dat", text_of(main));
  std::string params;
  int line = 0;
  for (const std::string& l : test::lines_of(d.read("runparams.example.dat"))) {
    ++line;
    params += line == 12 ? " " + std::to_string(kMonth) + "\n"
              : line == 13 ? " " + std::to_string(kMonth1) + "\n"
                           : l + "\n";
  }
  d.write("runparams.example.dat", params);
  const auto r = run_process(ZEK_ABMON_EXE, {d.path(), "example"});
  run_files f{r.status, r.out, r.err, {}};
  for (const char* name :
       {"Output.example.txt", "Output.example.csv", "xsurrogate.example.dat", "xhat.example.dat"})
    f.outputs[name] = d.exists(name) ? d.read(name) : "(none)";
  return f;
}

TEST(EmptyWindow, ARecordWithoutExposureLeavesBothFitsAsAFlaggedOneDoes) {
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> flag;  // (identifier, age) flagged missing
    const char* absent;   // the xsurrogate line of the record left out, by identifier and age
    const char* present;  // a line of its subject that stays, or nullptr when the subject leaves
  } cases[] = {
      // The case record at age 54: subject 2 leaves the analysis.
      {"the window of a last record", {{"2", "52"}}, " 2 54 ", nullptr},
      // Record 62 of subject 1 has the flagged 60 and 61 in its window; 63 has 61 and 62.
      {"the window of a record before the last", {{"1", "60"}, {"1", "61"}}, " 1 62 ", " 1 63 "},
  };
  const subjects example =
      subjects_of(TempDir::slurp(std::string(ZEK_ABMON_EXAMPLE) + "/main.example.dat"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    subjects main = example;
    for (auto& rs : main)
      for (auto& r : rs)
        for (const auto& [id, age] : c.flag)
          if (r.at(kId) == id && r.at(kAge) == age) r.at(kMissing) = "1";
    const auto empty = empty_windows(main);
    std::size_t cases_left = 0, subjects_left = 0;
    for (const auto& [i, j] : empty) {
      if (j != main[i].size()) continue;
      ++subjects_left;
      if (main[i].back().at(kEvent) == "1") ++cases_left;
    }
    subjects twin = main;
    for (const auto& [i, j] : empty) twin[i][j - 1].at(kPeriod) = "0";

    const run_files a = run_example(main), b = run_example(twin);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, "");
    for (const auto& [name, text] : b.outputs) EXPECT_EQ(a.outputs.at(name), text) << name;
    EXPECT_EQ(a.out, b.out);

    const auto lines = test::lines_of(a.err);
    ASSERT_EQ(lines.size(), 1u) << a.err;
    const std::string head =
        "warning: " + std::to_string(empty.size()) +
        " records of the main study in the analysis period, their exposure present, have no "
        "record with its exposure present in their window (the records 1 to 2 back, for month1 = "
        "2 and month = 3): with nothing to average, each is left out of both fits as a record "
        "flagged missing is; " +
        std::to_string(subjects_left) +
        " are their subjects' last records, and each of those subjects leaves the analysis with "
        "all its records (" +
        std::to_string(cases_left) + (cases_left == 1 ? " case" : " cases") +
        "); the first is subject ";
    EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];

    const std::string& xsurrogate = a.outputs.at("xsurrogate.example.dat");
    EXPECT_EQ(xsurrogate.find(c.absent), std::string::npos);
    if (c.present) {
      EXPECT_NE(xsurrogate.find(c.present), std::string::npos);
    } else {
      const std::string id = std::string(c.absent).substr(0, 3);
      EXPECT_EQ(xsurrogate.find("\n" + id), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zek
