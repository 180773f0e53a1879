#include "cox/cox_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "calibration/risk_set_groups.hpp"
#include "cox/partial_likelihood.hpp"
#include "data_model/error.hpp"
#include "data_model/study_files.hpp"
#include "numerics/fzero.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_cum_imsl/profile.hpp"
#include "programs/zek_new/profile.hpp"
#include "tests/calibration/calib_support.hpp"
#include "tests/cox/cox_support.hpp"
#include "tests/cox/reference_fixture.hpp"

namespace zek {
namespace {

using test::ConsoleCapture;
using test::cox_data;
using test::test_subject;

struct fit_result {
  int ifail = -1;
  std::vector<double> beta, se;
  std::vector<std::string> lines;
  std::optional<double> overflow;  // where the relative risks overflowed before a root
};

fit_result one_parameter_fit(variable& v, const cox_variant& var = abmon::profile().cox) {
  ConsoleCapture out;
  Array<double, 1> b("b"), s("s");
  b.allocate(1);
  s.allocate(1);
  fit_result r;
  cox_workspace ws;
  r.overflow = cox_zbren(v, 1, b.view(), s.view(), r.ifail, ws, var);
  r.beta = {b(1)};
  r.se = {s(1)};
  r.lines = out.lines();
  return r;
}

// The three-subject example through the zero finder (root 0.2811996, standard error 0.9432927
// there). The estimate is the end of the final interval that the zero finder hands back in its
// third argument, within its tolerance of the root but not the better end.
TEST(CoxZbren, ThreeSubjectExample) {
  cox_data c({}, test::three_subjects());
  c.prepare();
  const auto r = one_parameter_fit(c.v);
  EXPECT_EQ(r.ifail, 0);
  EXPECT_NEAR(r.beta[0], 0.2811996, 2e-5 * 0.2811996);
  EXPECT_NEAR(r.se[0], 0.9432927, 5e-6);
  {
    // The zero finder on the bracket of two widenings, by itself.
    ConsoleCapture quiet;
    double b = 0.0 - 0.1, e = 0.0 + 0.1;
    for (int k = 0; k < 2; ++k) b = b - 0.1, e = e + 0.1;
    int istat = 0;
    fzero([&](double x) { return coxscore(c.v, x, abmon::profile().cox); }, b, e, 0.0, 1.0e-5, 0.0,
          istat);
    ASSERT_EQ(istat, kFzeroConverged);
    EXPECT_EQ(r.beta[0], e);
    EXPECT_NE(r.beta[0], b);
    EXPECT_LE(std::fabs(e - b), 2.0e-5 * std::fabs(b));
  }
  // Centre xguess(1) = 0: the first bracket [-0.1, 0.1] brackets no root (the score is -1/3 at 0
  // and falls), two widenings reach [-0.3, 0.3], which does.
  std::vector<double> scored;
  for (const auto& l : r.lines)
    if (l.rfind(" Gradient= ", 0) == 0) scored.push_back(std::stod(l.substr(11)));
  ASSERT_GE(scored.size(), 6u);
  EXPECT_GT(scored[0] * scored[1], 0.0);
  EXPECT_GT(scored[2] * scored[3], 0.0);
  EXPECT_LE(scored[4] * scored[5], 0.0);
  EXPECT_EQ(r.lines.back().rfind(" hessian= ", 0), 0u);
}

TEST(CoxBcoah, ReferenceFixture) {
  test::fixture_run run;
  const auto ex = test::fixture_expected();
  variable& v = run.v;
  Array<double, 1> b("b"), s("s");
  Array<double, 2> cov("cov");
  b.allocate(3);
  s.allocate(3);
  cov.allocate(3, 3);
  int ifail = -1;
  ConsoleCapture out;
  cox_workspace ws;
  coefficient_box box;
  cox_bcoah(v, 3, b.view(), s.view(), ifail, cov.view(), box, ws, abmon::profile().cox);
  ASSERT_EQ(ifail, 0) << out.text();
  // The estimate within the optimizer's tolerance of the maximum; the standard errors at the
  // point where the fit stopped (fitpoint.ref.txt, evaluated there by reference.py) to 1e-8. A
  // change of the optimizer's path moves that point: re-record it and re-run reference.py.
  const auto& fp = ex.at("beta_fitpoint");
  for (int i = 1; i <= 3; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    EXPECT_NEAR(b(i), ex.at("beta_hat")[k], 1e-3);
    ASSERT_NEAR(b(i), fp[k], 1e-12 * std::fabs(fp[k])) << "the fit stopped elsewhere than recorded";
    EXPECT_NEAR(s(i), ex.at("se_fitpoint")[k], 1e-8 * ex.at("se_fitpoint")[k]);
  }
  // The inverse information is returned, symmetric, with the squared standard errors on its
  // diagonal.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_DOUBLE_EQ(cov(i, i), s(i) * s(i));
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(cov(i, j), cov(j, i));
  }
  // The console: start values, the call, then the optimizer's reports interleaved with the
  // evaluation lines, the information last.
  const auto lines = out.lines();
  EXPECT_EQ(lines[0], " initial guess= 0 0 0");
  EXPECT_EQ(lines[1], " Calling ffsqp");
  EXPECT_EQ(lines.back().rfind(" hessian= ", 0), 0u);
}

// A small cohort with one exposure and one Cox covariate (its column first set to `cov`).
std::vector<test_subject> two_coefficient_cohort(double cov_value, bool use_cov) {
  std::vector<test_subject> s;
  std::mt19937_64 rng(5);
  auto cohort = test::random_cohort(rng, 30, 2);
  for (auto& t : cohort) {
    for (auto& x : t.x)
      if (!use_cov) x[1] = cov_value;
    s.push_back(t);
  }
  return s;
}

const std::string kNaiveDidNotConverge =
    "warning: uncorrected fit (naive cox) did not converge: the report gives the point where it "
    "stopped, with no standard errors, p-values or confidence limits";

// What the warning of a one-coefficient fit adds when the score keeps its sign as far as the
// coefficient where the relative risks overflow.
const std::string kNoFiniteMaximum =
    "; the partial likelihood has no finite maximum in the range of a double: its score keeps its "
    "sign as far as the coefficient ";
const std::string kWhereTheyOverflow =
    ", where the relative risks overflow. Check the exposure's unit.";

struct failure_case {
  const char* name;
  test::test_design design;
  std::vector<test_subject> subjects;
  std::function<void(variable&)> modify;
  std::string cause = "";  // the warning of the design that follows, if any
  bool overflow = false;  // the fit fails where the relative risks overflow: the warning says so
};

// Each failure gives one "The method does not converge." line, ifail 1, zero standard errors
// that are marked as not computed, and the fit's final point as the estimate; and one warning line
// that names the fit, followed by one that names the coefficient the data do not determine. Where
// the score of one coefficient keeps its sign until the relative risks overflow, the warning names
// that coefficient, and the score overflows there (within 1e-5) but not before.
TEST(CoxFitFailures, EndAsAFailedFitThatTheReportCanMark) {
  test::test_design one, two;
  two.ncovm = 1;
  const failure_case cases[] = {
      {"covariate 0 on every record (two coefficients)", two, two_coefficient_cohort(0.0, false),
       [](variable&) {},
       std::string("cov1 is 0 on every record in the risk sets: the data do not determine its "
                   "coefficient") +
           test::kLeaveCovariateOut},
      {"exposure 0 on every record (one coefficient)", one, test::three_subjects(),
       [](variable& v) {
         for (int i = 1; i <= 3; ++i)
           for (int k = 1; k <= 2; ++k) v.zs_depmain(i, k, 1) = 0.0;
       },
       std::string("expo1 is 0 on every record in the risk sets: the data do not determine its "
                   "coefficient") +
           test::kLeaveExposureOut},
      {"bounds with low > up", two, two_coefficient_cohort(0.0, true),
       [](variable& v) {
         v.xlowbd(1) = 1.0;
         v.xupbd(1) = -1.0;
         v.xlowbd(2) = -5.0;
         v.xupbd(2) = 5.0;
       }},
      // At every failure time the failing subject has the largest exposure of its risk set: past
      // the steps of 0.1 the score rounds to noise of either sign (which is no change of sign)
      // long before the relative risks overflow, near 709.78 / 3.
      {"monotone likelihood, one coefficient",
       one,
       {{1, {1.0, 2.0}, {{0.5}, {3.0}}, 1.0},
        {2, {1.0}, {{2.0}}, 1.0},
        {3, {1.0, 2.0}, {{1.0}, {1.5}}, 0.0}},
       [](variable&) {},
       "",
       true},
      // The same with a wide spread of exposures: the relative risks concentrate on the failing
      // subjects within the steps of 0.1, the score rounds to exactly 0 and the information to
      // rounding noise, which must not pass as a positive information.
      {"monotone likelihood, score rounding to 0",
       one,
       {{1, {1.0}, {{32.4}}, 1.0},
        {2, {1.0}, {{-5.57}}, 0.0},
        {3, {2.0}, {{29.93}}, 1.0},
        {4, {2.0}, {{25.9}}, 0.0}},
       [](variable&) {}},
      // Events with the largest exposure but a narrow spread: the relative risks overflow within
      // the steps of 0.1, near 709.78 / 1000, before the score vanishes.
      {"monotone likelihood, relative risks overflow in the bracket search",
       one,
       {{1, {1.0}, {{1000.0}}, 1.0},
        {2, {1.0}, {{999.0}}, 0.0},
        {3, {2.0}, {{1000.0}}, 1.0},
        {4, {2.0}, {{999.5}}, 0.0}},
       [](variable&) {},
       "",
       true},
  };
  for (const auto& fc : cases) {
    SCOPED_TRACE(fc.name);
    cox_data c(fc.design, fc.subjects);
    // Bounds clear of the final points: the data model starts them at 0, which fixes every
    // coefficient there.
    for (int i = 1; i <= c.v.nd(); ++i) {
      c.v.xlowbd(i) = -5.0;
      c.v.xupbd(i) = 5.0;
    }
    c.v.expname(1) = "expo1";
    if (c.v.ncovm > 0) c.v.covname(1) = "cov1";
    fc.modify(c.v);
    {
      ConsoleCapture quiet;
      sort_main_simple(c.v, c.v.nmain, c.v.nage_main, abmon::profile().cox);
      sort_main(c.v, c.v.nmain, c.v.nage_main, abmon::profile().cox);
    }
    ConsoleCapture out;
    cox_workspace ws;
    const auto warnings = test::warnings_of([&] { naivecoxmethod(c.v, ws, abmon::profile().cox); });
    std::vector<std::string> expected{kNaiveDidNotConverge};
    if (!fc.cause.empty()) expected.push_back("warning: uncorrected fit (naive cox): " + fc.cause);
    ASSERT_EQ(warnings.size(), expected.size());
    if (fc.overflow) {
      const std::string& w = warnings[0];
      ASSERT_EQ(w.rfind(kNaiveDidNotConverge + kNoFiniteMaximum, 0), 0u) << w;
      const auto end = w.find(kWhereTheyOverflow);
      ASSERT_NE(end, std::string::npos) << w;
      EXPECT_EQ(end + kWhereTheyOverflow.size(), w.size()) << w;
      const std::size_t at = kNaiveDidNotConverge.size() + kNoFiniteMaximum.size();
      const double named = std::stod(w.substr(at, end - at));
      ConsoleCapture quiet;
      c.load();
      EXPECT_THROW(coxscore(c.v, named, abmon::profile().cox), cox_overflow) << named;
      EXPECT_NO_THROW(coxscore(c.v, named * (1.0 - 2.0e-5), abmon::profile().cox)) << named;
    } else {
      EXPECT_EQ(warnings, expected);
    }
    const auto lines = out.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), " The method does not converge.");
    EXPECT_EQ(c.v.ifail_naiv, 1);
    EXPECT_FALSE(c.v.serror_naiv_set);
    for (int i = 1; i <= c.v.nd(); ++i) {
      EXPECT_EQ(c.v.serror_naiv(i), 0.0);
      EXPECT_TRUE(std::isfinite(c.v.betaes_naiv(i)));
    }
  }
}

