#include "cox/propagated_likelihood.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frame/program.hpp"
#include "cox/incremental_gradient.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_new/profile.hpp"
#include "programs/zek_timevarying/profile.hpp"
#include "tests/cox/cox_support.hpp"
#include "tests/cox/propagated_literal.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::ConsoleCapture;
using test::cox_data;
using test::direct_cox;
using test::literal_propagation;
using test::test_subject;
namespace pr = propagated;

using test::same_bits;

Array<double, 1> vec(const std::vector<double>& x) {
  return test::vec(x, "betval");
}

// Directions as an array, direction first: s[d - 1][l - 1] is component l of direction d.
Array<double, 2> seed_array(const literal_propagation::seeds& s, int m) {
  Array<double, 2> a("seed");
  a.allocate(std::max<std::int64_t>(1, static_cast<std::int64_t>(s.size())), m);
  for (std::size_t d = 0; d < s.size(); ++d)
    for (int l = 1; l <= m; ++l)
      a(static_cast<int>(d) + 1, l) = s[d][static_cast<std::size_t>(l - 1)];
  return a;
}

literal_propagation::seeds identity(int m) {
  literal_propagation::seeds s(static_cast<std::size_t>(m),
                               std::vector<double>(static_cast<std::size_t>(m), 0.0));
  for (int d = 0; d < m; ++d) s[static_cast<std::size_t>(d)][static_cast<std::size_t>(d)] = 1.0;
  return s;
}

// Minus log L, minus the score and the information through the entry routines.
struct entry_results {
  double f = 0.0;
  std::vector<double> g;
  std::vector<double> h;  // column-major m by m
};

entry_results evaluate(const variable& v, pr::context& ctx, const std::vector<double>& b,
                       const cox_variant& var, const pr::risk_table* table = nullptr) {
  const int m = static_cast<int>(b.size());
  auto beta = vec(b);
  entry_results r;
  pr::zekcox_likelihood(v, ctx, m, beta.view(), r.f, var, table);
  Array<double, 1> g("g");
  g.allocate(m);
  pr::zekgradient_cox(v, ctx, m, beta.view(), g.view(), var, table);
  Array<double, 2> h("h");
  h.allocate(m, m);
  pr::zekhessian_cox(v, ctx, m, beta.view(), h.view(), m, var, table);
  for (int a = 1; a <= m; ++a) r.g.push_back(g(a));
  for (int c = 1; c <= m; ++c)
    for (int a = 1; a <= m; ++a) r.h.push_back(h(a, c));
  return r;
}

bool same_results(const entry_results& x, const entry_results& y) {
  if (!same_bits(x.f, y.f) || x.g.size() != y.g.size() || x.h.size() != y.h.size()) return false;
  for (std::size_t i = 0; i < x.g.size(); ++i)
    if (!same_bits(x.g[i], y.g[i])) return false;
  for (std::size_t i = 0; i < x.h.size(); ++i)
    if (!same_bits(x.h[i], y.h[i])) return false;
  return true;
}

// Three subjects with calibrated exposures and the missing code where the calibration left none:
// A (ages 1, 1.5, 2: 0.5, coded, 1.0; event at 2), B (age 1: 2.0; event), C (ages 1, 2, 3: coded,
// 0.0, coded; event at 3). Failure time 1: A and B at risk (C coded); 2: A and C; 3: nobody, and
// C's event, whose record is coded, is no event: failure time 3 adds nothing at all.
std::vector<test_subject> three_coded_subjects() {
  return {{1, {1.0, 1.5, 2.0}, {{0.5}, {-100.0}, {1.0}}, 1.0},
          {2, {1.0}, {{2.0}}, 1.0},
          {3, {1.0, 2.0, 3.0}, {{-100.0}, {0.0}, {-100.0}}, 1.0}};
}

// log L = 2b - ln(e^(b/2) + e^(2b)) + b - ln(e^b + 1), its derivative and minus its second
// derivative, against the entry routines at two coefficients. (Counting C's event would subtract
// the floored log of its empty risk set, ln(1e-8), once more.)
TEST(PropagatedLikelihood, ThreeCodedSubjectsAgainstClosedForms) {
  const cox_variant& var = new_::profile().cox;
  cox_data c({}, three_coded_subjects());
  c.prepare(var);
  ASSERT_EQ(c.v.nfa, 3);
  pr::context ctx;
  ConsoleCapture out;
  for (const double b : {0.0, -0.7}) {
    SCOPED_TRACE(b);
    const double e1 = std::exp(0.5 * b), e2 = std::exp(2.0 * b), e3 = std::exp(b);
    const double s1 = e1 + e2, s2 = e3 + 1.0;
    const double loglik = 2.0 * b - std::log(s1) + b - std::log(s2);
    const double m1 = (0.5 * e1 + 2.0 * e2) / s1, m2 = e3 / s2;
    const double score = 2.0 - m1 + 1.0 - m2;
    const double info = (0.25 * e1 + 4.0 * e2) / s1 - m1 * m1 + m2 - m2 * m2;
    if (b == 0.0) {
      EXPECT_DOUBLE_EQ(loglik, -2.0 * std::log(2.0));
      EXPECT_DOUBLE_EQ(score, 1.25);
      EXPECT_DOUBLE_EQ(info, 0.8125);
    }
    const entry_results r = evaluate(c.v, ctx, {b}, var);
    EXPECT_NEAR(r.f, -loglik, 1e-13 * std::fabs(loglik));
    EXPECT_NEAR(r.g[0], -score, 1e-14);
    EXPECT_NEAR(r.h[0], info, 1e-14);
  }
  EXPECT_EQ(out.text(), "");  // the entry routines write nothing
}

