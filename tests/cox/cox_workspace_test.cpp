#include "cox/cox_workspace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "data_model/error.hpp"
#include "cox/cox_fit.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_new/profile.hpp"
#include "programs/zek_timevarying/profile.hpp"
#include "tests/cox/cox_support.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::ConsoleCapture;
using test::cox_data;
using test::direct_cox;

using test::same_bits;

using test::vec;

struct design {
  const char* name;
  const program_profile& program;
  int nex, ncovm, ncove, ncovem;
};
const design kDesigns[] = {
    {"abmon, one exposure", abmon::profile(), 1, 0, 0, 0},
    {"abmon, two exposures, covariates behind", abmon::profile(), 2, 1, 1, 1},
    {"abmon, three coefficients", abmon::profile(), 1, 2, 0, 0},
    {"abmon, five coefficients", abmon::profile(), 2, 3, 0, 0},
    {"zek_new, coded records", new_::profile(), 2, 1, 0, 0},
    {"zek_timevarying, first columns", timevarying::profile(), 1, 1, 1, 0}};

// A random cohort of the design, prepared and loaded as a fit finds it; coded exposures where the
// variant skips them (an event's last record among them, and every event of one tie group).
std::unique_ptr<cox_data> cohort_of(const design& d, std::mt19937_64& rng, int n) {
  const test::test_design td{.nex = d.nex, .ncovm = d.ncovm, .ncove = d.ncove, .ncovem = d.ncovem};
  auto c = std::make_unique<cox_data>(
      td, test::random_cohort(rng, n, d.nex + d.ncovm + d.ncove + d.ncovem));
  c->prepare(d.program.cox);
  if (d.program.cox.skips_missing_code) {
    for (int i = 1; i <= c->v.nmain; i += 3) c->v.zs_common(i, c->v.j_main(i), 1) = -100.0;
    test::code_every_event_of_a_group(c->v);
  }
  // Regressors of -0.0, whose terms a propagated sum adds as +0.0.
  for (int i = 2; i <= c->v.nmain; i += 4)
    for (int k = 1; k <= c->v.j_main(i); ++k) c->v.zs_common(i, k, d.nex) = -0.0;
  return c;
}

std::vector<double> random_beta(std::mt19937_64& rng, int m) {
  std::vector<double> b;
  for (int l = 0; l < m; ++l) b.push_back((static_cast<double>(rng() % 2001) - 1000.0) / 700.0);
  return b;
}