// The fits of the family, each on a cohort with one exposure and, for two coefficients, one Cox
// covariate: start 0, bounds -5..5 where the fit reads them.
struct fit_kind {
  const char* name;
  const cox_variant& var;
  int ncovm;
};

std::vector<fit_kind> fit_kinds() {
  return {
      {"one coefficient, zero finder", abmon::profile().cox, 0},
      {"two coefficients, optimizer", abmon::profile().cox, 1},
      {"two coefficients, bound-constrained Newton fit (zek_cum_imsl)", cum_imsl::profile().cox, 1},
      {"two coefficients, optimizer with propagated derivatives (zek_new)", new_::profile().cox,
       1}};
}

std::unique_ptr<cox_data> cohort_for(const fit_kind& f, const std::vector<test_subject>& s) {
  test::test_design d;
  d.ncovm = f.ncovm;
  d.nval = 2;  // room for a validation study of two subjects of two records
  d.nage_val = 2;
  auto c = std::make_unique<cox_data>(d, s);
  for (int i = 1; i <= c->v.nd(); ++i) {
    c->v.xguess(i) = 0.0;
    c->v.xlowbd(i) = -5.0;
    c->v.xupbd(i) = 5.0;
  }
  c->prepare(f.var);
  return c;
}

// A fit starts from coefficients that no search of it chose: log L, the score and the information
// that overflow there come from the data. Every fit stops the run, not as a failed fit but with an
// error that names the value to check and where it is: in the uncorrected fit the record and its
// exposure; in the corrected fit, whose calibrated exposures are no values of a file, the
// validation value largest in magnitude, with its record and risk-set group, as the file gives it
// (the data model holds it divided by the exposure's unit), or, where the data model holds no
// group's observations, the record and its calibrated exposure.
TEST(CoxFits, AnOverflowAtTheStartCoefficientsStopsTheRunNamingTheRecord) {
  std::mt19937_64 rng(3);
  auto subjects = test::random_cohort(rng, 40, 2);
  // The last record of the first event: at a failure time.
  test_subject* planted = nullptr;
  for (auto& t : subjects)
    if (t.event == 1.0 && planted == nullptr) planted = &t;
  ASSERT_NE(planted, nullptr);
  planted->x.back()[0] = 1e200;  // its square overflows, whatever its relative risk
  const std::string record = "record " + std::to_string(planted->age.size()) + " (age " +
                             format_real(planted->age.back()) + ") of main-study subject " +
                             std::to_string(planted->id) + ", whose ";
  const struct {
    const char* name;
    bool corrected;
    int groups;  // risk-set groups whose validation observations the data model holds
  } runs[] = {{"uncorrected fit", false, 1},
              {"corrected fit", true, 1},
              {"corrected fit, no group's observations", true, 0}};
  for (const auto& f : fit_kinds()) {
    SCOPED_TRACE(f.name);
    auto c = cohort_for(f, subjects);
    variable& v = c->v;
    v.zshat_depmain.copy_from(v.zs_depmain);
    // A validation study of two subjects at the first two failure times in one group, whose
    // largest value is a reference value of 1e200 in a unit of 4 (and a covariate, where the
    // error models have one).
    v.exunit(1) = 4.0;
    test::put_validation(v, {{9001, v.tf(1), {0.5}, {0.25}, {1.0}},
                             {9001, v.tf(2), {0.75}, {0.5}, {2.0}},
                             {9002, v.tf(1), {1.0}, {0.5}, {3.0}},
                             {9002, v.tf(2), {2.5e199}, {1.0}, {4.0}}});
    v.age_low(1) = v.tf(1);
    v.age_up(1) = v.tf(v.nfa);
    ConsoleCapture quiet;
    for (const auto& run : runs) {
      SCOPED_TRACE(run.name);
      v.ngrp = run.groups;
      gather_validation_observations(v, kValidationMissingCode);
      cox_workspace ws;
      std::string message;
      bool data_error = false;
      try {
        if (run.corrected) {
          zekcoxmethod(
              v, ws, [](variable&, auto&&...) { ADD_FAILURE() << "no fit to take further"; },
              f.var);
        } else {
          naivecoxmethod(v, ws, f.var);
        }
      } catch (const cox_overflow& e) {
        message = e.what();
      } catch (const RunError& e) {
        message = e.what();
        data_error = true;
      }
      EXPECT_TRUE(data_error) << message;
      const std::string head = "the partial likelihood cannot be evaluated at the coefficients (";
      EXPECT_EQ(message.rfind(head, 0), 0u) << message;
      const std::string start = ") from which the fit starts: ";
      const auto at = message.find(start);
      ASSERT_NE(at, std::string::npos) << message;
      const std::string cause = message.substr(at + start.size());
      if (!run.corrected) {
        EXPECT_NE(cause.find(record + "exposure 1 is 1e+200"), std::string::npos) << cause;
        EXPECT_NE(cause.find("Check this value and the exposure's unit."), std::string::npos)
            << cause;
      } else if (run.groups == 0) {
        EXPECT_NE(cause.find(record + "calibrated exposure 1 is 1e+200"), std::string::npos)
            << cause;
        EXPECT_NE(cause.find("check the values of the validation study"), std::string::npos)
            << cause;
      } else {
        EXPECT_EQ(cause,
                  "the calibrated exposures come from the error models of the risk-set groups: "
                  "the value largest in magnitude among their validation records is the reference "
                  "value of exposure 1 at record 2 (age " +
                      format_real(v.tf(2)) + ") of validation subject 9002, in risk-set group 1 " +
                      "(failure times " + format_real(v.tf(1)) + " to " + format_real(v.tf(v.nfa)) +
                      "), 1e+200. Check this value and the exposure's unit.");
      }
    }
  }
  // The same value in a covariate of the Cox model: the message names the covariate, whose value
  // itself is what to check (it has no unit in the files).
  auto with_covariate = subjects;
  for (auto& t : with_covariate)
    if (t.id == planted->id) t.x.back() = {0.5, 1e200};
  for (const auto& f : fit_kinds()) {
    if (f.ncovm == 0) continue;
    SCOPED_TRACE(f.name);
    auto c = cohort_for(f, with_covariate);
    if (c->v.covname.extent() < 1) c->v.covname.allocate(1);
    c->v.covname(1) = "YEAR";
    cox_workspace ws;
    ConsoleCapture quiet;
    const std::string message = test::run_error_of([&] { naivecoxmethod(c->v, ws, f.var); });
    EXPECT_NE(message.find(record + "covariate 1 (YEAR) is 1e+200"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(". Check this value of the covariate.")) << message;
    EXPECT_EQ(message.find("unit"), std::string::npos) << message;
  }
}

// The shipped zek_abmon example, every record kept, its exposures multiplied by `scale`.
std::unique_ptr<variable> shipped_example(double scale, const cox_variant& var) {
  auto v = std::make_unique<variable>();
  v->pathname = ZEK_ABMON_EXAMPLE;
  v->procid = "example";
  allocvar(*v, abmon::profile().input);
  study_buffers b;
  read_small_files(*v, abmon::profile().input);
  read_main_study(*v, b, abmon::profile().input);
  for (int i = 1; i <= v->nmain; ++i)
    for (int k = 1; k <= v->j_main(i); ++k) v->zs_depmain(i, k, 1) *= scale;
  ConsoleCapture quiet;
  sort_main_simple(*v, v->nmain, v->nage_main, var);
  v->nmain_new = v->nmain;
  sort_main(*v, v->nmain_new, v->nage_main, var);
  return v;
}

// Past the start, the fit's search chooses the coefficients, and an overflow there is the fit's:
// the example's exposures multiplied by 1000 divide their coefficient by 1000, but spread so their
// relative risks overflow well inside the bounds -5..5, where the optimizer's first trial (0.71)
// overshoots (its console shows the trial), and on the bound 2 of zek_cum_imsl's box. Every fit of
// two coefficients shortens the step and ends at the estimates of the example's own exposures,
// the exposure's divided by 1000 (to 2e-3 of it: a coefficient that small ends the optimizer's
// search a little before its tests would end the search for the unscaled one).
TEST(CoxFits, AnOverflowWhereTheSearchWentShortensTheStepAndTheFitConverges) {
  for (const auto& f : fit_kinds()) {
    if (f.ncovm == 0) continue;  // the zero finder's bracket meets overflow only as it fails
    SCOPED_TRACE(f.name);
    const double scale = 1000.0;
    auto plain = shipped_example(1.0, f.var);
    auto far = shipped_example(scale, f.var);
    ConsoleCapture out;
    cox_workspace ws1, ws2;
    naivecoxmethod(*plain, ws1, f.var);
    out.clear();
    naivecoxmethod(*far, ws2, f.var);
    ASSERT_EQ(plain->ifail_naiv, 0);
    ASSERT_EQ(far->ifail_naiv, 0) << out.text();
    EXPECT_NEAR(far->betaes_naiv(1) * scale, plain->betaes_naiv(1),
                2e-3 * std::fabs(plain->betaes_naiv(1)));
    for (int i = 2; i <= plain->nd(); ++i)
      EXPECT_NEAR(far->betaes_naiv(i), plain->betaes_naiv(i), 2e-4) << i;
    auto two = test::vec({2.0, 0.0});
    EXPECT_THROW(risk_sets(*far, far->nmain, far->nage_main, f.var).log_likelihood(2, two.view()),
                 cox_overflow);
    if (!f.var.several_coefficient_fit) {
      EXPECT_NE(out.text().find("trial objectives          1               Infinity"),
                std::string::npos);
    }
  }
}

// The zero finder's exact zero is a solution: a score that is exactly 0 at the end of the first
// bracket (centre 0.1, bracket [0, 0.2]) gives the estimate 0 with its standard error.
TEST(CoxZbren, ExactZeroOfTheScoreIsASolution) {
  // Two failure times, each with the event at +1 or -1 and one other record at the opposite value:
  // U(0) = (1 - 0) + (-1 - 0) = 0 exactly, information 2 at 0.
  cox_data c({}, {{1, {1.0}, {{1.0}}, 1.0},
                  {2, {1.0}, {{-1.0}}, 0.0},
                  {3, {2.0}, {{-1.0}}, 1.0},
                  {4, {2.0}, {{1.0}}, 0.0}});
  c.prepare();
  c.v.xguess(1) = 0.1;
  const auto r = one_parameter_fit(c.v);
  EXPECT_EQ(r.ifail, 0);
  EXPECT_EQ(r.beta[0], 0.0);
  EXPECT_DOUBLE_EQ(r.se[0], std::sqrt(1.0 / 2.0));
  // No widening: the first two evaluations are the bracket ends, the product is 0.
  EXPECT_EQ(r.lines[0], " Gradient= -0");
}

// A root inside the first bracket: no widening, and the zero finder's first guess 0.0, which lies
// strictly inside [-0.05, 0.15] (centre xguess = 0.05), is evaluated first.
TEST(CoxZbren, RootInsideTheFirstBracket) {
  // One risk set {event at 0, others at 1 and -1}: U(b) = -(e^b - e^-b) / (1 + e^b + e^-b), root 0,
  // information 2/3 there.
  cox_data c({}, {{1, {1.0}, {{0.0}}, 1.0}, {2, {1.0}, {{1.0}}, 0.0}, {3, {1.0}, {{-1.0}}, 0.0}});
  c.prepare();
  c.v.xguess(1) = 0.05;
  const auto r = one_parameter_fit(c.v);
  EXPECT_EQ(r.ifail, 0);
  EXPECT_EQ(r.beta[0], 0.0);
  EXPECT_DOUBLE_EQ(r.se[0], std::sqrt(1.5));
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[2], " Gradient= -0");  // minus the score at the first guess 0.0
  EXPECT_EQ(r.lines[4].substr(0, 9), " hessian=");
}