struct design {
  const char* name;
  const program_profile* program;
  int nex, ncovm, ncove, ncovem;
};

// zek_new with a Cox covariate, with covariates of each kind, and zek_timevarying's bookkeeping
// (its Cox covariates are columns 1..ncov).
const design designs[] = {
    {"one exposure", &new_::profile(), 1, 0, 0, 0},
    {"zek_new, two exposures, covariates of each kind", &new_::profile(), 2, 1, 1, 1},
    {"zek_timevarying's covariates", &timevarying::profile(), 1, 1, 1, 0}};

std::unique_ptr<cox_data> random_data(std::mt19937_64& rng, const design& d, int n,
                                      const cox_variant& var) {
  const test::test_design td{.nex = d.nex, .ncovm = d.ncovm, .ncove = d.ncove, .ncovem = d.ncovem};
  auto c = std::make_unique<cox_data>(
      td, test::random_cohort(rng, n, d.nex + d.ncovm + d.ncove + d.ncovem));
  c->prepare(var);
  // Some records carry the code, among them a case's last record and every event's of one tie
  // group; records at no failure time get an exposure that would overflow exp() at any
  // coefficient of this test.
  variable& v = c->v;
  for (int i = 1; i <= v.nmain; i += 3) v.zs_common(i, v.j_main(i), 1) = -100.0;
  for (int i = 2; i <= v.nmain; i += 4) v.zs_common(i, 1, 1) = -100.0;
  test::code_every_event_of_a_group(v);
  for (int i = 1; i <= v.nmain; ++i)
    for (int k = 1; k <= v.j_main(i); ++k) {
      bool at_failure = false;
      for (int t = 1; t <= v.nfa; ++t) at_failure = at_failure || v.age_main(i, k) == v.tf(t);
      if (!at_failure && v.zs_common(i, k, 1) != -100.0) v.zs_common(i, k, 1) = 1.0e6;
    }
  return c;
}

// The streamed evaluation against the definition's per-record arrays and double loops: value,
// first and mixed second derivatives bit for bit, for the identity seeds the chain uses and for
// other direction sets (fewer directions, two sets of different sizes).
TEST(PropagatedLikelihood, BitIdenticalToTheLiteralDefinition) {
  std::mt19937_64 rng(4711);
  auto u = [&] { return (static_cast<double>(rng() % 2001) - 1000.0) / 700.0; };
  int compared = 0;
  for (const auto& d : designs) {
    SCOPED_TRACE(d.name);
    const cox_variant& var = d.program->cox;
    for (int rep = 0; rep < 6; ++rep) {
      // The last cohort has failure times with more records than a block of the table.
      const auto c = random_data(rng, d, rep < 5 ? 6 + rep * 7 : 2000, var);
      const variable& v = c->v;
      if (rep == 5) {
        int most = 0;
        for (int t = 1; t <= v.nfa; ++t) {
          int n = 0;
          for (int i = 1; i <= v.nmain; ++i)
            for (int k = 1; k <= v.j_main(i); ++k)
              n += v.age_main(i, k) == v.tf(t) && v.zs_common(i, k, 1) != -100.0 ? 1 : 0;
          most = std::max(most, n);
        }
        ASSERT_GT(most, 2 * 256);
      }
      const literal_propagation lit(v, var);
      const int m = lit.m();
      ASSERT_EQ(m, cox_dimension(v, var));
      const int nmax = rep == 4 ? v.nmain - 2 : v.nmain;  // also a leading subset
      pr::context ctx;
      for (int trial = 0; trial < 3; ++trial) {
        std::vector<double> b;
        for (int l = 0; l < m; ++l) b.push_back(trial == 0 ? 0.0 : u());
        literal_propagation::seeds s1 = identity(m), s2 = identity(m);
        if (trial == 2) {  // m - 1 first-order and m second-order directions, not the identity
          s1.assign(static_cast<std::size_t>(std::max(m - 1, 1)), {});
          for (auto& r : s1)
            for (int l = 0; l < m; ++l) r.push_back(u());
          for (auto& r : s2)
            for (auto& x : r) x = u();
        }
        const int np = static_cast<int>(s1.size()), nq = static_cast<int>(s2.size());
        auto beta = vec(b);
        auto g_betval = seed_array(s1, m), g__betval = seed_array(s2, m);

        double f_lit = 0.0;
        std::vector<double> g_lit;
        lit.first(np, nmax, b, s1, f_lit, g_lit);
        double f2_lit = 0.0;
        std::vector<double> g2_lit;
        std::vector<std::vector<double>> gg_lit;
        lit.second(nq, np, nmax, b, s2, s1, f2_lit, g2_lit, gg_lit);
        // Walking the Cox input, from the risk table a fit builds once, and from that table
        // copied from the fit's risk sets.
        const pr::risk_table rt(v, nmax, var);
        const risk_sets rs(v, nmax, v.nage_main, var);
        const pr::risk_table copied(rs, v, nmax, var);
        ASSERT_TRUE(copied.copied());
        for (const pr::risk_table* table :
             {static_cast<const pr::risk_table*>(nullptr), &rt, &copied}) {
          SCOPED_TRACE(table ? (table == &rt ? "table" : "copied table") : "Cox input");
          double f = 0.0;
          Array<double, 1> g("g_fcn_ran");
          g.allocate(np);
          pr::g_zek_cum_cox(v, ctx, np, nmax, v.nage_main, beta.view(), g_betval.view(), f,
                            g.view(), var, table);
          ASSERT_TRUE(same_bits(f, f_lit)) << f << " vs " << f_lit;
          for (int a = 1; a <= np; ++a)
            ASSERT_TRUE(same_bits(g(a), g_lit[static_cast<std::size_t>(a - 1)])) << a;
          double fv = 0.0;
          pr::zek_cum_cox(v, ctx, nmax, v.nage_main, beta.view(), fv, var, table);
          ASSERT_TRUE(same_bits(fv, f_lit));

          double f2 = 0.0;
          Array<double, 1> g2("g_fcn_ran");
          g2.allocate(np);
          Array<double, 2> gg("g_g_fcn_ran");
          gg.allocate(nq, np);
          pr::g_g_zek_cum_cox(v, ctx, nq, np, nmax, v.nage_main, beta.view(), g__betval.view(),
                              g_betval.view(), f2, g2.view(), gg.view(), var, table);
          ASSERT_TRUE(same_bits(f2, f2_lit));
          for (int a = 1; a <= np; ++a) {
            ASSERT_TRUE(same_bits(g2(a), g2_lit[static_cast<std::size_t>(a - 1)])) << a;
            for (int q = 1; q <= nq; ++q)
              ASSERT_TRUE(same_bits(
                  gg(q, a),
                  gg_lit[static_cast<std::size_t>(q - 1)][static_cast<std::size_t>(a - 1)]))
                  << q << "," << a;
          }
          ++compared;
        }
      }
    }
  }
  EXPECT_EQ(compared, 3 * 6 * 3 * 3);
}

