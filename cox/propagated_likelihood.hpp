#pragma once
// The Breslow partial likelihood of the programs that leave coded records out of it (zek_new,
// zek_timevarying), with its score and information matrix obtained by forward propagation of
// derivatives through the computation itself, not from hand-derived formulas: every quantity
// carries beside its value its derivatives along a set of directions in coefficient space, and
// seeding the directions with the identity makes them the partial derivatives. A second set of
// directions propagated through the first-order computation gives the second derivatives.
//
// Derivative arrays take the direction first: g_x(d, ...) is the derivative of x(...) along
// direction d = 1..g_p_ (g__x along the second set, b = 1..g__p_; g_g_x(b, a, ...) mixed); a view's
// first extent is its leading dimension. The routines return log L and its derivatives with a plus
// sign; the wrappers negate.
//
// The computation streams over the records. A record is at risk at a failure time only when its age
// equals that time exactly, so it belongs to at most one failure time (they are distinct): each
// record's relative risk and its derivatives are formed and added at once to the sums of that time,
// in (subject, record) order. Every risk sum thus receives the same terms in the same order as the
// definition, which first stores per-record arrays for every record (the mixed derivatives alone
// m^2 nmain nage_main values) and then sums them failure time by failure time: the results are
// bit-identical to it, in one pass over the records at O(records m^2), with work arrays that grow
// with the failure times only.
//
// From a risk table, the failure times' sums are taken by the run's threads (variable::nthreads) in
// chunks of failure times: each time's sums are added by one thread in the order above.
//
// A record whose first exposure in the Cox input is exactly -100.0 stays out of every sum where the
// variant says so (cox_variant::skips_missing_code), and a case whose last record it is stays out
// of its tie group's event count too (left_out_of_likelihood); only records at a failure time have
// their relative risk formed, so a coefficient that overflows exp() at a record no sum uses is no
// error.
#include <cstdint>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"

namespace zek {
struct risk_moments;
class risk_sets;
}  // namespace zek

namespace zek::propagated {

// The work arrays that the chain keeps from one evaluation to the next, for one run (one data
// model): sized at the first call that needs them, by the model dimension and the number of failure
// times, and sized again only if those change (another data model). Each evaluation sets every
// entry it reads before reading it, so no result depends on an earlier call. A test binary holds
// one per data model; a program one for its run.
class context {
 public:
  // Value only: the risk sum of each failure time.
  struct value_storage {
    Array<double, 1> s0{"s0"};
  };
  // First order: the risk sums with their derivatives, the derivatives of the linear predictor of
  // the record in hand and of the floored risk sum of the tie group in hand.
  struct first_order_storage {
    Array<double, 1> s0{"s0"}, g_temp{"g_temp"}, g_d1_w{"g_d1_w"};
    Array<double, 2> g_s0{"g_s0"};
  };
  // Second order: the same along both sets of directions and mixed, and the factor of the
  // logarithmic term's derivative along the second set.
  struct second_order_storage {
    Array<double, 1> s0{"s0"}, g_temp{"g_temp"}, g__temp{"g__temp"};
    Array<double, 2> g_s0{"g_s0"}, g__s0{"g__s0"};
    Array<double, 3> g_g_s0{"g_g_s0"};
    Array<double, 1> g_w{"g_w"}, g__w{"g__w"}, g__c{"g__c"};
    Array<double, 2> g_g_w{"g_g_w"};
  };

  value_storage& value(int nfa);
  first_order_storage& first_order(int g_pmax_, int nfa);
  second_order_storage& second_order(int g_pmax_, int nfa);
  // The mixed derivatives of minus the score that g_zekgradient_cox receives: g_pmax_ by m.
  Array<double, 2>& gradient_derivatives(int g_pmax_, int m);

