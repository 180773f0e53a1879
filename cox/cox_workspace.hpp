#pragma once
// What the Cox fits of one run share: the risk sets, built at the run's first fit and taken again
// by the later one where only the exposures change between them; the risk-set sums of a fit's last
// evaluation with their coefficients; and the information matrix a fit computed last, which the
// variance step takes at the fit's estimate instead of computing it again.
//
// An optimizer asks for the gradient at the point whose value it has just had: a value is computed
// in one pass with the sums S1 of the score, and a score asked at exactly those coefficients (bit
// for bit) is formed from them, a propagated score too (its first-order risk sums are the same
// numbers); likewise the rounding bound of the information from the sums of the information just
// computed. Those sums have the terms, in the order, that a pass of the score's or of the bound's
// own would add, so every result has the bits of that pass.
//
// One per run (one data model), passed by the drivers to the fits and to the variance step; a test
// that runs several data models holds one for each.
#include <cstdint>
#include <optional>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"
#include "cox/incremental_score.hpp"
#include "cox/partial_likelihood.hpp"
#include "cox/propagated_likelihood.hpp"

namespace zek {

class cox_workspace {
 public:
  // Makes the risk sets ready for a fit on the Cox input as it stands, over the variant's
  // subjects (cox_subjects) and nage_main record slots, and drops what the previous fit kept
  // (sums, information). The first fit of a run builds them. A later fit takes the same table
  // with the exposures reloaded from the Cox input when the variant's records at risk do not
  // depend on the exposures and the data model, subjects, record capacity, records, failure times
  // and tie groups are those it was built for: between the two fits of zek_abmon, zek_cum and
  // zek_cum_imsl the drivers change the exposures alone. A variant that leaves coded exposures
  // out builds them for every fit, and so does its table of the propagated derivatives, since
  // there the fit's exposures decide who is at risk.
  void begin_fit(const variable& v, const cox_variant& var);

  // The first evaluation of a fit (log L, the score or the information, propagated or not) is at
  // the coefficients it starts from, which no search of the fit chose: there log L, the score and
  // the information must all be finite numbers, or the data are at fault and the run stops naming
  // the record (or the failure time) whose values make them overflow, and what to check. The risk
  // sums of that check serve the evaluation. Overflows at the coefficients a fit's search chooses
  // later are the fit's to handle.
  //
  // What the exposures of the Cox input are, for that message: the drivers say so as they load
  // the input (the surrogate exposures when nothing is said). Where they are calibrated, the
  // message names the validation value they come from, the largest in magnitude of the risk-set
  // groups' observations, with its record and group (where the data model holds none, the record
  // of the Cox input).
  enum class exposures { surrogate, calibrated };
  void fit_on(exposures e) {
    exposures_ = e;
    begun_on_input_ = false;
  }
  // The risk sets of the fit that began (begin_fit) since the driver loaded the Cox input and said
  // so (fit_on), for what the driver asks of the fit's design; null where that fit began none.
  const risk_sets* fit_table() const { return begun_on_input_ && table_ ? &*table_ : nullptr; }
  // For a fit whose search gave up for want of a step, at `at`: where that is the start and log L
  // overflowed at the last point the search tried, every step from the start, however short,
  // overflowed, and the data are at fault as they are where the start itself overflows: the run
  // stops so, naming the record at that last point and what to check. A search stuck further on
  // (as where the likelihood rises without bound towards ever larger coefficients) is left to
  // the fit, which did not converge.
  void fail_if_stuck_at_start(const View<double, 1>& at);
  // Releases the tables, for memory, keeping the information: after a fit whose tables the next
  // one cannot take (variants that leave coded exposures out), or once the run's last fit and its
  // variance step are done.
  void release_tables();
  void end_fit(const cox_variant& var) {
    if (var.skips_missing_code) release_tables();
  }
  // After the run's last fit: everything but the risk sets goes, and they stay only where a score
  // derivative on the same Cox input can take them (take_table) instead of building its own.
  void end_last_fit(const cox_variant& var);
  // The risk sets of the last fit, handed over to their next user: the table when it was built
  // for v's subjects, records and tie groups as they stand and the variant's records at risk do
  // not depend on the exposures; else nothing. The workspace keeps no table after.
  std::optional<risk_sets> take_table(const variable& v, const cox_variant& var);

  // The risk sets of the fit that began last; stops the run when there are none.
  const risk_sets& table() const;