// The same value as the hand-derived partial likelihood (the same statements); score and
// information equal to the direct formulas up to rounding; and both against central differences.
TEST(PropagatedLikelihood, AgreesWithDirectFormulasAndFiniteDifferences) {
  std::mt19937_64 rng(77);
  for (const auto& d : designs) {
    SCOPED_TRACE(d.name);
    const cox_variant& var = d.program->cox;
    const auto c = random_data(rng, d, 45, var);
    const variable& v = c->v;
    const int m = cox_dimension(v, var);
    direct_cox ref(v, v.nmain, var);
    pr::context ctx;
    std::vector<double> b;
    for (int l = 0; l < m; ++l) b.push_back(0.35 - 0.3 * l);
    const entry_results r = evaluate(v, ctx, b, var);
    ASSERT_TRUE(same_bits(-r.f, ref.loglik(b)));
    const auto score = ref.score(b);
    const auto info = ref.information(b);
    for (int a = 0; a < m; ++a) {
      EXPECT_NEAR(r.g[static_cast<std::size_t>(a)], -score[static_cast<std::size_t>(a)],
                  1e-12 * (1.0 + std::fabs(score[static_cast<std::size_t>(a)])));
      for (int e = 0; e < m; ++e) {
        const auto ae = static_cast<std::size_t>(e * m + a),
                   ea = static_cast<std::size_t>(a * m + e);
        EXPECT_NEAR(r.h[ae], info[ae], 1e-12 * (1.0 + std::fabs(info[ae])));
        EXPECT_NEAR(r.h[ae], r.h[ea], 1e-12 * (1.0 + std::fabs(info[ae])));
      }
    }
    const double step = 1e-5;
    for (int l = 0; l < m; ++l) {
      auto bp = b, bm = b;
      bp[static_cast<std::size_t>(l)] += step;
      bm[static_cast<std::size_t>(l)] -= step;
      const entry_results p = evaluate(v, ctx, bp, var), q = evaluate(v, ctx, bm, var);
      const double dg = (p.f - q.f) / (2 * step);
      EXPECT_NEAR(r.g[static_cast<std::size_t>(l)], dg, 1e-6 * (1 + std::fabs(dg)));
      for (int a = 0; a < m; ++a) {
        const double dh =
            (p.g[static_cast<std::size_t>(a)] - q.g[static_cast<std::size_t>(a)]) / (2 * step);
        EXPECT_NEAR(r.h[static_cast<std::size_t>(l * m + a)], dh, 1e-6 * (1 + std::fabs(dh)));
      }
    }
  }
}

// A risk sum beyond the square root of the largest double: four subjects at one failure time with
// exposures 802 (the case), 800, 801 and 0, at b = 2, whose sum about the centre (600.75) is about
// e^402. The information keeps its term -S1^2 / S0^2: it is the variance of the exposure under
// weights e^-2, 1, e^2 about 801 (the last subject's weight is below the rounding of the sum).
TEST(PropagatedLikelihood, ARiskSumBeyondTheRootOfTheLargestDoubleKeepsItsInformation) {
  cox_data c({}, {{1, {1.0}, {{802.0}}, 1.0},
                  {2, {1.0}, {{800.0}}, 0.0},
                  {3, {1.0}, {{801.0}}, 0.0},
                  {4, {1.0}, {{0.0}}, 0.0}});
  c.prepare();
  pr::context ctx;
  const entry_results r = evaluate(c.v, ctx, {2.0}, new_::profile().cox);
  const double w = std::exp(-2.0) + 1.0 + std::exp(2.0);
  const double mean = (std::exp(2.0) - std::exp(-2.0)) / w,
               second = (std::exp(2.0) + std::exp(-2.0)) / w;
  ASSERT_EQ(r.g.size(), 1u);
  EXPECT_NEAR(r.g[0], -(1.0 - mean), 1e-9);
  EXPECT_NEAR(r.h[0], second - mean * mean, 1e-9);
}

