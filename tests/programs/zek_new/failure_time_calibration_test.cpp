#include "programs/zek_new/failure_time_calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "calibration/risk_set_groups.hpp"
#include "programs/zek_new/profile.hpp"
#include "tests/cox/cox_support.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::cox_data;
using test::test_subject;

using test::same_bits;

// Subjects (in exit order) whose records sit at, between, before and after the failure times 1, 2
// and 3 (the events of the first three): the first has a record at 3 although it leaves at 1
// (records out of age order), the third two records at 2, the last a record one bit after 2.
std::vector<test_subject> fixture_subjects(int nx) {
  const std::vector<std::vector<double>> ages = {{3.0, 1.0},
                                                 {0.5, 1.0, 1.5, 2.0},
                                                 {2.0, 2.0, 3.0},
                                                 {1.0, 3.0, 4.0},
                                                 {std::nextafter(2.0, 3.0), 5.0}};
  const double events[] = {1.0, 1.0, 1.0, 0.0, 0.0};
  std::vector<test_subject> s;
  for (std::size_t i = 0; i < ages.size(); ++i) {
    test_subject t;
    t.id = 10 + static_cast<int>(i);
    t.age = ages[i];
    for (std::size_t r = 0; r < ages[i].size(); ++r) {
      std::vector<double> x;
      for (int c = 0; c < nx; ++c)
        x.push_back(0.25 * static_cast<double>(i + 1) - 0.5 * c + 0.125 * r);
      t.x.push_back(x);
    }
    t.event = events[i];
    s.push_back(t);
  }
  return s;
}

// Which records get values, from which group, and -100.0 everywhere else: with one and two
// exposures, with and without an error-model covariate, with windows that overlap (the last group
// holding a failure time stands), and with surrogates that carry the missing code at failure
// times (a case's last record among them), which keep the code: those records are out of the
// corrected fit as they are out of the uncorrected one.
TEST(FailureTimePrediction, RecordsAtFailureTimesTakeTheirGroupsCoefficients) {
  const struct {
    const char* name;
    int nex, ncovm;
    std::vector<double> low, up;
    // Group of (subject, age) for the calibrated records; every other record keeps the code.
    std::vector<int> group_of_time;  // group of failure time 1, 2, 3
    bool coded = false;  // subject 11's last record (age 2, its event) and 13's at 1 coded
  } designs[] = {{"two exposures and a covariate", 2, 1, {1.0, 3.0}, {2.0, 3.0}, {1, 1, 2}},
                 {"one exposure, no covariate", 1, 0, {1.0, 3.0}, {2.0, 3.0}, {1, 1, 2}},
                 {"overlapping windows", 2, 1, {1.0, 2.0}, {2.0, 3.0}, {1, 2, 2}},
                 {"coded surrogates", 2, 1, {1.0, 3.0}, {2.0, 3.0}, {1, 1, 2}, true}};
  for (const auto& d : designs) {
    SCOPED_TRACE(d.name);
    test::test_design td;
    td.nex = d.nex;
    td.ncovm = d.ncovm;
    std::vector<test_subject> subjects = fixture_subjects(d.nex + d.ncovm);
    if (d.coded) {
      subjects[1].x.back()[0] = -100.0;
      subjects[3].x.front()[0] = -100.0;
    }
    cox_data c(td, subjects);
    c.prepare(new_::profile().cox);
    variable& v = c.v;
    ASSERT_EQ(v.nfa, 3);
    first_at_risk(v.t_main, v.nmain, v.tf, v.nfa, v.ry_main);
    v.ngrp = 2;
    for (int g = 1; g <= 2; ++g) {
      v.age_low(g) = d.low[static_cast<std::size_t>(g - 1)];
      v.age_up(g) = d.up[static_cast<std::size_t>(g - 1)];
    }
    const int nl = v.nex + v.ncov + 1;
    for (int g = 1; g <= 2; ++g)
      for (int l = 1; l <= nl; ++l)
        for (int e = 1; e <= v.nex; ++e) v.acom(g, l, e) = 1.5 * g - 0.375 * l + 0.0625 * e;
    new_::calibrate_at_failure_times(v);

    int calibrated = 0;
    for (int i = 1; i <= v.nmain; ++i)
      for (int r = 1; r <= v.nage_main; ++r) {
        int t = 0;
        for (int j = 1; j <= v.nfa && r <= v.j_main(i); ++j)
          if (v.age_main(i, r) == v.tf(j) && v.t_main(i) >= v.tf(j) &&
              v.zs_depmain(i, r, 1) != -100.0)
            t = j;
        for (int e = 1; e <= v.nex; ++e) {
          SCOPED_TRACE(testing::Message() << "subject " << v.sub_id_main(i) << ", record " << r);
          if (t == 0) {
            EXPECT_EQ(v.zshat_depmain(i, r, e), -100.0);
            continue;
          }
          const int g = d.group_of_time[static_cast<std::size_t>(t - 1)];
          double x = 0.0;
          x = x + v.acom(g, 1, e) * 1.0;
          for (int m = 1; m <= v.nex; ++m) x = x + v.acom(g, 1 + m, e) * v.zs_depmain(i, r, m);
          for (int k = 1; k <= v.ncov; ++k)
            x = x + v.acom(g, 1 + v.nex + k, e) * v.covar_main(i, r, k);
          EXPECT_TRUE(same_bits(v.zshat_depmain(i, r, e), x))
              << v.zshat_depmain(i, r, e) << " vs " << x;
          ++calibrated;
        }
      }
    // Subject 11 at 1 and 2, subject 12 twice at 2 and at 3, subject 13 at 1 and 3, subject 10
    // at 1; with the codes, not subject 11 at 2 nor subject 13 at 1.
    EXPECT_EQ(calibrated, (d.coded ? 6 : 8) * v.nex);
  }
}

// A coefficient array short of a group, a coefficient or an exposure stops the run before any
// record is predicted, with a message that names both shapes.
TEST(FailureTimePrediction, CoefficientsOfAnotherShapeStopTheRun) {
  test::test_design td;
  td.nex = 2;
  td.ncovm = 1;
  cox_data c(td, fixture_subjects(3));
  c.prepare(new_::profile().cox);
  variable& v = c.v;
  first_at_risk(v.t_main, v.nmain, v.tf, v.nfa, v.ry_main);
  v.ngrp = 2;
  v.age_low(1) = 1.0;
  v.age_up(1) = 2.0;
  v.age_low(2) = 3.0;
  v.age_up(2) = 3.0;
  ASSERT_EQ(v.nex + v.ncov + 1, 4);
  const struct {
    int groups, coefficients, exposures;
  } shapes[] = {{1, 4, 2}, {2, 3, 2}, {2, 4, 1}};
  for (const auto& s : shapes) {
    Array<double, 3> a("a");
    a.allocate(s.groups, s.coefficients, s.exposures);
    const std::string shape = std::to_string(s.groups) + " groups by " +
                              std::to_string(s.coefficients) + " by " +
                              std::to_string(s.exposures);
    SCOPED_TRACE(shape);
    EXPECT_EQ(test::run_error_of([&] { new_::failure_time_prediction(v, a, v.zshat_depmain); }),
              "calibration at the failure times: coefficients of " + shape +
                  " given for 2 groups of 4 by 2");
  }
}

}  // namespace
}  // namespace zek
