#pragma once
// Exposure summaries: each turns per-record values zp(subject, record, exposure) into per-record
// summaries of the subject's history, written into zs (a different array, created by the caller
// with room for the records), for subjects 1..nmain and exposures 1..nex. Elements beyond a
// subject's record count are left as they were; nothing else is changed.
#include "data_model/array.hpp"
#include "data_model/record_array.hpp"
#include "data_model/variable.hpp"

namespace zek {

// Window average: record j averages records j-a+1 (at least 1) to j-b+1 of its subject, counting
// only records whose `missing` flag is 0 (a flagged record adds neither to the sum nor to the
// count); a window without such a record gives 0.0, and a record j < b keeps its own value.
// Subject i has jlim(i) records. Callers pass b = month1 and a = month.
void cal_abmon_ave(const variable& v, int b, int a, const RecordArray<double, 3>& zp,
                   RecordArray<double, 3>& zs, const Array<int, 1>& jlim);

// The records lo..hi of its subject that the window of record j >= b averages.
struct record_window {
  int lo = 1, hi = 0;
};
inline record_window window_of(int b, int a, int j) {
  return {j >= a ? j - a + 1 : 1, j - b + 1};
}

// The window average of record j >= b of a subject: the one expression cal_abmon_ave evaluates,
// for callers that recompute single records from storage of their own. flagged(m) tells whether
// record m of the subject is flagged missing, value(m) gives its value.
template <class Flagged, class Value>
inline double window_average(int b, int a, int j, const Flagged& flagged, const Value& value) {
  const auto [lo, hi] = window_of(b, a, j);
  // A fresh sum per record, in record order: a sliding sum would round differently.
  double s = 0.0;
  int c = 0;
  for (int m = lo; m <= hi; ++m)
    if (!flagged(m)) {
      s += value(m);
      ++c;
    }
  return c != 0 ? checked(s / static_cast<double>(c), "the window average") : 0.0;
}

// Whether record j of a subject has an exposure for the window average to summarise: a record
// j < b has its own value; a later one needs a record of its window that is not flagged missing.
// Without one its average is the 0.0 of an empty window, which no record measured: such a record
// has no exposure, as a record flagged missing has none.
template <class Flagged>
inline bool window_holds_exposure(int b, int a, int j, const Flagged& flagged) {
  if (j < b) return true;
  const auto [lo, hi] = window_of(b, a, j);
  for (int m = lo; m <= hi; ++m)
    if (!flagged(m)) return true;
  return false;
}

// The cumulative summaries of one subject's records from..n: record j's is the sum of
// value(1..j), accumulated from 0.0 in record order, itself (total) or divided by j (average),
// handed to store(j, summary). The one expression of cal_cum_tot and cal_cum_ave (from = 1), for
// callers that recompute the later records of single subjects from storage of their own.
template <class Value, class Store>
inline void cumulative_records(bool total, int from, int n, const Value& value,
                               const Store& store) {
  // One running sum adds the same values in the same order as a fresh sum per record, and the
  // records before `from` add to it as they do when their own summaries are formed.
  double s = 0.0;
  for (int j = 1; j < from && j <= n; ++j) s += value(j);
  for (int j = from < 1 ? 1 : from; j <= n; ++j) {
    s += value(j);
    store(j, checked(total ? s : s / static_cast<double>(j), "the cumulative exposure summary"));
  }
}

// The summary a run takes: the cumulative total when istype is 3, the average for any other value.
inline bool cumulative_total(int istype) {
  return istype == 3;
}

// Cumulative average over records 1..j of the subject (j_main(i) records).
void cal_cum_ave(const variable& v, const RecordArray<double, 3>& zp, RecordArray<double, 3>& zs);

// Cumulative total over records 1..j of the subject (j_main(i) records).
void cal_cum_tot(const variable& v, const RecordArray<double, 3>& zp, RecordArray<double, 3>& zs);

// The cumulative summary a run takes: the total when istype is 3, the average for any other value.
void cumulative_summary(const variable& v, const RecordArray<double, 3>& zp,
                        RecordArray<double, 3>& zs);

// Trailing mean of at most twelve records: record j averages records max(1, j - 11)..j of its
// subject, a fresh sum in record order per record. No run selects it.
void cal_12mon_ave(const variable& v, const RecordArray<double, 3>& zp, RecordArray<double, 3>& zs);

}  // namespace zek
