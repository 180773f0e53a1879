// Columns far from zero: every evaluation of the partial likelihood, its score and its information
// takes each column about its centre, so a constant added to a column (a calendar year, a date in
// days, a cumulative total in the thousands) changes none of them beyond rounding, and the
// relative risks see only the column's spread.
#include "cox/column_centre.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "calibration/risk_set_groups.hpp"
#include "cox/incremental_gradient.hpp"
#include "cox/incremental_score.hpp"
#include "cox/partial_likelihood.hpp"
#include "cox/propagated_likelihood.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_new/profile.hpp"
#include "tests/cox/cox_support.hpp"
#include "tests/support.hpp"
#include "variance/score2zek.hpp"

namespace zek {
namespace {

using test::cox_data;
using test::same_bits;

Array<double, 1> centre_of(const std::vector<std::vector<double>>& rows, int m) {
  return column_centre(m, [&](auto&& f) {
    for (const auto& r : rows) f([&](int l) { return r[static_cast<std::size_t>(l - 1)]; });
  });
}

TEST(ColumnCentre, TheMeanOfEachColumnAFiniteNumberForFiniteValues) {
  const double big = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  // The plain mean where its sum is finite (its bits), the mean of values near the largest
  // double within rounding, and 0 for a column with a value that is not a finite number.
  const std::vector<std::vector<double>> rows = {
      {1.0, 0.9 * big, 1e308, -3.0, 5.0}, {2.0, big, -1e308, inf, 6.0}, {4.5, 0.8 * big, 1e308, 1.0, 7.0}};
  const Array<double, 1> c = centre_of(rows, 5);
  EXPECT_TRUE(same_bits(c(1), (1.0 + 2.0 + 4.5) / 3.0));
  EXPECT_NEAR(c(2) / big, 0.9, 1e-15);
  EXPECT_TRUE(same_bits(c(3), 1e308 / 3.0));
  EXPECT_EQ(c(4), 0.0);
  EXPECT_TRUE(same_bits(c(5), 6.0));
  // No record: every centre 0.
  const Array<double, 1> none = centre_of({}, 2);
  EXPECT_EQ(none(1), 0.0);
  EXPECT_EQ(none(2), 0.0);
}

// Over more subjects than one block, the centre is the blocks' sums added in block order, each
// block's in (subject, record) order: the same bits in the packed table, in the direct walk and in
// the propagated table, on one thread or several, and the same as a table reloaded with the same
// exposures.
TEST(ColumnCentre, TheBlocksOfACentreGiveItsBitsWhateverTheThreads) {
  std::mt19937_64 rng(77);
  test::test_design d;
  d.nex = 1;
  d.ncovm = 1;
  cox_data c(d, test::random_cohort(rng, 2 * kCentreBlock + 500, 2));
  c.prepare();
  variable& v = c.v;
  ASSERT_EQ(centre_blocks(v.nmain), 3);
  // The definition: each block's plain sums, then the blocks' in order.
  double sum[2] = {0.0, 0.0}, count = 0.0;
  for (int b = 0; b < 3; ++b) {
    double part[2] = {0.0, 0.0};
    for (int i = b * kCentreBlock + 1; i <= std::min(v.nmain, (b + 1) * kCentreBlock); ++i)
      for (int k = 1; k <= v.j_main(i); ++k) {
        bool at = false;
        for (int t = 1; t <= v.nfa; ++t) at = at || v.age_main(i, k) == v.tf(t);
        if (!at) continue;
        count = count + 1.0;
        part[0] = part[0] + v.zs_common(i, k, 1);
        part[1] = part[1] + v.covar_common(i, k, 1);
      }
    sum[0] = sum[0] + part[0];
    sum[1] = sum[1] + part[1];
  }
  const cox_variant& var = abmon::profile().cox;
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    v.nthreads = threads;
    risk_sets packed(v, v.nmain, v.nage_main, var);
    const risk_sets direct(v, v.nmain, v.nage_main, var, risk_sets::storage::direct);
    const propagated::risk_table walked(v, v.nmain, var);
    for (int l = 1; l <= 2; ++l) {
      const double want = sum[l - 1] / count;
      EXPECT_TRUE(same_bits(packed.centre()(l), want)) << l;
      EXPECT_TRUE(same_bits(direct.centre()(l), want)) << l;
      EXPECT_TRUE(same_bits(walked.centre()(l), want)) << l;
    }
    packed.reload_exposures(v);
    EXPECT_TRUE(same_bits(packed.centre()(1), sum[0] / count));
  }
}

// One result of an evaluation path: log L (where the path gives it), the score and the
// information (m by m, column-major; where the path gives them).
struct path_result {
  double log_l = 0.0;
  std::vector<double> score, info;
};

double largest_magnitude(const std::vector<double>& x) {
  double s = 0.0;
  for (const double y : x) s = std::max(s, std::fabs(y));
  return s;
}

// A cohort of one exposure and two Cox covariates in which column `column` (1: the exposure) is
// a * x + shift, at coefficients beta: the random cohort's values, widened by a and moved by shift.
struct shifted_cohort {
  int column;
  double a, shift;
  std::vector<double> beta;
};

std::unique_ptr<cox_data> make_cohort(const shifted_cohort& s, double shift) {
  std::mt19937_64 rng(4242);
  auto subjects = test::random_cohort(rng, 90, 3);
  for (auto& t : subjects)
    for (auto& x : t.x) {
      double& y = x[static_cast<std::size_t>(s.column - 1)];
      y = s.a * y + shift;
    }
  test::test_design d;
  d.nex = 1;
  d.ncovm = 2;
  auto c = std::make_unique<cox_data>(d, subjects);
  c->prepare();
  return c;
}

// The evaluation paths with code of their own, each at beta on the Cox input of c.
struct evaluation_path {
  const char* name;
  std::function<path_result(cox_data&, const std::vector<double>&)> evaluate;
};

std::vector<evaluation_path> paths() {
  const auto risk_sets_path = [](risk_sets::storage st) {
    return [st](cox_data& c, const std::vector<double>& b) {
      const variable& v = c.v;
      const int m = static_cast<int>(b.size());
      const risk_sets rs(v, v.nmain, v.nage_main, abmon::profile().cox, st);
      auto beta = test::vec(b);
      Array<double, 1> u("u");
      Array<double, 2> h("h");
      u.allocate(m);
      h.allocate(m, m);
      path_result r;
      r.log_l = rs.log_likelihood(m, beta.view());
      rs.score(m, beta.view(), u.view());
      rs.information(m, beta.view(), h.view());
      for (int a = 1; a <= m; ++a) r.score.push_back(u(a));
      for (int q = 1; q <= m; ++q)
        for (int a = 1; a <= m; ++a) r.info.push_back(h(a, q));
      return r;
    };
  };
  const auto propagated_path = [](bool table) {
    return [table](cox_data& c, const std::vector<double>& b) {
      const variable& v = c.v;
      const cox_variant& var = new_::profile().cox;
      const int m = static_cast<int>(b.size());
      propagated::context ctx;
      std::optional<propagated::risk_table> rt;
      if (table) rt.emplace(v, cox_subjects(v, var), var);
      const propagated::risk_table* t = table ? &*rt : nullptr;
      auto beta = test::vec(b);
      Array<double, 1> g("g");
      Array<double, 2> h("h");
      g.allocate(m);
      h.allocate(m, m);
      path_result r;
      propagated::zekcox_likelihood(v, ctx, m, beta.view(), r.log_l, var, t);
      propagated::zekgradient_cox(v, ctx, m, beta.view(), g.view(), var, t);
      propagated::zekhessian_cox(v, ctx, m, beta.view(), h.view(), m, var, t);
      r.log_l = -r.log_l;
      for (int a = 1; a <= m; ++a) r.score.push_back(-g(a));
      for (int q = 1; q <= m; ++q)
        for (int a = 1; a <= m; ++a) r.info.push_back(h(a, q));
      return r;
    };
  };
  return {
      {"packed risk sets", risk_sets_path(risk_sets::storage::packed)},
      {"direct risk sets", risk_sets_path(risk_sets::storage::direct)},
      {"propagated, direct", propagated_path(false)},
      {"propagated, risk table", propagated_path(true)},
      {"incremental score",
       [](cox_data& c, const std::vector<double>& b) {
         variable& v = c.v;
         const int m = static_cast<int>(b.size());
         incremental_score is(v, v.nmain, v.nage_main, abmon::profile().cox);
         auto beta = test::vec(b);
         Array<double, 1> u("u");
         u.allocate(m);
         // A change and its undoing, so that the last evaluation is an incremental one.
         int i = 1, k = 1;
         while (is.place(i, k) == 0) i = k < v.j_main(i) ? i : i + 1, k = k < v.j_main(i) ? k + 1 : 1;
         const int p = is.place(i, k);
         is.score(m, beta.view(), u.view());
         is.set_exposure(p, 1, v.zs_common(i, k, 1) + 7.0);
         is.score(m, beta.view(), u.view());
         is.set_exposure(p, 1, v.zs_common(i, k, 1));
         is.score(m, beta.view(), u.view());
         path_result r;
         for (int a = 1; a <= m; ++a) r.score.push_back(u(a));
         return r;
       }},
      {"incremental gradient",
       [](cox_data& c, const std::vector<double>& b) {
         variable& v = c.v;
         const int m = static_cast<int>(b.size());
         auto beta = test::vec(b);
         propagated::incremental_gradient ig(v, beta.view(), new_::profile().cox);
         Array<double, 1> g("g");
         g.allocate(m);
         ig.gradient(v, g.view());
         path_result r;
         for (int a = 1; a <= m; ++a) r.score.push_back(-g(a));
         return r;
       }},
  };
}

// Each path on each column far from zero: log L, the score and the information equal those of
// the column at its origin (log L does not depend on a column's origin), and the score and the
// information are the derivatives of log L (central differences of the path's own log L, or of
// the packed risk sets' where the path gives none).
TEST(ColumnCentre, EveryEvaluationPathIgnoresAColumnsOrigin) {
  const shifted_cohort cohorts[] = {
      {3, 1.0, 1200.0, {0.4, -0.3, 0.5}},     // a covariate + 1200
      // beta'c = -60: a floor of the sums placed on the uncentred scale (1e-8 exp(60) about the
      // centre) would flatten every risk set here; the floor acts on the sums about the centre.
      {3, 1.0, 1200.0, {0.4, -0.3, -0.05}},
      {3, 1.0, 1.0e4, {0.4, -0.3, 0.2}},      // a covariate + 10000
      {1, 1.0, 2600.0, {0.6, -0.3, 0.5}},     // the exposure + 2600
      {3, 1.0e4, 4.0e4, {0.4, -0.3, 1e-4}},   // a date in days: about 40000, spread 10000
  };
  for (const auto& s : cohorts) {
    const auto far_cohort = make_cohort(s, s.shift), origin_cohort = make_cohort(s, 0.0);
    cox_data &far = *far_cohort, &origin = *origin_cohort;
    const int m = 3;
    const std::vector<evaluation_path> all = paths();
    for (const auto& p : all) {
      SCOPED_TRACE(std::string(p.name) + ", column " + std::to_string(s.column) + " + " +
                   std::to_string(s.shift));
      const path_result got = p.evaluate(far, s.beta), want = p.evaluate(origin, s.beta);
      if (!want.info.empty()) {
        EXPECT_NEAR(got.log_l, want.log_l, 1e-9 * std::fabs(want.log_l));
      }
      const double su = largest_magnitude(want.score), si = largest_magnitude(want.info);
      ASSERT_EQ(got.score.size(), want.score.size());
      for (std::size_t a = 0; a < want.score.size(); ++a)
        EXPECT_NEAR(got.score[a], want.score[a], 1e-9 * su) << a;
      for (std::size_t a = 0; a < want.info.size(); ++a)
        EXPECT_NEAR(got.info[a], want.info[a], 1e-9 * si) << a;

      // The derivatives of log L on the column far from zero.
      const evaluation_path& own = want.info.empty() ? all.front() : p;
      const auto log_l = [&](std::vector<double> b) { return own.evaluate(far, b).log_l; };
      for (int l = 1; l <= m; ++l) {
        const double h = l == s.column ? 1e-5 / s.a : 1e-5;
        auto up = s.beta, down = s.beta;
        up[static_cast<std::size_t>(l - 1)] += h;
        down[static_cast<std::size_t>(l - 1)] -= h;
        EXPECT_NEAR(got.score[static_cast<std::size_t>(l - 1)], (log_l(up) - log_l(down)) / (2 * h),
                    1e-5 * su)
            << "score " << l;
        if (got.info.empty()) continue;
        const path_result pu = own.evaluate(far, up), pd = own.evaluate(far, down);
        for (int a = 1; a <= m; ++a)
          EXPECT_NEAR(got.info[static_cast<std::size_t>((l - 1) * m + (a - 1))],
                      -(pu.score[static_cast<std::size_t>(a - 1)] -
                        pd.score[static_cast<std::size_t>(a - 1)]) /
                          (2 * h),
                      1e-5 * si)
              << "information " << a << "," << l;
      }
    }
  }
}

// The robust middle term, a sum of outer products of the subjects' score residuals, does not
// depend on a column's origin either.
TEST(ColumnCentre, TheRobustMiddleTermIgnoresAColumnsOrigin) {
  const shifted_cohort cohorts[] = {{3, 1.0, 1.0e4, {0.4, -0.3, 0.2}},
                                    {1, 1.0, 2600.0, {0.6, -0.3, 0.5}}};
  variance_variant quiet;
  quiet.diagnostics = false;
  for (const auto& s : cohorts) {
    SCOPED_TRACE(s.column);
    std::vector<double> result[2];
    for (const int far : {0, 1}) {
      const auto cohort = make_cohort(s, far ? s.shift : 0.0);
      cox_data& c = *cohort;
      c.v.zshat_depmain.copy_from(c.v.zs_depmain);
      first_at_risk(c.v.t_main, c.v.nmain_new, c.v.tf, c.v.nfa, c.v.ry_main);
      auto beta = test::vec(s.beta);
      Array<double, 2> mt("middle_term");
      mt.allocate(3, 3);
      score2zek(c.v, beta.view(), mt.view(), abmon::profile().cox, quiet);
      for (int q = 1; q <= 3; ++q)
        for (int a = 1; a <= 3; ++a) result[far].push_back(mt(a, q));
    }
    const double scale = largest_magnitude(result[0]);
    ASSERT_GT(scale, 0.0);
    for (std::size_t q = 0; q < result[0].size(); ++q)
      EXPECT_NEAR(result[1][q], result[0][q], 1e-9 * scale) << q;
  }
}

// What overflows is named by its record and its value in the Cox input: of the records whose own
// terms overflow, the one farthest from its column's centre (by magnitude, a value far below the
// others as much as one far above), and a packed record by its place among all its subject's
// records, those at no failure time included.
TEST(OverflowDiagnosis, NamesTheRecordAndTheColumnThatOverflow) {
  test::ConsoleCapture quiet;
  {
    // Covariate 1 of subject 2 is -1e300: every record's squared covariate about the centre
    // (-1e300 / 3) overflows the information's sums, the extreme one most.
    test::test_design d;
    d.ncovm = 1;
    cox_data c(d, {{1, {1.0}, {{0.5, 0.0}}, 1.0},
                   {2, {1.0}, {{0.2, -1e300}}, 0.0},
                   {3, {1.0}, {{0.1, 0.0}}, 0.0}});
    c.prepare();
    auto beta = test::vec({0.0, 0.0});
    for (const auto st : {risk_sets::storage::packed, risk_sets::storage::direct}) {
      const risk_sets rs(c.v, c.v.nmain, c.v.nage_main, abmon::profile().cox, st);
      bool covariate = false;
      const std::string cause = rs.overflow_cause(beta.view(), 2, "exposure", &covariate);
      EXPECT_NE(cause.find("overflow at record 1 (age 1) of main-study subject 2, whose covariate "
                           "1 is -1e+300"),
                std::string::npos)
          << cause;
      EXPECT_TRUE(covariate);
    }
  }
  {
    // Subject 5's first record is at no failure time, its second overflows its relative risk.
    cox_data c({}, {{1, {1.0}, {{0.1}}, 1.0},
                    {2, {1.0}, {{0.2}}, 0.0},
                    {5, {0.5, 1.0}, {{0.3}, {1e5}}, 0.0},
                    {3, {2.0}, {{0.3}}, 1.0}});
    c.prepare();
    auto beta = test::vec({0.01});
    const risk_sets rs(c.v, c.v.nmain, c.v.nage_main, abmon::profile().cox);
    const std::string message = test::run_error_of([&] { (void)rs.log_likelihood(1, beta.view()); });
    EXPECT_NE(message.find("is not a finite number at record 2 (age 1) of main-study subject 5 "),
              std::string::npos)
        << message;
  }
}

}  // namespace
}  // namespace zek
