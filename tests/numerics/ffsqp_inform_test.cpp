// Every way a call of the optimizer ends: the input test and its messages, too small a
// workspace, no feasible point, the iteration limit, a vanishing step, an unchanged iterate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "numerics/ffsqp_internal.hpp"
#include "tests/numerics/ffsqp_fixture.hpp"
#include "tests/support.hpp"

namespace zek::testing {
namespace {

void sphere(FsqpRun& run) {
  run.fn.obj = [](int n, int, View<double, 1> x, double& v) {
    v = 0.0;
    for (int i = 1; i <= n; ++i) v += (x(i) - i) * (x(i) - i);
  };
  run.fn.gradob = [](int n, int, View<double, 1> x, View<double, 1> g) {
    for (int i = 1; i <= n; ++i) g(i) = 2 * (x(i) - i);
  };
  run.fn.constr = [](int, int, View<double, 1> x, double& v) { v = x(1) - x(2); };
  run.fn.gradcn = [](int, int, View<double, 1>, View<double, 1> g) {
    g(1) = 1.0;
    g(2) = -1.0;
  };
}

std::string line40(const std::string& text) { return " " + fsqp::text_field(text, 40) + "\n"; }
const std::string kInconsistent = " Error: Input parameters are not consistent\n\n";

TEST(FsqpInput, EachFailedTestPrintsItsMessageAndGivesSeven) {
  struct Case {
    const char* what;
    int nparam, nf, nineqn, nineq, neqn, neq, iprint;
    const char* messages;
  };
  const Case cases[] = {
      {"nparam", 0, 1, 0, 0, 0, 0, 0, "nparam should be positive!"},  // and 0 <= neq - neqn
      {"nf", 2, -1, 0, 0, 0, 0, 0, "nf     should not be negative!"},
      {"nineqn", 2, 1, -1, 0, 0, 0, 0, "nineqn should not be negative!"},
      {"nineq", 2, 1, 2, 1, 0, 0, 0, "nineq  should be no smaller than nineqn!"},
      {"neqn", 2, 1, 0, 0, -1, 0, 0, "neqn   should not be negative!"},
      {"neq", 2, 1, 0, 0, 2, 1, 0, "neq    should not be smaller than neqn"},
      {"iprint 4", 2, 1, 0, 0, 0, 0, 4, "iprint is not a valid number"},
      {"iprint -1", 2, 1, 0, 0, 0, 0, -1, "iprint is not a valid number"},
  };
  for (const Case& c : cases) {
    FsqpRun run(std::max(c.nparam, 1), std::max(c.nf, 0), 0, std::max(c.nineq, 0), 0,
                std::max(c.neq, 0));
    run.iprint = c.iprint;
    const int inform = ffsqp(c.nparam, c.nf, c.nineqn, c.nineq, c.neqn, c.neq, run.mode, run.iprint,
                             run.miter, run.bigbnd, run.eps, 0.0, 0.0, run.bl.view(), run.bu.view(),
                             run.x.view(), run.f.view(), run.g.view(), run.iw.view(), run.iwsize,
                             run.w.view(), run.nwsize, run.fn, run.out);
    EXPECT_EQ(inform, 7) << c.what;
    std::string expect = line40(c.messages) + kInconsistent;
    if (c.nparam == 0)
      expect = line40(c.messages) + line40("Need nparam >number of linear equalities") +
               kInconsistent;
    if (c.iprint > 0) {
      EXPECT_EQ(run.text().substr(0, 3), " \n\n") << "banner at level " << c.iprint;
      EXPECT_EQ(run.text().substr(run.text().size() - expect.size()), expect) << c.what;
    } else {
      EXPECT_EQ(run.text(), expect) << c.what;
    }
  }
}

TEST(FsqpInput, LinearEqualitiesAgainstVariablesAndTheWarning) {
  // nparam = 2, neq = 3, neqn = 0: both the error and the warning, then inform 7.
  FsqpRun run(2, 1, 0, 0, 0, 3);
  run.iprint = 0;
  sphere(run);
  EXPECT_EQ(run.solve(), 7);
  EXPECT_EQ(run.text(), line40("Need nparam >number of linear equalities") +
                            line40("WARNING: nparam < neq") + kInconsistent);

  // nparam = 2, neq = 3, neqn = 2: only the warning; the run goes on.
  FsqpRun warned(2, 1, 0, 0, 2, 3);
  warned.iprint = 0;
  warned.eps = 1.0e-8;
  warned.epseqn = 1.0e-8;
  sphere(warned);
  warned.fn.constr = [](int, int j, View<double, 1> x, double& v) {
    v = j == 1 ? x(1) * x(1) - 1.0 : (j == 2 ? x(2) * x(2) - 1.0 : x(1) - x(2));
  };
  warned.fn.gradcn = [](int, int j, View<double, 1> x, View<double, 1> g) {
    g(1) = j == 1 ? 2 * x(1) : (j == 2 ? 0.0 : 1.0);
    g(2) = j == 1 ? 0.0 : (j == 2 ? 2 * x(2) : -1.0);
  };
  warned.start({0.5, 0.5});
  EXPECT_EQ(warned.solve(), 0) << warned.text();
  EXPECT_EQ(warned.text(), line40("WARNING: nparam < neq"));
  EXPECT_NEAR(warned.x(1), 1.0, 1e-7);
  EXPECT_NEAR(warned.x(2), 1.0, 1e-7);
}

TEST(FsqpInput, ToleranceAtMachinePrecision) {
  FsqpRun run(2, 1);
  run.iprint = 0;
  sphere(run);
  run.eps = fsqp::small();
  EXPECT_EQ(run.solve(), 7);
  EXPECT_EQ(run.text(), line40("eps    should be bigger than epsmac!") +
                            " epsmac =   0.44408920985006E-15 which is machine dependent\n\n" +
                            kInconsistent);
}

TEST(FsqpInput, ModeDigitsAreCheckedAndAReducedModeStaysReduced) {
  for (int mode : {112, 300, 99}) {
    FsqpRun run(2, 1);
    run.iprint = 0;
    sphere(run);
    run.mode = mode;
    EXPECT_EQ(run.solve(), 7);
    EXPECT_EQ(run.text(), line40("mode   is not properly specified!") + kInconsistent);
    EXPECT_EQ(run.mode, mode >= 200 ? mode - 100 : mode);
  }
  FsqpRun run(2, 1);
  run.iprint = 13;  // level 3, span 10: the caller's value is not changed
  sphere(run);
  run.mode = 210;
  EXPECT_EQ(run.solve(), 0);
  EXPECT_EQ(run.mode, 110);
  EXPECT_EQ(run.iprint, 13);
}

TEST(FsqpInput, BoundsAreClippedInOrderUntilAnInvertedPair) {
  FsqpRun run(3, 1);
  run.iprint = 0;
  sphere(run);
  run.bl(1) = -1.0e20;
  run.bu(1) = 1.0e20;
  run.bl(2) = 1.0;
  run.bu(2) = 0.0;
  run.bl(3) = -1.0e20;
  EXPECT_EQ(run.solve(), 7);
  EXPECT_EQ(run.text(), " lower bounds should be smaller than upper bounds\n\n");
  EXPECT_EQ(run.bl(1), -1.0e10);
  EXPECT_EQ(run.bu(1), 1.0e10);
  EXPECT_EQ(run.bl(3), -1.0e20);  // not reached

  FsqpRun ok(2, 1);
  sphere(ok);
  ok.iprint = 0;
  ok.bl(1) = -1.0e20;
  EXPECT_EQ(ok.solve(), 0);
  EXPECT_EQ(ok.bl(1), -1.0e10);
}

TEST(FsqpWorkspace, MessagesWithTheCountsOfThePass) {
  // Three variables, one objective, no constraints: 21 integers and 181 reals.
  EXPECT_EQ(ffsqp_iwsize_bounds_only(3), 63);
  const auto need = fsqp::pass_sizes(3, 1, 1, 0, 0, 0, 0, 0, 4, true);
  EXPECT_EQ(need.iwneed, 21);
  EXPECT_EQ(need.nwneed, 181);
  struct Case {
    int iwsize, nwsize;
    std::string text;
  };
  const std::string iw = " iwsize should be bigger than                  21\n";
  const std::string nw = " nwsize should be bigger than                 181\n";
  const Case cases[] = {
      {20, 181, iw + " \n\n"},
      {21, 180, nw + " \n\n"},
      {20, 180, iw + nw + " \n\n"},
  };
  for (const Case& c : cases) {
    FsqpRun run(3, 1, 0, 0, 0, 0, c.iwsize, c.nwsize);
    run.iprint = 0;
    sphere(run);
    EXPECT_EQ(run.solve(), 7);
    EXPECT_EQ(run.text(), c.text);
  }
  FsqpRun exact(3, 1, 0, 0, 0, 0, 21, 181);
  exact.iprint = 0;
  sphere(exact);
  EXPECT_EQ(exact.solve(), 0);
  EXPECT_NEAR(exact.x(3), 3.0, 1e-3);

  // The start-point stage needs 2p + 2(p + nclin) + 3 integers and 3p^2 + 18p + 10 reals.
  FsqpRun outside(3, 1, 0, 0, 0, 0, 14, 91);
  outside.iprint = 0;
  sphere(outside);
  outside.box(-1.0, 5.0);
  outside.start({-2.0, 0.0, 0.0});
  EXPECT_EQ(outside.solve(), 7);
  EXPECT_EQ(outside.text(), " iwsize should be bigger than                  15\n \n\n");
}

TEST(FsqpInform, NoPointMeetsTheLinearConstraintsOrTheNonlinearInequalities) {
  // x1 + x2 >= 5 in the unit box.
  FsqpRun linear(2, 1, 0, 1);
  sphere(linear);
  linear.iprint = 1;
  linear.box(0.0, 1.0);
  linear.fn.constr = [](int, int, View<double, 1> x, double& v) { v = 5.0 - x(1) - x(2); };
  linear.fn.gradcn = [](int, int, View<double, 1>, View<double, 1> g) {
    g(1) = -1.0;
    g(2) = -1.0;
  };
  EXPECT_EQ(linear.solve(), 1);
  EXPECT_NE(linear.text().find(" Error: No feasible point is found for the linear constraints\n\n"),
            std::string::npos);
  EXPECT_EQ(linear.x(1), 0.0);  // unchanged

  // 1 + x1^2 <= 0 holds nowhere; the message is printed at every level.
  FsqpRun nonlinear(2, 1, 1, 1);
  sphere(nonlinear);
  nonlinear.iprint = 0;
  nonlinear.fn.constr = [](int, int, View<double, 1> x, double& v) { v = 1.0 + x(1) * x(1); };
  nonlinear.fn.gradcn = [](int, int, View<double, 1> x, View<double, 1> g) {
    g(1) = 2 * x(1);
    g(2) = 0.0;
  };
  nonlinear.start({1.0, 1.0});
  EXPECT_EQ(nonlinear.solve(), 2);
  EXPECT_EQ(nonlinear.text(),
            " Error: No feasible point is found for nonlinear inequality\n"
            "        constraints and linear equality constraints\n\n");
}

TEST(FsqpInform, NoObjectiveEndsAtAFeasiblePoint) {
  FsqpRun run(2, 0, 0, 1);
  sphere(run);
  run.iprint = 0;
  run.start({3.0, 1.0});  // violates x1 - x2 <= 0
  EXPECT_EQ(run.solve(), 0);
  EXPECT_EQ(run.text(), " current feasible iterate with no objective specified\n\n");
  EXPECT_NEAR(run.x(1), 2.0, 1e-12);
  EXPECT_NEAR(run.x(2), 2.0, 1e-12);
}

void rosenbrock(FsqpRun& run) {
  run.fn.obj = [](int, int, View<double, 1> x, double& v) {
    v = (1.0 - x(1)) * (1.0 - x(1)) + 100.0 * (x(2) - x(1) * x(1)) * (x(2) - x(1) * x(1));
  };
  run.fn.gradob = [](int, int, View<double, 1> x, View<double, 1> g) {
    g(1) = -2.0 * (1.0 - x(1)) - 400.0 * x(1) * (x(2) - x(1) * x(1));
    g(2) = 200.0 * (x(2) - x(1) * x(1));
  };
}

TEST(FsqpInform, IterationLimit) {
  FsqpRun run(2, 1);
  rosenbrock(run);
  run.box(-2.0, 2.0);
  run.iprint = 2;
  run.miter = 3;
  run.start({-1.2, 1.0});
  EXPECT_EQ(run.solve(), 3);
  EXPECT_EQ(run.count(" iteration            "), 3);
  EXPECT_NE(run.text().find(
                "\n\n inform                                   3\n"
                " Warning : Maximum iterations have been reached before obtaining a solution !!\n"
                "\n\n\n"),
            std::string::npos);

  // No iteration at all: the start point and its objective value come back.
  FsqpRun none(2, 1);
  rosenbrock(none);
  none.iprint = 0;
  none.miter = 0;
  none.start({-1.2, 1.0});
  int calls = 0;
  auto inner = none.fn.obj;
  none.fn.obj = [&](int n, int j, View<double, 1> x, double& v) {
    ++calls;
    inner(n, j, x, v);
  };
  EXPECT_EQ(none.solve(), 3);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(none.x(1), -1.2);
  EXPECT_DOUBLE_EQ(none.f(1), 2.2 * 2.2 + 100.0 * 0.44 * 0.44);
}

TEST(FsqpInform, StepBelowMachinePrecision) {
  // The gradient routine points uphill: no step of the arc search lowers f.
  FsqpRun run(1, 1);
  run.iprint = 1;
  run.fn.obj = [](int, int, View<double, 1> x, double& v) { v = x(1) * x(1); };
  run.fn.gradob = [](int, int, View<double, 1> x, View<double, 1> g) { g(1) = -2.0 * x(1) - 1.0; };
  run.start({1.0});
  int calls = 0;
  auto inner = run.fn.obj;
  run.fn.obj = [&](int n, int j, View<double, 1> x, double& v) {
    ++calls;
    inner(n, j, x, v);
  };
  EXPECT_EQ(run.solve(), 4);
  EXPECT_EQ(calls, 1 + 52);  // the start, then t = 1 down to 2^-51
  EXPECT_EQ(run.x(1), 1.0);
  EXPECT_EQ(run.f(1), 1.0);
  EXPECT_NE(run.text().find(" Error : Step size has been smaller than the computed machine "
                            "precision !!\n"),
            std::string::npos);
}

TEST(FsqpInform, NewIterateNumericallyEqualToTheCurrentOne) {
  // f = 1 + x1/5 for x1 >= 0 with a gradient that claims descent to the right: only a step
  // of at most epsmac leaves f at 1 in double precision, and the arc search accepts it.
  FsqpRun run(1, 1);
  run.iprint = 1;
  run.box(0.0, 1.0);
  run.fn.obj = [](int, int, View<double, 1> x, double& v) { v = 1.0 + 0.2 * x(1); };
  run.fn.gradob = [](int, int, View<double, 1>, View<double, 1> g) { g(1) = -1.0e-3; };
  run.start({0.0});
  EXPECT_EQ(run.solve(), 8) << run.text();
  EXPECT_LT(run.x(1), 1.0e-15);  // at most one step of a few epsmac was taken before
  EXPECT_NE(run.text().find(" Error : The new iterate is numerically equivalent to \n"
                            " the current iterate, though the stopping criterion\n"
                            " is not satisfied.\n"),
            std::string::npos);
}

TEST(FsqpInform, PenaltyParameterGrowsTooLarge) {
  // x1^2 + 1 = 0 cannot hold: the penalty doubles until it passes bigbnd.
  FsqpRun run(1, 1, 0, 0, 1, 1);
  run.iprint = 1;
  run.bigbnd = 1.0e3;
  run.box(-10.0, 10.0);
  run.epseqn = 1.0e-8;
  run.fn.obj = [](int, int, View<double, 1> x, double& v) { v = x(1); };
  run.fn.gradob = [](int, int, View<double, 1>, View<double, 1> g) { g(1) = 1.0; };
  run.fn.constr = [](int, int, View<double, 1> x, double& v) { v = x(1) * x(1) + 1.0; };
  run.fn.gradcn = [](int, int, View<double, 1> x, View<double, 1> g) { g(1) = 2 * x(1); };
  run.start({1.0});
  EXPECT_EQ(run.solve(), 9) << run.text();
  EXPECT_NE(run.text().find(" Error : Could not satisfy nonlinear equality\n"
                            " constraints - penalty parameter too large.\n"),
            std::string::npos);
}

// f = (x - 1)^2, defined only above 0.5, where the objective says +infinity below. From 6 the
// first step (to 0, of the length |x| the optimizer allows it) leaves the domain: the arc search
// chose that point, so the trial fails, the step is halved (to 3) and the optimizer converges.
// +infinity at the start, which the caller chose, ends the run.
TEST(FsqpInform, InfiniteObjectiveAtATrialPointShortensTheStep) {
  const auto bowl = [](FsqpRun& run, int& outside) {
    run.iprint = 0;
    run.box(-10.0, 10.0);
    run.fn.obj = [&outside](int, int, View<double, 1> x, double& v) {
      if (x(1) <= 0.5) ++outside;
      v = x(1) > 0.5 ? (x(1) - 1.0) * (x(1) - 1.0) : std::numeric_limits<double>::infinity();
    };
    run.fn.gradob = [](int, int, View<double, 1> x, View<double, 1> g) { g(1) = 2 * (x(1) - 1.0); };
  };
  FsqpRun run(1, 1);
  int outside = 0;
  bowl(run, outside);
  run.start({6.0});
  EXPECT_EQ(run.solve(), 0) << run.text();
  EXPECT_NEAR(run.x(1), 1.0, 1e-12);
  EXPECT_EQ(outside, 1);

  FsqpRun at_start(1, 1);
  int ignored = 0;
  bowl(at_start, ignored);
  at_start.start({0.0});
  EXPECT_EQ(zek::test::run_error_of([&] { at_start.solve(); }),
            "optimizer: objective 1 returned an invalid value (infinite)");
}

TEST(FsqpInform, InvalidValueFromAUserRoutineEndsTheRun) {
  FsqpRun run(1, 1);
  run.iprint = 0;
  run.fn.obj = [](int, int, View<double, 1> x, double& v) { v = x(1) > 0.5 ? std::nan("") : 1.0; };
  run.fn.gradob = [](int, int, View<double, 1>, View<double, 1> g) { g(1) = -1.0; };
  EXPECT_THROW(run.solve(), RunError);
}

}  // namespace
}  // namespace zek::testing
