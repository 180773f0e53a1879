/*
 * Checks a store of coefficients indexed by group, coefficient and exposure, which is filled whole
 * and then updated one group and exposure at a time. The order of calls is allocate, take_all,
 * finish, then for each update begin_update, take for the pairs, finish. take copies a pair's
 * coefficients and returns whether their bits differed from those held.
 */
#include "calibration/recalibration_coefficients.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/support.hpp"

namespace zek {
namespace {

using test::run_error_of;

Array<double, 3> coefficients(int ngrp, int nl, int nex, double value) {
  Array<double, 3> a("a");
  a.allocate(ngrp, nl, nex);
  a.fill(value);
  return a;
}

TEST(RecalibrationCoefficients, TakesWhatMovedInAnyBitGroupAndExposureAtATime) {
  recalibration_coefficients c;
  c.allocate(2, 3, 2);
  Array<double, 3> a = coefficients(2, 3, 2, 0.0);
  // NaN is unequal to itself, so a comparison by value would report group 1, exposure 1 as moved
  // at every update.
  a(1, 2, 1) = std::numeric_limits<double>::quiet_NaN();
  a(2, 3, 2) = 1.5;
  c.take_all(a);
  c.finish();
  EXPECT_EQ(c(2, 3, 2), 1.5);

  Array<double, 3> b = coefficients(2, 3, 2, 0.0);
  b.copy_from(a);
  b(2, 1, 1) = -0.0;  // equal to 0.0, other bits
  // The next double above 1.5: a comparison with any tolerance would miss this move.
  b(2, 3, 2) = std::nextafter(1.5, 2.0);
  c.begin_update(b);
  EXPECT_FALSE(c.take(b, 1, 1)) << "the same NaN bits have not moved";
  EXPECT_FALSE(c.take(b, 1, 2));
  EXPECT_TRUE(c.take(b, 2, 1));
  EXPECT_TRUE(std::signbit(c(2, 1, 1)));
  EXPECT_TRUE(c.take(b, 2, 2));
  EXPECT_EQ(c(2, 3, 2), b(2, 3, 2));
  EXPECT_FALSE(c.take(b, 2, 2)) << "taken: nothing moves a second time";
  c.finish();
}

TEST(RecalibrationCoefficients, AnUpdateNeedsACompleteStateAndCoefficientsOfTheLayout) {
  recalibration_coefficients c;
  c.allocate(2, 3, 1);
  const Array<double, 3> a = coefficients(2, 3, 1, 1.0);
  EXPECT_NE(run_error_of([&] { c.begin_update(a); }).find("completed full calibration"),
            std::string::npos);

  const std::string small = run_error_of([&] { c.take_all(coefficients(1, 3, 1, 1.0)); });
  EXPECT_NE(small.find("coefficients of 1 groups by 3 by 1 for 2 groups by 3 by 1"),
            std::string::npos)
      << small;

  c.take_all(a);
  EXPECT_NE(run_error_of([&] { c.begin_update(a); }), "") << "a full calibration not finished";
  c.finish();
  c.begin_update(a);
  // An update that stopped part way leaves nothing to start the next from.
  EXPECT_NE(run_error_of([&] { c.begin_update(a); }), "");
  // A full take_all followed by finish recovers from the abandoned update without a new allocate.
  c.take_all(a);
  c.finish();
  EXPECT_EQ(run_error_of([&] { c.begin_update(a); }), "");
}

}  // namespace
}  // namespace zek
