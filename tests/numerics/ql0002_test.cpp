#include "numerics/ql0002.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zek {
namespace {

constexpr double kVsmall = 0x1p-51;

// The method called directly, with its workspace of the length ql0001 passes.
struct Method {
  int n, m, meq, nmax;
  Array<double, 2> a{"a"}, g{"g"};
  Array<double, 1> b{"b"}, grad{"grad"}, xl{"xl"}, xu{"xu"}, x{"x"}, w{"w"};
  Array<int, 1> iact{"iact"};
  int nact = -1, info = -99, lw = 0;
  double diag = -1.0;

  Method(int n_, int m_, int meq_) : n(n_), m(m_), meq(meq_), nmax(n_) {
    a.allocate(std::max(1, m), nmax);
    g.allocate(nmax, nmax);
    b.allocate(std::max(1, m));
    grad.allocate(n);
    xl.allocate(n);
    xu.allocate(n);
    x.allocate(n);
    iact.allocate(n);
    lw = 3 * nmax * nmax / 2 + 10 * nmax + m;
    w.allocate(lw);
    for (int i = 1; i <= n; ++i) {
      xl(i) = -1e10;
      xu(i) = 1e10;
    }
  }
  void run(int maxit = 1000, bool lql = true) {
    ql0002(n, m, meq, std::max(1, m), m + n, m + 2 * n, nmax, lql, a.view(), b.view(), grad.view(),
           g.view(), xl.view(), xu.view(), x.view(), nact, iact.view(), maxit, kVsmall, info, diag,
           w.view(), lw);
  }
};

TEST(Ql0002, IdentityWithoutConstraintsGivesMinusTheGradient) {
  Method q(3, 0, 0);
  for (int i = 1; i <= 3; ++i) {
    q.g(i, i) = 1.0;
    q.grad(i) = 0.5 * i - 1.0;
  }
  q.run();
  EXPECT_EQ(q.info, 0);
  EXPECT_EQ(q.nact, 0);
  EXPECT_EQ(q.diag, 0.0);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(q.x(i), -q.grad(i));
}

TEST(Ql0002, ZeroMatrixIsEnlargedByTwiceTheAccuracy) {
  Method q(2, 0, 0);
  q.grad(1) = 1.0;
  q.xl(1) = -1.0;
  q.xl(2) = -1.0;
  q.xu(2) = 1.0;
  q.run();
  EXPECT_EQ(q.info, 0);
  EXPECT_EQ(q.diag, 2.0 * kVsmall);
  EXPECT_EQ(q.g(1, 1), 0.0);
  EXPECT_EQ(q.g(2, 2), 0.0);
  EXPECT_NEAR(q.x(1), -1.0, 1e-12);
  EXPECT_EQ(q.nact, 1);
  EXPECT_EQ(q.iact(1), 1);  // lower bound of x1: m + 1
}

// Lowest eigenvalue > 0 of a symmetric matrix, tested through a Cholesky factorisation.
bool positive_definite(const std::vector<std::vector<double>>& s) {
  const int n = static_cast<int>(s.size());
  std::vector<std::vector<double>> l(n, std::vector<double>(n, 0.0));
  for (int j = 0; j < n; ++j) {
    double d = s[j][j];
    for (int k = 0; k < j; ++k) d -= l[j][k] * l[j][k];
    if (!(d > 0.0)) return false;
    l[j][j] = std::sqrt(d);
    for (int i = j + 1; i < n; ++i) {
      double t = s[i][j];
      for (int k = 0; k < j; ++k) t -= l[i][k] * l[j][k];
      l[i][j] = t / l[j][j];
    }
  }
  return true;
}

TEST(Ql0002, IndefiniteMatrixThatThePairTestMissesIsRepairedDuringTheFactorisation) {
  // I + 0.9 S with S = [[0,1,1],[1,0,-1],[1,-1,0]] has the eigenvalue 1 - 1.8 = -0.8, yet every
  // 2x2 principal block looks positive definite: the enlargement comes from failed pivots.
  Method q(3, 1, 0);
  const double off[3][3] = {{0, 1, 1}, {1, 0, -1}, {1, -1, 0}};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) q.g(i, j) = (i == j ? 1.0 : 0.0) + 0.9 * off[i - 1][j - 1];
  q.grad(1) = 1.0;
  q.grad(2) = -2.0;
  q.grad(3) = 0.5;
  q.a(1, 1) = 1.0;
  q.a(1, 2) = 2.0;
  q.a(1, 3) = -1.0;
  q.b(1) = 1.0;  // x1 + 2 x2 - x3 >= 1
  for (int i = 1; i <= 3; ++i) {
    q.xl(i) = -2.0;
    q.xu(i) = 2.0;
  }
  const Array<double, 2> g0 = [&] {
    Array<double, 2> c("g0");
    c.allocate(3, 3);
    c.copy_from(q.g);
    return c;
  }();
  q.run();
  ASSERT_EQ(q.info, 0);
  EXPECT_GT(q.diag, 0.8);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(q.g(i, j), g0(i, j));
  std::vector<std::vector<double>> ge(3, std::vector<double>(3));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) ge[i][j] = g0(i + 1, j + 1) + (i == j ? q.diag : 0.0);
  EXPECT_TRUE(positive_definite(ge));
  // KKT of the enlarged problem: grad + (G + diag I) x = sum of u(p) n_p over the active set.
  std::vector<double> r(3);
  for (int i = 0; i < 3; ++i) {
    r[i] = q.grad(i + 1);
    for (int j = 0; j < 3; ++j) r[i] += ge[i][j] * q.x(j + 1);
  }
  for (int p = 1; p <= q.nact; ++p) {
    const int k = q.iact(p);
    EXPECT_GE(q.w(p), 0.0);
    for (int i = 1; i <= 3; ++i) {
      const double nk = k == 1 ? q.a(1, i) : (k <= 4 ? (k - 1 == i) : -(k - 4 == i));
      r[i - 1] -= q.w(p) * nk;
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], 0.0, 1e-12);
  EXPECT_GE(q.x(1) + 2 * q.x(2) - q.x(3), 1.0 - 1e-12);
}

