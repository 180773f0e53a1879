// The end of a fit of several coefficients: the Newton step in standard errors against the closed
// form of a quadratic log L, in any unit of its columns and within bounds; a fit whose covariate is
// in a unit 10^6 times larger, finished to the maximum that the partial likelihood evaluated as
// defined confirms, or ended on its bound; and the warning of a fit that stops short of it.
#include "cox/fit_end.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cox/cox_fit.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/cox/cox_support.hpp"

namespace zek {
namespace {

using test::ConsoleCapture;
using test::cox_data;
using test::vec;

// log L = -(b - peak)' H (b - peak) / 2 over two coefficients: the score at b is H (peak - b), the
// Newton step from b is peak - b, and the standard errors are the roots of diag(H^-1).
struct quadratic {
  double h11, h12, h22;
  std::vector<double> peak;

  Array<double, 2> information() const {
    Array<double, 2> h("information");
    h.allocate(2, 2);
    h(1, 1) = h11;
    h(1, 2) = h(2, 1) = h12;
    h(2, 2) = h22;
    return h;
  }
  Array<double, 1> score(const std::vector<double>& b) const {
    const double d1 = peak[0] - b[0], d2 = peak[1] - b[1];
    return vec({h11 * d1 + h12 * d2, h12 * d1 + h22 * d2}, "score");
  }
  double se(int i) const {
    const double det = h11 * h22 - h12 * h12;
    return std::sqrt((i == 1 ? h22 : h11) / det);
  }
  // The same log L with coefficient 2 per a unit `k` times larger: its column times 1/k.
  quadratic in_unit(double k) const { return {h11, h12 / k, h22 / (k * k), {peak[0], peak[1] * k}}; }
};

coefficient_box box_of(double lo1, double up1, double lo2, double up2) {
  coefficient_box box;
  box.lower = vec({lo1, lo2}, "lower_bound");
  box.upper = vec({up1, up2}, "upper_bound");
  return box;
}

end_point_test test_at(const quadratic& q, const std::vector<double>& b,
                       const coefficient_box& box = {}, double resolution = 0.0) {
  auto beta = vec(b);
  auto u = q.score(b);
  auto h = q.information();
  return test_end_point(2, beta.view(), u.view(), h.view(), box, resolution);
}

// Away from the peak by 0.3 standard errors in coefficient 1 and 0.1 in coefficient 2, the test
// names coefficient 1 and its distance, in whatever unit coefficient 2 is read, however unequal the
// information's entries become; the optimizer's tolerance counts in the standard error it is
// smallest beside.
TEST(EndPointTest, NewtonStepInStandardErrorsOfAQuadraticInAnyUnit) {
  const quadratic q{40.0, -12.0, 90.0, {0.4, 0.25}};
  for (const double k : {1.0, 1.0e6, 1.0e-5, 1.0e4}) {
    SCOPED_TRACE(k);
    const quadratic r = q.in_unit(k);
    const std::vector<double> b = {r.peak[0] - 0.3 * r.se(1), r.peak[1] + 0.1 * r.se(2)};
    const end_point_test t = test_at(r, b, {}, 1.0e-4);
    ASSERT_TRUE(t.testable);
    EXPECT_EQ(t.coefficient, 1);
    EXPECT_NEAR(t.largest, 0.3, 1e-12);
    EXPECT_NEAR(t.unresolved, 1.0e-4 / std::min(r.se(1), r.se(2)), 1e-12 * t.unresolved);
    EXPECT_FALSE(t.at_maximum());
    EXPECT_TRUE(test_at(r, r.peak).at_maximum());
  }
  // A fit whose search cannot see a coefficient of standard error 1e-5 has not ended, even at
  // the peak; a search free of units has.
  const quadratic fine = q.in_unit(1.0e-4);
  EXPECT_FALSE(test_at(fine, fine.peak, {}, 1.0e-4).at_maximum());
  EXPECT_TRUE(test_at(fine, fine.peak, {}, 0.0).at_maximum());
}

// Peak (0.4, 0.25); bounds on coefficient 1. On the bound 0.3 with the score pushing against it,
// coefficient 1 is held there and coefficient 2 takes the Newton step of that face; within 1e-4
// of the bound its step is the distance to it; on the bound 0.45 the score points back into the
// box and both take the unconstrained step. Equal bounds hold a coefficient whatever its score.
TEST(EndPointTest, HeldOnABoundTheScorePushesAgainst) {
  const quadratic q{40.0, -12.0, 90.0, {0.4, 0.25}};
  // The face's maximum in coefficient 2 with coefficient 1 at 0.3: h22 (peak2 - b2) + h12 (peak1 -
  // 0.3) = 0.
  const double face = q.peak[1] + q.h12 * (q.peak[0] - 0.3) / q.h22;
  const double off = 0.02 * q.se(2);
  const struct {
    const char* name;
    coefficient_box box;
    std::vector<double> b;
    int coefficient;
    double largest;
  } cases[] = {
      {"at the face's maximum", box_of(-1.0, 0.3, -1.0, 1.0), {0.3, face}, 0, 0.0},
      {"off it in coefficient 2", box_of(-1.0, 0.3, -1.0, 1.0), {0.3, face + off}, 2,
       off / q.se(2)},
      {"within 1e-4 below the bound", box_of(-1.0, 0.3, -1.0, 1.0), {0.3 - 5e-5, face}, 1,
       5e-5 / q.se(1)},
      {"on a bound the score points away from", box_of(-1.0, 0.45, -1.0, 1.0), {0.45, 0.25}, 1,
       0.05 / q.se(1)},
      {"fixed by equal bounds", box_of(0.3, 0.3, -1.0, 1.0), {0.3, face}, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const end_point_test t = test_at(q, c.b, c.box);
    ASSERT_TRUE(t.testable);
    EXPECT_NEAR(t.largest, c.largest, 1e-9);
    if (c.coefficient > 0) {
      EXPECT_EQ(t.coefficient, c.coefficient);
    }
  }
}

// An information that is singular, or not positive on its diagonal, gives no Newton step: the
// point is not tested (and the fit's own test of the information decides).
TEST(EndPointTest, NoStepWithoutAPositiveDefiniteInformation) {
  for (const quadratic& q : {quadratic{4.0, 2.0, 1.0, {0.0, 0.0}},
                             quadratic{0.0, 0.0, 1.0, {0.0, 0.0}},
                             quadratic{4.0, 3.0, 1.0, {0.0, 0.0}}})
    EXPECT_FALSE(test_at(q, {0.1, 0.1}).testable);
}

// One exposure and one covariate on 200 subjects; the covariate's column and its bounds as given.
struct two_columns {
  std::unique_ptr<cox_data> data;
  two_columns(double covariate_factor, double lower, double upper) {
    std::mt19937_64 rng(31);
    auto subjects = test::random_cohort(rng, 200, 2);
    for (auto& s : subjects)
      for (auto& x : s.x) x[1] *= covariate_factor;
    test::test_design d;
    d.ncovm = 1;
    data = std::make_unique<cox_data>(d, subjects);
    data->prepare();
    variable& v = data->v;
    v.xguess(1) = v.xguess(2) = 0.0;
    v.xlowbd(1) = -5.0;
    v.xupbd(1) = 5.0;
    v.xlowbd(2) = lower;
    v.xupbd(2) = upper;
  }
  // The uncorrected fit through the optimizer: ifail, estimates, standard errors.
  std::vector<double> fit(int& ifail) {
    variable& v = data->v;
    ConsoleCapture quiet;
    cox_workspace ws;
    test::warnings_of([&] { naivecoxmethod(v, ws, abmon::profile().cox); });
    ifail = v.ifail_naiv;
    return {v.betaes_naiv(1), v.betaes_naiv(2), v.serror_naiv(1), v.serror_naiv(2)};
  }
};

// The Newton step of the partial likelihood as defined at b, in standard errors, coefficient by
// coefficient; `held` keeps coefficient 2 where it is (a bound).
std::vector<double> defined_newton_steps(const variable& v, const std::vector<double>& b,
                                         bool held) {
  const test::direct_cox ref(v, v.nmain);
  const auto u = ref.score(b);
  const auto h = ref.information(b);
  const double det = h[0] * h[3] - h[1] * h[2];
  const double se1 = std::sqrt(h[3] / det), se2 = std::sqrt(h[0] / det);
  if (held) return {std::fabs(u[0] / h[0]) / se1, 0.0};
  return {std::fabs((h[3] * u[0] - h[2] * u[1]) / det) / se1,
          std::fabs((h[0] * u[1] - h[1] * u[0]) / det) / se2};
}

// The covariate in a unit 10^6 times larger: the optimizer's first step is below its tolerance and
// it stops at the start. The fit goes on to the maximum: the coefficients of the covariate in its
// unit, 10^6 times those of the covariate as it was, within the optimizer's accuracy there, and
// a Newton step of the partial likelihood as defined that is rounding. With the bounds as they were
// (-5..5), the covariate's coefficient ends on 5, and the exposure's at the maximum of that face.
TEST(FitEnd, ACovariateInAUnitAMillionTimesLargerIsFittedToTheMaximum) {
  int ifail = -1;
  const auto plain = two_columns(1.0, -5.0, 5.0).fit(ifail);
  ASSERT_EQ(ifail, 0);
  // The start 0 lies far beyond the test's fraction of a standard error from the maximum.
  ASSERT_GT(std::fabs(plain[1]), 100.0 * kMaximumStepFraction * plain[3]);

  two_columns scaled(1.0e-6, -5.0e6, 5.0e6);
  const auto r = scaled.fit(ifail);
  ASSERT_EQ(ifail, 0);
  EXPECT_NEAR(r[0], plain[0], kMaximumStepFraction * plain[2]);
  EXPECT_NEAR(r[1], 1.0e6 * plain[1], kMaximumStepFraction * 1.0e6 * plain[3]);
  for (const double step : defined_newton_steps(scaled.data->v, {r[0], r[1]}, false))
    EXPECT_LT(step, 1e-6);
  EXPECT_NEAR(r[2], plain[2], 1e-3 * plain[2]);
  EXPECT_NEAR(r[3], 1.0e6 * plain[3], 1e-3 * 1.0e6 * plain[3]);

  two_columns bounded(1.0e-6, -5.0, 5.0);
  const auto b = bounded.fit(ifail);
  ASSERT_EQ(ifail, 0);
  EXPECT_EQ(b[1], std::copysign(5.0, plain[1]));
  EXPECT_LT(defined_newton_steps(bounded.data->v, {b[0], b[1]}, true)[0], 1e-6);
  const test::direct_cox ref(bounded.data->v, bounded.data->v.nmain);
  EXPECT_GT(ref.score({b[0], b[1]})[1] * plain[1], 0.0) << "log L rises beyond the bound";
}

// A fit that ends short of the maximum does not converge; the warning after that of the failure
// names the coefficient, its distance in standard errors, and its column's spread over the
// records in the risk sets, with the factor that brings it near 1. The spread: the root mean
// square about its mean of the covariate over the records whose age is a failure time.
TEST(FitEnd, TheWarningOfAFitShortOfTheMaximum) {
  two_columns c(1.0e-6, -5.0e6, 5.0e6);
  variable& v = c.data->v;
  v.expname(1) = "expo1";
  v.covname(1) = "cov1";
  cox_variant var = abmon::profile().cox;
  var.several_coefficient_fit = [](variable& vv, int nd, const View<double, 1>& betaes,
                                   const View<double, 1>&, int& ifail, coefficient_box& box,
                                   cox_workspace& ws, const cox_variant& cv) {
    ws.begin_fit(vv, cv);
    for (int i = 1; i <= nd; ++i) betaes(i) = 0.0;
    ifail = 1;
    box.short_of = short_of_maximum{2, 2.5};
    return true;
  };
  std::vector<double> at_risk;
  for (int i = 1; i <= v.nmain; ++i)
    for (int k = 1; k <= v.j_main(i); ++k)
      for (int t = 1; t <= v.nfa; ++t)
        if (v.age_main(i, k) == v.tf(t)) at_risk.push_back(v.covar_main(i, k, 1));
  double mean = 0.0, squares = 0.0;
  for (const double x : at_risk) mean += x / static_cast<double>(at_risk.size());
  for (const double x : at_risk) squares += (x - mean) * (x - mean);
  const double spread = std::sqrt(squares / static_cast<double>(at_risk.size()));
  ASSERT_NEAR(std::log10(spread), -6.0, 0.5);

  ConsoleCapture quiet;
  cox_workspace ws;
  const auto warnings = test::warnings_of([&] { naivecoxmethod(v, ws, var); });
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("warning: uncorrected fit (naive cox) did not converge: ", 0), 0u);
  const std::string head =
      "warning: uncorrected fit (naive cox): the search ended short of the maximum of the partial "
      "likelihood, and Newton steps on the coefficients scaled to unit spread did not reach it: "
      "cov1 lies 2.5 standard errors from it by the Newton step there; cov1 spreads over ";
  ASSERT_EQ(warnings[1].rfind(head, 0), 0u) << warnings[1];
  const std::string rest = warnings[1].substr(head.size());
  EXPECT_NEAR(std::stod(rest), spread, 1e-5 * spread);
  EXPECT_NE(rest.find(" on the records in the risk sets (root mean square about its mean): "
                      "multiply its values in the study files by about 1e6 (a covariate has no "
                      "unit)"),
            std::string::npos)
      << rest;
  EXPECT_EQ(v.ifail_naiv, 1);
}

}  // namespace
}  // namespace zek
