#include "cox/propagated_likelihood.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "analysis/error.hpp"
#include "analysis/writer.hpp"
#include "cox/partial_likelihood.hpp"

namespace zek::propagated {

context::value_storage& context::value(int nfa) {
  nfa = std::max(nfa, 0);
  if (nfa != value_nfa_) {
    value_.s0.allocate(nfa);
    value_nfa_ = nfa;
  }
  return value_;
}

context::first_order_storage& context::first_order(int g_pmax_, int nfa) {
  nfa = std::max(nfa, 0);
  if (g_pmax_ != first_m_ || nfa != first_nfa_) {
    first_.s0.allocate(nfa);
    first_.g_temp.allocate(g_pmax_);
    first_.g_d1_w.allocate(g_pmax_);
    first_.g_s0.allocate(g_pmax_, nfa);
    first_m_ = g_pmax_;
    first_nfa_ = nfa;
  }
  return first_;
}

context::second_order_storage& context::second_order(int g_pmax_, int nfa) {
  nfa = std::max(nfa, 0);
  if (g_pmax_ != second_m_ || nfa != second_nfa_) {
    second_order_storage& s = second_;
    s.s0.allocate(nfa);
    s.g_temp.allocate(g_pmax_);
    s.g__temp.allocate(g_pmax_);
    s.g_s0.allocate(g_pmax_, nfa);
    s.g__s0.allocate(g_pmax_, nfa);
    s.g_g_s0.allocate(g_pmax_, g_pmax_, nfa);
    s.g_w.allocate(g_pmax_);
    s.g__w.allocate(g_pmax_);
    s.g__c.allocate(g_pmax_);
    s.g_g_w.allocate(g_pmax_, g_pmax_);
    second_m_ = g_pmax_;
    second_nfa_ = nfa;
  }
  return second_;
}

Array<double, 2>& context::gradient_derivatives(int g_pmax_, int m) {
  if (g_g_fcn_ran_.extent(0) != g_pmax_ || g_g_fcn_ran_.extent(1) != m)
    g_g_fcn_ran_.allocate(g_pmax_, m);
  return g_g_fcn_ran_;
}

namespace {

constexpr double kEps = kRiskSumFloor;

// Where a record's Cox regressors stand: exposures 1..nex of zs_common, then the covariates in
// columns cov0+1..cov0+ncox of covar_common; m = nex + ncox.
struct cox_columns {
  int nex = 0, cov0 = 0, m = 0;
  bool skips = false;
};

cox_columns columns_of(const variable& v, const cox_variant& var) {
  cox_columns c;
  c.nex = v.nex;
  c.cov0 = var.covariates_from_first_column ? 0 : v.ncove;
  c.m = cox_dimension(v, var);
  c.skips = var.skips_missing_code;
  return c;
}

double regressor(const variable& v, const cox_columns& c, int i, int k, int l) {
  return l <= c.nex ? v.zs_common(i, k, l) : v.covar_common(i, k, c.cov0 + (l - c.nex));
}

bool skipped(const variable& v, const cox_columns& c, int i, int k) {
  return c.skips && v.zs_common(i, k, 1) == kMissingExposureCode;
}

// Index t in 1..nfa with tf(t) == x exactly, or 0; tf(1..nfa) is strictly ascending.
int failure_time_index(const variable& v, double x) {
  int lo = 1, hi = v.nfa;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const double t = v.tf(mid);
    if (t < x) {
      lo = mid + 1;
    } else if (x < t) {
      hi = mid - 1;
    } else {
      return t == x ? mid : 0;  // neither below nor above: equal, unless one is not a number
    }
  }
  return 0;
}

std::string str(double x) { return format_real(x); }

[[noreturn]] void direction_limit(const char* text, const char* routine, int count, int limit) {
  fail(std::string(text) + " (" + routine + " carries " + std::to_string(count) +
       " directions, at most " + std::to_string(limit) + ")");
}

// The data the streaming relies on: the subjects exist, and each record's failure time is found by
// a search, which needs the failure times in strictly ascending order.
void require_risk_set_data(const variable& v, int nmax) {
  if (nmax < 0 || nmax > v.j_main.extent())
    fail("partial likelihood over " + std::to_string(nmax) + " subjects, but the main study has " +
         std::to_string(v.j_main.extent()));
  if (v.nfa < 0 || v.nfa > v.tf.extent())
    fail("partial likelihood: " + std::to_string(v.nfa) + " failure times do not fit tf");
  for (int t = 2; t <= v.nfa; ++t)
    if (!(v.tf(t - 1) < v.tf(t)))
      fail("partial likelihood: the failure times are not strictly ascending (tf(" +
           std::to_string(t - 1) + ") = " + str(v.tf(t - 1)) + ", tf(" + std::to_string(t) +
           ") = " + str(v.tf(t)) + ")");
}

void require_length(int nd, int m) {
  if (nd < m)
    fail("partial likelihood: " + std::to_string(nd) + " coefficients given, the model has " +
         std::to_string(m));
}

void require_coefficients(const cox_columns& c, const View<double, 1>& betval) {
  if (betval.size() < c.m)
    fail("partial likelihood: " + std::to_string(betval.size()) +
         " coefficients given, the model has " + std::to_string(c.m));
}

// The directions of a derivative array: `count` rows of `columns` entries must fit.
void require_directions(const char* name, int count, std::int64_t rows, std::int64_t columns,
                        std::int64_t need_columns) {
  if (count > 0 && (rows < count || columns < need_columns))
    fail(std::string("partial likelihood: ") + name + " holds " + std::to_string(rows) + " by " +
         std::to_string(columns) + " values, " + std::to_string(count) + " by " +
         std::to_string(need_columns) + " are needed");
}

[[noreturn]] __attribute__((noinline, cold)) void overflow_at(const variable& v, int i, int k,
                                                               double eta) {
  throw cox_overflow("relative risk exp(" + str(eta) + ") is not a finite number at record " +
                     std::to_string(k) + " (age " + str(v.age_main(i, k)) +
                     ") of main-study subject " + std::to_string(v.sub_id_main(i)) +
                     " (coefficients too large for the exposures)");
}

double relative_risk(const variable& v, int i, int k, double eta) {
  const double r = std::exp(eta);
  if (!std::isfinite(r)) overflow_at(v, i, k, eta);
  return r;
}

// Calls add(i, k, t) for every record k of subject i = 1..nmax, in (subject, record) order, whose
// age equals failure time t and which is not left out.
template <class F>
void for_each_record_at_risk(const variable& v, const cox_columns& c, int nmax, F&& add) {
  for (int i = 1; i <= nmax; ++i) {
    // A subject's records usually follow the failure times one by one: the time after the last
    // one found is tried before a search.
    int hint = 0;
    for (int k = 1; k <= v.j_main(i); ++k) {
      if (skipped(v, c, i, k)) continue;
      const double age = v.age_main(i, k);
      const int t =
          hint < v.nfa && v.tf(hint + 1) == age ? hint + 1 : failure_time_index(v, age);
      if (t == 0) continue;
      hint = t;
      add(i, k, t);
    }
  }
}

// The failure time of tie group g, which has events.
int failure_time_of_group(const variable& v, int g) {
  const double exit = v.t_main(v.ilow(g));
  const int t = failure_time_index(v, exit);
  if (t == 0)
    fail("tie group " + std::to_string(g) + " (exit time " + str(exit) + ") has " +
         str(v.evcnt(g)) +
         " events but no failure time equals its exit time; the tie groups and failure times "
         "were not formed over these subjects");
  return t;
}

// Calls add(s, J) for the last record J of every case s of tie group g whose record is not left
// out, in subject order.
template <class F>
void for_each_event(const variable& v, const cox_columns& c, int g, F&& add) {
  for (int s = v.ilow(g); s <= v.iup(g); ++s) {
    if (v.del_main(s) != 1.0) continue;
    const int last = v.j_main(s);
    if (!skipped(v, c, s, last)) add(s, last);
  }
}

// The floored risk sum w and the weight p of the derivatives of the sum in those of w: 1 above the
// floor, 0 below, and one half at the floor exactly.
struct floored_sum {
  double w, p;
};
floored_sum floor_of(double s) {
  if (s > kEps) return {s, 1.0};
  return {kEps, s < kEps ? 0.0 : 0.5};
}

void require_finite(double x) {
  if (!std::isfinite(x))
    throw cox_overflow("the log partial likelihood or one of its derivatives is not a finite number");
}

}  // namespace