// One risk set at age 1: the event at exposure 0, the others at c and -2c. U(b) = -c (e^cb -
// 2 e^-2cb) / (1 + e^cb + e^-2cb), whose root is ln 2 / (3c) (e^3cb = 2), with the information
// 3 c^2 p / (1 + 1.5 p) there, p = 2^(1/3). Further risk sets may follow at age 2.
std::vector<test_subject> root_at(double c, const std::vector<test_subject>& more = {}) {
  std::vector<test_subject> s = {
      {1, {1.0}, {{0.0}}, 1.0}, {2, {1.0}, {{c}}, 0.0}, {3, {1.0}, {{-2.0 * c}}, 0.0}};
  s.insert(s.end(), more.begin(), more.end());
  return s;
}

// A risk set at age 2: an event with exposure e, a subject with exposure x, and n more at 0.
std::vector<test_subject> at_age_two(double e, double x, int n) {
  std::vector<test_subject> s = {{4, {2.0}, {{e}}, 1.0}, {5, {2.0}, {{x}}, 0.0}};
  for (int i = 0; i < n; ++i) s.push_back({6 + i, {2.0}, {{0.0}}, 0.0});
  return s;
}

double root_of(double c) {
  return std::log(2.0) / (3.0 * c);
}

double se_at_root(double c) {
  const double p = std::cbrt(2.0);
  return 1.0 / std::sqrt(3.0 * c * c * p / (1.0 + 1.5 * p));
}

