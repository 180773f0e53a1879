#include "numerics/inverse_search.hpp"

#include <gtest/gtest.h>

#include "tests/support.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "data_model/error.hpp"

namespace zek {
namespace {

struct Outcome {
  int status = 0;
  double x = 0.0;
  bool qleft = false;
  bool qhi = false;
  std::vector<double> points;  // every point the search asked for, in order
};

struct Range {
  double small = 0.0, big = 1e300, absstp = 0.5, relstp = 0.5, stpmul = 5.0, abstol = 1e-50,
         reltol = 1e-8;
};

// Drives a monotone inverse search to its end. The flags start as `sentinel` so that the tests
// see which ones the search wrote.
Outcome invert(const std::function<double(double)>& f, double start, const Range& r = {},
               bool sentinel = false) {
  InverseSearch search;
  search.dstinv(r.small, r.big, r.absstp, r.relstp, r.stpmul, r.abstol, r.reltol);
  Outcome o;
  o.qleft = o.qhi = sentinel;
  o.x = start;
  double fx = 0.0;
  o.status = 0;
  search.dinvr(o.status, o.x, fx, o.qleft, o.qhi);
  while (o.status == kSearchEvaluate) {
    o.points.push_back(o.x);
    fx = f(o.x);
    search.dinvr(o.status, o.x, fx, o.qleft, o.qhi);
  }
  EXPECT_EQ(search.evaluations(), static_cast<int>(o.points.size()));
  return o;
}

struct ZeroOutcome : Outcome {
  double xlo = 0.0, xhi = 0.0;
};

ZeroOutcome bracketed_zero(const std::function<double(double)>& f, double lo, double hi,
                           double abstol = 1e-50, double reltol = 1e-8) {
  ZeroSearch search;
  search.dstzr(lo, hi, abstol, reltol);
  ZeroOutcome o;
  o.qleft = o.qhi = false;
  double fx = 0.0;
  o.status = 0;
  search.dzror(o.status, o.x, fx, o.xlo, o.xhi, o.qleft, o.qhi);
  while (o.status == kSearchEvaluate) {
    o.points.push_back(o.x);
    fx = f(o.x);
    search.dzror(o.status, o.x, fx, o.xlo, o.xhi, o.qleft, o.qhi);
  }
  return o;
}

TEST(InverseSearch, StepsDownOnceThenNarrowsTheBracket) {
  const double root = 3.841458820694124;
  const Outcome o = invert([&](double x) { return x - root; }, 5.0);
  ASSERT_EQ(o.status, kSearchDone);
  EXPECT_NEAR(o.x, root, 1e-8 * root);
  // small, big, the start, one step down to 2.5, then the zero search on [2.5, 5].
  ASSERT_GE(o.points.size(), 6u);
  EXPECT_EQ(o.points[0], 0.0);
  EXPECT_EQ(o.points[1], 1e300);
  EXPECT_EQ(o.points[2], 5.0);
  EXPECT_EQ(o.points[3], 2.5);
  EXPECT_EQ(o.points[4], 2.5);
  EXPECT_EQ(o.points[5], 5.0);
}

TEST(InverseSearch, OutcomesWithoutAZeroSearch) {
  // Zero exactly at the start value: three evaluations.
  Outcome o = invert([](double x) { return x - 5.0; }, 5.0);
  EXPECT_EQ(o.status, kSearchDone);
  EXPECT_EQ(o.x, 5.0);
  EXPECT_EQ(o.points.size(), 3u);

  // Increasing and already positive at small: no zero, both flags true, x at big.
  o = invert([](double x) { return x + 1.0; }, 5.0);
  EXPECT_EQ(o.status, kSearchFailed);
  EXPECT_TRUE(o.qleft);
  EXPECT_TRUE(o.qhi);
  EXPECT_EQ(o.x, 1e300);
  EXPECT_EQ(o.points.size(), 2u);

  // A constant counts as not increasing: negative at small means "left, below".
  o = invert([](double) { return -1.0; }, 5.0, {}, true);
  EXPECT_EQ(o.status, kSearchFailed);
  EXPECT_TRUE(o.qleft);
  EXPECT_FALSE(o.qhi);

  // Increasing and negative at big: "right, below".
  // Identically zero: no sign test fails, and the start value is a zero.
  o = invert([](double) { return 0.0; }, 5.0);
  EXPECT_EQ(o.status, kSearchDone);
  o = invert([](double x) { return std::atan(x) - 2.0; }, 5.0, {}, true);
  EXPECT_EQ(o.status, kSearchFailed);
  EXPECT_FALSE(o.qleft);
  EXPECT_FALSE(o.qhi);

  // Decreasing and positive at big: "right, above".
  o = invert([](double x) { return 2.0 - std::atan(x); }, 5.0, {}, false);
  EXPECT_EQ(o.status, kSearchFailed);
  EXPECT_FALSE(o.qleft);
  EXPECT_TRUE(o.qhi);
}

TEST(InverseSearch, StepsOutToEitherEndOfTheRange) {
  // Zero far above the start: steps grow fivefold until they pass it.
  Outcome o = invert([](double x) { return x - 1e200; }, 5.0);
  ASSERT_EQ(o.status, kSearchDone);
  EXPECT_NEAR(o.x / 1e200, 1.0, 1e-8);
  // Decreasing function.
  o = invert([](double x) { return 1e-3 - x; }, 5.0, {});
  ASSERT_EQ(o.status, kSearchDone);
  EXPECT_NEAR(o.x / 1e-3, 1.0, 1e-8);
  // Zero exactly at small: the step down reaches small, where the bracket closes.
  o = invert([](double x) { return x; }, 5.0);
  ASSERT_EQ(o.status, kSearchDone);
  EXPECT_LE(o.x, 1e-50);
  // The steps stop at the ends of a narrower range.
  Range r;
  r.small = 1.0;
  r.big = 10.0;
  o = invert([](double x) { return x - 9.99; }, 5.0, r);
  ASSERT_EQ(o.status, kSearchDone);
  EXPECT_NEAR(o.x, 9.99, 1e-7);
  for (double p : o.points) {
    EXPECT_GE(p, 1.0);
    EXPECT_LE(p, 10.0);
  }
}

TEST(InverseSearch, StartOutsideTheRangeEndsTheRun) {
  Range r;
  r.small = 1.0;
  r.big = 10.0;
  EXPECT_EQ(test::run_error_of([&] { invert([](double x) { return x; }, 11.0, r); }),
            " SMALL, X, BIG not monotone in INVR");
  r.small = 10.0;
  r.big = 1.0;  // small > big
  EXPECT_THROW(invert([](double x) { return x; }, 5.0, r), RunError);
}

TEST(InverseSearch, NanGivesUpInsteadOfLooping) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Outcome o = invert([](double x) { return x - 3.0; }, nan);
  EXPECT_EQ(o.status, kSearchGaveUp);
  EXPECT_TRUE(o.points.empty());
  Range r;
  r.big = nan;
  o = invert([](double x) { return x - 3.0; }, 5.0, r);
  EXPECT_EQ(o.status, kSearchGaveUp);
  // A NaN function value at any stage: at small, in the steps, in the zero search.
  for (double bad_from : {0.0, 2.0, 3.5}) {
    int calls = 0;
    o = invert(
        [&](double x) {
          ++calls;
          return (x >= bad_from && calls > 3) || x == bad_from ? nan : x - 3.841;
        },
        5.0);
    EXPECT_EQ(o.status, kSearchGaveUp) << bad_from;
  }
}

TEST(InverseSearch, EvaluationLimitEndsASearchThatCannotProgress) {
  // Steps that never grow and are lost in the rounding of x: the original loop never ends.
  Range r;
  r.absstp = 1e-300;
  r.relstp = 0.0;
  r.stpmul = 1.0;
  Outcome o = invert([](double x) { return x - 1e10; }, 5.0, r);
  EXPECT_EQ(o.status, kSearchGaveUp);
  EXPECT_EQ(o.points.size(), static_cast<size_t>(kSearchMaxEvaluations));
  // Zero tolerances: the bracket cannot narrow below adjacent doubles.
  r = Range{};
  r.abstol = 0.0;
  r.reltol = 0.0;
  o = invert([](double x) { return x - 1.0 / 3.0; }, 5.0, r);
  EXPECT_TRUE(o.status == kSearchDone || o.status == kSearchGaveUp);
  EXPECT_LE(o.points.size(), static_cast<size_t>(kSearchMaxEvaluations));
  EXPECT_NEAR(o.x, 1.0 / 3.0, 1e-15);
}

TEST(ZeroSearch, SameSignAtBothEnds) {
  // Both negative: qleft tells whether the upper end is lower.
  ZeroOutcome o = bracketed_zero([](double x) { return -1.0 - x; }, 0.0, 1.0);
  EXPECT_EQ(o.status, kSearchFailed);
  EXPECT_TRUE(o.qleft);
  EXPECT_FALSE(o.qhi);
  EXPECT_EQ(o.points.size(), 2u);
  o = bracketed_zero([](double x) { return -2.0 + x; }, 0.0, 1.0);
  EXPECT_EQ(o.status, kSearchFailed);
  EXPECT_FALSE(o.qleft);
  EXPECT_FALSE(o.qhi);
  // Both positive.
  o = bracketed_zero([](double x) { return 1.0 + x; }, 0.0, 1.0);
  EXPECT_EQ(o.status, kSearchFailed);
  EXPECT_TRUE(o.qleft);
  EXPECT_TRUE(o.qhi);
  o = bracketed_zero([](double x) { return 2.0 - x; }, 0.0, 1.0);
  EXPECT_EQ(o.status, kSearchFailed);
  EXPECT_FALSE(o.qleft);
  EXPECT_TRUE(o.qhi);
  // An exact zero at an end is a sign change.
  o = bracketed_zero([](double x) { return x; }, 0.0, 1.0);
  EXPECT_EQ(o.status, kSearchDone);
  EXPECT_LE(std::fabs(o.xlo), 1e-50);
}

TEST(ZeroSearch, ConvergesOnSmoothAndAwkwardFunctions) {
  struct Case {
    const char* name;
    std::function<double(double)> f;
    double lo, hi, root;
  };
  const Case cases[] = {
      {"linear", [](double x) { return 2.0 * x - 1.0; }, 0.0, 3.0, 0.5},
      {"cubic", [](double x) { return x * x * x - 2.0 * x - 5.0; }, 2.0, 3.0, 2.0945514815423265},
      {"steep", [](double x) { return std::exp(50.0 * (x - 0.7)) - 1.0; }, 0.0, 1.0, 0.7},
      {"flat near the root", [](double x) { return std::pow(x - 0.4, 5.0); }, 0.0, 1.0, 0.4},
      {"step", [](double x) { return x < 0.3 ? -1.0 : 1.0; }, 0.0, 1.0, 0.3},
  };
  for (const Case& c : cases) {
    const ZeroOutcome o = bracketed_zero(c.f, c.lo, c.hi, 1e-50, 1e-10);
    EXPECT_EQ(o.status, kSearchDone) << c.name;
    // The bracket closes to the tolerance around the zero, xlo the better end.
    EXPECT_LE(std::fabs(o.xhi - o.xlo), std::max(1e-50, 1e-10 * std::fabs(o.xlo)) * 1.0000001)
        << c.name;
    EXPECT_NEAR(o.xlo, c.root, 2e-10 * std::fabs(c.root)) << c.name;
    EXPECT_LE(std::fabs(c.f(o.xlo)), std::fabs(c.f(o.xhi))) << c.name;
    EXPECT_LT(o.points.size(), 200u) << c.name;
  }
}

TEST(ZeroSearch, TinyFunctionValuesKeepTheirSigns) {
  // Values near 1e-170 and below, whose products underflow to (signed) zero: the sign test must
  // not read such a product as "same sign" (it did, and the search ended with status -1 and a
  // point far from the zero).
  for (double scale : {1.0, 1e-170, 1e-300}) {
    ZeroOutcome o = bracketed_zero(
        [&](double x) { return scale * (x * x * x - 2.0 * x - 5.0); }, 2.0, 3.0, 1e-50, 1e-10);
    EXPECT_EQ(o.status, kSearchDone) << scale;
    EXPECT_NEAR(o.xlo, 2.0945514815423265, 1e-9) << scale;
    o = bracketed_zero([&](double x) { return scale * (std::exp(5.0 * x) - std::exp(1.5)); }, 0.0,
                       1.0, 1e-50, 1e-10);
    EXPECT_EQ(o.status, kSearchDone) << scale;
    EXPECT_NEAR(o.xlo, 0.3, 1e-10) << scale;
    const Outcome inv = invert([&](double x) { return scale * std::tanh(x - 1000.0); }, 5.0);
    EXPECT_EQ(inv.status, kSearchDone) << scale;
    EXPECT_NEAR(inv.x, 1000.0, 1e-5) << scale;
  }
}

TEST(ZeroSearch, BracketAlreadyWithinTolerance) {
  // Width 1e-9 <= 1e-8 * |upper end|: done after the two end values, xlo the upper end.
  ZeroOutcome o = bracketed_zero([](double x) { return x - 1.0000000004; }, 1.0, 1.000000001);
  EXPECT_EQ(o.status, kSearchDone);
  EXPECT_EQ(o.points.size(), 2u);
  EXPECT_EQ(o.xlo, 1.000000001);
  EXPECT_EQ(o.xhi, 1.000000001);  // |f| is not smaller at the upper end: xhi is it too
  o = bracketed_zero([](double x) { return x - 1.0000000008; }, 1.0, 1.000000001);
  EXPECT_EQ(o.status, kSearchDone);
  EXPECT_EQ(o.xlo, 1.000000001);
  EXPECT_EQ(o.xhi, 1.0);  // smaller |f| at the upper end: the lower end is the far one
}

TEST(ZeroSearch, SeparateObjectsRunIndependentSearches) {
  ZeroSearch s1;
  ZeroSearch s2;
  s1.dstzr(0.0, 1.0, 1e-50, 1e-12);
  s2.dstzr(0.0, 10.0, 1e-50, 1e-12);
  const auto f1 = [](double x) { return x - 0.25; };
  const auto f2 = [](double x) { return x * x - 2.0; };
  int st1 = 0, st2 = 0;
  double x1 = 0, x2 = 0, lo1 = 0, hi1 = 0, lo2 = 0, hi2 = 0;
  bool ql = false, qh = false;
  s1.dzror(st1, x1, 0.0, lo1, hi1, ql, qh);
  s2.dzror(st2, x2, 0.0, lo2, hi2, ql, qh);
  while (st1 == kSearchEvaluate || st2 == kSearchEvaluate) {
    if (st1 == kSearchEvaluate) s1.dzror(st1, x1, f1(x1), lo1, hi1, ql, qh);
    if (st2 == kSearchEvaluate) s2.dzror(st2, x2, f2(x2), lo2, hi2, ql, qh);
  }
  EXPECT_EQ(st1, kSearchDone);
  EXPECT_EQ(st2, kSearchDone);
  EXPECT_NEAR(lo1, 0.25, 1e-12);
  EXPECT_NEAR(lo2, std::sqrt(2.0), 1e-11);
}

TEST(ZeroSearch, ResumingWithNoSearchUnderWayIsAFault) {
  ZeroSearch z;
  int st = kSearchEvaluate;
  double x = 0, lo = 0, hi = 0;
  bool ql = false, qh = false;
  EXPECT_THROW(z.dzror(st, x, 0.0, lo, hi, ql, qh), RunError);
  InverseSearch s;
  s.dstinv(0.0, 1.0, 0.5, 0.5, 5.0, 1e-50, 1e-8);
  st = kSearchEvaluate;
  EXPECT_THROW(s.dinvr(st, x, 0.0, ql, qh), RunError);
}

}  // namespace
}  // namespace zek
