#pragma once
// What the propagated evaluation of the partial likelihood (cox/propagated_likelihood.cpp) shares
// with its incremental gradient (cox/incremental_gradient.cpp): where a record's regressors stand,
// the walk over the Cox input's records and tie groups, a record's terms of the first-order sums,
// and log L and its first derivatives from those sums. Written once for both, so that the
// incremental gradient has the bits of the full evaluation.
#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "cox/column_centre.hpp"
#include "cox/cox_variant.hpp"
#include "cox/failure_time_index.hpp"
#include "cox/partial_likelihood.hpp"
#include "cox/propagated_likelihood.hpp"

namespace zek::propagated {

inline constexpr double kEps = kRiskSumFloor;

// Where a record's Cox regressors stand: exposures 1..nex of zs_common, then the covariates in
// columns cov0+1..cov0+ncox of covar_common; m = nex + ncox.
struct cox_columns {
  int nex = 0, cov0 = 0, m = 0;
  bool skips = false;
};

inline cox_columns columns_of(const variable& v, const cox_variant& var) {
  cox_columns c;
  c.nex = v.nex;
  c.cov0 = var.covariates_from_first_column ? 0 : v.ncove;
  c.m = cox_dimension(v, var);
  c.skips = var.skips_missing_code;
  return c;
}

inline double regressor(const variable& v, const cox_columns& c, int i, int k, int l) {
  return l <= c.nex ? v.zs_common(i, k, l) : v.covar_common(i, k, c.cov0 + (l - c.nex));
}

inline bool skipped(const variable& v, const cox_columns& c, int i, int k) {
  return left_out_of_likelihood(c.skips, v.zs_common(i, k, 1));
}

// The centre of the Cox input's regressors over the records at failure times that are not left
// out (cox_input_centre): the centre of risk sets built on the same input, to the bit.
inline Array<double, 1> input_centre(const variable& v, const cox_columns& c, int nmax) {
  return cox_input_centre(v, nmax, c.nex, c.cov0, c.m, c.skips);
}

// The data the streaming relies on: the subjects exist, and each record's failure time is found by
// a search, which needs the failure times in strictly ascending order.
void require_risk_set_data(const variable& v, int nmax);
// betval holds the model's m coefficients.
void require_coefficients(const cox_columns& c, const View<double, 1>& betval);

// Throws cox_overflow naming record k of subject i, whose linear predictor eta overflows exp().
[[noreturn]] __attribute__((noinline, cold)) void overflow_at(const variable& v, int i, int k,
                                                              double eta);

// The failure time of tie group g, which has events.
int failure_time_of_group(const variable& v, int g);

// The event count of a tie group with evcnt events, `out` of them left out.
inline double group_events(double evcnt, int out) {
  return evcnt - out;
}

// The records and tie groups of the Cox input, walked anew at each evaluation. records(add) calls
// add(t, x, i, k) for every record k of subject i = 1..nmax that is at failure time t and not left
// out, in (subject, record) order, x(l) being its regressor l about the centre; groups(add) calls
// add(t, evcnt, cases) for every tie group with events in order, where cases(f) calls f(x) for
// the last record of each of its cases that is not left out, in subject order, and returns the
// number of cases it left out. Every source keeps this protocol: the group's event count is evcnt
// less that number (group_events), so the count and the cases come from the one test. Each value
// is taken about the centre c(1..m) by its own subtraction, the one a table built about the same
// centre stores.
class cox_input_source {
 public:
  cox_input_source(const variable& v, const cox_columns& c, int nmax,
                   const Array<double, 1>& centre)
      : v_(v), c_(c), nmax_(nmax), centre_(centre) {}

  template <class F>
  void records(F&& add) const {
    for (int i = 1; i <= nmax_; ++i) {
      failure_time_cursor time_of;
      for (int k = 1; k <= v_.j_main(i); ++k) {
        if (skipped(v_, c_, i, k)) continue;
        const int t = time_of(v_, v_.age_main(i, k));
        if (t == 0) continue;
        add(
            t, [&](int l) { return regressor(v_, c_, i, k, l) - centre_(l); }, i, k);
      }
    }
  }

  template <class F>
  void groups(F&& add) const {
    for (int g = 1; g <= v_.ndist; ++g) {
      if (v_.evcnt(g) == 0.0) continue;
      add(failure_time_of_group(v_, g), v_.evcnt(g), [&](auto&& f) {
        int out = 0;
        for (int s = v_.ilow(g); s <= v_.iup(g); ++s) {
          if (v_.del_main(s) != 1.0) continue;
          const int last = v_.j_main(s);
          if (skipped(v_, c_, s, last)) {
            ++out;
          } else {
            f([&](int l) { return regressor(v_, c_, s, last, l) - centre_(l); });
          }
        }
        return out;
      });
    }
  }

