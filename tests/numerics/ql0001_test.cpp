#include "numerics/ql0001.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <vector>

namespace zek {
namespace {

constexpr double kEps = 0x1p-51;  // the optimizer's machine precision, its qleps

// One problem with the caller's arrays sized as the optimizer sizes them.
struct Qp {
  int m = 0, me = 0, mmax = 1, n = 1, nmax = 1;
  Array<double, 2> c{"c"}, a{"a"};
  Array<double, 1> d{"d"}, b{"b"}, xl{"xl"}, xu{"xu"}, x{"x"}, u{"u"}, war{"war"};
  Array<int, 1> iwar{"iwar"};
  int mnn = 0, lwar = 0, liwar = 0;
  int ifail = -1;
  std::ostringstream out;

  Qp(int m_, int me_, int n_, int nmax_ = 0, int mmax_ = 0)
      : m(m_), me(me_), mmax(mmax_ > 0 ? mmax_ : std::max(1, m_)), n(n_),
        nmax(nmax_ > 0 ? nmax_ : n_) {
    c.allocate(nmax, nmax);
    a.allocate(mmax, nmax);
    d.allocate(nmax);
    b.allocate(mmax);
    xl.allocate(n);
    xu.allocate(n);
    x.allocate(n);
    mnn = m + 2 * n;
    u.allocate(mnn);
    lwar = mmax + 1 + 3 * nmax * nmax / 2 + 10 * nmax + m;
    war.allocate(lwar);
    liwar = n;
    iwar.allocate(n);
    for (int i = 1; i <= n; ++i) {
      xl(i) = -1e10;
      xu(i) = 1e10;
    }
  }
  void solve(int iprint = 0, int mode = 1, double qleps = kEps) {
    iwar(1) = mode;
    ql0001(m, me, mmax, n, nmax, mnn, c.view(), d.view(), a.view(), b.view(), xl.view(),
           xu.view(), x.view(), u.view(), out, ifail, iprint, war.view(), lwar, iwar.view(),
           liwar, qleps);
  }
};

// A problem built around a chosen solution: x*, the active constraints with positive
// multipliers, the inactive ones with slack, and the linear term that makes x* stationary.
struct Planted {
  std::vector<double> xs, us;  // us indexed by constraint number - 1
};

Planted plant(Qp& q, std::mt19937& rng, int nact_ineq, int nlow, int nup) {
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  const int n = q.n, m = q.m;
  Planted p;
  p.xs.resize(n);
  p.us.assign(m + 2 * n, 0.0);
  for (int i = 0; i < n; ++i) p.xs[i] = 2.0 * unif(rng);
  // C = L L' + 0.5 I.
  std::vector<double> l(n * n);
  for (auto& v : l) v = unif(rng);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      double s = i == j ? 0.5 : 0.0;
      for (int k = 0; k < n; ++k) s += l[(i - 1) * n + k] * l[(j - 1) * n + k];
      q.c(i, j) = s;
    }
  // Which variables get an active bound: the first nlow a lower, the next nup an upper one.
  std::vector<int> perm(n);
  for (int i = 0; i < n; ++i) perm[i] = i + 1;
  std::shuffle(perm.begin(), perm.end(), rng);
  for (int i = 1; i <= n; ++i) {
    q.xl(i) = p.xs[i - 1] - 0.5 - std::fabs(unif(rng));
    q.xu(i) = p.xs[i - 1] + 0.5 + std::fabs(unif(rng));
  }
  for (int t = 0; t < nlow + nup; ++t) {
    const int i = perm[t];
    if (t < nlow) {
      q.xl(i) = p.xs[i - 1];
      p.us[m + i - 1] = 0.2 + std::fabs(unif(rng));
    } else {
      q.xu(i) = p.xs[i - 1];
      p.us[m + n + i - 1] = 0.2 + std::fabs(unif(rng));
    }
  }
  for (int j = 1; j <= m; ++j) {
    double ax = 0.0;
    for (int i = 1; i <= n; ++i) {
      q.a(j, i) = unif(rng);
      ax += q.a(j, i) * p.xs[i - 1];
    }
    if (j <= q.me) {
      q.b(j) = -ax;
      p.us[j - 1] = 2.0 * unif(rng);
      if (std::fabs(p.us[j - 1]) < 0.2) p.us[j - 1] = 0.5;
    } else if (j <= q.me + nact_ineq) {
      q.b(j) = -ax;
      p.us[j - 1] = 0.2 + std::fabs(unif(rng));
    } else {
      q.b(j) = -ax + 0.3 + std::fabs(unif(rng));
    }
  }
  // d = -C x* + sum u_j a_j + u_low - u_up.
  for (int i = 1; i <= n; ++i) {
    double s = 0.0;
    for (int k = 1; k <= n; ++k) s -= q.c(i, k) * p.xs[k - 1];
    for (int j = 1; j <= m; ++j) s += p.us[j - 1] * q.a(j, i);
    s += p.us[m + i - 1] - p.us[m + n + i - 1];
    q.d(i) = s;
  }
  return p;
}

// Feasibility, stationarity, complementarity and signs at the returned point.
void expect_kkt(const Qp& q, double tol) {
  const int n = q.n, m = q.m;
  for (int i = 1; i <= n; ++i) {
    double g = q.d(i);
    for (int k = 1; k <= n; ++k) g += q.c(i, k) * q.x(k);
    for (int j = 1; j <= m; ++j) g -= q.u(j) * q.a(j, i);
    g -= q.u(m + i) - q.u(m + n + i);
    EXPECT_NEAR(g, 0.0, tol) << "stationarity " << i;
    EXPECT_GE(q.x(i), q.xl(i) - tol);
    EXPECT_LE(q.x(i), q.xu(i) + tol);
    EXPECT_GE(q.u(m + i), 0.0);
    EXPECT_GE(q.u(m + n + i), 0.0);
    EXPECT_NEAR(q.u(m + i) * (q.x(i) - q.xl(i)), 0.0, tol);
    EXPECT_NEAR(q.u(m + n + i) * (q.xu(i) - q.x(i)), 0.0, tol);
  }
  for (int j = 1; j <= m; ++j) {
    double r = q.b(j);
    for (int i = 1; i <= n; ++i) r += q.a(j, i) * q.x(i);
    if (j <= q.me) {
      EXPECT_NEAR(r, 0.0, tol) << "equality " << j;
    } else {
      EXPECT_GE(r, -tol) << "inequality " << j;
      EXPECT_GE(q.u(j), 0.0);
      EXPECT_NEAR(q.u(j) * r, 0.0, tol);
    }
  }
}

TEST(Ql0001, PlantedSolutionsAreFoundWithTheirMultipliers) {
  std::mt19937 rng(20240611);
  int cases = 0;
  for (int n = 1; n <= 6; ++n) {
    for (int rep = 0; rep < 40; ++rep) {
      std::uniform_int_distribution<int> pick(0, n);
      const int me = std::uniform_int_distribution<int>(0, std::min(2, n))(rng);
      const int room = n - me;
      const int nact_ineq = std::uniform_int_distribution<int>(0, room)(rng);
      const int nb = std::uniform_int_distribution<int>(0, room - nact_ineq)(rng);
      const int nlow = std::uniform_int_distribution<int>(0, nb)(rng);
      const int m = me + nact_ineq + std::uniform_int_distribution<int>(0, 3)(rng);
      // Every other problem sits in larger arrays, as the optimizer's bordered ones do; the
      // padding holds NaN, which the solver must never read.
      const bool padded = rep % 2 == 1;
      Qp q(m, me, n, padded ? n + 1 : n, padded ? m + 2 : 0);
      const Planted p = plant(q, rng, nact_ineq, nlow, nb - nlow);
      if (padded) {
        const double nan = std::nan("");
        for (int i = 1; i <= n + 1; ++i) q.c(i, n + 1) = q.c(n + 1, i) = nan;
        q.d(n + 1) = nan;
        for (int j = 1; j <= m + 2; ++j) q.a(j, n + 1) = nan;
        for (int i = 1; i <= n; ++i) q.a(m + 1, i) = q.a(m + 2, i) = nan;
        q.b(m + 1) = q.b(m + 2) = nan;
      }
      q.solve();
      ASSERT_EQ(q.ifail, 0) << "n=" << n << " rep=" << rep;
      for (int i = 1; i <= n; ++i) EXPECT_NEAR(q.x(i), p.xs[i - 1], 1e-10) << n << " " << rep;
      for (int k = 1; k <= m + 2 * n; ++k) EXPECT_NEAR(q.u(k), p.us[k - 1], 1e-10) << n << " " << rep << " k=" << k;
      expect_kkt(q, 1e-10);
      ++cases;
    }
  }
  EXPECT_EQ(cases, 240);
}

// Brute force: the optimum of a strictly convex QP is the one choice of active set whose
// equality-constrained solution is feasible with multipliers of the right sign.
struct Enumerated {
  bool found = false;
  std::vector<double> x;
};

// Solves the square system M y = r by Gaussian elimination with partial pivoting; false when
// (numerically) singular.
bool solve_dense(std::vector<std::vector<double>> mat, std::vector<double> rhs, std::vector<double>& y) {
  const int k = static_cast<int>(rhs.size());
  for (int col = 0; col < k; ++col) {
    int piv = col;
    for (int r = col + 1; r < k; ++r)
      if (std::fabs(mat[r][col]) > std::fabs(mat[piv][col])) piv = r;
    if (std::fabs(mat[piv][col]) < 1e-11) return false;
    std::swap(mat[piv], mat[col]);
    std::swap(rhs[piv], rhs[col]);
    for (int r = col + 1; r < k; ++r) {
      const double f = mat[r][col] / mat[col][col];
      for (int cc = col; cc < k; ++cc) mat[r][cc] -= f * mat[col][cc];
      rhs[r] -= f * rhs[col];
    }
  }
  y.assign(k, 0.0);
  for (int r = k - 1; r >= 0; --r) {
    double s = rhs[r];
    for (int cc = r + 1; cc < k; ++cc) s -= mat[r][cc] * y[cc];
    y[r] = s / mat[r][r];
  }
  return true;
}

Enumerated enumerate_active_sets(const Qp& q) {
  const int n = q.n, m = q.m, total = m + 2 * n;
  // Normal and right side of constraint k (1-based), as n_k'x >= beta_k.
  auto normal = [&](int k, int i) {
    if (k <= m) return q.a(k, i);
    if (k <= m + n) return k - m == i ? 1.0 : 0.0;
    return k - m - n == i ? -1.0 : 0.0;
  };
  auto beta = [&](int k) {
    if (k <= m) return -q.b(k);
    if (k <= m + n) return q.xl(k - m);
    return -q.xu(k - m - n);
  };
  Enumerated best;
  for (long mask = 0; mask < (1L << (total - q.me)); ++mask) {
    std::vector<int> act;
    for (int k = 1; k <= q.me; ++k) act.push_back(k);
    for (int t = 0; t < total - q.me; ++t)
      if (mask & (1L << t)) act.push_back(q.me + 1 + t);
    const int na = static_cast<int>(act.size());
    if (na > n) continue;
    const int k = n + na;
    std::vector<std::vector<double>> mat(k, std::vector<double>(k, 0.0));
    std::vector<double> rhs(k, 0.0), y;
    for (int i = 1; i <= n; ++i) {
      for (int j = 1; j <= n; ++j) mat[i - 1][j - 1] = q.c(i, j);
      for (int p = 0; p < na; ++p) mat[i - 1][n + p] = -normal(act[p], i);
      rhs[i - 1] = -q.d(i);
    }
    for (int p = 0; p < na; ++p) {
      for (int i = 1; i <= n; ++i) mat[n + p][i - 1] = normal(act[p], i);
      rhs[n + p] = beta(act[p]);
    }
    if (!solve_dense(mat, rhs, y)) continue;
    bool ok = true;
    for (int p = 0; p < na && ok; ++p)
      if (act[p] > q.me && y[n + p] < -1e-9) ok = false;
    for (int kk = q.me + 1; kk <= total && ok; ++kk) {
      double r = -beta(kk);
      for (int i = 1; i <= n; ++i) r += normal(kk, i) * y[i - 1];
      if (r < -1e-9) ok = false;
    }
    if (!ok) continue;
    if (best.found) {
      for (int i = 0; i < n; ++i) EXPECT_NEAR(best.x[i], y[i], 1e-8) << "two KKT points";
      continue;
    }
    best.found = true;
    best.x.assign(y.begin(), y.begin() + n);
  }
  return best;
}

TEST(Ql0001, AgreesWithEnumerationOfActiveSets) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  int solved = 0, with_active = 0;
  for (int n = 1; n <= 4; ++n) {
    for (int rep = 0; rep < 60; ++rep) {
      const int m = std::uniform_int_distribution<int>(0, 3)(rng);
      const int me = m == 0 ? 0 : std::uniform_int_distribution<int>(0, std::min(m, n - 1))(rng);
      Qp q(m, me, n);
      // A feasible point x0 to build the constraints around, strictly inside for inequalities.
      std::vector<double> x0(n);
      for (auto& v : x0) v = unif(rng);
      std::vector<double> l(n * n);
      for (auto& v : l) v = unif(rng);
      for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= n; ++j) {
          double s = i == j ? 0.2 : 0.0;
          for (int k = 0; k < n; ++k) s += l[(i - 1) * n + k] * l[(j - 1) * n + k];
          q.c(i, j) = s;
        }
        q.d(i) = 3.0 * unif(rng);
        q.xl(i) = x0[i - 1] - 0.1 - std::fabs(unif(rng));
        q.xu(i) = x0[i - 1] + 0.1 + std::fabs(unif(rng));
      }
      for (int j = 1; j <= m; ++j) {
        double ax = 0.0;
        for (int i = 1; i <= n; ++i) {
          q.a(j, i) = unif(rng);
          ax += q.a(j, i) * x0[i - 1];
        }
        q.b(j) = -ax + (j <= me ? 0.0 : 0.5 * std::fabs(unif(rng)));
      }
      const Enumerated e = enumerate_active_sets(q);
      ASSERT_TRUE(e.found);
      q.solve();
      ASSERT_EQ(q.ifail, 0) << "n=" << n << " rep=" << rep;
      for (int i = 1; i <= n; ++i) EXPECT_NEAR(q.x(i), e.x[i - 1], 1e-9) << n << " " << rep;
      expect_kkt(q, 1e-9);
      int nonzero = 0;
      for (int k = 1; k <= q.mnn; ++k) nonzero += q.u(k) != 0.0;
      with_active += nonzero > q.me;
      ++solved;
    }
  }
  EXPECT_EQ(solved, 240);
  EXPECT_GT(with_active, 120);  // the cases really exercise active inequalities and bounds
}

}  // namespace
}  // namespace zek

