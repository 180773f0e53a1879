/*
 * Runs first_subjects_at_risk on one small model per case and checks both arrays it fills: ry_val
 * against the row of the case, ry_main against one fixed answer. The exits in t_main and the three
 * failure times are the same in every case, so only the validation exits vary. All times are put
 * in place before the call.
 */
#include "calibration/error_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "programs/zek_cum/profile.hpp"
#include "tests/calibration/calib_support.hpp"

namespace zek {
namespace {

// The first validation subject still under observation at each of the failure times 10, 20, 30,
// over validation subjects in ascending exit time; room for a fourth failure time, which holds 0.
TEST(FirstSubjectsAtRisk, ValidationSubjectsAtEachFailureTime) {
  const struct {
    const char* what;
    std::vector<double> t_val;
    std::vector<int> ry_val;  // places 1..4
  } cases[] = {
      {"every subject leaves before the later failure times: nval + 1", {5, 15}, {2, 3, 3, 0}},
      {"an exit time equal to a failure time is still under observation",
       {10, 20, 30},
       {1, 2, 3, 0}},
      {"tied exit times: the first of the tie", {5, 20, 20, 20, 40}, {2, 2, 5, 0}},
      {"one bit before a failure time has left", {std::nextafter(20.0, 0.0), 25}, {1, 2, 3, 0}},
      {"every subject observed beyond the last failure time", {35, 50}, {1, 1, 1, 0}},
      {"no validation subject", {}, {1, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int nval = static_cast<int>(c.t_val.size());
    test::data_model m(test::run_params{.nmain = 4, .nval = nval, .nageobs = 4}, cum::profile());
    variable& v = m.v;
    const double exits[] = {10, 20, 20, 30};
    for (int i = 1; i <= 4; ++i) v.t_main(i) = exits[i - 1];
    for (int i = 1; i <= nval; ++i) v.t_val(i) = c.t_val[static_cast<std::size_t>(i - 1)];
    test::put_failure_times(v, {10, 20, 30});
    // No expected value is 77, so a place the call leaves unwritten fails the comparison,
    // including the fourth, which must come out as 0.
    v.ry_main.fill(77);
    v.ry_val.fill(77);
    first_subjects_at_risk(v);
    for (int j = 1; j <= 4; ++j)
      EXPECT_EQ(v.ry_val(j), c.ry_val[static_cast<std::size_t>(j - 1)]) << j;
    // At 10 subject 1 is still there, at 20 the first of the tied pair is 2, and at 30 only
    // subject 4 remains.
    const int ry_main[] = {1, 2, 4, 0};
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(v.ry_main(j), ry_main[j - 1]) << j;
  }
}

}  // namespace
}  // namespace zek