 private:
  const variable& v_;
  const cox_columns c_;
  const int nmax_;
  const Array<double, 1>& centre_;
};

// The floored risk sum w and the weight p of the derivatives of the sum in those of w: 1 above the
// floor, 0 below, and one half at the floor exactly. The sums are those about the centre, as the
// floor of risk_sets takes them (cox/column_centre.hpp).
struct floored_sum {
  double w, p;
};
inline floored_sum floor_of(double s) {
  if (s > kEps) return {s, 1.0};
  return {kEps, s < kEps ? 0.0 : 0.5};
}

// The linear predictor's derivatives along directions 1..n of g_dir at the regressors x(1..m) into
// out(1..n): each the sum of x(l) g_dir(d, l) over l in order, from 0.0.
template <class X>
void predictor_derivatives(int m, int n, const View<double, 2>& g_dir, const X& x,
                           Array<double, 1>& out) {
  for (int d = 1; d <= n; ++d) out(d) = 0.0;
  for (int l = 1; l <= m; ++l) {
    const double xl = x(l);
    for (int d = 1; d <= n; ++d) out(d) = out(d) + xl * g_dir(d, l);
  }
}

// One record's terms of the first-order sums of its failure time t: x(l) its regressors, record()
// the record (subject, record) for a message, asked for only when there is one to give; g_temp
// receives the derivatives of its linear predictor.
template <class X, class Record>
void add_first_order_record(const variable& v, int m, int np, bool unit,
                            const View<double, 1>& betval, const View<double, 2>& g_betval,
                            context::first_order_storage& w, Array<double, 1>& g_temp, int t,
                            const X& x, const Record& record) {
  double eta = 0.0;
  bool finite = true;
  for (int l = 1; l <= m; ++l) {
    const double xl = x(l);
    eta = eta + betval(l) * xl;
    if (unit) g_temp(l) = 0.0 + xl;
    finite = finite && std::isfinite(xl);
  }
  if (!unit || !finite) predictor_derivatives(m, np, g_betval, x, g_temp);
  const double r = std::exp(eta);
  if (!std::isfinite(r)) {
    const auto [i, k] = record();
    overflow_at(v, i, k, eta);
  }
  w.s0(t) = w.s0(t) + r;
  for (int d = 1; d <= np; ++d) w.g_s0(d, t) = w.g_s0(d, t) + r * g_temp(d);
}

// A case's linear predictor's derivatives x(1..m) g_betval(d, .) added to g(d), term by term. Along
// unit directions every term but x(d) 1.0 is a zero, which leaves a sum that starts at +0.0 where
// it is (such a sum never holds -0.0): the sum takes x(d) alone, given finite regressors.
template <class X>
void add_case_derivatives(int m, int np, bool unit_and_finite, const View<double, 2>& g_betval,
                          const X& x, const View<double, 1>& g) {
  if (unit_and_finite) {
    for (int d = 1; d <= np; ++d) g(d) = g(d) + x(d);
    return;
  }
  for (int l = 1; l <= m; ++l) {
    const double xl = x(l);
    for (int d = 1; d <= np; ++d) g(d) = g(d) + xl * g_betval(d, l);
  }
}

// A case's linear predictor x(1..m) betval added to fcn_ran term by term, and its derivatives
// along the np directions of g_betval to g_fcn_ran (`unit`: they are unit directions).
template <class X>
void add_case(int m, int np, bool unit, const View<double, 1>& betval,
              const View<double, 2>& g_betval, const X& x, double& fcn_ran,
              const View<double, 1>& g_fcn_ran) {
  bool finite = true;
  for (int l = 1; l <= m; ++l) {
    const double xl = x(l);
    fcn_ran = fcn_ran + betval(l) * xl;
    finite = finite && std::isfinite(xl);
  }
  add_case_derivatives(m, np, unit && finite, g_betval, x, g_fcn_ran);
}

// log L and its first derivatives from the risk sums in w: the tie groups' terms in order.
template <class Source>
void first_order_groups(const Source& src, int m, int np, bool unit, const View<double, 1>& betval,
                        const View<double, 2>& g_betval, context::first_order_storage& w,
                        double& fcn_ran, const View<double, 1>& g_fcn_ran) {
  fcn_ran = 0.0;
  for (int d = 1; d <= np; ++d) g_fcn_ran(d) = 0.0;
  src.groups([&](int indk, double evcnt, const auto& cases) {
    const int out = cases(
        [&](const auto& x) { add_case(m, np, unit, betval, g_betval, x, fcn_ran, g_fcn_ran); });
    const double e = group_events(evcnt, out);
    if (e == 0.0) return;
    const floored_sum f = floor_of(w.s0(indk));
    for (int d = 1; d <= np; ++d) w.g_d1_w(d) = f.p * w.g_s0(d, indk);
    fcn_ran = fcn_ran - e * std::log(f.w);
    for (int d = 1; d <= np; ++d) g_fcn_ran(d) = g_fcn_ran(d) + (-e / f.w) * w.g_d1_w(d);
  });
}

}  // namespace zek::propagated
