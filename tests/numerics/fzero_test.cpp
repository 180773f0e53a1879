#include "numerics/fzero.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace zek {
namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();  // "not checked"

struct Case {
  const char* name;
  std::function<double(double)> f;
  double b, c, r, re, ae;
  int iflag;
  double b_out;    // expected estimate (exact when root_tol = 0), kNone to skip
  double root_tol; // |b - b_out| allowed; < 0: twice the tolerance re*|b_out| + max(ae, 0)
  double c_out;    // expected far end, kNone to skip
  int evaluations; // expected count, 0 to skip
};

TEST(Fzero, OutcomesAndKnownRoots) {
  const double third = 1.0 / 3.0;
  const Case cases[] = {
      // Guess not strictly inside: z = c; the first secant step lands on the zero exactly.
      {"x - 1", [](double x) { return x - 1.0; }, 0.0, 3.0, 0.0, 1e-5, 0.0, kFzeroExactZero, 1.0,
       0.0, 0.0, 3},
      // Guess inside and on b's side: b moves to the guess before the iteration.
      {"x - 0.3", [](double x) { return x - 0.3; }, -0.1, 0.9, 0.0, 1e-5, 0.0, kFzeroExactZero,
       0.3, 0.0, 0.0, 4},
      {"x^2 - 2", [](double x) { return x * x - 2.0; }, 1.0, 2.0, 1.0, 1e-10, 0.0,
       kFzeroConverged, std::sqrt(2.0), 1e-10 * std::sqrt(2.0), kNone, 9},
      // No zero and no way to collapse the interval (the tolerance shrinks with |b|).
      {"x^2 + 1", [](double x) { return x * x + 1.0; }, -1.0, 2.0, 0.0, 1e-5, 0.0, kFzeroTooMany,
       0.0, 1e-3, kNone, 500},
      {"pole at 1/3", [=](double x) { return 1.0 / (x - third); }, 0.0, 1.0, 0.0, 1e-5, 0.0,
       kFzeroSingular, third, 2e-5 * third, kNone, 0},
      {"constant", [](double) { return 1.0; }, 0.0, 1.0, 0.0, 1e-5, 0.0, kFzeroNoSignChange, kNone,
       0.0, kNone, 0},
      // b = c: the interval test comes before the zero test, even at an exact zero.
      {"b = c at a zero", [](double x) { return x; }, 0.0, 0.0, 0.0, 1e-5, 0.0,
       kFzeroNoSignChange, 0.0, 0.0, 0.0, 2},
      {"b = c", [](double x) { return x - 5.0; }, 2.0, 2.0, 0.0, 1e-5, 0.0, kFzeroNoSignChange,
       2.0, 0.0, 2.0, 2},
      // f(0) = 0 counts as positive: c becomes 0, the interchange makes b = 0.
      {"x^3", [](double x) { return x * x * x; }, -1.0, 2.0, 0.0, 1e-5, 0.0, kFzeroExactZero, 0.0,
       0.0, -1.0, 2},
      // Even multiplicity: collapses without a sign change.
      {"(x - 0.6)^2", [](double x) { return (x - 0.6) * (x - 0.6); }, 0.0, 1.0, 0.0, 1e-8, 1e-9,
       kFzeroNoSignChange, 0.6, 1e-3, kNone, 0},
      // Known roots at several tolerances; a negative ae counts as 0.
      {"cos x - x", [](double x) { return std::cos(x) - x; }, 0.0, 1.0, 0.0, 1e-10, 0.0,
       kFzeroConverged, 0.7390851332151607, -1.0, kNone, 0},
      {"cos x - x, ae", [](double x) { return std::cos(x) - x; }, 1.0, 0.0, 0.5, 0.0, 1e-6,
       kFzeroConverged, 0.7390851332151607, -1.0, kNone, 0},
      {"x^3 - 2x - 5", [](double x) { return x * x * x - 2.0 * x - 5.0; }, 2.0, 3.0, 0.0, 1e-12,
       0.0, kFzeroConverged, 2.0945514815423265, -1.0, kNone, 0},
      {"x^3 - 2x - 5, ae < 0", [](double x) { return x * x * x - 2.0 * x - 5.0; }, 3.0, 2.0, 2.5,
       1e-5, -1.0, kFzeroConverged, 2.0945514815423265, -1.0, kNone, 0},
      {"e^x - 2", [](double x) { return std::exp(x) - 2.0; }, 0.0, 1.0, 0.0, 1e-12, 0.0,
       kFzeroConverged, std::log(2.0), -1.0, kNone, 0},
      {"e^x - 2, wide", [](double x) { return std::exp(x) - 2.0; }, -50.0, 50.0, 0.0, 1e-8, 0.0,
       kFzeroConverged, std::log(2.0), -1.0, kNone, 0},
  };
  for (const Case& t : cases) {
    int calls = 0;
    const auto counted = [&](double x) {
      ++calls;
      return t.f(x);
    };
    double b = t.b;
    double c = t.c;
    int iflag = 0;
    fzero(counted, b, c, t.r, t.re, t.ae, iflag);
    EXPECT_EQ(iflag, t.iflag) << t.name;
    if (!std::isnan(t.b_out)) {
      const double tol = t.root_tol >= 0.0
                             ? t.root_tol
                             : 2.0 * (t.re * std::fabs(t.b_out) + std::max(t.ae, 0.0));
      EXPECT_NEAR(b, t.b_out, tol) << t.name;
    }
    if (!std::isnan(t.c_out)) {
      EXPECT_EQ(c, t.c_out) << t.name;
    }
    if (t.evaluations != 0) {
      EXPECT_EQ(calls, t.evaluations) << t.name;
    }
    EXPECT_LE(calls, kFzeroMaxEvaluations) << t.name;
    EXPECT_LE(std::fabs(t.f(b)), std::fabs(t.f(c))) << t.name;
    if (iflag == kFzeroConverged || iflag == kFzeroSingular) {
      EXPECT_LE(std::fabs(c - b), 2.0 * (t.re * std::fabs(b) + std::max(t.ae, 0.0)) * 1.000001)
          << t.name;
      EXPECT_NE(t.f(b) < 0.0, t.f(c) < 0.0) << t.name;
    }
  }
}

}  // namespace
}  // namespace zek
