#include "variance/parascore_grad.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "calibration/mvlm2.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/calibration/calib_support.hpp"
#include "tests/support.hpp"
#include "tests/variance/variance_support.hpp"

namespace zek {
namespace {

using test::uniform;

using matrix = std::vector<std::vector<double>>;

matrix inverse(matrix a) {  // Gauss-Jordan with partial pivoting
  const std::size_t n = a.size();
  matrix b(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) b[i][i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    std::swap(a[c], a[p]);
    std::swap(b[c], b[p]);
    const double d = a[c][c];
    for (std::size_t k = 0; k < n; ++k) {
      a[c][k] /= d;
      b[c][k] /= d;
    }
    for (std::size_t r = 0; r < n; ++r)
      if (r != c) {
        const double f = a[r][c];
        for (std::size_t k = 0; k < n; ++k) {
          a[r][k] -= f * a[c][k];
          b[r][k] -= f * b[c][k];
        }
      }
  }
  return b;
}

// Risk-set groups of validation observations, set into the data model as the calibration leaves
// them: nex exposures, ncov covariates, subject identifiers from a small pool (0 among them) so
// that subjects recur within and across groups.
struct groups_model {
  test::model m;
  groups_model(int nex, int ncov, const std::vector<int>& counts, unsigned seed)
      : m(params(nex, ncov, counts)) {
    auto& v = m.v;
    std::mt19937_64 rng(seed);
    v.ngrp = static_cast<int>(counts.size());
    for (int g = 1; g <= v.ngrp; ++g) {
      v.count4(g) = counts[static_cast<std::size_t>(g - 1)];
      v.age_low(g) = 10.0 * g;
      v.age_up(g) = 10.0 * g + 5.0;
      for (int i = 1; i <= v.count4(g); ++i) {
        v.id_val(i, g) = static_cast<int>(rng() % 6);  // 0..5
        for (int c = 1; c <= nex + ncov; ++c) v.xxcom(i, g, c) = uniform(rng, -2, 2);
        for (int e = 1; e <= nex; ++e)
          v.yycom(i, g, e) = 0.3 * e + 0.8 * v.xxcom(i, g, 1) + uniform(rng, -0.5, 0.5);
      }
      for (int e = 1; e <= nex; ++e)
        for (int l = 1; l <= nex + ncov + 1; ++l) v.acom(g, l, e) = uniform(rng, -1, 1);
    }
  }
  static test::run_params params(int nex, int ncov, const std::vector<int>& counts) {
    test::run_params p;
    p.nex = nex;
    p.ncovm = ncov;
    p.nageobs = static_cast<int>(counts.size()) + 1;
    p.nmain = p.nageobs;  // a failure time per subject at most
    p.valobs = *std::max_element(counts.begin(), counts.end()) + 1;
    return p;
  }
};

// V from its closed form, without any refit: the leave-one-out residual of observation m is
// e_m / (1 - h_mm) (e the residuals of the group's full fit, h the hat matrix), its estimating
// function w_m (Kronecker) that residual, T(g) = (X'X)^-1 (Kronecker) I, and the meat pairs the
// observations of each subject identifier, whatever its value.
matrix closed_form(const variable& v) {
  const int nex = v.nex, nl = nex + v.ncov + 1, npa = nex * nl, ng = v.ngrp;
  std::vector<matrix> u(static_cast<std::size_t>(ng)), t(static_cast<std::size_t>(ng));
  for (int g = 1; g <= ng; ++g) {
    const int n = v.count4(g);
    auto w = [&](int m, int l) { return l == 1 ? 1.0 : v.xxcom(m, g, l - 1); };
    matrix xtx(static_cast<std::size_t>(nl),
               std::vector<double>(static_cast<std::size_t>(nl), 0.0));
    for (int m = 1; m <= n; ++m)
      for (int a = 1; a <= nl; ++a)
        for (int b = 1; b <= nl; ++b)
          xtx[static_cast<std::size_t>(a - 1)][static_cast<std::size_t>(b - 1)] +=
              w(m, a) * w(m, b);
    const matrix xi = inverse(xtx);
    matrix gamma(static_cast<std::size_t>(nl),
                 std::vector<double>(static_cast<std::size_t>(nex), 0.0));
    for (int a = 1; a <= nl; ++a)
      for (int e = 1; e <= nex; ++e)
        for (int b = 1; b <= nl; ++b)
          for (int m = 1; m <= n; ++m)
            gamma[static_cast<std::size_t>(a - 1)][static_cast<std::size_t>(e - 1)] +=
                xi[static_cast<std::size_t>(a - 1)][static_cast<std::size_t>(b - 1)] * w(m, b) *
                v.yycom(m, g, e);
    auto& ug = u[static_cast<std::size_t>(g - 1)];
    for (int m = 1; m <= n; ++m) {
      double h = 0.0;
      for (int a = 1; a <= nl; ++a)
        for (int b = 1; b <= nl; ++b)
          h += w(m, a) * xi[static_cast<std::size_t>(a - 1)][static_cast<std::size_t>(b - 1)] *
               w(m, b);
      std::vector<double> um(static_cast<std::size_t>(npa));
      for (int e = 1; e <= nex; ++e) {
        double fit = 0.0;
        for (int a = 1; a <= nl; ++a)
          fit += gamma[static_cast<std::size_t>(a - 1)][static_cast<std::size_t>(e - 1)] * w(m, a);
        const double loo = (v.yycom(m, g, e) - fit) / (1.0 - h);
        for (int l = 1; l <= nl; ++l)
          um[static_cast<std::size_t>((l - 1) * nex + e - 1)] = w(m, l) * loo;
      }
      ug.push_back(um);
    }
    auto& tg = t[static_cast<std::size_t>(g - 1)];
    tg.assign(static_cast<std::size_t>(npa),
              std::vector<double>(static_cast<std::size_t>(npa), 0.0));
    for (int l = 1; l <= nl; ++l)
      for (int l2 = 1; l2 <= nl; ++l2)
        for (int e = 1; e <= nex; ++e)
          tg[static_cast<std::size_t>((l - 1) * nex + e - 1)]
            [static_cast<std::size_t>((l2 - 1) * nex + e - 1)] =
                xi[static_cast<std::size_t>(l - 1)][static_cast<std::size_t>(l2 - 1)];
  }
  const int n_all = npa * ng;
  matrix vv(static_cast<std::size_t>(n_all),
            std::vector<double>(static_cast<std::size_t>(n_all), 0.0));
  for (int g1 = 1; g1 <= ng; ++g1)
    for (int g2 = 1; g2 <= ng; ++g2) {
      matrix meat(static_cast<std::size_t>(npa),
                  std::vector<double>(static_cast<std::size_t>(npa), 0.0));
      for (int b = 1; b <= v.count4(g1); ++b)
        for (int a = 1; a <= v.count4(g2); ++a)
          if (v.id_val(b, g1) == v.id_val(a, g2))
            for (int k = 0; k < npa; ++k)
              for (int c = 0; c < npa; ++c)
                meat[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)] +=
                    u[static_cast<std::size_t>(g1 - 1)][static_cast<std::size_t>(b - 1)]
                     [static_cast<std::size_t>(k)] *
                    u[static_cast<std::size_t>(g2 - 1)][static_cast<std::size_t>(a - 1)]
                     [static_cast<std::size_t>(c)];
      const auto& t1 = t[static_cast<std::size_t>(g1 - 1)];
      const auto& t2 = t[static_cast<std::size_t>(g2 - 1)];
      for (int k = 0; k < npa; ++k)
        for (int c = 0; c < npa; ++c) {
          double s = 0.0;
          for (int l = 0; l < npa; ++l)
            for (int l2 = 0; l2 < npa; ++l2)
              s += t1[static_cast<std::size_t>(k)][static_cast<std::size_t>(l)] *
                   meat[static_cast<std::size_t>(l)][static_cast<std::size_t>(l2)] *
                   t2[static_cast<std::size_t>(l2)][static_cast<std::size_t>(c)];
          vv[static_cast<std::size_t>((g1 - 1) * npa + k)]
            [static_cast<std::size_t>((g2 - 1) * npa + c)] = s;
        }
    }
  return vv;
}

Array<double, 2> covariance(const variable& v,
                            const variance_variant& var = abmon::profile().variance,
                            refit_rows rows = refit_rows::shared) {
  const int n = v.nex * (v.nex + v.ncov + 1) * v.ngrp;
  Array<double, 2> st("st_erpsi");
  st.allocate(n, n);
  st.fill(-7.0);  // every element is written
  parascore_workspace ws;
  parascore_grad(v, v.ngrp, st.view(), ws, var, rows);
  return st;
}

TEST(ParascoreGrad, MatchesTheClosedFormWithLeaveOneOutResiduals) {
  struct sizes {
    int nex, ncov;
    std::vector<int> counts;
  };
  for (const auto& s : {sizes{1, 0, {3, 5}}, sizes{2, 1, {7, 9, 6}}, sizes{2, 0, {6}}}) {
    groups_model gm(s.nex, s.ncov, s.counts, 11u + static_cast<unsigned>(s.nex));
    const auto& v = gm.m.v;
    const auto st = covariance(v);
    const auto want = closed_form(v);
    double scale = 0.0;
    for (const auto& row : want)
      for (double x : row) scale = std::max(scale, std::fabs(x));
    ASSERT_GT(scale, 0.0);
    const int n = static_cast<int>(want.size());
    for (int r = 1; r <= n; ++r)
      for (int c = 1; c <= n; ++c) {
        EXPECT_NEAR(st(r, c),
                    want[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(c - 1)],
                    1e-10 * scale)
            << s.nex << "," << s.ncov << ": " << r << "," << c;
        if ((r - 1) / (s.nex * (s.nex + s.ncov + 1)) != (c - 1) / (s.nex * (s.nex + s.ncov + 1))) {
          EXPECT_EQ(st(r, c), st(c, r));  // blocks below the diagonal are exact transposes
        }
      }
  }
}

// A design with a column far from 0 beside its spread, against the same design at 0: its
// covariance is the one at 0 carried into its own coefficients by the exact linear map, J V J'
// with J the identity but for each intercept's row, which takes minus the constant added to each
// column (a constant added to a response moves no coefficient's error). Values on a grid of
// 2^-36, so that every moved value is exact and both see the same data; each element within a
// tolerance of the sum of the absolute terms of its J V J'. With the refits, 1e-12 (taken about
// the columns' own means, the refits and the bread see the same numbers at 0 and moved; about 0,
// some elements here would be wrong by 90% and more). Without them, 1e-6: the estimating
// functions are taken at the group's coefficients as they stand, whose intercept carries the
// rounding of the slope times the constant (2^-53 of 5e5 here), which shifts every residual by
// as much, and the meat of subjects' summed functions, which nearly cancel, feels it most.
TEST(ParascoreGrad, AColumnFarFromZeroGivesTheCovarianceAtZeroInItsOwnCoefficients) {
  struct design {
    const char* name;
    std::vector<double> spread, shift;  // surrogate 1, surrogate 2, covariate
    double response_shift;              // of the reference of exposure 1
  };
  const design designs[] = {
      {"surrogate 1 and its reference at a date in days", {1.0, 1.0, 1.0}, {44925.0, 0.0, 0.0},
       44925.0},
      {"covariate at 1e5, varying by 1e-2", {1.0, 1.0, 1e-2}, {0.0, 0.0, 1e5}, 0.0},
      {"every column moved", {1.0, 0.5, 1e-2}, {44925.0, 2600.0, 1e5}, 44925.0},
  };
  const int nex = 2, ncov = 1, nl = nex + ncov + 1, npa = nex * nl;
  const double grid = 0x1.0p-36;
  const auto on_grid = [&](double x) { return std::nearbyint(x / grid) * grid; };
  for (const auto& d : designs) {
    SCOPED_TRACE(d.name);
    groups_model at0(nex, ncov, {30, 40}, 17), moved(nex, ncov, {30, 40}, 17);
    variable& v0 = at0.m.v;
    variable& vs = moved.m.v;
    for (int g = 1; g <= v0.ngrp; ++g)
      for (int i = 1; i <= v0.count4(g); ++i) {
        for (int c = 1; c <= nex + ncov; ++c) {
          v0.xxcom(i, g, c) = on_grid(d.spread[static_cast<std::size_t>(c - 1)] * v0.xxcom(i, g, c));
          vs.xxcom(i, g, c) = v0.xxcom(i, g, c) + d.shift[static_cast<std::size_t>(c - 1)];
        }
        for (int e = 1; e <= nex; ++e) {
          v0.yycom(i, g, e) = on_grid(v0.yycom(i, g, e));
          vs.yycom(i, g, e) = v0.yycom(i, g, e) + (e == 1 ? d.response_shift : 0.0);
        }
      }
    // Each group's own fit, for the form without refits.
    for (variable* v : {&v0, &vs})
      for (int g = 1; g <= v->ngrp; ++g) {
        const int n = v->count4(g);
        Array<double, 2> x("x"), y("y"), gamma("gamma");
        Array<double, 1> r("r");
        x.allocate(n, nex + ncov);
        y.allocate(n, nex);
        gamma.allocate(nl, nex);
        r.allocate(nex);
        for (int i = 1; i <= n; ++i) {
          for (int c = 1; c <= nex + ncov; ++c) x(i, c) = v->xxcom(i, g, c);
          for (int e = 1; e <= nex; ++e) y(i, e) = v->yycom(i, g, e);
        }
        ASSERT_EQ(mvlm2(nex, nex + ncov, n, y.view(), x.view(), gamma.view(), r.view()), 0);
        for (int l = 1; l <= nl; ++l)
          for (int e = 1; e <= nex; ++e) v->acom(g, l, e) = gamma(l, e);
      }
    // J, block by block: row (1, e) of a group takes -shift(l - 1) from its row (l, e).
    const int n_all = npa * v0.ngrp;
    const auto j = [&](int r, int a) -> double {
      if ((r - 1) / npa != (a - 1) / npa) return 0.0;
      const int kr = (r - 1) % npa, ka = (a - 1) % npa;
      if (kr == ka) return 1.0;
      const int lr = kr / nex + 1, la = ka / nex + 1, er = kr % nex, ea = ka % nex;
      return lr == 1 && la >= 2 && er == ea ? -d.shift[static_cast<std::size_t>(la - 2)] : 0.0;
    };
    for (const bool leave_one_out : {true, false}) {
      SCOPED_TRACE(leave_one_out ? "refits" : "no refits");
      variance_variant var = abmon::profile().variance;
      var.leave_one_out = leave_one_out;
      const auto c0 = covariance(v0, var), cs = covariance(vs, var);
      for (int r = 1; r <= n_all; ++r)
        for (int c = 1; c <= n_all; ++c) {
          long double want = 0.0L, size = 0.0L;
          for (int a = 1; a <= n_all; ++a)
            for (int b = 1; b <= n_all; ++b) {
              const long double term =
                  static_cast<long double>(j(r, a)) * c0(a, b) * static_cast<long double>(j(c, b));
              want += term;
              size += std::fabs(term);
            }
          EXPECT_NEAR(cs(r, c), static_cast<double>(want),
                      (leave_one_out ? 1e-12 : 1e-6) * static_cast<double>(size))
              << r << "," << c;
        }
    }
  }
}

// The refits on the group's rows held once against mvlm2 on the other observations copied out for
// each refit, the definition: the same covariance, bit for bit.
TEST(ParascoreGrad, RefitsOnTheHeldRowsHaveTheBitsOfRefitsOnCopiedRows) {
  struct sizes {
    int nex, ncov;
    std::vector<int> counts;
  };
  for (const auto& s : {sizes{1, 0, {3, 5}}, sizes{2, 1, {7, 40, 6}}, sizes{1, 1, {60}}}) {
    SCOPED_TRACE(std::to_string(s.nex) + " exposures, " + std::to_string(s.ncov) + " covariates");
    groups_model gm(s.nex, s.ncov, s.counts, 3u + static_cast<unsigned>(s.counts.size()));
    auto& v = gm.m.v;
    // Regressors far from 0: the cross products carry large common parts and their last bits
    // depend on the order of the terms.
    for (int g = 1; g <= v.ngrp; ++g)
      for (int i = 1; i <= v.count4(g); ++i) v.xxcom(i, g, 1) += 45.0;
    const auto held = covariance(v);
    const auto copied = covariance(v, abmon::profile().variance, refit_rows::copied);
    for (int r = 1; r <= held.extent(0); ++r)
      for (int c = 1; c <= held.extent(1); ++c)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(held(r, c)),
                  std::bit_cast<std::uint64_t>(copied(r, c)))
            << r << "," << c;
  }
}