void zek_cum_cox(const variable& v, context& ctx, int nmax, int /*ntm*/,
                 const View<double, 1>& betval, double& fcn_ran, const cox_variant& var) {
  const cox_columns c = columns_of(v, var);
  require_risk_set_data(v, nmax);
  require_coefficients(c, betval);
  Array<double, 1>& s0 = ctx.value(v.nfa).s0;
  s0.fill(0.0);
  for_each_record_at_risk(v, c, nmax, [&](int i, int k, int t) {
    double eta = 0.0;
    for (int l = 1; l <= c.m; ++l) eta = eta + betval(l) * regressor(v, c, i, k, l);
    s0(t) = s0(t) + relative_risk(v, i, k, eta);
  });
  fcn_ran = 0.0;
  for (int g = 1; g <= v.ndist; ++g) {
    if (v.evcnt(g) == 0.0) continue;
    const int indk = failure_time_of_group(v, g);
    for_each_event(v, c, g, [&](int s, int last) {
      for (int l = 1; l <= c.m; ++l) fcn_ran = fcn_ran + betval(l) * regressor(v, c, s, last, l);
    });
    fcn_ran = fcn_ran - v.evcnt(g) * std::log(floor_of(s0(indk)).w);
  }
  require_finite(fcn_ran);
}

