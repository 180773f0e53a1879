/*
 * Checks the mapping from an age to a group, first on a hand-written table, then on random
 * partitions against a plain scan written out here. Failure times and group windows go into the
 * model before each lookup is constructed from it, and construction must fail when there are none
 * of either.
 */
#include "calibration/group_lookup.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/calibration/calib_support.hpp"

namespace zek {
namespace {

using test::model;
using test::run_params;

void put_groups(variable& v, const std::vector<std::pair<double, double>>& windows) {
  v.ngrp = static_cast<int>(windows.size());
  for (int g = 1; g <= v.ngrp; ++g) {
    v.age_low(g) = windows[static_cast<std::size_t>(g - 1)].first;
    v.age_up(g) = windows[static_cast<std::size_t>(g - 1)].second;
  }
}

// The record's group by the direct rule: scan the failure times, then every group's window.
int group_by_scan(const variable& v, double t) {
  if (t < v.tf(1)) return 1;
  if (t > v.tf(v.nfa)) return v.ngrp;
  // The loop needs no bound: t is at most the last failure time after the return above.
  int j = 1;
  while (t > v.tf(j)) ++j;
  // Between two failure times the earlier one decides: with 10, 20, 30, 40 and t = 25 the loop
  // stops at 3 and j goes back to 2.
  if (t < v.tf(j)) --j;
  int k = 0;
  for (int g = 1; g <= v.ngrp; ++g)
    if (v.age_low(g) <= v.tf(j) && v.tf(j) <= v.age_up(g)) k = g;
  return k;
}

TEST(GroupLookup, RecordsBeforeAtBetweenAndAfterTheFailureTimes) {
  run_params p;
  p.nageobs = 4;
  p.nmain = 4;  // a failure time per subject at most
  model m(p);
  test::put_failure_times(m.v, {10, 20, 30, 40});
  put_groups(m.v, {{10, 20}, {30, 40}});
  const group_lookup groups(m.v);
  const struct {
    double age;
    int group;
  } table[] = {{-1e300, 1}, {5, 1},  {10, 1}, {15, 1}, {20, 1},    {25, 1},        {29.999999, 1},
               {30, 2},     {35, 2}, {40, 2}, {45, 2}, {1e300, 2}, {40.0000001, 2}};
  for (const auto& row : table) EXPECT_EQ(groups.group_of(row.age), row.group) << row.age;
  EXPECT_EQ(groups.group_of_failure_time(2), 1);
  EXPECT_EQ(groups.group_of_failure_time(3), 2);
}

TEST(GroupLookup, AgreesWithTheDirectScanOnRandomPartitions) {
  std::mt19937_64 rng(11);
  run_params p;
  p.nageobs = 30;
  p.nmain = 30;
  model m(p);
  for (int trial = 0; trial < 200; ++trial) {
    const int nfa = 1 + static_cast<int>(rng() % 30);
    std::vector<double> tf;
    double t = static_cast<double>(rng() % 5);
    // Steps of 0.5 to 2.0 keep the times strictly ascending and exact in binary, so the age grid
    // of 0.25 below lands on each of them.
    for (int j = 0; j < nfa; ++j) tf.push_back(t += 0.5 * static_cast<double>(1 + rng() % 4));
    test::put_failure_times(m.v, tf);
    std::vector<std::pair<double, double>> windows;
    // Each window takes 1 to 4 consecutive failure times, cut off at nfa, and the next starts
    // right after it, so every failure time has exactly one group.
    for (int j = 0; j < nfa;) {
      const int len = 1 + static_cast<int>(rng() % 4);
      const int last = std::min(nfa, j + len) - 1;
      windows.push_back({tf[static_cast<std::size_t>(j)], tf[static_cast<std::size_t>(last)]});
      j = last + 1;
    }
    put_groups(m.v, windows);
    const group_lookup groups(m.v);
    for (double age = tf.front() - 2.0; age <= tf.back() + 2.0; age += 0.25)
      ASSERT_EQ(groups.group_of(age), group_by_scan(m.v, age))
          << "trial " << trial << " age " << age;
  }
}

TEST(GroupLookup, NeedsAFailureTimeAndAGroup) {
  model m(run_params{});
  m.v.nfa = 0;
  m.v.ngrp = 0;
  EXPECT_THROW(group_lookup{m.v}, RunError);
}

}  // namespace
}  // namespace zek
