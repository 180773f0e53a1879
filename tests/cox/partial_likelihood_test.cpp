#include "cox/partial_likelihood.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "data_model/error.hpp"
#include "cox/incremental_score.hpp"
#include "cox/propagated_likelihood.hpp"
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
using test::test_subject;

using test::vec;

using test::same_bits;

// The three-subject example at beta = 0 and 0.5, through the wrappers with their echo.
TEST(PartialLikelihood, ThreeSubjectExample) {
  cox_data c({}, test::three_subjects());
  c.prepare();
  const variable& v = c.v;
  ConsoleCapture out;
  const struct {
    double beta, loglik, score, info;
  } cases[] = {{0.0, -std::log(3.0) - std::log(2.0), 1.0 / 3.0, 11.0 / 9.0},
               {0.5, -1.771282, -0.229421, 0.964997}};
  for (const auto& k : cases) {
    auto b = vec({k.beta});
    double f = 0.0;
    Array<double, 1> g("g");
    g.allocate(1);
    Array<double, 2> h("h");
    h.allocate(1, 1);
    zekcox_likelihood(v, 1, b.view(), f, abmon::profile().cox);
    zekgradient_cox(v, 1, b.view(), g.view(), abmon::profile().cox);
    zekhessian_cox(v, 1, b.view(), h.view(), 1, abmon::profile().cox);
    EXPECT_NEAR(f, -k.loglik, 5e-7);
    EXPECT_NEAR(g(1), -k.score, 5e-7);
    EXPECT_NEAR(h(1, 1), k.info, 5e-7);
  }
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0].substr(0, 18), " -2Log L= 3.583518");
  EXPECT_EQ(lines[1], " betval= 0");
  EXPECT_EQ(lines[2], " ");
  EXPECT_EQ(lines[3].substr(0, 20), " Gradient= -0.333333");
  EXPECT_EQ(lines[4].substr(0, 18), " hessian= 1.222222");
  EXPECT_EQ(lines[6], " betval= 0.5");
}