void g_zek_cum_cox(const variable& v, context& ctx, int g_p_, int nmax, int /*ntm*/,
                   const View<double, 1>& betval, const View<double, 2>& g_betval,
                   double& fcn_ran, const View<double, 1>& g_fcn_ran, const cox_variant& var) {
  const cox_columns c = columns_of(v, var);
  const int g_pmax_ = c.m;
  context::first_order_storage& w = ctx.first_order(g_pmax_, v.nfa);
  if (g_p_ > g_pmax_)
    direction_limit("Parameter g_p_ is greater than g_pmax_", "g_zek_cum_cox", g_p_, g_pmax_);
  require_risk_set_data(v, nmax);
  require_coefficients(c, betval);
  require_directions("g_betval", g_p_, g_betval.extent(0), g_betval.extent(1), c.m);
  require_directions("g_fcn_ran", g_p_, g_fcn_ran.extent(0), 1, 1);
  const int np = std::max(g_p_, 0);

  w.s0.fill(0.0);
  w.g_s0.fill(0.0);
  for_each_record_at_risk(v, c, nmax, [&](int i, int k, int t) {
    double eta = 0.0;
    for (int d = 1; d <= np; ++d) w.g_temp(d) = 0.0;
    for (int l = 1; l <= c.m; ++l) {
      const double x = regressor(v, c, i, k, l);
      eta = eta + betval(l) * x;
      for (int d = 1; d <= np; ++d) w.g_temp(d) = w.g_temp(d) + x * g_betval(d, l);
    }
    const double r = relative_risk(v, i, k, eta);
    w.s0(t) = w.s0(t) + r;
    for (int d = 1; d <= np; ++d) w.g_s0(d, t) = w.g_s0(d, t) + r * w.g_temp(d);
  });

  fcn_ran = 0.0;
  for (int d = 1; d <= np; ++d) g_fcn_ran(d) = 0.0;
  for (int g = 1; g <= v.ndist; ++g) {
    if (v.evcnt(g) == 0.0) continue;
    const int indk = failure_time_of_group(v, g);
    for_each_event(v, c, g, [&](int s, int last) {
      for (int l = 1; l <= c.m; ++l) {
        const double x = regressor(v, c, s, last, l);
        fcn_ran = fcn_ran + betval(l) * x;
        for (int d = 1; d <= np; ++d) g_fcn_ran(d) = g_fcn_ran(d) + x * g_betval(d, l);
      }
    });
    const floored_sum f = floor_of(w.s0(indk));
    for (int d = 1; d <= np; ++d) w.g_d1_w(d) = f.p * w.g_s0(d, indk);
    const double e = v.evcnt(g);
    fcn_ran = fcn_ran - e * std::log(f.w);
    for (int d = 1; d <= np; ++d) g_fcn_ran(d) = g_fcn_ran(d) + (-e / f.w) * w.g_d1_w(d);
  }
  require_finite(fcn_ran);
  for (int d = 1; d <= np; ++d) require_finite(g_fcn_ran(d));
}

