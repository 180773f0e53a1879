#include "calibration/risk_set_groups.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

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
       {10, 20, 30},
       3,
       {{1, 10}, {2, 10}, {3, 20}, {4, 30}},
       {{10, 30}},
       {{1, 2, 3, 4}}},
      {"three records at the last failure time close a group of their own",
       {10, 20, 30},
       3,
       {{1, 10}, {2, 10}, {3, 20}, {4, 30}, {5, 30}, {6, 30}},
       {{10, 20}, {30, 30}},
       {{1, 2, 3}, {4, 5, 6}}},
      {"no run of failure times reaches groupnum: one group over all of them",
       {10, 20, 30},
       100,
       {{1, 5}, {2, 10}, {3, 25}, {4, 30}, {5, 31}},
       {{10, 30}},
       {{2, 3, 4}}},
      {"groupnum 0: every failure time is a group, also one without records",
       {10, 20, 30},
       0,
       {{1, 10}, {2, 15}, {3, 30}},
       {{10, 10}, {20, 20}, {30, 30}},
       {{1}, {}, {3}}},
      {"groupnum -2: the same", {10, 20}, -2, {{1, 20}}, {{10, 10}, {20, 20}}, {{}, {1}}},
      {"groupnum 1: failure times without records are pooled with the following ones",
       {10, 20, 30, 40},
       1,
       {{1, 20}, {2, 25}, {3, 40}},
       {{10, 20}, {30, 40}},
       {{1}, {3}}},
      {"missing code on exposure 1 counts for closing but is not gathered; on exposure 2 it is "
       "gathered; a record between failure times of a group is gathered, one between groups not",
       {10, 20, 30},
       2,
       {{1, 10, -1.0},
        {2, 10},
        {3, 15},
        {4, 20, 1.0, -1.0},
        {5, 20, 1.0, 1.0, -1.0},
        {6, 25},
        {7, 30}},
       {{10, 10}, {20, 30}},
       {{2}, {5, 6, 7}}},
      {"a subject that left before a window does not contribute to it, whatever its records",
       {10, 20, 30},
       0,
       {{1, 30}, {1, 12}, {2, 20}, {3, 30}},
       {{10, 10}, {20, 20}, {30, 30}},
       {{}, {3}, {4}}},
      {"groupnum reached at the first failure time; the tail of two records joins that group",
       {10, 20, 30}, 3,
       {{1, 10}, {2, 10}, {3, 10}, {4, 20}, {5, 30}},
       {{10, 30}},
       {{1, 2, 3, 4, 5}}},
      {"a record one bit after a failure time does not count for closing; inside a window it is "
       "gathered",
       {10, 20}, 2,
       {{1, 10}, {2, std::nextafter(10.0, 11.0)}, {3, 20}},
       {{10, 20}},
       {{1, 2, 3}}},
      {"a subject's records spread over several groups, in record order",
       {10, 20},
       1,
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
    p.nmain = 6;  // a failure time per subject at most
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
    model m(p);
    auto& v = m.v;
    v.groupnum = c.groupnum;  // the set-up refuses one below 1; the grouping takes any
    std::vector<val_record> recs;
    for (std::size_t k = 0; k < c.records.size(); ++k) {
      const auto& r = c.records[k];
      recs.push_back({r.id, r.age, {r.ref1, r.ref2}, {r.sur1, 2.0}, {static_cast<double>(k + 1)}});
    }
    test::put_validation(v, recs);
    test::put_failure_times(v, c.tf);
    v.count4.fill(-1);

    form_risk_set_groups(v);
    gather_validation_observations(v, kValidationMissingCode);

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

// The grouping counts records through a sorted list of ages and gathers all groups in one pass;
// both must give exactly what the direct loops give: per failure time a count over every record,
// per group a pass over every subject and record.
TEST(RiskSetGroups, AgreeWithTheDirectLoopsOnRandomStudies) {
  std::mt19937_64 rng(5);
  auto pick = [&](int lo, int hi) {
    return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
  };
  // One data model at the largest sizes serves every trial.
  run_params most;
  most.nex = 2;
  most.nval = 12;
  most.nage_val = 6;
  most.nageobs = 20;
  most.nmain = 20;
  most.valobs = 72;
  model m(most);
  auto& v = m.v;
  for (int trial = 0; trial < 100; ++trial) {
    run_params p = most;
    p.nex = 1 + pick(0, 1);
    p.nval = pick(1, 12);
    p.groupnum = pick(-1, 6);
    std::vector<val_record> recs;
    std::vector<double> exits;
    for (int s = 1; s <= p.nval; ++s) {
      const int n = pick(1, 6);
      std::vector<double> ages;
      for (int r = 0; r < n; ++r) ages.push_back(0.5 * pick(0, 40));
      if (pick(0, 3) != 0) std::sort(ages.begin(), ages.end());
      exits.push_back(ages.back());
      for (double a : ages) {
        val_record r{100 + s, a, {}, {}, {}};
        for (int e = 1; e <= p.nex; ++e) {
          r.ref.push_back(pick(0, 9) == 0 ? -1.0 : 0.25 * pick(-8, 8));
          r.sur.push_back(pick(0, 9) == 0 ? -1.0 : 0.25 * pick(-8, 8));
        }
        recs.push_back(r);
      }
    }
    // Subjects in ascending exit time, records in their stored order.
    std::vector<int> order(static_cast<std::size_t>(p.nval));
    for (int s = 0; s < p.nval; ++s) order[static_cast<std::size_t>(s)] = s;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return exits[a] < exits[b]; });
    std::vector<val_record> sorted;
    for (int s : order)
      for (const auto& r : recs)
        if (r.id == 101 + s) sorted.push_back(r);
    v.nex = p.nex;
    v.nval = p.nval;
    v.groupnum = p.groupnum;
    test::put_validation(v, sorted);
    std::vector<double> tf;
    for (int t = 0; t <= 40; ++t)
      if (pick(0, 2) == 0 && static_cast<int>(tf.size()) < p.nageobs) tf.push_back(0.5 * t);
    if (tf.empty()) tf.push_back(7.0);
    test::put_failure_times(v, tf);

    form_risk_set_groups(v);
    gather_validation_observations(v, kValidationMissingCode);

    // Direct grouping.
    std::vector<std::pair<double, double>> windows;
    long size = 0;
    bool open_new = true;
    double low = 0;
    for (std::size_t i = 0; i < tf.size(); ++i) {
      if (open_new) {
        low = tf[i];
        size = 0;
      }
      for (int s = 1; s <= v.nval; ++s)
        for (int r = 1; r <= v.j_val(s); ++r)
          if (v.age_val(s, r) == tf[i]) ++size;
      if (size >= v.groupnum) {
        windows.push_back({low, tf[i]});
        open_new = true;
      } else if (i + 1 < tf.size()) {
        open_new = false;
      } else {
        if (windows.empty()) windows.push_back({low, tf[i]});
        windows.back().second = tf[i];
      }
    }
    ASSERT_EQ(v.ngrp, static_cast<int>(windows.size())) << "trial " << trial;
    for (int g = 1; g <= v.ngrp; ++g) {
      ASSERT_EQ(v.age_low(g), windows[static_cast<std::size_t>(g - 1)].first);
      ASSERT_EQ(v.age_up(g), windows[static_cast<std::size_t>(g - 1)].second);
      // Direct gathering.
      int mm = 0;
      for (int s = 1; s <= v.nval; ++s) {
        if (v.t_val(s) < v.age_low(g)) continue;
        for (int r = 1; r <= v.j_val(s); ++r) {
          const double a = v.age_val(s, r);
          if (a < v.age_low(g) || a > v.age_up(g) || v.zt_depval(s, r, 1) == -1.0 ||
              v.zs_depval(s, r, 1) == -1.0)
            continue;
          ++mm;
          ASSERT_LE(mm, v.count4(g));
          for (int e = 1; e <= v.nex; ++e) {
            ASSERT_EQ(v.xxcom(mm, g, e), v.zs_depval(s, r, e));
            ASSERT_EQ(v.yycom(mm, g, e), v.zt_depval(s, r, e));
          }
          ASSERT_EQ(v.id_val(mm, g), v.sub_id_val(s));
        }
      }
      ASSERT_EQ(v.count4(g), mm) << "trial " << trial << " group " << g;
    }
  }
}

