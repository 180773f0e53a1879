// The quadratic programs of the directions and of the multiplier estimate, solved by ql0001.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "numerics/ffsqp_internal.hpp"

namespace zek::fsqp {
namespace {

// The arrays of one direction problem for n variables, `rows` constraint rows and objectives.
struct QpFixture {
  FsqpSettings us;
  FsqpFunctions fn;
  std::ostringstream os;
  State st{os, us, fn};
  int n;
  Array<double, 1> x0{"x0"}, di{"di"}, xl{"xl"}, xu{"xu"}, f{"f"}, grdpsf{"grdpsf"}, g{"g"},
      a{"a"}, cvec{"cvec"}, bl{"bl"}, bu{"bu"}, clamda{"clamda"}, cllamd{"cllamd"}, bj{"bj"},
      x{"x"}, w{"w"};
  Array<double, 2> gradf{"gradf"}, gradg{"gradg"}, hess{"hess"}, hess1{"hess1"};
  Array<int, 1> iw{"iw"};
  QpFixture(int nparam, int ncon, int nobj) : n(nparam) {
    st.epsmac = small();
    st.qleps = st.epsmac;
    st.bigbnd = 1.0e10;
    const int rows = ncon + 2 * nobj + 1;
    for (auto* v : {&x0, &di, &xl, &xu, &grdpsf, &cvec, &x}) v->allocate(n + 1);
    f.allocate(std::max(nobj, 1));
    g.allocate(std::max(ncon, 1));
    a.allocate(rows * (n + 1));
    bl.allocate(rows + n + 5);
    bu.allocate(rows + n + 5);
    clamda.allocate(rows + 2 * (n + 1));
    cllamd.allocate(rows + 2 * (n + 1));
    bj.allocate(rows);
    w.allocate(2000);
    iw.allocate(200);
    gradf.allocate(n, std::max(nobj, 1));
    gradg.allocate(n, std::max(ncon, 1));
    hess.allocate(n, n);
    hess1.allocate(n + 1, n + 1);
    diagnl(n, 1.0, hess.view());
  }
  int dqp0(int nob, int nobl, int nineqn, int neq, int neqn, int ncnstr, int job = 0) {
    const int nqpram = nobl > 1 ? n + 1 : n;
    const int nclin = nobl > 1 ? ncnstr + nobl : ncnstr;
    for (int i = 1; i <= ncnstr; ++i) iw(i) = i;
    for (int i = 1; i <= nob; ++i) iw(ncnstr + i) = i;
    int info = -1;
    dqp(st, n, nqpram, nob, nobl, nineqn, neq, neqn, ncnstr, nclin, nqpram + nclin,
        std::max(nclin, 1), info, iw.view(), 200, x0.view(), di.view(), xl.view(), xu.view(), true,
        f.view(), 0.0, gradf.view(), gradf.window(0, n), grdpsf.view(), g.view(), gradg.view(),
        a.view(), cvec.view(), bl.view(), bu.view(), clamda.view(), cllamd.view(), bj.view(),
        hess.view(), hess1.view(), x.view(), w.view(), 2000, 0.0, job);
    return info;
  }
};

TEST(FsqpQp, BoundsOnlyProblemOfTheCoxFits) {
  QpFixture q(2, 0, 1);
  q.x0(1) = 0.5;
  q.x0(2) = -1.0;
  for (int i = 1; i <= 2; ++i) {
    q.xl(i) = -10.0;
    q.xu(i) = 10.0;
  }
  q.gradf(1, 1) = 0.25;
  q.gradf(2, 1) = -2.0;
  q.hess(1, 1) = 2.0;
  EXPECT_EQ(q.dqp0(1, 1, 0, 0, 0, 0), 0);
  EXPECT_EQ(q.bl(1), -10.5);
  EXPECT_EQ(q.bl(2), -9.0);
  EXPECT_EQ(q.bu(1), 9.5);
  EXPECT_EQ(q.bu(2), 11.0);
  EXPECT_EQ(q.cvec(1), 0.25);
  EXPECT_EQ(q.cvec(2), -2.0);
  // Interior solution of min 1/2 d'Hd + g'd: d = -H^-1 g, no active bound.
  EXPECT_NEAR(q.x(1), -0.125, 1e-15);
  EXPECT_NEAR(q.x(2), 2.0, 1e-15);
  EXPECT_EQ(q.cllamd(1), 0.0);
  EXPECT_EQ(q.cllamd(2), 0.0);
  // The bordered matrix: H in the leading block, then the solver's floor on the last diagonal.
  EXPECT_EQ(q.hess1(1, 1), 2.0);
  EXPECT_EQ(q.hess1(3, 1), 0.0);
  EXPECT_EQ(q.hess1(3, 3), q.st.epsmac);
}

TEST(FsqpQp, BoundMultipliersFoldToOneSignedValuePerVariable) {
  QpFixture q(2, 0, 1);
  q.xl(1) = 0.0;
  q.xu(1) = 10.0;
  q.xl(2) = -10.0;
  q.xu(2) = 0.0;
  q.gradf(1, 1) = 0.3;  // pushes x1 below its lower bound
  q.gradf(2, 1) = -0.7;  // and x2 above its upper bound
  EXPECT_EQ(q.dqp0(1, 1, 0, 0, 0, 0), 0);
  EXPECT_NEAR(q.cllamd(1), -0.3, 1e-15);
  EXPECT_NEAR(q.cllamd(2), 0.7, 1e-15);
  EXPECT_EQ(q.x(1), 0.0);
  EXPECT_EQ(q.x(2), 0.0);

  // The correction shifts the bounds by the direction and leaves the multipliers alone.
  q.di(1) = 1.0;
  q.di(2) = -1.0;
  q.cvec(1) = 0.0;
  q.cvec(2) = 0.0;
  q.cllamd(1) = 42.0;
  EXPECT_EQ(q.dqp0(1, 1, 0, 0, 0, 0, 1), 0);
  EXPECT_EQ(q.bl(1), -1.0);
  EXPECT_EQ(q.bu(2), 1.0);
  EXPECT_EQ(q.cllamd(1), 42.0);
}

TEST(FsqpQp, ConstraintRowsBackwardsAndMinimaxMultipliers) {
  // Two objectives f1 = x1, f2 = -x1 + 1 (as linearised at 0), minimax over d with one linear
  // inequality g = d1 + d2 - 1 <= 0 listed as constraint 1.
  QpFixture q(2, 1, 2);
  for (int i = 1; i <= 2; ++i) {
    q.xl(i) = -5.0;
    q.xu(i) = 5.0;
  }
  q.f(1) = 0.0;
  q.f(2) = 1.0;
  q.gradf(1, 1) = 1.0;
  q.gradf(1, 2) = -1.0;
  q.g(1) = -1.0;
  q.gradg(1, 1) = 1.0;
  q.gradg(2, 1) = 1.0;
  EXPECT_EQ(q.dqp0(2, 2, 0, 0, 0, 1), 0);
  // Row 1: the constraint; rows 2 and 3: fmax - f_k - grad f_k . d + t >= 0.
  EXPECT_EQ(q.bj(1), 1.0);
  EXPECT_EQ(q.bj(2), 0.0);
  EXPECT_EQ(q.bj(3), -1.0);
  // min t + |d|^2/2 with t >= d1 and t >= 1 - d1: d = (0.5, 0), t = 0.5; the constraint is
  // inactive and the objective multipliers u1 + u2 = 1, d1 + u1 - u2 = 0.
  EXPECT_NEAR(q.x(1), 0.5, 1e-12);
  EXPECT_NEAR(q.x(2), 0.0, 1e-12);
  EXPECT_NEAR(q.x(3), 0.5, 1e-12);
  EXPECT_EQ(q.cllamd(4), 0.0);
  EXPECT_NEAR(q.cllamd(5), 0.25, 1e-12);
  EXPECT_NEAR(q.cllamd(6), 0.75, 1e-12);
}

TEST(FsqpQp, FeasibleDirectionProblemHasOneObjectiveRowWithoutObjectives) {
  QpFixture q(2, 0, 0);
  for (int i = 1; i <= 2; ++i) {
    q.xl(i) = -1.0;
    q.xu(i) = 1.0;
  }
  q.grdpsf(1) = 0.5;
  q.grdpsf(2) = -0.25;
  int info = -1;
  di1(q.st, 2, 3, 0, 0, 0, 0, 0, 0, 1, 1, info, 0, q.iw.view(), 200, q.x0.view(), q.di.view(),
      q.xl.view(), q.xu.view(), q.f.view(), 2.0, q.gradf.view(), q.grdpsf.view(), q.g.view(),
      q.gradg.view(), q.cvec.view(), q.a.view(), q.bl.view(), q.bu.view(), q.clamda.view(),
      q.bj.view(), q.hess1.view(), q.x.view(), q.w.view(), 2000);
  EXPECT_EQ(info, 0);
  auto a = q.a.window(0, 1, 3);
  EXPECT_EQ(q.bj(1), 2.0);
  EXPECT_EQ(a(1, 1), 0.5);
  EXPECT_EQ(a(1, 2), -0.25);
  EXPECT_EQ(a(1, 3), 1.0);
  EXPECT_EQ(q.cvec(3), 1.0);
  EXPECT_EQ(q.bl(3), -1.0e10);
  EXPECT_EQ(q.hess1(1, 1), 0.1);
  // min 1/2 0.1 |d|^2 + t with t >= -2 - grdpsf.d: d = 10 grdpsf clipped to the box.
  EXPECT_NEAR(q.x(1), 1.0, 1e-12);
  EXPECT_NEAR(q.x(2), -1.0, 1e-12);
  EXPECT_NEAR(q.x(3), -2.0 - 0.5 - 0.25, 1e-12);
}

TEST(FsqpQp, MultiplierEstimateIsTheLeastSquaresSolution) {
  QpFixture q(3, 0, 1);
  Array<double, 2> gradh("gradh"), h("h"), ra("a");
  gradh.allocate(3, 2);
  gradh(1, 1) = 1.0;
  gradh(2, 2) = 2.0;
  gradh(3, 1) = 1.0;
  gradh(3, 2) = 1.0;
  h.allocate(2, 2);
  ra.allocate(1, 2);
  Array<double, 1> psb("psb"), c("c"), b("b"), lo("lo"), up("up"), mu("mu");
  psb.allocate(3);
  psb(1) = 1.0;
  psb(2) = 2.0;
  psb(3) = 3.0;
  for (auto* v : {&c, &lo, &up, &mu}) v->allocate(2);
  b.allocate(1);
  int ifail = -1;
  estlam(q.st, 3, 2, ifail, 1.0e10, h.view(), c.view(), ra.view(), b.view(), gradh.view(),
         psb.view(), lo.view(), up.view(), mu.view(), q.w.view(), 2000, q.iw.view(), 200);
  EXPECT_EQ(ifail, 0);
  // Normal equations (G'G) mu = -G'psb with G'G = [[2, 1], [1, 5]], G'psb = (4, 7).
  const double det = 2.0 * 5.0 - 1.0;
  EXPECT_NEAR(mu(1), -(5.0 * 4.0 - 1.0 * 7.0) / det, 1e-13);
  EXPECT_NEAR(mu(2), -(2.0 * 7.0 - 1.0 * 4.0) / det, 1e-13);
}

}  // namespace
}  // namespace zek::fsqp