TEST(ParascoreGrad, DependsOnTheValidationDataAloneAndClustersByIdentifier) {
  groups_model gm(2, 1, {7, 8}, 5);
  auto& v = gm.m.v;
  // Observation 1 of each group is the only one of subject 0, and subject 0 is in both groups:
  // identifier 0 is a subject like any other.
  for (int g = 1; g <= 2; ++g)
    for (int i = 1; i <= v.count4(g); ++i) v.id_val(i, g) = i == 1 ? 0 : 10 * g + i;
  const auto st = covariance(v);
  const int npa = 8;
  double cross = 0.0;
  for (int k = 1; k <= npa; ++k)
    for (int c = 1; c <= npa; ++c) cross = std::max(cross, std::fabs(st(k, npa + c)));
  EXPECT_GT(cross, 0.0);  // subject 0 links the groups
  const auto want = closed_form(v);
  EXPECT_NEAR(st(1, npa + 1), want[0][static_cast<std::size_t>(npa)],
              1e-10 * std::fabs(want[0][0]));

  // Another identifier in group 2: no subject in both groups, no off-diagonal block.
  v.id_val(1, 2) = 99;
  const auto apart = covariance(v);
  for (int k = 1; k <= npa; ++k)
    for (int c = 1; c <= npa; ++c) EXPECT_EQ(apart(k, npa + c), 0.0);

  // The fitted coefficients enter only the bread, which does not depend on them.
  for (int e = 1; e <= 2; ++e)
    for (int l = 1; l <= 4; ++l) v.acom(1, l, e) += 0.37 * l - 0.1 * e;
  const auto moved = covariance(v);
  for (int r = 1; r <= 2 * npa; ++r)
    for (int c = 1; c <= 2 * npa; ++c) EXPECT_EQ(moved(r, c), apart(r, c));
}

