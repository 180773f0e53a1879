#include "calibration/recalibration.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "analysis/analysis_filter.hpp"
#include "analysis/exposure_summaries.hpp"

namespace zek {

namespace {

bool same_bits(double x, double y) {
  return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
}

}  // namespace

incremental_recalibration::incremental_recalibration(const variable& v,
                                                     const group_lookup& groups)
    : nex_(v.nex), ncov_(v.ncov), nl_(v.nex + v.ncov + 1), ngrp_(v.ngrp), nmain_(v.nmain),
      b_(v.month1), w_(v.month) {
  const record_source src = abmon_unfiltered_records(v);
  const auto& nrec = *src.nrec;
  const auto& age = *src.age;
  const auto& sur = *src.surrogate;
  const auto& cov = *src.covar;
  const auto& missing = *src.missing;
  const std::int64_t nam = v.nage_main;

  // The stream positions of every subject's records.
  first_.allocate(std::int64_t{nmain_} + 1);
  int most = 0;
  std::int64_t f = 0;
  for (int i = 1; i <= nmain_; ++i) {
    if (nrec(i) < 0 || nrec(i) > nam)
      fail("recalibration: subject " + std::to_string(i) + " has " + std::to_string(nrec(i)) +
           " records for " + std::to_string(nam) + " record slots");
    first_(i) = f + 1;
    f += nrec(i);
    most = std::max(most, nrec(i));
  }
  first_(nmain_ + 1) = f + 1;
  nflat_ = f;
  subject_.allocate(nflat_);
  record_.allocate(nflat_);
  flagged_.allocate(nflat_);
  for (int i = 1; i <= nmain_; ++i)
    for (int j = 1; j <= nrec(i); ++j) {
      subject_(first_(i) + j - 1) = i;
      record_(first_(i) + j - 1) = j;
    }

  // The flags and the group of every calibrated record, visiting the record arrays in storage
  // order (record by record across the subjects).
  Array<int, 1> group("stream_group"), count("group_count");
  group.allocate(nflat_);
  count.allocate(std::int64_t{ngrp_});
  for (int j = 1; j <= most; ++j)
    for (int i = 1; i <= nmain_; ++i) {
      if (j > nrec(i)) continue;
      const std::int64_t p = first_(i) + j - 1;
      if (missing(i, j) != 0) {
        flagged_(p) = 1;
        continue;
      }
      const int k = groups.group_of(age(i, j));
      if (k == 0) continue;  // not calibrated: its value stays 0.0
      if (k < 0 || k > ngrp_)
        fail("recalibration: a record falls in group " + std::to_string(k) + " of " +
             std::to_string(ngrp_));
      group(p) = k;
      ++count(k);
    }

  // Each group's records in stream order, then their regressors in the same order.
  grp_first_.allocate(std::int64_t{ngrp_} + 1);
  std::int64_t next = 1;
  Array<std::int64_t, 1> place("group_place");
  place.allocate(std::int64_t{ngrp_});
  for (int k = 1; k <= ngrp_; ++k) {
    grp_first_(k) = next;
    place(k) = next;
    next += count(k);
  }
  grp_first_(ngrp_ + 1) = next;
  grp_rec_.allocate(next - 1);
  Array<std::int64_t, 1> slot("stream_slot");
  slot.allocate(nflat_);
  for (std::int64_t p = 1; p <= nflat_; ++p) {
    const int k = group(p);
    if (k == 0) continue;
    const std::int64_t r = place(k)++;
    grp_rec_(r) = p;
    slot(p) = r;
  }
  grp_w_.allocate(std::int64_t{nl_} - 1, next - 1);
  for (int j = 1; j <= most; ++j)
    for (int i = 1; i <= nmain_; ++i) {
      if (j > nrec(i)) continue;
      const std::int64_t p = first_(i) + j - 1;
      if (group(p) == 0) continue;
      const std::int64_t r = slot(p);
      for (int m = 1; m <= nex_; ++m) grp_w_(m, r) = sur(i, j, m);
      for (int c = 1; c <= ncov_; ++c) grp_w_(nex_ + c, r) = cov(i, j, c);
    }

  // Compacted positions, counted by the analysis filter's rule as compact_analysis_records counts
  // them.
  out_subject_.allocate(std::int64_t{nmain_});
  out_m_.allocate(nflat_);
  Array<int, 1> kept("kept_records");
  kept.allocate(std::int64_t{nmain_});
  int n = 0;
  for (int i = 1; i <= nmain_; ++i)
    if (subject_in_analysis(v, i)) out_subject_(i) = ++n;
  nout_ = n;
  for (int j = 1; j <= most; ++j)
    for (int i = 1; i <= nmain_; ++i) {
      if (j > nrec(i) || out_subject_(i) == 0 || !record_in_analysis(v, i, j)) continue;
      out_m_(first_(i) + j - 1) = ++kept(i);
    }

  a_.allocate(std::int64_t{ngrp_}, std::int64_t{nl_}, std::int64_t{nex_});
  po_.allocate(nflat_, std::int64_t{nex_});
  ave_.allocate(nflat_, std::int64_t{nex_});
  moved_.allocate(std::int64_t{ngrp_});
  std::int64_t largest = 0;
  for (int k = 1; k <= ngrp_; ++k) largest = std::max(largest, grp_first_(k + 1) - grp_first_(k));
  changed_f_.allocate(2 * largest + 1024);
  changed_e_.allocate(2 * largest + 1024);
}

std::int64_t incremental_recalibration::position(int i, int j) const {
  if (i < 1 || i > nmain_ || j < 1 || first_(i) + j > first_(i + 1))
    fail("recalibration: no record " + std::to_string(j) + " of subject " + std::to_string(i));
  return first_(i) + j - 1;
}

void incremental_recalibration::require_shape(const Array<double, 3>& a) const {
  if (a.extent(0) < ngrp_ || a.extent(1) < nl_ || a.extent(2) < nex_)
    fail("recalibration: calibration coefficients of " + std::to_string(a.extent(0)) +
         " groups by " + std::to_string(a.extent(1)) + " by " + std::to_string(a.extent(2)) +
         " for " + std::to_string(ngrp_) + " groups by " + std::to_string(nl_) + " by " +
         std::to_string(nex_));
}

void incremental_recalibration::calibrate_group(int k, int e) {
  const auto coef = [&](int l) { return a_(k, l, e); };
  for (std::int64_t r = grp_first_(k); r < grp_first_(k + 1); ++r)
    po_(grp_rec_(r), e) = calibrated_value(nl_, coef, [&](int l) {
      return l == 1 ? 1.0 : grp_w_(l - 1, r);
    });
}

double incremental_recalibration::recomputed_average(std::int64_t f, int e) const {
  const int j = record_(f);
  if (j < b_) return po_(f, e);
  const std::int64_t base = f - j;  // record m of the subject is at base + m
  return window_average(
      b_, w_, j, [&](int m) { return flagged_(base + m) != 0; },
      [&](int m) { return po_(base + m, e); });
}

void incremental_recalibration::calibrate_all(variable& v, const Array<double, 3>& a,
                                              Array<double, 3>& out) {
  require_shape(a);
  if (b_ < 1)
    fail("window average: its end lag month1 = " + std::to_string(b_) + " must be at least 1");
  calibrated_ = false;
  for (int e = 1; e <= nex_; ++e)
    for (int l = 1; l <= nl_; ++l)
      for (int k = 1; k <= ngrp_; ++k) a_(k, l, e) = a(k, l, e);
  for (int e = 1; e <= nex_; ++e)
    for (int k = 1; k <= ngrp_; ++k) calibrate_group(k, e);
  for (int e = 1; e <= nex_; ++e)
    for (std::int64_t f = 1; f <= nflat_; ++f) ave_(f, e) = recomputed_average(f, e);
  out.fill(0.0);
  write_compacted(out);
  v.nmain_new = nout_;
  for (int i = 1; i <= nmain_; ++i) {
    const int n = out_subject_(i);
    if (n == 0) continue;
    v.j_main(n) = 0;
    for (std::int64_t f = first_(i); f < first_(i + 1); ++f) v.j_main(n) = std::max(v.j_main(n), out_m_(f));
  }
  calibrated_ = true;
}

void incremental_recalibration::write_compacted(Array<double, 3>& out) const {
  for (int e = 1; e <= nex_; ++e)
    for (int i = 1; i <= nmain_; ++i) {
      const int n = out_subject_(i);
      if (n == 0) continue;
      for (std::int64_t f = first_(i); f < first_(i + 1); ++f)
        if (out_m_(f) != 0) out(n, out_m_(f), e) = ave_(f, e);
    }
}

void incremental_recalibration::grow_changes() {
  // A record is listed at most once per group and exposure that moved; the list starts at the
  // size of the largest group and doubles when a step moves more.
  const std::int64_t n = std::max<std::int64_t>(2 * changed_f_.extent(), 1024);
  Array<std::int64_t, 1> f("changed_record");
  Array<int, 1> e("changed_exposure");
  f.allocate(n);
  e.allocate(n);
  for (std::int64_t q = 1; q <= nchanged_; ++q) {
    f(q) = changed_f_(q);
    e(q) = changed_e_(q);
  }
  changed_f_ = std::move(f);
  changed_e_ = std::move(e);
}

void incremental_recalibration::update(const Array<double, 3>& a) {
  if (!calibrated_)
    fail("recalibration: an update needs a completed full calibration to start from");
  require_shape(a);
  // A failure part way leaves a state no later update may start from.
  calibrated_ = false;
  nchanged_ = 0;
  for (int e = 1; e <= nex_; ++e) {
    // The calibrated values of every group whose coefficients of exposure e moved, before any
    // average that reads them.
    bool any = false;
    for (int k = 1; k <= ngrp_; ++k) {
      moved_(k) = 0;
      for (int l = 1; l <= nl_; ++l)
        if (!same_bits(a(k, l, e), a_(k, l, e))) {
          moved_(k) = 1;
          a_(k, l, e) = a(k, l, e);
        }
      if (moved_(k) == 0) continue;
      any = true;
      calibrate_group(k, e);
    }
    if (!any) continue;
    // The averages that read a moved record j: j itself while j < month1 (it keeps its own value)
    // and records j + month1 - 1 .. j + month - 1 of its subject, whose windows hold it. Ranges of
    // one group's records overlap within a subject; each record is recomputed once per group.
    for (int k = 1; k <= ngrp_; ++k) {
      if (moved_(k) == 0) continue;
      std::int64_t done = 0;
      for (std::int64_t r = grp_first_(k); r < grp_first_(k + 1); ++r) {
        const std::int64_t f = grp_rec_(r);
        const int j = record_(f);
        const std::int64_t start = j < b_ ? f : f + b_ - 1;
        const std::int64_t last = std::min(std::max(f, f + w_ - 1), first_(subject_(f) + 1) - 1);
        for (std::int64_t c = std::max(start, done + 1); c <= last; ++c) {
          const double x = recomputed_average(c, e);
          if (same_bits(x, ave_(c, e))) continue;
          ave_(c, e) = x;
          if (out_m_(c) == 0) continue;
          if (nchanged_ == changed_f_.extent()) grow_changes();
          ++nchanged_;
          changed_f_(nchanged_) = c;
          changed_e_(nchanged_) = e;
        }
        done = std::max(done, last);
      }
    }
  }
  calibrated_ = true;
}

}  // namespace zek