// Roots beyond the steps of 0.1 (the centre xguess(1) +- 20.1), above and below, found by
// widening on their side alone, with the standard error of the information at the root. A
// relative risk that overflows on the other side does not matter, nor one on the root's side
// beyond the root: the interval up to it is halved until the sign changes in it.
TEST(CoxZbren, RootsBeyondTheStepsOfPointOne) {
  const struct {
    const char* name;
    double c;
    std::vector<test_subject> more;
    double centre;
  } cases[] = {
      {"just beyond 20.1", 0.0114, {}, 0.0},
      {"far above", 1e-3, {}, 0.0},
      {"far below", -1e-3, {}, 0.0},
      {"far out, a unit of 10^-9", 1e-9, {}, 0.0},
      // A second risk set, {event 0, other 100, 1500 others at 0}, adds -100 e^100b / (1501 +
      // e^100b), exactly 0 below -1: the score is negative at the steps, and the relative risk of
      // 100 overflows at the 71st step up (7.1), on the side away from the root. Its zeros hold
      // the column's centre (the evaluations take it about its mean) within 0.07 of the first
      // risk set, whose sum stays far above the floor at the root.
      {"below, the relative risks overflowing above within the steps", -1e-3,
       at_age_two(0.0, 100.0, 1500), 0.0},
      // A second risk set, {event 1.5, 100 others at 0}, adds 1.5 / (1 + e^1.5b / 100), about
      // 1e-148 at the root. From the centre -1000 the doubling goes from -713.6 to 1572.8, beyond
      // the overflow of e^1.5b near 477 (about the centre, 0.015), and the half way 429.6
      // brackets the root.
      {"above, the doubling going past the root into an overflow", 1e-3,
       at_age_two(1.5, 0.0, 99), -1000.0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cox_data c({}, root_at(k.c, k.more));
    c.prepare();
    c.v.xguess(1) = k.centre;
    const auto r = one_parameter_fit(c.v);
    const double root = root_of(k.c);
    ASSERT_GT(std::fabs(root), 20.1);
    EXPECT_EQ(r.ifail, 0);
    EXPECT_FALSE(r.overflow);
    EXPECT_NEAR(r.beta[0], root, 2e-5 * std::fabs(root));
    EXPECT_NEAR(r.se[0], se_at_root(k.c), 1e-4 * se_at_root(k.c));
  }
}

// 40 tie groups, each a risk set of two records at exposures 1 and -1 with the event at 1 in half
// of them and at -1 in the others: U(b) = -40 tanh b, root 0, information 40 there. From the centre
// -40.200000000000564 the steps end at -20.1 and the first doubling lands 7.1e-15 above the root,
// where minus the score, 2.8e-13, lies within its rounding bound (3.9e-13): no change of sign, and
// no end of a bracket either, since its sign is noise. The next doubling, at 40.2, brackets the
// root with the steps' end.
TEST(CoxZbren, ADoublingPointBesideTheRoot) {
  std::vector<test_subject> subjects;
  for (int g = 1; g <= 40; ++g) {
    const double age = g, first_fails = g % 2;
    subjects.push_back({2 * g - 1, {age}, {{1.0}}, first_fails});
    subjects.push_back({2 * g, {age}, {{-1.0}}, 1.0 - first_fails});
  }
  cox_data c({}, subjects);
  c.prepare();
  ASSERT_EQ(c.v.nfa, 40);
  c.v.xguess(1) = -40.200000000000564;
  const auto r = one_parameter_fit(c.v);
  EXPECT_EQ(r.ifail, 0);
  EXPECT_FALSE(r.overflow);
  EXPECT_NEAR(r.beta[0], 0.0, 1e-9);
  EXPECT_NEAR(r.se[0], 1.0 / std::sqrt(40.0), 1e-9);
}

// The steps of 0.1 keep their bits: a root they bracket is the zero finder's on the bracket of
// the steps as they have always been taken (both ends moved by 0.1 at each step, from the centre
// xguess(1) = 0.05), at the first widening and at the last one.
TEST(CoxZbren, RootsWithinTheStepsOfPointOneKeepTheirBits) {
  // Roots 0.20004 and 20.0997.
  for (const double c : {1.155, 0.011495}) {
    SCOPED_TRACE(c);
    cox_data d({}, root_at(c));
    d.prepare();
    d.v.xguess(1) = 0.05;
    const auto r = one_parameter_fit(d.v);
    ConsoleCapture quiet;
    const auto f = [&](double b) { return coxscore(d.v, b, abmon::profile().cox); };
    double za = 0.05 - 0.1, zb = 0.05 + 0.1;
    int steps = 0;
    while (f(za) * f(zb) > 0.0) za = za - 0.1, zb = zb + 0.1, ++steps;
    EXPECT_EQ(steps, c == 1.155 ? 1 : kMaxBracketWidenings);
    int istat = 0;
    fzero(f, za, zb, 0.0, 1.0e-5, 0.0, istat);
    ASSERT_EQ(istat, kFzeroConverged);
    EXPECT_EQ(r.ifail, 0);
    EXPECT_TRUE(test::same_bits(r.beta[0], zb));
    EXPECT_NEAR(r.beta[0], root_of(c), 2e-5 * root_of(c));
  }
}

// An exposure read in a unit 10^4 times larger: the estimate and its standard error are 10^4
// times those of the exposure as it was, each estimate within 2e-5 of its root (the zero finder's
// final interval).
TEST(CoxZbren, AUnitTenThousandTimesLargerScalesTheEstimate) {
  cox_data plain({}, test::three_subjects()), scaled({}, test::three_subjects());
  plain.prepare();
  for (int i = 1; i <= scaled.v.nmain; ++i)
    for (int k = 1; k <= scaled.v.j_main(i); ++k) scaled.v.zs_depmain(i, k, 1) /= 1.0e4;
  scaled.prepare();
  const auto a = one_parameter_fit(plain.v);
  const auto b = one_parameter_fit(scaled.v);
  ASSERT_EQ(a.ifail, 0);
  ASSERT_EQ(b.ifail, 0);
  EXPECT_NEAR(b.beta[0], 1.0e4 * a.beta[0], 4e-5 * 1.0e4 * a.beta[0]);
  EXPECT_NEAR(b.se[0], 1.0e4 * a.se[0], 1e-4 * 1.0e4 * a.se[0]);
}

// The uncorrected driver on the reference fixture (three coefficients): the Cox input is loaded
// from the surrogates, the estimates stored and echoed with the covariance block.
TEST(CoxDrivers, UncorrectedFitStoresAndEchoesItsResults) {
  test::fixture_run run;
  variable& v = run.v;
  v.zs_common.fill(0.0);
  ConsoleCapture out;
  cox_workspace ws;
  naivecoxmethod(v, ws, abmon::profile().cox);
  EXPECT_EQ(v.ifail_naiv, 0);
  EXPECT_TRUE(v.serror_naiv_set);
  EXPECT_FALSE(v.serror_zek_set);
  EXPECT_EQ(v.zs_common(1, 1, 1), v.zs_depmain(1, 1, 1));
  const auto lines = out.lines();
  const std::size_t n = lines.size();
  ASSERT_GT(n, 13u);
  // naive/beta=, se=, then the block: 4 lines, three rows each followed by " ", 25 asterisks.
  const auto& head = lines[n - 13];
  EXPECT_EQ(head.rfind(" naivebeta= ", 0), 0u) << head;
  EXPECT_EQ(lines[n - 12].rfind(" se= ", 0), 0u);
  EXPECT_EQ(lines[n - 11], " This is for the cov(1,2)");
  EXPECT_EQ(lines[n - 10].rfind(" Cov(1,2)= ", 0), 0u);
  EXPECT_EQ(lines[n - 9], " " + std::string(25, '*'));
  EXPECT_EQ(lines[n - 8], " The covariance matrix");
  EXPECT_EQ(lines[n - 6], "  ");
  EXPECT_EQ(lines[n - 1], " " + std::string(25, '*'));
  std::istringstream b(head.substr(12)), s(lines[n - 12].substr(5));
  for (int i = 1; i <= 3; ++i) {
    double bi = 0, si = 0;
    b >> bi;
    s >> si;
    EXPECT_EQ(bi, v.betaes_naiv(i));
    EXPECT_EQ(si, v.serror_naiv(i));
    EXPECT_GT(si, 0.0);
  }
}

// nd = 1: the fit goes through the zero finder and no covariance block is printed.
TEST(CoxDrivers, OneCoefficientPrintsTwoResultLines) {
  cox_data c({}, test::three_subjects());
  c.prepare();
  ConsoleCapture out;
  cox_workspace ws;
  naivecoxmethod(c.v, ws, abmon::profile().cox);
  const auto lines = out.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind(" naivebeta= 0.28119", 0), 0u);
  EXPECT_EQ(lines.back().rfind(" se= 0.94329", 0), 0u);
  EXPECT_NEAR(c.v.betaes_naiv(1), 0.2811996, 2e-5 * 0.2811996);
}

