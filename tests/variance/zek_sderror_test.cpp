/*
 * Checks the sandwich standard errors on small matrices written out by hand, with no model fitted.
 * fixed_steps wraps the matrices as the callbacks of a sandwich_steps, and constructing a results
 * runs the calculation once and keeps its outputs and console lines. The tests compare these with
 * a one-coefficient closed form, with what a zero score derivative must give, and with the error
 * for an information matrix that is not positive definite.
 */
#include "variance/zek_sderror.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "programs/zek_abmon/profile.hpp"
#include "tests/cox/cox_support.hpp"

namespace zek {
namespace {

using test::ConsoleCapture;

// Steps that hand over fixed matrices (column-major values).
sandwich_steps fixed_steps(int ndm, int n, std::vector<double> a, std::vector<double> c,
                           std::vector<double> v, std::vector<double> g) {
  sandwich_steps s;
  s.ndm = ndm;
  s.n = n;
  // Each callback owns a copy of its values, so the steps outlive the vectors passed in. The
  // target's extents drive the loop, and at() throws if the matrix asks for more values than were
  // given.
  auto put = [](std::vector<double> x) {
    return [x](const View<double, 2>& m) {
      std::size_t p = 0;
      for (std::int64_t col = 1; col <= m.extent(1); ++col)
        for (std::int64_t row = 1; row <= m.extent(0); ++row) m(row, col) = x.at(p++);
    };
  };
  s.middle_term = put(std::move(c));
  s.information = put(std::move(a));
  s.calibration_covariance = put(std::move(v));
  s.score_derivative = put(std::move(g));
  return s;
}

struct results {
  Array<double, 1> se{"st_error"}, ses{"st_errors"}, ses1{"st_errors1"};
  Array<double, 2> cov{"covmatrix"};
  std::vector<std::string> lines;
  // The outputs start at incoming: a nonzero value shows that the routine overwrites them rather
  // than adding to them.
  results(const sandwich_steps& s, double incoming = 0.0) {
    se.allocate(s.ndm);
    ses.allocate(s.ndm);
    ses1.allocate(s.ndm);
    cov.allocate(s.ndm, s.ndm);
    se.fill(incoming);
    ses.fill(incoming);
    ses1.fill(incoming);
    cov.fill(incoming);
    ConsoleCapture out;
    sandwich_standard_errors(s, se.view(), ses.view(), ses1.view(), cov.view(),
                             abmon::profile().variance);
    lines = out.lines();
  }
};

TEST(SandwichStandardErrors, OneCoefficientClosedForm) {
  // A = 4, C = 0.5, V = [[0.2, 0.05], [0.05, 0.1]], G = (1.5, -2).
  const results r(fixed_steps(1, 2, {4.0}, {0.5}, {0.2, 0.05, 0.05, 0.1}, {1.5, -2.0}));
  // G V G' = 0.45 - 0.3 + 0.4 = 0.55, the cross term doubled for V's two equal off-diagonal
  // elements. Hence ses = sqrt(1.05) / 4 and se = sqrt(4.55) / 4.
  const double gvg = 1.5 * 1.5 * 0.2 + 2 * 1.5 * -2.0 * 0.05 + 4.0 * 0.1;
  EXPECT_DOUBLE_EQ(r.ses1(1), std::sqrt(0.5) / 4.0);
  EXPECT_DOUBLE_EQ(r.ses(1), std::sqrt(0.5 + gvg) / 4.0);
  EXPECT_DOUBLE_EQ(r.se(1), std::sqrt(4.0 + gvg) / 4.0);
  EXPECT_DOUBLE_EQ(r.cov(1, 1), 0.5 / 16.0);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{
                " test6", " fbhat= 4", " st_erpsi= 0.2 0.05 0.05 0.1", " g_fval= 1.5 -2",
                " Classical variance= 0.5", " Pure sandwich variance= " + format_real(r.ses1(1)),
                " non_sandwich variance + variability of estimator= " + format_real(r.se(1))}));
}

TEST(SandwichStandardErrors, ZeroDerivativeGivesThePureSandwichExactly) {
  const std::vector<double> a = {3.0, 0.7, -0.2, 0.7, 2.0, 0.4, -0.2, 0.4, 1.5};
  const std::vector<double> c = {2.2, 0.3, 0.1, 0.3, 1.1, -0.2, 0.1, -0.2, 0.9};
  std::vector<double> v(16, 0.0);
  // In a 4 by 4 column-major matrix diagonal elements lie 5 apart, so V is diagonal with 0.3, 1.3,
  // 2.3 and 3.3.
  for (int k = 0; k < 4; ++k) v[static_cast<std::size_t>(5 * k)] = 0.3 + k;
  const results r(fixed_steps(3, 4, a, c, v, std::vector<double>(12, 0.0)), 5.0);
  std::string classical = " Classical variance=";
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(r.ses(i), r.ses1(i));
    EXPECT_EQ(r.ses1(i), std::sqrt(r.cov(i, i)));
    classical += " " + format_real(r.se(i));
  }
  EXPECT_EQ(r.lines[4], classical);  // with G = 0 the calibration term adds nothing
  // Only the upper triangle of A enters: a changed lower triangle gives the same results.
  std::vector<double> a2 = a;
  a2[1] = 100.0;  // (2, 1)
  a2[2] = -50.0;  // (3, 1)
  std::vector<double> g(12);
  for (std::size_t k = 0; k < g.size(); ++k) g[k] = 0.1 * static_cast<double>(k) - 0.4;
  const results p(fixed_steps(3, 4, a, c, v, g), 1.0), q(fixed_steps(3, 4, a2, c, v, g), -3.0);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(p.se(i), q.se(i));
    EXPECT_EQ(p.ses(i), q.ses(i));
    EXPECT_EQ(p.ses1(i), q.ses1(i));
    // V is diagonal with positive elements, so G V G' cannot lower a variance.
    EXPECT_GE(p.ses(i), p.ses1(i));
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(p.cov(i, j), q.cov(i, j));
  }
  EXPECT_NE(p.lines[1], q.lines[1]);  // only "fbhat=" shows the difference
}

TEST(SandwichStandardErrors, InformationThatIsNotPositiveDefiniteStopsTheRun) {
  // The diagonal is positive but the determinant is 1 - 4 = -3, so a check of the diagonal alone
  // would not catch this matrix.
  const auto s = fixed_steps(2, 1, {1.0, 2.0, 2.0, 1.0}, {1.0, 0.0, 0.0, 1.0}, {1.0}, {0.0, 0.0});
  try {
    const results r(s);
    ADD_FAILURE() << "no error";
  } catch (const RunError& e) {
    EXPECT_NE(std::string(e.what()).find("the information matrix of the corrected fit is not "
                                         "positive definite"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zek
