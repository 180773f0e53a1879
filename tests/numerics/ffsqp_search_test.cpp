// The arc search and the Hessian update on a pass cut from a workspace as the optimizer cuts it.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "numerics/ffsqp_internal.hpp"
#include "tests/numerics/ffsqp_fixture.hpp"

namespace zek::fsqp {
namespace {

// A main pass with one objective and optionally one nonlinear equality.
struct PassFixture {
  FsqpSettings us;
  FsqpFunctions fn;
  std::ostringstream os;
  State st{os, us, fn};
  Array<double, 1> w{"w"}, xl{"xl"}, xu{"xu"}, g{"g"};
  Array<int, 1> iw{"iw"};
  Pass p;
  Iterate it;
  int objective_calls = 0, gradient_calls = 0;

  explicit PassFixture(int nparam, int neqn = 0) {
    st.epsmac = small();
    st.rteps = std::sqrt(st.epsmac);
    st.tolfea = 100.0 * st.epsmac;
    st.qleps = st.epsmac;
    st.bigbnd = 1.0e10;
    st.lstype = 1;
    st.m = 4;
    const int ncnstr = neqn;
    p.nparam = nparam;
    p.nob = 1;
    p.nobl = 1;
    p.neq = neqn;
    p.neqn = neqn;
    p.nn = neqn;
    p.ncnstr = ncnstr;
    p.feasb = true;
    const PassSizes need = pass_sizes(nparam, 1, 1, 0, 0, neqn, ncnstr, neqn, 4, true);
    w.allocate(need.nwneed);
    iw.allocate(need.iwneed);
    xl.allocate(nparam);
    xu.allocate(nparam);
    g.allocate(std::max(ncnstr, 1));
    for (int i = 1; i <= nparam; ++i) {
      xl(i) = -10.0;
      xu(i) = 10.0;
    }
    p.xl = xl.view();
    p.xu = xu.view();
    p.g = g.view();
    cut_pass(p, 0, ncnstr, neqn, 4, iw.view(), need.iwneed, w.view(), need.nwneed);
    for (int i = 1; i <= neqn; ++i) {
      p.indxcn(i) = i;
      p.iact(i) = i;
      p.signeq(i) = 1.0;
      p.penp(i) = 2.0;
    }
    p.iact(neqn + 1) = 1;
    diagnl(nparam, 1.0, p.hess);
    // f(x) = sum (x_i - 1)^2.
    fn.obj = [this](int n, int, View<double, 1> x, double& v) {
      ++objective_calls;
      v = 0.0;
      for (int i = 1; i <= n; ++i) v += (x(i) - 1.0) * (x(i) - 1.0);
    };
    fn.gradob = [this](int n, int, View<double, 1> x, View<double, 1> gr) {
      ++gradient_calls;
      for (int i = 1; i <= n; ++i) gr(i) = 2.0 * (x(i) - 1.0);
    };
  }
  // Current point x, direction d0, f at x as the reference of the search.
  void at(std::initializer_list<double> x, std::initializer_list<double> d0) {
    int i = 1;
    for (double v : x) p.x(i++) = v;
    i = 1;
    for (double v : d0) p.di(i++) = v;
    double fx = 0.0;
    fn.obj(p.nparam, 1, p.x, fx);
    objective_calls = 0;
    p.f(1) = fx;
    it.fmax = it.fm = it.fmp = fx;
    nullvc(p.nparam, p.d);
    it.grdftd = -scaprd(p.nparam, p.di, p.di);
  }
};

TEST(FsqpArcSearch, FullStepAcceptedWithOneEvaluation) {
  PassFixture fx(2);
  fx.at({0.0, 0.0}, {1.0, 0.5});
  fx.st.ipp = 3;
  step(fx.st, fx.p, fx.it);
  EXPECT_EQ(fx.objective_calls, 1);
  EXPECT_EQ(fx.st.ncallf, 1);
  EXPECT_EQ(fx.it.steps, 1.0);
  EXPECT_EQ(fx.it.fmax, 0.25);
  EXPECT_EQ(fx.it.fm, 0.25);
  EXPECT_EQ(fx.it.fmp, 0.25);
  EXPECT_EQ(fx.p.backup(1), 0.25);
  EXPECT_EQ(fx.p.bu(1), 1.0);  // the trial point; the Hessian update makes it current
  EXPECT_EQ(fx.p.x(1), 0.0);
  EXPECT_EQ(fx.it.fold, 2.0);
  const std::string expect =
      "                directional deriv.           -0.12500000000000E+01\n"
      "                trial number                                     1\n"
      "                trial step                    0.10000000000000E+01\n"
      "                trial point                   0.10000000000000E+01\n"
      "                                              0.50000000000000E+00\n"
      "                trial objectives          1   0.25000000000000E+00\n";
  EXPECT_EQ(fx.os.str(), expect);
}

TEST(FsqpArcSearch, HalvesUntilTheDecreaseTestHolds) {
  // From 0 along 8: f(8) = 49 and f(4) = 9 fail against 1 - 0.1 t 64; f(2) = 1 fails too;
  // f(1) = 0 passes at t = 1/8.
  PassFixture fx(1);
  fx.at({0.0}, {8.0});
  step(fx.st, fx.p, fx.it);
  EXPECT_EQ(fx.objective_calls, 4);
  EXPECT_EQ(fx.it.steps, 0.125);
  EXPECT_EQ(fx.it.fmax, 0.0);
  EXPECT_EQ(fx.st.nstop, 1);
}

// The decrease asked of a trial point is 0.1 t times the directional derivative. From 0 along s,
// f(s) = (s - 1)^2 against f(0) = 1 and grdftd = -s^2: the full step passes when (s - 1)^2 <=
// 1 - 0.1 s^2. s = 1.9 falls short (0.81 > 0.639; a constant of 0.05 or less would take it) and
// halves once; s = 1.8 passes (0.64 <= 0.676; a constant of 0.12 or more would refuse it).
TEST(FsqpArcSearch, DecreaseOfOneTenthOfTheDirectionalDerivative) {
  const struct {
    double s, steps;
    int calls;
  } cases[] = {{1.9, 0.5, 2}, {1.8, 1.0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("s = " + std::to_string(c.s));
    PassFixture fx(1);
    fx.at({0.0}, {c.s});
    step(fx.st, fx.p, fx.it);
    EXPECT_EQ(fx.it.steps, c.steps);
    EXPECT_EQ(fx.objective_calls, c.calls);
    EXPECT_EQ(fx.st.nstop, 1);
  }
}

TEST(FsqpArcSearch, ValueEqualToTheBoundPasses) {
  // f(x + t d) = fmp + 0.1 t grdftd exactly: with grdftd = 0 a point of equal value passes.
  PassFixture fx(1);
  fx.at({0.0}, {2.0});
  fx.it.grdftd = 0.0;
  step(fx.st, fx.p, fx.it);
  EXPECT_EQ(fx.it.steps, 1.0);  // f(2) = 1 = f(0)
}

TEST(FsqpArcSearch, StoredValueUsedOnlyAtTheFullStep) {
  PassFixture fx(1);
  fx.at({0.0}, {8.0});
  fx.p.istore(1) = 1;
  fx.p.f(1) = 49.0;  // f(8), as the direction routine would have left it
  step(fx.st, fx.p, fx.it);
  EXPECT_EQ(fx.objective_calls, 3);  // t = 1/2, 1/4, 1/8
  EXPECT_EQ(fx.p.istore(1), 0);
  EXPECT_EQ(fx.it.steps, 0.125);
}

TEST(FsqpArcSearch, NoStepDownToMachinePrecision) {
  PassFixture fx(1);
  fx.at({1.0}, {1.0});  // at the minimum, a direction that only climbs
  step(fx.st, fx.p, fx.it);
  EXPECT_EQ(fx.objective_calls, 52);
  EXPECT_EQ(fx.st.info, 4);
  EXPECT_EQ(fx.st.nstop, 0);
  EXPECT_EQ(fx.it.steps, std::ldexp(1.0, -52));
  EXPECT_EQ(fx.it.fmax, 0.0);  // unchanged
}

TEST(FsqpHessianUpdate, RestartAfterManyShortStepsElseUpdate) {
  for (double t : {1.0 / 16.0, 1.0 / 8.0}) {
    PassFixture fx(2);
    fx.at({0.0, 0.0}, {1.0, 0.5});
    fx.p.bu(1) = t;
    fx.p.bu(2) = 0.5 * t;
    fx.fn.gradob(2, 1, fx.p.x, column(fx.p.gradf, 1));
    fx.it.steps = t;
    fx.it.nrst = 10;
    fx.p.hess(1, 2) = fx.p.hess(2, 1) = 0.25;
    hesian(fx.st, fx.p, fx.it);
    EXPECT_EQ(fx.p.x(1), t);
    if (t <= 0.1) {
      EXPECT_EQ(fx.it.nrst, 0);
      EXPECT_EQ(fx.p.hess(1, 2), 0.0);
      EXPECT_EQ(fx.p.hess(1, 1), 1.0);
    } else {
      EXPECT_EQ(fx.it.nrst, 11);
      EXPECT_NE(fx.p.hess(1, 2), 0.25);
    }
  }
}

TEST(FsqpHessianUpdate, BfgsWithoutAndWithDamping) {
  // f = sum (x_i - 1)^2 has y = 2 s: s'y = 2 s's >= 0.2 s'Hs, undamped, and one update from
  // H = I along s gives I + s s'/(s's) (the exact curvature 2 along s).
  PassFixture fx(2);
  fx.at({0.0, 0.0}, {1.0, 0.5});
  fx.p.bu(1) = 1.0;
  fx.p.bu(2) = 0.5;
  fx.fn.gradob(2, 1, fx.p.x, column(fx.p.gradf, 1));
  fx.it.steps = 1.0;
  hesian(fx.st, fx.p, fx.it);
  const double ss = 1.25;
  EXPECT_NEAR(fx.p.hess(1, 1), 1.0 + 1.0 / ss, 1e-15);
  EXPECT_NEAR(fx.p.hess(1, 2), 0.5 / ss, 1e-15);
  EXPECT_NEAR(fx.p.hess(2, 2), 1.0 + 0.25 / ss, 1e-15);
  EXPECT_EQ(fx.p.hess(1, 2), fx.p.hess(2, 1));

  // A gradient that does not change (y = 0): damped, theta = 0.8 and s'eta = 0.2 s'Hs, and H
  // stays positive definite.
  PassFixture flat(2);
  flat.fn.gradob = [](int, int, View<double, 1>, View<double, 1> gr) {
    gr(1) = -1.0;
    gr(2) = 0.0;
  };
  flat.at({0.0, 0.0}, {1.0, 0.0});
  flat.p.gradf(1, 1) = -1.0;
  flat.p.bu(1) = 1.0;
  flat.it.steps = 1.0;
  hesian(flat.st, flat.p, flat.it);
  // H = I - s s' + eta eta'/(0.2), eta = 0.2 s: along s the curvature becomes 0.2.
  EXPECT_NEAR(flat.p.hess(1, 1), 0.2, 1e-15);
  EXPECT_NEAR(flat.p.hess(2, 2), 1.0, 1e-15);
  EXPECT_NEAR(flat.p.hess(1, 2), 0.0, 1e-15);
}

TEST(FsqpHessianUpdate, CallersStoppingTestEndsWithoutGradients) {
  PassFixture fx(1);
  fx.at({0.0}, {1.0});
  fx.us.objeps = 1.0e-6;
  fx.it.fold = 1.0;
  fx.it.fmax = 1.0 - 5.0e-7;
  fx.p.bu(1) = 0.5;
  fx.st.ipp = 3;
  hesian(fx.st, fx.p, fx.it);
  EXPECT_EQ(fx.st.nstop, 0);
  EXPECT_EQ(fx.st.info, 0);
  EXPECT_EQ(fx.gradient_calls, 0);
  EXPECT_EQ(fx.p.x(1), 0.5);
  EXPECT_EQ(fx.os.str(), "");

  // Relative test: objrep 0 stops only when the objective is exactly 0 before and after.
  PassFixture rel(1);
  rel.at({0.0}, {1.0});
  rel.us.objrep = 0.0;
  rel.it.fold = 0.0;
  rel.it.fmax = 0.0;
  rel.p.bu(1) = 0.5;
  hesian(rel.st, rel.p, rel.it);
  EXPECT_EQ(rel.st.nstop, 0);
}

TEST(FsqpHessianUpdate, UnchangedPointGivesEightAfterTheGradients) {
  PassFixture fx(1);
  fx.at({0.25}, {1.0});
  fx.p.bu(1) = 0.25;
  fx.it.steps = 1.0;
  hesian(fx.st, fx.p, fx.it);
  EXPECT_EQ(fx.st.info, 8);
  EXPECT_EQ(fx.st.nstop, 0);
  EXPECT_EQ(fx.gradient_calls, 1);
}

TEST(FsqpHessianUpdate, PenaltyRaisedFromTheMultiplierEstimate) {
  // One variable, one nonlinear equality with gradient 1; grad f at the new point is -mu, so the
  // least-squares multiplier is mu. mu = 0.3: 0.3 + 2 >= 1 keeps 2; mu = -5: raised to 6.
  for (double mu : {0.3, -5.0}) {
    PassFixture fx(1, 1);
    fx.fn.gradob = [mu](int, int, View<double, 1>, View<double, 1> gr) { gr(1) = -mu; };
    fx.fn.constr = [](int, int, View<double, 1> x, double& v) { v = x(1); };
    fx.fn.gradcn = [](int, int, View<double, 1>, View<double, 1> gr) { gr(1) = 1.0; };
    fx.at({0.0}, {1.0});
    fx.p.gradg(1, 1) = 1.0;
    fx.p.gradf(1, 1) = -mu;
    fx.p.bu(1) = 0.5;
    fx.p.g(1) = 0.5;
    fx.it.steps = 1.0;
    hesian(fx.st, fx.p, fx.it);
    EXPECT_EQ(fx.st.nstop, 1);
    EXPECT_DOUBLE_EQ(fx.p.penp(1), mu == 0.3 ? 2.0 : 6.0) << mu;
    EXPECT_DOUBLE_EQ(fx.it.psf, fx.p.penp(1) * 0.5);
    EXPECT_DOUBLE_EQ(fx.it.fmp, fx.it.fm - fx.it.psf);
  }
}

TEST(FsqpHessianUpdate, NonmonotoneMemoryKeepsTheLastFour) {
  PassFixture fx(1);
  fx.at({0.0}, {1.0});
  fx.it.nfs = 4;
  fx.it.nstart = 4;
  for (int q = 1; q <= 4; ++q) fx.p.span(q) = q;  // 1, 2, 3, 4
  fx.p.bu(1) = 0.5;
  fx.it.steps = 1.0;
  fx.it.fmax = 0.25;
  hesian(fx.st, fx.p, fx.it);
  EXPECT_EQ(fx.it.nstart, 5);
  EXPECT_EQ(fx.p.span(1), 0.25);  // the fifth value overwrites slot 1
  EXPECT_EQ(fx.it.fm, 4.0);
  EXPECT_EQ(fx.it.fmp, 4.0);
}

}  // namespace
}  // namespace zek::fsqp
