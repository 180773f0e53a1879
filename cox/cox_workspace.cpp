/*
 * Holds the risk sets of the running fit and answers its evaluations from them, so that calls at
 * the same coefficients can share their sums. begin_fit comes first and readies the tables.
 * Evaluations by risk-set sums go through sums_at, which keeps the last sums with their
 * coefficients and order; the propagated ones use a second table built from the first. The
 * information computed last is kept apart and outlives the tables until the next begin_fit. After
 * the last fit, take_table can hand the risk sets on.
 */
#include "cox/cox_workspace.hpp"

#include <bit>
#include <string>

#include "data_model/error.hpp"
#include "data_model/writer.hpp"
#include "calibration/risk_set_groups.hpp"

namespace zek {

namespace {

// Compares bit patterns, not values: 0.0 and -0.0 differ, and a NaN matches an identical NaN. For
// kept sums a mismatch costs only a new evaluation. The extent test rejects an array kept for
// another dimension before it is read.
bool same_bits(const View<double, 1>& beta, const Array<double, 1>& kept, int m) {
  if (kept.extent() != m) return false;
  for (int l = 1; l <= m; ++l)
    if (std::bit_cast<std::uint64_t>(beta(l)) != std::bit_cast<std::uint64_t>(kept(l)))
      return false;
  return true;
}

std::string coefficients_text(const View<double, 1>& beta, int m) {
  std::string text;
  for (int l = 1; l <= m; ++l) text += (l > 1 ? ", " : "") + format_real(beta(l));
  return text;
}

}  // namespace

// Describes the layout a table was built for: the data object, its counts and the settings that
// shape the records. Exposure values are not part of it, so an equal key means that the structure
// can stay while the exposures are reloaded.
cox_workspace::table_key cox_workspace::key_of(const variable& v, int nmax,
                                               const cox_variant& var) {
  table_key k;
  k.data = &v;
  k.nmax = nmax;
  k.ntm = v.nage_main;
  k.nfa = v.nfa;
  k.ndist = v.ndist;
  k.m = cox_dimension(v, var);
  k.skips = var.skips_missing_code;
  k.first_columns = var.covariates_from_first_column;
  k.records = 0;
  for (int i = 1; i <= nmax && i <= v.j_main.extent(); ++i) k.records += v.j_main(i);
  k.grouped = 0;
  // Both ends of a group are inclusive: groups 1..3 and 4..4 add 3 + 1 = 4.
  for (int g = 1; g <= v.ndist && g <= v.iup.extent(); ++g) k.grouped += v.iup(g) - v.ilow(g) + 1;
  return k;
}

// Forgets the previous fit's start, overflow, sums and information before touching the tables,
// since new exposures make them stale even at identical coefficients.
void cox_workspace::begin_fit(const variable& v, const cox_variant& var) {
  started_ = false;
  last_overflowed_ = false;
  sums_order_ = -1;
  information_kept_ = false;
  propagated_table_.reset();
  propagates_ = var.propagates_derivatives;
  const int nmax = cox_subjects(v, var);
  const table_key key = key_of(v, nmax, var);
  // With the missing code in use, the exposures decide which records take part, so an equal key
  // does not prove equal risk sets and the table is built anew.
  if (table_ && !var.skips_missing_code && key == key_) {
    table_->reload_exposures(v);
  } else {
    // The old table goes before the new one is built: never two at once.
    table_.reset();
    table_.emplace(v, nmax, v.nage_main, var);
    key_ = key;
  }
  // Built from the finished risk sets, hence after both branches above.
  if (var.propagates_derivatives) propagated_table_.emplace(*table_, v, nmax, var);
  begun_on_input_ = true;
}

// Assigning a fresh risk_moments drops the sums along with the tables they came from; the order of
// -1 keeps sums_at from returning them.
void cox_workspace::release_tables() {
  table_.reset();
  propagated_table_.reset();
  sums_order_ = -1;
  sums_ = risk_moments{};
}

// Moves the risk sets out around the release, so that only they survive it. key_ stays as it was,
// because take_table compares it later. Risk sets that depend on the exposures are not kept.
void cox_workspace::end_last_fit(const cox_variant& var) {
  std::optional<risk_sets> kept;
  if (!var.skips_missing_code) kept = std::move(table_);
  release_tables();
  table_ = std::move(kept);
}

// Hands over the risk sets only if they are packed, independent of the missing code and still
// match the data. The workspace's tables are gone afterwards in either case, so an empty result
// means that the caller builds its own.
std::optional<risk_sets> cox_workspace::take_table(const variable& v, const cox_variant& var) {
  std::optional<risk_sets> taken;
  if (table_ && table_->packed() && !var.skips_missing_code &&
      key_of(v, cox_subjects(v, var), var) == key_)
    taken = std::move(table_);
  release_tables();
  return taken;
}

const risk_sets& cox_workspace::table() const {
  if (!table_) fail("Cox evaluation: no fit has made its risk sets ready");
  return *table_;
}

// Order 0 serves the value, 1 adds the score and 2 the information. Kept sums of a higher order
// serve a lower one: after an information at beta, a score there needs no new sums. The reference
// shows other values once a call at other coefficients refills sums_.
const risk_moments& cox_workspace::sums_at(const View<double, 1>& beta, int order) {
  const risk_sets& rs = table();
  const int m = rs.dimension();
  if (sums_order_ >= order && same_bits(beta, sums_beta_, m)) return sums_;
  // Until the sums are complete no evaluation may take them.
  sums_order_ = -1;
  rs.sums(beta, order, sums_);
  sums_beta_.allocate(m);
  for (int l = 1; l <= m; ++l) sums_beta_(l) = beta(l);
  sums_order_ = order;
  return sums_;
}

void cox_workspace::start_at(const View<double, 1>& beta) {
  const risk_sets& rs = table();
  const int m = rs.dimension();
  rs.require_length(m, beta, "partial likelihood");
  started_ = true;
  start_.allocate(std::int64_t{m});
  for (int l = 1; l <= m; ++l) start_(l) = beta(l);
  Array<double, 1> u("start_score");
  Array<double, 2> info("start_information");
  u.allocate(std::int64_t{m});
  info.allocate(std::int64_t{m}, std::int64_t{m});
  // Not a recovery: the overflow is diagnosed anew, with what to do about it, and ends the run.
  try {
    // Order 2 from the outset lets an overflow in the value, score or information show here. The
    // results are discarded, but the sums stay for the fit's first evaluation at this point.
    const risk_moments& s = sums_at(beta, 2);
    rs.log_likelihood_from(beta, s);
    rs.score_from(m, s, u.view(), nullptr);
    rs.information_from(m, s, info.view(), nullptr);
  } catch (const cox_overflow&) {
    fail("the partial likelihood cannot be evaluated at the coefficients (" +
         coefficients_text(beta, m) + ") from which the fit starts: " +
         overflow_cause_and_advice(beta));
  }
}

std::string cox_workspace::overflow_cause_and_advice(const View<double, 1>& beta) const {
  const bool calibrated = exposures_ == exposures::calibrated;
  // A calibrated exposure is no value of a file: the value to check is where its error model
  // comes from, the validation value largest in magnitude.
  if (calibrated) {
    // Set by the lookup for the value it names, so that the advice fits a covariate or an
    // exposure. An empty text falls through to the cause found in the risk sets.
    bool covariate = false;
    const std::string value = largest_validation_value_text(*table().data_, &covariate);
    if (!value.empty())
      return "the calibrated exposures come from the error models of the risk-set groups: the "
             "value largest in magnitude among their validation records is " +
             value + value_advice(covariate);
  }
  bool covariate = false;
  std::string cause = table().overflow_cause(
      beta, 2, calibrated ? "calibrated exposure" : "exposure", &covariate);
  if (cause.empty()) cause = "log L, its score or its information overflows";
  // A covariate has no unit in the files: its value itself is what to check.
  if (covariate || !calibrated) return cause + value_advice(covariate);
  return cause +
         ". The calibrated exposures come from the error models of the risk-set groups: check the "
         "values of the validation study and the exposure's unit.";
}

// Does nothing unless the latest value overflowed and the search still stands on the start, bit
// for bit. One successful value clears the flag, and a fit that has moved from 0.02 to 0.03 is not
// stuck.
void cox_workspace::fail_if_stuck_at_start(const View<double, 1>& at) {
  if (!started_ || !last_overflowed_) return;
  const int m = table().dimension();
  if (!same_bits(at, start_, m)) return;
  fail("the fit cannot move from the coefficients (" + coefficients_text(at, m) +
       "): the partial likelihood overflows at every step its search tries from there, however "
       "short; at the last, (" +
       coefficients_text(overflowed_.view(), m) + "): " +
       overflow_cause_and_advice(overflowed_.view()));
}

double cox_workspace::log_likelihood(int nd, const View<double, 1>& beta) {
  check_start(beta);
  const risk_sets& rs = table();
  rs.require_length(nd, beta, "partial likelihood");
  // The score's sums come with the value, except where the score is propagated over records of
  // its own.
  const int order = propagates_ && !propagated_score_takes_value_sums() ? 0 : 1;
  try {
    const double value = rs.log_likelihood_from(beta, sums_at(beta, order));
    last_overflowed_ = false;
    return value;
  } catch (const cox_overflow&) {
    // Remembers the failing point for fail_if_stuck_at_start, then passes the overflow on so that
    // the caller can treat the trial as failed.
    last_overflowed_ = true;
    overflowed_.allocate(std::int64_t{nd});
    for (int l = 1; l <= nd; ++l) overflowed_(l) = beta(l);
    throw;
  }
}

void cox_workspace::score(int nd, const View<double, 1>& beta, const View<double, 1>& u) {
  check_start(beta);
  const risk_sets& rs = table();
  rs.require_length(nd, beta, "score");
  rs.score_from(nd, sums_at(beta, 1), u, &beta);
}

void cox_workspace::information(int nd, const View<double, 1>& beta, const View<double, 2>& info) {
  check_start(beta);
  const risk_sets& rs = table();
  rs.require_square(nd, beta);
  // Cleared first, so that an overflow below leaves no information marked as kept from an earlier
  // point.
  information_kept_ = false;
  rs.information_from(nd, sums_at(beta, 2), info, &beta);
  keep_information(nd, beta, info);
}

// Leaves the kept information untouched; at the coefficients of an information just computed from
// the sums, it reuses them.
void cox_workspace::information_magnitude(int nd, const View<double, 1>& beta,
                                          const View<double, 2>& mag) {
  const risk_sets& rs = table();
  rs.require_square(nd, beta);
  rs.magnitude_from(nd, sums_at(beta, 2), mag);
}

void cox_workspace::score_magnitude(int nd, const View<double, 1>& beta,
                                    const View<double, 1>& mag) {
  const risk_sets& rs = table();
  rs.require_length(nd, beta, "score");
  rs.score_magnitude_from(nd, sums_at(beta, 1), mag);
}

void cox_workspace::propagated_gradient(const variable& v, int nd, const View<double, 1>& betval,
                                        const View<double, 1>& g_fval, const cox_variant& var) {
  if (!propagated_table_) fail("Cox evaluation: no fit has made its propagated risk table ready");
  check_start(betval);
  // Stays null unless the kept sums reach order 1 at exactly these coefficients; sums of another
  // point would give a wrong gradient.
  const risk_moments* sums = nullptr;
  if (propagated_score_takes_value_sums() && sums_order_ >= 1 &&
      same_bits(betval, sums_beta_, table_->dimension()))
    sums = &sums_;
  propagated::zekgradient_cox(v, propagated_, nd, betval, g_fval, var, &*propagated_table_, sums);
}

void cox_workspace::propagated_information(const variable& v, int nd, const View<double, 1>& betval,
                                           const View<double, 2>& hess_fval, int ldh,
                                           const cox_variant& var) {
  if (!propagated_table_) fail("Cox evaluation: no fit has made its propagated risk table ready");
  check_start(betval);
  information_kept_ = false;
  propagated::zekhessian_cox(v, propagated_, nd, betval, hess_fval, ldh, var, &*propagated_table_);
  keep_information(nd, betval, hess_fval);
}

// Stores the coefficients with the matrix, since fit_information must recognise the point and
// last_information must report it.
void cox_workspace::keep_information(int nd, const View<double, 1>& beta,
                                     const View<double, 2>& info) {
  information_.allocate(nd, nd);
  information_beta_.allocate(nd);
  for (int b = 1; b <= nd; ++b) {
    information_beta_(b) = beta(b);
    for (int a = 1; a <= nd; ++a) information_(a, b) = info(a, b);
  }
  information_kept_ = true;
}

// Returns the kept matrix only for the same dimension and bit-identical coefficients; otherwise
// info is left unwritten. The size test comes before the comparison reads beta.
bool cox_workspace::fit_information(int nd, const View<double, 1>& beta,
                                    const View<double, 2>& info) const {
  if (!information_kept_ || information_.extent(0) != nd || beta.size() < nd ||
      !same_bits(beta, information_beta_, nd))
    return false;
  for (int b = 1; b <= nd; ++b)
    for (int a = 1; a <= nd; ++a) info(a, b) = information_(a, b);
  return true;
}

// Unlike fit_information, accepts whatever point was evaluated last and writes its coefficients
// into beta, an output here.
bool cox_workspace::last_information(int nd, const View<double, 1>& beta,
                                     const View<double, 2>& info) const {
  if (!information_kept_ || information_.extent(0) != nd) return false;
  for (int b = 1; b <= nd; ++b) {
    beta(b) = information_beta_(b);
    for (int a = 1; a <= nd; ++a) info(a, b) = information_(a, b);
  }
  return true;
}

// Drops the old score first, then tries to take over the fit's risk sets. take_table empties the
// workspace even when it returns nothing, so its tables are released before the score builds its
// own.
void emplace_incremental_score(std::optional<incremental_score>& score, const variable& v,
                               const cox_variant& var, cox_workspace* fit) {
  score.reset();
  std::optional<risk_sets> table;
  if (fit) table = fit->take_table(v, var);
  if (table) {
    score.emplace(v, std::move(*table));
  } else {
    score.emplace(v, cox_subjects(v, var), v.nage_main, var);
  }
}

}  // namespace zek
