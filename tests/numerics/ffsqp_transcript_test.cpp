// One run at print level 3, line for line: a two-variable quadratic started at 0 whose first
// step is scaled to length 1 and whose first BFGS update is damped, both ending on upper bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "numerics/ffsqp_internal.hpp"
#include "tests/numerics/ffsqp_fixture.hpp"

namespace zek::testing {
namespace {

// f(x) = (x1 - 20)^2 / 40 + (x2 - 5)^2 / 10 on [-10, 3]^2: the solution (3, 3) has both upper
// bounds active with multipliers -grad f(3, 3) = (0.85, 0.4).
void quadratic(FsqpRun& run) {
  // At the start this is 0.025 * 400 + 0.1 * 25 = 12.5 and at the corner (3, 3) it is 7.225 + 0.4
  // = 7.625, the first and last objectives in the expected texts below.
  run.fn.obj = [](int, int, View<double, 1> x, double& v) {
    v = 0.025 * (x(1) - 20.0) * (x(1) - 20.0) + 0.1 * (x(2) - 5.0) * (x(2) - 5.0);
  };
  // The second derivatives are the constants 0.05 and 0.2, so a step s changes the gradient by y =
  // (0.05 s1, 0.2 s2). The hand computation below uses these factors, so a new coefficient here
  // means new expected numbers there and in the transcript.
  run.fn.gradob = [](int, int, View<double, 1> x, View<double, 1> g) {
    g(1) = 0.05 * (x(1) - 20.0);
    g(2) = 0.2 * (x(2) - 5.0);
  };
  // The unconstrained minimum (20, 5) lies beyond 3 in both coordinates, which is what pushes the
  // solution into the upper corner. The lower bound -10 never comes into play.
  run.box(-10.0, 3.0);
  run.eps = 1.0e-8;
  // The print level is not set here: tests that want another one assign iprint between this call
  // and solve().
  run.start({0.0, 0.0});
}

const char* const kTranscript =
    " The given initial point is feasible for inequality\n"
    "        constraints and linear equality constraints:\n"
    " x                     0.00000000000000E+00\n"
    "                       0.00000000000000E+00\n"
    "                gradf(j)                     -0.10000000000000E+01\n"
    "                                             -0.10000000000000E+01\n"
    "                hess (j,    1)                0.10000000000000E+01\n"
    "                                              0.00000000000000E+00\n"
    "                hess (j,    2)                0.00000000000000E+00\n"
    "                                              0.10000000000000E+01\n"
    " objectives            0.12500000000000E+02\n"
    "\n"
    "\n"
    " iteration                                1\n"
    "                d0                            0.70710678118655E+00\n"
    "                                              0.70710678118655E+00\n"
    "                d0norm                        0.10000000000000E+01\n"
    "                ktnorm                        0.10000000000000E+01\n"
    "                directional deriv.           -0.10000000000000E+01\n"
    "                trial number                                     1\n"
    "                trial step                    0.10000000000000E+01\n"
    "                trial point                   0.70710678118655E+00\n"
    "                                              0.70710678118655E+00\n"
    "                trial objectives          1   0.11148286437627E+02\n"
    "                gradf(j)                     -0.96464466094067E+00\n"
    "                                             -0.85857864376269E+00\n"
    "                multipliers  for  x           0.00000000000000E+00\n"
    "                                              0.00000000000000E+00\n"
    "                hess (j,    1)                0.54318367346939E+00\n"
    "                                             -0.41175510204082E+00\n"
    "                hess (j,    2)               -0.41175510204082E+00\n"
    "                                              0.68032653061225E+00\n"
    " x                     0.70710678118655E+00\n"
    "                       0.70710678118655E+00\n"
    " objectives            0.11148286437627E+02\n"
    " step                  0.10000000000000E+01\n"
    " ncallf                                   2\n"
    "\n"
    "\n"
    " iteration                                2\n"
    "                d0                            0.22928932188135E+01\n"
    "                                              0.22928932188135E+01\n"
    "                d0norm                        0.32426406871193E+01\n"
    "                ktnorm                        0.68558688813379E+00\n"
    "                directional deriv.           -0.21029437251523E+01\n"
    "                trial number                                     1\n"
    "                trial step                    0.10000000000000E+01\n"
    "                trial point                   0.30000000000000E+01\n"
    "                                              0.30000000000000E+01\n"
    "                trial objectives          1   0.76250000000000E+01\n"
    "                gradf(j)                     -0.85000000000000E+00\n"
    "                                             -0.40000000000000E+00\n"
    "                multipliers  for  x           0.66329298075376E+00\n"
    "                                              0.24277303642422E+00\n"
    "                hess (j,    1)                0.51000000000000E+00\n"
    "                                             -0.46000000000000E+00\n"
    "                hess (j,    2)               -0.46000000000000E+00\n"
    "                                              0.66000000000000E+00\n"
    " x                     0.30000000000000E+01\n"
    "                       0.30000000000000E+01\n"
    " objectives            0.76250000000000E+01\n"
    " step                  0.10000000000000E+01\n"
    " ncallf                                   3\n"
    "\n"
    "\n"
    " iteration                                3\n"
    "                multipliers  for  x           0.85000000000000E+00\n"
    "                                              0.40000000000000E+00\n"
    " x                     0.30000000000000E+01\n"
    "                       0.30000000000000E+01\n"
    " objectives            0.76250000000000E+01\n"
    " step                  0.10000000000000E+01\n"
    " d0norm                0.00000000000000E+00\n"
    " ktnorm                0.00000000000000E+00\n"
    " ncallf                                   3\n"
    "\n"
    "\n"
    " inform                                   0\n"
    " Normal termination: You have obtained a solution !!\n"
    "\n"
    "\n"
    "\n";

TEST(FsqpTranscript, LevelThreeRunLineForLine) {
  FsqpRun run(2, 1);
  quadratic(run);
  ASSERT_EQ(run.solve(), 0);
  // Exact comparison is intended: both variables must end on their bound 3, not merely close to
  // it.
  EXPECT_EQ(run.x(1), 3.0);
  EXPECT_EQ(run.x(2), 3.0);
  // The first nparam entries of w are the bound multipliers, here minus the gradient: 0.05 * 17 =
  // 0.85 and 0.2 * 2 = 0.4. They carry rounding, hence the comparison within a few units in the
  // last place.
  EXPECT_DOUBLE_EQ(run.w(1), 0.85);
  EXPECT_DOUBLE_EQ(run.w(2), 0.4);
  const std::string t = run.text();
  // The banner: a line of one blank, an empty line, the title, four notice lines, two empty.
  const auto banner = lines_of(t);
  ASSERT_GT(banner.size(), 9u);
  EXPECT_EQ(banner[0], " ");
  EXPECT_EQ(banner[1], "");
  EXPECT_EQ(banner[2], "    Sequential quadratic programming optimizer");
  // Only the leading blank of each notice line is checked, so their wording may change without
  // breaking this test.
  for (int i = 3; i <= 6; ++i) EXPECT_EQ(banner[static_cast<std::size_t>(i)].substr(0, 1), " ");
  EXPECT_EQ(banner[7], "");
  EXPECT_EQ(banner[8], "");
  const auto at = t.find(" The given initial point");
  // Has to stop the test here: substr with npos as its start would throw instead of reporting a
  // failure.
  ASSERT_NE(at, std::string::npos);
  // The comparison runs to the end of the output, so extra trailing text or a missing blank line
  // fails too.
  EXPECT_EQ(t.substr(at), kTranscript);
}

// The first iteration worked out by hand: at x = 0, grad f = (-1, -1) and H = I, so the QP step
// is (1, 1), scaled to length max(|x|, 1) = 1; the arc search accepts t = 1; then
// s = (a, a) with a = 1/sqrt(2), y = (a/20, a/5), s'y = 1/8 < s'Hs / 5 = 1/5, so the update is
// damped with theta = 0.8 / (1 - 1/8) = 32/35, eta = (1 - theta) s + theta y, s'eta = 1/5 and
// H = I - s s' + eta eta' / (1/5).
TEST(FsqpTranscript, FirstIterationAgreesWithTheHandComputation) {
  FsqpRun run(2, 1);
  quadratic(run);
  ASSERT_EQ(run.solve(), 0);
  const auto lines = lines_of(run.text());
  // Reads the number ending the line that lies offset rows below the occurrence-th line containing
  // label. Vectors and matrix columns print their label on the first component only, so offset 1
  // reaches the second. Problems are recorded with ADD_FAILURE because the fatal ASSERT macros
  // cannot be used in a lambda that returns a value.
  auto value_after = [&](const std::string& label, int occurrence, int offset = 0) {
    int seen = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(label) == std::string::npos) continue;
      if (++seen < occurrence) continue;
      const std::string& l = lines[i + static_cast<std::size_t>(offset)];
      // Without this check the unsigned subtraction below would wrap round on a short line.
      if (l.size() < 22) {
        ADD_FAILURE() << label << ": " << l;
        return 0.0;
      }
      try {
        // A printed number takes 20 characters, or 21 with a minus sign, so 22 hold it whole and
        // still leave out an index before it, such as the 1 in "trial objectives          1". stod
        // skips the leading blanks and throws if no number follows.
        return std::stod(l.substr(l.size() - 22));
      } catch (const std::exception&) {
        ADD_FAILURE() << label << ": '" << l << "'";
        return 0.0;
      }
    }
    ADD_FAILURE() << label;
    return 0.0;
  };
  auto near = [](double got, double want) {
    // Relative above 1 and absolute below. The text carries 14 digits, so 12.5 is printed to
    // within 5e-13, inside its tolerance of 1.25e-12.
    EXPECT_NEAR(got, want, 1e-13 * std::max(1.0, std::fabs(want)));
  };
  const double a = 1.0 / std::sqrt(2.0);
  const double f1 = 0.025 * (a - 20.0) * (a - 20.0) + 0.1 * (a - 5.0) * (a - 5.0);
  near(value_after(" objectives   ", 1), 12.5);
  near(value_after("gradf(j)", 1), -1.0);
  near(value_after("gradf(j)", 1, 1), -1.0);
  // The trailing blanks in the label keep it from matching "d0norm".
  near(value_after("d0    ", 1), a);
  near(value_after("d0    ", 1, 1), a);
  near(value_after("d0norm", 1), 1.0);
  near(value_after("ktnorm", 1), 1.0);
  near(value_after("directional deriv.", 1), -1.0);
  near(value_after("trial step", 1), 1.0);
  near(value_after("trial point", 1), a);
  near(value_after("trial objectives", 1), f1);
  // Occurrence 1 was the gradient at the start; the second is taken at the accepted point (a, a).
  near(value_after("gradf(j)", 2), 0.05 * (a - 20.0));
  near(value_after("gradf(j)", 2, 1), 0.2 * (a - 5.0));
  // The point (a, a) is well inside the box, so neither bound has a multiplier yet.
  near(value_after("multipliers  for  x", 1), 0.0);