void g_g_zek_cum_cox(const variable& v, context& ctx, int g__p_, int g_p_, int nmax, int /*ntm*/,
                     const View<double, 1>& betval, const View<double, 2>& g__betval,
                     const View<double, 2>& g_betval, double& fcn_ran,
                     const View<double, 1>& g_fcn_ran, const View<double, 2>& g_g_fcn_ran,
                     const cox_variant& var) {
  const cox_columns c = columns_of(v, var);
  const int g_pmax_ = c.m, g__pmax_ = c.m;
  context::second_order_storage& w = ctx.second_order(g_pmax_, v.nfa);
  if (g__p_ > g__pmax_)
    direction_limit("Parameter g__p_ is greater than g__pmax_", "g_g_zek_cum_cox", g__p_,
                    g__pmax_);
  if (g_p_ > g_pmax_)
    direction_limit("Parameter g_p_ is greater than g_pmax_", "g_g_zek_cum_cox", g_p_, g_pmax_);
  require_risk_set_data(v, nmax);
  require_coefficients(c, betval);
  require_directions("g_betval", g_p_, g_betval.extent(0), g_betval.extent(1), c.m);
  require_directions("g__betval", g__p_, g__betval.extent(0), g__betval.extent(1), c.m);
  require_directions("g_fcn_ran", g_p_, g_fcn_ran.extent(0), 1, 1);
  if (g__p_ > 0) require_directions("g_g_fcn_ran", g__p_, g_g_fcn_ran.extent(0),
                                    g_g_fcn_ran.extent(1), std::max(g_p_, 0));
  const int na = std::max(g_p_, 0), nb = std::max(g__p_, 0);

  w.s0.fill(0.0);
  w.g_s0.fill(0.0);
  w.g__s0.fill(0.0);
  w.g_g_s0.fill(0.0);
  for_each_record_at_risk(v, c, nmax, [&](int i, int k, int t) {
    // eta is linear in the coefficients: it has no mixed derivative.
    double eta = 0.0;
    for (int a = 1; a <= na; ++a) w.g_temp(a) = 0.0;
    for (int b = 1; b <= nb; ++b) w.g__temp(b) = 0.0;
    for (int l = 1; l <= c.m; ++l) {
      const double x = regressor(v, c, i, k, l);
      eta = eta + betval(l) * x;
      for (int a = 1; a <= na; ++a) w.g_temp(a) = w.g_temp(a) + g_betval(a, l) * x;
      for (int b = 1; b <= nb; ++b) w.g__temp(b) = w.g__temp(b) + g__betval(b, l) * x;
    }
    const double r = relative_risk(v, i, k, eta);
    w.s0(t) = w.s0(t) + r;
    for (int a = 1; a <= na; ++a) w.g_s0(a, t) = w.g_s0(a, t) + r * w.g_temp(a);
    // From here g__temp holds the record's r eta[b], the derivative of its relative risk, which
    // is also the factor of its mixed derivative eta[a] (r eta[b]).
    for (int b = 1; b <= nb; ++b) {
      w.g__temp(b) = r * w.g__temp(b);
      w.g__s0(b, t) = w.g__s0(b, t) + w.g__temp(b);
    }
    for (int a = 1; a <= na; ++a) {
      const double ea = w.g_temp(a);
      for (int b = 1; b <= nb; ++b) w.g_g_s0(b, a, t) = w.g_g_s0(b, a, t) + ea * w.g__temp(b);
    }
  });

  fcn_ran = 0.0;
  for (int a = 1; a <= na; ++a) {
    g_fcn_ran(a) = 0.0;
    for (int b = 1; b <= nb; ++b) g_g_fcn_ran(b, a) = 0.0;
  }
  for (int g = 1; g <= v.ndist; ++g) {
    if (v.evcnt(g) == 0.0) continue;
    const int indk = failure_time_of_group(v, g);
    // The event terms are linear in the coefficients: no second derivative.
    for_each_event(v, c, g, [&](int s, int last) {
      for (int l = 1; l <= c.m; ++l) {
        const double x = regressor(v, c, s, last, l);
        fcn_ran = fcn_ran + betval(l) * x;
        for (int a = 1; a <= na; ++a) g_fcn_ran(a) = g_fcn_ran(a) + g_betval(a, l) * x;
      }
    });
    const floored_sum f = floor_of(w.s0(indk));
    for (int a = 1; a <= na; ++a) w.g_w(a) = f.p * w.g_s0(a, indk);
    for (int b = 1; b <= nb; ++b) w.g__w(b) = f.p * w.g__s0(b, indk);
    for (int a = 1; a <= na; ++a)
      for (int b = 1; b <= nb; ++b) w.g_g_w(b, a) = f.p * w.g_g_s0(b, a, indk);
    // The logarithmic term -E ln w: its derivative along a is C w[a] with C = -E (1/w), whose
    // derivative along b is -E (-(1/w)/w w[b]).
    const double e = v.evcnt(g);
    const double inv = 1.0 / f.w;
    const double cf = -e * inv;
    const double dinv = -inv / f.w;
    for (int b = 1; b <= nb; ++b) w.g__c(b) = -e * (dinv * w.g__w(b));
    for (int a = 1; a <= na; ++a)
      for (int b = 1; b <= nb; ++b)
        g_g_fcn_ran(b, a) = g_g_fcn_ran(b, a) + cf * w.g_g_w(b, a) + w.g_w(a) * w.g__c(b);
    for (int a = 1; a <= na; ++a) g_fcn_ran(a) = g_fcn_ran(a) + cf * w.g_w(a);
    fcn_ran = fcn_ran - e * std::log(f.w);
  }
  require_finite(fcn_ran);
  for (int a = 1; a <= na; ++a) {
    require_finite(g_fcn_ran(a));
    for (int b = 1; b <= nb; ++b) require_finite(g_g_fcn_ran(b, a));
  }
}

