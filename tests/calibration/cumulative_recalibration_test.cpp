// The incremental cumulative recalibration against the full calibration at the same coefficients
// (calibrated_cumulative_exposures), bit for bit: after the full calibration, after an update that
// moves coefficients of two groups and both ends of the coefficient vector at once, and after the
// update back; and the changes it hands over against the summaries that changed.
#include "calibration/cumulative_recalibration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "tests/calibration/cumulative_designs.hpp"

namespace zek {
namespace {

using test::same_bits;

// Elements of two arrays of one shape whose bits differ.
std::int64_t differing(const RecordArray<double, 3>& a, const RecordArray<double, 3>& b) {
  std::int64_t d = 0;
  EXPECT_EQ(a.size(), b.size());
  for (std::int64_t x = 0; x < a.size(); ++x)
    if (!same_bits(a.data()[x], b.data()[x])) ++d;
  return d;
}

TEST(IncrementalCumulativeRecalibration, MatchesTheFullCalibration) {
  for (const auto& design : test::cumulative_designs()) {
    SCOPED_TRACE(design.name);
    auto run = test::make_run(design);
    variable& v = run->v;
    ASSERT_GE(v.ngrp, 4);
    const group_lookup groups(v);
    incremental_cumulative_recalibration recal(v, groups, run->records);
    // Every record tagged with its own stream position.
    for (int f = 1; f <= recal.records(); ++f) recal.tag(f, f, 0);

    RecordArray<double, 3> out("out"), po("po"), full("full");
    recal.calibrate_all(v.acom);
    recal.write_summaries(out);
    EXPECT_EQ(differing(out, v.zshat_depmain), 0);

    // Two groups move, one of them in its intercept and in its last coefficient of the last
    // exposure.
    Array<double, 3> a("a");
    a.allocate(v.acom.extent(0), v.acom.extent(1), v.acom.extent(2));
    a.copy_from(v.acom);
    a(2, 1, 1) = a(2, 1, 1) + 0.03;
    a(2, v.nex + v.ncov + 1, v.nex) = a(2, v.nex + v.ncov + 1, v.nex) * 1.1;
    a(v.ngrp - 1, 2, 1) = a(v.ngrp - 1, 2, 1) - 0.02;
    RecordArray<double, 3> before("before");
    before.copy_from(out);
    // The changes handed over: exactly the summaries that changed, each last with its value.
    std::map<std::pair<int, int>, double> listed;
    recal.update(a, [&](int f, int second, int e, double x) {
      EXPECT_EQ(second, 0);
      listed[{f, e}] = x;
    });
    recal.write_summaries(out);
    calibrated_cumulative_exposures(v, groups, a, run->records, po, full);
    EXPECT_EQ(differing(out, full), 0);

    std::int64_t changed = 0;
    for (int i = 1; i <= v.nmain; ++i)
      for (int j = 1; j <= v.j_main(i); ++j)
        for (int e = 1; e <= v.nex; ++e) {
          const auto it = listed.find({recal.position(i, j), e});
          if (same_bits(before(i, j, e), full(i, j, e))) {
            EXPECT_TRUE(it == listed.end()) << "record " << j << " of subject " << i;
            continue;
          }
          ++changed;
          ASSERT_TRUE(it != listed.end()) << "record " << j << " of subject " << i;
          EXPECT_TRUE(same_bits(it->second, full(i, j, e)));
        }
    if (design.nothing_calibrated) {
      EXPECT_EQ(changed, 0);
    } else {
      EXPECT_GT(changed, 0);
    }

    recal.update(v.acom, [](int, int, int, double) {});
    recal.write_summaries(out);
    EXPECT_EQ(differing(out, v.zshat_depmain), 0);
  }
}

// The stream holds each subject's records side by side in subject order; a record that the
// subject does not have, one past its last included, has no position.
TEST(IncrementalCumulativeRecalibration, PositionsOfTheRecordsOfEachSubject) {
  auto run = test::make_run(test::cumulative_designs()[0]);
  const variable& v = run->v;
  const group_lookup groups(v);
  incremental_cumulative_recalibration recal(v, groups, run->records);
  const auto& nrec = *run->records.nrec;
  const int nsub = run->records.nsubjects;
  ASSERT_GE(nsub, 2);
  int f = 0;
  for (int i = 1; i <= nsub; ++i) {
    for (int j = 1; j <= nrec(i); ++j) EXPECT_EQ(recal.position(i, j), ++f);
    const int past = nrec(i) + 1;
    EXPECT_EQ(test::run_error_of([&] { recal.position(i, past); }),
              "recalibration: no record " + std::to_string(past) + " of subject " +
                  std::to_string(i));
    EXPECT_THROW(recal.position(i, 0), RunError);
  }
  EXPECT_EQ(recal.records(), f);
  EXPECT_THROW(recal.position(0, 1), RunError);
  EXPECT_THROW(recal.position(nsub + 1, 1), RunError);
}

TEST(IncrementalCumulativeRecalibration, AnUpdateNeedsAFullCalibrationFirst) {
  auto run = test::make_run(test::cumulative_designs()[0]);
  const group_lookup groups(run->v);
  incremental_cumulative_recalibration recal(run->v, groups, run->records);
  EXPECT_NE(test::run_error_of([&] {
              recal.update(run->v.acom, [](int, int, int, double) {});
            }).find("full calibration"),
            std::string::npos);
}

}  // namespace
}  // namespace zek
