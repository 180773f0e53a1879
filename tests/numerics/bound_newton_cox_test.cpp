// The bound-constrained Newton minimiser on Cox partial likelihoods, with the analytic score and
// information of the Cox routines, against the optimizer as the Cox fit calls it, against the
// independent reference values of the Cox fixture and against the first-order conditions from the
// partial likelihood evaluated as defined. The cost of both is counted in callback evaluations.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cox/partial_likelihood.hpp"
#include "numerics/bound_newton.hpp"
#include "numerics/ffsqp.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/cox/cox_support.hpp"
#include "tests/cox/reference_fixture.hpp"
#include "tests/numerics/bound_newton_fixture.hpp"

namespace zek::testing {
namespace {

struct evaluation_counts {
  int objective = 0, gradient = 0, hessian = 0;
  int total() const { return objective + gradient + hessian; }
};

struct fit {
  std::vector<double> beta;
  int status = -1;
  evaluation_counts counts;
};

// Minus log L, minus the score and the information on the Cox input, as the fit's callbacks.
struct cox_objective {
  const variable& v;
  risk_sets rs;
  explicit cox_objective(const variable& vv)
      : v(vv), rs(vv, cox_subjects(vv, abmon::profile().cox), vv.nage_main, abmon::profile().cox) {}
};

fit newton_fit(const cox_objective& c, int nd, double lo, double up,
               const std::vector<double>& up_each = {}) {
  BoxRun run(nd);
  run.box(lo, up);
  for (std::size_t i = 0; i < up_each.size(); ++i) run.xub(static_cast<int>(i) + 1) = up_each[i];
  run.f = [&](int n, View<double, 1> x, double& f) {
    zekcox_likelihood(c.v, n, x, f, abmon::profile().cox, &c.rs);
  };
  run.g = [&](int n, View<double, 1> x, View<double, 1> g) {
    zekgradient_cox(c.v, n, x, g, abmon::profile().cox, &c.rs);
  };
  run.h = [&](int n, View<double, 1> x, View<double, 2> h, int ldh) {
    zekhessian_cox(c.v, n, x, h, ldh, abmon::profile().cox, &c.rs);
  };
  fit r;
  r.status = run.solve<cox_overflow>();
  for (int i = 1; i <= nd; ++i) r.beta.push_back(run.x(i));
  r.counts = {run.counts().objective, run.counts().gradient, run.counts().hessian};
  return r;
}

// ffsqp as the Cox fit calls it (mode 100, 500 iterations, the given stopping tolerance, analytic
// gradient), from 0.
fit optimizer_fit(const cox_objective& c, int nd, double lo, double up, double eps,
                  const std::vector<double>& up_each = {}) {
  Array<double, 1> x("x"), bl("bl"), bu("bu"), f("f"), g("g"), w("w");
  Array<int, 1> iw("iw");
  const int iwsize = ffsqp_iwsize_bounds_only(nd), nwsize = ffsqp_nwsize_bounds_only(nd);
  x.allocate(nd);
  bl.allocate(nd);
  bu.allocate(nd);
  f.allocate(1);
  g.allocate(1);
  iw.allocate(iwsize);
  w.allocate(nwsize);
  bl.fill(lo);
  bu.fill(up);
  for (std::size_t i = 0; i < up_each.size(); ++i) bu(static_cast<int>(i) + 1) = up_each[i];
  fit r;
  FsqpFunctions fn;
  fn.obj = [&](int n, int, View<double, 1> xx, double& v) {
    ++r.counts.objective;
    zekcox_likelihood(c.v, n, xx, v, abmon::profile().cox, &c.rs);
  };
  fn.constr = [](int, int, View<double, 1>, double&) {};
  fn.gradob = [&](int n, int, View<double, 1> xx, View<double, 1> gr) {
    ++r.counts.gradient;
    zekgradient_cox(c.v, n, xx, gr, abmon::profile().cox, &c.rs);
  };
  int mode = 100;
  std::ostringstream io;
  r.status = ffsqp(nd, 1, 0, 0, 0, 0, mode, 0, 500, 1.0e10, eps, 0.0, 0.0, bl.view(), bu.view(),
                   x.view(), f.view(), g.view(), iw.view(), iwsize, w.view(), nwsize, fn, io);
  for (int i = 1; i <= nd; ++i) r.beta.push_back(x(i));
  return r;
}

// The Newton step I^-1 U of the partial likelihood evaluated as defined, over the variables not on
// a bound, by Gaussian elimination; and U itself.
struct first_order {
  std::vector<double> score, step;
  double loglik = 0.0;
  // The stopping test's measure: the largest |U(i)| max(|beta(i)|, 1) / max(|log L|, 1) over the
  // coefficients not on a bound.
  double relative_score = 0.0;
};

first_order defined_first_order(const variable& v, const std::vector<double>& beta,
                                const std::vector<bool>& free) {
  test::direct_cox ref(v, cox_subjects(v, abmon::profile().cox));
  first_order r;
  r.score = ref.score(beta);
  r.loglik = ref.loglik(beta);
  for (std::size_t i = 0; i < beta.size(); ++i)
    if (free[i])
      r.relative_score =
          std::max(r.relative_score, std::fabs(r.score[i]) * std::max(std::fabs(beta[i]), 1.0) /
                                         std::max(std::fabs(r.loglik), 1.0));
  const auto info = ref.information(beta);
  std::vector<int> idx;
  for (std::size_t i = 0; i < beta.size(); ++i)
    if (free[i]) idx.push_back(static_cast<int>(i));
  const std::size_t k = idx.size(), m = beta.size();
  std::vector<std::vector<double>> a(k, std::vector<double>(k + 1, 0.0));
  for (std::size_t p = 0; p < k; ++p) {
    for (std::size_t q = 0; q < k; ++q)
      a[p][q] = info[static_cast<std::size_t>(idx[q]) * m + static_cast<std::size_t>(idx[p])];
    a[p][k] = r.score[static_cast<std::size_t>(idx[p])];
  }
  for (std::size_t p = 0; p < k; ++p)
    for (std::size_t q = p + 1; q < k; ++q) {
      const double l = a[q][p] / a[p][p];
      for (std::size_t j = p; j <= k; ++j) a[q][j] -= l * a[p][j];
    }
  r.step.assign(k, 0.0);
  for (std::size_t p = k; p-- > 0;) {
    double t = a[p][k];
    for (std::size_t j = p + 1; j < k; ++j) t -= a[p][j] * r.step[j];
    r.step[p] = t / a[p][p];
  }
  return r;
}

double largest_abs(const std::vector<double>& a) {
  double m = 0.0;
  for (double x : a) m = std::max(m, std::fabs(x));
  return m;
}

// Records the evaluation counts of both in the test's properties (shown in the XML report) and
// checks that the Newton fit needs fewer passes over the partial likelihood than the optimizer at
// the fit's settings.
void compare_costs(const std::string& name, const fit& newton, const fit& optimizer) {
  ::testing::Test::RecordProperty(name + "_newton_f_g_h",
                                  std::to_string(newton.counts.objective) + "/" +
                                      std::to_string(newton.counts.gradient) + "/" +
                                      std::to_string(newton.counts.hessian));
  ::testing::Test::RecordProperty(
      name + "_ffsqp_f_g",
      std::to_string(optimizer.counts.objective) + "/" + std::to_string(optimizer.counts.gradient));
  EXPECT_LT(newton.counts.objective, optimizer.counts.objective);
  EXPECT_LT(newton.counts.total(), optimizer.counts.total());
}

TEST(BoundNewtonCox, AgreesWithTheOptimizerAtInteriorOptima) {
  const struct {
    const char* name;
    int nex, ncovm, subjects;
    unsigned seed;
  } cases[] = {
      {"two coefficients, 60 subjects", 1, 1, 60, 11},
      {"three coefficients, 200 subjects", 2, 1, 200, 12},
      {"four coefficients, 1000 subjects", 2, 2, 1000, 13},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::test_design d;
    d.nex = k.nex;
    d.ncovm = k.ncovm;
    std::mt19937_64 rng(k.seed);
    test::cox_data data(d, test::random_cohort(rng, k.subjects, k.nex + k.ncovm));
    data.prepare();
    test::ConsoleCapture quiet;
    const cox_objective c(data.v);
    const int nd = cox_dimension(data.v, abmon::profile().cox);
    ASSERT_EQ(nd, k.nex + k.ncovm);

    const fit newton = newton_fit(c, nd, -2.0, 2.0);
    const fit loose = optimizer_fit(c, nd, -2.0, 2.0, 1.0e-4);
    const fit tight = optimizer_fit(c, nd, -2.0, 2.0, 1.0e-10);
    ASSERT_EQ(newton.status, kBcoahConverged);
    ASSERT_EQ(loose.status, kFsqpNormal);
    // At 1e-10 the tight search may end where the rounding of log L leaves its arc search no
    // step: at the maximum all the same.
    ASSERT_TRUE(tight.status == kFsqpNormal || tight.status == kFsqpIterateUnchanged)
        << tight.status;
    for (int i = 0; i < nd; ++i) {
      const auto u = static_cast<std::size_t>(i);
      ASSERT_LT(std::fabs(newton.beta[u]), 1.9) << "not an interior optimum";
      EXPECT_NEAR(newton.beta[u], loose.beta[u], 1e-3) << "beta" << i + 1;
      EXPECT_NEAR(newton.beta[u], tight.beta[u], 1e-7) << "beta" << i + 1;
    }
    // The stopping test, evaluated as defined; the distance to the maximum that it allows is about
    // the tolerance times |log L| over the information.
    const auto fo =
        defined_first_order(data.v, newton.beta, std::vector<bool>(newton.beta.size(), true));
    EXPECT_LE(fo.relative_score, kBcoahGradientTolerance);
    EXPECT_LT(largest_abs(fo.step), 1e-8);
    compare_costs(k.name, newton, loose);
  }
}

// The Cox fixture's maximum, computed independently by reference.py, from 0 in the fixture's
// bounds (-5, 5).
TEST(BoundNewtonCox, ReachesTheReferenceMaximum) {
  test::fixture_run run;
  const auto ex = test::fixture_expected();
  test::ConsoleCapture quiet;
  const cox_objective c(run.v);
  const fit newton = newton_fit(c, 3, -5.0, 5.0);
  ASSERT_EQ(newton.status, kBcoahConverged);
  const auto& hat = ex.at("beta_hat");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(newton.beta[i], hat[i], 1e-12) << "beta" << i + 1;
  compare_costs("reference fixture", newton, optimizer_fit(c, 3, -5.0, 5.0, 1.0e-4));
}

// An upper bound below the unconstrained maximum of the first coefficient: the fit ends on it with
// the score pushing against it, the other coefficients at the maximum of that face, as the
// optimizer finds them.
TEST(BoundNewtonCox, OptimumOnABound) {
  test::test_design d;
  d.nex = 1;
  d.ncovm = 2;
  std::mt19937_64 rng(12);
  test::cox_data data(d, test::random_cohort(rng, 200, 3));
  data.prepare();
  test::ConsoleCapture quiet;
  const cox_objective c(data.v);
  const fit inside = newton_fit(c, 3, -2.0, 2.0);
  ASSERT_EQ(inside.status, kBcoahConverged);
  // Halfway from the maximum towards 0 (or 0.1 below it when the maximum is below 0).
  const double cap = inside.beta[0] > 0.0 ? 0.5 * inside.beta[0] : inside.beta[0] - 0.1;
  const fit newton = newton_fit(c, 3, -2.0, 2.0, {cap});
  const fit tight = optimizer_fit(c, 3, -2.0, 2.0, 1.0e-10, {cap});
  ASSERT_EQ(newton.status, kBcoahConverged);
  ASSERT_EQ(tight.status, kFsqpNormal);
  EXPECT_EQ(newton.beta[0], cap);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(newton.beta[i], tight.beta[i], 1e-7);
  const auto fo = defined_first_order(data.v, newton.beta, {false, true, true});
  EXPECT_GT(fo.score[0], 0.0);  // log L would rise beyond the bound: the multiplier's sign
  EXPECT_LE(fo.relative_score, kBcoahGradientTolerance);
  EXPECT_LT(largest_abs(fo.step), 1e-8);
}

// Events with the largest exposure of their risk sets and exposures near 1000, beside 500
// records at 0 in each risk set, which hold the exposures' centre near 4: log L rises towards the
// upper bound 2, but the relative risks overflow beyond a coefficient of about 0.71, where the
// Cox routines throw cox_overflow. The minimiser refuses those trial points and ends with an error
// state, not with the exception, at a point where log L is still finite.
TEST(BoundNewtonCox, TrialPointsWhereTheRelativeRisksOverflow) {
  test::test_design d;
  d.ncovm = 1;
  std::vector<test::test_subject> subjects = {{1, {1.0}, {{1000.0, 1.0}}, 1.0},
                                              {2, {1.0}, {{999.0, 0.0}}, 0.0},
                                              {3, {2.0}, {{1000.0, 0.0}}, 1.0},
                                              {4, {2.0}, {{999.5, 1.0}}, 0.0}};
  for (int i = 0; i < 1000; ++i) subjects.push_back({5 + i, {1.0 + i % 2}, {{0.0, 0.0}}, 0.0});
  test::cox_data data(d, subjects);
  data.prepare();
  test::ConsoleCapture quiet;
  const cox_objective c(data.v);
  BoxRun run(2);
  run.box(-2.0, 2.0);
  run.f = [&](int n, View<double, 1> x, double& f) {
    zekcox_likelihood(c.v, n, x, f, abmon::profile().cox, &c.rs);
  };
  run.g = [&](int n, View<double, 1> x, View<double, 1> g) {
    zekgradient_cox(c.v, n, x, g, abmon::profile().cox, &c.rs);
  };
  run.h = [&](int n, View<double, 1> x, View<double, 2> h, int ldh) {
    zekhessian_cox(c.v, n, x, h, ldh, abmon::profile().cox, &c.rs);
  };
  const int state = run.solve<cox_overflow>();
  EXPECT_TRUE(state == kBcoahNoProgress || state == kBcoahIterationLimit) << state;
  EXPECT_EQ(run.minimiser.n1rty(1), kBcoahUnfinished);
  EXPECT_GT(run.x(1), 0.5);
  EXPECT_LT(run.x(1), 0.72);
  EXPECT_TRUE(std::isfinite(run.fvalue));
  EXPECT_GT(run.counts().objective, run.counts().gradient);  // refused trial points
}

}  // namespace
}  // namespace zek::testing