 private:
  value_storage value_;
  first_order_storage first_;
  second_order_storage second_;
  Array<double, 2> g_g_fcn_ran_{"g_g_fcn_ran"};
  int value_nfa_ = -1, first_m_ = -1, first_nfa_ = -1, second_m_ = -1, second_nfa_ = -1;
};

// The records that the partial likelihood sums, as the Cox input holds them when this is built:
// each record at a failure time (and not left out) with its regressors, failure time by failure
// time in (subject, record) order, and each tie group with events that are not left out with its
// failure time, the count of those events and their regressors. A fit builds it once and passes it
// to its many evaluations, which then read it in order instead of walking the Cox input; it is
// valid while the Cox input, the records and the tie groups stay as they were. The sums receive the
// same terms in the same order either way, so the results are the same bits. Memory: the model
// dimension times the records at failure times.
//
// Its regressors are held about the centre of the Cox input's columns (cox/column_centre.hpp), as
// every evaluation takes them, or about a centre it is given (an incremental gradient's, for a
// full evaluation with its bits).
class risk_table {
 public:
  risk_table(const variable& v, int nmax, const cox_variant& var,
             const Array<double, 1>* centre = nullptr);
  // The same table from risk sets (packed) built for these subjects and this variant: they hold
  // the same records at failure times, in the same order, with the same regressors, and these are
  // copied from them, on the run's threads, instead of walking the Cox input again. Risk sets
  // built for other subjects, dimensions or columns are not taken: the Cox input is walked.
  risk_table(const risk_sets& rs, const variable& v, int nmax, const cox_variant& var);
  // Whether the records and regressors were copied from risk sets.
  bool copied() const { return copied_; }
  const Array<double, 1>& centre() const { return centre_; }
  int dimension() const { return m_; }
  int subjects() const { return nmax_; }
  int nfa() const { return nfa_; }
  int records() const { return static_cast<int>(subject_.extent()); }

 private:
  friend struct table_source;
  // The records at failure times from the Cox input, and the tie groups.
  void take_records(const variable& v, const cox_variant& var);
  void take_groups(const variable& v, const cox_variant& var);

