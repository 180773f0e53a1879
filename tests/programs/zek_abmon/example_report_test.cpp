// The example run through the order of the analysis, the corrected fit taking its standard errors
// from the variance step: both report files show the corrected estimates with standard errors,
// p-values and confidence limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "frame/report.hpp"
#include "cox/cox_fit.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/cox/cox_support.hpp"
#include "tests/programs/zek_abmon/prepared_run.hpp"

namespace zek::abmon {
namespace {

TEST(VarianceExample, ReportsCarryTheCorrectedStandardErrors) {
  test::TempDir d;
  std::filesystem::copy(ZEK_ABMON_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  test::ConsoleCapture console;
  test::prepared_run run(d.path(), "example");
  auto& v = run.v;
  cox_workspace cox;
  naivecoxmethod(v, cox, abmon::profile().cox);
  run.calibrate();
  corrected_fit(v, cox);
  ASSERT_EQ(v.ifail_zek, 0);
  ASSERT_TRUE(v.serror_zek_set);
  data_summary(v, abmon::profile().report);

  // The table: every field of the corrected rows filled, the standard error the variance step's.
  int rows = 0;
  for (const auto& line : test::lines_of(d.read("Output.example.csv"))) {
    if (line.find(",zek,") == std::string::npos) continue;
    ++rows;
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string x; std::getline(in, x, ',');) f.push_back(x);
    ASSERT_EQ(f.size(), 10u) << line;
    for (std::size_t k = 2; k < 8; ++k)
      EXPECT_NE(f[k].find_first_not_of(' '), std::string::npos) << line;
    EXPECT_NEAR(std::stod(f[3]), v.serror_zek(rows), 0.0005) << line;
    EXPECT_LT(std::stod(f[4]), 1.0);
  }
  EXPECT_EQ(rows, 2);

  // The text report: the corrected block shows no missing field.
  const auto text = test::lines_of(d.read("Output.example.txt"));
  const auto zek_block = std::find(text.begin(), text.end(), " ZEK result:");
  ASSERT_NE(zek_block, text.end());
  ASSERT_GE(text.end() - zek_block, 4);
  for (int k = 2; k <= 3; ++k) {
    const std::string& line = *(zek_block + k);
    EXPECT_EQ(line.find("NA"), std::string::npos) << line;
    EXPECT_NE(line.find('['), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zek::abmon
