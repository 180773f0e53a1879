#pragma once
// The score of the risk sets kept from one evaluation to the next, for the score derivatives,
// whose recalibrations change the exposures of a few records at a time.
#include <cstdint>
#include <vector>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"
#include "cox/partial_likelihood.hpp"
#include "cox/place_times.hpp"

namespace zek {

// The score at one set of coefficients while the exposures of a few records change between
// evaluations (the recalibrations of the score derivative). It keeps each record's relative risk
// and each failure time's sums. Setting an exposure only stores it and marks its place; an
// evaluation at the coefficients of the last one recomputes the relative risk of every marked
// place (every other record's would come out as it is) by the expression the full evaluation
// uses, and the sums of the failure times that hold a marked place afresh over all the time's
// records in (subject, record) order, as a full evaluation adds them; every other sum has the
// same terms as before. So every evaluation returns the bits of the full one. Any other
// coefficients, the first evaluation, and one where a recomputed relative risk is not a finite
// number, take the full evaluation (which names the record that overflows).
//
// The columns are taken about the centre of the risk sets it starts from (risk_sets::centre),
// which stays while exposures change: the bits are those of a full evaluation about that centre
// (risk sets built with it, or reloaded keeping it). The score does not depend on the centre in
// the mathematics.
class incremental_score {
 public:
  // The risk sets of the Cox input as it stands (risk_sets(v, nmax, ntm, var)). Not for programs
  // that leave out coded exposures, where an exposure decides who is at risk.
  incremental_score(const variable& v, int nmax, int ntm, const cox_variant& var);
  // The same from risk sets built for the same subjects, records and tie groups (a fit's, handed
  // over by cox_workspace::take_table), with the exposures taken again from the Cox input: the
  // table's pages are those of the fit, not fresh ones.
  incremental_score(const variable& v, risk_sets table);

  // The place of record k of subject i (1..nmax) among the records at failure times, 0 when it is
  // at none; the event that record k of subject i is, 0 when it is none (the events are those of
  // the tie groups, which may hold subjects beyond nmax).
  int place(int i, int k) const;
  int event(const variable& v, int i, int k) const;
  // Exposure l of the record at place p, or of event e, is now x (as the Cox input would hold it;
  // the table keeps it about the centre, by the subtraction a table built on that input makes).
  // The score derivative sets about a sixth of all records between two evaluations, scattered
  // over the table: a store and a mark here, the relative risks recomputed in place order by the
  // evaluation.
  void set_exposure(int p, int l, double x) {
    if (l < 1 || l > rs_.nex_) no_exposure(l);
    rs_.z_(l, p) = rs_.centred(l, x);
    ++changes_;
    const std::int64_t bit = std::int64_t{p} - 1;
    marked_(bit / 64 + 1) |= std::uint64_t{1} << (bit % 64);
  }
  void set_event_exposure(int e, int l, double x);
  // Asks early for the memory a change of the record at place p, or of event e, will reach.
  void prefetch_place(int p) const { __builtin_prefetch(&rs_.z_(1, p)); }
  void prefetch_event(int e) const { __builtin_prefetch(&rs_.ev_z_(1, e)); }

  // The centre the evaluations take the columns about.
  const Array<double, 1>& centre() const { return rs_.centre(); }

  // The score U(1..nd) at beta(1..m), nd >= m, as risk_sets::score gives it.
  void score(int nd, const View<double, 1>& beta, const View<double, 1>& u);

  // Exposures changed beside the state the last evaluation left, which stays as it is: a branch
  // is evaluated by score(nd, beta, branch, u), and many branches, each on its own thread, may be
  // evaluated at once (they share nothing they write).
  //
  // A failure time's sums are taken afresh over its places in order, as score() takes them, but
  // the walk over a time's places advances as the changes come, a few thousand at a time: the
  // changes of each time must come in ascending order of place (as a walk of the subjects in
  // order hands them over), or the branch's score is not told. What a branch holds so stays small
  // whatever the number of changes: a running position and m + 1 running sums per failure time.
  class branch {
   public:
    // From the state is holds now: for evaluations before is changes it.
    explicit branch(const incremental_score& is);
    // As incremental_score::set_exposure and set_event_exposure, applied in the order given.
    void set_exposure(int p, int l, double x) {
      const int t = is_->time_of_place(p);
      std::vector<change>& at_t = pending_.at(static_cast<std::size_t>(t - 1));
      if (at_t.empty() && next_place_.at(static_cast<std::size_t>(t - 1)) == 0) times_.push_back(t);
      at_t.push_back({p, l, x});
      if (++npending_ >= kPending) is_->advance(*this);
    }
    void set_event_exposure(int e, int l, double x) { events_.push_back({e, l, x}); }
    // Drops every change not yet evaluated.
    void drop();

