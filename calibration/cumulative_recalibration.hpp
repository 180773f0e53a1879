#pragma once
// The cumulatively summarised calibrated exposures (calibrated_cumulative_exposures) at a sequence
// of coefficient arrays that differ from one to the next in a few coefficients, as the forward
// differences of the score derivative visit them.
//
// A coefficient of group k and exposure e enters only the calibrated value of exposure e of the
// records of group k that are calibrated (a record that keeps its surrogate values, or is left out,
// depends on no coefficient); that value enters the summaries of its own record and of every later
// record of its subject, and nothing else. So after a full calibration, each later array needs
// only those values recomputed, each by the expression a full calibration uses (calibrated_value,
// cumulative_records): a subject's running sum is taken afresh from its first record, adding the
// same values in the same order, and its summaries from its first moved record on, so every value
// recomputed gets the bits a full calibration would give it, and every value not recomputed has
// them already because nothing it is computed from changed.
//
// The records are kept as one stream in (subject, record) order, each subject's records side by
// side with their values and summaries, so that the records a group reaches are a few short
// stretches of storage per subject. The regressors are read where the records' arrays hold them,
// without a copy of their own.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "data_model/array.hpp"
#include "data_model/exposure_summaries.hpp"
#include "data_model/variable.hpp"
#include "calibration/calibrate.hpp"
#include "calibration/group_lookup.hpp"
#include "calibration/recalibration_coefficients.hpp"

namespace zek {

class incremental_cumulative_recalibration {
 public:
  // Takes the records of `records` (which of them are calibrated and the groups of those, the
  // values of the others) and the summary the run takes (istype of v); reads their surrogates and
  // covariates at every calibration, so those arrays must outlive it unchanged (the groups are not
  // read afterwards). Nothing is calibrated yet.
  incremental_cumulative_recalibration(const variable& v, const group_lookup& groups,
                                       const record_source& records);

  // Records in the stream, and the stream position of record j of subject i.
  int records() const { return nflat_; }
  int position(int i, int j) const;

  // The full calibration at a: the values calibrated_cumulative_exposures(v, groups, a, records,
  // po, out) gives, kept in the stream with a copy of a.
  void calibrate_all(const Array<double, 3>& a);

  // Two numbers of the caller's own for stream record f, handed over with its changes (0 until
  // set).
  void tag(int f, int first, int second) {
    tag1_(f) = first;
    tag2_(f) = second;
  }

  // From the coefficients of the last calibration or update to a: for every group and exposure
  // whose coefficients differ in any bit, the calibrated values of the group's records, then the
  // summaries of their subjects. Every tagged record (a tag not 0) whose summary of an exposure
  // changed in any bit goes to changed(first, second, e, x) (its two tags, the exposure and the
  // new summary) as it is recomputed (a record may go more than once, the last time with its
  // value). A step changes the summaries of a large share of the records: they go straight to the
  // caller, without a list of their own, through a call the compiler inlines into the loop.
  template <class ChangeSink>
  void update(const Array<double, 3>& a, ChangeSink&& changed);

  // The summaries an update to a would change where a differs from the coefficients of the last
  // calibration or update in those of group k and exposure e alone, computed beside the stream,
  // which stays as it is: each goes to changed(first, second, e, x) as update would hand it over.
  // Several branches, each with its own room, may be walked at once. Stops the run when a differs
  // from the last coefficients anywhere else, or the last calibration or update did not finish.
  struct branch_room {
    // The walked subject's values of the exposure, its record j at j - 1; the group's
    // coefficients.
    std::vector<double> value, coef;
  };
  template <class ChangeSink>
  void branch(const Array<double, 3>& a, int k, int e, branch_room& room,
              ChangeSink&& changed) const;

  // out created over the layout of the records' ages (nex columns, 0.0), then the summary of every
  // record at its place (i, j, e): what calibrated_cumulative_exposures writes into its out.
  void write_summaries(RecordArray<double, 3>& out) const;

 private:
  // Place of value or summary e of stream record f in value_ and summary_.
  std::int64_t at(int f, int e) const { return std::int64_t{f - 1} * nex_ + e; }