void g_zekcox_likelihood(const variable& v, context& ctx, int g_p_, int nd,
                         const View<double, 1>& betval, const View<double, 2>& g_betval,
                         double& fcn_ran, const View<double, 1>& g_fcn_ran,
                         const cox_variant& var) {
  const int g_pmax_ = cox_dimension(v, var);
  if (g_p_ > g_pmax_)
    direction_limit("Parameter g_p_ is greater than g_pmax_", "g_zekcox_likelihood", g_p_,
                    g_pmax_);
  require_length(nd, g_pmax_);
  g_zek_cum_cox(v, ctx, g_p_, cox_subjects(v, var), v.nage_main, betval, g_betval, fcn_ran,
                g_fcn_ran, var);
  for (int k = 1; k <= g_p_; ++k) g_fcn_ran(k) = -g_fcn_ran(k);
  fcn_ran = -fcn_ran;
}

void g_g_zekcox_likelihood(const variable& v, context& ctx, int g__p_, int g_p_, int nd,
                           const View<double, 1>& betval, const View<double, 2>& g__betval,
                           const View<double, 2>& g_betval, double& fcn_ran,
                           const View<double, 1>& g_fcn_ran, const View<double, 2>& g_g_fcn_ran,
                           const cox_variant& var) {
  const int g_pmax_ = cox_dimension(v, var), g__pmax_ = g_pmax_;
  if (g__p_ > g__pmax_)
    direction_limit("Parameter g__p_ is greater than g__pmax_", "g_g_zekcox_likelihood", g__p_,
                    g__pmax_);
  if (g_p_ > g_pmax_)
    direction_limit("Parameter g_p_ is greater than g_pmax_", "g_g_zekcox_likelihood", g_p_,
                    g_pmax_);
  require_length(nd, g_pmax_);
  g_g_zek_cum_cox(v, ctx, g__p_, g_p_, cox_subjects(v, var), v.nage_main, betval, g__betval,
                  g_betval, fcn_ran, g_fcn_ran, g_g_fcn_ran, var);
  for (int i = 1; i <= g_p_; ++i) {
    for (int k = 1; k <= g__p_; ++k) g_g_fcn_ran(k, i) = -g_g_fcn_ran(k, i);
    g_fcn_ran(i) = -g_fcn_ran(i);
  }
  fcn_ran = -fcn_ran;
}

namespace {

// The identity seed of m directions over nd coefficients.
Array<double, 2> identity_seed(const char* name, int m, int nd) {
  Array<double, 2> seed(name);
  seed.allocate(m, nd);
  for (int i = 1; i <= std::min(m, nd); ++i) seed(i, i) = 1.0;
  return seed;
}

void require_model_dimension(const variable& v, const cox_variant& var, int nd,
                             const View<double, 1>& betval, const char* what) {
  const int m = cox_dimension(v, var);
  if (nd != m || betval.size() < m)
    fail(std::string(what) + ": " + std::to_string(nd) + " coefficients (" +
         std::to_string(betval.size()) + " given) for a model of " + std::to_string(m));
}

}  // namespace

