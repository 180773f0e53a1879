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
// averages read them), its place in the analysis and two numbers of the caller's, in one stream
// in (subject, record) order, and each group's records with their subjects. The stream holds the
// records of the subjects in the analysis alone: no average of another subject's reaches it. The
// regressors are read where the data model holds them.
//
// A group's records lie one or a few per subject across the whole stream, so an update is bound by
// the memory it reaches, not by its arithmetic: it walks the group's records in their order, asking
// early for the storage of the records some entries ahead (first their subjects' places, then,
// once those have arrived, their values and regressors), and hands the recomputed averages over in
// batches through a callback the compiler inlines.
#include <array>
#include <cstdint>
#include <vector>

#include "data_model/array.hpp"
#include "data_model/threads.hpp"
#include "data_model/variable.hpp"
#include "calibration/calibrate.hpp"
#include "calibration/group_lookup.hpp"
#include "calibration/recalibration_coefficients.hpp"

namespace zek::abmon {

class incremental_recalibration {
 public:
  // Takes the main study as unfiltered_records and the analysis filter's rule see it: the
  // records with their flags, the records of each group, and the compacted position of every
  // record in the analysis. Reads the regressors of unfiltered_records(v) at every calibration,
  // so v must outlive it with those arrays unchanged. Nothing is calibrated yet.
  // `batch`: the averages an update computes before it hands them over (at least a subject's
  // records whatever is given; a small batch cuts every group into many).
  // An update walks a group on the run's threads (v.nthreads) when the group has at least
  // `records_per_thread` records for each thread: in rounds of a part of about that many records
  // per thread. A full calibration, and the averages of every record, go to the threads when
  // there are as many records for each.
  static constexpr int kDefaultBatch = 4096;
  static constexpr int kRecordsPerThread = 4096;
  incremental_recalibration(const variable& v, const group_lookup& groups,
                            int batch = kDefaultBatch, int records_per_thread = kRecordsPerThread);

  // Records in the stream, and the stream position of record j of subject i (a subject in the
  // analysis).
  int records() const { return nflat_; }
  int position(int i, int j) const;
  // Compacted subject of subject i, compacted subject and record of stream record f; 0 for a
  // subject or record not in the analysis. (Off the updates' path: the subject of a stream record
  // is searched for.)
  int compacted_subject_of(int i) const { return out_subject_(i); }
  int compacted_subject(int f) const;
  int compacted_record(int f) const;

  // The full calibration at a, with the values of calibrated_exposures(v, groups, a, po, ave,
  // out): out, created over the layout of age_main (the analysis filter's), receives the
  // compacted averages (0.0 elsewhere), nmain_new and j_main are recounted.
  // The calibrated values stay in the stream with a copy of a.
  void calibrate_all(variable& v, const Array<double, 3>& a, RecordArray<double, 3>& out);

  // Two numbers of the caller's own for stream record f, handed over with its averages (0 until
  // set). Records tagged with a second number 0 and a first not negative may be tagged on several
  // threads at once (each its own records); the others one at a time.
  void tag(int f, int first, int second);

  // From the coefficients of the last calibration or update to a: for every group and exposure
  // whose coefficients differ in any bit, the calibrated values of the group's records, then the
  // window averages that read them. Every tagged record (a tag not 0) in the analysis whose average
  // of an exposure was recomputed goes to changed(first, second, e, x) with its two tags, the
  // exposure and the average, which so receives at least every average that changed in any bit (a
  // record may go more than once, the last time with its value).
  template <class Sink>
  void update(const Array<double, 3>& a, Sink&& changed) {
    update(a, changed, [](int, int) {});
  }
  // The same, telling coming(first, second) the tags of the averages some entries before they go
  // to `changed`, so that the caller can ask early for the memory they will reach.
  template <class Sink, class Coming>
  void update(const Array<double, 3>& a, Sink&& changed, Coming&& coming);

  // The averages an update to a would recompute where a differs from the coefficients of the last
  // calibration or update in those of group k and exposure e alone, computed beside the stream,
  // which stays as it is: each goes to changed(first, second, e, x) as update would hand it over.
  // Several branches, each with its own room, may be walked at once. Stops the run when a differs
  // from the last coefficients anywhere else, or the last calibration or update did not finish.
  class branch_room;
  template <class Sink>
  void branch(const Array<double, 3>& a, int k, int e, branch_room& room, Sink&& changed) const;
  // The branches at a[0], a[1], ... (at most kLanes, each as branch takes its a) in one walk of
  // the group's records, which they share: lane q's averages go to changed(q, first, second, e,
  // x), each lane's in the order branch hands them over.
  static constexpr int kLanes = 4;
  template <class Sink>
  void branch_lanes(const std::vector<const Array<double, 3>*>& a, int k, int e, branch_room& room,
                    Sink&& changed) const;