  // The fit's evaluations at beta(1..m), nd >= m (nd = m for the information), with the bits of
  // the risk sets' own: log L, the score U(1..nd), the information, the magnitudes of the terms of
  // the information (risk_sets::information_magnitude) and of the score.
  double log_likelihood(int nd, const View<double, 1>& beta);
  void score(int nd, const View<double, 1>& beta, const View<double, 1>& u);
  void information(int nd, const View<double, 1>& beta, const View<double, 2>& info);
  void information_magnitude(int nd, const View<double, 1>& beta, const View<double, 2>& mag);
  void score_magnitude(int nd, const View<double, 1>& beta, const View<double, 1>& mag);
  // Minus the score and the information by propagation of derivatives (variants that propagate
  // them), on the fit's risk table: the bits of propagated::zekgradient_cox and zekhessian_cox on
  // the Cox input.
  void propagated_gradient(const variable& v, int nd, const View<double, 1>& betval,
                           const View<double, 1>& g_fval, const cox_variant& var);
  void propagated_information(const variable& v, int nd, const View<double, 1>& betval,
                              const View<double, 2>& hess_fval, int ldh, const cox_variant& var);

  // The information matrix (nd by nd) the fit computed last, when that was at beta exactly, bit
  // for bit: copied into info, and true; otherwise false and info untouched. It belongs to the
  // fit's Cox input: the variance step takes it before anything changes that input.
  bool fit_information(int nd, const View<double, 1>& beta, const View<double, 2>& info) const;
  // The information matrix (nd by nd) the fit computed last, wherever that was: copied into info,
  // its coefficients into beta, and true; false, with both untouched, when it computed none. For
  // the diagnosis of a fit that did not converge.
  bool last_information(int nd, const View<double, 1>& beta, const View<double, 2>& info) const;
  // Whether the propagated score of this fit takes the risk sums of a value at its coefficients:
  // its table was copied from the fit's risk sets, so both hold the same records in the same order
  // with the same regressors.
  bool propagated_score_takes_value_sums() const {
    return propagated_table_ && propagated_table_->copied();
  }

 private:
  // What a table was built for, compared before it is taken again.
  struct table_key {
    const variable* data = nullptr;
    int nmax = -1, ntm = -1, nfa = -1, ndist = -1, m = -1;
    std::int64_t records = -1, grouped = -1;
    bool skips = false, first_columns = false;
    bool operator==(const table_key&) const = default;
  };
  static table_key key_of(const variable& v, int nmax, const cox_variant& var);
  // The check of the fit's first evaluation, at beta, once per fit.
  void check_start(const View<double, 1>& beta) {
    if (!started_) start_at(beta);
  }
  void start_at(const View<double, 1>& beta);
  // What makes log L overflow at beta and what to check, for the messages of both: the record
  // whose relative risk overflows, or, in a fit on calibrated exposures, the validation record
  // whose value is the largest in magnitude, with its risk-set group.
  std::string overflow_cause_and_advice(const View<double, 1>& beta) const;
  // The sums at beta up to `order`, from the last evaluation when it formed them at beta.
  const risk_moments& sums_at(const View<double, 1>& beta, int order);
  void keep_information(int nd, const View<double, 1>& beta, const View<double, 2>& info);

  std::optional<risk_sets> table_;
  table_key key_;
  std::optional<propagated::risk_table> propagated_table_;
  propagated::context propagated_;
  bool propagates_ = false;
  bool started_ = false;  // whether the fit that began last has evaluated anything
  Array<double, 1> start_{"fit_start"};  // where it did so first
  // Whether its last evaluation of log L overflowed, and where.
  bool last_overflowed_ = false;
  Array<double, 1> overflowed_{"overflowed_at"};
  exposures exposures_ = exposures::surrogate;
  bool begun_on_input_ = false;  // whether a fit began since fit_on

  risk_moments sums_;
  Array<double, 1> sums_beta_{"sums_beta"};
  int sums_order_ = -1;  // -1: no sums kept

  Array<double, 2> information_{"fit_information"};
  Array<double, 1> information_beta_{"fit_information_beta"};
  bool information_kept_ = false;
};

// The incremental score of the Cox input as it stands over the variant's subjects, on the risk
// sets `fit` hands over when it holds them for this input (take_table), else on risk sets built
// anew; the same bits either way. `fit` may be null.
void emplace_incremental_score(std::optional<incremental_score>& score, const variable& v,
                               const cox_variant& var, cox_workspace* fit);

}  // namespace zek
