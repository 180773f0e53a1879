// zek_cum_imsl's fit of two or more Cox coefficients within -2..2: its estimate against the first-
// order conditions of the partial likelihood evaluated as defined, its standard errors against an
// independent inversion of the information, a solution on a bound, the one-coefficient fit that
// keeps no bounds, and the two ways the fit fails with what the drivers and the report make of
// them.
#include "programs/zek_cum_imsl/cox_bcoah.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "frame/report.hpp"
#include "data_model/study_files.hpp"
#include "data_model/writer.hpp"
#include "cox/cox_fit.hpp"
#include "numerics/bound_newton.hpp"
#include "programs/zek_cum_imsl/profile.hpp"
#include "tests/cox/cox_support.hpp"

namespace zek::cum_imsl {
namespace {

using test::ConsoleCapture;
using test::cox_data;
using test::test_subject;

// What the fit leaves in the caller's arrays where it writes nothing.
constexpr double kUntouched = 7.0;

struct fit_result {
  bool estimate = false;
  int ifail = -1;
  std::vector<double> beta, se;
  std::vector<std::string> lines;
};

fit_result fit(variable& v) {
  const int nd = v.nd();
  Array<double, 1> b("betaes"), s("st_error");
  b.allocate(nd);
  s.allocate(nd);
  b.fill(kUntouched);
  s.fill(kUntouched);
  ConsoleCapture out;
  fit_result r;
  cox_workspace ws;
  coefficient_box box;
  r.estimate = cox_bcoah(v, nd, b.view(), s.view(), r.ifail, box, ws, profile().cox);
  for (int i = 1; i <= nd; ++i) {
    EXPECT_EQ(box.lower(i), kLowerBound);
    EXPECT_EQ(box.upper(i), kUpperBound);
  }
  for (int i = 1; i <= nd; ++i) {
    r.beta.push_back(b(i));
    r.se.push_back(s(i));
  }
  r.lines = out.lines();
  return r;
}

bool starts_with(const std::string& line, const std::string& prefix) {
  return line.rfind(prefix, 0) == 0;
}

// The inverse of a symmetric positive definite matrix (column-major, m by m) by Gauss-Jordan
// elimination, apart from the fit's LAPACK route.
std::vector<double> inverse(std::vector<double> a, int m) {
  const auto M = static_cast<std::size_t>(m);
  std::vector<double> inv(M * M, 0.0);
  for (std::size_t i = 0; i < M; ++i) inv[i * M + i] = 1.0;
  auto at = [&](std::vector<double>& x, std::size_t r, std::size_t c) -> double& {
    return x[c * M + r];
  };
  for (std::size_t p = 0; p < M; ++p) {
    const double d = at(a, p, p);
    for (std::size_t c = 0; c < M; ++c) {
      at(a, p, c) /= d;
      at(inv, p, c) /= d;
    }
    for (std::size_t r = 0; r < M; ++r) {
      if (r == p) continue;
      const double f = at(a, r, p);
      for (std::size_t c = 0; c < M; ++c) {
        at(a, r, c) -= f * at(a, p, c);
        at(inv, r, c) -= f * at(inv, p, c);
      }
    }
  }
  return inv;
}

// The standard errors at beta from the information evaluated as defined.
std::vector<double> defined_standard_errors(const variable& v, const std::vector<double>& beta) {
  const test::direct_cox ref(v, v.nmain);
  const int m = static_cast<int>(beta.size());
  const auto inv = inverse(ref.information(beta), m);
  std::vector<double> se;
  for (int i = 0; i < m; ++i) se.push_back(std::sqrt(inv[static_cast<std::size_t>(i * m + i)]));
  return se;
}

// The minimiser's stopping measure of the score as defined, over the coefficients not on a bound:
// the largest |U(i)| max(|beta(i)|, 1) / max(|log L|, 1).
double relative_score(const variable& v, const std::vector<double>& beta,
                      const std::vector<bool>& free) {
  const test::direct_cox ref(v, v.nmain);
  const auto u = ref.score(beta);
  const double scale = std::max(std::fabs(ref.loglik(beta)), 1.0);
  double worst = 0.0;
  for (std::size_t i = 0; i < beta.size(); ++i)
    if (free[i])
      worst = std::max(worst, std::fabs(u[i]) * std::max(std::fabs(beta[i]), 1.0) / scale);
  return worst;
}

// nex exposures and a covariate; the subjects ordered and the Cox input loaded.
std::unique_ptr<cox_data> prepared(int nex, const std::vector<test_subject>& subjects) {
  test::test_design d;
  d.nex = nex;
  d.ncovm = 1;
  auto c = std::make_unique<cox_data>(d, subjects);
  c->prepare();
  return c;
}

// Two exposures and a covariate on 200 subjects with ties, gaps and late entrants; the maximum of
// the partial likelihood lies inside the box.
std::unique_ptr<cox_data> three_coefficient_cohort() {
  std::mt19937_64 rng(12);
  return prepared(2, test::random_cohort(rng, 200, 3));
}

TEST(ImslCoxFit, EstimateIsTheMaximumAndStandardErrorsTheInverseInformation) {
  auto data = three_coefficient_cohort();
  cox_data& c = *data;
  for (int i = 1; i <= 3; ++i) c.v.xguess(i) = 0.1 * i;  // start values other than 0
  const auto r = fit(c.v);
  ASSERT_TRUE(r.estimate);
  ASSERT_EQ(r.ifail, 0);
  for (double b : r.beta) ASSERT_LT(std::fabs(b), 1.9) << "not an interior optimum";
  EXPECT_LE(relative_score(c.v, r.beta, {true, true, true}), kBcoahGradientTolerance);
  const auto se = defined_standard_errors(c.v, r.beta);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(r.se[i], se[i], 1e-10 * se[i]) << "se" << i + 1;
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(c.v.xguess(i), 0.1 * i);  // read, never written

  // The evaluations' lines, then the minimiser's error state and the information at the solution.
  ASSERT_GE(r.lines.size(), 3u);
  const std::size_t n = r.lines.size();
  EXPECT_TRUE(starts_with(r.lines[0], " -2Log L= ")) << r.lines[0];
  EXPECT_EQ(r.lines[n - 2], " isev= 0");
  EXPECT_TRUE(starts_with(r.lines[n - 1], " hessian= ")) << r.lines[n - 1];
}

// A coefficient whose maximum lies beyond 2 ends on the bound 2 (or -2), with the score pushing
// against it, the other coefficients at the maximum of that face, and the standard errors of the
// whole information there.
TEST(ImslCoxFit, SolutionOnABoundIsTakenLikeAnyOther) {
  auto data = three_coefficient_cohort();
  cox_data& c = *data;
  const auto inside = fit(c.v);
  ASSERT_EQ(inside.ifail, 0);
  // Shrinking an exposure by |b| / 4 moves the maximum of its coefficient to +-4.
  const int k = std::fabs(inside.beta[0]) > std::fabs(inside.beta[1]) ? 1 : 2;
  const double b = inside.beta[static_cast<std::size_t>(k - 1)];
  ASSERT_GT(std::fabs(b), 0.05);
  for (int i = 1; i <= c.v.nmain; ++i)
    for (int j = 1; j <= c.v.j_main(i); ++j) c.v.zs_depmain(i, j, k) *= std::fabs(b) / 4.0;
  c.load();
  const auto r = fit(c.v);
  ASSERT_TRUE(r.estimate);
  ASSERT_EQ(r.ifail, 0);
  const auto K = static_cast<std::size_t>(k - 1);
  EXPECT_EQ(r.beta[K], b > 0.0 ? kUpperBound : kLowerBound);
  std::vector<bool> free(3, true);
  free[K] = false;
  EXPECT_LE(relative_score(c.v, r.beta, free), kBcoahGradientTolerance);
  const test::direct_cox ref(c.v, c.v.nmain);
  EXPECT_GT(ref.score(r.beta)[K] * b, 0.0);  // log L would still rise beyond the bound
  const auto se = defined_standard_errors(c.v, r.beta);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(r.se[i], se[i], 1e-10 * se[i]) << "se" << i + 1;

  // Through the uncorrected driver the coefficient on the bound is a warning, and the others none.
  c.v.expname(1) = "expo1";
  c.v.expname(2) = "expo2";
  c.v.covname(1) = "cov1";
  ConsoleCapture quiet;
  cox_workspace ws;
  const auto warnings = test::warnings_of([&] { naivecoxmethod(c.v, ws, profile().cox); });
  // The box is fixed: the remedy is the exposure's unit.
  const std::string expo = "expo" + std::to_string(k);
  EXPECT_EQ(
      warnings,
      std::vector<std::string>{
          "warning: uncorrected fit (naive cox): " + expo + " ends on its " +
          (b > 0.0 ? "upper bound 2" : "lower bound -2") +
          "; its standard error and confidence limits assume an interior maximum of the "
          "partial likelihood; the bounds are fixed, but the coefficient is per unit of " +
          expo + ": dividing the unit in " + c.v.pathname +
          "/exunit.t.dat by k divides it by k (" + missing_codes_follow_the_unit() + ")"});
}

// One coefficient goes to the zero finder, which keeps no bounds: a maximum at 2.81 is found
// there, and no minimiser runs.
TEST(ImslCoxFit, OneCoefficientIsFittedWithoutBounds) {
  // The three-subject example (maximum 0.2811996) with its exposures divided by 10.
  auto subjects = test::three_subjects();
  for (auto& s : subjects)
    for (auto& x : s.x) x[0] /= 10.0;
  cox_data c({}, subjects);
  c.prepare();
  ConsoleCapture out;
  cox_workspace ws;
  naivecoxmethod(c.v, ws, profile().cox);
  EXPECT_EQ(c.v.ifail_naiv, 0);
  EXPECT_NEAR(c.v.betaes_naiv(1), 2.811996, 5e-5);  // the zero finder's tolerance
  for (const auto& l : out.lines()) EXPECT_FALSE(starts_with(l, " isev=")) << l;
}

// The subjects with 500 more at each of the ages 1 and 2, every value 0 and no event: they hold
// the centre of the exposures (the evaluations take them about their mean) near 0, so that the
// exposures near the values below are as far from it.
std::vector<test_subject> beside_zeros(std::vector<test_subject> s) {
  for (int i = 0; i < 1000; ++i) s.push_back({5 + i, {1.0 + i % 2}, {{0.0, 0.0}}, 0.0});
  return s;
}

// Events with the largest exposure of their risk sets and exposures near 1000: log L rises towards
// the bound, but the relative risks overflow beyond a coefficient of about 0.71, and the minimiser
// ends with an error state.
std::vector<test_subject> overflowing_cohort() {
  return beside_zeros({{1, {1.0}, {{1000.0, 1.0}}, 1.0},
                       {2, {1.0}, {{999.0, 0.0}}, 0.0},
                       {3, {2.0}, {{1000.0, 0.0}}, 1.0},
                       {4, {2.0}, {{999.5, 1.0}}, 0.0}});
}

// A covariate that is 0 on every record: the information has a zero row and column, so its
// smallest eigenvalue is 0 wherever the minimiser ends.
std::vector<test_subject> singular_information_cohort() {
  std::mt19937_64 rng(5);
  auto s = test::random_cohort(rng, 30, 2);
  for (auto& t : s)
    for (auto& x : t.x) x[1] = 0.0;
  return s;
}

TEST(ImslCoxFit, MinimiserErrorLeavesNoEstimate) {
  auto data = prepared(1, overflowing_cohort());
  cox_data& c = *data;
  const auto r = fit(c.v);
  EXPECT_FALSE(r.estimate);
  EXPECT_EQ(r.ifail, 1);
  EXPECT_EQ(r.beta, std::vector<double>(2, kUntouched));
  EXPECT_EQ(r.se, std::vector<double>(2, kUntouched));
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), " isev= 1");  // unfinished descent; no information is taken
}