// Every evaluation of a fit's workspace against the definitions, bit for bit, in the orders a fit
// asks for them: a value, then the score at the same coefficients (from the value's pass) and at
// others (a pass of its own); the information, then its magnitudes and a value at the same
// coefficients (from the information's pass); the propagated derivatives on the fit's table
// against the Cox input read directly, the score at the last value's coefficients (from the
// value's sums) and at others.
TEST(CoxWorkspace, EvaluationsAreBitIdenticalToTheDefinitions) {
  std::mt19937_64 rng(77);
  for (const auto& d : kDesigns) {
    SCOPED_TRACE(d.name);
    const cox_variant& var = d.program.cox;
    for (int rep = 0; rep < 4; ++rep) {
      // The last cohort spans several blocks of the packed sums.
      auto c = cohort_of(d, rng, rep == 3 ? 300 : 6 + 5 * rep);
      const variable& v = c->v;
      const int nmax = cox_subjects(v, var);
      direct_cox ref(v, nmax, var);
      const int m = ref.m;
      const risk_sets rs(v, nmax, v.nage_main, var);
      cox_workspace ws;
      ws.begin_fit(v, var);
      for (int trial = 0; trial < 3; ++trial) {
        const auto b = random_beta(rng, m), b2 = random_beta(rng, m);
        auto beta = vec(b), beta2 = vec(b2);
        ASSERT_TRUE(same_bits(ws.log_likelihood(m, beta.view()), ref.loglik(b)));
        Array<double, 1> u("u");
        u.allocate(m + 1);  // one entry beyond the model: 0
        for (const auto* x : {&b, &b2}) {
          auto bx = vec(*x);
          ws.score(m + 1, bx.view(), u.view());
          const auto uref = ref.score(*x);
          for (int l = 1; l <= m; ++l)
            ASSERT_TRUE(same_bits(u(l), uref[static_cast<std::size_t>(l - 1)]));
          EXPECT_EQ(u(m + 1), 0.0);
        }
        Array<double, 2> h("h"), mag("mag"), mag_ref("mag_ref");
        for (auto* a : {&h, &mag, &mag_ref}) a->allocate(m, m);
        ws.information(m, beta2.view(), h.view());
        ws.information_magnitude(m, beta2.view(), mag.view());
        rs.information_magnitude(m, beta2.view(), mag_ref.view());
        const auto href = ref.information(b2);
        for (int a = 1; a <= m; ++a)
          for (int e = 1; e <= m; ++e) {
            ASSERT_TRUE(same_bits(h(a, e), href[static_cast<std::size_t>((e - 1) * m + a - 1)]));
            ASSERT_TRUE(same_bits(mag(a, e), mag_ref(a, e)));
          }
        ASSERT_TRUE(same_bits(ws.log_likelihood(m, beta2.view()), ref.loglik(b2)));
        if (!var.propagates_derivatives) continue;
        propagated::context ctx;
        Array<double, 1> g("g"), g_ref("g_ref");
        Array<double, 2> i2("i2"), i2_ref("i2_ref");
        for (auto* a : {&g, &g_ref}) a->allocate(m);
        for (auto* a : {&i2, &i2_ref}) a->allocate(m, m);
        // At the value's coefficients the score takes the value's sums.
        EXPECT_TRUE(ws.propagated_score_takes_value_sums());
        ws.propagated_gradient(v, m, beta2.view(), g.view(), var);
        propagated::zekgradient_cox(v, ctx, m, beta2.view(), g_ref.view(), var, nullptr);
        for (int a = 1; a <= m; ++a) ASSERT_TRUE(same_bits(g(a), g_ref(a)));
        ws.propagated_gradient(v, m, beta.view(), g.view(), var);
        propagated::zekgradient_cox(v, ctx, m, beta.view(), g_ref.view(), var, nullptr);
        ws.propagated_information(v, m, beta.view(), i2.view(), m, var);
        propagated::zekhessian_cox(v, ctx, m, beta.view(), i2_ref.view(), m, var, nullptr);
        for (int a = 1; a <= m; ++a) {
          ASSERT_TRUE(same_bits(g(a), g_ref(a)));
          for (int e = 1; e <= m; ++e) ASSERT_TRUE(same_bits(i2(a, e), i2_ref(a, e)));
        }
      }
    }
  }
}

// The second fit of a run: the table is taken again with the exposures the Cox input holds now
// (or, where coded exposures decide who is at risk, built anew), and nothing the first fit
// computed, at the very coefficients asked again, survives into it.
TEST(CoxWorkspace, LaterFitSeesTheExposuresItsCoxInputHolds) {
  std::mt19937_64 rng(5);
  for (const auto& d : kDesigns) {
    SCOPED_TRACE(d.name);
    const cox_variant& var = d.program.cox;
    auto c = cohort_of(d, rng, 40);
    variable& v = c->v;
    const int m = cox_dimension(v, var);
    auto beta = vec(random_beta(rng, m));
    cox_workspace ws;
    ws.begin_fit(v, var);
    Array<double, 1> u("u");
    u.allocate(m);
    const double f_first = ws.log_likelihood(m, beta.view());
    ws.score(m, beta.view(), u.view());
    Array<double, 2> h("h");
    h.allocate(m, m);
    {
      ConsoleCapture quiet;
      zekhessian_cox(v, m, beta.view(), h.view(), m, var, ws);
    }

    // The corrected fit's exposures: every one moved; where codes count, other records coded.
    for (int i = 1; i <= v.nmain; ++i)
      for (int k = 1; k <= v.j_main(i); ++k)
        for (int e = 1; e <= v.nex; ++e) {
          double& x = v.zs_common(i, k, e);
          if (x != -100.0) x = 0.5 * x + 0.25 * e;
          if (var.skips_missing_code && e == 1 && (i + k) % 4 == 0) x = -100.0;
        }
    ws.begin_fit(v, var);
    Array<double, 2> kept("kept");
    kept.allocate(m, m);
    EXPECT_FALSE(ws.fit_information(m, beta.view(), kept.view()));  // dropped with the fit

    const int nmax = cox_subjects(v, var);
    direct_cox ref(v, nmax, var);
    const double f = ws.log_likelihood(m, beta.view());
    EXPECT_FALSE(same_bits(f, f_first));
    ASSERT_TRUE(same_bits(f, ref.loglik(std::vector<double>(beta.data(), beta.data() + m))));
    ws.score(m, beta.view(), u.view());
    const auto uref = ref.score(std::vector<double>(beta.data(), beta.data() + m));
    for (int l = 1; l <= m; ++l)
      ASSERT_TRUE(same_bits(u(l), uref[static_cast<std::size_t>(l - 1)]));

    // Another data model: a table of its own.
    auto other = cohort_of(d, rng, 25);
    ws.begin_fit(other->v, var);
    direct_cox ref2(other->v, cox_subjects(other->v, var), var);
    ASSERT_TRUE(same_bits(ws.log_likelihood(m, beta.view()),
                          ref2.loglik(std::vector<double>(beta.data(), beta.data() + m))));
  }
}

