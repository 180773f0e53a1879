#include "programs/zek_timevarying/within_person.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "programs/zek_timevarying/best_linear_prediction.hpp"
#include "tests/support.hpp"

namespace zek::timevarying {
namespace {

using test::run_error_of;

const auto kNeededBy = [] { return std::string("subject 7 of the test"); };

// The mean of the predictions over all of z by the solver and the moment formula, the way the
// calibration computes it.
double by_solver(const std::vector<double>& zs, const prediction_moments& mom, double icc,
                 double tau, double slp) {
  const int m = static_cast<int>(zs.size());
  occasion_solver solver(icc, tau, m);
  solver.extend(m, kNeededBy);
  Array<double, 1> z("z"), a("a"), work("work");
  z.allocate(m);
  a.allocate(m);
  work.allocate(m);
  double sum = 0.0;
  for (int l = 1; l <= m; ++l) {
    z(l) = zs[static_cast<std::size_t>(l - 1)];
    sum = sum + z(l);
  }
  solver.history_forms(z.view(), m, a.view(), work.view());
  occasion_terms t;
  t.m = m;
  t.sum_z = sum;
  t.history = a(m);
  t.ones = solver.ones_form(m);
  return mean_prediction(t, prepare_group(mom, slp, 1));
}

double direct(const std::vector<double>& zs, const prediction_moments& mom, double icc,
              double tau, double slp) {
  Array<double, 1> z("z");
  z.allocate(static_cast<std::int64_t>(zs.size()));
  for (std::size_t l = 0; l < zs.size(); ++l) z(static_cast<int>(l) + 1) = zs[l];
  return mean_prediction_direct(z.view(), static_cast<int>(zs.size()), mom, icc, tau, slp);
}

// z = (2, 4, 7, 3), mean of x 3, mean of y 2.5, var x 2, cov xy 1.2, icc 0.4. With B = slp I +
// kappa R^-1 the mean prediction is meany + slp (zbar - meanx) + kappa 1'R^-1(z - meanx) / 4:
// compound symmetry 1'R^-1 = 1' / (1 + 3 icc), AR(1) 1'R^-1 = (1, 1 - icc, 1 - icc, 1) / (1 + icc);
// with cov xy = var x and slp = 1, kappa = 0 and the mean is meany + zbar - meanx.
TEST(BestLinearPrediction, ClosedForms) {
  const std::vector<double> z = {2, 4, 7, 3};
  struct closed_form {
    const char* what;
    double tau, slp, covxy, expected, as_published;
  };
  const closed_form cases[] = {
      {"compound symmetry, slp 0", 0.0, 0.0, 1.2, 2.5 + 3.0 / 11.0, 2.772727},
      {"compound symmetry, slp 1", 0.0, 1.0, 1.2, 3.5 - 2.0 / 11.0, 3.318182},
      {"first-order autoregressive, slp 0", 1.0, 0.0, 1.2, 2.5 + 3.0 / 14.0, 2.714286},
      {"damped exponential tau 0.5, slp 1, cov xy = var x", 0.5, 1.0, 2.0, 3.5, 3.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const prediction_moments mom{3.0, 2.5, 2.0, c.covxy};
    const double fast = by_solver(z, mom, 0.4, c.tau, c.slp);
    const double dense = direct(z, mom, 0.4, c.tau, c.slp);
    EXPECT_NEAR(fast, c.expected, 1e-14);
    EXPECT_NEAR(dense, c.expected, 1e-14);
    EXPECT_NEAR(fast, c.as_published, 5e-7);
  }
}

// One occasion: meany + covxy / varx (z_1 - meanx) whatever the structure and slp.
TEST(BestLinearPrediction, SingleOccasion) {
  const prediction_moments mom{3.0, 2.5, 2.0, 1.2};
  for (const double tau : {0.0, 1.0, 0.5})
    for (const double slp : {0.0, 1.0}) {
      SCOPED_TRACE("tau " + std::to_string(tau) + ", slp " + std::to_string(slp));
      EXPECT_NEAR(by_solver({2.0}, mom, 0.4, tau, slp), 2.5 + 0.6 * (2.0 - 3.0), 1e-15);
      EXPECT_NEAR(direct({2.0}, mom, 0.4, tau, slp), 2.5 + 0.6 * (2.0 - 3.0), 1e-15);
    }
}

// Every prefix of a long history, read off one factorisation (or the closed forms), agrees with
// the dense solve of that prefix to rounding.
TEST(BestLinearPrediction, AgreesWithTheDenseSolveOnEveryPrefix) {
  struct structure {
    double icc, tau;
  };
  const structure cases[] = {{0.4, 0.0},  {-0.03, 0.0}, {0.7, 1.0},  {-0.5, 1.0},
                             {0.6, 0.5},  {0.5, 2.3},   {-0.6, 2.0}, {0.5, 1.0 + 1e-10},
                             {0.0, 0.7},  {0.9, 0.2},   {0.7, 1.5}};
  std::mt19937_64 rng(11);
  auto unit = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  const int m = 25;
  for (const auto& c : cases) {
    SCOPED_TRACE("icc " + std::to_string(c.icc) + ", tau " + std::to_string(c.tau));
    occasion_solver solver(c.icc, c.tau, m);
    solver.extend(m, kNeededBy);
    std::vector<double> z;
    Array<double, 1> zz("z"), a("a"), work("work");
    zz.allocate(m);
    a.allocate(m);
    work.allocate(m);
    for (int l = 1; l <= m; ++l) {
      zz(l) = 4.0 * unit() - 1.0;
      z.push_back(zz(l));
    }
    solver.history_forms(zz.view(), m, a.view(), work.view());
    for (const double slp : {0.0, 1.0}) {
      const prediction_moments mom{1.0 + unit(), 2.0 * unit(), 0.5 + unit(), unit()};
      double sum = 0.0;
      for (int k = 1; k <= m; ++k) {
        sum = sum + zz(k);
        occasion_terms t;
        t.m = k;
        t.sum_z = sum;
        t.history = a(k);
        t.ones = solver.ones_form(k);
        const double fast = mean_prediction(t, prepare_group(mom, slp, 1));
        const std::vector<double> prefix(z.begin(), z.begin() + k);
        const double dense = direct(prefix, mom, c.icc, c.tau, slp);
        EXPECT_NEAR(fast, dense, 1e-12 * (1.0 + std::fabs(dense))) << "prefix " << k;
      }
    }
  }
}

// Asking for more orders later extends the factorisation: the same forms as one solver that was
// extended at once.
TEST(BestLinearPrediction, ExtendingInStepsGivesTheSameForms) {
  occasion_solver steps(0.6, 0.5, 9), once(0.6, 0.5, 9);
  steps.extend(3, kNeededBy);
  steps.extend(3, kNeededBy);
  steps.extend(7, kNeededBy);
  steps.extend(9, kNeededBy);
  once.extend(9, kNeededBy);
  for (int m = 1; m <= 9; ++m) EXPECT_EQ(steps.ones_form(m), once.ones_form(m));
}

TEST(BestLinearPrediction, StructureThatIsNotPositiveDefiniteStopsTheRun) {
  struct stop_case {
    const char* what;
    double icc, tau;
    int fine_up_to, asked;
    std::vector<std::string> named;
  };
  const stop_case cases[] = {
      {"compound symmetry with icc 1", 1.0, 0.0, 1, 2,
       {"occasions 1 to 2", "compound symmetry (icc = 1, tau = 0)", "-1 < icc < 1"}},
      {"compound symmetry below -1/3 over four occasions", -0.4, 0.0, 3, 4,
       {"occasions 1 to 4", "compound symmetry (icc = -0.4, tau = 0)", "-1/3 < icc < 1"}},
      {"first-order autoregressive with icc -1", -1.0, 1.0, 1, 3,
       {"occasions 1 to 2", "first-order autoregressive (icc = -1, tau = 1)", "-1 < icc < 1"}},
      {"damped exponential growing with the lag", 0.5, -1.0, 4, 6,
       {"occasions 1 to 5", "damped exponential (icc = 0.5, tau = -1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    occasion_solver solver(c.icc, c.tau, c.asked);
    EXPECT_EQ(run_error_of([&] { solver.extend(c.fine_up_to, kNeededBy); }), "");
    const std::string msg = run_error_of([&] { solver.extend(c.asked, kNeededBy); });
    EXPECT_NE(msg.find("is not positive definite"), std::string::npos) << msg;
    EXPECT_NE(msg.find("subject 7 of the test"), std::string::npos) << msg;
    for (const auto& n : c.named) EXPECT_NE(msg.find(n), std::string::npos) << msg;
  }
  // The dense solve checks the Cholesky status too.
  const std::string msg = run_error_of([] { direct({1, 2, 3, 4}, {1, 1, 1, 0.5}, -0.4, 0.0, 0.0); });
  EXPECT_NE(msg.find("not positive definite (Cholesky factorisation stopped at order 4)"),
            std::string::npos)
      << msg;
}

TEST(BestLinearPrediction, WeightThatIsNotARealNumberStopsTheRun) {
  // (-0.5)^(2^0.5) has no real value; lag 1 has the power 1 and is fine.
  occasion_solver solver(-0.5, 0.5, 3);
  EXPECT_EQ(run_error_of([&] { solver.extend(2, kNeededBy); }), "");
  std::string msg = run_error_of([&] { solver.extend(3, kNeededBy); });
  for (const char* n : {"occasions 2 records apart is not a real number",
                        "damped exponential (icc = -0.5, tau = 0.5)", "subject 7 of the test"})
    EXPECT_NE(msg.find(n), std::string::npos) << msg;
  msg = run_error_of([] { checked_correlation_weight(1e300, 0.5, 2, kNeededBy); });
  EXPECT_NE(msg.find("records apart overflows"), std::string::npos) << msg;
  msg = run_error_of([] { direct({1, 2, 3}, {1, 1, 1, 0.5}, -0.5, 0.5, 0.0); });
  EXPECT_NE(msg.find("is not a real number"), std::string::npos) << msg;
}

TEST(BestLinearPrediction, SurrogateVarianceThatIsNotPositiveStopsTheRun) {
  const std::string msg = run_error_of([] { prepare_group({1.0, 1.0, 0.0, 0.5}, 0.0, 3); });
  EXPECT_NE(msg.find("risk-set group 3 is not positive definite"), std::string::npos) << msg;
}

}  // namespace
}  // namespace zek::timevarying