TEST(Ql0002, TheMaxitThSelectionEndsTheCall) {
  // x_i >= i (general constraints), G = 2 I with a negative diagonal element enlarged away: three
  // selections solve it, so maxit = 4 suffices and maxit = 3 stops after two additions.
  for (int maxit : {4, 3}) {
    Method q(3, 3, 0);
    for (int i = 1; i <= 3; ++i) {
      q.g(i, i) = 2.0;
      q.a(i, i) = 1.0;
      q.b(i) = i;
    }
    q.g(1, 1) = -1.0;  // enlarged by 2 (vsmall + 1); the diagonal must still come back
    q.run(maxit);
    EXPECT_EQ(q.g(1, 1), -1.0);
    if (maxit == 4) {
      EXPECT_EQ(q.info, 0);
      EXPECT_EQ(q.nact, 3);
      for (int i = 1; i <= 3; ++i) EXPECT_NEAR(q.x(i), i, 1e-14);
    } else {
      EXPECT_EQ(q.info, 1);
      EXPECT_EQ(q.nact, 2);
      EXPECT_EQ(q.iact(1), 3);  // most violated first
      EXPECT_EQ(q.iact(2), 2);
      EXPECT_NEAR(q.x(1), 0.0, 1e-14);  // the last iterate
      EXPECT_NEAR(q.x(3), 3.0, 1e-14);
    }
  }
}

TEST(Ql0002, FactorModeNeverEnlarges) {
  // U with a negative diagonal entry still gives G = U'U positive definite.
  Method q(2, 0, 0);
  q.g(1, 1) = -2.0;
  q.g(1, 2) = 1.0;
  q.g(2, 2) = 1.0;
  q.g(2, 1) = 123.0;  // strict lower triangle: never read
  q.grad(1) = 1.0;
  q.grad(2) = 1.0;
  q.run(1000, false);
  EXPECT_EQ(q.info, 0);
  EXPECT_EQ(q.diag, 0.0);
  // G = [[4,-2],[-2,2]]: G x = -grad -> x = (-1, -1.5).
  EXPECT_NEAR(q.x(1), -1.0, 1e-14);
  EXPECT_NEAR(q.x(2), -1.5, 1e-14);
  EXPECT_EQ(q.g(1, 1), -2.0);
}

TEST(Ql0002, ZeroNormalThatCannotHoldReturnsBeforeTouchingAnything) {
  Method q(2, 2, 0);
  q.g(1, 1) = q.g(2, 2) = -1.0;  // would be enlarged, but set-up fails first
  q.a(1, 1) = 1.0;
  q.b(2) = 0.5;  // 0 >= 0.5
  q.x(1) = 7.0;
  q.run();
  EXPECT_EQ(q.info, -2);
  EXPECT_EQ(q.nact, 0);
  EXPECT_EQ(q.diag, 0.0);
  EXPECT_EQ(q.x(1), 7.0);
  EXPECT_EQ(q.g(1, 1), -1.0);
}

}  // namespace
}  // namespace zek
