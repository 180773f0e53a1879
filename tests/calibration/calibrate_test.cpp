#include "calibration/calibrate.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "programs/zek_abmon/calibration.hpp"
#include "tests/calibration/calib_support.hpp"

namespace zek {
namespace {

using test::model;
using test::run_params;

// Two exposures and one error-model covariate: each calibrated exposure combines both surrogates
// and the covariate through its own column of coefficients, intercept first.
TEST(CalibrateRecords, EachExposureHasItsOwnColumnOfCoefficients) {
  run_params p;
  p.nmain = 2;
  p.nage_main = 3;
  p.nex = 2;
  p.ncove = 1;
  p.nageobs = 2;
  model m(p);
  auto& v = m.v;
  ASSERT_EQ(v.ncov, 1);
  test::put_failure_times(v, {10, 20});
  v.ngrp = 2;
  v.age_low(1) = v.age_up(1) = 10;
  v.age_low(2) = v.age_up(2) = 20;
  for (int g = 1; g <= 2; ++g)
    for (int l = 1; l <= 4; ++l)
      for (int e = 1; e <= 2; ++e) v.acom(g, l, e) = 0.1 * g + 0.37 * l - 0.55 * e + 0.013 * l * e;
  const double ages[2][3] = {{5, 10, 19.5}, {20, 30, 0}};
  v.jmain_new(1) = 3;
  v.jmain_new(2) = 2;
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= v.jmain_new(i); ++j) {
      v.agemain_new(i, j) = ages[i - 1][j - 1];
      v.zsdepmain_new(i, j, 1) = 1.25 * i + 0.7 * j;
      v.zsdepmain_new(i, j, 2) = -0.3 * i + 2.1 * j;
      v.covmain_new(i, j, 1) = 0.9 * j - i;
    }
  v.missing(2, 2) = 1;
  RecordArray<double, 3> po("po");
  po.allocate(RecordLayout::uniform(2, 3), Dim(1, 2));
  po.fill(9.0);
  calibrate_records(v, group_lookup(v), v.acom, abmon::unfiltered_records(v), po);
  const int group[2][3] = {{1, 1, 1}, {2, 2, 0}};
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 3; ++j)
      for (int e = 1; e <= 2; ++e) {
        if (j > v.jmain_new(i) || v.missing(i, j) != 0) {
          EXPECT_EQ(po(i, j, e), 0.0);
          continue;
        }
        const int k = group[i - 1][j - 1];
        const double want = ((v.acom(k, 1, e) * 1.0 + v.acom(k, 2, e) * v.zsdepmain_new(i, j, 1)) +
                             v.acom(k, 3, e) * v.zsdepmain_new(i, j, 2)) +
                            v.acom(k, 4, e) * v.covmain_new(i, j, 1);
        EXPECT_EQ(po(i, j, e), want) << i << "," << j << "," << e;
      }
}

TEST(CalibrateRecords, CoefficientsOfTooFewGroupsAreAnError) {
  run_params p;
  p.nageobs = 2;
  p.nmain = 2;
  model m(p);
  test::put_failure_times(m.v, {10, 20});
  m.v.ngrp = 2;
  m.v.age_low(1) = m.v.age_up(1) = 10;
  m.v.age_low(2) = m.v.age_up(2) = 20;
  Array<double, 3> a("a");
  RecordArray<double, 3> po("po");
  a.allocate(1, 2, 1);
  EXPECT_THROW(calibrate_records(m.v, group_lookup(m.v), a, abmon::unfiltered_records(m.v), po),
               RunError);
}

// The analysis rule on the calibrated values: subjects dropped by their last record, records
// outside the period or with the exposure missing; the counts come out as the filter's.
}  // namespace
}  // namespace zek