TEST(ParascoreGrad, GroupsThatCannotBeRefittedStopTheRunNamingTheGroup) {
  // Group 2 has as many observations as coefficients: no leave-one-out refit is determined.
  {
    groups_model gm(1, 1, {6, 3}, 2);
    try {
      covariance(gm.m.v);
      ADD_FAILURE() << "no error";
    } catch (const RunError& e) {
      EXPECT_NE(std::string(e.what()).find("risk-set group 2 (failure times 20 to 25, 3 "
                                           "validation records) has too few observations"),
                std::string::npos)
          << e.what();
    }
  }
  // Group 1's covariate is nonzero in observation 4 only: without it the design is singular.
  {
    groups_model gm(1, 1, {6, 6}, 2);
    auto& v = gm.m.v;
    for (int i = 1; i <= 6; ++i) v.xxcom(i, 1, 2) = i == 4 ? 1.5 : 0.0;
    try {
      covariance(v);
      ADD_FAILURE() << "no error";
    } catch (const RunError& e) {
      EXPECT_NE(std::string(e.what()).find("risk-set group 1 (failure times 10 to 15, 6 "
                                           "validation records) cannot refit its error model "
                                           "without its observation 4"),
                std::string::npos)
          << e.what();
    }
  }
  // Two groups that cannot be refitted: the smaller, group 1, is refitted after group 2 (the
  // larger groups go first), and is still the one named, as a walk in group order names it.
  {
    groups_model gm(1, 1, {3, 6}, 2);
    auto& v = gm.m.v;
    for (int i = 1; i <= 6; ++i) v.xxcom(i, 2, 2) = i == 4 ? 1.5 : 0.0;
    for (const int threads : {1, 4}) {
      v.nthreads = threads;
      try {
        covariance(v);
        ADD_FAILURE() << "no error";
      } catch (const RunError& e) {
        EXPECT_NE(std::string(e.what()).find("risk-set group 1 (failure times 10 to 15, 3 "
                                             "validation records) has too few observations"),
                  std::string::npos)
            << e.what();
      }
    }
  }
  // Without refits (zek_new's form) a covariate that is 0.0 throughout leaves a bread that is not
  // positive definite.
  {
    groups_model gm(1, 1, {6, 6}, 2);
    auto& v = gm.m.v;
    for (int i = 1; i <= 6; ++i) v.xxcom(i, 2, 2) = 0.0;
    variance_variant no_refits;
    no_refits.leave_one_out = false;
    try {
      covariance(v, no_refits);
      ADD_FAILURE() << "no error";
    } catch (const RunError& e) {
      EXPECT_NE(std::string(e.what()).find("risk-set group 2 (failure times 20 to 25, 6 "
                                           "validation records) has a cross-product matrix of its "
                                           "regressors that is not positive definite"),
                std::string::npos)
          << e.what();
    }
  }
}

