#include "programs/zek_timevarying/moment_covariance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "programs/zek_timevarying/calibration.hpp"
#include "tests/programs/zek_timevarying/timevarying_support.hpp"

namespace zek::timevarying {
namespace {

using test::run_error_of;

struct observation {
  int id;
  double x, y;
};

// Risk-set groups of gathered observations with their moments, as the calibration leaves them.
struct groups_model {
  variable v;
  explicit groups_model(const std::vector<std::vector<observation>>& groups) {
    test::tv::counts c;
    c.nageobs = static_cast<int>(groups.size()) + 1;
    c.valobs = 1;
    for (const auto& g : groups) c.valobs = std::max(c.valobs, static_cast<int>(g.size()));
    test::tv::allocate(v, c);
    v.ngrp = static_cast<int>(groups.size());
    for (int g = 1; g <= v.ngrp; ++g) {
      const auto& obs = groups[static_cast<std::size_t>(g - 1)];
      v.count4(g) = static_cast<int>(obs.size());
      v.age_low(g) = v.age_up(g) = 10.0 * g;
      for (int k = 1; k <= v.count4(g); ++k) {
        const auto& o = obs[static_cast<std::size_t>(k - 1)];
        v.id_val(k, g) = o.id;
        v.xcom(k, g) = v.xxcom(k, g, 1) = o.x;
        v.ycom(k, g) = v.yycom(k, g, 1) = o.y;
      }
    }
    v.cntcom.copy_from(v.count4);
    bool estimable = true;
    for (int g = 1; g <= v.ngrp; ++g) estimable = estimable && v.count4(g) >= 2;
    if (estimable) estimate_moments(v);
  }
  Array<double, 2> covariance() const {
    Array<double, 2> st_erpsi("st_erpsi");
    st_erpsi.allocate(5 * v.ngrp, 5 * v.ngrp);
    parascore_grad(v, v.ngrp, st_erpsi.view());
    return st_erpsi;
  }
};

// (x, y) = (1, 2), (2, 3), (3, 7): moments 2, 4, 2/3, 14/3, 5/3. With distinct subjects
// V11 = varx / n, V12 = covxy / n, V22 = vary / n and, from the influence of the variance,
// V33 = 2/27, V55 = 14/27. Observations 1 and 2 of one subject add their cross products:
// V12 = ((-1)(-2) + 0 + 3 + (-1)(-1) + 0) / 9 = 2/3; identifier 0 is a subject like any other.
TEST(TimevaryingMomentCovariance, ThreeObservations) {
  struct clustering {
    const char* what;
    std::vector<int> ids;
    double v12;
  };
  const clustering cases[] = {{"distinct subjects", {1, 2, 3}, 5.0 / 9.0},
                              {"distinct subjects, one of them 0", {0, 5, 9}, 5.0 / 9.0},
                              {"observations 1 and 2 of one subject", {4, 4, 9}, 2.0 / 3.0},
                              {"observations 1 and 2 of subject 0", {0, 0, 9}, 2.0 / 3.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    groups_model m({{{c.ids[0], 1, 2}, {c.ids[1], 2, 3}, {c.ids[2], 3, 7}}});
    EXPECT_NEAR(m.v.meanx(1), 2.0, 1e-15);
    EXPECT_NEAR(m.v.meany(1), 4.0, 1e-15);
    EXPECT_NEAR(m.v.varx(1), 2.0 / 3.0, 1e-15);
    EXPECT_NEAR(m.v.vary(1), 14.0 / 3.0, 1e-14);
    EXPECT_NEAR(m.v.covxy(1), 5.0 / 3.0, 1e-15);
    const Array<double, 2> st = m.covariance();
    EXPECT_NEAR(st(1, 2), c.v12, 1e-14);
    EXPECT_EQ(st(1, 2), st(2, 1));
    if (c.v12 == 5.0 / 9.0) {
      EXPECT_NEAR(st(1, 1), 2.0 / 9.0, 1e-14);
      EXPECT_NEAR(st(2, 2), 14.0 / 9.0, 1e-14);
      EXPECT_NEAR(st(3, 3), 2.0 / 27.0, 1e-14);
      EXPECT_NEAR(st(5, 5), 14.0 / 27.0, 1e-14);
    }
  }
}

// Several groups against an independent evaluation: with J_g = -n (I + N), N holding the
// derivatives of the second moments in the means (N^2 = 0), each observation's influence is
// -(u - N u) / n, and block (a, b) sums influence products over the pairs of one subject.
TEST(TimevaryingMomentCovariance, AgreesWithTheInfluenceFunctionsAcrossGroups) {
  std::mt19937_64 rng(3);
  auto unit = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  std::vector<std::vector<observation>> groups;
  for (const int n : {5, 2, 7, 4}) {
    std::vector<observation> obs;
    for (int k = 0; k < n; ++k) {
      const double x = 1.0 + 2.0 * unit();
      obs.push_back({static_cast<int>(rng() % 5), x, 0.5 + 0.7 * x + unit()});  // ids 0..4
    }
    groups.push_back(obs);
  }
  // A group of subjects no other group has: its off-diagonal blocks vanish.
  groups.push_back({{101, 1.0, 2.0}, {102, 2.5, 2.0}, {103, 0.5, 4.0}});
  groups_model m(groups);
  auto& v = m.v;
  auto influence = [&](int g, int k) {
    const double n = static_cast<double>(v.count4(g)), x = v.xcom(k, g), y = v.ycom(k, g);
    const double mx = v.meanx(g), my = v.meany(g);
    const double u[5] = {x - mx, y - my, x * x - mx * mx - v.varx(g), y * y - my * my - v.vary(g),
                         x * y - mx * my - v.covxy(g)};
    return std::vector<double>{-u[0] / n, -u[1] / n, -(u[2] - 2.0 * mx * u[0]) / n,
                               -(u[3] - 2.0 * my * u[1]) / n, -(u[4] - my * u[0] - mx * u[1]) / n};
  };
  const Array<double, 2> st = m.covariance();
  for (int a = 1; a <= v.ngrp; ++a)
    for (int b = 1; b <= v.ngrp; ++b) {
      SCOPED_TRACE("block " + std::to_string(a) + ", " + std::to_string(b));
      double want[5][5] = {};
      for (int k2 = 1; k2 <= v.count4(a); ++k2)
        for (int k1 = 1; k1 <= v.count4(b); ++k1) {
          if (v.id_val(k2, a) != v.id_val(k1, b)) continue;
          const auto pa = influence(a, k2), pb = influence(b, k1);
          for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 5; ++c)
              want[r][c] += pa[static_cast<std::size_t>(r)] * pb[static_cast<std::size_t>(c)];
        }
      for (int r = 1; r <= 5; ++r)
        for (int c = 1; c <= 5; ++c) {
          const double got = st((a - 1) * 5 + r, (b - 1) * 5 + c);
          EXPECT_NEAR(got, want[r - 1][c - 1], 1e-12 * (1.0 + std::fabs(want[r - 1][c - 1])));
          if (a == 5 && b != 5) {
            EXPECT_EQ(got, 0.0);
          }
          if (a > b) {
            EXPECT_EQ(got, st((b - 1) * 5 + c, (a - 1) * 5 + r));  // exact transposes
          }
        }
    }
}

// The rows of blocks on the run's threads: one thread's bits, and one thread's message when sums
// of several rows are not numbers.
TEST(TimevaryingMomentCovariance, ThreadsGiveTheBitsAndTheErrorOfOneThread) {
  std::mt19937_64 rng(8);
  auto unit = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  std::vector<std::vector<observation>> groups(30);
  for (auto& obs : groups)
    for (int k = 0; k < 250; ++k) {
      const double x = 1.0 + 2.0 * unit();
      obs.push_back({static_cast<int>(rng() % 400), x, 0.5 + 0.7 * x + unit()});
    }
  groups_model m(groups);
  auto& v = m.v;
  v.nthreads = 1;
  const Array<double, 2> one = m.covariance();
  v.nthreads = 4;
  const Array<double, 2> four = m.covariance();
  for (int r = 1; r <= one.extent(0); ++r)
    for (int c = 1; c <= one.extent(1); ++c) ASSERT_EQ(one(r, c), four(r, c)) << r << "," << c;
  // Variances of groups 12 and 27 beyond a double's range.
  for (const int g : {27, 12}) v.varx(g) = -1.0e308 * 1.5;
  v.nthreads = 1;
  const std::string alone = run_error_of([&] { m.covariance(); });
  EXPECT_NE(alone.find("the covariance of the moments"), std::string::npos) << alone;
  v.nthreads = 4;
  for (int rep = 0; rep < 3; ++rep) EXPECT_EQ(run_error_of([&] { m.covariance(); }), alone);
}

TEST(TimevaryingMomentCovariance, NoGroupsAndGroupWithoutObservations) {
  groups_model none({});
  EXPECT_EQ(none.covariance().size(), 0);
  groups_model m({{{1, 1, 2}, {2, 2, 3}}, {}});
  const std::string msg = run_error_of([&] { m.covariance(); });
  EXPECT_NE(msg.find("the moment equations of risk-set group 2 (failure times 20 to 20, 0 "
                     "validation records) are singular"),
            std::string::npos)
      << msg;
}

}  // namespace
}  // namespace zek::timevarying
