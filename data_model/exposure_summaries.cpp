/*
 * Turns each subject's exposure records into summaries along that subject's own record sequence:
 * lagged window averages, cumulative averages or totals, and twelve-record means. The routines
 * read zp and write zs, which must already be allocated, and reject shared storage before the
 * first write. Subjects never mix, which lets the window average split them among threads.
 */
#include "data_model/exposure_summaries.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "data_model/threads.hpp"

namespace zek {

namespace {

// Sharing would corrupt results: the mean at record j + 1 still reads the input of record j, which
// an overwritten array would have replaced by its summary.
void require_distinct(const RecordArray<double, 3>& zp, const RecordArray<double, 3>& zs,
                      const char* routine) {
  if (&zp == &zs || zs.shares_with(zp))
    fail(std::string(routine) + ": the summary cannot be written over its own input array");
}

void cumulative(const variable& v, const RecordArray<double, 3>& zp, RecordArray<double, 3>& zs,
                bool total) {
  for (int k = 1; k <= v.nex; ++k)
    for (int i = 1; i <= v.nmain; ++i)
      cumulative_records(
          total, 1, v.j_main(i), [&](int j) { return zp(i, j, k); },
          [&](int j, double x) { zs(i, j, k) = x; });
}

}  // namespace

void cal_abmon_ave(const variable& v, int b, int a, const RecordArray<double, 3>& zp,
                   RecordArray<double, 3>& zs, const Array<int, 1>& jlim) {
  require_distinct(zp, zs, "cal_abmon_ave");
  // A window may only look back: one ending after the current record would take later records of
  // the subject, or slots beyond its last record.
  if (b < 1)
    fail("window average: its end lag month1 = " + std::to_string(b) + " must be at least 1");
  // Every record's average is computed on its own: subject by subject, record by record walks
  // the record arrays in storage order, ranges of subjects on the run's threads.
  std::int64_t records = 0;
  // The thread count follows the records to process, not the subjects, whose record counts can
  // differ widely.
  for (int i = 1; i <= v.nmain; ++i) records += jlim(i);
  constexpr std::int64_t kRecordsPerThread = 16384;
  parallel_for(threads_for(v.nthreads, records, kRecordsPerThread), 1, v.nmain,
               [&](int i_first, int i_last) {
                 for (int i = i_first; i <= i_last; ++i)
                   for (int j = 1; j <= jlim(i); ++j)
                     for (int k = 1; k <= v.nex; ++k) {
                       // Too early for the lag: with b = 3, records 1 and 2 keep their own
                       // exposure, and averaging starts at record 3.
                       if (j < b) {
                         zs(i, j, k) = zp(i, j, k);
                         continue;
                       }
                       zs(i, j, k) = window_average(
                           b, a, j, [&](int m) { return v.missing(i, m) != 0; },
                           [&](int m) { return zp(i, m, k); });
                     }
               });
}

void cal_cum_ave(const variable& v, const RecordArray<double, 3>& zp, RecordArray<double, 3>& zs) {
  require_distinct(zp, zs, "cal_cum_ave");
  cumulative(v, zp, zs, false);
}

void cal_cum_tot(const variable& v, const RecordArray<double, 3>& zp, RecordArray<double, 3>& zs) {
  require_distinct(zp, zs, "cal_cum_tot");
  cumulative(v, zp, zs, true);
}

void cumulative_summary(const variable& v, const RecordArray<double, 3>& zp,
                        RecordArray<double, 3>& zs) {
  // The run's istype picks total or average here, so callers need not test it.
  if (cumulative_total(v.istype)) {
    cal_cum_tot(v, zp, zs);
  } else {
    cal_cum_ave(v, zp, zs);
  }
}

void cal_12mon_ave(const variable& v, const RecordArray<double, 3>& zp,
                   RecordArray<double, 3>& zs) {
  require_distinct(zp, zs, "cal_12mon_ave");
  constexpr int kWindow = 12;
  for (int k = 1; k <= v.nex; ++k)
    for (int i = 1; i <= v.nmain; ++i)
      for (int j = 1; j <= v.j_main(i); ++j) {
        // The window is cut at the first record and the divisor follows: record 5 averages 1..5
        // over 5, record 15 averages 4..15 over 12. A mean that is not finite ends the run.
        const int first = j < kWindow ? 1 : j - kWindow + 1;
        double s = 0.0;
        for (int m = first; m <= j; ++m) s += zp(i, m, k);
        zs(i, j, k) = checked(s / static_cast<double>(j - first + 1), "the twelve-record mean");
      }
}

}  // namespace zek