  // Writes the averages of the records in the analysis to their compacted places in out, as
  // calibrate_all leaves them; the other elements of out are not touched.
  void write_compacted(RecordArray<double, 3>& out) const;

  // The calibrated value and window average of stream record f, exposure e.
  double point_value(int f, int e) const { return value_(e, f); }
  double average(int f, int e) const;

 private:
  // Rows of info_: the record's compacted record (kFlagged for a record flagged missing, 0 for
  // another record outside the analysis), the caller's tags: the first itself when the second is
  // 0 and the first not negative, else -q for pair q of tag_pairs_. The score derivative's second
  // tag (the event) is 0 on all but about one record a subject, so one row holds what two would,
  // and the stream costs what it did before the tags came.
  static constexpr int kOut = 1, kTag = 2, kInfo = 2;
  static constexpr int kFlagged = -1;

  // Averages recomputed by a walk: n of them, each with its record's two tags.
  struct average_batch {
    int n = 0;
    Array<int, 2> tag{"changed_tags"};
    Array<double, 1> value{"changed_averages"};
    // Room for at least `averages` of them.
    void reserve(std::int64_t averages);
  };

  int subject_of(int f) const;
  // The coefficients of group k and exposure e, l = 1..nl, in col_.
  const double* load_coefficients(int k, int e);
  // From group record r on, before group record `end` (the first record of a subject of r's group,
  // or the group's end), the calibrated values of exposure e at the coefficients
  // coef(0..nl-1), subject by subject, and with `averages` the averages that read them, while the
  // averages of the next subject fit `out` (the tagged averages in the analysis go to it). Returns
  // the group record to go on from. Writes only the values of the subjects it walks, and reads
  // only theirs: walks of different subjects may run at once.
  int recalibrate_part(int e, int r, int end, const double* coef, bool averages,
                       average_batch& out);
  // One round of a walk with its averages on `threads` threads, from group record r (the first of
  // a subject) on, before `end` (the group's end): a part of whole subjects for each thread, part p
  // (1..the count returned) with its averages in parts_[p - 1]. r moves to where the next round
  // begins.
  int recalibrate_round(int e, int& r, int end, const double* coef, int threads);
  // The stream records lo..hi whose averages read group records f0..f_last (ascending) of the
  // subject whose records are base + 1..last, with the window's lags month1 = b and month = w.
  struct stream_span {
    std::int64_t lo = 0, hi = 0;
  };
  static stream_span averages_reading(int f0, int f_last, int base, int last, int b, int w);
  // The averages a walk of group records from..to-1 (whole subjects) recomputes at most.
  std::int64_t averages_room(int from, int to) const;
  template <class Sink, class Coming>
  static void hand_over(const average_batch& b, int e, Sink& changed, Coming& coming);
  // What a walk of group records reaches some entries after group record r, asked for early; the
  // calibrated value of record j of subject i at coefficients coef(0..nl-1); the caller's two
  // numbers of a record whose tag is t.
  void prefetch_walk(int r, int end) const;
  double calibrate_record(const double* coef, int i, int j) const;
  std::array<int, 2> tags_of(int t) const;
  // The walk of branch_lanes, each average of lane q to emit(sink, q, first, second, x) as it is
  // computed.
  using average_emitter = void (*)(void* sink, int lane, int first, int second, double x);
  void branch_walk(const std::vector<const Array<double, 3>*>& a, int k, int e, branch_room& room,
                   average_emitter emit, void* sink) const;
  // The window average of exposure e of stream record f, whose subject's records begin after
  // stream position base.
  double recomputed_average(int f, int base, int e) const;
  static double stream_average(const double* value, const int* flags, int nex, int b, int w, int g,
                               int base);