  int m_ = 0, nfa_ = 0, nmax_ = 0;
  bool finite_ = true;  // every regressor of the records is a finite number
  bool copied_ = false;
  // Failure time t's records at places time_first_(t)..time_first_(t+1)-1, with their regressors
  // z_(1..m, place) and, for the messages, their subject and record.
  Array<int, 1> time_first_{"time_first_place"}, subject_{"place_subject"}, record_{"place_record"};
  Array<double, 2> z_{"place_regressors"};
  // Tie groups with events: failure time, event count, and their cases ev_z_(., grp_first_(q)..).
  Array<int, 1> grp_time_{"grp_time"}, grp_first_{"grp_first"};
  Array<double, 1> grp_evcnt_{"grp_evcnt"};
  Array<double, 2> ev_z_{"case_regressors"};
  Array<double, 1> centre_{"column_centre"};
};

// The cores. Subjects 1..nmax (nmax at most nmain), ntm the record capacity (not read). betval
// holds the model dimension m = cox_dimension(v, var) coefficients. Read of `v`: nex, ncov or
// ncovm and ncove, j_main, age_main, zs_common, covar_common, t_main, del_main, ndist, ilow, iup,
// evcnt, nfa, tf; nothing is written. A direction count above m stops the run ("Parameter g_p_ is
// greater than g_pmax_", or the g__p_ message of the second set first); a relative risk or a
// result that is not a finite number throws cox_overflow.
//
// Every routine below takes as its last argument the risk table of the Cox input, or nullptr to
// read the Cox input itself as it stands; both give the same bits. A table must have been built for
// the same subjects and variant.
//
// log L at betval, with the statements and order of the value part of g_zek_cum_cox.
void zek_cum_cox(const variable& v, context& ctx, int nmax, int ntm, const View<double, 1>& betval,
                 double& fcn_ran, const cox_variant& var, const risk_table* table);
// log L and its derivatives g_fcn_ran(d) along the directions g_betval(d, 1..m), d = 1..g_p_.
//
// `sums`, when given with a table, are the risk sums an evaluation at betval has already added
// over the table's records in the table's order: S0(t), and S1(l, t), the sum of x(l) r, which
// has the bits of the sum of r (0.0 + x(l)) these routines add (a product rounds the same either
// way round, and a sum from +0.0 never holds -0.0). They are taken along unit directions over a
// table of finite regressors, in place of adding the same terms again; else they are not read.
void g_zek_cum_cox(const variable& v, context& ctx, int g_p_, int nmax, int ntm,
                   const View<double, 1>& betval, const View<double, 2>& g_betval, double& fcn_ran,
                   const View<double, 1>& g_fcn_ran, const cox_variant& var,
                   const risk_table* table, const risk_moments* sums = nullptr);
// log L, its derivatives along the first-order directions g_betval(a, .), a = 1..g_p_, and the
// derivatives of those along the second-order directions g__betval(b, .), b = 1..g__p_, in
// g_g_fcn_ran(b, a).
void g_g_zek_cum_cox(const variable& v, context& ctx, int g__p_, int g_p_, int nmax, int ntm,
                     const View<double, 1>& betval, const View<double, 2>& g__betval,
                     const View<double, 2>& g_betval, double& fcn_ran,
                     const View<double, 1>& g_fcn_ran, const View<double, 2>& g_g_fcn_ran,
                     const cox_variant& var, const risk_table* table);

// The wrappers over the program's subjects (cox_subjects) and nage_main record slots: minus log L
// and its derivatives. nd is the length of betval, at least m.
void g_zekcox_likelihood(const variable& v, context& ctx, int g_p_, int nd,
                         const View<double, 1>& betval, const View<double, 2>& g_betval,
                         double& fcn_ran, const View<double, 1>& g_fcn_ran, const cox_variant& var,
                         const risk_table* table, const risk_moments* sums = nullptr);
void g_g_zekcox_likelihood(const variable& v, context& ctx, int g__p_, int g_p_, int nd,
                           const View<double, 1>& betval, const View<double, 2>& g__betval,
                           const View<double, 2>& g_betval, double& fcn_ran,
                           const View<double, 1>& g_fcn_ran, const View<double, 2>& g_g_fcn_ran,
                           const cox_variant& var, const risk_table* table);
// Minus the score g_fval(1..m) with its derivatives g_g_fval(b, 1..m) along the second-order
// directions g__betval(b, .), b = 1..g__p_ (the first-order directions are the identity). A count
// g__p_ above m stops the run ("Parameter g__p_ is greater than g_pmax_").
void g_zekgradient_cox(const variable& v, context& ctx, int g__p_, int nd,
                       const View<double, 1>& betval, const View<double, 2>& g__betval,
                       const View<double, 1>& g_fval, const View<double, 2>& g_g_fval,
                       const cox_variant& var, const risk_table* table);

// The entry routines of the fits and the variance; nd must be the model dimension, ldh = nd. No
// console output.
// Minus log L.
void zekcox_likelihood(const variable& v, context& ctx, int nd, const View<double, 1>& betval,
                       double& fcn_ran, const cox_variant& var, const risk_table* table);
// Minus the score, g_fval(1..nd); `sums` as for g_zek_cum_cox.
void zekgradient_cox(const variable& v, context& ctx, int nd, const View<double, 1>& betval,
                     const View<double, 1>& g_fval, const cox_variant& var, const risk_table* table,
                     const risk_moments* sums = nullptr);
// The observed information matrix, hess_fval (ldh by nd), every entry (both triangles) propagated
// on its own: symmetric up to rounding.
void zekhessian_cox(const variable& v, context& ctx, int nd, const View<double, 1>& betval,
                    const View<double, 2>& hess_fval, int ldh, const cox_variant& var,
                    const risk_table* table);

}  // namespace zek::propagated
