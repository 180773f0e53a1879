#pragma once
// The propagated score kept from one evaluation to the next, for the score derivatives of the
// programs that leave coded records out of the partial likelihood.
#include <cstdint>
#include <utility>
#include <vector>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"
#include "cox/place_times.hpp"
#include "cox/propagated_likelihood.hpp"

namespace zek::propagated {

// Minus the score at coefficients fixed for its life while the exposures of records at failure
// times change between evaluations (the recalibrations of a score derivative). It holds every
// record of the Cox input at a failure time, coded or not, with its regressors, the cases of the
// tie groups, and each failure time's risk sums: an evaluation takes anew the sums of the failure
// times where an exposure was set since the last one, each over all of the time's records in
// (subject, record) order as a full evaluation adds them, and keeps every other sum, whose terms
// have not changed. Whether a record is left out (the code -100.0 on its first exposure), and with
// a case's record its event from its group's count, follows its exposure at each evaluation. So
// every evaluation returns the bits of zekgradient_cox on a Cox input holding the exposures set.
// The covariates are those of the Cox input when it was built, and so is the centre the regressors
// are taken about (that of the records the sums take then, cox/column_centre.hpp): it stays while
// exposures change, and the bits are those of an evaluation on a risk table built about it
// (risk_table's centre). The score does not depend on the centre in the mathematics.
class incremental_gradient {
 public:
  // The Cox input as it stands, over the program's subjects (cox_subjects), at betval (the model
  // dimension m of values).
  incremental_gradient(const variable& v, const View<double, 1>& betval, const cox_variant& var);

  // The place of record k of subject i among the records at failure times; 0 when it is at none.
  int place(int i, int k) const;
  // Exposure l (1..nex) of the record at place p is now x (as the Cox input would hold it).
  void set_exposure(int p, int l, double x);
  // The centre the evaluations take the regressors about.
  const Array<double, 1>& centre() const { return centre_; }
  // Minus the score, g_fval(1..m). v names the record of an overflow.
  void gradient(const variable& v, const View<double, 1>& g_fval);

  // Exposures changed beside the state the last evaluation left, which stays as it is: a branch
  // is evaluated by gradient(branch, g_fval), and many branches, each on its own thread, may be
  // evaluated at once (they share nothing they write). A branch takes the sums of the failure
  // times it changes afresh, as gradient() takes them, and reads every other sum from the state.
  //
  // A time's walk over its places advances as the changes come, a few thousand at a time: the
  // changes of each time must come in ascending order of place (those of one place together), or
  // the branch's score is not told. What a branch holds so stays small whatever the number of
  // changes: a running position and sums per failure time, and the changed cases.
  class branch {
   public:
    // Of the state as it is now: an evaluation before the branch's changes it. v names the record
    // of an overflow.
    branch(const incremental_gradient& ig, const variable& v);
    // As incremental_gradient::set_exposure, applied in the order given.
    void set_exposure(int p, int l, double x);
    // Drops every change not yet evaluated.
    void drop();

   private:
    friend class incremental_gradient;
    friend struct incremental_source;
    static constexpr std::int64_t kPending = 4096;
    // x as set, not about the centre: the first exposure's code decides who is left out.
    struct change {
      int at = 0, l = 0;
      double x = 0.0;
    };
    // Each time's walk up to the place before its last pending change (whose place may have
    // changes still to come), or with `all` to its end.
    void advance(bool all);
    // Time t's walk from where it stands to place `to`, its pending changes up to there in their
    // places (consumed).
    void walk(int t, int to);

    const incremental_gradient* ig_ = nullptr;
    const variable* v_ = nullptr;
    std::uint64_t state_ = 0;  // ig_->changes_ when the branch was made
    // Per failure time: the changes not yet walked over, in the order they came; the first place
    // the walk has not added (0 before the time's first change). The times with changes, in the
    // order of their first; the changed cases.
    std::vector<std::vector<change>> pending_;
    std::vector<int> next_place_, times_;
    std::int64_t npending_ = 0;
    bool in_order_ = true;
    std::vector<change> cases_;
    // The failure times' sums as the branch sees them: the walks' running sums at the times they
    // change, the state's at the others once the branch is evaluated.
    context::first_order_storage w_;
    Array<double, 1> z_{"branch_regressors"}, g_{"branch_g_fcn_ran"};
    // The state's coefficients and directions, for the branch's thread to read.
    Array<double, 1> beta_{"betval"};
    Array<double, 2> seed_{"g_betval"};
  };
  // Minus the score with the branch's changes over the state the last evaluation left: the bits
  // gradient() gives after the same changes. The branch's changes are dropped. False, g_fval not
  // set, when the last evaluation did not finish, exposures set since wait for the next, or a
  // time's changes did not come in order.
  bool gradient(branch& b, const View<double, 1>& g_fval) const;

 private:
  friend struct incremental_source;
  int m_ = 0, nex_ = 0, nfa_ = 0;
  bool skips_ = false, valid_ = false;
  // Calls that may change the state: set_exposure and gradient().
  std::uint64_t changes_ = 0;
  // The risk sums the last evaluation left (in ctx_).
  const context::first_order_storage* sums_ = nullptr;
  Array<double, 1> betval_{"betval"};
  Array<double, 2> seed_{"g_betval"};
  context ctx_;
  // The failure time of place p, the case at place p (0 for none), and the (subject, record) of
  // place p, found from what is kept for the other uses: nothing more is kept per place.
  int time_of(int p) const;
  int case_at(int p) const;
  std::pair<int, int> record_at(int p) const;

  // Regressor l about the centre: x - centre_(l), the subtraction a table built about the centre
  // makes.
  double centred(int l, double x) const { return x - centre_(l); }
  Array<double, 1> centre_{"column_centre"};
  // Failure time t's records at places time_first_(t)..time_first_(t+1)-1, in (subject, record)
  // order, with their regressors about the centre, and whether the first exposure as it stands
  // leaves the record out (a code the centred value no longer shows).
  Array<int, 1> time_first_{"time_first_place"};
  Array<double, 2> z_{"place_regressors"};
  Array<std::uint8_t, 1> out_{"place_left_out"};
  place_times place_times_;
  // Subject i's places in record order: subject_records_/subject_places_ at subject_first_(i)..
  Array<int, 1> subject_first_{"subject_first"}, subject_records_{"subject_records"},
      subject_places_{"subject_places"};
  // Tie groups with events and their cases: regressors about the centre, whether the case is left
  // out, and the place of the case's record; the cases at a place in ascending place.
  Array<int, 1> grp_time_{"grp_time"}, grp_first_{"grp_first"}, case_place_{"case_place"},
      placed_case_place_{"placed_case_place"}, placed_case_{"placed_case"};
  // Bit p % 64 of word p / 64 is set where place p holds a case.
  std::vector<std::uint64_t> has_case_;
  Array<double, 1> grp_evcnt_{"grp_evcnt"};
  Array<double, 2> ev_z_{"case_regressors"};
  Array<std::uint8_t, 1> case_out_{"case_left_out"};
  // Failure times where an exposure was set since the last evaluation.
  Array<std::uint8_t, 1> dirty_{"time_touched"};
  // The failure times an evaluation takes afresh.
  Array<int, 1> touched_{"touched_times"};
};

}  // namespace zek::propagated
