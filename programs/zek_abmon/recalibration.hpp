#pragma once
// zek_abmon's calibrated exposures at a sequence of coefficient arrays that differ from one to the
// next in a few coefficients, as the forward differences of the score derivative visit them.
//
// A coefficient of group k and exposure e enters only the calibrated value of exposure e of the
// records of group k; that value enters only the window averages of the records whose window holds
// it, and each of those only its own compacted position. So after a full calibration, each later
// array needs only those values recomputed, each by the expression a full calibration uses
// (calibrated_value, window_average): every value recomputed gets the bits a full calibration would
// give it, and every value not recomputed has them already because nothing it is computed from
// changed.
//
// The records are kept as one stream in (subject, record) order, each subject's records side by
// side with everything a recalibration reads or writes of them, so that a group's records and
// the windows around them are a few neighbouring stretches of storage per subject.
#include <cstdint>

#include "analysis/array.hpp"
#include "analysis/variable.hpp"
#include "calibration/calibrate.hpp"
#include "calibration/group_lookup.hpp"

namespace zek::abmon {

class incremental_recalibration {
 public:
  // Takes the main study as unfiltered_records and the analysis filter's rule see it: the
  // records with their regressors and flags, the records of each group, and the compacted
  // position of every record in the analysis. Nothing is calibrated yet.
  incremental_recalibration(const variable& v, const group_lookup& groups);

  // Records in the stream, and the stream position of record j of subject i.
  int records() const { return nflat_; }
  int position(int i, int j) const;
  // Compacted subject of subject i, compacted subject and record of stream record f; 0 for a
  // subject or record not in the analysis.
  int compacted_subject_of(int i) const { return out_subject_(i); }
  int compacted_subject(int f) const;
  int compacted_record(int f) const { return info_(kOut, f); }

  // The full calibration at a, with the values of calibrated_exposures(v, groups, a, po, ave,
  // out): out, created over the layout of age_main (the analysis filter's), receives the
  // compacted averages (0.0 elsewhere), nmain_new and j_main are recounted.
  // The point values and averages stay in the stream with a copy of a.
  void calibrate_all(variable& v, const Array<double, 3>& a, RecordArray<double, 3>& out);

  // Two numbers of the caller's own for stream record f, listed with its changes (0 until set).
  void tag(int f, int first, int second) {
    info_(kTag, f) = first;
    info_(kTag + 1, f) = second;
  }

  // From the coefficients of the last calibration or update to a: for every group and exposure
  // whose coefficients differ in any bit, the calibrated values of the group's records, then the
  // window averages that read them. Lists every record in the analysis whose average of an
  // exposure changed in any bit, with the new average and the record's tags (q = 1 .. changes();
  // a record may be listed more than once, its last entry holding its value).
  void update(const Array<double, 3>& a);
  int changes() const { return nchanged_; }
  int changed_record(int q) const { return changed_(1, q); }
  int changed_exposure(int q) const { return changed_(2, q); }
  int changed_tag(int q, int which) const { return changed_(2 + which, q); }
  double changed_value(int q) const { return changed_x_(q); }

  // Writes the averages of the records in the analysis to their compacted places in out, as
  // calibrate_all leaves them; the other elements of out are not touched.
  void write_compacted(RecordArray<double, 3>& out) const;

  // The point value and average of stream record f, exposure e.
  double point_value(int f, int e) const { return stream_(e, f); }
  double average(int f, int e) const { return stream_(nex_ + e, f); }

 private:
  // Rows of info_: the record's number within its subject, its missing flag, its compacted record
  // (0 outside the analysis), the stream position of its subject's last record, its two tags.
  static constexpr int kRecord = 1, kFlagged = 2, kOut = 3, kLast = 4, kTag = 5, kInfo = 6;

  void require_shape(const Array<double, 3>& a) const;
  void calibrate_entry(int k, int e, int r);
  void recalibrate_group(int k, int e);
  double recomputed_average(int f, int e) const;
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

  int nex_ = 0, ncov_ = 0, nl_ = 0, ngrp_ = 0, nmain_ = 0, b_ = 1, w_ = 1, nout_ = 0;
  int nflat_ = 0;
  bool calibrated_ = false;
  Array<double, 3> a_{"recalibration_coefficients"};
  // Subject i's records at first_(i) .. first_(i + 1) - 1.
  Array<int, 1> first_{"stream_first"};
  Array<int, 2> info_{"stream_info"};
  // Per stream record: point values of exposures 1..nex, then averages of exposures 1..nex.
  Array<double, 2> stream_{"stream_values"};
  // The calibrated records of group k at grp_first_(k) .. grp_first_(k + 1) - 1, in stream order,
  // with their regressors 2..nl (surrogates, then covariates 1..ncov; the first regressor is 1).
  Array<int, 1> grp_first_{"group_first"}, grp_rec_{"group_record"};
  Array<double, 2> grp_w_{"group_regressors"};
  // Compacted subject of each subject (0 outside the analysis).
  Array<int, 1> out_subject_{"compacted_subject"};
  // The changes of the last update.
  int nchanged_ = 0;
  Array<int, 2> changed_{"changes"};  // record, exposure, tags
  Array<double, 1> changed_x_{"changed_value"};
};

}  // namespace zek::abmon
