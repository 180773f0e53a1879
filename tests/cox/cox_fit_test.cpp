#include "cox/cox_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "analysis/error.hpp"
#include "cox/partial_likelihood.hpp"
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
};

fit_result one_parameter_fit(variable& v, const cox_variant& var = abmon_variant()) {
  ConsoleCapture out;
  Array<double, 1> b("b"), s("s");
  b.allocate(1);
  s.allocate(1);
  fit_result r;
  cox_zbren(v, 1, b.view(), s.view(), r.ifail, var);
  r.beta = {b(1)};
  r.se = {s(1)};
  r.lines = out.lines();
  return r;
}

// The three-subject example through the zero finder.
TEST(CoxZbren, ThreeSubjectExample) {
  cox_data c({}, test::three_subjects());
  c.prepare();
  const auto r = one_parameter_fit(c.v);
  EXPECT_EQ(r.ifail, 0);
  EXPECT_NEAR(r.beta[0], 0.2811996, 5e-7);
  EXPECT_NEAR(r.se[0], 0.9432927, 5e-7);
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

}  // namespace
}  // namespace zek

namespace zek {
namespace {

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
  cox_bcoah(v, 3, b.view(), s.view(), ifail, cov.view());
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

}  // namespace
}  // namespace zek