// A risk sum exactly at the floor 1e-8 passes half of its derivative on (and, in the second
// derivative, one half of S[b,a] and one quarter of S[a] S[b]); above the floor all of it, below
// none. Two subjects tied at exit 1, the first a case, with exposures x1, x2 for which
// exp(x1) + exp(x2) is 1e-8 to the bit, so that at b = 1 the risk sum is exactly the floor. The
// floor acts on the sums about the exposures' centre: a third subject, a case alone at exit 2
// with the exposure -(x1 + x2), holds that centre at 0 (its own group adds 0 to each result).
TEST(PropagatedLikelihood, FloorWeights) {
  double x1 = 0.0, x2 = 0.0;
  for (int i = 1; i < 200000 && std::exp(x1) + std::exp(x2) != 1.0e-8; ++i) {
    x1 = std::log(1.0e-9 + 8.0e-9 * i / 200000.0);
    x2 = std::log(1.0e-8 - std::exp(x1));
    for (int k = 0; k < 8 && std::exp(x1) + std::exp(x2) != 1.0e-8; ++k)
      x2 = std::nextafter(x2, std::exp(x1) + std::exp(x2) < 1.0e-8 ? 0.0 : -100.0);
  }
  ASSERT_EQ(std::exp(x1) + std::exp(x2), 1.0e-8);
  const cox_variant& var = new_::profile().cox;
  cox_data c({},
             {{1, {1.0}, {{x1}}, 1.0}, {2, {1.0}, {{x2}}, 0.0}, {3, {2.0}, {{-(x1 + x2)}}, 1.0}});
  c.prepare(var);
  ASSERT_EQ(pr::risk_table(c.v, c.v.nmain, var).centre()(1), 0.0);
  pr::context ctx;
  const struct { double b, weight; } cases[] = {{0.99, 1.0}, {1.0, 0.5}, {1.01, 0.0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.b);
    const double r1 = std::exp(k.b * x1), r2 = std::exp(k.b * x2), s = r1 + r2;
    const double w = std::max(s, 1.0e-8), p = k.weight;
    ASSERT_EQ(s > 1.0e-8 ? 1.0 : (s < 1.0e-8 ? 0.0 : 0.5), p);
    const double s1 = r1 * x1 + r2 * x2, s2 = r1 * x1 * x1 + r2 * x2 * x2;
    const double score = x1 - p * s1 / w;
    const double info = p * s2 / w - p * p * s1 * s1 / (w * w);
    const entry_results r = evaluate(c.v, ctx, {k.b}, var);
    EXPECT_NEAR(r.f, -(k.b * x1 - std::log(w)), 1e-12);
    EXPECT_NEAR(r.g[0], -score, 1e-9 * (1 + std::fabs(score)));
    EXPECT_NEAR(r.h[0], info, 1e-9 * (1 + std::fabs(info)));
    // The definition's statements give the same bits at the floor as elsewhere.
    const literal_propagation lit(c.v, var);
    double f_lit = 0.0;
    std::vector<double> g_lit, g2_lit;
    std::vector<std::vector<double>> gg_lit;
    lit.second(1, 1, c.v.nmain, {k.b}, identity(1), identity(1), f_lit, g2_lit, gg_lit);
    lit.first(1, c.v.nmain, {k.b}, identity(1), f_lit, g_lit);
    EXPECT_TRUE(same_bits(r.f, -f_lit));
    EXPECT_TRUE(same_bits(r.g[0], -g_lit[0]));
    EXPECT_TRUE(same_bits(r.h[0], -gg_lit[0][0]));
    // The closed form with the other weights is far from it.
    for (const double other : {0.0, 0.5, 1.0}) {
      if (other != p) {
        EXPECT_GT(std::fabs(r.g[0] + (x1 - other * s1 / w)), 1.0);
      }
    }
  }
}