// The value largest in magnitude among the observations of every group, as the error models take
// them, is named with its record and group and shown as the file gives it: the reader divided the
// surrogates and reference values by their exposure's unit (0.3 and 4 here), and their product
// with it may miss the file's value in its last bit (7 / 0.3 * 0.3 is not 7). A covariate is not
// divided. Equal magnitudes name the first; no observation, no text.
TEST(RiskSetGroups, TheLargestValidationValueAsTheFileGivesIt) {
  ASSERT_NE(7.0 / 0.3 * 0.3, 7.0);
  const struct {
    const char* what;
    std::vector<val_record> records;  // stored values: file values divided by the unit
    std::string text;
  } cases[] = {
      {"a reference value",
       {{1, 10, {1.0, 1.0}, {1.0, 1.0}, {1.0}},
        {1, 20, {2.0, 1.0}, {1.0, 1.0}, {1.0}},
        {2, 10, {1.0, 1.0}, {1.0, 1.0}, {1.0}},
        {2, 20, {7.0 / 0.3, 1.0}, {-1.0 / 0.3, 1.0}, {20.0}}},
       "the reference value of exposure 1 at record 2 (age 20) of validation subject 2, in "
       "risk-set group 2 (failure times 20 to 20), 7"},
      {"a surrogate of the second exposure, in the first group",
       {{1, 10, {1.0, 1.0}, {1.0, -25.0}, {1.0}},
        {1, 20, {2.0, 1.0}, {1.0, 1.0}, {1.0}},
        {2, 10, {1.0, 1.0}, {1.0, 25.0}, {1.0}},
        {2, 20, {1.0, 1.0}, {1.0, 1.0}, {20.0}}},
       "the surrogate of exposure 2 at record 1 (age 10) of validation subject 1, in risk-set "
       "group 1 (failure times 10 to 10), -100"},
      {"a covariate",
       {{1, 10, {1.0, 1.0}, {1.0, 1.0}, {1.0}},
        {1, 20, {2.0, 1.0}, {1.0, 1.0}, {-30.5}},
        {2, 10, {1.0, 1.0}, {1.0, 1.0}, {1.0}},
        {2, 20, {1.0, 1.0}, {1.0, 1.0}, {20.0}}},
       "the covariate 1 at record 2 (age 20) of validation subject 1, in risk-set group 2 (failure "
       "times 20 to 20), -30.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_params p;
    p.nex = 2;
    p.ncove = 1;
    p.nageobs = 6;
    p.nmain = 6;
    p.nval = 2;
    p.nage_val = 2;
    p.valobs = 4;
    model m(p);
    auto& v = m.v;
    v.exunit(1) = 0.3;
    v.exunit(2) = 4.0;
    v.groupnum = 1;
    test::put_validation(v, c.records);
    test::put_failure_times(v, {10, 20});
    form_risk_set_groups(v);
    ASSERT_EQ(v.ngrp, 2);
    EXPECT_EQ(largest_validation_value_text(v), "");  // nothing gathered yet
    gather_validation_observations(v, kValidationMissingCode);
    bool covariate = true;
    EXPECT_EQ(largest_validation_value_text(v, &covariate), c.text);
    // What to check of it: a covariate's value itself; an exposure's value and its unit.
    EXPECT_EQ(covariate, c.text.find("covariate") != std::string::npos);
  }
}

// Failure times 10 to 40; validation subject 1 at ages 20 and 30 (each also at a failure time),
// subject 2 at 25 and 30. A warning where no run of failure times reaches groupnum, naming the
// failure times the one group calibrates beyond its records' ages; none where a group closes,
// also where missing codes leave it short of groupnum.
TEST(RiskSetGroups, WarnsOfAnOnlyGroupOverTheWholeStudy) {
  const std::string only =
      "warning: risk-set group 1 (failure times 10 to 40) is the only group: no run of failure "
      "times reaches groupnum (now 5) validation records at its ages, so its error model is that "
      "of the whole validation study, ";
  const std::string clustered =
      ", and the variance of the calibration is clustered over those 2 subjects. The validation "
      "study needs records at the ages of the failure times.";
  const struct {
    const char* name;
    int groupnum;
    std::vector<val_record> records;
    std::vector<std::string> warnings;
  } cases[] = {
      {"failure times before and after the records", 5,
       {{1, 20, {1}, {1}, {}}, {1, 30, {2}, {3}, {}}, {2, 25, {3}, {2}, {}}, {2, 30, {4}, {5}, {}}},
       {only +
        "4 usable records of 2 subjects at ages 20 to 30; it calibrates the failure time 10 and "
        "the failure time 40, 2 of the 4, beyond the ages of its records" +
        clustered}},
      {"records at the first and last failure times", 5,
       {{1, 10, {1}, {1}, {}}, {1, 30, {2}, {3}, {}}, {2, 25, {3}, {2}, {}}, {2, 40, {4}, {5}, {}}},
       {only + "4 usable records of 2 subjects at ages 10 to 40" + clustered}},
      {"a group that closes", 3,
       {{1, 20, {1}, {1}, {}}, {1, 30, {2}, {3}, {}}, {2, 25, {3}, {2}, {}}, {2, 30, {4}, {5}, {}}},
       {}},
      {"a group that closes on records the missing code leaves out", 3,
       {{1, 20, {-1}, {1}, {}}, {1, 30, {2}, {-1}, {}}, {2, 25, {3}, {2}, {}}, {2, 30, {4}, {5}, {}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model m({.nmain = 4, .nval = 2, .nageobs = 4, .nage_val = 2, .valobs = 4,
             .groupnum = c.groupnum});
    test::put_failure_times(m.v, {10, 20, 30, 40});
    test::put_validation(m.v, c.records);
    form_risk_set_groups(m.v);
    gather_validation_observations(m.v, kValidationMissingCode);
    EXPECT_EQ(test::warnings_of([&] { warn_of_only_group(m.v, kValidationMissingCode); }),
              c.warnings);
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
