#include "variance/parascore_grad.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "data_model/threads.hpp"
#include "data_model/writer.hpp"
#include "calibration/mvlm2.hpp"
#include "calibration/risk_set_groups.hpp"
#include "variance/cholesky.hpp"
#include "variance/clustered_sandwich.hpp"

namespace zek {

namespace {

[[noreturn]] void group_fails(const variable& v, int g, const std::string& why) {
  const int n = v.count4(g);
  fail("variance of the calibration: risk-set group " + std::to_string(g) + " (failure times " +
       format_real(v.age_low(g)) + " to " + format_real(v.age_up(g)) + ", " + std::to_string(n) +
       " validation record" + (n == 1 ? "" : "s") + ") " + why + "." + pooling_advice(v, ""));
}

// The constants group g's error model took its columns about: each regressor's mean over the
// group's observations, regressors(1..nex + ncov), and each response's, responses(1..nex), as
// mvlm2 took them when it fitted the group.
//
// Everything here is taken about them too, in the coefficients of the centred problem (the
// intercept there is the fit where every regressor is at its centre, less the response's centre):
// each observation's regressors and responses less their centres, and the coefficients of the
// centred problem, as the refits give them, or moved there from the group's fit. The bread is
// then the cross products of the centred design, whose condition no longer grows with a column's
// distance from 0 (for a column at c beside a spread s, the uncentred one grows with (c / s)^2 and
// its inverse loses as many digits), and each residual is a difference of values near the spread,
// not of two values near c. The estimating functions are those of the centred coefficients, and
// the result goes back to the coefficients' own parametrisation at the end (to_origin).
struct error_model_centre {
  Array<double, 1> regressors{"regressor_centre"}, responses{"response_centre"};
  error_model_centre(const variable& v, int g) {
    const int n = v.count4(g) > 0 ? v.count4(g) : 0;
    regressors.allocate(v.nex + v.ncov);
    responses.allocate(v.nex);
    for (int c = 1; c <= v.nex + v.ncov; ++c)
      regressors(c) = least_squares_centre(n, [&](int m) { return v.xxcom(m, g, c); });
    for (int e = 1; e <= v.nex; ++e)
      responses(e) = least_squares_centre(n, [&](int m) { return v.yycom(m, g, e); });
  }
};

// The refits of group g, each without one of its observations: a fit on the others copied out (as
// mvlm2 fits), or on the group's observations held once for all its refits, both about the
// group's centre, with the coefficients of the centred problem. Both give the same bits.
class leave_one_out_refits {
 public:
  leave_one_out_refits(const variable& v, int g, refit_rows rows)
      : v_(v),
        g_(g),
        n_(v.count4(g)),
        pp_(v.nex),
        qq_(v.nex + v.ncov),
        rows_(rows),
        centre_(v, g),
        shared_(v.nex, v.nex + v.ncov),
        copied_(v.nex, v.nex + v.ncov) {
    if (rows_ == refit_rows::copied) {
      copied_.resize(n_ - 1);
      copied_.hold_centre(centre_.regressors.view(), centre_.responses.view());
      return;
    }
    shared_.resize(n_);
    for (int k = 1; k <= n_; ++k) {
      for (int c = 1; c <= qq_; ++c) shared_.regressor(k, c) = v.xxcom(k, g, c);
      for (int e = 1; e <= pp_; ++e) shared_.response(k, e) = v.yycom(k, g, e);
    }
    shared_.hold_centre(centre_.regressors.view(), centre_.responses.view());
  }

  const error_model_centre& centre() const { return centre_; }

  // The coefficients of the centred problem without observation m in gamma, and the status of
  // the solve. The shared rows carry their cross products from one refit to the next when m
  // ascends.
  int without(int m, Array<double, 2>& gamma) {
    constexpr auto at = least_squares_rows::intercept_at::centre;
    if (rows_ == refit_rows::shared) return shared_.fit(m, gamma.view(), at);
    int i = 0;
    for (int k = 1; k <= n_; ++k) {
      if (k == m) continue;
      ++i;
      for (int c = 1; c <= qq_; ++c) copied_.regressor(i, c) = v_.xxcom(k, g_, c);
      for (int e = 1; e <= pp_; ++e) copied_.response(i, e) = v_.yycom(k, g_, e);
    }
    return copied_.fit(0, gamma.view(), at);
  }