  // Here s'Hs = 1 and s'y = 0.05 a^2 + 0.2 a^2 = 0.125, which gives theta = 0.9142857.
  const double theta = 0.8 / (1.0 - 0.125);
  const double eta1 = (1.0 - theta) * a + theta * 0.05 * a;
  const double eta2 = (1.0 - theta) * a + theta * 0.2 * a;
  // Occurrence 1 of each Hessian column is the identity printed at the start, so the updated
  // matrix is occurrence 2. The 0.5 subtracted is a^2, from s s'.
  near(value_after("hess (j,    1)", 2), 1.0 - 0.5 + eta1 * eta1 / 0.2);
  near(value_after("hess (j,    1)", 2, 1), -0.5 + eta1 * eta2 / 0.2);
  near(value_after("hess (j,    2)", 2), -0.5 + eta1 * eta2 / 0.2);
  near(value_after("hess (j,    2)", 2, 1), 1.0 - 0.5 + eta2 * eta2 / 0.2);
  // In closed form: 0.5 + 21.16/490, -0.5 + 43.24/490, 0.5 + 88.36/490.
  near(value_after("hess (j,    1)", 2), 0.5 + 21.16 / 490.0);
  // The fractions follow from eta = (4.6 a / 35, 9.4 a / 35) and a^2 / 0.2 = 2.5: 2.5 / 35^2 =
  // 1/490, times 4.6^2 = 21.16 or 9.4^2 = 88.36.
  near(value_after("hess (j,    2)", 2, 1), 0.5 + 88.36 / 490.0);

