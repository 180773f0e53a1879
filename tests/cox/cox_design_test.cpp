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
#include "programs/zek_cum/profile.hpp"
#include "programs/zek_cum_imsl/profile.hpp"
#include "programs/zek_new/profile.hpp"
#include "programs/zek_timevarying/profile.hpp"
#include "tests/cox/cox_support.hpp"
#include "tests/cox/reference_fixture.hpp"
#include "tests/data_model.hpp"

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
// fit goes on as before; converged or not, the warning follows. A column that is a function of the
// age varies over the records and is named for taking one value within every risk set.
TEST(CoxDesign, TheWarningNamesTheCoefficientsInTheFilesUnits) {
  const auto cox_covariate = [](variable& v, int i, int k) -> double& {
    return v.covar_main(i, k, v.ncove + 1);
  };
  const struct {
    const char* name;
    // Record k of subject i in the files' values: its age, then expo1, expo2, cov, to be changed.
    std::function<void(double age, double& e1, double& e2, double& cov)> change;
    std::string warning;
  } cases[] = {
      {"a constant covariate", [](double, double&, double&, double& cov) { cov = 2.0; },
       std::string("cov is 2 on every record in the risk sets: the data do not determine its "
                   "coefficient") +
           test::kLeaveCovariateOut},
      {"a constant exposure in its unit", [](double, double&, double& e2, double&) { e2 = 3.0; },
       std::string("expo2 is 3 on every record in the risk sets: the data do not determine its "
                   "coefficient") +
           test::kLeaveExposureOut},
      {"a covariate that is the age", [](double age, double&, double&, double& cov) { cov = age; },
       std::string("cov takes one value within every risk set (a function of the age at the "
                   "failure time): the partial likelihood does not depend on its coefficient") +
           test::kLeaveCovariateOut},
      {"an exposure that is a function of the age",
       [](double age, double&, double& e2, double&) { e2 = (age - 50.0) * (age - 50.0); },
       std::string("expo2 takes one value within every risk set (a function of the age at the "
                   "failure time): the partial likelihood does not depend on its coefficient") +
           test::kLeaveExposureOut},
      {"two equal columns", [](double, double&, double& e2, double& cov) { e2 = cov; },
       "expo2 equals cov on every record in the risk sets: the data do not determine their "
       "coefficients"},
      {"a proportional pair with an offset",
       [](double, double&, double& e2, double& cov) { e2 = 3.0 * cov + 2.0; },
       "expo2 is 3 × cov + 2 on every record in the risk sets: the data do not determine their "
       "coefficients"},
      {"a negative proportion", [](double, double& e1, double&, double& cov) { e1 = -0.4 * cov; },
       "expo1 is -0.4 × cov on every record in the risk sets: the data do not determine their "
       "coefficients"},
      {"a combination of two others",
       [](double, double& e1, double& e2, double& cov) { e1 = 0.5 * e2 + 0.5 * cov - 2.5; },
       "expo1 is a combination of expo2 and cov on every record in the risk sets (expo1 = 0.5 × "
       "expo2 + 0.5 × cov - 2.5): the data do not determine their coefficients"},
      {"a pair apart by a function of the age",
       [](double age, double&, double& e2, double& cov) { e2 = cov + 0.1 * age; },
       "expo2 equals cov plus one value per risk set (a function of the age at the failure time): "
       "the data do not determine their coefficients"},
      {"a combination of two others and a function of the age",
       [](double age, double& e1, double& e2, double& cov) {
         e1 = 0.5 * e2 + 0.5 * cov + std::floor(age / 5.0);
       },
       "expo1 is a combination of expo2 and cov plus one value per risk set (expo1 = 0.5 × expo2 + "
       "0.5 × cov + a function of the age at the failure time): the data do not determine their "
       "coefficients"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::fixture_run run;
    variable& v = run.v;
    ASSERT_EQ(v.exunit(2), 2.0);
    for (int i = 1; i <= v.nmain; ++i)
      for (int k2 = 1; k2 <= v.j_main(i); ++k2) {
        double e1 = v.zs_depmain(i, k2, 1) * v.exunit(1), e2 = v.zs_depmain(i, k2, 2) * v.exunit(2);
        k.change(v.age_main(i, k2), e1, e2, cox_covariate(v, i, k2));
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

// Subjects 1..24 followed on whole years from 50 + id % 4 to their exit at 54 + id % 9, each
// record with an exposure of its own; two subjects in three fail at their exit. Record (age, id)
// has the Cox covariate column(age, id).
std::vector<test_subject> aged_cohort(const std::function<double(double, int)>& column) {
  std::vector<test_subject> s;
  for (int id = 1; id <= 24; ++id) {
    test_subject t{id, {}, {}, id % 3 == 1 ? 0.0 : 1.0};
    for (int age = 50 + id % 4; age <= 54 + id % 9; ++age) {
      t.age.push_back(age);
      t.x.push_back({std::sin(7.1 * id + 1.3 * age), column(age, id)});
    }
    s.push_back(t);
  }
  return s;
}

// A column that is a function of the current age takes one value within every risk set, however
// it varies over the records: caught exactly, whatever the rounding of the risk sets' means, and
// to 1e-9 of its spread, but not at 1e-6 of it. A column varying within the risk sets only with the
// exposure is tied to it there.
TEST(CoxDesign, AColumnThatIsAFunctionOfTheAgeIsFoundWithinTheRiskSets) {
  // A subject's own offset, -1 .. 1, times the age's range over the records.
  const auto wobble = [](int id) { return 12.0 * ((id * 7) % 5 - 2) / 2.0; };
  const struct {
    const char* name;
    std::function<double(double, int)> column;
    design_defect::kind what;
    bool exact;
  } cases[] = {
      {"the age", [](double age, int) { return age; }, design_defect::kind::no_variation, true},
      {"its five-year band", [](double age, int) { return std::floor(age / 5.0); },
       design_defect::kind::no_variation, true},
      {"its square about 50", [](double age, int) { return (age - 50.0) * (age - 50.0); },
       design_defect::kind::no_variation, true},
      {"a tenth of it, whose risk-set means round", [](double age, int) { return 0.1 * age + 0.7; },
       design_defect::kind::no_variation, true},
      {"the age, 1e-9 of its range apart",
       [&](double age, int id) { return age + 1e-9 * wobble(id); },
       design_defect::kind::no_variation, false},
      {"the age, 1e-6 of its range apart",
       [&](double age, int id) { return age + 1e-6 * wobble(id); }, design_defect::kind::none,
       false},
      {"the exposure and the age",
       [](double age, int id) { return std::sin(7.1 * id + 1.3 * age) + age; },
       design_defect::kind::dependent, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::test_design d;
    d.ncovm = 1;
    cox_data c(d, aged_cohort(k.column));
    c.prepare();
    const risk_sets rs(c.v, c.v.nmain, c.v.nage_main, abmon::profile().cox);
    const design_defect got = test_cox_design(rs);
    ASSERT_EQ(got.what, k.what);
    if (!got) continue;
    EXPECT_TRUE(got.within_strata);
    if (got.what == design_defect::kind::dependent) {
      EXPECT_EQ(got.column, 1);
      ASSERT_EQ(got.terms.size(), 1u);
      EXPECT_EQ(got.terms[0].column, 2);
      EXPECT_NEAR(got.terms[0].coefficient, 1.0, 1e-9);
      continue;
    }
    EXPECT_EQ(got.column, 2);
    EXPECT_EQ(got.exact, k.exact);
  }
}

// What to do about a covariate that does not vary, in each program's files: the count it belongs
// to (of the Cox model alone; of both models, which keeps it in the error model; the one count of
// both), the files with a line per coefficient that the program reads, and the study files with its
// column. An exposure leaves the analysis.
TEST(CoxDesign, TheRemedyNamesTheCountAndTheFilesOfTheColumn) {
  const char* const takes =
      " takes one value within every risk set (a function of the age at the failure time): the "
      "partial likelihood does not depend on its coefficient; ";
  // Where the starting values and the bounds are read.
  const std::string with_files =
      "leave it out of the Cox model: remove its name from covnames, its line from xinitial, "
      "xlowbound and xupbound";
  const struct {
    const char* name;
    const program_profile& profile;
    test::run_params p;
    int coefficient;
    std::string remedy;
  } cases[] = {
      {"zek_abmon, a covariate of the Cox model alone", abmon::profile(),
       test::run_params{.ncovm = 1, .ncove = 1, .ncovem = 1}, 3,
       with_files +
           " and its column from the main-study file, and lower ncovem in runparams by one"},
      {"zek_abmon, a covariate of both models", abmon::profile(),
       test::run_params{.ncovm = 1, .ncove = 1, .ncovem = 1}, 2,
       with_files +
           ", and count it in ncove instead of ncovm in runparams, with its columns in the "
           "main-study and validation files placed last among the covariates of the error model "
           "alone (it stays in the error model)"},
      {"zek_abmon, the residual method's covariate of both models", abmon::profile(),
       test::run_params{.isres = 1, .ncovm = 1, .ncove = 1}, 2,
       with_files +
           " and its column from the main-study file, and lower ncovm in runparams by one"},
      {"zek_cum, the residual method's covariate", cum::profile(),
       test::run_params{.isres = 1, .ncovm = 1, .ncove = 1, .ncovem = 1}, 2,
       with_files +
           " and its column from the main-study file, and lower ncovem in runparams by one"},
      {"zek_cum_imsl, without bound files", cum_imsl::profile(), test::run_params{.ncovem = 1}, 2,
       "leave it out of the Cox model: remove its name from covnames, its line from xinitial and "
       "its column from the main-study file, and lower ncovem in runparams by one"},
      {"zek_timevarying, one count for both models", timevarying::profile(),
       test::run_params{.ncov = 1}, 2,
       "leave it out of the Cox model, and so of the error model, which takes the same "
       "covariates: remove its name from covnames and its columns from the main-study and "
       "validation files, and lower ncov in runparams by one"},
      {"zek_timevarying, an exposure", timevarying::profile(), test::run_params{.ncov = 1}, 1,
       "check its values, and where they are right, run the analysis without it (an exposure "
       "cannot leave the Cox model alone, for the error model calibrates it): lower nex in "
       "runparams by one and remove its line from exunit and expnames and its columns from the "
       "main-study and validation files"},
  };
  // The risk sets serve only a relation's words: any fit's do.
  cox_data some({}, test::three_subjects());
  some.prepare();
  const risk_sets rs(some.v, some.v.nmain, some.v.nage_main, abmon::profile().cox);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::data_model m(k.p, k.profile);
    m.v.expname.fill("expo");
    m.v.covname.fill("cov");
    design_defect d;
    d.what = design_defect::kind::no_variation;
    d.within_strata = true;
    d.column = k.coefficient;
    const std::string text = design_defect_text(m.v, rs, d, k.profile.cox);
    EXPECT_EQ(text, (k.coefficient == 1 ? "expo" : "cov") + (takes + k.remedy));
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
                          std::string("warning: uncorrected fit (naive cox): cov is 2 on every "
                                      "record in the risk sets: the data do not determine its "
                                      "coefficient") +
                          test::kLeaveCovariateOut});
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
    if (k.only_scale) {
      EXPECT_FALSE(invert_information(k.n, hes, information_rounding(k.n, mag, 50), inv.view()));
    }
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
