// The optimizer's small routines: matrix and vector utilities, the directional derivative, the
// sign changes of the nonlinear equalities, the machine precision and finite differences.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "numerics/ffsqp_internal.hpp"
#include "tests/numerics/ffsqp_fixture.hpp"

namespace zek::fsqp {
namespace {

Array<double, 1> vec(std::initializer_list<double> v) {
  Array<double, 1> a("v");
  a.allocate(static_cast<std::int64_t>(v.size()));
  int i = 1;
  for (double x : v) a(i++) = x;
  return a;
}

TEST(FsqpUtil, IdentityBorderingAndProducts) {
  Array<double, 2> a("a");
  a.allocate(3, 3);
  a.fill(7.0);
  diagnl(3, 2.5, a.view());
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(a(i, j), i == j ? 2.5 : 0.0);

  Array<double, 2> h("h"), b("b");
  h.allocate(2, 2);
  h(1, 1) = 1;
  h(2, 1) = 2;
  h(1, 2) = 3;
  h(2, 2) = 4;
  b.allocate(3, 3);
  b.fill(9.0);
  matrcp(2, h.view(), 3, b.view());
  EXPECT_EQ(b(1, 1), 1);
  EXPECT_EQ(b(2, 1), 2);
  EXPECT_EQ(b(1, 2), 3);
  EXPECT_EQ(b(2, 2), 4);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(b(3, k), 0.0);
    EXPECT_EQ(b(k, 3), 0.0);
  }

