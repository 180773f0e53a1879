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
// cumulative_records): a subject's summaries are summed afresh from its first record, adding the
// same values in the same order, so every value recomputed gets the bits a full calibration would
// give it, and every value not recomputed has them already because nothing it is computed from
// changed.
//
// The records are kept as one stream in (subject, record) order, each subject's records side by
// side with their values and summaries, so that the records a group reaches are a few short
// stretches of storage per subject.
#include <cstdint>

#include "analysis/array.hpp"
#include "analysis/variable.hpp"
#include "calibration/calibrate.hpp"
#include "calibration/group_lookup.hpp"

namespace zek {

class incremental_cumulative_recalibration {
 public:
  // Takes the records of `records` (their regressors, which of them are calibrated and the groups
  // of those) and the summary the run takes (istype of v); the records' arrays are not read
  // afterwards. Nothing is calibrated yet.
  incremental_cumulative_recalibration(const variable& v, const group_lookup& groups,
                                       const record_source& records);

  // Records in the stream, and the stream position of record j of subject i.
  int records() const { return nflat_; }
  int position(int i, int j) const;

  // The full calibration at a: the values calibrated_cumulative_exposures(v, groups, a, records,
  // po, out) gives, kept in the stream with a copy of a.
  void calibrate_all(const Array<double, 3>& a);

  // Two numbers of the caller's own for stream record f, listed with its changes (0 until set).
  void tag(int f, int first, int second) {
    info_(kTag, f) = first;
    info_(kTag + 1, f) = second;
  }

  // From the coefficients of the last calibration or update to a: for every group and exposure
  // whose coefficients differ in any bit, the calibrated values of the group's records, then the
  // summaries of their subjects. Lists every tagged record (a tag not 0) whose summary of an
  // exposure changed in any bit, with the new summary and the record's tags (q = 1 .. changes();
  // a record may be listed more than once, its last entry holding its value).
  void update(const Array<double, 3>& a);
  int changes() const { return nchanged_; }
  int changed_record(int q) const { return changed_(1, q); }
  int changed_exposure(int q) const { return changed_(2, q); }
  int changed_tag(int q, int which) const { return changed_(2 + which, q); }
  double changed_value(int q) const { return changed_x_(q); }

  // out filled with 0.0, then the summary of every record at its place (i, j, e): what a work
  // array allocated afresh holds once calibrated_cumulative_exposures has written it.
  void write_summaries(Array<double, 3>& out) const;

  // The calibrated (or kept) value and the summary of stream record f, exposure e.
  double point_value(int f, int e) const { return stream_(e, f); }
  double summary(int f, int e) const { return stream_(nex_ + e, f); }

 private:
  // Rows of info_: the record's number within its subject, the stream position of its subject's
  // last record, its two tags.
  static constexpr int kRecord = 1, kLast = 2, kTag = 3, kInfo = 4;

  void require_shape(const Array<double, 3>& a) const;
  void calibrate_entry(int k, int e, int r);
  void recalibrate_group(int k, int e);
  // The summaries of exposure e of the subject whose records are at first..last; with `listing`,
  // the tagged records whose summary changed are listed.
  void summarise_subject(int first, int last, int e, bool listing);
  void note_change(int f, int e, double x) {
    if (nchanged_ == changed_x_.extent()) grow_changes();
    ++nchanged_;
    changed_(1, nchanged_) = f;
    changed_(2, nchanged_) = e;
    changed_(3, nchanged_) = info_(kTag, f);
    changed_(4, nchanged_) = info_(kTag + 1, f);
    changed_x_(nchanged_) = x;
  }
  void grow_changes();

  int nex_ = 0, ncov_ = 0, nl_ = 0, ngrp_ = 0, nsub_ = 0, nflat_ = 0;
  bool total_ = false;
  bool calibrated_ = false;
  Array<double, 3> a_{"recalibration_coefficients"};
  // Subject i's records at first_(i) .. first_(i + 1) - 1.
  Array<int, 1> first_{"stream_first"};
  Array<int, 2> info_{"stream_info"};
  // Per stream record: values of exposures 1..nex (calibrated, or kept as the record's own), then
  // summaries of exposures 1..nex.
  Array<double, 2> stream_{"stream_values"};
  // The calibrated records of group k at grp_first_(k) .. grp_first_(k + 1) - 1, in stream order,
  // with their regressors 2..nl (surrogates, then covariates 1..ncov; the first regressor is 1).
  Array<int, 1> grp_first_{"group_first"}, grp_rec_{"group_record"};
  Array<double, 2> grp_w_{"group_regressors"};
  // The changes of the last update.
  int nchanged_ = 0;
  Array<int, 2> changed_{"changes"};  // record, exposure, tags
  Array<double, 1> changed_x_{"changed_value"};
};

}  // namespace zek