// The variance step takes the information the fit computed at its estimate, bit for bit and with
// the same "hessian=" line, even where the Cox input has changed since (it is the fit's); at
// coefficients that differ in the last bit, or with no fit, it evaluates the information on the
// Cox input as it stands.
TEST(CoxWorkspace, InformationAtTheEstimateIsTheFits) {
  cox_data c({}, test::three_subjects());
  c.prepare();
  variable& v = c.v;
  const cox_variant& var = abmon::profile().cox;
  cox_workspace ws;
  ws.begin_fit(v, var);
  auto beta = vec({0.5});
  Array<double, 2> fit("fit"), handed("handed"), fresh("fresh");
  for (auto* a : {&fit, &handed, &fresh}) a->allocate(1, 1);
  ConsoleCapture out;
  zekhessian_cox(v, 1, beta.view(), fit.view(), 1, var, ws);
  EXPECT_NEAR(fit(1, 1), 0.964997, 5e-7);
  ws.end_last_fit(var);  // as the corrected driver does before the variance step

  // The Cox input changes: a computed information would differ, the handed one does not.
  v.zs_common(2, 1, 1) = 3.0;
  zekhessian_cox_at_estimate(v, 1, beta.view(), handed.view(), 1, var, ws);
  EXPECT_TRUE(same_bits(handed(1, 1), fit(1, 1)));
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], lines[0]);

  out.clear();
  auto near = vec({std::nextafter(0.5, 1.0)});
  zekhessian_cox_at_estimate(v, 1, near.view(), fresh.view(), 1, var, ws);
  Array<double, 2> direct("direct");
  direct.allocate(1, 1);
  zekhessian_cox(v, 1, near.view(), direct.view(), 1, var);
  EXPECT_TRUE(same_bits(fresh(1, 1), direct(1, 1)));
  EXPECT_FALSE(same_bits(fresh(1, 1), fit(1, 1)));
  lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);

  zekhessian_cox_at_estimate(v, 1, beta.view(), fresh.view(), 1, var, cox_workspace());
  zekhessian_cox(v, 1, beta.view(), direct.view(), 1, var);
  EXPECT_TRUE(same_bits(fresh(1, 1), direct(1, 1)));
}