TEST(ImslCoxFit, InformationNotPositiveDefiniteKeepsTheEstimateOnly) {
  auto data = prepared(1, singular_information_cohort());
  cox_data& c = *data;
  const auto r = fit(c.v);
  EXPECT_TRUE(r.estimate);
  EXPECT_EQ(r.ifail, 1);
  EXPECT_LE(relative_score(c.v, r.beta, {true, true}), kBcoahGradientTolerance);
  EXPECT_EQ(r.beta[1], 0.0);  // the covariate's coefficient stays at its start value
  EXPECT_EQ(r.se, std::vector<double>(2, kUntouched));
  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[r.lines.size() - 2], " isev= 0");
  EXPECT_TRUE(starts_with(r.lines.back(), " hessian= ")) << r.lines.back();
}

// The events have the largest exposure of their risk sets, near 180: log L rises up to the bound
// 2, where it is finite, but beyond a coefficient of about 1.95 the information overflows. The
// minimiser converges on the bound; the information there is no positive definite matrix, and the
// fit fails with its estimate.
TEST(ImslCoxFit, InformationThatOverflowsAtTheSolutionFailsTheFit) {
  auto data = prepared(1, beside_zeros({{1, {1.0}, {{180.0, 0.0}}, 1.0},
                                         {2, {1.0}, {{179.0, 0.0}}, 0.0},
                                         {3, {2.0}, {{180.0, 0.0}}, 1.0},
                                         {4, {2.0}, {{179.5, 0.0}}, 0.0}}));
  const auto r = fit(data->v);
  ASSERT_EQ(r.lines.back(), " isev= 0");  // no information line: it overflowed
  EXPECT_TRUE(r.estimate);
  EXPECT_EQ(r.ifail, 1);
  EXPECT_EQ(r.beta[0], kUpperBound);
  EXPECT_EQ(r.se, std::vector<double>(2, kUntouched));
}

