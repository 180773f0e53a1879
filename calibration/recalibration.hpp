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
// side, so that a window reads neighbouring storage; the regressors of each group's records are
// copied in the group's own order.
#include <cstdint>

#include "analysis/array.hpp"
#include "analysis/variable.hpp"
#include "calibration/calibrate.hpp"
#include "calibration/group_lookup.hpp"

namespace zek {

class incremental_recalibration {
 public:
  // Takes the main study as abmon_unfiltered_records and the analysis filter's rule see it: the
  // records of each group with their regressors, the flags, and the compacted position of every
  // record in the analysis. Nothing is calibrated yet.
  incremental_recalibration(const variable& v, const group_lookup& groups);

  // Records in the stream, and the stream position of record j of subject i (1-based).
  std::int64_t records() const { return nflat_; }
  std::int64_t position(int i, int j) const;
  // Compacted subject and record of stream record f; 0 for a record not in the analysis.
  int compacted_subject(std::int64_t f) const { return out_subject_(subject_(f)); }
  int compacted_record(std::int64_t f) const { return out_m_(f); }

  // The full calibration at a, with the values of abmon_calibrated_exposures(v, groups, a, po, ave,
  // out): out receives the compacted averages (0.0 elsewhere), nmain_new and j_main are recounted.
  // The point values and averages stay in the stream with a copy of a.
  void calibrate_all(variable& v, const Array<double, 3>& a, Array<double, 3>& out);

  // From the coefficients of the last calibration or update to a: for every group and exposure
  // whose coefficients differ in any bit, the calibrated values of the group's records, then the
  // window averages that read them. Lists every record in the analysis whose average of an
  // exposure changed in any bit (changes(), changed_record(q), changed_exposure(q), q = 1 ..
  // changes(); a record may be listed more than once).
  void update(const Array<double, 3>& a);
  std::int64_t changes() const { return nchanged_; }
  std::int64_t changed_record(std::int64_t q) const { return changed_f_(q); }
  int changed_exposure(std::int64_t q) const { return changed_e_(q); }

  // Writes the averages of the records in the analysis to their compacted places in out, as
  // calibrate_all leaves them; the other elements of out are not touched.
  void write_compacted(Array<double, 3>& out) const;

  // The point value and average of stream record f, exposure e.
  double point_value(std::int64_t f, int e) const { return po_(f, e); }
  double average(std::int64_t f, int e) const { return ave_(f, e); }

 private:
  void require_shape(const Array<double, 3>& a) const;
  void calibrate_group(int k, int e);
  void grow_changes();
  double recomputed_average(std::int64_t f, int e) const;

  int nex_ = 0, ncov_ = 0, nl_ = 0, ngrp_ = 0, nmain_ = 0, b_ = 1, w_ = 1, nout_ = 0;
  std::int64_t nflat_ = 0;
  bool calibrated_ = false;
  Array<double, 3> a_{"recalibration_coefficients"};
  // The stream: subject i's records at first_(i) .. first_(i) + nrec(i) - 1; each record's
  // subject, record number and flag.
  Array<std::int64_t, 1> first_{"stream_first"};
  Array<int, 1> subject_{"stream_subject"}, record_{"stream_record"};
  Array<std::uint8_t, 1> flagged_{"stream_flagged"};
  Array<double, 2> po_{"stream_po"}, ave_{"stream_ave"};  // (record, exposure)
  // The calibrated records of group k at grp_first_(k) .. grp_first_(k + 1) - 1, in stream order:
  // their stream positions and their regressors (surrogates, then covariates 1..ncov).
  Array<std::int64_t, 1> grp_first_{"group_first"}, grp_rec_{"group_record"};
  Array<double, 2> grp_w_{"group_regressors"};
  // Compacted subject of each subject, compacted record of each stream record (0 outside the
  // analysis).
  Array<int, 1> out_subject_{"compacted_subject"}, out_m_{"stream_compacted_record"};
  Array<int, 1> moved_{"group_moved"};
  // The changes of the last update.
  std::int64_t nchanged_ = 0;
  Array<std::int64_t, 1> changed_f_{"changed_record"};
  Array<int, 1> changed_e_{"changed_exposure"};
};

}  // namespace zek