TEST(PropagatedLikelihood, EdgeCases) {
  const cox_variant& var = new_::profile().cox;
  std::mt19937_64 rng(5);
  const design d{"two exposures", &new_::profile(), 2, 1, 0, 0};
  const auto c = random_data(rng, d, 30, var);
  const variable& v = c->v;
  const int m = 3;
  pr::context ctx;
  const std::vector<double> b = {0.2, -0.3, 0.4};
  auto beta = vec(b);
  const entry_results full = evaluate(v, ctx, b, var);
  const pr::risk_table* const table = nullptr;

  // No directions: the value alone, and the derivative arrays untouched.
  {
    Array<double, 2> seed("seed");
    seed.allocate(m, m);
    Array<double, 1> g("g");
    g.allocate(m);
    g.fill(7.0);
    Array<double, 2> gg("gg");
    gg.allocate(m, m);
    gg.fill(7.0);
    double f = 0.0;
    pr::g_zek_cum_cox(v, ctx, 0, v.nmain, v.nage_main, beta.view(), seed.view(), f, g.view(), var,
                      table);
    EXPECT_TRUE(same_bits(-f, full.f));
    pr::g_g_zek_cum_cox(v, ctx, 0, m, v.nmain, v.nage_main, beta.view(), seed.view(), seed.view(),
                        f, g.view(), gg.view(), var, table);
    for (int a = 1; a <= m; ++a)
      for (int q = 1; q <= m; ++q) EXPECT_EQ(gg(q, a), 7.0);
    EXPECT_TRUE(same_bits(-f, full.f));
  }
  // One second-order direction u and the identity as the first: the Hessian applied to u.
  {
    const std::vector<double> dir = {0.5, -1.0, 2.0};
    auto g__betval = seed_array({dir}, m);
    auto g_betval = seed_array(identity(m), m);
    Array<double, 1> g("g");
    g.allocate(m);
    Array<double, 2> gg("gg");
    gg.allocate(1, m);
    double f = 0.0;
    pr::g_g_zek_cum_cox(v, ctx, 1, m, v.nmain, v.nage_main, beta.view(), g__betval.view(),
                        g_betval.view(), f, g.view(), gg.view(), var, table);
    for (int a = 1; a <= m; ++a) {
      double hu = 0.0;
      for (int e = 1; e <= m; ++e)
        hu += full.h[static_cast<std::size_t>((e - 1) * m + a - 1)] *
              dir[static_cast<std::size_t>(e - 1)];
      EXPECT_NEAR(gg(1, a), -hu, 1e-12 * (1 + std::fabs(hu)));
    }
  }
  // Coefficients that overflow a relative risk at a failure time: cox_overflow names the record.
  {
    auto big = vec({800.0, 0.0, 0.0});
    Array<double, 1> g("g");
    g.allocate(m);
    Array<double, 2> h("h");
    h.allocate(m, m);
    const pr::risk_table rt(v, v.nmain, var);
    for (const pr::risk_table* t : {table, &rt}) {
      for (int order = 1; order <= 2; ++order) {
        try {
          if (order == 1) {
            pr::zekgradient_cox(v, ctx, m, big.view(), g.view(), var, t);
          } else {
            pr::zekhessian_cox(v, ctx, m, big.view(), h.view(), m, var, t);
          }
          ADD_FAILURE() << "no overflow";
        } catch (const cox_overflow& e) {
          EXPECT_NE(std::string(e.what()).find("of main-study subject"), std::string::npos)
              << e.what();
        }
      }
    }
    // ... and the next evaluation is as if none had happened.
    EXPECT_TRUE(same_results(evaluate(v, ctx, b, var), full));
  }
}

// From a risk table the run's threads take the failure times in chunks: a cohort large enough
// for several threads gives one thread's bits, and an overflow names one thread's record.
TEST(PropagatedLikelihood, ThreadsGiveTheBitsOfOneThread) {
  std::mt19937_64 rng(99);
  for (const design& d : {designs[1], designs[2]}) {
    SCOPED_TRACE(d.name);
    const cox_variant& var = d.program->cox;
    const auto c = random_data(rng, d, 12000, var);
    variable& v = c->v;
    const pr::risk_table rt(v, v.nmain, var);
    ASSERT_GE(rt.records(), 4 * kRiskRecordsPerThread);
    const int m = cox_dimension(v, var);
    std::vector<double> b, big(static_cast<std::size_t>(m), 0.0);
    for (int l = 0; l < m; ++l) b.push_back(0.35 - 0.3 * l);
    big[0] = 800.0;
    pr::context ctx;
    // The overflows of the score and of the information, each on its own.
    auto huge = vec(big);
    Array<double, 1> g("g");
    g.allocate(m);
    Array<double, 2> h("h");
    h.allocate(m, m);
    const auto overflows = [&] {
      return test::run_error_of(
                 [&] { pr::zekgradient_cox(v, ctx, m, huge.view(), g.view(), var, &rt); }) +
             "\n" + test::run_error_of([&] {
               pr::zekhessian_cox(v, ctx, m, huge.view(), h.view(), m, var, &rt);
             });
    };
    v.nthreads = 1;
    const entry_results one = evaluate(v, ctx, b, var, &rt);
    const std::string alone = overflows();
    for (const std::string& line : test::lines_of(alone))
      EXPECT_NE(line.find("of main-study subject"), std::string::npos) << alone;
    v.nthreads = 4;
    for (int rep = 0; rep < 3; ++rep) {
      EXPECT_TRUE(same_results(evaluate(v, ctx, b, var, &rt), one));
      EXPECT_EQ(overflows(), alone);
    }
    // The table copied from risk sets on the threads is the same table: the same results, and
    // the same records named.
    {
      const risk_sets rs(v, v.nmain, v.nage_main, var);
      const pr::risk_table copied(rs, v, v.nmain, var);
      ASSERT_TRUE(copied.copied());
      EXPECT_TRUE(same_results(evaluate(v, ctx, b, var, &copied), one));
      const std::string from_copy =
          test::run_error_of(
              [&] { pr::zekgradient_cox(v, ctx, m, huge.view(), g.view(), var, &copied); }) +
          "\n" + test::run_error_of([&] {
            pr::zekhessian_cox(v, ctx, m, huge.view(), h.view(), m, var, &copied);
          });
      EXPECT_EQ(from_copy, alone);
    }

    // The incremental gradient on threads, in full and after the exposures of many records
    // changed (some to the code), against one thread's gradient on the changed Cox input.
    auto beta = vec(b);
    pr::incremental_gradient ig(v, beta.view(), var);
    Array<double, 1> gi("gi"), want("want");
    gi.allocate(m);
    want.allocate(m);
    const auto compare = [&] {
      ig.gradient(v, gi.view());
      v.nthreads = 1;
      // The full evaluation about the centre the incremental gradient keeps.
      const pr::risk_table about(v, cox_subjects(v, var), var, &ig.centre());
      pr::zekgradient_cox(v, ctx, m, beta.view(), want.view(), var, &about);
      v.nthreads = 4;
      for (int a = 1; a <= m; ++a) EXPECT_TRUE(same_bits(gi(a), want(a))) << a;
    };
    compare();
    for (int i = 1; i <= v.nmain; i += 5)
      for (int k = 1; k <= v.j_main(i); ++k)
        if (const int p = ig.place(i, k); p != 0) {
          const double x = k % 4 == 0 ? -100.0 : 0.5 * v.zs_common(i, k, 1) + 0.25;
          v.zs_common(i, k, 1) = x;
          ig.set_exposure(p, 1, x);
        }
    compare();
  }
}