  // Calibrated value of exposure e of the group record r from the coefficient column col_; true
  // when its bits moved.
  bool calibrate_entry(int e, int r);
  // Record f's number within its subject, and the stream position of its subject's last record.
  int record_of(int f) const { return f - first_(subject_(f)) + 1; }
  int last_of(int f) const { return first_(subject_(f) + 1) - 1; }
  // Asks early for the storage of the group record kAhead entries after r and of its
  // neighbours up to kReach places away.
  static constexpr int kAhead = 16, kReach = 4;
  void prefetch_ahead(int r, int end) const;
  template <class ChangeSink>
  void recalibrate_group(int k, int e, ChangeSink& changed);
  // The summaries of exposure e of records from.. of the subject whose records are at
  // first..last; the tagged records whose summary changed go to `changed`.
  template <class ChangeSink>
  void summarise_subject(int first, int from, int last, int e, ChangeSink& changed);

  const RecordArray<double, 3>* sur_ = nullptr;
  const RecordArray<double, 3>* cov_ = nullptr;
  int nex_ = 0, ncov_ = 0, nl_ = 0, ngrp_ = 0, nsub_ = 0, nflat_ = 0;
  bool total_ = false;
  recalibration_coefficients coef_;
  // The layout of the records' ages, which the summaries are written over.
  record_layout_ptr layout_;
  // Subject i's records at first_(i) .. first_(i + 1) - 1.
  Array<int, 1> first_{"stream_first"};
  // Per stream record: its subject, its two tags; the values of exposures 1..nex (calibrated, or
  // kept as the record's own) and their summaries, exposure fastest. Arrays of one index each: the
  // loops over a subject's records read them record by record.
  Array<int, 1> subject_{"stream_subject"}, tag1_{"stream_tag1"}, tag2_{"stream_tag2"};
  Array<double, 1> value_{"stream_value"}, summary_{"stream_summary"};
  // The calibrated records of group k at grp_first_(k) .. grp_first_(k + 1) - 1, in stream order.
  Array<int, 1> grp_first_{"group_first"}, grp_rec_{"group_record"};
  // The coefficients of the group and exposure being calibrated, l = 1..nl.
  Array<double, 1> col_{"coefficient_column"};
};

inline bool incremental_cumulative_recalibration::calibrate_entry(int e, int r) {
  const int f = grp_rec_(r), i = subject_(f), j = f - first_(i) + 1;
  double& po = value_(at(f, e));
  const auto& sur = *sur_;
  const auto& cov = *cov_;
  const double x = calibrated_value(
      nl_, [&](int l) { return col_(l); },
      [&](int l) {
        return l == 1 ? 1.0 : (l <= nex_ + 1 ? sur(i, j, l - 1) : cov(i, j, l - 1 - nex_));
      });
  if (std::bit_cast<std::uint64_t>(po) == std::bit_cast<std::uint64_t>(x)) return false;
  po = x;
  return true;
}

// A group's records lie one or a few per subject across the whole stream: the storage of a
// subject some entries ahead is asked for early, so that it has arrived when its turn comes.
// The regressors are asked for half as far ahead, where the record's subject has arrived: they
// lie in the records' own arrays, in their order, which need not be the stream's.
inline void incremental_cumulative_recalibration::prefetch_ahead(int r, int end) const {
  if (r + kAhead / 2 < end) {
    const int f = grp_rec_(r + kAhead / 2), i = subject_(f), j = f - first_(i) + 1;
    __builtin_prefetch(&(*sur_)(i, j, 1));
    if (ncov_ > 0) __builtin_prefetch(&(*cov_)(i, j, 1));
  }
  if (r + kAhead >= end) return;
  // The subject's records around the one of the group, as far as they usually reach.
  const int ahead = grp_rec_(r + kAhead);
  const int from = std::max(1, ahead - kReach), to = std::min(nflat_, ahead + kReach);
  for (int f = from; f <= to; f += kReach) {
    __builtin_prefetch(&subject_(f));
    __builtin_prefetch(&value_(at(f, 1)));
  }
}

template <class ChangeSink>
void incremental_cumulative_recalibration::update(const Array<double, 3>& a, ChangeSink&& changed) {
  coef_.begin_update(a);
  for (int e = 1; e <= nex_; ++e)
    for (int k = 1; k <= ngrp_; ++k)
      if (coef_.take(a, k, e)) recalibrate_group(k, e, changed);
  coef_.finish();
}

template <class ChangeSink>
void incremental_cumulative_recalibration::summarise_subject(int first, int from, int last, int e,
                                                             ChangeSink& changed) {
  const int base = first - 1;  // record j of the subject is at base + j
  cumulative_records(
      total_, from, last - base, [&](int j) { return value_(at(base + j, e)); },
      [&](int j, double x) {
        const int f = base + j;
        double& s = summary_(at(f, e));
        if (std::bit_cast<std::uint64_t>(s) == std::bit_cast<std::uint64_t>(x)) return;
        s = x;
        const int t1 = tag1_(f), t2 = tag2_(f);
        if (t1 != 0 || t2 != 0) changed(t1, t2, e, x);
      });
}

template <class ChangeSink>
void incremental_cumulative_recalibration::recalibrate_group(int k, int e, ChangeSink& changed) {
  // Subject by subject: the calibrated values of the group's records, then the subject's
  // summaries from its first moved record on (the group's records of a subject are in stream
  // order), while its records are at hand. When two groups of one exposure move, a subject with
  // records in both is summarised with each, the last time once both have their new values.
  for (int l = 1; l <= nl_; ++l) col_(l) = coef_(k, l, e);
  const int end = grp_first_(k + 1);
  for (int r = grp_first_(k); r < end;) {
    prefetch_ahead(r, end);
    // The subject's first record whose value moved: a coefficient whose regressor is 0.0 in a
    // record leaves its value as it was.
    const int last = last_of(grp_rec_(r));
    int moved = 0;
    for (; r < end && grp_rec_(r) <= last; ++r)
      if (calibrate_entry(e, r) && moved == 0) moved = grp_rec_(r);
    if (moved == 0) continue;
    const int j0 = record_of(moved);
    summarise_subject(moved - j0 + 1, j0, last, e, changed);
  }
}

template <class ChangeSink>
void incremental_cumulative_recalibration::branch(const Array<double, 3>& a, int k, int e,
                                                  branch_room& room, ChangeSink&& changed) const {
  // recalibrate_group's walk with each subject's values in a room of its own: the same calibrated
  // values and the same summaries as the stream holds after the update, each compared with the
  // stream's as the update compares it.
  coef_.require_branch(a, k, e);
  room.coef.assign(static_cast<std::size_t>(nl_), 0.0);
  for (int l = 1; l <= nl_; ++l) room.coef.at(static_cast<std::size_t>(l - 1)) = a(k, l, e);
  const auto& sur = *sur_;
  const auto& cov = *cov_;
  const auto same = [](double x, double y) {
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  };
  const int end = grp_first_(k + 1);
  for (int r = grp_first_(k); r < end;) {
    prefetch_ahead(r, end);
    const int i = subject_(grp_rec_(r));
    const int base = first_(i) - 1, last = first_(i + 1) - 1;
    room.value.resize(static_cast<std::size_t>(last - base));
    for (int f = base + 1; f <= last; ++f)
      room.value.at(static_cast<std::size_t>(f - base - 1)) = value_(at(f, e));
    // The subject's first record whose value moved.
    int j0 = 0;
    for (; r < end && grp_rec_(r) <= last; ++r) {
      const int j = grp_rec_(r) - base;
      const double x = calibrated_value(
          nl_, [&](int l) { return room.coef.at(static_cast<std::size_t>(l - 1)); },
          [&](int l) {
            return l == 1 ? 1.0 : (l <= nex_ + 1 ? sur(i, j, l - 1) : cov(i, j, l - 1 - nex_));
          });
      double& po = room.value.at(static_cast<std::size_t>(j - 1));
      if (same(po, x)) continue;
      po = x;
      if (j0 == 0) j0 = j;
    }
    if (j0 == 0) continue;
    cumulative_records(
        total_, j0, last - base,
        [&](int j) { return room.value.at(static_cast<std::size_t>(j - 1)); },
        [&](int j, double x) {
          const int f = base + j;
          if (same(summary_(at(f, e)), x)) return;
          const int t1 = tag1_(f), t2 = tag2_(f);
          if (t1 != 0 || t2 != 0) changed(t1, t2, e, x);
        });
  }
}

}  // namespace zek