  auto x = vec({1.0, -1.0});
  Array<double, 1> y("y");
  y.allocate(2);
  matrvc(2, 2, 2, 2, h.view(), x.view(), y.view());
  EXPECT_EQ(y(1), 1.0 - 3.0);
  EXPECT_EQ(y(2), 2.0 - 4.0);
  matrvc(2, 2, 2, 0, h.view(), x.view(), y.view());  // no columns: zero
  EXPECT_EQ(y(1), 0.0);
  EXPECT_EQ(scaprd(2, x.view(), x.view()), 2.0);
  EXPECT_EQ(scaprd(0, x.view(), x.view()), 0.0);
  nullvc(2, x.view());
  EXPECT_EQ(x(1), 0.0);
}

TEST(FsqpUtil, ShiftThresholdAndCircularSlot) {
  Array<int, 1> l("list");
  l.allocate(4);
  const int start[] = {4, 7, 2, 9};
  for (int i = 1; i <= 4; ++i) l(i) = start[i - 1];
  shift(4, 2, l.view());
  EXPECT_EQ(l(1), 2);
  EXPECT_EQ(l(2), 4);
  EXPECT_EQ(l(3), 7);
  EXPECT_EQ(l(4), 9);
  shift(4, 2, l.view());  // already first
  EXPECT_EQ(l(1), 2);
  EXPECT_EQ(l(2), 4);

  EXPECT_EQ(indexs(5, 3), 2);
  EXPECT_EQ(indexs(3, 3), 3);
  EXPECT_EQ(indexs(7, 3), 1);
  EXPECT_EQ(lfuscp(-0.2, 0.1), 1.0);
  EXPECT_EQ(lfuscp(0.1, 0.1), 0.0);
}

TEST(FsqpUtil, MachinePrecisionIsTwiceTheSpacingAtOne) {
  EXPECT_EQ(small(), std::ldexp(1.0, -51));
  EXPECT_EQ(small(), 4.440892098500626e-16);
}

TEST(FsqpUtil, ResignSignsValuesAndGradientsAndFormsThePenalty) {
  auto g = vec({0.5, -0.2});
  auto sign = vec({-1.0, 1.0});
  auto penp = vec({2.0, 3.0});
  Array<double, 2> gg("gradh");
  gg.allocate(2, 2);
  gg(1, 1) = 1.0;
  gg(2, 1) = 2.0;
  gg(1, 2) = 3.0;
  gg(2, 2) = 4.0;
  auto grd = vec({9.0, 9.0});
  double psf = 99.0;
  resign(2, 2, psf, grd.view(), penp.view(), g.view(), gg.view(), sign.view(), 10, 10);
  EXPECT_EQ(g(1), -0.5);
  EXPECT_EQ(g(2), -0.2);
  EXPECT_DOUBLE_EQ(psf, -1.6);
  EXPECT_EQ(gg(1, 1), 1.0);  // gradients untouched
  EXPECT_EQ(grd(1), 9.0);    // grdpsf untouched

  resign(2, 2, psf, grd.view(), penp.view(), g.view(), gg.view(), sign.view(), 11, 11);
  EXPECT_EQ(gg(1, 1), -1.0);
  EXPECT_EQ(gg(2, 1), -2.0);
  EXPECT_EQ(gg(1, 2), 3.0);
  EXPECT_EQ(grd(1), -1.0 * 2.0 + 3.0 * 3.0);
  EXPECT_EQ(grd(2), -2.0 * 2.0 + 4.0 * 3.0);
  EXPECT_DOUBLE_EQ(psf, -1.6);  // job2 11 leaves psf

  // Nothing changes with (20, 20); with no equality the penalty quantities are zero.
  resign(2, 2, psf, grd.view(), penp.view(), g.view(), gg.view(), sign.view(), 20, 20);
  EXPECT_EQ(g(1), -0.5);
  resign(2, 0, psf, grd.view(), penp.view(), g.view(), gg.view(), sign.view(), 12, 12);
  EXPECT_EQ(psf, 0.0);
  EXPECT_EQ(grd(1), 0.0);
  EXPECT_EQ(grd(2), 0.0);
}

TEST(FsqpUtil, SlopeDerivativeAndWeight) {
  Array<double, 2> gf("gradf");
  gf.allocate(2, 2);
  gf(1, 1) = 1.0;
  gf(2, 1) = 2.0;
  gf(1, 2) = -1.0;
  gf(2, 2) = 0.5;
  auto f = vec({3.0, 1.0});
  auto grdpsf = vec({0.0, 0.0});
  auto x = vec({0.5, 0.25});
  auto y = vec({-1.0, 1.0});
  const double big = 1.0e10;
  // One objective, no equalities: f + grad f . x - fmax.
  EXPECT_DOUBLE_EQ(slope(1, 1, 0, 2, true, f.view(), gf.view(), grdpsf.view(), x.view(), y.view(),
                         3.0, 0.0, 0, big),
                   1.0);
  // Two objectives: the larger linearised value; with absolute values also the negated ones.
  EXPECT_DOUBLE_EQ(slope(2, 2, 0, 2, true, f.view(), gf.view(), grdpsf.view(), x.view(), y.view(),
                         3.0, 0.0, 0, big),
                   1.0);
  f(1) = -5.0;
  EXPECT_DOUBLE_EQ(slope(2, 4, 0, 2, true, f.view(), gf.view(), grdpsf.view(), x.view(), y.view(),
                         3.0, 0.0, 0, big),
                   (5.0 - 1.0) - 3.0);
  // No objective in the main pass: -fmax - px; the weight is then 1.
  auto pen = vec({1.0, 1.0});
  EXPECT_DOUBLE_EQ(slope(0, 0, 1, 2, true, f.view(), gf.view(), pen.view(), x.view(), y.view(),
                         2.0, 0.2, 0, big),
                   -2.0 - 0.75);
  EXPECT_EQ(slope(0, 0, 1, 2, true, f.view(), gf.view(), pen.view(), x.view(), y.view(), 2.0, 0.2,
                  1, big),
            1.0);
  // Weight: every delta <= 0 gives 1.
  auto xs = vec({1.0, 1.0});
  auto ys = vec({0.0, 0.0});
  f(1) = 3.0;
  EXPECT_EQ(slope(1, 1, 0, 2, true, f.view(), gf.view(), grdpsf.view(), xs.view(), ys.view(), 3.0,
                  0.2, 1, big),
            1.0);
  // One objective with delta > 0: rho = (level - f - a) / delta.
  auto xd = vec({0.0, -1.0});
  auto yd = vec({1.0, 1.0});
  const double s = 3.0 - 2.0 - 3.0;  // f + grad f . x - fmax
  const double level = 0.2 * s + 3.0;
  const double a = -2.0, b = 3.0;
  EXPECT_DOUBLE_EQ(slope(1, 1, 0, 2, true, f.view(), gf.view(), grdpsf.view(), xd.view(),
                         yd.view(), 3.0, 0.2, 1, big),
                   std::min(1.0, (level - 3.0 - a) / (b - a)));
}

// Forward differences: the steps, the restored point, and their printing rules.
struct FdFixture {
  FsqpSettings us;
  FsqpFunctions fn;
  std::ostringstream os;
  State st{os, us, fn};
  int calls = 0;
  FdFixture() {
    st.epsmac = small();
    st.rteps = std::sqrt(st.epsmac);
    fn.obj = [this](int, int, View<double, 1> x, double& v) {
      ++calls;
      v = x(1) * x(1) + 3.0 * x(2);
    };
    fn.constr = fn.obj;
  }
};

TEST(FsqpFiniteDifferences, StepsMoveAwayFromZeroAndThePointIsRestored) {
  FdFixture fx;
  const double rteps = 2.1073424255447017e-08;
  EXPECT_EQ(fx.st.rteps, rteps);
  auto x = vec({0.0, -3.0});
  Array<double, 1> grad("grad");
  grad.allocate(2);
  fx.st.valnom = 0.0 * 0.0 + 3.0 * -3.0;
  grobfd(fx.st, 2, 1, x.view(), grad.view());
  EXPECT_EQ(fx.calls, 2);
  EXPECT_EQ(x(1), 0.0);
  EXPECT_EQ(x(2), -3.0);
  EXPECT_TRUE(fx.us.xisnew);
  // f(rteps, -3) - f(0, -3) over rteps; f(0, -3 - 3 rteps) - f(0, -3) over -3 rteps.
  EXPECT_DOUBLE_EQ(grad(1), (rteps * rteps + -9.0 - -9.0) / rteps);
  EXPECT_NEAR(grad(2), 3.0, 1e-7);
  EXPECT_EQ(fx.os.str(), "");  // print level 0

  // udelta bounds the step from below; the sign still follows x.
  fx.st.upert = 1.0e-3;
  auto x2 = vec({0.5, -0.5});
  fx.st.valnom = 0.25 - 1.5;
  grobfd(fx.st, 2, 1, x2.view(), grad.view());
  EXPECT_DOUBLE_EQ(grad(1), ((0.5 + 1e-3) * (0.5 + 1e-3) + -1.5 - (0.25 - 1.5)) / 1e-3);
  EXPECT_NEAR(grad(2), 3.0, 1e-9);
}

TEST(FsqpFiniteDifferences, PrintingFollowsTheLevelTheIndexAndTheFlag) {
  FdFixture fx;
  fx.st.ipp = 3;
  auto x = vec({1.0, 2.0});
  Array<double, 1> grad("grad");
  grad.allocate(2);
  fx.st.valnom = 7.0;
  grobfd(fx.st, 2, 2, x.view(), grad.view());  // j = 2: nothing
  EXPECT_EQ(fx.os.str(), "");
  grcnfd(fx.st, 2, 1, x.view(), grad.view());
  const std::string step = fmt_e(fx.st.rteps * 2.0, 22, 14);
  const std::string expect = "                delta(i)                    " +
                             fmt_e(fx.st.rteps, 22, 14) + "\n" + std::string(44, ' ') + step +
                             "\n";
  EXPECT_EQ(fx.os.str(), expect);
  EXPECT_EQ(fx.st.ipd_fd, 1);
  grobfd(fx.st, 2, 1, x.view(), grad.view());  // the steps of this point are printed already
  EXPECT_EQ(fx.os.str(), expect);
  fx.st.ipd_fd = 0;
  grobfd(fx.st, 2, 1, x.view(), grad.view());
  EXPECT_EQ(fx.os.str(), expect + expect);
  EXPECT_EQ(fx.st.ipd_fd, 0);  // only the constraint routine raises the flag
}

}  // namespace
}  // namespace zek::fsqp