// The corrected driver: loads the calibrated exposures, prints "test5" and "betaes_zek=" whatever
// the outcome, hands a successful fit to the standard-error step and stores what it returns; a
// failed fit leaves serror_zek as it was and calls no standard-error step.
TEST(CoxDrivers, CorrectedFitAndItsStandardErrorStep) {
  test::fixture_run run;
  variable& v = run.v;
  v.zshat_depmain.copy_from(v.zs_depmain);
  int calls = 0;
  const sderror_step sderror =
      [&](variable& vv, const View<double, 1>& bval, const View<double, 1>& st_error,
          const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
          const View<double, 2>& cov, const cox_workspace&) {
        ++calls;
        EXPECT_EQ(&vv, &v);
        EXPECT_EQ(bval(1), v.betaes_zek(1));
        for (int i = 1; i <= 3; ++i) {
          st_error(i) = -1.0;
          st_errors(i) = 0.5 * i;
          st_errors1(i) = -2.0;
          for (int j = 1; j <= 3; ++j) cov(i, j) = 10.0 * i + j;
        }
      };
  ConsoleCapture out;
  cox_workspace ws;
  EXPECT_TRUE(
      test::warnings_of([&] { zekcoxmethod(v, ws, sderror, abmon::profile().cox); }).empty());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(v.ifail_zek, 0);
  EXPECT_TRUE(v.serror_zek_set);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(v.serror_zek(i), 0.5 * i);
  auto lines = out.lines();
  const std::size_t n = lines.size();
  EXPECT_EQ(lines[n - 15], " test5");
  EXPECT_EQ(lines[n - 14].rfind(" betaes_zek= ", 0), 0u);
  EXPECT_EQ(lines[n - 13].rfind(" zekbeta= ", 0), 0u);
  EXPECT_EQ(lines[n - 12], " se= 0.5 1 1.5");
  EXPECT_EQ(lines[n - 10], " Cov(1,2)= 12");
  EXPECT_EQ(lines[n - 7], " 11 12 13");

  // A failed corrected fit (bounds that no point satisfies).
  variable& w = run.v;
  w.serror_zek(1) = 7.0;
  w.serror_zek_set = false;
  w.xlowbd(1) = 1.0;
  w.xupbd(1) = -1.0;
  out.clear();
  const auto warnings =
      test::warnings_of([&] { zekcoxmethod(w, ws, sderror, abmon::profile().cox); });
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "warning: corrected fit (ZEK) did not converge: the report gives the "
                          "point where it stopped, with no standard errors, p-values or "
                          "confidence limits"});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w.ifail_zek, 1);
  EXPECT_FALSE(w.serror_zek_set);
  EXPECT_EQ(w.serror_zek(1), 7.0);
  lines = out.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], " test5");
  EXPECT_EQ(lines.back(), " The method does not converge.");
}

