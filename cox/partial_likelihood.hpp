#pragma once
// The Breslow partial likelihood of the Cox model with its score and information matrix, on the
// Cox input of the data model (zs_common, covar_common) at the tie groups and failure times.
//
// A subject is in the risk set of a failure time only through a record whose age equals that time
// exactly. Each record is mapped to its failure time once (a record matches at most one, since the
// failure times are distinct), and each failure time's sums are then accumulated over its records
// in (subject, record) order: every sum receives the same terms in the same order as the defining
// double loop over failure times and records, so the results are bit-identical to it, at a cost of
// O(records x nd^k) instead of O(failure times x records x nd^k).
//
// The failure times' sums are independent of each other, so the run's threads (variable::nthreads)
// take the failure times in chunks; each time's sums are added by one thread in the order above,
// and the results do not depend on the number of threads. The table of records at failure times
// is built by ranges of subjects, each range's records of a time at the places that follow the
// ranges before it, as one thread places them.
#include <cstdint>
#include <string>

#include "data_model/array.hpp"
#include "data_model/error.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"

namespace zek {

namespace propagated {
class risk_table;
}

// Floor of the risk-set sum S0 (and of S0 squared in the information matrix), as the sums are
// formed: about the centre of the columns (cox/column_centre.hpp says why there).
inline constexpr double kRiskSumFloor = 1.0e-8;
// First exposure of a record that carries no exposure value (programs that skip it).
inline constexpr double kMissingExposureCode = -100.0;

// Whether a record whose first exposure is x carries the missing code.
inline bool carries_missing_code(double x) {
  return x == kMissingExposureCode;
}
// Whether a record whose first exposure in the Cox input is x is left out of the partial likelihood
// of a variant that skips the code (cox_variant::skips_missing_code): out of every risk-set sum
// and, when it is a case's last record, out of its tie group's events. A tie group's event count,
// the factor of its -log S0 and of that term's derivatives, is the number of its events that are
// not left out, counted over the very events an evaluation adds: a group whose every event is left
// out adds nothing. Every evaluation, direct, packed, propagated or incremental, takes this one
// test on the exposure as it stands.
inline bool left_out_of_likelihood(bool skips, double x) {
  return skips && carries_missing_code(x);
}
// The event count of tie group g in the partial likelihood of `var` on the Cox input as it
// stands: evcnt(g) less its events whose last record is left out.
double likelihood_event_count(const variable& v, const cox_variant& var, int g);
// Whether some tie group has an event that the partial likelihood of `var` takes on the Cox input
// as it stands: a fit without one has nothing to fit.
bool has_event_in_likelihood(const variable& v, const cox_variant& var);
// Records at failure times each thread of an evaluation should have: below twice this many, the
// sums are taken on the caller's thread alone.
inline constexpr std::int64_t kRiskRecordsPerThread = 8192;

// A relative risk exp(eta), or a value of the partial likelihood or its derivatives, that is not a
// finite number: an error of the run, which a fit may catch where it chose the coefficients itself.
class cox_overflow : public RunError {
 public:
  using RunError::RunError;
};

// Number of Cox coefficients: nex + ncovm (nex + ncov where the Cox covariates are the first ncov
// columns).
int cox_dimension(const variable& v, const cox_variant& var);
// Subjects over which the partial likelihood runs: nmain_new after the analysis filter, else nmain.
int cox_subjects(const variable& v, const cox_variant& var);

// Risk-set sums per failure time t: S0(t), S1(l, t) at position (t-1) m + l, S2(a, b, t) at
// ((t-1) m + b-1) m + a, taken about the table's centre (cox/column_centre.hpp).
struct risk_moments {
  Array<double, 1> s0{"s0"}, s1{"s1"}, s2{"s2"};
  static std::int64_t at1(int m, int l, int t) { return std::int64_t{t - 1} * m + l; }
  static std::int64_t at2(int m, int a, int b, int t) {
    return (std::int64_t{t - 1} * m + (b - 1)) * m + a;
  }
};

// The risk sets of subjects 1..nmax as the Cox input stands when this is built: each record at a
// failure time with its failure-time index and covariate vector, and each tie group with events
// with its failure time, event count and the covariate vectors of its events. Build it once per
// fit (a run's fits share one through cox_workspace); it stays valid while the Cox input, the
// records and the tie groups do not change.
//
// Every evaluation takes each column about the table's centre (cox/column_centre.hpp): the mean of
// the column over the records at failure times, fixed for the life of the table (a reload of the
// exposures takes it anew, as a table built anew would, unless told to keep it). The table and the
// events' covariate vectors hold the values about the centre, each taken once when it is built or
// reloaded by the subtraction the direct walk makes as it reads the Cox input, so the packed and
// the direct evaluations keep the same bits and the evaluations' inner loops subtract nothing.
class risk_sets {
 public:
  // packed: the records at failure times are copied into a table of their own, read in order by
  // every evaluation (a fit's many evaluations); direct: each evaluation walks the Cox input and
  // finds each record's failure time again and reads the Cox input as it stands then (a single
  // evaluation, with no table to build). Both give the same bits.
  enum class storage { packed, direct };
  // `centre`, when given (m values), is taken in place of the Cox input's: for the evaluations of
  // a score derivative, which keep the centre of the first one, and for a full evaluation compared
  // with an incremental score, which keeps the centre it started from.
  risk_sets(const variable& v, int nmax, int ntm, const cox_variant& var,
            storage st = storage::packed, const Array<double, 1>* centre = nullptr);