// The fast evaluation against the definitions on random cohorts: every value bit for bit.
TEST(PartialLikelihood, BitIdenticalToTheDefinitionOnRandomCohorts) {
  std::mt19937_64 rng(2024);
  const struct {
    const program_profile& program;
    int nex, ncovm, ncove, ncovem;
  } designs[] = {
      {abmon::profile(), 1, 0, 0, 0},
      {abmon::profile(), 2, 1, 1, 1},
      {abmon::profile(), 1, 2, 0, 0},
      {abmon::profile(), 2, 3, 0, 0},  // beyond the dimensions with a kernel of their own
      {new_::profile(), 2, 1, 0, 0},
      {timevarying::profile(), 1, 1, 1, 0}};
  int compared = 0;
  for (const auto& d : designs) {
    const cox_variant& var = d.program.cox;
    for (int rep = 0; rep < 12; ++rep) {
      test::test_design td;
      td.nex = d.nex;
      td.ncovm = d.ncovm;
      td.ncove = d.ncove;
      td.ncovem = d.ncovem;
      const int nx = d.nex + d.ncovm + d.ncove + d.ncovem;
      // The last cohort spans several blocks of the packed evaluation.
      cox_data c(td, test::random_cohort(rng, rep == 11 ? 250 : 5 + rep * 4, nx));
      c.prepare(var);
      variable& v = c.v;
      // Some records, an event's last record among them, carry the code; so do all the events
      // of one tie group.
      if (var.skips_missing_code) {
        for (int i = 1; i <= v.nmain; i += 3) v.zs_common(i, v.j_main(i), 1) = -100.0;
        if (rep >= 6) {
          ASSERT_NE(test::code_every_event_of_a_group(v), 0);
        }
      }
      const int nmax = cox_subjects(v, var) - (rep % 3 == 2 ? 1 : 0);  // also a leading subset
      direct_cox ref(v, nmax, var);
      const int m = ref.m;
      risk_sets rs(v, nmax, v.nage_main, var);
      if (rep == 11) {
        ASSERT_GT(rs.records(), 2 * 256);
      }
      for (int trial = 0; trial < 3; ++trial) {
        std::vector<double> b;
        for (int l = 0; l < m; ++l)
          b.push_back(trial == 0 ? 0.0 : (static_cast<double>(rng() % 2001) - 1000.0) / 700.0);
        auto beta = vec(b);
        const double f = rs.log_likelihood(m, beta.view());
        ASSERT_TRUE(same_bits(f, ref.loglik(b))) << f << " vs " << ref.loglik(b);
        Array<double, 1> u("u");
        u.allocate(m);
        rs.score(m, beta.view(), u.view());
        const auto uref = ref.score(b);
        for (int l = 1; l <= m; ++l)
          ASSERT_TRUE(same_bits(u(l), uref[static_cast<std::size_t>(l - 1)]));
        Array<double, 2> h("h");
        h.allocate(m, m);
        rs.information(m, beta.view(), h.view());
        const auto href = ref.information(b);
        for (int a = 1; a <= m; ++a)
          for (int e = 1; e <= m; ++e) {
            ASSERT_TRUE(same_bits(h(a, e), href[static_cast<std::size_t>((e - 1) * m + a - 1)]));
            ASSERT_TRUE(same_bits(h(a, e), h(e, a)));
          }
        // Evaluated straight from the Cox input (the routines that stand alone): the same bits.
        double f2 = 0.0;
        zek_cum_cox(v, nmax, v.nage_main, m, beta.view(), f2, var);
        ASSERT_TRUE(same_bits(f, f2));
        Array<double, 1> u2("u2");
        u2.allocate(m);
        g_zek_cum_cox(v, nmax, v.nage_main, m, beta.view(), u2.view(), var);
        Array<double, 2> h2("h2");
        h2.allocate(m, m);
        g_g_zek_cum_cox(v, nmax, v.nage_main, m, beta.view(), h2.view(), var);
        for (int a = 1; a <= m; ++a) {
          ASSERT_TRUE(same_bits(u(a), u2(a)));
          for (int e = 1; e <= m; ++e) ASSERT_TRUE(same_bits(h(a, e), h2(a, e)));
        }
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 6 * 12 * 3);
}

// Independent truth for the derivatives: central differences of log L and of the score.
TEST(PartialLikelihood, DerivativesMatchFiniteDifferences) {
  std::mt19937_64 rng(99);
  test::test_design td;
  td.nex = 2;
  td.ncovm = 1;
  cox_data c(td, test::random_cohort(rng, 40, 3));
  c.prepare();
  risk_sets rs(c.v, c.v.nmain, c.v.nage_main, abmon::profile().cox);
  const int m = 3;
  const std::vector<double> b0 = {0.3, -0.4, 0.2};
  auto beta = vec(b0);
  Array<double, 1> u("u");
  u.allocate(m);
  Array<double, 2> h("h");
  h.allocate(m, m);
  rs.score(m, beta.view(), u.view());
  rs.information(m, beta.view(), h.view());
  const double step = 1e-5;
  for (int l = 1; l <= m; ++l) {
    auto bp = vec(b0), bm = vec(b0);
    bp(l) += step;
    bm(l) -= step;
    const double d =
        (rs.log_likelihood(m, bp.view()) - rs.log_likelihood(m, bm.view())) / (2 * step);
    EXPECT_NEAR(u(l), d, 1e-6 * (1 + std::fabs(d)));
    Array<double, 1> up("up"), um("um");
    up.allocate(m);
    um.allocate(m);
    rs.score(m, bp.view(), up.view());
    rs.score(m, bm.view(), um.view());
    for (int a = 1; a <= m; ++a)
      EXPECT_NEAR(h(a, l), -(up(a) - um(a)) / (2 * step), 1e-6 * (1 + std::fabs(h(a, l))));
  }
}

// Independent truth for the missing code: a coded record is in no risk set, and a case whose last
// record is coded is no event, so a cohort with coded records weighs as the same cohort with those
// records gone from the data (a subject then ends censored at its record before, or leaves the
// study). The cohort with the codes through zek_new's and zek_timevarying's routines, hand-derived
// and propagated, against the cohort without them through zek_abmon's, which know no code: the
// same value, score and information up to the rounding of sums over subjects in another order.
// Among the codes: cases' last records, first records, every record of a case, and every case of
// one exit time (a failure time left without an event).
TEST(PartialLikelihood, CodedRecordsWeighAsRecordsThatAreNotThere) {
  std::mt19937_64 rng(4242);
  test::test_design td;
  td.nex = 2;
  td.ncovm = 1;
  auto subjects = test::random_cohort(rng, 120, 3);
  double coded_exit = -1.0;
  int all_coded = 0;
  for (std::size_t q = 0; q < subjects.size(); ++q) {
    test_subject& t = subjects[q];
    if (t.event == 1.0 && coded_exit < 0.0) coded_exit = t.age.back();
    if (q % 4 == 1) t.x.back()[0] = -100.0;
    if (q % 7 == 3) t.x.front()[0] = -100.0;
    if (t.event == 1.0 && t.age.back() == coded_exit) t.x.back()[0] = -100.0;
    if (t.event == 1.0 && t.age.size() > 1 && all_coded == 0 && q % 4 != 1) {
      for (auto& x : t.x) x[0] = -100.0;
      all_coded = t.id;
    }
  }
  ASSERT_NE(all_coded, 0);
  std::vector<test_subject> without;
  for (const test_subject& t : subjects) {
    test_subject w{t.id, {}, {}, 0.0};
    for (std::size_t k = 0; k < t.age.size(); ++k)
      if (t.x[k][0] != -100.0) {
        w.age.push_back(t.age[k]);
        w.x.push_back(t.x[k]);
      }
    if (w.age.empty()) continue;
    w.event = t.x.back()[0] != -100.0 ? t.event : 0.0;
    without.push_back(w);
  }
  cox_data bare(td, without);
  const cox_variant& plain = abmon::profile().cox;
  bare.prepare(plain);
  const risk_sets truth(bare.v, bare.v.nmain, bare.v.nage_main, plain);
  const int m = 3;
  for (const cox_variant* var : {&new_::profile().cox, &timevarying::profile().cox}) {
    cox_data c(td, subjects);
    c.prepare(*var);
    const variable& v = c.v;
    ASSERT_EQ(cox_dimension(v, *var), m);
    ASSERT_GT(v.nfa, bare.v.nfa);  // a failure time whose every event is coded
    const risk_sets rs(v, v.nmain, v.nage_main, *var);
    propagated::context ctx;
    for (const std::vector<double>& b :
         {std::vector<double>{0.0, 0.0, 0.0}, std::vector<double>{0.4, -0.3, 0.25}}) {
      auto beta = vec(b);
      const auto near = [](double x, double want) {
        EXPECT_NEAR(x, want, 1e-11 * (1.0 + std::fabs(want)));
      };
      const double want = truth.log_likelihood(m, beta.view());
      near(rs.log_likelihood(m, beta.view()), want);
      double f = 0.0;
      propagated::zekcox_likelihood(v, ctx, m, beta.view(), f, *var, nullptr);
      near(-f, want);
      Array<double, 1> u("u"), u_truth("u_truth"), g("g");
      u.allocate(m);
      u_truth.allocate(m);
      g.allocate(m);
      truth.score(m, beta.view(), u_truth.view());
      rs.score(m, beta.view(), u.view());
      propagated::zekgradient_cox(v, ctx, m, beta.view(), g.view(), *var, nullptr);
      Array<double, 2> h("h"), h_truth("h_truth"), hp("hp");
      h.allocate(m, m);
      h_truth.allocate(m, m);
      hp.allocate(m, m);
      truth.information(m, beta.view(), h_truth.view());
      rs.information(m, beta.view(), h.view());
      propagated::zekhessian_cox(v, ctx, m, beta.view(), hp.view(), m, *var, nullptr);
      for (int a = 1; a <= m; ++a) {
        near(u(a), u_truth(a));
        near(-g(a), u_truth(a));
        for (int e = 1; e <= m; ++e) {
          near(h(a, e), h_truth(a, e));
          near(hp(a, e), h_truth(a, e));
        }
      }
    }
  }
}

TEST(PartialLikelihood, EdgeCases) {
  ConsoleCapture quiet;
  // No events: log L, score and information all 0.
  {
    cox_data c({}, {{1, {1.0, 2.0}, {{1.0}, {2.0}}, 0.0}, {2, {2.0}, {{0.5}}, 0.0}});
    c.prepare();
    risk_sets rs(c.v, 2, c.v.nage_main, abmon::profile().cox);
    auto b = vec({0.7});
    Array<double, 1> u("u");
    u.allocate(1);
    Array<double, 2> h("h");
    h.allocate(1, 1);
    rs.score(1, b.view(), u.view());
    rs.information(1, b.view(), h.view());
    EXPECT_EQ(rs.log_likelihood(1, b.view()), 0.0);
    EXPECT_EQ(u(1), 0.0);
    EXPECT_EQ(h(1, 1), 0.0);
  }
  // The floors act on the sums about the column's centre, the mean over the records at failure
  // times: each cohort below has a second failure time whose record holds that centre at 0, so a
  // record's value is its value about the centre.
  //
  // A subject whose exit is later than a failure time but with no record at it is not at risk;
  // a risk set of one record with relative risk 1e-5: the information adds 0.99 z^2, not 0 (the
  // risk set of the second failure time, its one record with relative risk 1e5, adds 0).
  {
    const double z = 2.0, beta = std::log(1e-5) / z;
    cox_data c({}, {{1, {1.0}, {{z}}, 1.0},
                    {2, {0.0, 2.0}, {{5.0}, {5.0}}, 0.0},
                    {3, {3.0}, {{-z}}, 1.0}});
    c.prepare();
    risk_sets rs(c.v, 3, c.v.nage_main, abmon::profile().cox);
    ASSERT_EQ(rs.centre()(1), 0.0);
    auto b = vec({beta});
    Array<double, 2> h("h");
    h.allocate(1, 1);
    rs.information(1, b.view(), h.view());
    EXPECT_NEAR(h(1, 1), 0.99 * z * z, 1e-9);
    EXPECT_NEAR(rs.log_likelihood(1, b.view()),
                beta * z - std::log(1e-5) + (-beta * z - std::log(1e5)), 1e-9);
  }
  // A risk set whose sum is below the floor: each event adds log(1e-8) to minus log L (the second
  // failure time's one record adds 0).
  {
    cox_data c({}, {{1, {1.0}, {{-1.0}}, 1.0}, {2, {1.0}, {{-1.0}}, 1.0}, {3, {2.0}, {{2.0}}, 1.0}});
    c.prepare();
    risk_sets rs(c.v, 3, c.v.nage_main, abmon::profile().cox);
    ASSERT_EQ(rs.centre()(1), 0.0);
    auto b = vec({30.0});
    EXPECT_NEAR(-rs.log_likelihood(1, b.view()), 60.0 - 2 * 18.420680743952367, 1e-9);
    Array<double, 1> u("u");
    u.allocate(1);
    rs.score(1, b.view(), u.view());
    EXPECT_NEAR(u(1), -2.0 + 2.0 * 2.0 * std::exp(-30.0) / 1e-8, 1e-12);
  }
}

TEST(PartialLikelihood, RunErrors) {
  ConsoleCapture quiet;
  cox_data c({}, test::three_subjects());
  c.prepare();
  variable& v = c.v;
  // The exposures' centre is 0.8: record 2 of subject 1 (exposure 2) is 1.2 from it.
  auto big = vec({1000.0});
  try {
    risk_sets(v, 3, v.nage_main, abmon::profile().cox).log_likelihood(1, big.view());
    FAIL();
  } catch (const RunError& e) {
    EXPECT_NE(
        std::string(e.what()).find("relative risk exp(1200) is not a finite number at record 2 (age "
                                   "2) of main-study subject 1"),
        std::string::npos)
        << e.what();
  }
  // Two coefficients asked of a one-coefficient model, and an information of the wrong size.
  auto two = vec({0.1, 0.2});
  Array<double, 2> h("h");
  h.allocate(2, 2);
  EXPECT_THROW(
      risk_sets(v, 3, v.nage_main, abmon::profile().cox).information(2, two.view(), h.view()),
      RunError);
  auto none = vec({});
  double f = 0;
  EXPECT_THROW(zekcox_likelihood(v, 0, none.view(), f, abmon::profile().cox), RunError);
  // A tie group with events whose exit time is not among the failure times.
  v.tf(2) = 2.5;
  try {
    risk_sets(v, 3, v.nage_main, abmon::profile().cox);
    FAIL();
  } catch (const RunError& e) {
    EXPECT_NE(
        std::string(e.what()).find("tie group 2 (exit time 2) has 1 events but no failure time"),
        std::string::npos)
        << e.what();
  }
}

// A log L, score or information that is not a finite number names what makes it so, the same in
// the packed and the direct risk sets and in the propagated evaluation: the record whose terms
// first overflow its failure time's risk-set sums, with its largest covariate; an event whose
// linear predictor is not finite; the failure time at which the sum over the tie groups overflows.
TEST(PartialLikelihood, ResultsThatAreNotFiniteNameTheirCause) {
  ConsoleCapture quiet;
  // n subjects with one record at age t: the first an event with exposure z, the others at 0.
  const auto at_time = [](int first_id, double t, double z, int n) {
    std::vector<test_subject> s;
    for (int i = 0; i < n; ++i)
      s.push_back({first_id + i, {t}, {{i == 0 ? z : 0.0}}, i == 0 ? 1.0 : 0.0});
    return s;
  };
  auto three = test::three_subjects();
  three[2].x[0][0] = 1e200;  // record 1 (age 1) of subject 3, no event
  // An exposure that is not a finite number leaves its column at the centre 0.
  auto event_far_below = at_time(1, 1.0, -std::numeric_limits<double>::infinity(), 2);
  auto two_times = at_time(1, 1.0, 1e308, 10);
  for (const auto& s : at_time(11, 2.0, 1e308, 10)) two_times.push_back(s);
  // The first two records of the second failure time, each with an exposure 9.6e153 from the
  // centre (6.4e153), whose squares add up beyond the largest double; those of the first time are
  // 6.4e153 from it, three squares that do not.
  auto second_time = at_time(1, 1.0, 0.5, 3);
  for (const auto& s : at_time(11, 2.0, 1.6e154, 2)) second_time.push_back(s);
  second_time.back().x[0][0] = 1.6e154;
  enum class quantity { value, score, information };  // the order of the derivatives
  const struct {
    const char* name;
    std::vector<test_subject> subjects;
    double beta;
    quantity what;
    std::string head, cause;
    // The propagated evaluation multiplies one S1 by (1 / S0) / S0 before the other, so a squared
    // sum beyond the largest double stops the direct and packed paths alone.
    bool propagated_stops = true;
  } cases[] = {
      {"its squared exposure overflows the information's sums, at relative risk 1",
       three, 0.0, quantity::information, "the information matrix is not finite",
       "the risk-set sums of failure time 1 overflow at record 1 (age 1) of main-study subject 3, "
       "whose exposure 1 is 1e+200 (relative risk 1)"},
      {"the linear predictor of an event is -infinity", event_far_below, 1e10, quantity::value,
       "the log partial likelihood is not a finite number",
       "the linear predictor -inf of the event at record 1 (age 1) of main-study subject 1 is not "
       "a finite number; its exposure 1 is -inf"},
      {"the first records of the second failure time overflow its sums", second_time, 0.0,
       quantity::information, "the information matrix is not finite",
       "the risk-set sums of failure time 2 overflow at record 1 (age 2) of main-study subject 12, "
       "whose exposure 1 is 1.6e+154 (relative risk 1)"},
      {"the squared risk-set sum of a failure time overflows, where no record's terms do",
       at_time(1, 1.0, 800.0, 2), 1.0, quantity::information,
       "the information matrix is not finite",
       "the terms of the 1 events at failure time 1 are not finite numbers; the largest relative "
       "risk of its risk set, exp(400), is at record 1 (age 1) of main-study subject 1, whose "
       "exposure 1 is 800",
       false},
      {"finite terms of two failure times overflow their sum", two_times, 0.0, quantity::score,
       "the score of the partial likelihood is not a finite number",
       "the sum of the terms over the failure times overflows at failure time 2"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cox_data c({}, k.subjects);
    c.prepare();
    const variable& v = c.v;
    auto beta = vec({k.beta});
    Array<double, 1> u("u");
    Array<double, 2> h("h");
    u.allocate(1);
    h.allocate(1, 1);
    const auto evaluate = [&](const risk_sets& rs) {
      if (k.what == quantity::value) (void)rs.log_likelihood(1, beta.view());
      if (k.what == quantity::score) rs.score(1, beta.view(), u.view());
      if (k.what == quantity::information) rs.information(1, beta.view(), h.view());
    };
    const std::string want = k.head + ": " + k.cause;
    for (const auto st : {risk_sets::storage::packed, risk_sets::storage::direct}) {
      const risk_sets rs(v, v.nmain, v.nage_main, abmon::profile().cox, st);
      EXPECT_THROW(evaluate(rs), cox_overflow);
      EXPECT_EQ(test::run_error_of([&] { evaluate(rs); }), want);
      EXPECT_EQ(rs.overflow_cause(beta.view(), static_cast<int>(k.what), "exposure"), k.cause);
    }
    // The propagated evaluation of zek_new, with its own head.
    propagated::context ctx;
    const cox_variant& var = new_::profile().cox;
    double f = 0.0;
    const std::string propagated = test::run_error_of([&] {
      if (k.what == quantity::value)
        propagated::zekcox_likelihood(v, ctx, 1, beta.view(), f, var, nullptr);
      if (k.what == quantity::score)
        propagated::zekgradient_cox(v, ctx, 1, beta.view(), u.view(), var, nullptr);
      if (k.what == quantity::information)
        propagated::zekhessian_cox(v, ctx, 1, beta.view(), h.view(), 1, var, nullptr);
    });
    EXPECT_EQ(
        propagated,
        k.propagated_stops
            ? "the log partial likelihood or one of its derivatives is not a finite number: " +
                  k.cause
            : "");
  }
  // At relative risk 1 the exposure of 1e200 overflows only the information: log L and the score
  // there are finite numbers.
  cox_data c({}, three);
  c.prepare();
  auto zero = vec({0.0});
  Array<double, 1> u("u");
  u.allocate(1);
  const risk_sets rs(c.v, c.v.nmain, c.v.nage_main, abmon::profile().cox);
  EXPECT_TRUE(std::isfinite(rs.log_likelihood(1, zero.view())));
  rs.score(1, zero.view(), u.view());
  EXPECT_TRUE(std::isfinite(u(1)));
  EXPECT_EQ(rs.overflow_cause(zero.view(), 1, "exposure"), "");
}

// The run's threads take the failure times in chunks: every value of a cohort large enough for
// several threads has the bits of one thread, through the risk sets and the incremental score,
// and an overflow under threads names the record one thread names.
TEST(PartialLikelihood, ThreadsGiveTheBitsOfOneThread) {
  std::mt19937_64 rng(17);
  const struct {
    int nex, ncovm;
  } designs[] = {{2, 1}, {2, 3}};  // with a kernel of its own, and beyond
  for (const auto& d : designs) {
    SCOPED_TRACE(std::to_string(d.nex + d.ncovm) + " coefficients");
    test::test_design td;
    td.nex = d.nex;
    td.ncovm = d.ncovm;
    cox_data c(td, test::random_cohort(rng, 12000, d.nex + d.ncovm));
    const cox_variant& var = abmon::profile().cox;
    c.prepare(var);
    variable& v = c.v;
    const int m = cox_dimension(v, var), nmax = cox_subjects(v, var);
    v.nthreads = 1;
    risk_sets one(v, nmax, v.nage_main, var);
    v.nthreads = 4;
    risk_sets four(v, nmax, v.nage_main, var);
    ASSERT_GE(four.records(), 4 * kRiskRecordsPerThread);
    ASSERT_GE(v.nfa, 8);

    std::vector<double> b;
    for (int l = 1; l <= m; ++l) b.push_back(0.3 / l - 0.1);
    auto beta = vec(b);
    EXPECT_TRUE(same_bits(one.log_likelihood(m, beta.view()), four.log_likelihood(m, beta.view())));
    Array<double, 1> u1("u1"), u4("u4"), ui("ui");
    for (auto* u : {&u1, &u4, &ui}) u->allocate(m);
    one.score(m, beta.view(), u1.view());
    four.score(m, beta.view(), u4.view());
    Array<double, 2> h1("h1"), h4("h4");
    h1.allocate(m, m);
    h4.allocate(m, m);
    one.information(m, beta.view(), h1.view());
    four.information(m, beta.view(), h4.view());
    for (int a = 1; a <= m; ++a) {
      EXPECT_TRUE(same_bits(u1(a), u4(a))) << a;
      for (int e = 1; e <= m; ++e) EXPECT_TRUE(same_bits(h1(a, e), h4(a, e))) << a << "," << e;
    }

    // The incremental score on threads, after a full evaluation and after changed exposures,
    // against one thread's risk sets built anew from the changed Cox input.
    incremental_score is(v, nmax, v.nage_main, var);
    is.score(m, beta.view(), ui.view());
    for (int a = 1; a <= m; ++a) EXPECT_TRUE(same_bits(u1(a), ui(a))) << a;
    for (int i = 1; i <= nmax; i += 7)
      for (int k = 1; k <= v.j_main(i); ++k) {
        const double x = v.zs_common(i, k, 1) * 0.75 + 0.01;
        v.zs_common(i, k, 1) = x;
        if (const int p = is.place(i, k); p != 0) is.set_exposure(p, 1, x);
        if (const int e = is.event(v, i, k); e != 0) is.set_event_exposure(e, 1, x);
      }
    is.score(m, beta.view(), ui.view());
    v.nthreads = 1;
    risk_sets(v, nmax, v.nage_main, var, risk_sets::storage::packed, &is.centre())
        .score(m, beta.view(), u1.view());
    for (int a = 1; a <= m; ++a) EXPECT_TRUE(same_bits(u1(a), ui(a))) << a;

    // An exposure whose relative risk overflows at the same coefficients: the full evaluation
    // names its record, as on one thread.
    {
      int i = nmax / 2, k = 1;
      while (is.place(i, k) == 0 || is.event(v, i, k) != 0)
        if (++k > v.j_main(i)) {
          ++i;
          k = 1;
        }
      const double keep = v.zs_common(i, k, 1);
      v.zs_common(i, k, 1) = 1.0e6;
      v.nthreads = 1;
      const std::string want = test::run_error_of([&] {
        risk_sets(v, nmax, v.nage_main, var, risk_sets::storage::packed, &is.centre())
            .score(m, beta.view(), u1.view());
      });
      EXPECT_NE(want.find("is not a finite number at record"), std::string::npos) << want;
      const int p = is.place(i, k);
      is.set_exposure(p, 1, 1.0e6);
      EXPECT_EQ(test::run_error_of([&] { is.score(m, beta.view(), ui.view()); }), want);
      v.zs_common(i, k, 1) = keep;
      is.set_exposure(p, 1, keep);
    }

    // Relative risks that overflow on many failure times: the message of one thread.
    std::vector<double> big(static_cast<std::size_t>(m), 0.0);
    big[0] = 800.0;
    auto huge = vec(big);
    const std::string alone = test::run_error_of(
        [&] { risk_sets(v, nmax, v.nage_main, var).score(m, huge.view(), u1.view()); });
    EXPECT_NE(alone.find("is not a finite number at record"), std::string::npos) << alone;
    // The incremental score keeps the centre it started from.
    const std::string alone_about = test::run_error_of([&] {
      risk_sets(v, nmax, v.nage_main, var, risk_sets::storage::packed, &is.centre())
          .score(m, huge.view(), u1.view());
    });
    four.reload_exposures(v);
    for (int rep = 0; rep < 3; ++rep) {
      EXPECT_EQ(test::run_error_of([&] { four.score(m, huge.view(), u4.view()); }), alone);
      EXPECT_EQ(test::run_error_of([&] { is.score(m, huge.view(), ui.view()); }), alone_about);
    }
  }
}

}  // namespace
}  // namespace zek