// A variant with a several-coefficient fit of its own: both drivers call it in place of the
// optimizer with two or more coefficients (never with one), and a fit that ends without an
// estimate is recorded as such, with nothing of the optimizer's run.
TEST(CoxDrivers, SeveralCoefficientFitOfTheVariantReplacesTheOptimizer) {
  for (const bool estimate : {true, false}) {
    SCOPED_TRACE(estimate ? "with an estimate" : "without an estimate");
    test::fixture_run run;
    variable& v = run.v;
    v.zshat_depmain.copy_from(v.zs_depmain);
    cox_variant var = abmon::profile().cox;
    int calls = 0;
    var.several_coefficient_fit = [&](variable& vv, int nd, const View<double, 1>& betaes,
                                      const View<double, 1>&, int& ifail, coefficient_box&,
                                      cox_workspace&, const cox_variant& cv) {
      ++calls;
      EXPECT_EQ(&vv, &v);
      EXPECT_EQ(nd, 3);
      EXPECT_EQ(&cv, &var);
      if (estimate)
        for (int i = 1; i <= nd; ++i) betaes(i) = 0.25 * i;
      ifail = 1;
      return estimate;
    };
    ConsoleCapture out;
    cox_workspace ws;
    const auto warnings = test::warnings_of([&] {
      naivecoxmethod(v, ws, var);
      zekcoxmethod(
          v, ws, [](variable&, auto&&...) { ADD_FAILURE() << "standard errors of a failure"; },
          var);
    });
    const std::string what = estimate ? "the report gives the point where it stopped, with no "
                                        "standard errors, p-values or confidence limits"
                                      : "the report gives no estimates for it";
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "warning: uncorrected fit (naive cox) did not converge: " + what,
                            "warning: corrected fit (ZEK) did not converge: " + what}));
    EXPECT_EQ(calls, 2);
    for (const auto& l : out.lines()) EXPECT_EQ(l.find("ffsqp"), std::string::npos) << l;
    EXPECT_EQ(v.ifail_naiv, 1);
    EXPECT_EQ(v.ifail_zek, 1);
    EXPECT_EQ(v.betaes_naiv_absent, !estimate);
    EXPECT_EQ(v.betaes_zek_absent, !estimate);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(v.betaes_naiv(i), estimate ? 0.25 * i : 0.0);
      EXPECT_EQ(v.betaes_zek(i), estimate ? 0.25 * i : 0.0);
    }
  }
  cox_data one({}, test::three_subjects());
  one.prepare();
  cox_variant var = abmon::profile().cox;
  var.several_coefficient_fit = [](variable&, int, const View<double, 1>&, const View<double, 1>&,
                                   int&, coefficient_box&, cox_workspace&, const cox_variant&) {
    ADD_FAILURE() << "one coefficient goes to the zero finder";
    return false;
  };
  ConsoleCapture quiet;
  cox_workspace ws;
  naivecoxmethod(one.v, ws, var);
  EXPECT_EQ(one.v.ifail_naiv, 0);
  EXPECT_FALSE(one.v.betaes_naiv_absent);
}

// A fit whose partial likelihood leaves out every event (each case's last record coded) has no
// risk set to fit: the run stops, naming the fit and the cause, before anything is fitted. One
// case left measured is a fit. The three-subject example (cases A at 2, B at 1) under zek_new.
TEST(CoxDrivers, AFitWithoutAnEventItTakesStopsTheRun) {
  const cox_variant& var = new_::profile().cox;
  const auto drivers = [&](cox_data& c) {
    ConsoleCapture quiet;
    cox_workspace ws;
    return test::run_error_of([&] {
      naivecoxmethod(c.v, ws, var);
      zekcoxmethod(
          c.v, ws, [](variable&, auto&&...) {}, var);
    });
  };
  const auto case_record = [](cox_data& c, RecordArray<double, 3>& x, bool both) {
    for (int i = 1; i <= c.v.nmain; ++i)
      if (c.v.del_main(i) == 1.0 && (both || c.v.sub_id_main(i) == 1))
        x(i, c.v.j_main(i), 1) = -100.0;
  };
  for (const bool both : {true, false}) {
    SCOPED_TRACE(both ? "every case coded" : "one case coded");
    cox_data c({}, test::three_subjects());
    c.prepare(var);
    case_record(c, c.v.zs_depmain, both);
    c.v.zshat_depmain.copy_from(c.v.zs_depmain);
    EXPECT_EQ(drivers(c), both ? "no event in the uncorrected fit: the last record of every "
                                 "subject that ends with an event has the missing code -100.0 "
                                 "as its first surrogate exposure, so there is no risk set to fit"
                               : "");
    cox_data d({}, test::three_subjects());
    d.prepare(var);
    d.v.zshat_depmain.copy_from(d.v.zs_depmain);
    case_record(d, d.v.zshat_depmain, both);
    EXPECT_EQ(drivers(d), both ? "no event in the corrected fit: the last record of every "
                                 "subject that ends with an event has the missing code -100.0 "
                                 "as its first calibrated exposure, so there is no risk set to fit"
                               : "");
    EXPECT_EQ(d.v.ifail_naiv, 0);
  }
}

// The shipped example cohort (every record kept, surrogates as read), two coefficients: the fit
// succeeds inside its bounds and stops where the Newton step of the exact partial likelihood is
// within the optimizer's tolerance (the stationarity condition of an interior maximum).
TEST(CoxDrivers, ShippedExampleFitsAtAStationaryPoint) {
  variable v;
  v.pathname = ZEK_ABMON_EXAMPLE;
  v.procid = "example";
  allocvar(v, abmon::profile().input);
  study_buffers b;
  read_small_files(v, abmon::profile().input);
  read_main_study(v, b, abmon::profile().input);
  ConsoleCapture out;
  sort_main_simple(v, v.nmain, v.nage_main, abmon::profile().cox);
  v.nmain_new = v.nmain;
  sort_main(v, v.nmain_new, v.nage_main, abmon::profile().cox);
  cox_workspace ws;
  naivecoxmethod(v, ws, abmon::profile().cox);
  ASSERT_EQ(v.ifail_naiv, 0) << out.lines().back();
  const int nd = v.nd();
  ASSERT_EQ(nd, 2);
  for (int i = 1; i <= nd; ++i) {
    EXPECT_GT(v.betaes_naiv(i), v.xlowbd(i));
    EXPECT_LT(v.betaes_naiv(i), v.xupbd(i));
  }
  test::direct_cox ref(v, v.nmain_new);
  const std::vector<double> beta = {v.betaes_naiv(1), v.betaes_naiv(2)};
  const auto u = ref.score(beta);
  const auto h = ref.information(beta);
  // Newton step I^-1 U for the 2 x 2 information.
  const double det = h[0] * h[3] - h[1] * h[2];
  ASSERT_GT(det, 0.0);
  const double s1 = (h[3] * u[0] - h[2] * u[1]) / det, s2 = (h[0] * u[1] - h[1] * u[0]) / det;
  EXPECT_LT(std::hypot(s1, s2), 1e-3);
  EXPECT_NEAR(v.serror_naiv(1), std::sqrt(h[3] / det), 1e-6 * v.serror_naiv(1) + 1e-9);
  EXPECT_NEAR(v.serror_naiv(2), std::sqrt(h[0] / det), 1e-6 * v.serror_naiv(2) + 1e-9);
}

