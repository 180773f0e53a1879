#include "cox/risk_set_places.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "data_model/threads.hpp"
#include "data_model/writer.hpp"
#include "cox/failure_time_index.hpp"

namespace zek {

namespace {

// Records a thread should have before another one is started.
constexpr std::int64_t kRecordsPerThread = 1 << 16;

// The first failure time at or after `age`, nfa + 1 when there is none. tf(1..nfa) ascends.
int first_at_or_after(const variable& v, double age) {
  int lo = 1, hi = v.nfa + 1;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (v.tf(mid) < age) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The places of subjects first..last, each subject's counted as above. filled_by(t) holds the last
// subject found with a record at failure time t: a subject fills each place once, however many of
// its records share the age.
risk_set_places count_subjects(const variable& v, int first_subject, int last_subject,
                               const RecordArray<double, 2>& ages, const Array<int, 1>& records,
                               const Array<int, 1>* subject, Array<int, 1>& filled_by) {
  risk_set_places p;
  // The failure times at or before the exit of subject i are 1..last: the subjects come in exit
  // order, so `last` moves on over the failure times once.
  int last = 0;
  for (int i = first_subject; i <= last_subject; ++i) {
    const double exit = v.t_main(i);
    if (i == first_subject) last = first_at_or_after(v, exit) - 1;
    while (last < v.nfa && v.tf(last + 1) <= exit) ++last;
    while (last > 0 && !(v.tf(last) <= exit)) --last;
    const int first = first_at_or_after(v, v.age_main(i, 1));
    if (first > last) continue;
    const int s = subject ? (*subject)(i) : i;
    int filled = 0;
    // A subject's records usually follow the failure times one by one from its first.
    failure_time_cursor at_failure_time(first - 1);
    for (int k = 1; k <= records(s); ++k) {
      const int t = at_failure_time(v, ages(s, k));
      if (t < first || t > last || filled_by(t) == i) continue;  // t = 0: at no failure time
      filled_by(t) = i;
      ++filled;
    }
    const int n = last - first + 1;
    p.places += n;
    if (filled == n) continue;
    p.empty += n - filled;
    if (p.first_subject != 0) continue;
    p.first_subject = i;
    for (int t = first; t <= last; ++t)
      if (filled_by(t) != i) {
        p.first_time = v.tf(t);
        break;
      }
  }
  return p;
}

}  // namespace

risk_set_places count_risk_set_places(const variable& v, int nmax,
                                      const RecordArray<double, 2>& ages,
                                      const Array<int, 1>& records, const Array<int, 1>* subject) {
  risk_set_places p;
  if (nmax < 1 || v.nfa < 1) return p;
  require_ascending_failure_times(v, "places of the risk sets");
  // Each subject's places are its own: ranges of subjects go to the threads, and their counts are
  // added, and the first subject taken, in range order.
  const int ranges =
      threads_for(v.nthreads, ages.layout() ? ages.layout()->records() : 0, kRecordsPerThread);
  const auto range_first = [&](int q) {
    return static_cast<int>(std::int64_t{nmax} * q / ranges) + 1;
  };
  std::vector<risk_set_places> counts(static_cast<std::size_t>(ranges));
  parallel_for(ranges, 1, ranges, [&](int q_first, int q_last) {
    Array<int, 1> filled_by("filled_by");
    filled_by.allocate(std::int64_t{v.nfa});
    for (int q = q_first; q <= q_last; ++q) {
      filled_by.fill(0);
      counts[static_cast<std::size_t>(q - 1)] = count_subjects(
          v, range_first(q - 1), range_first(q) - 1, ages, records, subject, filled_by);
    }
  });
  for (const auto& c : counts) {
    p.places += c.places;
    p.empty += c.empty;
    if (p.first_subject == 0 && c.first_subject != 0) {
      p.first_subject = c.first_subject;
      p.first_time = c.first_time;
    }
  }
  return p;
}

risk_set_places count_risk_set_places(const variable& v, int nmax) {
  return count_risk_set_places(v, nmax, v.age_main, v.j_main, nullptr);
}

void warn_of_empty_risk_set_places(const variable& v, const risk_set_places& p) {
  if (p.empty == 0) return;
  const auto percent = [&](std::int64_t count) {
    char share[32];
    std::snprintf(share, sizeof share, "%.3g",
                  100.0 * static_cast<double>(count) / static_cast<double>(p.places));
    return std::string(share);
  };
  warn(std::to_string(p.empty) + " of the " + std::to_string(p.places) +
       " places in the risk sets (" + percent(p.empty) +
       " %) are empty: subjects under observation at a failure time (their first record at or "
       "before it, their exit at or after it) have no record at that age, and a subject enters a "
       "risk set only through a record whose age equals the failure time exactly. These subjects "
       "are missing from the risk sets they belong to, and the estimates rest on the " +
       percent(p.places - p.empty) + " % of places that remain; the first is subject " +
       std::to_string(v.sub_id_main(p.first_subject)) + " at failure time " +
       format_real(p.first_time) +
       ". Put every record's age on the grid of the failure times (whole years, for example).");
}

}  // namespace zek