  // The refits without observations m .. m + kLanes - 1 at once, into gamma[j] with their
  // statuses, when the rows are held and m + kLanes - 1 <= last; else false, and nothing done.
  static constexpr int kLanes = least_squares_rows::kLanes;
  bool without_lanes(int m, int last, std::array<Array<double, 2>, kLanes>& gamma,
                     std::array<int, kLanes>& status) {
    if (rows_ != refit_rows::shared || m + kLanes - 1 > last) return false;
    std::array<View<double, 2>, kLanes> views;
    for (int j = 0; j < kLanes; ++j)
      views[static_cast<std::size_t>(j)] = gamma[static_cast<std::size_t>(j)].view();
    shared_.fit_lanes(m, views, status, least_squares_rows::intercept_at::centre);
    return true;
  }

 private:
  const variable& v_;
  int g_, n_, pp_, qq_;
  refit_rows rows_;
  error_model_centre centre_;
  // The group's rows held once, or the rows of one refit copied out.
  least_squares_rows shared_, copied_;
};

// Validation observations a thread should have before another one is started for the refits.
constexpr std::int64_t kRefitsPerThread = 2000;

// One observation's estimating function and its derivative in the coefficients: the coefficients
// aa, the function ua and its derivative g_uas, the observation's regressors temp1 and responses
// temp2, and the seed of the derivative, g_aa, the identity.
struct observation_work {
  Array<double, 1> aa{"aa"}, ua{"ua"}, temp1{"temp1"}, temp2{"temp2"};
  Array<double, 2> g_aa{"g_aa"}, g_uas{"g_uas"};
  observation_work(int npa, int qq, int pp) {
    aa.allocate(npa);
    ua.allocate(npa);
    temp1.allocate(qq);
    temp2.allocate(pp);
    g_aa.allocate(npa, npa);
    g_uas.allocate(npa, npa);
    for (int k = 1; k <= npa; ++k) g_aa(k, k) = 1.0;
  }
  // The regressors and responses of observation m of group g about the group's centre.
  void load(const variable& v, int g, int m, const error_model_centre& centre) {
    for (int c = 1; c <= temp1.extent(); ++c) temp1(c) = v.xxcom(m, g, c) - centre.regressors(c);
    for (int e = 1; e <= temp2.extent(); ++e) temp2(e) = v.yycom(m, g, e) - centre.responses(e);
  }
  // aa from the coefficients a(l, e) (l = 1 the intercept) of the centred problem.
  template <class Coefficient>
  void coefficients(int nex, int nl, const Coefficient& a) {
    for (int l = 1; l <= nl; ++l)
      for (int e = 1; e <= nex; ++e) aa((l - 1) * nex + e) = a(l, e);
  }
  // aa from the coefficients a(l, e) of the columns as they stand, its intercept moved to the
  // centre: a(1, e) + sum_l a(l, e) regressors(l - 1) in ascending l, less responses(e).
  template <class Coefficient>
  void coefficients_at_centre(int nex, const Coefficient& a, const error_model_centre& centre) {
    const int nl = static_cast<int>(centre.regressors.extent()) + 1;
    coefficients(nex, nl, a);
    for (int e = 1; e <= nex; ++e) {
      double intercept = a(1, e);
      for (int l = 2; l <= nl; ++l) intercept = intercept + a(l, e) * centre.regressors(l - 1);
      aa(e) = intercept - centre.responses(e);
    }
  }
  // ua and g_uas at aa for the observation loaded, with `directions` columns of the derivative.
  void estimating_function(const variable& v, parascore_workspace& ws, int directions,
                           const variance_variant& var) {
    g_parascore(v, ws, directions, temp1.view(), temp2.view(), aa.view(), g_aa.view(), ua.view(),
                g_uas.view(), var);
  }
};

// The estimating function of group g's observations m_first..m_last (of its n) at the coefficients
// refitted without each, in column m of u (npa by n). Refits of one group in separate ranges give
// the bits of one walk over all of them: each range's held rows start the cross products of the
// rows before its first refit from 0.0, as the walk carries them.
void leave_one_out_functions(const variable& v, int g, int n, int m_first, int m_last,
                             refit_rows rows, parascore_workspace& ws, const variance_variant& var,
                             Array<double, 2>& u) {
  if (n == 0) return;
  const int nex = v.nex, pp = nex, qq = nex + v.ncov;
  const int npa = nex * (qq + 1);
  if (n - 1 < qq + 1)
    group_fails(v, g,
                "has too few observations to refit its error model of " + std::to_string(qq + 1) +
                    " coefficients with one observation left "
                    "out; it needs " +
                    std::to_string(qq + 2));
  observation_work w(npa, qq, pp);
  constexpr int kLanes = leave_one_out_refits::kLanes;
  std::array<Array<double, 2>, kLanes> lane_gamma;
  for (auto& gl : lane_gamma) gl.allocate(qq + 1, pp);
  std::array<int, kLanes> lane_status{};
  int lane_first = 0;  // the first observation of the lanes computed, 0 for none
  leave_one_out_refits refit(v, g, rows);
  for (int m = m_first; m <= m_last; ++m) {
    // Each refit in its lane, or on its own where fewer than a full set of lanes are left.
    if (lane_first == 0 || m >= lane_first + kLanes)
      lane_first = refit.without_lanes(m, m_last, lane_gamma, lane_status) ? m : 0;
    const std::size_t lane = static_cast<std::size_t>(lane_first == 0 ? 0 : m - lane_first);
    Array<double, 2>& gamma = lane_gamma[lane];
    const int info = lane_first == 0 ? refit.without(m, gamma) : lane_status[lane];
    if (info != 0)
      group_fails(v, g,
                  "cannot refit its error model without its observation " + std::to_string(m) +
                      " (subject " + std::to_string(v.id_val(m, g)) +
                      "): the remaining design is singular");
    for (int l = 1; l <= qq + 1; ++l)
      for (int e = 1; e <= pp; ++e) checked(gamma(l, e), "a leave-one-out refit of the error model");
    w.coefficients(nex, qq + 1, [&](int l, int e) { return gamma(l, e); });
    w.load(v, g, m, refit.centre());
    // Only the estimating function is kept: its derivative is wanted in the direct form alone.
    w.estimating_function(v, ws, rows == refit_rows::copied ? npa : 0, var);
    for (int k = 1; k <= npa; ++k) u(k, m) = w.ua(k);
  }
}

// A range of one group's refits, m_first..m_last.
struct refit_range {
  int g = 0, m_first = 1, m_last = 0;
};

// The refits in ranges for `threads` threads. A group's refit costs about as much as the group has
// observations: the groups go largest first, and a group is cut into ranges of about an eighth of
// a thread's share of the whole, so that one large group does not leave one thread working after
// the others (a range cut from a group also adds the cross products of the rows before it once
// more). One thread takes every group whole.
std::vector<refit_range> refit_ranges(int nd, const std::function<int(int)>& count, int threads) {
  std::vector<int> largest_first(static_cast<std::size_t>(nd));
  for (int g = 1; g <= nd; ++g) largest_first[static_cast<std::size_t>(g - 1)] = g;
  std::stable_sort(largest_first.begin(), largest_first.end(),
                   [&](int a, int b) { return count(a) > count(b); });
  std::int64_t cost = 0;
  for (int g = 1; g <= nd; ++g) cost += std::int64_t{count(g)} * count(g);
  constexpr int kRangesPerThread = 8;
  const std::int64_t share =
      threads <= 1 ? cost : cost / (std::int64_t{threads} * kRangesPerThread);
  std::vector<refit_range> ranges;
  for (const int g : largest_first) {
    const int n = count(g);
    if (n == 0) continue;
    const std::int64_t per = std::max<std::int64_t>(1, share / n);
    for (std::int64_t m = 1; m <= n; m += per)
      ranges.push_back(
          {g, static_cast<int>(m), static_cast<int>(std::min<std::int64_t>(n, m + per - 1))});
  }
  return ranges;
}

// Validation observations a thread should have before another one is started for the breads.
constexpr std::int64_t kObservationsPerThread = 2000;

std::int64_t n_observations(int nd, const std::function<int(int)>& count) {
  std::int64_t n = 0;
  for (int g = 1; g <= nd; ++g) n += count(g);
  return n;
}

// The coefficients a of the columns as they stand are K' times those about the centre, K the
// identity but for the intercept's rows (1, e): minus centre(l - 1) in the columns of (l, e), l >=
// 2. A covariance about the centre, V_c, is K' V_c K in the coefficients a; T_c M T_c becomes
// (K' T_c) M (K' T_c)', which the clustered sandwich forms from t = K' T_c, as it forms T M T'.
// So t's intercept rows become theirs less sum_l centre(l - 1) times row (l, e), in ascending l;
// the other rows stay.
// (The responses' centres shift the intercepts by constants: they move no covariance.)
void to_origin(int nex, const Array<double, 1>& centre, Array<double, 2>& t) {
  const int nl = static_cast<int>(centre.extent()) + 1;
  for (std::int64_t c = 1; c <= t.extent(1); ++c)
    for (int e = 1; e <= nex; ++e) {
      double s = t(e, c);
      for (int l = 2; l <= nl; ++l) s = s - centre(l - 1) * t((l - 1) * nex + e, c);
      t(e, c) = s;
    }
}

// Group g's bread at its fitted coefficients (with g_ua and r to work in), about its centre,
// inverted; t receives K' times the inverse (to_origin); u the estimating functions there when
// there are no refits.
void bread_inverse(const variable& v, int g, int n, observation_work& w, parascore_workspace& ws,
                   const variance_variant& var, Array<double, 2>& g_ua, Array<double, 2>& r,
                   Array<double, 2>& u, Array<double, 2>& t) {
  if (n == 0) return;  // no observation: zero rows and columns
  const int nex = v.nex, qq = nex + v.ncov;
  const int npa = nex * (qq + 1);
  const error_model_centre centre(v, g);
  g_ua.fill(0.0);
  w.coefficients_at_centre(nex, [&](int l, int e) { return v.acom(g, l, e); }, centre);
  for (int m = 1; m <= n; ++m) {
    w.load(v, g, m, centre);
    w.estimating_function(v, ws, npa, var);
    for (int c = 1; c <= npa; ++c)
      for (int k = 1; k <= npa; ++k) g_ua(k, c) = g_ua(k, c) + w.g_uas(k, c);
    if (!var.leave_one_out)
      for (int k = 1; k <= npa; ++k) u(k, m) = w.ua(k);
  }
  for (int c = 1; c <= npa; ++c)
    for (int k = 1; k <= c; ++k) r(k, c) = -g_ua(k, c);
  std::string stage;
  const int info = cholesky_inverse_upper(npa, r, stage);
  if (info != 0)
    group_fails(v, g,
                "has a cross-product matrix of its regressors that is not positive "
                "definite (Cholesky " +
                    stage + " stopped at order " + std::to_string(info) +
                    "): a surrogate or covariate is constant or a "
                    "combination of the others");
  for (int c = 1; c <= npa; ++c)
    for (int k = 1; k <= c; ++k) {
      t(k, c) = r(k, c);
      t(c, k) = t(k, c);
    }
  to_origin(nex, centre.regressors, t);
}

}  // namespace

void parascore_grad(const variable& v, int nd, const View<double, 2>& st_erpsi,
                    parascore_workspace& ws, const variance_variant& var, refit_rows rows) {
  const int nex = v.nex, pp = nex, qq = nex + v.ncov;
  const int npa = nex * (qq + 1);
  const std::int64_t n_all = std::int64_t{npa} * nd;
  if (st_erpsi.extent(0) < n_all || st_erpsi.extent(1) < n_all)
    fail("covariance of the calibration coefficients: a " + std::to_string(st_erpsi.extent(0)) +
         " by " + std::to_string(st_erpsi.extent(1)) + " matrix given for " +
         std::to_string(n_all) + " coefficients");

  auto count = [&](int g) { return v.count4(g) > 0 ? v.count4(g) : 0; };

  // Estimating function u(g, m) of every observation, column m of uall[g].
  std::vector<Array<double, 2>> uall(static_cast<std::size_t>(nd));
  for (int g = 1; g <= nd; ++g) uall[static_cast<std::size_t>(g - 1)].allocate(npa, count(g));

  if (var.leave_one_out) {
    // The refits are independent, each writing its own column of its group's uall: ranges of
    // them go to the run's threads (refit_ranges), each chunk with work arrays of its own. A
    // refit that fails stops the run with the message a walk in group and observation order meets
    // first: that of the lowest range, in group order, of those that failed.
    const int threads = threads_for(v.nthreads, n_observations(nd, count), kRefitsPerThread);
    const std::vector<refit_range> ranges = refit_ranges(nd, count, threads);
    std::vector<std::exception_ptr> failed(ranges.size());
    parallel_for(threads, 1, static_cast<int>(ranges.size()), [&](int q_first, int q_last) {
      parascore_workspace chunk_ws;
      for (int q = q_first; q <= q_last; ++q) {
        const refit_range& r = ranges[static_cast<std::size_t>(q - 1)];
        try {
          leave_one_out_functions(v, r.g, count(r.g), r.m_first, r.m_last, rows, chunk_ws, var,
                                  uall[static_cast<std::size_t>(r.g - 1)]);
        } catch (...) {
          failed[static_cast<std::size_t>(q - 1)] = std::current_exception();
        }
      }
    });
    std::size_t first = ranges.size();
    for (std::size_t q = 0; q < ranges.size(); ++q) {
      if (!failed[q]) continue;
      const auto before = [&](std::size_t a, std::size_t b) {
        return ranges[a].g != ranges[b].g ? ranges[a].g < ranges[b].g
                                          : ranges[a].m_first < ranges[b].m_first;
      };
      if (first == ranges.size() || before(q, first)) first = q;
    }
    if (first < ranges.size()) std::rethrow_exception(failed[first]);
  }

  // Bread of every group at its fitted coefficients, and its inverse T(g). Each group's is its
  // own: the groups go to the run's threads, each chunk with work arrays of its own, and a group
  // whose bread fails stops the run with the message of the lowest such group, as a walk in group
  // order meets it.
  std::vector<Array<double, 2>> tinv(static_cast<std::size_t>(nd));
  for (auto& t : tinv) t.allocate(npa, npa);
  const int threads = threads_for(v.nthreads, n_observations(nd, count), kObservationsPerThread);
  std::vector<std::exception_ptr> bread_failed(static_cast<std::size_t>(nd));
  parallel_for(threads, 1, nd, [&](int g_first, int g_last) {
    parascore_workspace chunk_ws;
    parascore_workspace& gws = threads == 1 ? ws : chunk_ws;
    observation_work w(npa, qq, pp);
    Array<double, 2> g_ua("g_ua"), r("r");
    g_ua.allocate(npa, npa);
    r.allocate(npa, npa);
    for (int g = g_first; g <= g_last; ++g) {
      try {
        bread_inverse(v, g, count(g), w, gws, var, g_ua, r, uall[static_cast<std::size_t>(g - 1)],
                      tinv[static_cast<std::size_t>(g - 1)]);
      } catch (...) {
        bread_failed[static_cast<std::size_t>(g - 1)] = std::current_exception();
      }
    }
  });
  for (const std::exception_ptr& f : bread_failed)
    if (f) std::rethrow_exception(f);

  // Meat and sandwich, block by block, (K' T_c(g1)) M (K' T_c(g2))': the covariance in the
  // coefficients as they stand.
  clustered_sandwich(v, nd, npa, count, uall, tinv, nullptr, st_erpsi);
}

}  // namespace zek