// A coefficient ends on a bound when it lies within the optimizer's step tolerance of it; a bound
// the optimizer takes as infinite is none, and equal bounds hold the coefficient on the upper one.
TEST(CoxFitWarnings, WhereACoefficientEndsOnItsBound) {
  const struct {
    double beta, lo, up;
    int side;
  } cases[] = {
      {0.2, -5.0, 0.2, 1},         {-0.3, -0.3, 5.0, -1},
      {0.2 - 1e-4, -5.0, 0.2, 1},  {0.2 - 1.1e-4, -5.0, 0.2, 0},
      {0.2 + 1e-12, -5.0, 0.2, 1}, {0.0, 0.0, 0.0, 1},
      {1e10, -1e10, 1e10, 0},      {0.1, -std::numeric_limits<double>::infinity(), 0.5, 0},
      {0.4, -5.0, 5.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.beta) + " in [" + std::to_string(c.lo) + ", " +
                 std::to_string(c.up) + "]");
    EXPECT_EQ(bound_side(c.beta, c.lo, c.up), c.side);
  }
}

// Both drivers on one Cox input (the corrected fit's calibrated exposures are the surrogates):
// each coefficient that ends on a bound of its fit is one warning per fit, naming the fit, the
// coefficient and the bound, upper or lower, and ending with what the user can do; a coefficient
// inside its bounds is none. The bounds are those the fit searched within: read (the optimizer:
// widen the file's bound), built in (zek_timevarying's: rescale the exposure's unit or the
// covariate's values), or none (the zero finder, whose root lies beyond the bound read).
TEST(CoxFitWarnings, CoefficientOnItsBoundIsAWarningOfEachFit) {
  const std::string dir = test::fixture_dir();
  struct on_bound {
    int i;  // the coefficient: 1 expo1, 3 cov
    double bound;
    std::string text;  // the warning after the fit's name
  };
  const std::string interior =
      "; its standard error and confidence limits assume an interior maximum of the partial "
      "likelihood; ";
  const auto widen = [&](int i, const char* side, double bound, const char* shown) {
    const std::string file = std::string(side) == "lower" ? "xlowbound" : "xupbound";
    return on_bound{i, bound,
                    std::string(i == 1 ? "expo1" : "cov") + " ends on its " + side + " bound " +
                        shown + interior + "widen the bound in " + dir + "/" + file + ".ref.dat"};
  };
  const std::string fixed = "the bounds are fixed, but the coefficient is per unit of ";
  struct bound_case {
    const char* name;
    std::function<void(variable&)> modify;  // on the reference fixture, before the fits
    cox_variant var;
    std::vector<on_bound> warnings;  // of the uncorrected fit; the corrected fit's follow
  };
  // The fixture's maximum: expo1 -0.419, expo2 0.062, cov 0.457.
  cox_variant built_in_bounds = abmon::profile().cox;
  built_in_bounds.fixed_start_and_bounds = true;  // -1..1 for expo1 and expo2, -2..2 for cov
  const bound_case cases[] = {
      {"inside the bounds read", [](variable&) {}, abmon::profile().cox, {}},
      {"on a lower and an upper bound read",
       [](variable& v) {
         v.xlowbd(1) = -0.3;
         v.xupbd(3) = 0.25;
       },
       abmon::profile().cox,
       {widen(1, "lower", -0.3, "-0.3"), widen(3, "upper", 0.25, "0.25")}},
      // expo1's exposure divided by 10 moves its maximum to -4.19, beyond the built-in -1.
      {"an exposure on a built-in bound",
       [](variable& v) {
         for (int i = 1; i <= v.nmain; ++i)
           for (int k = 1; k <= v.j_main(i); ++k) v.zs_depmain(i, k, 1) /= 10.0;
       },
       built_in_bounds,
       {{1, -1.0,
         "expo1 ends on its lower bound -1" + interior + fixed + "expo1: dividing the unit in " +
             dir + "/exunit.ref.dat by k divides it by k (" + missing_codes_follow_the_unit() +
             ")"}}},
      // The covariate divided by 10 moves its maximum to 4.57, beyond the built-in 2.
      {"a covariate on a built-in bound",
       [](variable& v) {
         for (int i = 1; i <= v.nmain; ++i)
           for (int k = 1; k <= v.j_main(i); ++k) v.covar_main(i, k, v.ncove + 1) /= 10.0;
       },
       built_in_bounds,
       {{3, 2.0,
         "cov ends on its upper bound 2" + interior + fixed +
             "cov: multiplying its values in the study files by k divides it by k"}}},
  };
  for (const auto& bc : cases) {
    SCOPED_TRACE(bc.name);
    test::fixture_run run;
    variable& v = run.v;
    bc.modify(v);
    const auto warnings = run.warnings_of_both_fits(bc.var);
    ASSERT_EQ(v.ifail_naiv, 0);
    ASSERT_EQ(v.ifail_zek, 0);
    std::vector<std::string> expected;
    for (const char* fit : {"uncorrected fit (naive cox)", "corrected fit (ZEK)"})
      for (const auto& w : bc.warnings)
        expected.push_back(std::string("warning: ") + fit + ": " + w.text);
    EXPECT_EQ(warnings, expected);
    // The estimates lie on those bounds.
    for (const auto& w : bc.warnings) {
      EXPECT_NEAR(v.betaes_naiv(w.i), w.bound, kOnBoundTolerance);
      EXPECT_NEAR(v.betaes_zek(w.i), w.bound, kOnBoundTolerance);
    }
  }

  // One coefficient: the zero finder searches without bounds, and its root beyond the bound read
  // is no bound's.
  cox_data one({}, test::three_subjects());
  one.prepare();
  one.v.xupbd(1) = 0.1;
  ConsoleCapture quiet;
  cox_workspace ws;
  EXPECT_TRUE(test::warnings_of([&] { naivecoxmethod(one.v, ws, abmon::profile().cox); }).empty());
  EXPECT_EQ(one.v.ifail_naiv, 0);
  EXPECT_GT(one.v.betaes_naiv(1), 0.2);
}