  // Takes the exposures of the same records and events again from the Cox input, for a caller that
  // changes only the exposure values between evaluations (not which records are at risk): the
  // results are those of risk sets built anew (with exposure_centre::kept, anew about the centre
  // they have: that of the first of a score derivative's evaluations). Not for programs that leave
  // out coded exposures.
  enum class exposure_centre { anew, kept };
  void reload_exposures(const variable& v, exposure_centre which = exposure_centre::anew);

  int dimension() const { return m_; }
  // The centre c(1..m) of the columns.
  const Array<double, 1>& centre() const { return centre_; }
  int records() const { return nrec_; }  // packed records (0 when evaluated directly)
  bool packed() const { return packed_; }

  // log L at beta(1..m); nd >= m is the length of beta.
  double log_likelihood(int nd, const View<double, 1>& beta) const;
  // The score U(1..nd) (entries beyond m are 0).
  void score(int nd, const View<double, 1>& beta, const View<double, 1>& u) const;
  // The information matrix, nd x nd with nd = m, both triangles.
  void information(int nd, const View<double, 1>& beta, const View<double, 2>& info) const;
  // The sums of the magnitudes of the terms of each entry of the information matrix, which bound
  // the rounding error of the computed entry: sum over tie groups of evcnt (|S2|/S0 + |S1
  // S1|/S0^2).
  void information_magnitude(int nd, const View<double, 1>& beta, const View<double, 2>& mag) const;
  // Tie groups with events.
  int event_groups() const { return ngroups_; }

  // The places of the records that enter the risk-set sums the likelihood takes: those of the
  // failure times of its tie groups (a failure time whose every event it leaves out adds nothing),
  // as ranges first..last of places in ascending order, adjacent ranges joined: one range where
  // every failure time has a tie group that counts. Packed tables only.
  struct place_range {
    int first = 0, last = 0;
  };
  std::vector<place_range> likelihood_places() const;
  // The same places by risk set: one range for each such failure time that holds a record, in
  // ascending order, none joined.
  std::vector<place_range> likelihood_risk_sets() const;
  // Entry l (1..dimension()) of the covariate vector of the record at place p, as the Cox input
  // holds it: the value about the centre, plus the centre (the input's value to the rounding of the
  // two operations).
  double place_covariate(int l, int p) const { return z_(l, p) + centre_(l); }
  // The covariate vectors of places first..first + count - 1 as place_covariate gives them, entry
  // l of place first + j into rows[j dimension() + l - 1]: a reader of many places checks their
  // range once.
  void copy_place_covariates(int first, int count, double* rows) const;

