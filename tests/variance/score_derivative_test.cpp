// The score derivative's directions: the centres and spreads of the error models' columns, the
// derivative they give on scores of closed form (exact for a linear one; against the exact
// derivative of a nonlinear one of the calibrated exposures, unchanged when a column's origin or
// unit changes), and the message of a step whose score cannot be evaluated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <cstdint>
#include <utility>

#include "data_model/error.hpp"
#include "data_model/writer.hpp"
#include "tests/support.hpp"
#include "tests/variance/variance_support.hpp"
#include "variance/score_derivative.hpp"

namespace zek {
namespace {

// One exposure, one covariate: columns l = 2 (the surrogate) and 3 (the covariate).
constexpr int kGroups = 2, kRows = 7, kL = 3, kNdm = 2;

// The records of a group, which both calibrate and fit the group's error model: surrogate,
// covariate and reference value of record r of group k, (k, r).
struct records {
  Array<double, 2> sur{"surrogate"}, cov{"covariate"}, ref{"reference"};
  double column(int l, int k, int r) const {
    return l == 1 ? 1.0 : (l == 2 ? sur(k, r) : cov(k, r));
  }
};

records some_records() {
  records x;
  for (auto* c : {&x.sur, &x.cov, &x.ref}) c->allocate(kGroups, kRows);
  for (int k = 1; k <= kGroups; ++k)
    for (int r = 1; r <= kRows; ++r) {
      x.sur(k, r) = 0.3 * std::sin(1.7 * r + k) + 0.1 * r;
      x.cov(k, r) = std::cos(0.9 * r * k) + 0.05 * k;
      x.ref(k, r) = 0.8 * x.sur(k, r) + 0.2 * x.cov(k, r) + 0.1 * std::sin(3.1 * r);
    }
  return x;
}

// A data model holding the records as the groups' validation observations.
variable validation_of(const records& x) {
  variable v;
  v.nex = 1;
  v.ncov = 1;
  v.count4.allocate(kGroups);
  v.xxcom.allocate(kRows, kGroups, 2);
  v.yycom.allocate(kRows, kGroups, 1);
  for (int k = 1; k <= kGroups; ++k) {
    v.count4(k) = kRows;
    for (int r = 1; r <= kRows; ++r) {
      v.xxcom(r, k, 1) = x.sur(k, r);
      v.xxcom(r, k, 2) = x.cov(k, r);
      v.yycom(r, k, 1) = x.ref(k, r);
    }
  }
  return v;
}

// Minus a score of the calibrated exposures: sum over the records of w_m(k, r) f(xhat), xhat the
// record's calibrated value at a; and its exact derivative in a(k, l, 1), row (k - 1) kL + l.
struct calibrated_score_of {
  const records& x;
  std::function<double(double)> f, df;
  double w(int m, int k, int r) const { return 0.4 + 0.3 * m - 0.1 * r + 0.2 * k; }
  double xhat(const Array<double, 3>& a, int k, int r) const {
    return a(k, 1, 1) + a(k, 2, 1) * x.sur(k, r) + a(k, 3, 1) * x.cov(k, r);
  }
  void operator()(const Array<double, 3>& a, const View<double, 1>& fval) const {
    for (int m = 1; m <= kNdm; ++m) {
      double s = 0.0;
      for (int k = 1; k <= kGroups; ++k)
        for (int r = 1; r <= kRows; ++r) s = s + w(m, k, r) * f(xhat(a, k, r));
      fval(m) = s;
    }
  }
  double exact(const Array<double, 3>& a, int k, int l, int m) const {
    double s = 0.0;
    for (int r = 1; r <= kRows; ++r) s = s + w(m, k, r) * df(xhat(a, k, r)) * x.column(l, k, r);
    return s;
  }
};

Array<double, 3> some_coefficients() {
  Array<double, 3> a("a");
  a.allocate(kGroups, kL, 1);
  for (int k = 1; k <= kGroups; ++k) {
    a(k, 1, 1) = 0.1 * k;
    a(k, 2, 1) = 0.8 - 0.1 * k;
    a(k, 3, 1) = 0.25 + 0.05 * k;
  }
  return a;
}

Array<double, 2> derivative(Array<double, 3> a, const difference_directions& directions,
                            const calibrated_score_of& score) {
  Array<double, 2> g("g_fval");
  g.allocate(kGroups * kL, kNdm);
  gzekscore_para(kGroups, kNdm, a, directions, std::cref(score), g.view());
  return g;
}

double largest(const Array<double, 2>& g) {
  double s = 0.0;
  for (std::int64_t i = 0; i < g.size(); ++i) s = std::max(s, std::fabs(g.data()[i]));
  return s;
}

double largest_difference(const Array<double, 2>& g, const Array<double, 2>& h) {
  double s = 0.0;
  for (std::int64_t i = 0; i < g.size(); ++i) s = std::max(s, std::fabs(g.data()[i] - h.data()[i]));
  return s;
}

TEST(ScoreDerivativeDirections, CentresAndSpreadsOfTheErrorModelsColumns) {
  // Group 1: a surrogate 1..4 (centre 2.5, spread sqrt(1.25)), a covariate constant over the
  // group's rows and references of spread sqrt(5); group 2 has no rows. What has no spread keeps
  // the plain step: centre 0, spread 1.
  variable v;
  v.nex = 1;
  v.ncov = 1;
  v.count4.allocate(2);
  v.xxcom.allocate(4, 2, 2);
  v.yycom.allocate(4, 2, 1);
  v.count4(1) = 4;
  for (int m = 1; m <= 4; ++m) {
    v.xxcom(m, 1, 1) = m;
    v.xxcom(m, 1, 2) = 7.0;
    v.yycom(m, 1, 1) = 2.0 * m;
  }
  const difference_directions d = error_model_directions(v, 2);
  ASSERT_FALSE(d.unit);
  EXPECT_DOUBLE_EQ(d.centre(1, 2), 2.5);
  EXPECT_DOUBLE_EQ(d.spread(1, 2), std::sqrt(1.25));
  EXPECT_EQ(d.centre(1, 3), 0.0);
  EXPECT_EQ(d.spread(1, 3), 1.0);
  EXPECT_DOUBLE_EQ(d.response_spread(1, 1), std::sqrt(5.0));
  for (int l = 2; l <= 3; ++l) {
    EXPECT_EQ(d.centre(2, l), 0.0);
    EXPECT_EQ(d.spread(2, l), 1.0);
  }
  EXPECT_EQ(d.response_spread(2, 1), 1.0);

  const double da = kScoreDifferenceStep;
  const struct {
    const char* name;
    difference_move got;
    difference_move want;
  } moves[] = {
      {"unit", move_of(unit_directions(), 1, 2, 1), {da, 0.0, false}},
      {"intercept", move_of(d, 1, 1, 1), {da * std::sqrt(5.0), 0.0, false}},
      {"surrogate",
       move_of(d, 1, 2, 1),
       {da * std::sqrt(5.0) / std::sqrt(1.25), -2.5 * da * std::sqrt(5.0) / std::sqrt(1.25), true}},
      {"constant covariate", move_of(d, 1, 3, 1), {da * std::sqrt(5.0), 0.0, true}},
      {"group without rows", move_of(d, 2, 2, 1), {da, 0.0, true}},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.name);
    EXPECT_DOUBLE_EQ(m.got.by, m.want.by);
    EXPECT_DOUBLE_EQ(m.got.intercept_by, m.want.intercept_by);
    EXPECT_EQ(m.got.moves_intercept, m.want.moves_intercept);
  }
}

// Differences of a score linear in the parameters are exact along any direction: the derivative
// in the parameters comes back to rounding, whatever the directions.
TEST(ScoreDerivativeDirections, ALinearScoreToRounding) {
  const records x = some_records();
  const variable v = validation_of(x);
  const calibrated_score_of linear{x, [](double z) { return z; }, [](double) { return 1.0; }};
  const Array<double, 3> a = some_coefficients();
  for (const auto& [name, directions] :
       {std::pair{"unit", unit_directions()}, std::pair{"scaled", error_model_directions(v, kGroups)}}) {
    SCOPED_TRACE(name);
    const Array<double, 2> g = derivative(a, directions, linear);
    for (int k = 1; k <= kGroups; ++k)
      for (int l = 1; l <= kL; ++l)
        for (int m = 1; m <= kNdm; ++m)
          EXPECT_NEAR(g((k - 1) * kL + l, m), linear.exact(a, k, l, m), 1e-9 * largest(g))
              << k << ", " << l << ", " << m;
  }
}

// A score of the calibrated exposures: the derivative agrees with the exact one to the order of
// the step, and stays the same, taken back to the first parametrisation, when a column is moved to
// another origin or unit (the coefficients moved with it, so that every calibrated exposure stays
// as it was). Unit directions would not: their step moves the exposures by the column's origin.
TEST(ScoreDerivativeDirections, UnchangedByAColumnsOriginOrUnit) {
  const auto f = [](double z) { return std::exp(0.7 * z); };
  const auto df = [](double z) { return 0.7 * std::exp(0.7 * z); };
  const records x = some_records();
  const calibrated_score_of score{x, f, df};
  const Array<double, 3> a = some_coefficients();
  const Array<double, 2> g = derivative(a, error_model_directions(validation_of(x), kGroups), score);
  for (int k = 1; k <= kGroups; ++k)
    for (int l = 1; l <= kL; ++l)
      for (int m = 1; m <= kNdm; ++m)
        EXPECT_NEAR(g((k - 1) * kL + l, m), score.exact(a, k, l, m), 2e-4 * largest(g));

  // Column l of every record taken to (x + shift) unit.
  const struct {
    const char* name;
    int l;
    double shift, unit;
  } cases[] = {
      {"covariate + 2600", 3, 2600.0, 1.0}, {"surrogate + 1200", 2, 1200.0, 1.0},
      {"covariate x 1e4", 3, 0.0, 1.0e4},   {"covariate x 1e-6", 3, 0.0, 1.0e-6},
      {"surrogate x 1e-5", 2, 0.0, 1.0e-5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records y = x;
    Array<double, 3> b = some_coefficients();
    Array<double, 2>& column = c.l == 2 ? y.sur : y.cov;
    for (int k = 1; k <= kGroups; ++k) {
      for (int r = 1; r <= kRows; ++r) column(k, r) = (column(k, r) + c.shift) * c.unit;
      b(k, 1, 1) = a(k, 1, 1) - a(k, c.l, 1) * c.shift;
      b(k, c.l, 1) = a(k, c.l, 1) / c.unit;
    }
    const calibrated_score_of moved{y, f, df};
    // dU/da_1 = dU/db_1, dU/da_l = dU/db_l / unit - shift dU/db_1.
    const auto taken_back = [&](const difference_directions& d) {
      Array<double, 2> h = derivative(b, d, moved);
      for (int k = 1; k <= kGroups; ++k)
        for (int m = 1; m <= kNdm; ++m) {
          const int r1 = (k - 1) * kL + 1, rl = (k - 1) * kL + c.l;
          h(rl, m) = h(rl, m) / c.unit - c.shift * h(r1, m);
        }
      return h;
    };
    EXPECT_LT(largest_difference(taken_back(error_model_directions(validation_of(y), kGroups)), g),
              1e-7 * largest(g));
    if (c.shift != 0.0) {
      EXPECT_GT(largest_difference(taken_back(unit_directions()), g), 1e-3 * largest(g));
    }
  }
}

// A step whose score cannot be evaluated stops the run naming the parameter, its exposure and its
// group. Along unit directions a parameter within 10 steps of 0 (of either sign) has the advice on
// the exposures' unit, which makes parameters small; scaled directions move the exposures by a
// share of their spread whatever the unit, and name what they moved.
TEST(ScoreDerivativeSteps, AStepWhoseScoreCannotBeEvaluatedNamesItsParameter) {
  constexpr int ng = 2, nl = 6, ne = 2;
  const double da = kScoreDifferenceStep;
  const difference_directions scaled = test::made_up_directions(ng, nl, ne);
  const difference_directions unit = unit_directions();
  score_branches cannot_tell;
  cannot_tell.evaluate = [](int, const Array<double, 3>&, int, int, const View<double, 1>&) {
    return false;
  };
  cannot_tell.show = [](const View<double, 1>&) {};
  cannot_tell.install = [](const Array<double, 3>&) {};
  cannot_tell.rebase = [](const Array<double, 3>&) { return true; };
  const struct {
    const char* name;
    const difference_directions& directions;
    double at;
    bool branches, advice;
  } cases[] = {
      {"unit, 5 steps", unit, 5.0 * da, false, true},
      {"unit, -5 steps", unit, -5.0 * da, false, true},
      {"unit, 20 steps", unit, 20.0 * da, false, false},
      {"unit, 5 steps, branches that cannot tell", unit, 5.0 * da, true, true},
      {"scaled, 5 steps", scaled, 5.0 * da, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Array<double, 3> a("a");
    a.allocate(ng, nl, ne);
    a.fill(0.3);
    a(2, 5, 1) = c.at;
    const calibrated_score score = [&](const Array<double, 3>& p, const View<double, 1>& fval) {
      if (p(2, 5, 1) != c.at) fail("the score broke");
      fval(1) = 0.0;
    };
    Array<double, 2> g("g_fval");
    g.allocate(ng * nl * ne, 1);
    const std::string text = test::run_error_of([&] {
      if (c.branches) {
        gzekscore_para(ng, 1, a, c.directions, score, cannot_tell, g.view());
      } else {
        gzekscore_para(ng, 1, a, c.directions, score, g.view());
      }
    });
    const difference_move m = move_of(c.directions, 2, 5, 1);
    const std::string step = c.directions.unit
                                 ? "raised by the difference step " + format_real(da)
                                 : "moved by " + format_real(m.by) + " and the intercept by " +
                                       format_real(m.intercept_by);
    EXPECT_NE(text.find("for the variance of the corrected estimate: at parameter 5 of exposure 1 "
                        "in risk-set group 2 (" +
                        format_real(c.at) + ") " + step),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("the score broke"), std::string::npos) << text;
    EXPECT_EQ(text.find("The step is large beside the parameter") != std::string::npos, c.advice)
        << text;
    EXPECT_EQ(text.find("(exunit)") != std::string::npos, c.advice) << text;
  }
}

}  // namespace
}  // namespace zek
