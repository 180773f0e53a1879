/*
 * Checks records_by_group, which turns one group number per stream record into a single list of
 * record numbers with a starting offset per group. The lists are read back through the offsets and
 * compared with the expected ones, then the first and closing offsets and the list's length are
 * checked.
 */
#include "calibration/group_records.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support.hpp"

namespace zek {
namespace {

using test::run_error_of;

Array<int, 1> groups_of(const std::vector<int>& g) {
  Array<int, 1> a("stream_group");
  a.allocate(static_cast<std::int64_t>(g.size()));
  for (std::size_t f = 0; f < g.size(); ++f) a(static_cast<int>(f) + 1) = g[f];
  return a;
}

// Each group's list, read back through the offsets.
std::vector<std::vector<int>> lists_of(const group_records& b, int ngrp) {
  std::vector<std::vector<int>> out(static_cast<std::size_t>(ngrp));
  for (int k = 1; k <= ngrp; ++k)
    for (int r = b.first(k); r < b.first(k + 1); ++r)
      out[static_cast<std::size_t>(k - 1)].push_back(b.record(r));
  return out;
}

TEST(GroupRecords, EachGroupsRecordsInStreamOrder) {
  struct Case {
    const char* name;
    std::vector<int> group;
    int ngrp;
    std::vector<std::vector<int>> lists;
  };
  const Case cases[] = {
      {"interleaved, with uncalibrated records",
       {2, 0, 1, 2, 3, 0, 1, 2},
       3,
       {{3, 7}, {1, 4, 8}, {5}}},
      {"empty groups first, between and last", {2, 2, 4}, 5, {{}, {1, 2}, {}, {3}, {}}},
      {"no record calibrated", {0, 0}, 2, {{}, {}}},
      {"no records", {}, 1, {{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const group_records b = records_by_group(groups_of(c.group), c.ngrp);
    EXPECT_EQ(lists_of(b, c.ngrp), c.lists);
    int listed = 0;
    // Group 0 puts a record in no list. In the first case six of eight are listed: lists of 2, 3
    // and 1 start at 1, 3 and 6, and the closing offset is 7.
    for (int g : c.group) listed += g != 0;
    EXPECT_EQ(b.first(1), 1);
    EXPECT_EQ(b.first(c.ngrp + 1), listed + 1);
    EXPECT_EQ(b.record.extent(), listed);
  }
}

TEST(GroupRecords, AGroupOutsideTheGroupsNamesTheRecord) {
  // Record 1 has a valid group, so the message must name the record at fault, not merely the
  // first.
  const std::string msg = run_error_of([] { records_by_group(groups_of({1, 3}), 2); });
  EXPECT_NE(msg.find("stream record 2"), std::string::npos) << msg;
  EXPECT_NE(msg.find("group 3 of 2"), std::string::npos) << msg;
  EXPECT_NE(run_error_of([] { records_by_group(groups_of({-1}), 2); }), "");
}

}  // namespace
}  // namespace zek