// The refits on the run's threads, each group's cut into ranges: one thread's bits, and the
// message of the first refit that fails when several do, in several ranges of one group too.
TEST(ParascoreGrad, ThreadsGiveTheBitsAndTheErrorOfOneThread) {
  const std::vector<int> counts(30, 250);
  groups_model gm(2, 1, counts, 21);
  auto& v = gm.m.v;
  v.nthreads = 1;
  const auto one = covariance(v);
  v.nthreads = 4;
  const auto four = covariance(v);
  for (int r = 1; r <= one.extent(0); ++r)
    for (int c = 1; c <= one.extent(1); ++c)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(one(r, c)), std::bit_cast<std::uint64_t>(four(r, c)))
          << r << "," << c;

  // Groups 9 and 26 with the covariate a copy of surrogate 2: every refit of either is singular,
  // in every range of group 9. Copies stay copies through the centring and the solve (the same
  // operations on the same values), so the solve meets an exactly zero pivot.
  for (int g : {26, 9})
    for (int i = 1; i <= v.count4(g); ++i) v.xxcom(i, g, 3) = v.xxcom(i, g, 2);
  v.nthreads = 1;
  const std::string alone = test::run_error_of([&] { covariance(v); });
  EXPECT_NE(alone.find("risk-set group 9 "), std::string::npos) << alone;
  EXPECT_NE(alone.find("without its observation 1 "), std::string::npos) << alone;
  v.nthreads = 4;
  for (int rep = 0; rep < 3; ++rep) EXPECT_EQ(test::run_error_of([&] { covariance(v); }), alone);

  // Without refits, the breads of groups 26 and 9 are singular (a covariate 0.0 throughout): the
  // breads go to the threads too, and group 9 is named.
  for (int g : {26, 9})
    for (int i = 1; i <= v.count4(g); ++i) v.xxcom(i, g, 3) = 0.0;
  variance_variant no_refits;
  no_refits.leave_one_out = false;
  v.nthreads = 1;
  const std::string bread = test::run_error_of([&] { covariance(v, no_refits); });
  EXPECT_NE(bread.find("risk-set group 9 "), std::string::npos) << bread;
  EXPECT_NE(bread.find("not positive definite"), std::string::npos) << bread;
  v.nthreads = 4;
  for (int rep = 0; rep < 3; ++rep)
    EXPECT_EQ(test::run_error_of([&] { covariance(v, no_refits); }), bread);
}