  // What makes log L (order 0), or also the score (1) and the information (2), not a finite number
  // at beta: of the records at a failure time whose own relative risk or terms overflow, the one
  // farthest from the centre (the extreme value, which pulls the centre and with it every other
  // record's terms); else the first, in (subject, record) order, whose terms make its failure
  // time's risk-set sums overflow; else the first tie
  // group whose terms are not finite, or at which their sum over the tie groups overflows. The
  // text names the record and its covariate largest in magnitude (`exposure` names the exposures:
  // "exposure", "calibrated exposure"), or the failure time; it is empty when all of them are
  // finite numbers. For messages: it walks the records once, whatever the storage. The covariate
  // named is the one farthest from its centre, by its value in the Cox input, a covariate of the
  // Cox model by its name in covnames; `names_covariate`, when given, is told whether the text
  // names a covariate of the Cox model rather than an exposure.
  __attribute__((cold)) std::string overflow_cause(const View<double, 1>& beta, int order,
                                                   const char* exposure,
                                                   bool* names_covariate = nullptr) const;

 private:
  friend class incremental_score;
  friend class cox_workspace;
  friend class propagated::risk_table;
  // log L, the score, the information and its magnitudes from the risk-set sums at beta. A result
  // that is not a finite number throws cox_overflow naming its cause at beta (overflow_cause); the
  // score and the information are told beta where the sums are those of this table at it (null:
  // the message names no cause).
  double log_likelihood_from(const View<double, 1>& beta, const risk_moments& s) const;
  void score_from(int nd, const risk_moments& s, const View<double, 1>& u,
                  const View<double, 1>* beta) const;
  // The same with the events' covariates ev_z(l, e) in place of the table's, asked for in
  // ascending order of event.
  template <class EvZ>
  void score_from(int nd, const risk_moments& s, const EvZ& ev_z, const View<double, 1>& u,
                  const View<double, 1>* beta) const;
  void information_from(int nd, const risk_moments& s, const View<double, 2>& info,
                        const View<double, 1>* beta) const;
  void magnitude_from(int nd, const risk_moments& s, const View<double, 2>& mag) const;
  // The sums of the magnitudes of the terms of each entry of the score, which bound the rounding
  // error of the computed entry: sum over tie groups of the events' |z(l)| and evcnt |S1|/S0.
  void score_magnitude_from(int nd, const risk_moments& s, const View<double, 1>& mag) const;
  // Throws cox_overflow with `text` ("... is not a finite number"), followed by its cause at beta
  // up to `order` when beta is given and a cause is found.
  [[noreturn]] __attribute__((noinline, cold)) void not_finite(
      const char* text, const View<double, 1>* beta, int order) const;
  // "record k (age a) of main-study subject id"; "exposure l is x" or "covariate c (name) is x"
  // for the covariate z(l) of a record farthest from its centre.
  std::string record_text(int i, int k) const;
  // zc(l) is the record's covariate vector about the centre, z(l) as the Cox input holds it.
  template <class Z, class Raw>
  std::string largest_covariate_text(const Z& zc, const Raw& z, const char* exposure,
                                     bool* names_covariate) const;
  // S0 and, up to `order`, S1 and S2, record by record.
  void sums(const View<double, 1>& beta, int order, risk_moments& s) const;
  void packed_sums(const Array<double, 1>& b, int order, risk_moments& s) const;
  // Entry l of a covariate vector z about the centre.
  double centred(int l, double z) const { return z - centre_(l); }
  // The sums of failure times t_first..t_last alone.
  void packed_time_sums(const Array<double, 1>& b, int order, int t_first, int t_last,
                        risk_moments& s) const;
  // The overflow a walk over the packed records in (subject, record) order meets first at b.
  [[noreturn]] __attribute__((noinline, cold)) void overflow_first(const Array<double, 1>& b) const;
  int at_failure_time(const variable& v, int i, int k) const;
  double covariate(int i, int k, int l) const;
  [[noreturn]] __attribute__((noinline, cold)) void overflow_at(int i, int k, double eta) const;
  [[noreturn]] __attribute__((noinline, cold)) void overflow_at_packed(int r, double eta) const;
  void require_length(int nd, const View<double, 1>& beta, const char* what) const;
  void require_square(int nd, const View<double, 1>& beta) const;

