// A validation study too small for its groups, in every program's shipped example: where no run of
// failure times reaches groupnum records, the one group is the whole validation study, and the run
// says so, with its records, subjects and ages and the failure times it calibrates beyond them. A
// group that closed, whose missing codes leave it below groupnum, is ordinary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "data_model/writer.hpp"
#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::kShippedExamples;
using test::records_of;
using test::run_process;
using test::text_of;
using test::TempDir;

bool is_timevarying(const test::shipped_example& p) {
  return std::string(p.name) == "zek_timevarying";
}

// Line `line` (from 1) of the run parameters set to `value`.
void set_parameter(const TempDir& d, int line, int value) {
  std::vector<std::string> lines = test::lines_of(d.read("runparams.example.dat"));
  lines.at(static_cast<std::size_t>(line - 1)) = " " + std::to_string(value);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  d.write("runparams.example.dat", out);
}

// The distinct failure times the report lists.
std::vector<double> failure_times_of(const std::string& report) {
  std::vector<double> tf;
  const std::vector<std::string> lines = test::lines_of(report);
  auto at = std::find(lines.begin(), lines.end(), " The unique failure times are:");
  for (++at; at != lines.end() && !at->empty() && *at != " "; ++at) {
    std::istringstream ls(*at);
    for (double x; ls >> x;) tf.push_back(x);
  }
  return tf;
}

// Two validation subjects, 1001 and 1002 (21 records at ages 40 to 51), against failure times up
// to 65 or 69 and groupnum 30: no run of failure times reaches it.
TEST(SmallValidationStudy, AnOnlyGroupOverTheWholeStudyIsSaid) {
  for (const auto& p : kShippedExamples) {
    SCOPED_TRACE(p.name);
    TempDir d;
    std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
    auto val = records_of(d.read("validation.example.dat"));
    val.resize(21);
    ASSERT_EQ(val.back().at(0), "1002");
    d.write("validation.example.dat", text_of(val));
    set_parameter(d, 2, 2);                  // nval
    set_parameter(d, p.valobs_line, 21);     // valobs
    const auto r = run_process(p.exe, {d.path(), "example"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> tf = failure_times_of(d.read("Output.example.txt"));
    ASSERT_FALSE(tf.empty());

    // The records the one group takes: in its window, without the missing code.
    const std::string code = is_timevarying(p) ? "-100" : "-1";
    int usable = 0;
    double youngest = 1e9, oldest = -1e9;
    for (const auto& f : val) {
      const double age = std::stod(f.at(1));
      if (age < tf.front() || age > tf.back() || f.at(2) == code || f.at(3) == code) continue;
      ++usable;
      youngest = std::min(youngest, age);
      oldest = std::max(oldest, age);
    }
    std::vector<double> beyond;
    for (const double t : tf)
      if (t < youngest || t > oldest) beyond.push_back(t);
    ASSERT_FALSE(beyond.empty());
    ASSERT_GT(beyond.front(), oldest);  // the failure times after the records' ages alone
    const std::string expected =
        "warning: risk-set group 1 (failure times " + format_real(tf.front()) + " to " +
        format_real(tf.back()) +
        ") is the only group: no run of failure times reaches groupnum (now 30) validation "
        "records at its ages, so its error model is that of the whole validation study, " +
        std::to_string(usable) + " usable records of 2 subjects at ages " + format_real(youngest) +
        " to " + format_real(oldest) + "; it calibrates the failure times " +
        format_real(beyond.front()) + " to " + format_real(beyond.back()) + ", " +
        std::to_string(beyond.size()) + " of the " + std::to_string(tf.size()) +
        ", beyond the ages of its records, and the variance of the calibration is clustered "
        "over those 2 subjects. The validation study needs records at the ages of the failure "
        "times.";
    EXPECT_EQ(test::lines_of(r.err), std::vector<std::string>{expected});
  }
}

// Group 2 of each example, with all but 10 of its usable records coded missing: it closed on the records
// at its failure times, and is fitted from fewer usable records than groupnum without a word.
TEST(SmallValidationStudy, AClosedGroupBelowGroupnumThroughMissingCodesIsOrdinary) {
  for (const auto& p : kShippedExamples) {
    SCOPED_TRACE(p.name);
    TempDir d;
    std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
    ASSERT_EQ(run_process(p.exe, {d.path(), "example"}).status, 0);
    // Group 2's row: its number, window and usable records.
    const std::regex row(R"(\n   2 +(\d+\.\d) +(\d+\.\d) +(\d+) )");
    std::smatch m;
    std::string report = d.read("Output.example.txt");
    ASSERT_TRUE(std::regex_search(report, m, row));
    const double low = std::stod(m[1]), high = std::stod(m[2]);
    ASSERT_GT(std::stoi(m[3]), 10);
    auto val = records_of(d.read("validation.example.dat"));
    const std::string code = is_timevarying(p) ? "-100" : "-1";
    int usable = 0;
    for (auto& f : val) {
      const double age = std::stod(f.at(1));
      if (age < low || age > high || f.at(2) == code || f.at(3) == code) continue;
      if (++usable > 10) f.at(3) = code;
    }
    d.write("validation.example.dat", text_of(val));
    const auto r = run_process(p.exe, {d.path(), "example"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    report = d.read("Output.example.txt");
    ASSERT_TRUE(std::regex_search(report, m, row));
    EXPECT_EQ(m[3], "10");
  }
}

}  // namespace
}  // namespace zek