TEST(ParascoreGrad, WithoutRefitsTheEstimatingFunctionsOfAGroupFitSumToZero) {
  // zek_new's form at each group's own least-squares fit: every observation's estimating
  // function is taken there, so a group whose observations are one subject has a meat of
  // (sum u)(sum u)' = 0 up to rounding.
  groups_model gm(2, 1, {8}, 9);
  auto& v = gm.m.v;
  for (int i = 1; i <= 8; ++i) v.id_val(i, 1) = 4;
  const int nl = 4;
  matrix xtx(nl, std::vector<double>(nl, 0.0));
  auto w = [&](int m, int l) { return l == 1 ? 1.0 : v.xxcom(m, 1, l - 1); };
  for (int m = 1; m <= 8; ++m)
    for (int a = 1; a <= nl; ++a)
      for (int b = 1; b <= nl; ++b)
        xtx[static_cast<std::size_t>(a - 1)][static_cast<std::size_t>(b - 1)] += w(m, a) * w(m, b);
  const auto xi = inverse(xtx);
  for (int e = 1; e <= 2; ++e)
    for (int a = 1; a <= nl; ++a) {
      double s = 0.0;
      for (int b = 1; b <= nl; ++b)
        for (int m = 1; m <= 8; ++m)
          s += xi[static_cast<std::size_t>(a - 1)][static_cast<std::size_t>(b - 1)] * w(m, b) *
               v.yycom(m, 1, e);
      v.acom(1, a, e) = s;
    }
  variance_variant no_refits;
  no_refits.leave_one_out = false;
  const auto st = covariance(v, no_refits);
  const auto loo = covariance(v);
  for (int r = 1; r <= 8; ++r)
    for (int c = 1; c <= 8; ++c) EXPECT_NEAR(st(r, c), 0.0, 1e-20 + 1e-12 * std::fabs(loo(r, r)));
  EXPECT_GT(loo(1, 1), 0.0);
}

}  // namespace
}  // namespace zek