  const record_source src_;
  int nex_ = 0, ncov_ = 0, nl_ = 0, ngrp_ = 0, nmain_ = 0, b_ = 1, w_ = 1, nout_ = 0;
  int nflat_ = 0;
  recalibration_coefficients coef_;
  // Subject i's records at first_(i) .. first_(i + 1) - 1.
  Array<int, 1> first_{"stream_first"};
  Array<int, 2> info_{"stream_info"};
  // The tags of records tagged with a pair: pair q at 2q - 1 (first) and 2q (second).
  std::vector<int> tag_pairs_;
  // Per stream record: the calibrated values of exposures 1..nex (0.0 where not calibrated).
  Array<double, 2> value_{"stream_values"};
  // The calibrated records of group k at grp_first_(k) .. grp_first_(k + 1) - 1, in stream order,
  // and the subject of each.
  Array<int, 1> grp_first_{"group_first"}, grp_rec_{"group_record"}, grp_subject_{"group_subject"};
  // Compacted subject of each subject (0 outside the analysis).
  Array<int, 1> out_subject_{"compacted_subject"};
  // The coefficients of the group and exposure being recalibrated, l = 1..nl.
  Array<double, 1> col_{"coefficient_column"};
  // The averages of a walk on one thread, a batch at a time; those of each part of a round of a
  // walk on several, and where each part begins among the group's records.
  average_batch batch_;
  int threads_ = 1, records_per_thread_ = kRecordsPerThread;
  std::vector<average_batch> parts_;
  std::vector<int> part_first_;
};

class incremental_recalibration::branch_room {
  friend class incremental_recalibration;
  // The walked subject's values of the exposure in each lane, record j of lane q at
  // q (records) + j - 1; the group's coefficients of each lane, l of lane q at q nl + l - 1.
  std::vector<double> value_, coef_;
  std::vector<const Array<double, 3>*> one_;
};

template <class Sink>
void incremental_recalibration::branch(const Array<double, 3>& a, int k, int e, branch_room& room,
                                       Sink&& changed) const {
  struct bound {
    Sink& changed;
    int e;
  } b{changed, e};
  room.one_.assign(1, &a);
  branch_walk(
      room.one_, k, e, room,
      [](void* p, int, int first, int second, double x) {
        bound& to = *static_cast<bound*>(p);
        to.changed(first, second, to.e, x);
      },
      &b);
}

template <class Sink>
void incremental_recalibration::branch_lanes(const std::vector<const Array<double, 3>*>& a, int k,
                                             int e, branch_room& room, Sink&& changed) const {
  struct bound {
    Sink& changed;
    int e;
  } b{changed, e};
  branch_walk(
      a, k, e, room,
      [](void* p, int lane, int first, int second, double x) {
        bound& to = *static_cast<bound*>(p);
        to.changed(lane, first, second, to.e, x);
      },
      &b);
}

template <class Sink, class Coming>
void incremental_recalibration::hand_over(const average_batch& b, int e, Sink& changed,
                                          Coming& coming) {
  constexpr int kComing = 8;
  for (int c = 1; c <= b.n; ++c) {
    if (c + kComing <= b.n) coming(b.tag(1, c + kComing), b.tag(2, c + kComing));
    changed(b.tag(1, c), b.tag(2, c), e, b.value(c));
  }
}

template <class Sink, class Coming>
void incremental_recalibration::update(const Array<double, 3>& a, Sink&& changed, Coming&& coming) {
  coef_.begin_update(a);
  // The caller's callback runs on each batch once its averages are computed, on this thread: it
  // writes nothing the recalibration reads, so the averages and their order are those of a walk
  // that handed each over at once. A walk in parts hands the parts over in the group's order,
  // which is the walk's.
  for (int e = 1; e <= nex_; ++e)
    for (int k = 1; k <= ngrp_; ++k) {
      if (!coef_.take(a, k, e)) continue;
      const double* const coef = load_coefficients(k, e);
      const int first = grp_first_(k), end = grp_first_(k + 1);
      if (const int threads = threads_for(threads_, end - first, records_per_thread_);
          threads > 1) {
        for (int r = first; r < end;) {
          const int parts = recalibrate_round(e, r, end, coef, threads);
          for (int p = 1; p <= parts; ++p)
            hand_over(parts_.at(static_cast<std::size_t>(p - 1)), e, changed, coming);
        }
        continue;
      }
      for (int r = first; r < end;) {
        r = recalibrate_part(e, r, end, coef, true, batch_);
        hand_over(batch_, e, changed, coming);
      }
    }
  coef_.finish();
}

}  // namespace zek::abmon
