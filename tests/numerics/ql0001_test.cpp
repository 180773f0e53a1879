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
      Qp q(m, me, n);
      const Planted p = plant(q, rng, nact_ineq, nlow, nb - nlow);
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

}  // namespace
}  // namespace zek
