/*
 * Runs compact_analysis_records on studies built in memory and checks which records reach the
 * destination array, and where. The inputs are record counts in jmain_new, the period and missing
 * flags, and each subject's last-record flags in pd_main and mis_main. The call writes nmain_new
 * and j_main into the same variable, so a second call overwrites the first one's counts.
 */
#include "programs/zek_abmon/calibration.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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
  // Subject 4 has one record, so its second flag pair, though it would pass, is never loaded.
  const int nrec[4] = {4, 2, 2, 1};
  RecordArray<double, 3> from("from"), to("to");
  from.allocate(RecordLayout::uniform(4, 4), Dim(1, 1));
  to.allocate(RecordLayout::uniform(4, 4), Dim(1, 1));
  // A nonzero fill, so the zeros expected below can only come from the compaction.
  to.fill(-5.0);
  for (int i = 1; i <= 4; ++i) {
    v.jmain_new(i) = nrec[i - 1];
    for (int j = 1; j <= nrec[i - 1]; ++j) {
      v.period(i, j) = flags[i - 1][j - 1][0];
      v.missing(i, j) = flags[i - 1][j - 1][1];
      // The value names its origin: 13 is subject 1, record 3.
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
  // Places past the kept records, and rows past the kept subjects, read zero.
  EXPECT_EQ(to(1, 3, 1), 0.0);
  EXPECT_EQ(to(3, 1, 1), 0.0);
}

// Enough subjects for the threads: four threads compact what one thread compacts.
TEST(CompactAnalysisRecords, ThreadsCompactAsOneThreadDoes) {
  run_params p;
  p.nmain = 40000;
  p.nage_main = 4;
  model m(p);
  auto& v = m.v;
  RecordArray<double, 3> from("from"), one("one"), four("four");
  from.allocate(RecordLayout::uniform(p.nmain, 4), Dim(1, 1));
  for (int i = 1; i <= p.nmain; ++i) {
    v.jmain_new(i) = 1 + i % 4;
    for (int j = 1; j <= v.jmain_new(i); ++j) {
      v.period(i, j) = (i * j) % 7 == 0 ? 0 : 1;
      v.missing(i, j) = (i + j) % 11 == 0 ? 1 : 0;
      from(i, j, 1) = 10.0 * i + j;
    }
    v.pd_main(i) = v.period(i, v.jmain_new(i));
    v.mis_main(i) = v.missing(i, v.jmain_new(i));
  }
  v.nthreads = 1;
  // The destination has no shape yet; the call gives it one.
  abmon::compact_analysis_records(v, from, one);
  const int kept = v.nmain_new;
  std::vector<int> nrec;
  for (int n = 1; n <= kept; ++n) nrec.push_back(v.j_main(n));
  v.nthreads = 4;
  abmon::compact_analysis_records(v, from, four);
  ASSERT_EQ(v.nmain_new, kept);
  ASSERT_GT(kept, 20000);
  for (int n = 1; n <= kept; ++n) {
    ASSERT_EQ(v.j_main(n), nrec[static_cast<std::size_t>(n - 1)]) << n;
    // Runs to 4 rather than j_main(n), so the unused places must agree too.
    for (int m2 = 1; m2 <= 4; ++m2) ASSERT_EQ(four(n, m2, 1), one(n, m2, 1)) << n << "," << m2;
  }
}

}  // namespace
}  // namespace zek::abmon