  int m_ = 0, nex_ = 0, cov0_ = 0, nmax_ = 0, nfa_ = 0, nrec_ = 0, ngroups_ = 0;
  int threads_ = 1;  // the run's thread count (variable::nthreads) when built
  bool packed_ = true;
  bool skips_code_ = false;
  const variable* data_ = nullptr;  // for the messages of an overflow
  Array<int, 1> next_{
      "subject_first_record"};  // first packed record of subject i; nrec+1 at nmax+1
  // The table: failure time t's records at places time_first_(t)..time_first_(t+1)-1 in (subject,
  // record) order, each with its covariate vector about the centre z_(1..m, p); the place of each
  // packed record.
  Array<int, 1> time_first_{"time_first_place"};
  Array<double, 2> z_{"place_covariates"};
  Array<int, 1> place_of_rec_{"record_place"};
  Array<int, 1> grp_time_{"grp_time"}, grp_first_{"grp_first"};
  Array<double, 1> grp_evcnt_{"grp_evcnt"};
  Array<double, 2> ev_z_{"ev_z"};
  Array<double, 1> centre_{"column_centre"};
  // The record of each packed record among its subject's records, the subject of each event.
  Array<int, 1> rec_record_{"rec_record"}, ev_subject_{"ev_subject"};
};

// log L over subjects 1..nmax (record capacity ntm) at betval(1..nd), nd >= the model dimension.
void zek_cum_cox(const variable& v, int nmax, int ntm, int nd, const View<double, 1>& betval,
                 double& fcn_ran, const cox_variant& var);
// The score U(1..nd).
void g_zek_cum_cox(const variable& v, int nmax, int ntm, int nd, const View<double, 1>& betval,
                   const View<double, 1>& fcn_ran, const cox_variant& var);
// The information matrix (nd by nd, leading dimension nd), nd = the model dimension.
void g_g_zek_cum_cox(const variable& v, int nmax, int ntm, int nd, const View<double, 1>& betval,
                     const View<double, 2>& fcn_ran, const cox_variant& var);

// The wrappers the fits and the variance call: minus log L, minus the score, the information, over
// the program's subject count and nage_main records, with their console echo. A fit passes the
// risk sets it built once; without them each call builds its own from the Cox input.
void zekcox_likelihood(const variable& v, int nd, const View<double, 1>& betval, double& fcn_ran,
                       const cox_variant& var, const risk_sets* rs = nullptr);
void zekgradient_cox(const variable& v, int nd, const View<double, 1>& betval,
                     const View<double, 1>& g_fval, const cox_variant& var,
                     const risk_sets* rs = nullptr);
// Minus the score: the score g_fval(1..nd) negated in place, with its console echo (echo_gradient).
void finish_gradient(int nd, const View<double, 1>& g_fval, const cox_variant& var);
// The console echo of minus the score g_fval(1..nd).
void echo_gradient(int nd, const View<double, 1>& g_fval, const cox_variant& var);
// hess_fval is ldh by nd; every caller passes ldh = nd.
void zekhessian_cox(const variable& v, int nd, const View<double, 1>& betval,
                    const View<double, 2>& hess_fval, int ldh, const cox_variant& var,
                    const risk_sets* rs = nullptr);

// The same three on the risk sets of the fit that began last in `ws` (cox_workspace::begin_fit),
// where the derivative-propagating variants take the fit's propagated risk table: the bits and the
// console echo of the calls above.
class cox_workspace;
void zekcox_likelihood(const variable& v, int nd, const View<double, 1>& betval, double& fcn_ran,
                       const cox_variant& var, cox_workspace& ws);
void zekgradient_cox(const variable& v, int nd, const View<double, 1>& betval,
                     const View<double, 1>& g_fval, const cox_variant& var, cox_workspace& ws);
void zekhessian_cox(const variable& v, int nd, const View<double, 1>& betval,
                    const View<double, 2>& hess_fval, int ldh, const cox_variant& var,
                    cox_workspace& ws);
// The information at a fit's estimate betval for the variance step, with zekhessian_cox's echo:
// the matrix the fit computed at exactly betval, handed over by `fit` (the Cox input must still
// be the fit's), or else evaluated on the Cox input as zekhessian_cox does.
void zekhessian_cox_at_estimate(const variable& v, int nd, const View<double, 1>& betval,
                                const View<double, 2>& hess_fval, int ldh, const cox_variant& var,
                                const cox_workspace& fit);

}  // namespace zek
