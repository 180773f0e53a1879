#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "calibration/risk_set_groups.hpp"
#include "tests/calibration/calib_support.hpp"

namespace zek {
namespace {

using test::model;
using test::run_params;
using test::val_record;

// A validation record of the grouping table, two exposures and one covariate. The covariate holds
// the record's position in the file, so that each gathered observation can be traced back.
struct rec {
  int id;
  double age;
  double ref1 = 1.0, sur1 = 1.0, ref2 = 1.0;
};

struct grouping_case {
  const char* what;
  std::vector<double> tf;
  int groupnum;
  std::vector<rec> records;
  std::vector<std::pair<double, double>> windows;
  std::vector<std::vector<int>> gathered;  // file positions of each group's observations, in order
};

TEST(RiskSetGroups, GroupingTable) {
  const std::vector<grouping_case> cases = {
      {"the second group holds too few records and joins the first",
       {10, 20, 30}, 3,
       {{1, 10}, {2, 10}, {3, 20}, {4, 30}},
       {{10, 30}},
       {{1, 2, 3, 4}}},
      {"three records at the last failure time close a group of their own",
       {10, 20, 30}, 3,
       {{1, 10}, {2, 10}, {3, 20}, {4, 30}, {5, 30}, {6, 30}},
       {{10, 20}, {30, 30}},
       {{1, 2, 3}, {4, 5, 6}}},
      {"no run of failure times reaches groupnum: one group over all of them",
       {10, 20, 30}, 100,
       {{1, 5}, {2, 10}, {3, 25}, {4, 30}, {5, 31}},
       {{10, 30}},
       {{2, 3, 4}}},
      {"groupnum 0: every failure time is a group, also one without records",
       {10, 20, 30}, 0,
       {{1, 10}, {2, 15}, {3, 30}},
       {{10, 10}, {20, 20}, {30, 30}},
       {{1}, {}, {3}}},
      {"groupnum -2: the same",
       {10, 20}, -2,
       {{1, 20}},
       {{10, 10}, {20, 20}},
       {{}, {1}}},
      {"groupnum 1: failure times without records are pooled with the following ones",
       {10, 20, 30, 40}, 1,
       {{1, 20}, {2, 25}, {3, 40}},
       {{10, 20}, {30, 40}},
       {{1}, {3}}},
      {"missing code on exposure 1 counts for closing but is not gathered; on exposure 2 it is "
       "gathered; a record between failure times of a group is gathered, one between groups not",
       {10, 20, 30}, 2,
       {{1, 10, -1.0}, {2, 10}, {3, 15}, {4, 20, 1.0, -1.0}, {5, 20, 1.0, 1.0, -1.0}, {6, 25},
        {7, 30}},
       {{10, 10}, {20, 30}},
       {{2}, {5, 6, 7}}},
      {"a subject that left before a window does not contribute to it, whatever its records",
       {10, 20, 30}, 0,
       {{1, 30}, {1, 12}, {2, 20}, {3, 30}},
       {{10, 10}, {20, 20}, {30, 30}},
       {{}, {3}, {4}}},
      {"a subject's records spread over several groups, in record order",
       {10, 20}, 1,
       {{1, 5}, {1, 10}, {1, 20}, {2, 20}},
       {{10, 10}, {20, 20}},
       {{2}, {3, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_params p;
    p.nex = 2;
    p.ncove = 1;
    p.nageobs = 6;
    p.valobs = static_cast<int>(c.records.size());
    p.nval = 0;
    int run = 0;
    for (std::size_t k = 0; k < c.records.size(); ++k) {
      if (k == 0 || c.records[k].id != c.records[k - 1].id) {
        ++p.nval;
        run = 0;
      }
      p.nage_val = std::max(p.nage_val, ++run);
    }
    p.groupnum = c.groupnum;
    model m(p);
    auto& v = m.v;
    std::vector<val_record> recs;
    for (std::size_t k = 0; k < c.records.size(); ++k) {
      const auto& r = c.records[k];
      recs.push_back({r.id, r.age, {r.ref1, r.ref2}, {r.sur1, 2.0}, {static_cast<double>(k + 1)}});
    }
    test::put_validation(v, recs);
    test::put_failure_times(v, c.tf);
    v.count4.fill(-1);

    form_risk_set_groups(v);
    gather_validation_observations(v);

    ASSERT_EQ(v.ngrp, static_cast<int>(c.windows.size()));
    for (int g = 1; g <= v.ngrp; ++g) {
      SCOPED_TRACE("group " + std::to_string(g));
      EXPECT_EQ(v.age_low(g), c.windows[g - 1].first);
      EXPECT_EQ(v.age_up(g), c.windows[g - 1].second);
      const auto& want = c.gathered[g - 1];
      ASSERT_EQ(v.count4(g), static_cast<int>(want.size()));
      for (int mm = 1; mm <= v.count4(g); ++mm) {
        const int k = want[mm - 1];
        const rec& r = c.records[k - 1];
        EXPECT_EQ(v.xxcom(mm, g, 3), k);
        EXPECT_EQ(v.xxcom(mm, g, 1), r.sur1);
        EXPECT_EQ(v.xxcom(mm, g, 2), 2.0);
        EXPECT_EQ(v.yycom(mm, g, 1), r.ref1);
        EXPECT_EQ(v.yycom(mm, g, 2), r.ref2);
        EXPECT_EQ(v.id_val(mm, g), r.id);
      }
      for (int mm = v.count4(g) + 1; mm <= v.valobs; ++mm) EXPECT_EQ(v.id_val(mm, g), 0);
    }
    for (int g = v.ngrp + 1; g <= v.nageobs; ++g) {
      EXPECT_EQ(v.count4(g), -1);
      for (int mm = 1; mm <= v.valobs; ++mm) EXPECT_EQ(v.id_val(mm, g), 0);
    }
  }
}

TEST(RiskSetGroups, NoFailureTimeFormsNoGroup) {
  model m(run_params{});
  m.v.nfa = 0;
  form_risk_set_groups(m.v);
  EXPECT_EQ(m.v.ngrp, 0);
}

TEST(RiskSetGroups, FirstAtRiskIndex) {
  Array<double, 1> t("t"), tf("tf");
  Array<int, 1> ry("ry");
  t.allocate(8);
  tf.allocate(6);
  ry.allocate(6);
  ry.fill(77);
  // Seven subjects in use (the eighth slot lies beyond them), ties at 20 and 30.
  const double times[] = {10, 20, 20, 20, 30, 30, 40, 99};
  for (int i = 1; i <= 8; ++i) t(i) = times[i - 1];
  const double fail_times[] = {5, 20, 25, 30, 45};
  for (int j = 1; j <= 5; ++j) tf(j) = fail_times[j - 1];
  first_at_risk(t, 7, tf, 5, ry);
  const int want[] = {1, 2, 5, 5, 8, 0};
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(ry(j), want[j - 1]) << "j=" << j;
  first_at_risk(t, 0, tf, 2, ry);
  EXPECT_EQ(ry(1), 1);
  EXPECT_EQ(ry(2), 1);
  EXPECT_EQ(ry(3), 0);
}

}  // namespace
}  // namespace zek