namespace zek {
namespace {

constexpr double kSentinel = -777.0;

void fill_sentinels(Qp& q) {
  for (int i = 1; i <= q.n; ++i) q.x(i) = kSentinel;
  for (int k = 1; k <= q.u.size(); ++k) q.u(k) = kSentinel;
}

void expect_u_untouched(const Qp& q) {
  for (int k = 1; k <= q.u.size(); ++k) EXPECT_EQ(q.u(k), kSentinel) << "u(" << k << ")";
}

// min 1/2|x|^2 with x1 >= 1 as a general constraint: a small problem that needs the method.
void unit_problem(Qp& q) {
  for (int i = 1; i <= q.n; ++i) q.c(i, i) = 1.0;
  q.a(1, 1) = 1.0;
  q.b(1) = -1.0;
}

TEST(Ql0001Workspace, EachSizeIsAcceptedAtItsLimitAndRefusedOneBelow) {
  // nmax = 3, m = 2, mmax = 2: lw = 13 + 30 + 2 = 45, so lwar must be at least 48.
  struct Case {
    int dlwar, dliwar, dmnn;
    int ifail;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 0, 0, ""},
      {-1, 0, 0, 5, "\n        ***QL: LWAR TOO SMALL\n"},
      {0, -1, 0, 5, "\n        ***QL: LIWAR TOO SMALL\n"},
      {0, 0, -1, 5, "\n        ***QL: MNN TOO SMALL\n"},
      {-1, -1, -1, 5, "\n        ***QL: LWAR TOO SMALL\n"},
      {0, -1, -1, 5, "\n        ***QL: LIWAR TOO SMALL\n"},
  };
  for (const Case& cs : cases) {
    for (int iprint : {0, 1}) {
      Qp q(2, 0, 3);
      unit_problem(q);
      q.b(2) = 4.0;  // x1 + x2 + 4 >= 0 stays inactive
      q.a(2, 1) = q.a(2, 2) = 1.0;
      ASSERT_EQ(q.lwar, 48);
      q.lwar += cs.dlwar;
      q.liwar += cs.dliwar;
      q.mnn += cs.dmnn;
      fill_sentinels(q);
      q.iwar(2) = 99;
      q.solve(iprint);
      EXPECT_EQ(q.ifail, cs.ifail);
      EXPECT_EQ(q.out.str(), iprint > 0 ? cs.text : "");
      EXPECT_EQ(q.war(1), 1.0);  // -b is stored before the sizes are tested
      EXPECT_EQ(q.war(2), -4.0);
      if (cs.ifail == 5) {
        for (int i = 1; i <= q.n; ++i) EXPECT_EQ(q.x(i), kSentinel);
        for (int k = 1; k <= q.m + 2 * q.n; ++k) EXPECT_EQ(q.u(k), kSentinel);
        EXPECT_EQ(q.iwar(1), 1);
        EXPECT_EQ(q.iwar(2), 99);
      } else {
        EXPECT_NEAR(q.x(1), 1.0, 1e-15);
        EXPECT_EQ(q.iwar(1), 1);  // the active set: constraint 1
      }
    }
  }
}

TEST(Ql0001Workspace, MmaxCountsWithoutGeneralConstraints) {
  // m = 0, mmax = 1, nmax = 2: lwar >= 1 + 1 + 6 + 20 + 0 = 28, and war(1) is never written.
  for (int dl : {0, -1}) {
    Qp q(0, 0, 2);
    q.c(1, 1) = q.c(2, 2) = 1.0;
    q.d(1) = 1.0;
    q.d(2) = -2.0;
    ASSERT_EQ(q.lwar, 28);
    q.lwar += dl;
    q.war(1) = kSentinel;
    q.solve(1);
    EXPECT_EQ(q.ifail, dl == 0 ? 0 : 5);
    EXPECT_EQ(q.war(1), kSentinel);
    if (dl == 0) {
      EXPECT_EQ(q.x(1), -1.0);
      EXPECT_EQ(q.x(2), 2.0);
      for (int k = 1; k <= q.mnn; ++k) EXPECT_EQ(q.u(k), 0.0);  // nothing active
    }
  }
}

TEST(Ql0001Workspace, AWorkArrayShorterThanTheConstraintsIsNotWrittenPastItsEnd) {
  Qp q(2, 0, 2);
  unit_problem(q);
  q.b(2) = 3.0;
  q.war.allocate(1);
  q.lwar = 1;
  q.solve(1);
  EXPECT_EQ(q.ifail, 5);
  EXPECT_EQ(q.war(1), 1.0);
  EXPECT_EQ(q.out.str(), "\n        ***QL: LWAR TOO SMALL\n");
}

TEST(Ql0001LastDiagonal, SmallValueBecomesTheAccuracyWhateverTheOutcome) {
  const double eps = kEps;
  struct Case {
    double cnn;
    bool too_small_workspace;
    double expect;
  };
  const Case cases[] = {
      {0.0, false, eps},  {0.0, true, eps},     {0.5 * eps, false, eps}, {-0.5 * eps, true, eps},
      {eps, false, eps},  {-eps, false, -eps},  {2.0, false, 2.0},
  };
  for (const Case& cs : cases) {
    Qp q(1, 0, 2);
    unit_problem(q);
    q.c(2, 2) = cs.cnn;
    if (cs.too_small_workspace) q.liwar = 1;
    q.solve();
    EXPECT_EQ(q.ifail, cs.too_small_workspace ? 5 : 0);
    EXPECT_EQ(q.c(2, 2), cs.expect) << cs.cnn;
    EXPECT_EQ(q.c(1, 1), 1.0);
  }
}

TEST(Ql0001LastDiagonal, TheDeclaredCornerIsTestedNotTheProblemsOwn) {
  // n = 2 inside nmax = 3, as the optimizer borders its matrix: the padding is never read, and
  // a NaN in the corner is left alone.
  for (double corner : {0.0, std::nan("")}) {
    Qp q(1, 0, 2, 3, 2);
    unit_problem(q);
    q.c(2, 2) = 0.5 * kEps;  // tiny, but not the declared corner
    q.c(3, 3) = corner;
    q.c(1, 3) = q.c(3, 1) = q.d(3) = q.a(1, 3) = q.a(2, 1) = q.b(2) = std::nan("");
    q.solve();
    EXPECT_EQ(q.ifail, 0);
    EXPECT_EQ(q.c(2, 2), 0.5 * kEps);
    if (corner == 0.0) EXPECT_EQ(q.c(3, 3), kEps);
    else EXPECT_TRUE(std::isnan(q.c(3, 3)));
    EXPECT_NEAR(q.x(1), 1.0, 1e-15);
    EXPECT_NEAR(q.u(1), 1.0, 1e-15);
  }
}

TEST(Ql0001Inconsistent, ParallelEqualitiesFailOnTheOneSelectedSecond) {
  // x1 = 1 and x1 = 2 (C = I, d = 0): the second is further from x = 0, so it is taken first and
  // the first is the one found inconsistent; with the rows swapped, the other way round.
  for (bool swap : {false, true}) {
    Qp q(2, 2, 2);
    q.c(1, 1) = q.c(2, 2) = 1.0;
    q.a(1, 1) = q.a(2, 1) = 1.0;
    q.b(swap ? 2 : 1) = -1.0;
    q.b(swap ? 1 : 2) = -2.0;
    fill_sentinels(q);
    q.solve(1);
    const int k = swap ? 2 : 1;
    EXPECT_EQ(q.ifail, 10 + k);
    expect_u_untouched(q);
    EXPECT_EQ(q.out.str(), "\n        ***QL: CONSTRAINT     " + std::to_string(k) +
                               " NOT CONSISTENT TO \n" + "              " +
                               std::to_string(3 - k) + "\n");
  }
}

TEST(Ql0001Inconsistent, BoundsAreNumberedAfterTheGeneralConstraints) {
  // n = 2, m = 1: the equality x_i = +-5 is met first, then the bound of x_i at -+3 conflicts.
  struct Case {
    int var;
    bool upper;
    int k;
  };
  for (const Case cs : {Case{1, false, 2}, Case{2, false, 3}, Case{1, true, 4}, Case{2, true, 5}}) {
    Qp q(1, 1, 2);
    q.c(1, 1) = q.c(2, 2) = 1.0;
    q.a(1, cs.var) = 1.0;
    q.b(1) = cs.upper ? -5.0 : 5.0;  // x_var = 5 or -5
    if (cs.upper) q.xu(cs.var) = 3.0;
    else q.xl(cs.var) = -3.0;
    fill_sentinels(q);
    q.solve(1);
    EXPECT_EQ(q.ifail, 10 + cs.k);
    expect_u_untouched(q);
    EXPECT_EQ(q.out.str(), "\n        ***QL: CONSTRAINT     " + std::to_string(cs.k) +
                               " NOT CONSISTENT TO \n              1\n");
    EXPECT_NEAR(q.x(cs.var), cs.upper ? 5.0 : -5.0, 1e-14);  // the last iterate
  }
}

TEST(Ql0001Inconsistent, InequalityAgainstAnEqualityWithTheSameNormal) {
  // Unconstrained minimum x1 = 5; the equality x1 = 3 is met first, then x1 >= 4 cannot hold.
  // With n = 1 the active set is full when the inequality comes, with n = 2 it is not.
  for (int n : {1, 2}) {
    Qp q(2, 1, n);
    for (int i = 1; i <= n; ++i) q.c(i, i) = 1.0;
    q.d(1) = -5.0;
    q.a(1, 1) = 1.0;
    q.b(1) = -3.0;
    q.a(2, 1) = 1.0;
    q.b(2) = -4.0;
    q.solve();
    EXPECT_EQ(q.ifail, 12) << n;
    EXPECT_NEAR(q.x(1), 3.0, 1e-14);
  }
}

TEST(Ql0001Inconsistent, LongActiveSetsAreListedTenToARecord) {
  // x_i = 1 for i = 1..11, then x1 + x2 = 1.2 (the least violated at x = 0) conflicts with them.
  Qp q(12, 12, 12);
  for (int i = 1; i <= 12; ++i) q.c(i, i) = 1.0;
  for (int j = 1; j <= 11; ++j) {
    q.a(j, j) = 1.0;
    q.b(j) = -1.0;
  }
  q.a(12, 1) = q.a(12, 2) = 1.0;
  q.b(12) = -1.2;
  q.solve(1);
  EXPECT_EQ(q.ifail, 22);
  EXPECT_EQ(q.out.str(),
            "\n        ***QL: CONSTRAINT    12 NOT CONSISTENT TO \n"
            "              1    2    3    4    5    6    7    8    9   10\n"
            "             11\n");
}

TEST(Ql0001Inconsistent, ZeroNormalRows) {
  // A row of zeros holds when 0 + b_j >= 0 (inequality) or b_j = 0 (equality); otherwise it is
  // inconsistent before anything is computed, and nothing is printed since nothing is active.
  struct Case {
    bool equality;
    double b;
    int ifail;
  };
  const Case cases[] = {{false, -1.0, 12}, {false, 0.0, 0}, {false, 2.0, 0},
                        {true, 1.0, 12},   {true, -1.0, 12}, {true, 0.0, 0}};
  for (const Case& cs : cases) {
    Qp q(2, cs.equality ? 2 : 0, 2);  // constraint 1: x1 >= 1 (or = 1); constraint 2: the zero row
    unit_problem(q);
    q.b(2) = cs.b;
    fill_sentinels(q);
    q.solve(1);
    EXPECT_EQ(q.ifail, cs.ifail) << cs.equality << " " << cs.b;
    EXPECT_EQ(q.out.str(), "");
    if (cs.ifail != 0) {
      EXPECT_EQ(q.x(1), kSentinel);
      EXPECT_EQ(q.x(2), kSentinel);
      expect_u_untouched(q);
    } else {
      EXPECT_NEAR(q.x(1), 1.0, 1e-15);
      EXPECT_EQ(q.u(2), 0.0);
    }
  }
}

TEST(Ql0001Indefinite, SolvedWithTheEnlargedMatrixAndTheDiagonalGivenBack) {
  // [[1,2],[2,1]] has eigenvalues -1 and 3; the 2x2 estimate gives t = -1 + 4/2 = 1, doubled:
  // the problem is solved with C + 2I.
  Qp q(1, 0, 2);
  q.c(1, 1) = q.c(2, 2) = 1.0;
  q.c(1, 2) = q.c(2, 1) = 2.0;
  q.d(1) = -1.0;
  q.d(2) = 3.0;
  q.a(1, 1) = 1.0;
  q.a(1, 2) = 1.0;
  q.b(1) = -2.0;  // x1 + x2 >= 2
  q.solve(1);
  EXPECT_EQ(q.ifail, 0);
  EXPECT_EQ(q.out.str(), "\n        ***QL: MATRIX G WAS ENLARGED  2-TIMES BY UNITMATRIX\n");
  EXPECT_EQ(q.c(1, 1), 1.0);
  EXPECT_EQ(q.c(2, 2), 1.0);
  EXPECT_EQ(q.c(1, 2), 2.0);
  EXPECT_EQ(q.c(2, 1), 2.0);
  // With [[3,2],[2,3]] the constraint is active: 3x1 + 2x2 - 1 = 2x1 + 3x2 + 3 = u, x1 + x2 = 2.
  EXPECT_NEAR(q.x(1), 3.0, 1e-14);
  EXPECT_NEAR(q.x(2), -1.0, 1e-14);
  EXPECT_NEAR(q.u(1), 6.0, 1e-14);
}

TEST(Ql0001Indefinite, EnlargementMessageOnlyForFactorsFromOneTo999) {
  // diag = 2 (vsmall - c11) for C = diag(c11, 1) with c11 < 0.
  struct Case {
    double c11;
    const char* text;
  };
  const Case cases[] = {
      {0.0, ""},          // diag = 2 vsmall
      {-0.25, ""},        // diag = 0.5 + : integer part 0
      {-0.5, "\n        ***QL: MATRIX G WAS ENLARGED  1-TIMES BY UNITMATRIX\n"},
      {-499.9, "\n        ***QL: MATRIX G WAS ENLARGED999-TIMES BY UNITMATRIX\n"},
      {-600.0, ""},       // diag = 1200
  };
  for (const Case& cs : cases) {
    Qp q(0, 0, 2);
    q.c(1, 1) = cs.c11;
    q.c(2, 2) = 1.0;
    q.d(1) = 1.0;
    q.xl(1) = -1.0;
    q.xu(1) = 1.0;
    q.solve(1);
    EXPECT_EQ(q.ifail, 0);
    EXPECT_EQ(q.out.str(), cs.text) << cs.c11;
    EXPECT_EQ(q.c(1, 1), cs.c11);
  }
}

TEST(Ql0001Indefinite, ZeroMatrixIsSolvedAsALinearProgramNearItsBounds) {
  // C = 0: the last diagonal becomes qleps, the rest is enlarged by 2 vsmall; minimising d'x
  // then drives each variable to the bound that d favours.
  Qp q(0, 0, 2);
  q.d(1) = 1.0;
  q.d(2) = -1.0;
  q.xl(1) = -2.0;
  q.xu(1) = 3.0;
  q.xl(2) = -4.0;
  q.xu(2) = 5.0;
  q.solve(1);
  EXPECT_EQ(q.ifail, 0);
  EXPECT_EQ(q.out.str(), "");
  EXPECT_NEAR(q.x(1), -2.0, 1e-12);
  EXPECT_NEAR(q.x(2), 5.0, 1e-12);
  EXPECT_GT(q.u(1), 0.0);  // lower bound of x1
  EXPECT_GT(q.u(4), 0.0);  // upper bound of x2
  EXPECT_EQ(q.c(1, 1), 0.0);
  EXPECT_EQ(q.c(2, 2), kEps);
}

TEST(Ql0001Indefinite, EnlargementIsReportedBeforeAnInconsistency) {
  Qp q(2, 2, 2);
  q.c(1, 1) = q.c(2, 2) = 1.0;
  q.c(1, 2) = q.c(2, 1) = 2.0;
  q.a(1, 2) = q.a(2, 2) = 1.0;
  q.b(1) = -1.0;
  q.b(2) = -2.0;
  q.solve(1);
  EXPECT_EQ(q.ifail, 11);
  EXPECT_EQ(q.out.str(),
            "\n        ***QL: MATRIX G WAS ENLARGED  2-TIMES BY UNITMATRIX\n"
            "\n        ***QL: CONSTRAINT     1 NOT CONSISTENT TO \n"
            "              2\n");
  EXPECT_EQ(q.c(1, 1), 1.0);
  EXPECT_EQ(q.c(2, 2), 1.0);
}

TEST(Ql0001Selection, TiesGoToGeneralConstraintsInOrderThenStrictlyLargerBounds) {
  // C = I, d = 0: every constraint below is violated at x = 0; the active set lists them in the
  // order the method took them.
  struct Case {
    double g1, g2, lower1;  // x1 >= g1 and x2 >= g2 (general), x1 >= lower1 (bound)
    int first, second;
  };
  const Case cases[] = {
      {1.0, 1.0, -1e10, 1, 2},  // equal violations: constraint 1 first
      {1.0, 2.0, -1e10, 2, 1},  // the larger violation first
      {0.0, 1.0, 1.0, 2, 3},    // a bound as violated as a general constraint waits
      {0.0, 1.0, 1.5, 3, 2},    // a bound strictly more violated goes first
  };
  for (const Case& cs : cases) {
    Qp q(2, 0, 2);
    q.c(1, 1) = q.c(2, 2) = 1.0;
    q.a(1, 1) = 1.0;
    q.b(1) = -cs.g1;
    q.a(2, 2) = 1.0;
    q.b(2) = -cs.g2;
    q.xl(1) = cs.lower1;
    q.solve();
    ASSERT_EQ(q.ifail, 0);
    EXPECT_EQ(q.iwar(1), cs.first);
    EXPECT_EQ(q.iwar(2), cs.second);
  }
}

TEST(Ql0001Failures, IterationLimit) {
  // The one route found that exhausts maxit = 40 (m + n) through ql0001 is a C that is not
  // symmetric (outside the caller's obligations): the factor is taken from the upper triangle,
  // the refinement residuals from the whole matrix, and the iterates never settle.
  Qp q(0, 0, 2);
  q.c(1, 1) = 3.0;
  q.c(1, 2) = -3.0;
  q.c(2, 1) = 1.0;
  q.c(2, 2) = 3.0;
  q.d(1) = -2.0;
  q.d(2) = -1.0;
  q.xl(1) = -1.0;
  q.xu(1) = 1.0;
  q.xl(2) = -2.0;
  q.xu(2) = 1.0;
  for (int iprint : {0, 1}) {
    q.out.str("");
    fill_sentinels(q);
    q.solve(iprint);
    EXPECT_EQ(q.ifail, 1);
    expect_u_untouched(q);
    EXPECT_NE(q.x(1), kSentinel);
    EXPECT_EQ(q.out.str(), iprint ? "\n        ***QL: TOO MANY ITERATIONS (MORE THAN    80)\n" : "");
  }
}

TEST(Ql0001Failures, AccuracyInsufficientOnNearlyIdenticalConstraints) {
  // Fourteen constraints with normals within a few units in the last place of (-0.75, -0.75),
  // all through (0.25, 0): rounding decides which of them is violated, and the objective stops
  // increasing while they are exchanged.
  const int off[14][2] = {{4, 2},  {-4, 2}, {-8, -4}, {8, 0},  {-2, 6}, {-8, 4}, {-8, 0},
                          {8, -8}, {-8, 4}, {8, -8},  {-2, 4}, {0, -2}, {-4, 6}, {2, 2}};
  Qp q(14, 0, 2);
  q.c(1, 1) = q.c(2, 2) = 1.0;
  q.d(1) = -79.0;
  q.d(2) = 76.0;
  for (int j = 1; j <= 14; ++j) {
    q.a(j, 1) = -(0.75 + std::ldexp(off[j - 1][0], -53));
    q.a(j, 2) = -(0.75 + std::ldexp(off[j - 1][1], -53));
    q.b(j) = -0.25 * q.a(j, 1);
  }
  fill_sentinels(q);
  q.solve(1);
  EXPECT_EQ(q.ifail, 2);
  expect_u_untouched(q);
  EXPECT_EQ(q.out.str(), "\n        ***QL: ACCURACY INSUFFICIENT TO ATTAIN CONVERGENCE\n");
  // The last iterate lies on the common line.
  EXPECT_NEAR(-0.75 * q.x(1) - 0.75 * q.x(2) + 0.1875, 0.0, 1e-12);
}

TEST(Ql0001Failures, InvalidNumbersAreReportedAsInsufficientAccuracy) {
  // A NaN or an infinity in the problem cannot give a trustworthy solution; the solver says so
  // through its status and touches nothing (infinite bounds are simply absent bounds).
  for (int where = 0; where < 5; ++where) {
    Qp q(1, 0, 2);
    unit_problem(q);
    switch (where) {
      case 0: q.d(2) = std::nan(""); break;
      case 1: q.c(1, 2) = HUGE_VAL; break;
      case 2: q.a(1, 2) = std::nan(""); break;
      case 3: q.b(1) = -HUGE_VAL; break;
      case 4: q.xu(2) = std::nan(""); break;
    }
    fill_sentinels(q);
    q.solve(1);
    EXPECT_EQ(q.ifail, 2) << where;
    EXPECT_EQ(q.x(1), kSentinel);
    expect_u_untouched(q);
    EXPECT_EQ(q.out.str(), "\n        ***QL: ACCURACY INSUFFICIENT TO ATTAIN CONVERGENCE\n");
  }
  Qp q(1, 0, 2);
  unit_problem(q);
  q.xl(2) = -HUGE_VAL;
  q.xu(2) = HUGE_VAL;
  q.d(2) = -3.0;
  q.solve();
  EXPECT_EQ(q.ifail, 0);
  EXPECT_NEAR(q.x(1), 1.0, 1e-15);
  EXPECT_NEAR(q.x(2), 3.0, 1e-15);
}

TEST(Ql0001FactorMode, SameSolutionAsTheFullMatrix) {
  std::mt19937 rng(99);
  for (int n = 1; n <= 6; ++n) {
    for (int rep = 0; rep < 10; ++rep) {
      const int me = std::min(1, n - 1);
      Qp full(me + 2, me, n);
      const Planted p = plant(full, rng, 1, n >= 3 ? 1 : 0, 0);
      (void)p;
      for (int mode : {0, 2}) {
        Qp fac(me + 2, me, n);
        // Upper Cholesky factor of C into c.
        for (int j = 1; j <= n; ++j) {
          for (int i = 1; i <= j; ++i) {
            double s = full.c(i, j);
            for (int l = 1; l < i; ++l) s -= fac.c(l, i) * fac.c(l, j);
            fac.c(i, j) = i < j ? s / fac.c(i, i) : std::sqrt(s);
          }
          for (int i = j + 1; i <= n; ++i) fac.c(i, j) = std::nan("");  // never read
        }
        for (int i = 1; i <= n; ++i) {
          fac.d(i) = full.d(i);
          fac.xl(i) = full.xl(i);
          fac.xu(i) = full.xu(i);
          for (int j = 1; j <= fac.m; ++j) fac.a(j, i) = full.a(j, i);
        }
        for (int j = 1; j <= fac.m; ++j) fac.b(j) = full.b(j);
        if (mode == 0) full.solve();
        fac.solve(1, mode);
        ASSERT_EQ(full.ifail, 0);
        ASSERT_EQ(fac.ifail, 0);
        EXPECT_EQ(fac.out.str(), "");
        for (int i = 1; i <= n; ++i) EXPECT_NEAR(fac.x(i), full.x(i), 1e-11);
        for (int k = 1; k <= fac.mnn; ++k) EXPECT_NEAR(fac.u(k), full.u(k), 1e-10);
      }
    }
  }
}

}  // namespace
}  // namespace zek