// After the run's last fit the risk sets stay where the records at risk do not depend on the
// exposures, and an incremental score takes them: with the exposures changed in the Cox input
// since the fit, its score has the bits of one on risk sets built anew. A table is handed over
// once, and never for other records or where coded exposures decide who is at risk.
TEST(CoxWorkspace, LastFitHandsItsRiskSetsToTheIncrementalScore) {
  std::mt19937_64 rng(91);
  for (const auto& d : kDesigns) {
    SCOPED_TRACE(d.name);
    const cox_variant& var = d.program.cox;
    auto c = cohort_of(d, rng, 300);
    variable& v = c->v;
    const int m = cox_dimension(v, var);
    cox_workspace ws;
    ws.begin_fit(v, var);
    const auto b = random_beta(rng, m);
    auto beta = vec(b);
    ws.log_likelihood(m, beta.view());
    ws.end_last_fit(var);
    if (var.skips_missing_code) {
      EXPECT_FALSE(ws.take_table(v, var).has_value());
      continue;
    }
    auto other = cohort_of(d, rng, 40);
    cox_workspace other_fit;
    other_fit.begin_fit(v, var);
    other_fit.end_last_fit(var);
    EXPECT_FALSE(other_fit.take_table(other->v, var).has_value());

    for (int i = 1; i <= v.nmain; i += 2)
      for (int k = 1; k <= v.j_main(i); ++k) v.zs_common(i, k, 1) += 0.25 * (k % 3);
    std::optional<incremental_score> taken, built;
    emplace_incremental_score(taken, v, var, &ws);
    EXPECT_FALSE(ws.take_table(v, var).has_value());
    emplace_incremental_score(built, v, var, nullptr);
    Array<double, 1> u1("u1"), u2("u2");
    u1.allocate(m);
    u2.allocate(m);
    taken->score(m, beta.view(), u1.view());
    built->score(m, beta.view(), u2.view());
    for (int l = 1; l <= m; ++l) EXPECT_TRUE(same_bits(u1(l), u2(l))) << l;
  }
}

// A search that gave up stops the run only where every step it tried from its start overflowed:
// it is still at the start and log L overflowed at its last trial. Not where that trial was a
// finite number, where the search gave up away from its start, or where a finite value followed
// the overflow. The three-subject example's exposures reach 2, 1.2 from their centre: log L
// overflows at 1000, not at 0.25 or 0.5.
TEST(CoxWorkspace, OnlyASearchStuckAtItsStartAfterAnOverflowStopsTheRun) {
  cox_data c({}, test::three_subjects());
  c.prepare();
  const cox_variant& var = abmon::profile().cox;
  const struct {
    const char* name;
    std::vector<double> trials;  // the search's, after its start at 0
    double gives_up_at;
    bool stops;
  } cases[] = {
      {"every trial from the start overflowed", {1000.0}, 0.0, true},
      {"the last trial was finite", {0.5}, 0.0, false},
      {"stuck away from the start", {0.5, 1000.0}, 0.5, false},
      {"a finite value after the overflow", {1000.0, 0.25}, 0.0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cox_workspace ws;
    ws.begin_fit(c.v, var);
    auto start = vec({0.0});
    ws.log_likelihood(1, start.view());
    for (const double b : k.trials) {
      auto trial = vec({b});
      try {
        ws.log_likelihood(1, trial.view());
      } catch (const cox_overflow&) {
      }
    }
    auto at = vec({k.gives_up_at});
    const std::string msg = test::run_error_of([&] { ws.fail_if_stuck_at_start(at.view()); });
    if (!k.stops) {
      EXPECT_EQ(msg, "");
      continue;
    }
    EXPECT_EQ(msg.rfind("the fit cannot move from the coefficients (0): the partial likelihood "
                        "overflows at every step its search tries from there, however short; at "
                        "the last, (1000): relative risk exp(1200) is not a finite number at "
                        "record 2 (age 2) of main-study subject 1, whose exposure 1 is 2",
                        0),
              0u)
        << msg;
  }
}

// The evaluations of a workspace in which no fit began, or whose tables were released, stop the
// run with a message that names the computation.
TEST(CoxWorkspace, EvaluationWithoutAFitStopsTheRun) {
  cox_workspace ws;
  auto beta = vec({0.1});
  const std::string msg = test::run_error_of([&] { ws.log_likelihood(1, beta.view()); });
  EXPECT_NE(msg.find("Cox evaluation: no fit has made its risk sets ready"), std::string::npos)
      << msg;
  cox_data c({}, test::three_subjects());
  c.prepare();
  ws.begin_fit(c.v, abmon::profile().cox);
  ws.release_tables();
  EXPECT_THROW(ws.log_likelihood(1, beta.view()), RunError);
}

}  // namespace
}  // namespace zek