// Both failures through both drivers and the report: no estimate shows as a fit that has not run,
// every field not available; an estimate without a positive definite information shows the
// estimate and its hazard ratio, and the rest not available. Neither runs the variance step.
TEST(ImslCoxFit, FailedFitsInTheDriversAndTheReport) {
  const struct {
    const char* name;
    std::vector<test_subject> subjects;
    bool estimate;  // and a covariate constant over every record
  } cases[] = {
      {"minimiser error", overflowing_cohort(), false},
      {"information not positive definite", singular_information_cohort(), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto data = prepared(1, k.subjects);
    cox_data& c = *data;
    c.v.zshat_depmain.copy_from(c.v.zs_depmain);
    c.v.expname(1) = "expo1     ";
    c.v.covname(1) = "cov1      ";
    ConsoleCapture out;
    cox_workspace ws;
    const auto warnings = test::warnings_of([&] {
      naivecoxmethod(c.v, ws, profile().cox);
      zekcoxmethod(
          c.v, ws,
          [](variable&, auto&&...) { ADD_FAILURE() << "variance step after a failed fit"; },
          profile().cox);
    });
    // Each fit's warning says what the report shows of it.
    const std::string what = k.estimate ? "the report gives the point where it stopped, with no "
                                          "standard errors, p-values or confidence limits"
                                        : "the report gives no estimates for it";
    // And the fit of the constant covariate says which coefficient the data do not determine.
    std::vector<std::string> expected;
    for (const char* fit : {"uncorrected fit (naive cox)", "corrected fit (ZEK)"}) {
      expected.push_back(std::string("warning: ") + fit + " did not converge: " + what);
      if (k.estimate)
        expected.push_back(std::string("warning: ") + fit +
                           ": cov1 is 0 on every record in the risk sets: the data do not "
                           "determine its coefficient" +
                           test::kLeaveCovariateOut);
    }
    EXPECT_EQ(warnings, expected);
    int not_converged = 0, isev = 0;
    for (const auto& l : out.lines()) {
      not_converged += l == " The method does not converge.";
      isev += starts_with(l, " isev=");
    }
    EXPECT_EQ(not_converged, 2);
    EXPECT_EQ(isev, 2);  // one minimisation per fit, both from the start values
    EXPECT_EQ(c.v.ifail_naiv, 1);
    EXPECT_EQ(c.v.ifail_zek, 1);
    EXPECT_EQ(c.v.betaes_naiv_absent, !k.estimate);
    EXPECT_EQ(c.v.betaes_zek_absent, !k.estimate);
    EXPECT_FALSE(c.v.serror_naiv_set);
    EXPECT_FALSE(c.v.serror_zek_set);
    // Both fits saw the same data from the same start: the same outcome to the bit.
    for (int i = 1; i <= 2; ++i) EXPECT_EQ(c.v.betaes_zek(i), c.v.betaes_naiv(i));

    data_summary(c.v, profile().report);
    const auto txt = test::lines_of(c.dir.read("Output.t.txt"));
    const auto csv = test::lines_of(c.dir.read("Output.t.csv"));
    std::vector<std::string> rows;
    for (const auto& l : txt)
      if (starts_with(l, " expo1") || starts_with(l, " cov1")) rows.push_back(l);
    ASSERT_EQ(rows.size(), 4u);
    ASSERT_EQ(csv.size(), 5u);
    for (std::size_t q = 0; q < 4; ++q) {
      SCOPED_TRACE(rows[q]);
      const int i = static_cast<int>(q % 2) + 1;
      const double b = q < 2 ? c.v.betaes_naiv(i) : c.v.betaes_zek(i);
      const std::string fields = rows[q].substr(11);
      std::size_t na = 0;
      for (auto p = fields.find("NA"); p != std::string::npos; p = fields.find("NA", p + 1)) ++na;
      EXPECT_EQ(na, k.estimate ? 4u : 6u);
      // The table: the estimate and the hazard ratio, or nothing; the other values empty.
      const std::string& row = csv[q + 1];
      const std::string values = row.substr(row.find(',', row.find(',') + 1));
      if (k.estimate) {
        EXPECT_EQ(fields.substr(4, 6), fmt_f(b, 6, 3));
        const std::string estimate_only =
            "," + fmt_f(b, 6, 3) + ",,," + fmt_f(std::exp(b), 6, 3) + ",,,";
        EXPECT_EQ(values.substr(0, estimate_only.size()), estimate_only);
      } else {
        EXPECT_EQ(values.substr(0, 8), ",,,,,,, ");
      }
    }
  }
}

}  // namespace
}  // namespace zek::cum_imsl