  // The digits 0.7 belong to the label so that the starting point, printed as 0.0, is passed over.
  near(value_after(" x                     0.7", 1), a);
  // The trial objectives line contains this label as well and counts as occurrence 2. It holds f1
  // because the full step was accepted.
  near(value_after(" objectives   ", 2), f1);
  near(value_after(" step ", 1), 1.0);
  EXPECT_NE(run.text().find(" ncallf                                   2\n"), std::string::npos);
}

TEST(FsqpTranscript, LevelZeroPrintsNothing) {
  FsqpRun run(2, 1);
  quadratic(run);
  run.iprint = 0;
  ASSERT_EQ(run.solve(), 0);
  // Level 0 suppresses the banner too, and the next check shows that the solution does not depend
  // on printing.
  EXPECT_EQ(run.text(), "");
  EXPECT_EQ(run.x(1), 3.0);
}

TEST(FsqpTranscript, LevelOneReportsStartAndEnd) {
  FsqpRun run(2, 1);
  quadratic(run);
  run.iprint = 1;
  ASSERT_EQ(run.solve(), 0);
  const std::string t = run.text();
  const auto at = t.find(" The given initial point");
  ASSERT_NE(at, std::string::npos);
  // Compared with level 3, the gradients, Hessians and trials are gone, only the last iteration is
  // reported, and its block has no step line.
  EXPECT_EQ(t.substr(at),
            " The given initial point is feasible for inequality\n"
            "        constraints and linear equality constraints:\n"
            " x                     0.00000000000000E+00\n"
            "                       0.00000000000000E+00\n"
            " objectives            0.12500000000000E+02\n"
            "\n\n"
            " iteration                                3\n"
            " x                     0.30000000000000E+01\n"
            "                       0.30000000000000E+01\n"
            " objectives            0.76250000000000E+01\n"
            " d0norm                0.00000000000000E+00\n"
            " ktnorm                0.00000000000000E+00\n"
            " ncallf                                   3\n"
            "\n\n"
            " inform                                   0\n"
            " Normal termination: You have obtained a solution !!\n"
            "\n\n\n");
}

}  // namespace
}  // namespace zek::testing
