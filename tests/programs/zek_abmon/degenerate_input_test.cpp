// Designs that the data do not determine, run end to end on the shipped example with one column
// made constant: the fit whose information is singular to rounding is reported as failed, and the
// run completes with its report.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::lines_of;
using test::run_process;
using test::TempDir;

// The example in d, with field `field` (from 0) of every record of `file` set to `value`.
void example_with_constant_column(const TempDir& d, const std::string& file, std::size_t field,
                                  const std::string& value) {
  std::filesystem::copy(ZEK_ABMON_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  std::string out;
  for (const auto& line : lines_of(d.read(file))) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string x; in >> x;) f.push_back(x);
    if (f.size() > field) f[field] = value;
    for (const auto& x : f) out += " " + x;
    out += "\n";
  }
  d.write(file, out);
}

// The result rows of the text report's block that follows `heading`, and the table's rows of
// `model`.
std::vector<std::string> report_rows(const std::string& txt, const std::string& heading) {
  const auto lines = lines_of(txt);
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == heading)
      for (std::size_t k = i + 2; k < lines.size() && lines[k].find('[') != std::string::npos; ++k)
        rows.push_back(lines[k]);
  return rows;
}

std::vector<std::string> table_rows(const std::string& csv, const std::string& model) {
  std::vector<std::string> rows;
  for (const auto& l : lines_of(csv))
    if (l.find("," + model + ",") != std::string::npos) rows.push_back(l);
  return rows;
}

void expect_failed_fit(const TempDir& d, const std::string& heading, const std::string& model) {
  const auto rows = report_rows(d.read("Output.example.txt"), heading);
  ASSERT_EQ(rows.size(), 2u) << d.read("Output.example.txt");
  for (const auto& r : rows) {
    EXPECT_NE(r.find("NA     NA  "), std::string::npos) << heading << "\n" << r;
    EXPECT_NE(r.find("[    NA,    NA]"), std::string::npos) << heading << "\n" << r;
  }
  const auto csv = table_rows(d.read("Output.example.csv"), model);
  ASSERT_EQ(csv.size(), 2u);
  for (const auto& r : csv) EXPECT_NE(r.find(",,,"), std::string::npos) << r;
}

void expect_fitted(const TempDir& d, const std::string& heading) {
  for (const auto& r : report_rows(d.read("Output.example.txt"), heading))
    EXPECT_EQ(r.find("NA"), std::string::npos) << r;
}

// Each failed fit is said on standard error, the run goes on.
constexpr const char* kUncorrectedDidNotConverge =
    "warning: uncorrected fit (naive cox) did not converge: the report gives the point where it "
    "stopped, with no standard errors, p-values or confidence limits\n";
constexpr const char* kCorrectedDidNotConverge =
    "warning: corrected fit (ZEK) did not converge: the report gives the point where it stopped, "
    "with no standard errors, p-values or confidence limits\n";

// A covariate constant over every record: its coefficient is not determined, in either fit. Which
// constant makes the information's eigenvalue come out positive by rounding is luck; each of these
// did, or stopped the run on an overflowing confidence limit. Each fit says why it failed.
TEST(ZekAbmonDegenerateInput, ConstantCovariateIsAFailedFitNotAStop) {
  for (const char* value : {"0.1", "1.3", "10"}) {
    SCOPED_TRACE(value);
    TempDir d;
    example_with_constant_column(d, "main.example.dat", 4, value);
    const auto r = run_process(ZEK_ABMON_EXE, {d.path(), "example"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cause =
        std::string(": cov1 is ") + value +
        " on every record in the risk sets: the data do not determine its coefficient" +
        test::leave_out_remedy(test::kShippedExamples[0],
                               test::undetermined_column::shared_covariate) +
        "\n";
    EXPECT_EQ(r.err, kUncorrectedDidNotConverge + ("warning: uncorrected fit (naive cox)" + cause) +
                         kCorrectedDidNotConverge + "warning: corrected fit (ZEK)" + cause);
    expect_failed_fit(d, " Uncorrected result:", "uncorrected");
    expect_failed_fit(d, " ZEK result:", "zek");
  }
}

// A reference exposure constant over the validation study: every calibrated value is the same (to
// rounding), and the corrected fit's exposure coefficient is not determined, which it says; the
// uncorrected fit is as before.
TEST(ZekAbmonDegenerateInput, ConstantReferenceExposureIsAFailedCorrectedFit) {
  for (const char* value : {"0.1", "0.123", "1.3", "7"}) {
    SCOPED_TRACE(value);
    TempDir d;
    example_with_constant_column(d, "validation.example.dat", 2, value);
    const auto r = run_process(ZEK_ABMON_EXE, {d.path(), "example"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.err,
        kCorrectedDidNotConverge + std::string("warning: corrected fit (ZEK): expo1 is ") + value +
            " on every record in the risk sets: the data do not determine its "
            "coefficient" +
            test::leave_out_remedy(test::kShippedExamples[0], test::undetermined_column::exposure) +
            "\n");
    expect_fitted(d, " Uncorrected result:");
    expect_failed_fit(d, " ZEK result:", "zek");
  }
}

}  // namespace
}  // namespace zek