// The incremental gradient against the direct one on the Cox input as it stands: after exposures
// of records at failure times (the cases' among them) are set in both, and when a relative risk
// overflows, where both name the same record.
TEST(PropagatedLikelihood, IncrementalGradientFollowsTheCoxInput) {
  const cox_variant& var = new_::profile().cox;
  std::mt19937_64 rng(11);
  const design d{"two exposures", &new_::profile(), 2, 1, 0, 0};
  auto c = random_data(rng, d, 40, var);
  variable& v = c->v;
  const int m = 3;
  pr::context ctx;
  auto beta = vec({0.2, -0.3, 0.4});
  pr::incremental_gradient ig(v, beta.view(), var);
  // The full evaluation about the centre the incremental gradient keeps.
  auto direct = [&](Array<double, 1>& b) {
    Array<double, 1> g("g");
    g.allocate(m);
    const pr::risk_table about(v, cox_subjects(v, var), var, &ig.centre());
    pr::zekgradient_cox(v, ctx, m, b.view(), g.view(), var, &about);
    return g;
  };
  Array<double, 1> g("g");
  g.allocate(m);
  auto expect_same = [&](const char* when) {
    ig.gradient(v, g.view());
    Array<double, 1> want = direct(beta);
    for (int l = 1; l <= m; ++l)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(g(l)), std::bit_cast<std::uint64_t>(want(l)))
          << when << ", entry " << l;
  };
  expect_same("as built");
  int set = 0, cases = 0;
  for (int i = 1; i <= v.nmain; ++i)
    for (int k = 1; k <= v.j_main(i); ++k) {
      const int p = ig.place(i, k);
      if (p == 0 || (i + k) % 3 != 0) continue;
      const double x = v.zs_common(i, k, 1) * 1.5 + 0.25;
      v.zs_common(i, k, 1) = x;
      ig.set_exposure(p, 1, x);
      ++set;
      if (k == v.j_main(i) && v.del_main(i) == 1.0) ++cases;
    }
  ASSERT_GT(set, 5);
  ASSERT_GT(cases, 0);
  expect_same("after exposures were set");

  // Every event of one tie group coded through the incremental state, then one of them measured
  // again: the group's count follows its events' exposures as the definition counts them, about
  // the centre the incremental gradient keeps.
  literal_propagation lit(v, var);
  lit.about(ig.centre());
  const auto expect_definition = [&](const char* when) {
    expect_same(when);
    double f = 0.0;
    std::vector<double> g_lit;
    lit.first(m, v.nmain, {0.2, -0.3, 0.4}, identity(m), f, g_lit);
    for (int l = 1; l <= m; ++l)
      EXPECT_TRUE(same_bits(g(l), -g_lit[static_cast<std::size_t>(l - 1)])) << when << ", " << l;
  };
  int group = 0;
  for (int q = 1; q <= v.ndist && group == 0; ++q)
    for (int j = v.ilow(q); j <= v.iup(q) && v.evcnt(q) >= 2.0; ++j)
      if (v.del_main(j) == 1.0 && v.zs_common(j, v.j_main(j), 1) != -100.0) group = q;
  ASSERT_NE(group, 0);
  int again = 0;
  for (int j = v.ilow(group); j <= v.iup(group); ++j) {
    if (v.del_main(j) != 1.0) continue;
    const int k = v.j_main(j), p = ig.place(j, k);
    ASSERT_NE(p, 0);
    if (v.zs_common(j, k, 1) != -100.0) again = j;
    v.zs_common(j, k, 1) = -100.0;
    ig.set_exposure(p, 1, -100.0);
  }
  ASSERT_NE(again, 0);
  expect_definition("every event of a group coded");
  v.zs_common(again, v.j_main(again), 1) = 0.625;
  ig.set_exposure(ig.place(again, v.j_main(again)), 1, 0.625);
  expect_definition("one of them measured again");

  // A record whose exposure overflows its relative risk: both evaluations name it.
  int oi = 0, ok = 0;
  for (int i = v.nmain; i >= 1 && oi == 0; --i)
    for (int k = 1; k <= v.j_main(i); ++k)
      if (ig.place(i, k) != 0) {
        oi = i;
        ok = k;
        break;
      }
  ASSERT_NE(oi, 0);
  v.zs_common(oi, ok, 1) = 5000.0;
  ig.set_exposure(ig.place(oi, ok), 1, 5000.0);
  auto overflow_text = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const cox_overflow& e) {
      return std::string(e.what());
    }
    return std::string("no overflow");
  };
  const std::string want = overflow_text([&] { direct(beta); });
  EXPECT_NE(want.find("record " + std::to_string(ok) + " "), std::string::npos) << want;
  EXPECT_EQ(overflow_text([&] { ig.gradient(v, g.view()); }), want);
}