void g_zekgradient_cox(const variable& v, context& ctx, int g__p_, int nd,
                       const View<double, 1>& betval, const View<double, 2>& g__betval,
                       const View<double, 1>& g_fval, const View<double, 2>& g_g_fval,
                       const cox_variant& var) {
  const int m = cox_dimension(v, var);
  const int g_p_ = m, g_pmax_ = m;
  Array<double, 2>& g_g_fcn_ran = ctx.gradient_derivatives(g_pmax_, m);
  if (g__p_ > g_pmax_)
    direction_limit("Parameter g__p_ is greater than g_pmax_", "g_zekgradient_cox", g__p_,
                    g_pmax_);
  if (g_fval.size() < g_p_ || (g__p_ > 0 && (g_g_fval.extent(0) < g__p_ ||
                                             g_g_fval.extent(1) < g_p_)))
    fail("score derivatives by propagation: the results hold " + std::to_string(g_fval.size()) +
         " and " + std::to_string(g_g_fval.extent(0)) + " by " +
         std::to_string(g_g_fval.extent(1)) + " values for " + std::to_string(g__p_) +
         " directions of " + std::to_string(m) + " coefficients");
  Array<double, 1> g_fcn_ran("g_fcn_ran");
  g_fcn_ran.allocate(m);
  Array<double, 2> g_betval = identity_seed("g_betval", m, m);
  double fcn_ran = 0.0;
  g_g_zekcox_likelihood(v, ctx, g__p_, g_p_, nd, betval, g__betval, g_betval.view(), fcn_ran,
                        g_fcn_ran.view(), g_g_fcn_ran.view(), var);
  for (int i = 1; i <= g_p_; ++i) {
    for (int k = 1; k <= g__p_; ++k) g_g_fval(k, i) = g_g_fcn_ran(k, i);
    g_fval(i) = g_fcn_ran(i);
  }
}

void zekcox_likelihood(const variable& v, context& ctx, int nd, const View<double, 1>& betval,
                       double& fcn_ran, const cox_variant& var) {
  require_model_dimension(v, var, nd, betval, "partial likelihood");
  zek_cum_cox(v, ctx, cox_subjects(v, var), v.nage_main, betval, fcn_ran, var);
  fcn_ran = -fcn_ran;
}

void zekgradient_cox(const variable& v, context& ctx, int nd, const View<double, 1>& betval,
                     const View<double, 1>& g_fval, const cox_variant& var) {
  require_model_dimension(v, var, nd, betval, "score");
  if (g_fval.size() < nd)
    fail("score: room for " + std::to_string(g_fval.size()) + " of " + std::to_string(nd) +
         " values");
  const int m = nd;
  Array<double, 2> g_betval = identity_seed("g_betval", m, nd);
  Array<double, 1> g_fcn_ran("g_fcn_ran");
  g_fcn_ran.allocate(m);
  double fcn_ran = 0.0;
  g_zekcox_likelihood(v, ctx, m, nd, betval, g_betval.view(), fcn_ran, g_fcn_ran.view(), var);
  for (int i = 1; i <= nd; ++i) g_fval(i) = g_fcn_ran(i);
}

void zekhessian_cox(const variable& v, context& ctx, int nd, const View<double, 1>& betval,
                    const View<double, 2>& hess_fval, int ldh, const cox_variant& var) {
  require_model_dimension(v, var, nd, betval, "information matrix");
  if (ldh != nd || hess_fval.extent(0) < ldh || hess_fval.extent(1) < nd)
    fail("information matrix: leading dimension " + std::to_string(ldh) +
         " or the matrix does not match the " + std::to_string(nd) + " coefficients");
  const int m = nd;
  Array<double, 2> g__betval = identity_seed("g__betval", m, nd);
  Array<double, 1> g_fval("g_fval");
  g_fval.allocate(nd);
  Array<double, 2> g_g_fval("g_g_fval");
  g_g_fval.allocate(m, nd);
  g_zekgradient_cox(v, ctx, m, nd, betval, g__betval.view(), g_fval.view(), g_g_fval.view(), var);
  for (int i = 1; i <= nd; ++i)
    for (int k = 1; k <= ldh; ++k) hess_fval(k, i) = g_g_fval(k, i);
}

}  // namespace zek::propagated