// A fit that did not converge and stops on a bound: beside the fit's own warning, the coefficient
// on its bound is a warning that ends with the bound and what the user can do, and claims nothing
// of the standard error and limits, which the report does not give. A Cox covariate 0 on every
// record makes the information singular wherever the fit ends: the optimizer, with the maximum of
// the exposure's coefficient moved beyond the upper bound 1 read for it; and zek_cum_imsl's fit,
// whose events have the largest exposure of their risk sets, on its fixed bound 2.
TEST(CoxFitWarnings, AFitThatDidNotConvergeOnABoundClaimsNoInteriorMaximum) {
  struct stopped_case {
    const char* name;
    const cox_variant& var;
    bool reads_bounds;
    std::vector<test_subject> subjects;
    std::string remedy;  // after the bound; the run's directory follows "in "
    std::string file;
  };
  const stopped_case cases[] = {
      {"the optimizer, bounds read", abmon::profile().cox, true, two_coefficient_cohort(0.0, false),
       "; widen the bound in ", "/xupbound.t.dat"},
      {"zek_cum_imsl's fit, bounds fixed",
       cum_imsl::profile().cox,
       false,
       {{1, {1.0}, {{180.0, 0.0}}, 1.0},
        {2, {1.0}, {{179.0, 0.0}}, 0.0},
        {3, {2.0}, {{180.0, 0.0}}, 1.0},
        {4, {2.0}, {{179.5, 0.0}}, 0.0}},
       "; the bounds are fixed, but the coefficient is per unit of expo1: dividing the unit in ",
       "/exunit.t.dat by k divides it by k (" + missing_codes_follow_the_unit() + ")"},
  };
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.name);
    test::test_design two;
    two.ncovm = 1;
    cox_data c(two, sc.subjects);
    for (int i = 1; i <= 2; ++i) {
      c.v.xlowbd(i) = -5.0;
      c.v.xupbd(i) = 5.0;
    }
    c.v.expname(1) = "expo1";
    c.v.covname(1) = "cov1";
    c.prepare(sc.var);
    const bool read = sc.reads_bounds;
    if (read) {
      // The exposure scaled (by b / 4, its sign included) so that its coefficient's maximum b,
      // found within -5..5, moves to 4.
      ConsoleCapture quiet;
      cox_workspace probe;
      test::warnings_of([&] { naivecoxmethod(c.v, probe, sc.var); });
      const double b = c.v.betaes_naiv(1);
      ASSERT_GT(std::fabs(b), 0.05);
      for (int i = 1; i <= c.v.nmain; ++i)
        for (int k = 1; k <= c.v.j_main(i); ++k) c.v.zs_depmain(i, k, 1) *= b / 4.0;
      c.load();
      c.v.xupbd(1) = 1.0;
    }
    c.v.zshat_depmain.copy_from(c.v.zs_depmain);
    ConsoleCapture quiet;
    cox_workspace ws;
    const auto warnings = test::warnings_of([&] {
      naivecoxmethod(c.v, ws, sc.var);
      zekcoxmethod(
          c.v, ws,
          [](variable&, auto&&...) { ADD_FAILURE() << "variance step after a failed fit"; },
          sc.var);
    });
    std::vector<std::string> expected;
    for (const char* fit : {"uncorrected fit (naive cox)", "corrected fit (ZEK)"}) {
      expected.push_back(std::string("warning: ") + fit +
                         " did not converge: the report gives the point where it stopped, with no "
                         "standard errors, p-values or confidence limits");
      // The covariate that keeps the fit from converging, named by the design's warning.
      expected.push_back(std::string("warning: ") + fit +
                         ": cov1 is 0 on every record in the risk sets: the data do not determine "
                         "its coefficient" +
                         test::kLeaveCovariateOut);
      expected.push_back(std::string("warning: ") + fit + ": expo1 ends on its upper bound " +
                         (read ? "1" : "2") + sc.remedy + c.v.pathname + sc.file);
    }
    EXPECT_EQ(warnings, expected);
    EXPECT_EQ(c.v.ifail_naiv, 1);
    EXPECT_EQ(c.v.ifail_zek, 1);
    EXPECT_NEAR(c.v.betaes_naiv(1), read ? 1.0 : 2.0, kOnBoundTolerance);
  }
}

Array<double, 2> matrix(int n, const std::vector<double>& by_columns) {
  Array<double, 2> a("hes");
  a.allocate(n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i)
      a(i, j) = by_columns[static_cast<std::size_t>((j - 1) * n + i - 1)];
  return a;
}

// Standard errors only from an information matrix that is positive definite and factorises: a
// singular, indefinite or not-a-number matrix is a failed fit whatever step finds it, and the
// inverse is left alone. An eigenvalue is positive only above the rounding error of the largest
// (nd eps times it) and above the rounding error with which the entries were formed.
TEST(InvertInformation, OnlyPositiveDefiniteMatricesGiveAnInverse) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct information_case {
    const char* name;
    int n;
    std::vector<double> h;
    double rounding;
    bool ok;
  };
  std::vector<information_case> cases = {
      {"positive definite", 2, {4.0, 1.0, 1.0, 3.0}, 0.0, true},
      {"positive definite, entries formed with rounding", 2, {4.0, 1.0, 1.0, 3.0}, 1e-12, true},
      {"singular (rank 1)", 2, {1.0, 1.0, 1.0, 1.0}, 0.0, false},
      {"singular 3 x 3 (a zero column)",
       3,
       {2.0, 0.5, 0.0, 0.5, 1.0, 0.0, 0.0, 0.0, 0.0},
       0.0,
       false},
      {"indefinite", 2, {1.0, 2.0, 2.0, 1.0}, 0.0, false},
      {"not a number", 2, {1.0, nan, nan, 1.0}, 0.0, false},
      {"rounding-level singular",
       3,
       {1.0, 1.0 / 3.0, 2.0 / 3.0, 1.0 / 3.0, 1.0 / 9.0, 2.0 / 9.0, 2.0 / 3.0, 2.0 / 9.0,
        4.0 / 9.0},
       0.0,
       false},
      {"small but clear of the largest's rounding", 2, {1.0, 0.0, 0.0, 1e-12}, 0.0, true},
      {"within the largest's rounding", 2, {1.0, 0.0, 0.0, 1e-16}, 0.0, false},
      {"within the rounding of the entries", 2, {1.0, 0.0, 0.0, 1e-12}, 1e-11, false},
      // The information of the example with its covariate constant at 1.3: the covariate's
      // eigenvalue is 8 eps of the largest, and its entries' terms are some 300 in magnitude.
      {"a constant covariate's information", 2, {45.42, 9.3e-15, 9.3e-15, 7.9e-14}, 2.5e-12, false},
  };
  // Beyond 333 coefficients the eigenvalues need more than 1000 places of work area: the second
  // differences of 400 points, positive definite with eigenvalues 2 - 2 cos(k pi / 401).
  const int big = 400;
  std::vector<double> second_differences(static_cast<std::size_t>(big * big), 0.0);
  for (int i = 0; i < big; ++i) {
    second_differences[static_cast<std::size_t>(i * big + i)] = 2.0;
    if (i > 0) second_differences[static_cast<std::size_t>(i * big + i - 1)] = -1.0;
    if (i + 1 < big) second_differences[static_cast<std::size_t>(i * big + i + 1)] = -1.0;
  }
  cases.push_back({"400 coefficients", big, second_differences, 0.0, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = matrix(c.n, c.h);
    Array<double, 2> inv("inv");
    inv.allocate(c.n, c.n);
    inv.fill(-7.0);
    EXPECT_EQ(invert_information(c.n, h, c.rounding, inv.view()), c.ok);
    if (!c.ok) {
      for (int j = 1; j <= c.n; ++j)
        for (int i = 1; i <= c.n; ++i) EXPECT_EQ(inv(i, j), -7.0);
      continue;
    }
    // H * inv = identity, and inv is symmetric.
    for (int j = 1; j <= c.n; ++j)
      for (int i = 1; i <= c.n; ++i) {
        double x = 0.0;
        for (int k = 1; k <= c.n; ++k) x += h(i, k) * inv(k, j);
        EXPECT_NEAR(x, i == j ? 1.0 : 0.0, c.n <= 3 ? 1e-14 : 1e-11);
        EXPECT_EQ(inv(i, j), inv(j, i));
      }
  }
}

}  // namespace
}  // namespace zek