// Branches of the incremental gradient against the direct gradient on the Cox input with the
// branch's changes (both exposures of every record at a failure time, the cases' and the code among
// them, one record's twice; in subject order, as the programs hand them over, and more than a
// branch keeps before it walks), with the state left as it was; and the branches that cannot tell,
// that are stale or that overflow.
TEST(PropagatedLikelihood, IncrementalGradientBranches) {
  const cox_variant& var = new_::profile().cox;
  std::mt19937_64 rng(17);
  const design d{"two exposures", &new_::profile(), 2, 1, 0, 0};
  auto c = random_data(rng, d, 1500, var);
  variable& v = c->v;
  const int m = 3;
  pr::context ctx;
  auto beta = vec({0.2, -0.3, 0.4});
  pr::incremental_gradient ig(v, beta.view(), var);
  // The full evaluation about the centre the incremental gradient keeps.
  const auto direct = [&] {
    Array<double, 1> g("g");
    g.allocate(m);
    const pr::risk_table about(v, cox_subjects(v, var), var, &ig.centre());
    pr::zekgradient_cox(v, ctx, m, beta.view(), g.view(), var, &about);
    return g;
  };
  const auto expect_same = [&](const Array<double, 1>& got, const Array<double, 1>& want) {
    for (int l = 1; l <= m; ++l)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got(l)), std::bit_cast<std::uint64_t>(want(l))) << l;
  };
  Array<double, 1> g("g");
  g.allocate(m);
  {
    pr::incremental_gradient::branch early(ig, v);
    EXPECT_FALSE(ig.gradient(early, g.view())) << "no evaluation yet";
  }
  ig.gradient(v, g.view());
  const Array<double, 1> at_state = direct();

  struct change {
    int i, k, l;
    double x;
  };
  std::vector<change> changes;
  int cases = 0;
  for (int i = 1; i <= v.nmain; ++i)
    for (int k = 1; k <= v.j_main(i); ++k) {
      if (ig.place(i, k) == 0) continue;
      for (int l = 1; l <= 2; ++l) {
        const double x =
            changes.size() % 10 == 8 ? -100.0 : v.zs_common(i, k, l) * (1.0 + 0.1 * l) + 0.25;
        changes.push_back({i, k, l, x});
        if (changes.size() == 7) changes.push_back({i, k, l, 0.75});
      }
      cases += k == v.j_main(i) && v.del_main(i) == 1.0 ? 1 : 0;
    }
  ASSERT_GT(changes.size(), 2 * 4096u);
  ASSERT_GT(cases, 20);
  pr::incremental_gradient::branch b(ig, v);
  for (const change& ch : changes) b.set_exposure(ig.place(ch.i, ch.k), ch.l, ch.x);
  Array<double, 1> gb("gb");
  gb.allocate(m);
  ASSERT_TRUE(ig.gradient(b, gb.view()));
  RecordArray<double, 3> kept("kept");
  kept.copy_from(v.zs_common);
  for (const change& ch : changes) v.zs_common(ch.i, ch.k, ch.l) = ch.x;
  expect_same(gb, direct());
  v.zs_common.copy_from(kept);
  // The changes were dropped, and the state is as it was.
  ASSERT_TRUE(ig.gradient(b, gb.view()));
  expect_same(gb, at_state);
  ig.gradient(v, g.view());
  expect_same(g, at_state);

  // Changes out of order, an exposure set and not yet evaluated: the branch cannot tell. A branch
  // of the state before an evaluation stops the run.
  pr::incremental_gradient::branch backwards(ig, v);
  for (auto ch = changes.rbegin(); ch != changes.rend(); ++ch)
    backwards.set_exposure(ig.place(ch->i, ch->k), ch->l, ch->x);
  EXPECT_FALSE(ig.gradient(backwards, gb.view()));
  pr::incremental_gradient::branch stale(ig, v);
  ig.set_exposure(ig.place(changes[0].i, changes[0].k), changes[0].l,
                  v.zs_common(changes[0].i, changes[0].k, changes[0].l));
  pr::incremental_gradient::branch pending(ig, v);
  EXPECT_FALSE(ig.gradient(pending, gb.view()));
  ig.gradient(v, g.view());
  EXPECT_THROW(ig.gradient(stale, gb.view()), RunError);

  // A record whose exposure overflows its relative risk: the branch names it as the direct
  // evaluation does.
  const change& o = changes.back();
  pr::incremental_gradient::branch over(ig, v);
  over.set_exposure(ig.place(o.i, o.k), 1, 5000.0);
  std::string got = "no overflow", want = "no overflow";
  try {
    (void)ig.gradient(over, gb.view());
  } catch (const cox_overflow& e) {
    got = e.what();
  }
  v.zs_common(o.i, o.k, 1) = 5000.0;
  try {
    (void)direct();
  } catch (const cox_overflow& e) {
    want = e.what();
  }
  v.zs_common.copy_from(kept);
  EXPECT_NE(want, "no overflow");
  EXPECT_EQ(got, want);
}

