#include "variance/score2zek.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "calibration/risk_set_groups.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_new/profile.hpp"
#include "tests/cox/cox_support.hpp"

namespace zek {
namespace {

using test::ConsoleCapture;
using test::cox_data;
using test::test_design;
using test::test_subject;

// The middle term as its defining loops give it: relative risks of every subject at every failure
// time, risk-set sums over the subjects, compensators over (subject, failure time) pairs, then
// the residuals of the cases by tie group and of the censored subjects. A case whose last record
// is coded is no case (its residual is a censored subject's), and a failure time whose every case
// is so has no compensator terms. Each column about its centre, the plain mean over the subjects'
// last records without the code in subject order; the floor acts on the sums about it.
std::vector<double> direct_middle_term(const variable& v, const std::vector<double>& bval) {
  const int nex = v.nex, ncovm = v.ncovm, nd = nex + ncovm, n = v.nmain_new, nfa = v.nfa;
  auto at = [](int i, int j, int ld) { return static_cast<std::size_t>((j - 1) * ld + (i - 1)); };
  auto coded_case = [&](int i) {
    return v.del_main(i) == 1.0 && v.zshat_depmain(i, v.j_main(i), 1) == -100.0;
  };
  std::vector<double> events(static_cast<std::size_t>(nfa + 1), 0.0);
  for (int g = 1; g <= v.ndist; ++g)
    for (int j = 1; j <= nfa; ++j)
      if (v.evcnt(g) != 0.0 && v.t_main(v.ilow(g)) == v.tf(j)) {
        double e = v.evcnt(g);
        for (int i = v.ilow(g); i <= v.iup(g); ++i) e -= coded_case(i) ? 1.0 : 0.0;
        events[static_cast<std::size_t>(j)] = e;
      }
  const auto value = [&](int i, int r, int k) {
    return k <= nex ? v.zshat_depmain(i, r, k) : v.covar_main(i, r, v.ncove + k - nex);
  };
  std::vector<double> centre(static_cast<std::size_t>(nd), 0.0);
  double count = 0.0;
  for (int i = 1; i <= n; ++i)
    if (const int r = v.j_main(i); r >= 1 && v.zshat_depmain(i, r, 1) != -100.0) {
      count = count + 1.0;
      for (int k = 1; k <= nd; ++k) centre[static_cast<std::size_t>(k - 1)] += value(i, r, k);
    }
  for (int k = 0; k < nd && count > 0.0; ++k) centre[static_cast<std::size_t>(k)] /= count;
  std::vector<double> rrf1(static_cast<std::size_t>(n * (nfa + 1)), 0.0);
  std::vector<std::vector<double>> rrf2(static_cast<std::size_t>(nd),
                                        std::vector<double>(rrf1.size(), 0.0));
  for (int j = 1; j <= nfa; ++j)
    for (int i = v.ry_main(j); i <= n; ++i)
      for (int r = 1; r <= v.j_main(i); ++r)
        if (v.age_main(i, r) == v.tf(j) && v.zshat_depmain(i, r, 1) != -100.0) {
          std::vector<double> z;
          for (int k = 1; k <= nd; ++k) z.push_back(value(i, r, k) - centre[static_cast<std::size_t>(k - 1)]);
          double temp = 0.0;
          for (int k = 0; k < nd; ++k)
            temp = temp + bval[static_cast<std::size_t>(k)] * z[static_cast<std::size_t>(k)];
          rrf1[at(i, j, n)] = std::exp(temp);
          for (int k = 0; k < nd; ++k)
            rrf2[static_cast<std::size_t>(k)][at(i, j, n)] =
                rrf1[at(i, j, n)] * z[static_cast<std::size_t>(k)];
        }
  std::vector<double> s0(static_cast<std::size_t>(nfa + 1), 0.0), s0a(s0.size(), 0.0);
  std::vector<std::vector<double>> s1(static_cast<std::size_t>(nd), s0);
  for (int j = 1; j <= nfa; ++j)
    for (int i = v.ry_main(j); i <= n; ++i)
      if (rrf1[at(i, j, n)] != 0.0) {
        s0[static_cast<std::size_t>(j)] += rrf1[at(i, j, n)];
        for (int k = 0; k < nd; ++k)
          s1[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] +=
              rrf2[static_cast<std::size_t>(k)][at(i, j, n)];
      }
  std::vector<std::vector<double>> ss2(static_cast<std::size_t>(nd),
                                       std::vector<double>(static_cast<std::size_t>(n + 1), 0.0));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= nfa; ++j)
      if (rrf1[at(i, j, n)] != 0.0) {
        const auto J = static_cast<std::size_t>(j);
        s0a[J] = s0[J] > 1.0e-8 ? s0[J] : 1.0e-8;
        if (v.t_main(i) >= v.tf(j) && events[J] != 0.0)
          for (int k = 0; k < nd; ++k) {
            const auto K = static_cast<std::size_t>(k);
            const double q = rrf2[K][at(i, j, n)] / rrf1[at(i, j, n)] - s1[K][J] / s0a[J];
            ss2[K][static_cast<std::size_t>(i)] +=
                (rrf1[at(i, j, n)] * q) / (static_cast<double>(v.nmain) * s0a[J]);
          }
      }
  std::vector<double> fval(static_cast<std::size_t>(nd * nd), 0.0),
      ftmp(static_cast<std::size_t>(nd));
  auto add = [&] {
    for (int a = 0; a < nd; ++a)
      for (int b = 0; b < nd; ++b)
        fval[static_cast<std::size_t>(b * nd + a)] +=
            ftmp[static_cast<std::size_t>(a)] * ftmp[static_cast<std::size_t>(b)];
  };
  for (int g = 1; g <= v.ndist; ++g) {
    if (v.evcnt(g) == 0.0) continue;
    int indk = 0;
    for (int j = 1; j <= nfa; ++j)
      if (v.t_main(v.ilow(g)) == v.tf(j)) indk = j;
    for (int i = v.ilow(g); i <= v.iup(g); ++i)
      if (rrf1[at(i, indk, n)] != 0.0 && v.del_main(i) == 1.0 && !coded_case(i)) {
        for (int k = 0; k < nd; ++k) {
          const auto K = static_cast<std::size_t>(k);
          ftmp[K] = (rrf2[K][at(i, indk, n)] / rrf1[at(i, indk, n)] -
                     ss2[K][static_cast<std::size_t>(i)]) -
                    s1[K][static_cast<std::size_t>(indk)] / s0a[static_cast<std::size_t>(indk)];
        }
        add();
      }
  }
  for (int i = 1; i <= n; ++i)
    if (v.del_main(i) == 0.0 || coded_case(i)) {
      for (int k = 0; k < nd; ++k)
        ftmp[static_cast<std::size_t>(k)] =
            -ss2[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
      add();
    }
  return fval;
}

// The calibrated exposures are the Cox input's, and the first-at-risk index is the calibration's.
void as_corrected_fit(cox_data& d) {
  d.prepare();
  d.v.zshat_depmain.copy_from(d.v.zs_depmain);
  first_at_risk(d.v.t_main, d.v.nmain_new, d.v.tf, d.v.nfa, d.v.ry_main);
}

TEST(Score2zek, WorkedExample) {
  test_design des;
  des.nex = 1;
  cox_data d(des, {{1, {1.0}, {{1.0}}, 1.0}, {2, {1.0, 2.0}, {{0.0}, {0.0}}, 0.0}});
  as_corrected_fit(d);
  Array<double, 1> b("b");
  Array<double, 2> c("c");
  b.allocate(1);
  c.allocate(1, 1);
  ConsoleCapture out;
  score2zek(d.v, b.view(), c.view(), abmon::profile().cox, abmon::profile().variance);
  EXPECT_EQ(c(1, 1), 0.15625);
  EXPECT_EQ(out.lines(), (std::vector<std::string>{" IN score2zek", " nd= 1", " nex= 1",
                                                   " ncovm= 0", " ftmp= 0.125", " End score2zek"}));
}

// A case whose last record is coded is no case: it is out of its failure time's events with its
// record, its residual is minus its compensator, and a failure time left without an event adds no
// compensator. nex = 1, beta = 0, nmain = 4: subject 1 fails at 1 (exposure 1); subject 2 is
// censored at 2 (exposures 0 at 1, 3 at 2); subject 3 fails at 2 (exposure 2 at 1, coded at 2);
// subject 4 is censored at 2 (exposure 0). Failure time 1 holds subjects 1, 2, 3 (S0 = 3, mean
// 1): compensators (z - 1) / 12, that is 0, -1/12, 1/12. Failure time 2 has no event. Residuals:
// 0 (the case), 1/12, -1/12 (the coded case, as censored), 0; C = 2/144. Counting the coded event
// would add failure time 2's compensators (3/16 and -3/16 to subjects 2 and 4) and drop subject
// 3's residual: C = 106/2304.
TEST(Score2zek, CodedCaseIsNoEvent) {
  test_design des;
  des.nex = 1;
  cox_data d(des, {{1, {1.0}, {{1.0}}, 1.0},
                   {2, {1.0, 2.0}, {{0.0}, {3.0}}, 0.0},
                   {3, {1.0, 2.0}, {{2.0}, {-100.0}}, 1.0},
                   {4, {2.0}, {{0.0}}, 0.0}});
  as_corrected_fit(d);
  ASSERT_EQ(d.v.nfa, 2);
  Array<double, 1> b("b");
  Array<double, 2> c("c");
  b.allocate(1);
  c.allocate(1, 1);
  variance_variant quiet;
  quiet.diagnostics = false;
  for (const cox_variant* var : {&abmon::profile().cox, &new_::profile().cox}) {
    score2zek(d.v, b.view(), c.view(), *var, quiet);
    EXPECT_NEAR(c(1, 1), 2.0 / 144.0, 1e-16);
    EXPECT_EQ(c(1, 1), direct_middle_term(d.v, {0.0})[0]);
  }
}

// Duplicate ages at one failure time (the later record counts), records carrying -100.0, tied
// events, event indicators of 2.0, censored subjects without records at failure times, covariate
// columns that enter only the error model or only the Cox model; on one thread and on several.
TEST(Score2zek, BitIdenticalToTheDefiningLoops) {
  for (int seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(static_cast<unsigned>(seed));
    test_design des;
    des.nex = 1 + seed % 2;
    des.ncove = seed % 3 == 0 ? 1 : 0;
    des.ncovm = 1;
    des.ncovem = seed % 2;
    const int nx = des.nex + des.ncove + des.ncovm + des.ncovem;
    auto subjects = test::random_cohort(rng, 60, nx);
    for (auto& s : subjects) {
      if (s.event == 1.0 && rng() % 9 == 0) s.event = 2.0;
      for (auto& x : s.x)
        if (rng() % 11 == 0) x[0] = -100.0;
    }
    cox_data d(des, subjects);
    as_corrected_fit(d);
    const int nd = d.v.nex + d.v.ncovm;
    Array<double, 1> b("b");
    Array<double, 2> c("c");
    b.allocate(nd);
    c.allocate(nd, nd);
    std::vector<double> bv;
    for (int k = 1; k <= nd; ++k) bv.push_back(b(k) = 0.01 * (k % 3) - 0.003 * k);
    variance_variant quiet;
    quiet.diagnostics = false;
    const auto want = direct_middle_term(d.v, bv);
    // On one thread, and on four in rounds of parts of a few subjects each.
    for (const int threads : {1, 4}) {
      d.v.nthreads = threads;
      score2zek(d.v, b.view(), c.view(), abmon::profile().cox, quiet, threads == 1 ? 8192 : 3);
      for (int a = 1; a <= nd; ++a)
        for (int k = 1; k <= nd; ++k) {
          EXPECT_EQ(c(a, k), want[static_cast<std::size_t>((k - 1) * nd + (a - 1))])
              << seed << " on " << threads;
          EXPECT_EQ(c(a, k), c(k, a));
        }
      EXPECT_GT(c(1, 1), 0.0);
    }
  }
}

// The compensator divides by the declared number of subjects, not by the number the analysis
// kept. The worked example with a third subject that the analysis filter dropped (its records
// never enter): nmain = 3 makes ss2 = 1/12 and -1/12, the case residual 5/12 and the censored one
// 1/12, so C = 26/144 = 13/72 (with the kept count 2 it would be 0.15625).
TEST(Score2zek, CompensatorDividesByTheDeclaredSubjectCount) {
  test_design des;
  des.nex = 1;
  cox_data d(des, {{1, {1.0}, {{1.0}}, 1.0},
                   {2, {1.0, 2.0}, {{0.0}, {0.0}}, 0.0},
                   {3, {1.0, 3.0}, {{5.0}, {5.0}}, 0.0}});
  d.prepare();
  ASSERT_EQ(d.v.sub_id_main(3), 3);  // the latest exit: compacted away by the filter
  d.v.nmain_new = 2;
  d.v.zshat_depmain.copy_from(d.v.zs_depmain);
  first_at_risk(d.v.t_main, d.v.nmain_new, d.v.tf, d.v.nfa, d.v.ry_main);
  Array<double, 1> b("b");
  Array<double, 2> c("c");
  b.allocate(1);
  c.allocate(1, 1);
  ConsoleCapture out;
  score2zek(d.v, b.view(), c.view(), abmon::profile().cox, abmon::profile().variance);
  EXPECT_NEAR(c(1, 1), 13.0 / 72.0, 1e-16);
  EXPECT_EQ(out.lines()[4], " ftmp= 0.08333333333333333");
}

// Where the relative risks are tiny, the risk-set sum S0 is replaced by 1e-8 wherever it divides
// when it does not exceed 1e-8, and is used as it is above. Two subjects: a case at failure time
// 1 with exposure 1, and a censored subject with exposure 1.1 at that time; with S0a = max(S0,
// 1e-8) and m = S1/S0a the residuals are, written out, W1 = (1 - ss2_1) - m and W2 = -ss2_2,
// ss2_i = rr_i (z_i - m) / (nmain S0a). The sums are taken about the exposures' centre: a third
// subject, a case alone at failure time 2 with the exposure -(1 + 1.1), holds it at 0 (its own
// residual is 0 up to rounding).
TEST(Score2zek, RiskSetSumFloorOfOneHundredMillionth) {
  const struct {
    double b;
    bool floored;  // S0 below the floor
  } cases[] = {{-19.0, true}, {-17.0, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE("b = " + std::to_string(k.b));
    test_design des;
    des.nex = 1;
    cox_data d(des, {{1, {1.0}, {{1.0}}, 1.0}, {2, {1.0}, {{1.1}}, 0.0}, {3, {2.0}, {{-(1.0 + 1.1)}}, 1.0}});
    as_corrected_fit(d);
    Array<double, 1> b("b");
    Array<double, 2> c("c");
    b.allocate(1);
    c.allocate(1, 1);
    b(1) = k.b;
    variance_variant quiet;
    quiet.diagnostics = false;
    score2zek(d.v, b.view(), c.view(), abmon::profile().cox, quiet);

    const double z1 = 1.0, z2 = 1.1, rr1 = std::exp(k.b * z1), rr2 = std::exp(k.b * z2);
    const double s0 = rr1 + rr2;
    ASSERT_EQ(s0 < 1.0e-8, k.floored);
    ASSERT_LT(s0, 1.0e-6);
    const double s0a = std::max(s0, 1.0e-8), m = (rr1 * z1 + rr2 * z2) / s0a;
    const double ss2_1 = rr1 * (z1 - m) / (3.0 * s0a), ss2_2 = rr2 * (z2 - m) / (3.0 * s0a);
    const double w1 = (z1 - ss2_1) - m, w2 = -ss2_2;
    EXPECT_NEAR(c(1, 1), w1 * w1 + w2 * w2, 1e-12 * (w1 * w1 + w2 * w2));
  }
}

TEST(Score2zek, NoEventGivesZero) {
  test_design des;
  cox_data d(des, {{1, {1.0, 2.0}, {{1.0}, {2.0}}, 0.0}, {2, {1.0}, {{3.0}}, 0.0}});
  as_corrected_fit(d);
  ASSERT_EQ(d.v.nfa, 0);
  Array<double, 1> b("b");
  Array<double, 2> c("c");
  b.allocate(1);
  c.allocate(1, 1);
  c(1, 1) = 9.0;
  ConsoleCapture out;
  score2zek(d.v, b.view(), c.view(), abmon::profile().cox, abmon::profile().variance);
  EXPECT_EQ(c(1, 1), 0.0);
}

}  // namespace
}  // namespace zek
