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
// What it keeps is what the data model does not hold: each record's calibrated values (the window
// averages read them), its subject, its place in the analysis and, once the caller sets any, one
// number of the caller's, in one stream in (subject, record) order, and each group's records. The regressors are read where
// the data model holds them, and the window averages are handed to the caller as they are
// recomputed, without a copy of their own.
#include <cstdint>
#include <functional>

#include "analysis/array.hpp"
#include "analysis/variable.hpp"
#include "calibration/calibrate.hpp"
#include "calibration/group_lookup.hpp"

namespace zek::abmon {

class incremental_recalibration {
 public:
  // Takes the main study as unfiltered_records and the analysis filter's rule see it: the
  // records with their flags, the records of each group, and the compacted position of every
  // record in the analysis. Reads the regressors of unfiltered_records(v) at every calibration,
  // so v must outlive it with those arrays unchanged. Nothing is calibrated yet.
  incremental_recalibration(const variable& v, const group_lookup& groups);

  // Records in the stream, and the stream position of record j of subject i.
  int records() const { return nflat_; }
  int position(int i, int j) const;
  // Compacted subject of subject i, compacted subject and record of stream record f; 0 for a
  // subject or record not in the analysis.
  int compacted_subject_of(int i) const { return out_subject_(i); }
  int compacted_subject(int f) const;
  int compacted_record(int f) const;

  // The full calibration at a, with the values of calibrated_exposures(v, groups, a, po, ave,
  // out): out, created over the layout of age_main (the analysis filter's), receives the
  // compacted averages (0.0 elsewhere), nmain_new and j_main are recounted.
  // The calibrated values stay in the stream with a copy of a.
  void calibrate_all(variable& v, const Array<double, 3>& a, RecordArray<double, 3>& out);

  // A number of the caller's own for stream record f, handed over with its averages (0 until set).
  // The tags take storage from the first one set on: a caller that finds what it needs from the
  // compacted subject and record sets none.
  void tag(int f, int number) {
    if (tag_.size() == 0) tag_.allocate(std::int64_t{nflat_});
    tag_(f) = number;
  }

  // Receives the window average x of exposure e of a record in the analysis: its compacted
  // subject n and record m, and its tag.
  using change_sink = std::function<void(int n, int m, int tag, int e, double x)>;

  // From the coefficients of the last calibration or update to a: for every group and exposure
  // whose coefficients differ in any bit, the calibrated values of the group's records, then the
  // window averages that read them. Every record in the analysis whose average of an exposure was
  // recomputed goes to `changed`, which so receives at least every average that changed in any bit
  // (a record may go more than once, the last time with its value).
  void update(const Array<double, 3>& a, const change_sink& changed);

  // Writes the averages of the records in the analysis to their compacted places in out, as
  // calibrate_all leaves them; the other elements of out are not touched.
  void write_compacted(RecordArray<double, 3>& out) const;

  // The calibrated value and window average of stream record f, exposure e.
  double point_value(int f, int e) const { return value_(e, f); }
  double average(int f, int e) const;

 private:
  // Rows of info_: the record's subject, its compacted record (kFlagged for a record flagged
  // missing, 0 for another record outside the analysis).
  static constexpr int kSubject = 1, kOut = 2, kInfo = 2;
  static constexpr int kFlagged = -1;

  void require_shape(const Array<double, 3>& a) const;
  void calibrate_entry(int k, int e, int f, int i, int j);
  void recalibrate_group(int k, int e, const change_sink& changed);
  // The window average of exposure e of stream record f, whose subject's records begin after
  // stream position base.
  double recomputed_average(int f, int base, int e) const;

  const record_source src_;
  int nex_ = 0, ncov_ = 0, nl_ = 0, ngrp_ = 0, nmain_ = 0, b_ = 1, w_ = 1, nout_ = 0;
  int nflat_ = 0;
  bool calibrated_ = false;
  Array<double, 3> a_{"recalibration_coefficients"};
  // Subject i's records at first_(i) .. first_(i + 1) - 1.
  Array<int, 1> first_{"stream_first"};
  Array<int, 2> info_{"stream_info"};
  // The caller's tag of each stream record, once one is set.
  Array<int, 1> tag_{"stream_tag"};
  // Per stream record: the calibrated values of exposures 1..nex (0.0 where not calibrated).
  Array<double, 2> value_{"stream_values"};
  // The calibrated records of group k at grp_first_(k) .. grp_first_(k + 1) - 1, in stream order.
  Array<int, 1> grp_first_{"group_first"}, grp_rec_{"group_record"};
  // Compacted subject of each subject (0 outside the analysis).
  Array<int, 1> out_subject_{"compacted_subject"};
};

}  // namespace zek::abmon