// The direction limits stop the run with their texts, exit status 1.
TEST(PropagatedLikelihood, GuardsStopTheRun) {
  const cox_variant& var = new_::profile().cox;
  cox_data c({}, three_coded_subjects());
  c.prepare(var);
  const variable& v = c.v;
  pr::context ctx;
  const int m = 1;
  auto beta = vec({0.1});
  Array<double, 2> seed("seed");
  seed.allocate(m + 1, m);
  Array<double, 1> g("g");
  g.allocate(m + 1);
  Array<double, 2> gg("gg");
  gg.allocate(m + 1, m + 1);
  double f = 0.0;
  const pr::risk_table* const table = nullptr;
  const char* const g_text = "Parameter g_p_ is greater than g_pmax_";
  const char* const g__text = "Parameter g__p_ is greater than g__pmax_";
  const struct {
    const char* name;
    const char* text;
    std::function<void()> call;
  } cases[] = {
      {"g_zekcox_likelihood", g_text,
       [&] {
         pr::g_zekcox_likelihood(v, ctx, m + 1, m, beta.view(), seed.view(), f, g.view(), var,
                                 nullptr);
       }},
      {"g_zek_cum_cox", g_text,
       [&] {
         pr::g_zek_cum_cox(v, ctx, m + 1, v.nmain, v.nage_main, beta.view(), seed.view(), f,
                           g.view(), var, table);
       }},
      {"g_zekgradient_cox", "Parameter g__p_ is greater than g_pmax_",
       [&] {
         pr::g_zekgradient_cox(v, ctx, m + 1, m, beta.view(), seed.view(), g.view(), gg.view(), var,
                               nullptr);
       }},
      {"g_g_zekcox_likelihood, both too large", g__text,
       [&] {
         pr::g_g_zekcox_likelihood(v, ctx, m + 1, m + 1, m, beta.view(), seed.view(), seed.view(),
                                   f, g.view(), gg.view(), var, table);
       }},
      {"g_g_zekcox_likelihood, first order too large", g_text,
       [&] {
         pr::g_g_zekcox_likelihood(v, ctx, m, m + 1, m, beta.view(), seed.view(), seed.view(), f,
                                   g.view(), gg.view(), var, table);
       }},
      {"g_g_zek_cum_cox, both too large", g__text,
       [&] {
         pr::g_g_zek_cum_cox(v, ctx, m + 1, m + 1, v.nmain, v.nage_main, beta.view(), seed.view(),
                             seed.view(), f, g.view(), gg.view(), var, table);
       }},
      {"g_g_zek_cum_cox, first order too large", g_text,
       [&] {
         pr::g_g_zek_cum_cox(v, ctx, m, m + 1, v.nmain, v.nage_main, beta.view(), seed.view(),
                             seed.view(), f, g.view(), gg.view(), var, table);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string message = test::run_error_of(k.call);
    EXPECT_EQ(message.rfind(k.text, 0), 0u) << message;
    // The run frame turns it into exit status 1, with the text on standard error.
    std::ostringstream err;
    std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
    // The run frame checks its data directory before the run: one that exists and can be written.
    test::TempDir dir;
    std::string arg0 = "zek_new", arg1 = dir.path(), arg2 = "id";
    char* argv[] = {arg0.data(), arg1.data(), arg2.data()};
    const int status = run_program("zek_new", {}, 3, argv, [&](const run_identity&) { k.call(); });
    std::cerr.rdbuf(old);
    EXPECT_EQ(status, kExitError);
    EXPECT_NE(err.str().find(k.text), std::string::npos) << err.str();
  }
  // At the limit every routine runs.
  EXPECT_EQ(test::run_error_of([&] {
              pr::g_g_zekcox_likelihood(v, ctx, m, m, m, beta.view(), seed.view(), seed.view(), f,
                                        g.view(), gg.view(), var, table);
            }),
            "");
}

// Two data models in one process, each with its context, evaluated in turn: every evaluation gives
// the bits of a fresh context; a context moved from one model to the other resizes and does too.
TEST(PropagatedLikelihood, TwoDataModelsInOneProcess) {
  std::mt19937_64 rng(31);
  const cox_variant& var_new = new_::profile().cox;
  const cox_variant& var_tv = timevarying::profile().cox;
  const auto a = random_data(rng, designs[0], 25, var_new);
  const auto b = random_data(rng, designs[2], 60, var_tv);
  const std::vector<double> ba = {0.3}, bb = {0.1, -0.2, 0.3};
  pr::context fresh_a, fresh_b;
  const entry_results ra = evaluate(a->v, fresh_a, ba, var_new);
  const entry_results rb = evaluate(b->v, fresh_b, bb, var_tv);
  pr::context ctx_a, ctx_b, shared;
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(same_results(evaluate(a->v, ctx_a, ba, var_new), ra));
    EXPECT_TRUE(same_results(evaluate(b->v, ctx_b, bb, var_tv), rb));
    EXPECT_TRUE(same_results(evaluate(b->v, shared, bb, var_tv), rb));
    EXPECT_TRUE(same_results(evaluate(a->v, shared, ba, var_new), ra));
  }
}

}  // namespace
}  // namespace zek
