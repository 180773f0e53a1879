#include "programs/zek_abmon/calibration.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/calibration/calib_support.hpp"

namespace zek::abmon {
namespace {

using test::model;
using test::run_params;

TEST(CompactAnalysisRecords, KeepsTheRecordsOfTheAnalysisInOrder) {
  run_params p;
  p.nmain = 4;
  p.nage_main = 4;
  model m(p);
  auto& v = m.v;
  const int flags[4][4][2] = {{{0, 0}, {1, 1}, {1, 0}, {2, 0}},
                              {{1, 0}, {0, 0}, {0, 0}, {0, 0}},
                              {{1, 0}, {1, 1}, {0, 0}, {0, 0}},
                              {{1, 0}, {1, 0}, {0, 0}, {0, 0}}};
  const int nrec[4] = {4, 2, 2, 1};
  RecordArray<double, 3> from("from"), to("to");
  from.allocate(RecordLayout::uniform(4, 4), Dim(1, 1));
  to.allocate(RecordLayout::uniform(4, 4), Dim(1, 1));
  to.fill(-5.0);
  for (int i = 1; i <= 4; ++i) {
    v.jmain_new(i) = nrec[i - 1];
    for (int j = 1; j <= nrec[i - 1]; ++j) {
      v.period(i, j) = flags[i - 1][j - 1][0];
      v.missing(i, j) = flags[i - 1][j - 1][1];
      from(i, j, 1) = 10 * i + j;
    }
    v.pd_main(i) = v.period(i, nrec[i - 1]);
    v.mis_main(i) = v.missing(i, nrec[i - 1]);
  }
  // Subject 2 ends outside the period, subject 3 with its exposure missing.
  abmon::compact_analysis_records(v, from, to);
  EXPECT_EQ(v.nmain_new, 2);
  EXPECT_EQ(v.j_main(1), 2);
  EXPECT_EQ(v.j_main(2), 1);
  EXPECT_EQ(to(1, 1, 1), 13);
  EXPECT_EQ(to(1, 2, 1), 14);
  EXPECT_EQ(to(2, 1, 1), 41);
  EXPECT_EQ(to(1, 3, 1), 0.0);
  EXPECT_EQ(to(3, 1, 1), 0.0);
}

}  // namespace
}  // namespace zek::abmon
