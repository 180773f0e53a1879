#include "cox/cox_design.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "data_model/study_files.hpp"
#include "cox/cox_fit.hpp"
#include "cox/cox_workspace.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_new/profile.hpp"
#include "tests/cox/cox_support.hpp"
#include "tests/cox/reference_fixture.hpp"

namespace zek {
namespace {

using test::ConsoleCapture;
using test::cox_data;
using test::test_subject;

// One exposure and one Cox covariate, 2 on every record: failure times 1 (B), 2 (A) and 3 (D).
std::vector<test_subject> covariate_two_cohort() {
  return {{1, {1.0, 2.0}, {{1.0, 2.0}, {2.0, 2.0}}, 1.0},
          {2, {1.0}, {{0.0, 2.0}}, 1.0},
          {3, {1.0, 2.0, 3.0}, {{1.0, 2.0}, {0.0, 2.0}, {0.5, 2.0}}, 0.0},
          {4, {1.0, 2.0, 3.0}, {{0.3, 2.0}, {0.7, 2.0}, {1.5, 2.0}}, 1.0}};
}

// The design takes the records in the risk sets that the likelihood sums, and no other: a record
// outside every one of them with another value leaves the covariate constant at 2; one inside
// makes it vary.
TEST(CoxDesign, TakesTheRecordsInTheRiskSetsAlone) {
  const auto changed = [](std::function<void(std::vector<test_subject>&)> f) {
    auto s = covariate_two_cohort();
    f(s);
    return s;
  };
  const struct {
    const char* name;
    std::vector<test_subject> subjects;
    const cox_variant& var;
    bool constant;
  } cases[] = {
      {"a record at no failure time", changed([](auto& s) {
         s.push_back({5, {1.5}, {{0.2, 5.0}}, 0.0});
       }),
       abmon::profile().cox, true},
      {"a record after the last failure time", changed([](auto& s) {
         s[2].age.push_back(4.0);
         s[2].x.push_back({0.9, 5.0});
       }),
       abmon::profile().cox, true},
      {"a coded record (zek_new)", changed([](auto& s) {
         s[2].x[1] = {-100.0, 5.0};
       }),
       new_::profile().cox, true},
      // A's event at 2 coded: failure time 2 adds nothing, and C's record there enters no sum;
      // the records at times 1 and 3 remain, two ranges of places.
      {"a failure time whose every event is coded (zek_new)", changed([](auto& s) {
         s[0].x[1] = {-100.0, 2.0};
         s[2].x[1] = {0.0, 5.0};
       }),
       new_::profile().cox, true},
      {"the same record at a failure time that counts", changed([](auto& s) {
         s[2].x[1] = {0.0, 5.0};
       }),
       abmon::profile().cox, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::test_design d;
    d.ncovm = 1;
    cox_data c(d, k.subjects);
    c.prepare(k.var);
    const risk_sets rs(c.v, c.v.nmain, c.v.nage_main, k.var);
    const design_defect got = test_cox_design(rs);
    if (!k.constant) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_EQ(got.what, design_defect::kind::no_variation);
    EXPECT_EQ(got.column, 2);
    EXPECT_TRUE(got.exact);
    EXPECT_EQ(got.low, 2.0);
  }
}

// The warning of each fit names the coefficients as the report does and gives the values in the
// unit of the files: the fixture's expo2 has unit 2 (the Cox input holds its values halved). The
// fit goes on as before; converged or not, the warning follows.
TEST(CoxDesign, TheWarningNamesTheCoefficientsInTheFilesUnits) {
  const auto cox_covariate = [](variable& v, int i, int k) -> double& {
    return v.covar_main(i, k, v.ncove + 1);
  };
  const struct {
    const char* name;
    // Record k of subject i in the files' values: expo1, expo2, cov, to be changed.
    std::function<void(double& e1, double& e2, double& cov)> change;
    const char* warning;
  } cases[] = {
      {"a constant covariate", [](double&, double&, double& cov) { cov = 2.0; },
       "cov is 2 on every record in the risk sets: the data do not determine its coefficient"},
      {"a constant exposure in its unit", [](double&, double& e2, double&) { e2 = 3.0; },
       "expo2 is 3 on every record in the risk sets: the data do not determine its coefficient"},
      {"two equal columns", [](double&, double& e2, double& cov) { e2 = cov; },
       "expo2 equals cov on every record in the risk sets: the data do not determine their "
       "coefficients"},
      {"a proportional pair with an offset",
       [](double&, double& e2, double& cov) { e2 = 3.0 * cov + 2.0; },
       "expo2 is 3 × cov + 2 on every record in the risk sets: the data do not determine their "
       "coefficients"},
      {"a negative proportion", [](double& e1, double&, double& cov) { e1 = -0.4 * cov; },
       "expo1 is -0.4 × cov on every record in the risk sets: the data do not determine their "
       "coefficients"},
      {"a combination of two others",
       [](double& e1, double& e2, double& cov) { e1 = 0.5 * e2 + 0.5 * cov - 2.5; },
       "expo1 is a combination of expo2 and cov on every record in the risk sets (expo1 = 0.5 × "
       "expo2 + 0.5 × cov - 2.5): the data do not determine their coefficients"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::fixture_run run;
    variable& v = run.v;
    ASSERT_EQ(v.exunit(2), 2.0);
    for (int i = 1; i <= v.nmain; ++i)
      for (int k2 = 1; k2 <= v.j_main(i); ++k2) {
        double e1 = v.zs_depmain(i, k2, 1) * v.exunit(1), e2 = v.zs_depmain(i, k2, 2) * v.exunit(2);
        k.change(e1, e2, cox_covariate(v, i, k2));
        v.zs_depmain(i, k2, 1) = e1 / v.exunit(1);
        v.zs_depmain(i, k2, 2) = e2 / v.exunit(2);
      }
    const auto warnings = run.warnings_of_both_fits(abmon::profile().cox);
    // Each fit: its line of a fit that did not converge, if it did not, then the design's.
    std::vector<std::string> expected;
    for (const auto& [fit, ifail] : {std::pair{"uncorrected fit (naive cox)", v.ifail_naiv},
                                     std::pair{"corrected fit (ZEK)", v.ifail_zek}}) {
      if (ifail != 0)
        expected.push_back(std::string("warning: ") + fit +
                           " did not converge: the report gives the point where it stopped, with "
                           "no standard errors, p-values or confidence limits");
      expected.push_back(std::string("warning: ") + fit + ": " + k.warning);
    }
    EXPECT_EQ(warnings, expected);
  }
}

// A fit that converges on a singular design, as rounding may let it, still says that the data do
// not determine the coefficient: a variant's own fit that reports success stands for it.
TEST(CoxDesign, AFitThatConvergesOnASingularDesignStillWarns) {
  test::fixture_run run;
  variable& v = run.v;
  for (int i = 1; i <= v.nmain; ++i)
    for (int k = 1; k <= v.j_main(i); ++k) v.covar_main(i, k, v.ncove + 1) = 2.0;
  cox_variant var = abmon::profile().cox;
  var.several_coefficient_fit = [](variable& vv, int nd, const View<double, 1>& betaes,
                                   const View<double, 1>& st_error, int& ifail, coefficient_box&,
                                   cox_workspace& ws, const cox_variant& cv) {
    ws.begin_fit(vv, cv);
    for (int i = 1; i <= nd; ++i) {
      betaes(i) = 0.1;
      st_error(i) = 0.2;
    }
    ifail = 0;
    return true;
  };
  ConsoleCapture quiet;
  cox_workspace ws;
  const auto warnings = test::warnings_of([&] { naivecoxmethod(v, ws, var); });
  EXPECT_EQ(v.ifail_naiv, 0);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "warning: uncorrected fit (naive cox): cov is 2 on every record in the "
                          "risk sets: the data do not determine its coefficient"});
}

Array<double, 2> matrix(int n, const std::vector<double>& by_columns, const char* name) {
  Array<double, 2> a(name);
  a.allocate(n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i)
      a(i, j) = by_columns[static_cast<std::size_t>((j - 1) * n + i - 1)];
  return a;
}

// S h S for the diagonal scaling S = diag(s).
std::vector<double> scaled(int n, const std::vector<double>& h, const std::vector<double>& s) {
  std::vector<double> out(h.size());
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      out[static_cast<std::size_t>(j * n + i)] = s[static_cast<std::size_t>(i)] *
                                                 h[static_cast<std::size_t>(j * n + i)] *
                                                 s[static_cast<std::size_t>(j)];
  return out;
}

// A well-determined information whose columns are scaled 1e8 apart fails the test of positive
// definiteness, and its correlation form (the matrix before the scaling) passes it: only the
// scale. A singular one, or one too collinear to be well conditioned, scaled alike, fails for
// itself; one that passes is no failure at all. The magnitudes of the terms are those of the
// entries, ten times over 50 tie groups.
TEST(InformationScale, OnlyAFailureThroughScaleIsOne) {
  const struct {
    const char* name;
    int n;
    std::vector<double> h;  // before the scaling
    std::vector<double> s;  // the scaling
    bool only_scale;
    int largest, least;
  } cases[] = {
      {"well conditioned, 1e8 apart", 2, {4.0, 1.0, 1.0, 3.0}, {1e8, 1.0}, true, 1, 2},
      {"well conditioned, 1e-8 apart, three columns",
       3,
       {2.0, 0.5, -0.3, 0.5, 1.0, 0.2, -0.3, 0.2, 1.5},
       {1.0, 1e-8, 1.0},
       true,
       1,
       2},
      {"well conditioned, not scaled", 2, {4.0, 1.0, 1.0, 3.0}, {1.0, 1.0}, false, 0, 0},
      {"singular, 1e8 apart", 2, {1.0, 1.0, 1.0, 1.0}, {1e8, 1.0}, false, 0, 0},
      {"correlated 1 - 1e-10, 1e8 apart",
       2,
       {1.0, 1.0 - 1e-10, 1.0 - 1e-10, 1.0},
       {1e8, 1.0},
       false,
       0,
       0},
      {"a negative diagonal, 1e8 apart", 2, {4.0, 1.0, 1.0, -3.0}, {1e8, 1.0}, false, 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<double> h = scaled(k.n, k.h, k.s);
    std::vector<double> m;
    for (const double x : h) m.push_back(10.0 * std::fabs(x));
    const Array<double, 2> hes = matrix(k.n, h, "hes"), mag = matrix(k.n, m, "mag");
    Array<double, 2> inv("inv");
    inv.allocate(k.n, k.n);
    // A failure through scale is a failure of the test first.
    if (k.only_scale)
      EXPECT_FALSE(invert_information(k.n, hes, information_rounding(k.n, mag, 50), inv.view()));
    const information_scale got = information_scale_failure(k.n, hes, mag, 50);
    EXPECT_EQ(got.only_scale, k.only_scale);
    if (!k.only_scale) continue;
    EXPECT_EQ(got.largest, k.largest);
    EXPECT_EQ(got.least, k.least);
    EXPECT_NEAR(got.decades,
                std::log10(h[static_cast<std::size_t>((k.largest - 1) * (k.n + 1))] /
                           h[static_cast<std::size_t>((k.least - 1) * (k.n + 1))]),
                1e-12);
  }
}

// The fixture with expo1 read in a unit 1e8 times too small: the uncorrected fit's information
// fails its test only through the scale, and the fit, which does not converge, says so and names
// the unit to change.
TEST(InformationScale, AFitThatFailsThroughScaleSaysSo) {
  test::fixture_run run;
  variable& v = run.v;
  v.exunit(1) = 1e-8;
  for (int i = 1; i <= v.nmain; ++i)
    for (int k = 1; k <= v.j_main(i); ++k) v.zs_depmain(i, k, 1) /= 1e-8;
  ConsoleCapture quiet;
  cox_workspace ws;
  const auto warnings = test::warnings_of([&] { naivecoxmethod(v, ws, abmon::profile().cox); });
  EXPECT_EQ(v.ifail_naiv, 1);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].rfind("warning: uncorrected fit (naive cox): its information matrix fails "
                              "the test of positive definiteness only through the scale of its "
                              "columns, whose information differs by a factor of 1e",
                              0),
            0u)
      << warnings[1];
  EXPECT_NE(warnings[1].find(" (expo1 against "), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[1].find("): rescale expo1 with its unit in exunit (a unit about 1e8 times "
                             "larger; " +
                             missing_codes_follow_the_unit() + ")"),
            std::string::npos)
      << warnings[1];
}

}  // namespace
}  // namespace zek