   private:
    friend class incremental_score;
    static constexpr std::int64_t kPending = 4096;
    struct change {
      int at = 0, l = 0;
      double x = 0.0;
    };
    const incremental_score* is_ = nullptr;
    std::uint64_t state_ = 0;  // is_->changes_ when the branch was made
    // Per failure time: the changes not yet walked over, in the order they came; the first place
    // the walk has not added (0 before the time's first change); m + 1 running sums. The times
    // with changes, in the order of their first.
    std::vector<std::vector<change>> pending_;
    std::vector<int> next_place_;
    std::vector<double> acc_;
    std::vector<int> times_;
    std::int64_t npending_ = 0;
    // Whether the changes came in order, and every changed relative risk was a finite number.
    bool in_order_ = true, finite_ = true;
    std::vector<change> events_;
    // The covariate vector of a changed place.
    std::vector<double> z_;
    // The failure times' sums as the branch sees them: the state's, with the branch's own where it
    // changes them (put back after each evaluation).
    risk_moments s_;
  };
  // The score at beta with the branch's changes over the state the last evaluation left: the bits
  // score() gives after the same changes. The branch's changes are dropped. False, with u not set,
  // when beta is not the last evaluation's coefficients, there was none, a changed relative risk
  // is not a finite number (score() after the same changes names the record), or a time's changes
  // did not come in order.
  bool score(int nd, const View<double, 1>& beta, branch& b, const View<double, 1>& u) const;

 private:
  void set_up();
  void add_time(int t);
  // The marks of time t's places in word w of marked_; whether time t has any.
  std::uint64_t marks(int t, std::int64_t w) const;
  bool has_marks(int t) const;
  // The relative risks of the marked places of time t at the cached coefficients (the marks are
  // left for the caller to clear): false when one is not a finite number.
  bool refresh_marked(int t);
  // The relative risks of every place of time t at the cached coefficients: false when one is
  // not a finite number.
  bool refresh_all(int t);
  // A branch's walks over the places of each time with changes, as far as its changes so far.
  void advance(branch& b) const;
  // Time t's walk in b from where it stands to place `to`, its pending changes (ascending, within
  // the walk's places) added in their places.
  void walk_branch_time(int t, branch& b, int to) const;
  // The failure time whose places hold place p (1..records at failure times).
  int time_of_place(int p) const {
    if (p < 1 || p > rs_.nrec_) no_place(p);
    return place_times_.time_of(rs_.time_first_, rs_.nfa_, p);
  }
  [[noreturn]] __attribute__((noinline, cold)) void no_place(int p) const;
  [[noreturn]] __attribute__((noinline, cold)) void no_exposure(int l) const;

  risk_sets rs_;
  bool valid_ = false;
  // Calls that may change the state: set_exposure, set_event_exposure, score().
  std::uint64_t changes_ = 0;
  risk_moments s_;
  Array<double, 1> beta_{"cached_beta"};
  // At the places of the risk sets' table: relative risks.
  Array<double, 1> rr_{"place_relative_risk"};
  // Event of each subject (0 when it has none).
  Array<int, 1> ev_of_subject_{"event_of_subject"};
  // Places whose exposure was set since the last evaluation: place p at bit (p - 1) % 64 of word
  // (p - 1) / 64 + 1 (a bit a place keeps the marks in the processor's caches).
  Array<std::uint64_t, 1> marked_{"place_marked"};
  // The failure times that hold a marked place, during an evaluation.
  Array<int, 1> touched_{"touched_times"};
  place_times place_times_;
};

// Minus the score from an incremental score, with the console echo of zekgradient_cox.
void zekgradient_cox(int nd, const View<double, 1>& betval, const View<double, 1>& g_fval,
                     const cox_variant& var, incremental_score& is);
// The same from a branch of an incremental score, without the console echo (echo_gradient shows
// it): false as the branch's score.
bool zekgradient_cox(int nd, const View<double, 1>& betval, const View<double, 1>& g_fval,
                     const incremental_score& is, incremental_score::branch& b);

}  // namespace zek
