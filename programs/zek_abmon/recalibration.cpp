#include "programs/zek_abmon/recalibration.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <string>
#include <utility>

#include "data_model/bucket_offsets.hpp"
#include "data_model/exposure_summaries.hpp"
#include "data_model/threads.hpp"
#include "calibration/group_records.hpp"
#include "programs/zek_abmon/analysis_filter.hpp"
#include "programs/zek_abmon/calibration.hpp"

namespace zek::abmon {

namespace {

bool same_bits(double x, double y) {
  return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
}

// The group records whose subjects' places are asked for, and (later, once those have arrived)
// whose values, flags and regressors are: so many entries ahead of the one computed.
constexpr int kFar = 24, kNear = 12;
void prefetch(const void* p) {
  __builtin_prefetch(p);
}

}  // namespace

incremental_recalibration::incremental_recalibration(const variable& v, const group_lookup& groups,
                                                     int batch, int records_per_thread)
    : src_(unfiltered_records(v)),
      nex_(v.nex),
      ncov_(v.ncov),
      nl_(v.nex + v.ncov + 1),
      ngrp_(v.ngrp),
      nmain_(v.nmain),
      b_(v.month1),
      w_(v.month) {
  const auto& nrec = *src_.nrec;
  const auto& age = *src_.age;
  const auto& missing = *src_.missing;
  const std::int64_t nam = v.nage_main;

  // The compacted subjects, and the stream positions of their records: a subject outside the
  // analysis hands over no average, so the stream holds none of its records.
  out_subject_.allocate(std::int64_t{nmain_});
  int n = 0;
  for (int i = 1; i <= nmain_; ++i)
    if (subject_in_analysis(v, i)) out_subject_(i) = ++n;
  nout_ = n;
  first_.allocate(std::int64_t{nmain_} + 1);
  int most = 0;
  std::int64_t total = 0;
  for (int i = 1; i <= nmain_; ++i) {
    if (nrec(i) < 0 || nrec(i) > nam)
      fail("recalibration: subject " + std::to_string(i) + " has " + std::to_string(nrec(i)) +
           " records for " + std::to_string(nam) + " record slots");
    first_(i) = static_cast<int>(total + 1);
    if (out_subject_(i) != 0) total += nrec(i);
    if (total >= std::numeric_limits<int>::max())
      fail("recalibration: more main-study records than a 32-bit count holds");
    most = std::max(most, nrec(i));
  }
  first_(nmain_ + 1) = static_cast<int>(total + 1);
  nflat_ = static_cast<int>(total);
  info_.allocate(kInfo, std::int64_t{nflat_});
  value_.allocate(std::int64_t{nex_}, std::int64_t{nflat_});

  // Flags and the group of every calibrated record, visiting the record arrays in storage order
  // (subject by subject); then the compacted positions, counted by the analysis filter's rule as
  // compact_analysis_records counts them (each subject's in record order). Each subject's records
  // are its own: the subjects go to the run's threads in ranges, the first error met in a walk of
  // all subjects in order being the one a range of lower subjects meets.
  threads_ = std::max(v.nthreads, 1);
  records_per_thread_ = std::max(records_per_thread, 1);
  Array<int, 1> group("stream_group"), kept("kept_records");
  group.allocate(std::int64_t{nflat_});
  kept.allocate(std::int64_t{nmain_});
  parallel_for(
      threads_for(threads_, nflat_, records_per_thread_), 1, nmain_, [&](int i_first, int i_last) {
        // Ages repeat across the records (follow-up at the same ages): the group of the ages met
        // last is kept by the bits of the age, and asked for again only for another age.
        constexpr int kMemo = 256;
        Array<double, 1> memo_age("memo_age");
        Array<int, 1> memo_group("memo_group");
        memo_age.allocate(kMemo);
        memo_group.allocate(kMemo);
        const auto group_of = [&](double t) {
          const std::uint64_t bits = std::bit_cast<std::uint64_t>(t);
          const int slot = 1 + static_cast<int>((bits ^ (bits >> 29) ^ (bits >> 47)) % kMemo);
          if (memo_group(slot) == 0 || !same_bits(memo_age(slot), t)) {
            memo_age(slot) = t;
            memo_group(slot) = groups.group_of(t) + 1;  // + 1: 0 marks an empty slot
          }
          return memo_group(slot) - 1;
        };
        for (int i = i_first; i <= i_last; ++i)
          for (int j = 1; j <= nrec(i); ++j) {
            // The records of a subject outside the analysis are only checked.
            const bool held = out_subject_(i) != 0;
            const int f = first_(i) + j - 1;
            if (held && record_in_analysis(v, i, j)) info_(kOut, f) = ++kept(i);
            if (missing(i, j) != 0) {
              // Never in the analysis, whose records have missing = 0.
              if (held) info_(kOut, f) = kFlagged;
              continue;
            }
            const int k = group_of(age(i, j));
            if (k == 0) continue;  // not calibrated: its value stays 0.0
            if (k < 0 || k > ngrp_)
              fail("recalibration: a record falls in group " + std::to_string(k) + " of " +
                   std::to_string(ngrp_));
            if (!held) continue;
            group(f) = k;
          }
      });

  // Each group's records in stream order, and the subject of each.
  group_records buckets = records_by_group(group, ngrp_);
  grp_first_ = std::move(buckets.first);
  grp_rec_ = std::move(buckets.record);
  Array<int, 1> subject("stream_subject");
  subject.allocate(std::int64_t{nflat_});
  parallel_for(threads_for(threads_, nflat_, records_per_thread_), 1, nmain_,
               [&](int i_first, int i_last) {
                 for (int i = i_first; i <= i_last; ++i)
                   for (int f = first_(i); f < first_(i + 1); ++f) subject(f) = i;
               });
  grp_subject_.allocate(grp_rec_.extent());
  parallel_for(threads_for(threads_, grp_rec_.extent(), records_per_thread_), 1,
               static_cast<int>(grp_rec_.extent()), [&](int r_first, int r_last) {
                 for (int r = r_first; r <= r_last; ++r) grp_subject_(r) = subject(grp_rec_(r));
               });
  // A subject's averages always fit a batch.
  batch_.reserve(std::max({batch, most, 1}));

  coef_.allocate(ngrp_, nl_, nex_);
  col_.allocate(std::int64_t{nl_});
  // The updates read a record's regressors side by side from its first surrogate and covariate.
  const auto require_columns = [](const RecordArray<double, 3>* x, int cols, const char* what) {
    if (cols >= 1 && (x == nullptr || !x->allocated() || x->lower(2) > 1 || x->upper(2) < cols))
      fail(std::string("recalibration: the main study's ") + what + " do not hold columns 1.." +
           std::to_string(cols));
  };
  require_columns(src_.surrogate, nex_, "surrogates");
  require_columns(src_.covar, ncov_, "covariates");
}

int incremental_recalibration::subject_of(int f) const {
  if (f < 1 || f > nflat_)
    fail("recalibration: no stream record " + std::to_string(f) + " of " + std::to_string(nflat_));
  // The last subject whose records begin at f or before.
  return bucket_of(first_, nmain_, f);
}

int incremental_recalibration::compacted_subject(int f) const {
  return out_subject_(subject_of(f));
}

int incremental_recalibration::compacted_record(int f) const {
  const int m = info_(kOut, f);
  return m > 0 ? m : 0;
}

int incremental_recalibration::position(int i, int j) const {
  if (i < 1 || i > nmain_ || j < 1 || first_(i) + j > first_(i + 1))
    fail("recalibration: no record " + std::to_string(j) + " of subject " + std::to_string(i));
  return first_(i) + j - 1;
}

// recomputed_average read through the pointers of the walks (value (e, 1) and the flags of record
// 1), for record g of the subject whose records follow base.
__attribute__((always_inline)) inline double incremental_recalibration::stream_average(
    const double* value, const int* flags, int nex, int b, int w, int g, int base) {
  const auto at = [](int f, int stride) { return std::int64_t{f - 1} * stride; };
  const int j = g - base;
  if (j < b) return value[at(g, nex)];
  // Record m of the subject is at base + m.
  return window_average(
      b, w, j, [&](int m) { return flags[at(base + m, kInfo)] == kFlagged; },
      [&](int m) { return value[at(base + m, nex)]; });
}

// Inlined into the loops that call it once per record.
__attribute__((always_inline)) inline double incremental_recalibration::recomputed_average(
    int f, int base, int e) const {
  const int j = f - base;
  if (j < b_) return value_(e, f);
  // Record m of the subject is at base + m.
  return window_average(
      b_, w_, j, [&](int m) { return info_(kOut, base + m) == kFlagged; },
      [&](int m) { return value_(e, base + m); });
}

double incremental_recalibration::average(int f, int e) const {
  return recomputed_average(f, first_(subject_of(f)) - 1, e);
}

void incremental_recalibration::calibrate_all(variable& v, const Array<double, 3>& a,
                                              RecordArray<double, 3>& out) {
  coef_.take_all(a);
  if (b_ < 1)
    fail("window average: its end lag month1 = " + std::to_string(b_) + " must be at least 1");
  // Each group's records, of each exposure, take their values from its coefficients alone, and
  // no two groups share a record: the groups go to the threads.
  const std::int64_t grouped = grp_rec_.extent();
  parallel_for(threads_for(threads_, grouped, records_per_thread_), 1, nex_ * ngrp_,
               [&](int q_first, int q_last) {
                 std::vector<double> coef(static_cast<std::size_t>(nl_));
                 average_batch none;  // a walk without averages hands none over
                 for (int q = q_first; q <= q_last; ++q) {
                   const int e = (q - 1) / ngrp_ + 1, k = (q - 1) % ngrp_ + 1;
                   for (int l = 1; l <= nl_; ++l)
                     coef.at(static_cast<std::size_t>(l - 1)) = coef_(k, l, e);
                   for (int r = grp_first_(k), end = grp_first_(k + 1); r < end;)
                     r = recalibrate_part(e, r, end, coef.data(), false, none);
                 }
               });
  out.allocate(v.age_main.layout(), Dim(1, nex_));
  write_compacted(out);
  v.nmain_new = nout_;
  for (int i = 1; i <= nmain_; ++i) {
    const int n = out_subject_(i);
    if (n == 0) continue;
    v.j_main(n) = 0;
    for (int f = first_(i); f < first_(i + 1); ++f)
      v.j_main(n) = std::max(v.j_main(n), info_(kOut, f));
  }
  coef_.finish();
}

[[gnu::flatten]] void incremental_recalibration::write_compacted(
    RecordArray<double, 3>& out) const {
  if (nflat_ == 0) return;
  // Every record's average, once per evaluation's end: the stream read through pointers as
  // recalibrate_part reads it (the same proof), and each subject's places in out from its first
  // record's, after its first and last places are checked.
  // Each subject's averages go to its own places in out: the subjects go to the threads.
  const int ncol = static_cast<int>(out.extent(2));
  const int* const flags = &info_(kOut, 1);
  const auto at = [](int f, int stride) { return std::int64_t{f - 1} * stride; };
  parallel_for(threads_for(threads_, nflat_, records_per_thread_), 1, nmain_,
               [&](int i_first, int i_last) {
                 for (int e = 1; e <= nex_; ++e) {
                   const double* const value = &value_(e, 1);
                   for (int i = i_first; i <= i_last; ++i) {
                     const int n = out_subject_(i);
                     if (n == 0) continue;
                     const int base = first_(i) - 1, last = first_(i + 1) - 1;
                     int most = 0;
                     for (int f = base + 1; f <= last; ++f)
                       most = std::max(most, flags[at(f, kInfo)]);
                     if (most == 0) continue;
                     double* const to = &out(n, 1, e);
                     (void)out(n, most, e);
                     for (int f = base + 1; f <= last; ++f) {
                       const int m = flags[at(f, kInfo)];
                       if (m <= 0) continue;
                       to[at(m, ncol)] = stream_average(value, flags, nex_, b_, w_, f, base);
                     }
                   }
                 }
               });
}

void incremental_recalibration::tag(int f, int first, int second) {
  if (second == 0 && first >= 0) {
    info_(kTag, f) = first;
    return;
  }
  // A record tagged with a pair before keeps its pair; another takes a new one.
  if (info_(kTag, f) < 0) {
    const std::size_t q = static_cast<std::size_t>(-std::int64_t{info_(kTag, f)});
    tag_pairs_.at(2 * q - 2) = first;
    tag_pairs_.at(2 * q - 1) = second;
    return;
  }
  if (tag_pairs_.size() / 2 >= static_cast<std::size_t>(std::numeric_limits<int>::max()))
    fail("recalibration: more tag pairs than a 32-bit count holds");
  tag_pairs_.push_back(first);
  tag_pairs_.push_back(second);
  info_(kTag, f) = -static_cast<int>(tag_pairs_.size() / 2);
}

void incremental_recalibration::average_batch::reserve(std::int64_t averages) {
  if (value.extent() >= averages) return;
  tag.allocate(2, averages);
  value.allocate(averages);
}

const double* incremental_recalibration::load_coefficients(int k, int e) {
  for (int l = 1; l <= nl_; ++l) col_(l) = coef_(k, l, e);
  return col_.data();
}

incremental_recalibration::stream_span incremental_recalibration::averages_reading(
    int f0, int f_last, int base, int last, int b, int w) {
  // From the first group record's own average (or, past the first month1 - 1 records, the one
  // month1 - 1 records later) to the average month - 1 records after the last group record's,
  // within the subject's records.
  return {
      f0 - base < b ? f0 : std::int64_t{f0} + b - 1,
      std::min<std::int64_t>(std::max<std::int64_t>(f_last, std::int64_t{f_last} + w - 1), last)};
}

std::int64_t incremental_recalibration::averages_room(int from, int to) const {
  // The averages each subject's walk recomputes; and a walk begins a subject only with room for
  // all of its records.
  std::int64_t room = 0, need = 0;
  for (int r = from; r < to;) {
    const int i = grp_subject_(r);
    const int base = first_(i) - 1, last = first_(i + 1) - 1;
    need = std::max<std::int64_t>(need, room + (last - base));
    const int f0 = grp_rec_(r);
    int f_last = f0;
    for (; r < to && grp_rec_(r) <= last; ++r) f_last = grp_rec_(r);
    const stream_span span = averages_reading(f0, f_last, base, last, b_, w_);
    room += std::max<std::int64_t>(0, span.hi - span.lo + 1);
  }
  return std::max(room, need);
}

int incremental_recalibration::recalibrate_round(int e, int& r, int end, const double* coef,
                                                 int threads) {
  // Each part ends where a subject's records among the group's end: a part holds whole subjects,
  // so its walk reads and writes no value another part's does.
  part_first_.assign(1, r);
  for (int p = 1; p <= threads && part_first_.back() < end; ++p) {
    int to = static_cast<int>(
        std::min<std::int64_t>(end, std::int64_t{part_first_.back()} + records_per_thread_));
    while (to < end && grp_subject_(to) == grp_subject_(to - 1)) ++to;
    part_first_.push_back(to);
  }
  const int parts = static_cast<int>(part_first_.size()) - 1;
  r = part_first_.back();
  if (parts_.size() < static_cast<std::size_t>(parts))
    parts_.resize(static_cast<std::size_t>(parts));
  parallel_for(threads, 1, parts, [&](int p_first, int p_last) {
    for (int p = p_first; p <= p_last; ++p) {
      const int from = part_first_.at(static_cast<std::size_t>(p - 1));
      const int to = part_first_.at(static_cast<std::size_t>(p));
      average_batch& b = parts_.at(static_cast<std::size_t>(p - 1));
      b.reserve(std::max<std::int64_t>(averages_room(from, to), 1));
      if (recalibrate_part(e, from, to, coef, true, b) != to)
        fail("recalibration: a part of a group's walk did not fit the room made for it");
    }
  });
  return parts;
}

// What a walk of group records reaches some entries after group record r (before `end`), asked
// for early: first the subject's places and where its regressors begin (for the subjects the
// layouts hold; a covariate array exists only with covariates), then, once those have arrived,
// the record's values and flags, the window around them as far as it usually reaches, and its
// regressors.
__attribute__((always_inline)) inline void incremental_recalibration::prefetch_walk(int r,
                                                                                    int end) const {
  const auto& sur = *src_.surrogate;
  const auto& cov = *src_.covar;
  const RecordLayout* const cov_layout = ncov_ >= 1 ? cov.layout().get() : nullptr;
  if (r + kFar < end) {
    const int s = grp_subject_(r + kFar);
    prefetch(&first_(s));
    for (const RecordLayout* layout : {sur.layout().get(), cov_layout})
      if (layout != nullptr && s <= layout->subjects()) prefetch(layout->offsets() + s - 1);
  }
  if (r + kNear < end) {
    const int s = grp_subject_(r + kNear), g = grp_rec_(r + kNear);
    const int j = g - first_(s) + 1;
    prefetch(&info_(1, g));
    prefetch(&value_(1, g));
    prefetch(&info_(1, std::min(nflat_, g + 4)));
    prefetch(&value_(1, std::min(nflat_, g + 4)));
    prefetch(&value_(1, std::max(1, g - 4)));
    if (nex_ >= 1) prefetch(&sur(s, j, 1));
    if (cov_layout != nullptr) prefetch(&cov(s, j, 1));
  }
}

// The calibrated value of record j of subject i at the coefficients coef(0..nl-1). Its regressors
// are read from its first surrogate and its first covariate, found through the checked accessors,
// whose columns 1..nex and 1..ncov the constructor checked.
__attribute__((always_inline)) inline double incremental_recalibration::calibrate_record(
    const double* coef, int i, int j) const {
  const int nex = nex_;
  const double* const sp = &(*src_.surrogate)(i, j, 1);
  const double* const cp = ncov_ >= 1 ? &(*src_.covar)(i, j, 1) : nullptr;
  return calibrated_value(
      nl_, [&](int l) { return coef[l - 1]; },
      [&](int l) { return l == 1 ? 1.0 : (l <= 1 + nex ? sp[l - 2] : cp[l - 2 - nex]); });
}

// The caller's two numbers of a record whose tag is t (not 0).
inline std::array<int, 2> incremental_recalibration::tags_of(int t) const {
  if (t > 0) return {t, 0};
  const std::size_t q = static_cast<std::size_t>(-std::int64_t{t});
  return {tag_pairs_.at(2 * q - 2), tag_pairs_.at(2 * q - 1)};
}

// Flattened: the window average and the calibrated value, called once per record, are inlined.
[[gnu::flatten]] int incremental_recalibration::recalibrate_part(int e, int r, int end,
                                                                 const double* coef, bool averages,
                                                                 average_batch& out) {
  // Subject by subject: the calibrated values of the group's records, then the averages that
  // read them, while the subject's records are at hand. A moved record j is read by record j
  // itself while j < month1 (it keeps its own value) and by records j + month1 - 1 .. j + month - 1
  // of its subject, whose windows hold it; the subject's records from the first of these to the
  // last are recomputed. When two groups of one exposure move, an average that reads both is
  // recomputed with each, the last time once both have their new values.
  const int capacity = static_cast<int>(out.value.extent());
  // The walk reads and writes the stream through raw pointers, the one place where it does (it is
  // what an update costs): value_ (nex_ by nflat_) and info_ (kInfo by nflat_) are column-major
  // from index 1, so value (e, f) and the flags of f lie at the offsets below for f in 1..nflat_;
  // the constructor made grp_rec_ of stream records and first_ rise from 1 to nflat_ + 1, so every
  // f below (a group record, a record of its subject from base + 1 to last, the records a window
  // reads, from its subject's first to itself) is one of them.
  double* const value = &value_(e, 1);
  const int* const flags = &info_(kOut, 1);
  const int* const tags = &info_(kTag, 1);
  const auto at = [](int f, int stride) { return std::int64_t{f - 1} * stride; };
  const int nex = nex_, b = b_, w = w_;
  int nbatch = 0;
  while (r < end) {
    const int i = grp_subject_(r);
    const int base = first_(i) - 1, last = first_(i + 1) - 1;
    if (averages && nbatch + (last - base) > capacity) break;  // the next batch takes it
    const int f0 = grp_rec_(r);
    for (; r < end && grp_rec_(r) <= last; ++r) {
      prefetch_walk(r, end);
      const int f = grp_rec_(r);
      value[at(f, nex)] = calibrate_record(coef, i, f - base);
    }
    if (!averages) continue;
    // The group records of the subject ascend: the last one walked is grp_rec_(r - 1).
    const stream_span span = averages_reading(f0, grp_rec_(r - 1), base, last, b, w);
    for (std::int64_t c = span.lo; c <= span.hi; ++c) {
      const int g = static_cast<int>(c);
      // Records with a compacted place are those of subjects in the analysis.
      if (flags[at(g, kInfo)] <= 0) continue;
      const int t = tags[at(g, kInfo)];
      if (t == 0) continue;
      const auto [t1, t2] = tags_of(t);
      const double x = stream_average(value, flags, nex, b, w, g, base);
      ++nbatch;
      out.tag(1, nbatch) = t1;
      out.tag(2, nbatch) = t2;
      out.value(nbatch) = x;
    }
  }
  out.n = nbatch;
  return r;
}

// Flattened as recalibrate_part is.
[[gnu::flatten]] void incremental_recalibration::branch_walk(
    const std::vector<const Array<double, 3>*>& a, int k, int e, branch_room& room,
    average_emitter emit, void* sink) const {
  const int lanes = static_cast<int>(a.size());
  if (lanes < 1 || lanes > kLanes)
    fail("recalibration: " + std::to_string(lanes) + " lanes of a branch, for 1 to " +
         std::to_string(kLanes));
  const int nl = nl_;
  room.coef_.assign(static_cast<std::size_t>(lanes) * nl, 0.0);
  for (int q = 0; q < lanes; ++q) {
    const Array<double, 3>& aq = *a.at(static_cast<std::size_t>(q));
    coef_.require_branch(aq, k, e);
    for (int l = 1; l <= nl; ++l)
      room.coef_.at(static_cast<std::size_t>(q) * nl + static_cast<std::size_t>(l - 1)) =
          aq(k, l, e);
  }
  const double* const coef = room.coef_.data();
  const int first = grp_first_(k), end = grp_first_(k + 1);
  // recalibrate_part's walk, reading the stream through its pointers (the same proof), with each
  // subject's values of the exposure copied into a room of its own for each lane, where the
  // group's records take the lane's new values: the same calibrated values, and the same window
  // averages of them, as the stream holds after the update to the lane's coefficients. A lane's
  // room holds the subject's records 1..last - base (its size is set before each subject), which
  // are all a window reads; the lanes share the walk, its records and their regressors.
  const double* const value = &value_(e, 1);
  const int* const flags = &info_(kOut, 1);
  const int* const tags = &info_(kTag, 1);
  const auto at = [](int f, int stride) { return std::int64_t{f - 1} * stride; };
  const int nex = nex_, b = b_, w = w_;
  std::vector<double>& room_values = room.value_;
  for (int r = first; r < end;) {
    const int i = grp_subject_(r);
    const int base = first_(i) - 1, last = first_(i + 1) - 1;
    const int nrec = last - base;
    room_values.resize(static_cast<std::size_t>(lanes) * static_cast<std::size_t>(nrec));
    double* const local = room_values.data();
    for (int q = 0; q < lanes; ++q)
      for (int f = base + 1; f <= last; ++f)
        local[std::int64_t{q} * nrec + (f - base - 1)] = value[at(f, nex)];
    const int f0 = grp_rec_(r);
    for (; r < end && grp_rec_(r) <= last; ++r) {
      prefetch_walk(r, end);
      const int j = grp_rec_(r) - base;
      for (int q = 0; q < lanes; ++q)
        local[std::int64_t{q} * nrec + (j - 1)] =
            calibrate_record(coef + std::int64_t{q} * nl, i, j);
    }
    const stream_span span = averages_reading(f0, grp_rec_(r - 1), base, last, b, w);
    for (std::int64_t c = span.lo; c <= span.hi; ++c) {
      const int g = static_cast<int>(c);
      if (flags[at(g, kInfo)] <= 0) continue;
      const int t = tags[at(g, kInfo)];
      if (t == 0) continue;
      const auto [t1, t2] = tags_of(t);
      const int j = g - base;
      for (int q = 0; q < lanes; ++q) {
        const double* const lane = local + std::int64_t{q} * nrec;
        const double x =
            j < b ? lane[j - 1]
                  : window_average(
                        b, w, j, [&](int m) { return flags[at(base + m, kInfo)] == kFlagged; },
                        [&](int m) { return lane[m - 1]; });
        emit(sink, q, t1, t2, x);
      }
    }
  }
}

}  // namespace zek::abmon
