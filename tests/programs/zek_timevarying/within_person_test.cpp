#include "programs/zek_timevarying/within_person.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "programs/zek_timevarying/best_linear_prediction.hpp"
#include "tests/programs/zek_timevarying/timevarying_support.hpp"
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

// The damped structure's factor in blocks of rows against the one-row form: P_m and A_m to the
// bit for every order, whatever steps the factor grows in (full blocks, shorter ones, leftover
// rows, extensions of one row), and the same error at the same row where it cannot be formed.
TEST(BestLinearPrediction, BlocksOfRowsGiveTheBitsOfOneRowAtATime) {
  struct structure {
    double icc, tau;
  };
  const structure cases[] = {{0.6, 0.5}, {0.5, 2.3},         {-0.6, 2.0}, {0.9, 0.2},
                             {0.7, 1.5}, {0.5, 1.0 + 1e-10}, {0.0, 0.7},  {0.95, 0.05}};
  const std::vector<std::vector<int>> growths = {
      {75}, {1, 2, 3, 4, 5, 6, 75}, {3, 7, 8, 20, 21, 40, 61, 75}, {5, 9, 13, 14, 50, 75}};
  std::mt19937_64 rng(23);
  auto unit = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  const int m = 75;
  Array<double, 1> z("z"), a_blocks("a_blocks"), a_one("a_one"), work("work");
  z.allocate(m);
  a_blocks.allocate(m);
  a_one.allocate(m);
  work.allocate(m);
  for (const auto& c : cases)
    for (const auto& growth : growths) {
      SCOPED_TRACE("icc " + std::to_string(c.icc) + ", tau " + std::to_string(c.tau) +
                   ", growing to " + std::to_string(growth.front()) + " first");
      occasion_solver blocks(c.icc, c.tau, m), one(c.icc, c.tau, m);
      for (int k : growth) {
        blocks.extend(k, kNeededBy, factor_rows::in_blocks);
        one.extend(k, kNeededBy, factor_rows::one_at_a_time);
        ASSERT_EQ(blocks.order(), one.order());
      }
      for (int l = 1; l <= m; ++l) z(l) = 4.0 * unit() - 1.0;
      blocks.history_forms(z.view(), m, a_blocks.view(), work.view());
      one.history_forms(z.view(), m, a_one.view(), work.view());
      for (int k = 1; k <= m; ++k) {
        ASSERT_TRUE(test::same_bits(blocks.ones_form(k), one.ones_form(k))) << "order " << k;
        ASSERT_TRUE(test::same_bits(a_blocks(k), a_one(k))) << "order " << k;
      }
    }
  // Not positive definite from row 5 on, and from rows deep in a block (about 41 and 73); no real
  // weight from lag 2 (row 3) on.
  const structure stops[] = {{0.5, -1.0}, {0.5, -0.05}, {0.9, -0.02}, {-0.5, 0.5}, {-0.9, 0.5}};
  for (const auto& c : stops) {
    SCOPED_TRACE("icc " + std::to_string(c.icc) + ", tau " + std::to_string(c.tau));
    occasion_solver blocks(c.icc, c.tau, 80), one(c.icc, c.tau, 80);
    const std::string by_blocks =
        run_error_of([&] { blocks.extend(80, kNeededBy, factor_rows::in_blocks); });
    const std::string by_one =
        run_error_of([&] { one.extend(80, kNeededBy, factor_rows::one_at_a_time); });
    EXPECT_NE(by_one, "");
    EXPECT_EQ(by_blocks, by_one);
    EXPECT_EQ(blocks.order(), one.order());
  }
}

// The solver's work space in 64 bits: a value per occasion, and under the damped structure the
// packed factor of n (n + 1) / 2 entries and a value per occasion for its weights and p besides.
TEST(PredictionMemory, WorkSpaceOfTheSolver) {
  const struct {
    double tau;
    std::int64_t n, bytes;
  } cases[] = {{0.0, 5, 40},
               {1.0, 2000, 16000},
               {0.5, 7, (28 + 3 * 7) * 8},
               {0.5, 2000, (2001000 + 3 * 2000) * 8},
               {2.3, 100000, (std::int64_t{5000050000} + 300000) * 8},
               {0.5, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("tau " + std::to_string(c.tau) + ", " + std::to_string(c.n) + " occasions");
    EXPECT_EQ(occasion_solver::work_bytes(c.tau, c.n), c.bytes);
  }
  const std::string msg = run_error_of([] { occasion_solver::work_bytes(0.5, 5000000000); });
  EXPECT_NE(msg.find("the factor of 5000000000 occasions would need more memory than 64 bits can "
                     "count"),
            std::string::npos)
      << msg;
}

// The run's check counts the work space of its longest history, the most records of one subject
// up to nageobs, and names the subject, the structure and what it needs; a small work space is
// not checked, so the system is not asked.
TEST(PredictionMemory, LongestHistoryThatCannotBeHeldStopsTheRun) {
  test::tv::counts c;
  c.nmain = 2;
  c.nage_main = 3000;
  variable v;
  test::tv::allocate(v, c);
  v.sub_id_main(1) = 41;
  v.j_main(1) = 2;
  v.sub_id_main(2) = 42;
  v.j_main(2) = 3000;
  v.icc = 0.5;
  const std::int64_t mb = std::int64_t{1} << 20;
  const struct {
    const char* name;
    double tau;
    int nageobs;
    std::int64_t limit;
    const char* message;  // nullptr: no stop
    bool asked;
  } cases[] = {
      {"damped, beyond the limit", 0.5, 5000, 32 * mb,
       "the best linear prediction under damped exponential (icc = 0.5, tau = 0.5) over 3000 "
       "occasions (subject 42 has 3000 records, nageobs = 5000) needs 35 MB, more than the 32 MB "
       "this process can ever have: the least of the machine's physical memory (none), its "
       "control group's memory limit (none) and its address-space limit (32 MB)",
       true},
      {"damped, within the limit", 0.5, 5000, 64 * mb, nullptr, true},
      {"damped, nageobs bounds the history", 0.5, 1000, 1, nullptr, false},
      {"first-order autoregressive: a value per occasion", 1.0, 5000, 1, nullptr, false},
      {"compound symmetry", 0.0, 5000, 1, nullptr, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    v.tau = k.tau;
    v.nageobs = k.nageobs;
    bool asked = false;
    const std::string msg = run_error_of([&] {
      require_prediction_memory(v, [&] {
        asked = true;
        return memory_limits{-1, -1, k.limit};
      });
    });
    EXPECT_EQ(msg, k.message ? k.message : "");
    EXPECT_EQ(asked, k.asked);
  }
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
