#include "programs/zek_abmon/analysis_filter.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include "data_model/exposure_files.hpp"
#include "frame/report.hpp"
#include "data_model/threads.hpp"
#include "data_model/writer.hpp"

namespace zek::abmon {

void keep_prefilter_copies(variable& v) {
  v.idmain_new.copy_from(v.sub_id_main);
  v.jmain_new.copy_from(v.j_main);
  // The copies read the records where they are; the filter gives the main study's arrays storage
  // of their own for the records it keeps.
  v.zsdepmain_new.share(v.zs_depmain);
  v.agemain_new.share(v.age_main);
  v.bcmain_new.share(v.bc_main);
  v.covmain_new.share(v.covar_main);
}

namespace {

// Subjects a thread should have before another one is started.
constexpr std::int64_t kSubjectsPerThread = 16384;

// The records of each subject in the analysis, -1 for a subject outside it; each subject's count
// is its own, so the subjects go to the run's threads in ranges.
Array<int, 1> records_kept(const variable& v) {
  Array<int, 1> kept("records_kept");
  kept.allocate(std::int64_t{v.nmain});
  parallel_for(threads_for(v.nthreads, v.nmain, kSubjectsPerThread), 1, v.nmain,
               [&](int i_first, int i_last) {
                 for (int i = i_first; i <= i_last; ++i) {
                   if (!subject_in_analysis(v, i)) {
                     kept(i) = -1;
                     continue;
                   }
                   int n = 0;
                   for (int j = 1; j <= v.jmain_new(i); ++j)
                     if (record_in_analysis(v, i, j)) ++n;
                   kept(i) = n;
                 }
               });
  return kept;
}

// The records that the flags would keep in the analysis but whose window holds no record with its
// exposure present, of the subjects whose last record the flags keep: how many, how many of them
// are their subject's last record, the cases among those, and the first in subject order.
struct records_without_exposure {
  std::int64_t records = 0, last_records = 0, cases = 0;
  int first_subject = 0, first_record = 0;
};

records_without_exposure count_records_without_exposure(const variable& v) {
  records_without_exposure c;
  for (int i = 1; i <= v.nmain; ++i) {
    if (v.pd_main(i) < 1 || v.mis_main(i) != 0) continue;
    const int last = v.jmain_new(i);
    for (int j = 1; j <= last; ++j) {
      if (v.period(i, j) < 1 || v.missing(i, j) != 0 || window_has_exposure(v, i, j)) continue;
      if (c.records++ == 0) c.first_subject = i, c.first_record = j;
      if (j != last) continue;
      ++c.last_records;
      if (v.bcmain_new(i, j) == 1.0) ++c.cases;
    }
  }
  return c;
}

// The window of the run's month and month1, in records back from the record.
std::string window_back(const variable& v) {
  if (v.month1 == v.month)
    return "the record " + std::to_string(v.month - 1) + " back, for month1 = month = " +
           std::to_string(v.month);
  return "the records " + std::to_string(v.month1 - 1) + " to " + std::to_string(v.month - 1) +
         " back, for month1 = " + std::to_string(v.month1) + " and month = " +
         std::to_string(v.month);
}

// The window average of such a record, 0.0 for an empty window, would enter the fits as an
// exposure nobody measured: the filter leaves them out, and one warning says so.
void warn_of_records_without_exposure(const variable& v) {
  const records_without_exposure c = count_records_without_exposure(v);
  if (c.records == 0) return;
  const bool one = c.records == 1;
  const std::string cases = c.cases == 0   ? std::string("no case")
                            : c.cases == 1 ? std::string("1 case")
                                           : std::to_string(c.cases) + " cases";
  const std::string exits =
      c.last_records == 0 ? "none is its subject's last record"
      : c.last_records == 1
          ? "1 is its subject's last record, and the subject leaves the analysis with all its "
            "records (" + cases + ")"
          : std::to_string(c.last_records) +
                " are their subjects' last records, and each of those subjects leaves the analysis "
                "with all its records (" + cases + ")";
  warn(std::to_string(c.records) + (one ? " record" : " records") +
       " of the main study in the analysis period, " +
       (one ? "its exposure present, has" : "their exposure present, have") +
       " no record with its exposure present in " + (one ? "its" : "their") + " window (" +
       window_back(v) + "): with nothing to average, " + (one ? "it is" : "each is") +
       " left out of both fits as a record flagged missing is; " + exits +
       "; the first is subject " + std::to_string(v.idmain_new(c.first_subject)) + " at age " +
       format_real(v.agemain_new(c.first_subject, c.first_record)) +
       ". To analyse such a record, its window needs a record with its exposure present "
       "(missing = 0): check the missing flags, or widen the window with month");
}

record_layout_ptr layout_of(const variable& v, const Array<int, 1>& kept) {
  std::vector<std::int64_t> first{0};
  for (int i = 1; i <= v.nmain; ++i)
    if (kept(i) >= 0) first.push_back(first.back() + kept(i));
  return RecordLayout::from_offsets(std::move(first), "age_main");
}

}  // namespace

int for_each_subject_in_analysis(const variable& v, const std::function<void(int i, int n)>& kept) {
  Array<int, 1> place("kept_subject");
  place.allocate(std::int64_t{v.nmain});
  int n = 0;
  for (int i = 1; i <= v.nmain; ++i)
    if (subject_in_analysis(v, i)) place(i) = ++n;
  parallel_for(threads_for(v.nthreads, v.nmain, kSubjectsPerThread), 1, v.nmain,
               [&](int i_first, int i_last) {
                 for (int i = i_first; i <= i_last; ++i)
                   if (place(i) != 0) kept(i, place(i));
               });
  return n;
}

Array<int, 1> subjects_in_analysis(const variable& v) {
  Array<int, 1> subject("subject_in_copies");
  subject.allocate(std::int64_t{v.nmain_new});
  for_each_subject_in_analysis(v, [&](int i, int n) { subject(n) = i; });
  return subject;
}

void filter_main_study(variable& v) {
  warn_of_records_without_exposure(v);
  const Array<int, 1> counts = records_kept(v);
  const record_layout_ptr kept = layout_of(v, counts);
  // The records kept stay where the copies hold them: the main study's record arrays read them
  // through the place of each, in the copies' storage.
  const record_layout_ptr& all = v.agemain_new.layout();
  if (all->records() > kMaxMappedRecords)
    fail("analysis filter: " + std::to_string(all->records()) +
         " main-study records, more than the " + std::to_string(kMaxMappedRecords) +
         " the filter can select from");
  // Each kept subject's records' slots, at their places in the layout.
  auto slots = std::make_shared<std::vector<std::uint32_t>>(
      static_cast<std::size_t>(kept->records()), std::uint32_t{0});
  v.nmain_new = for_each_subject_in_analysis(v, [&](int i, int n) {
    v.sub_id_main(n) = v.idmain_new(i);
    v.j_main(n) = counts(i);
    const std::int64_t before = all->first(i);
    std::int64_t at = kept->first(n);
    for (int j = 1; j <= v.jmain_new(i); ++j)
      if (record_in_analysis(v, i, j))
        slots->at(static_cast<std::size_t>(at++)) = static_cast<std::uint32_t>(before + j - 1);
  });
  const record_map map = std::move(slots);
  v.zs_depmain.share_records(v.zsdepmain_new, kept, map);
  v.age_main.share_records(v.agemain_new, kept, map);
  v.bc_main.share_records(v.bcmain_new, kept, map);
  v.covar_main.share_records(v.covmain_new, kept, map);
  const std::int64_t kept_records = kept->records();
  say(FreeLine() << "nmain_new=" << v.nmain_new);
  say(FreeLine() << "mainobs=" << kept_records);

  // A kept subject keeps its last record, so its exit time and event stay those it had.
  for (int n = 1; n <= v.nmain_new; ++n) {
    v.t_main(n) = v.age_main(n, v.j_main(n));
    v.del_main(n) = v.bc_main(n, v.j_main(n));
  }
  v.nmain_newcp = v.nmain_new;
  v.mainobscp = static_cast<int>(kept_records);  // at most the records read, an int32 count
  say(FreeLine() << "nmain_new=" << v.nmain_new << v.nmain_newcp);
  say(FreeLine() << "mainobscp=" << v.mainobscp);
  say(FreeLine() << "# of cases=" << number_of_cases(v, v.nmain_newcp));
}

void write_xsurrogate(const variable& v) {
  write_exposure_file(v, "xsurrogate", v.zs_depmain, v.nmain_new);
}

}  // namespace zek::abmon
