/*
 * Lays all records of a study end to end in one stream, subject after subject, and holds each
 * record's exposures and their cumulative summaries there. The constructor settles what no
 * coefficient changes: stream positions, the group of each calibrated record, and the values of
 * records that are not calibrated. calibrate_all then takes a coefficient array, fills the values
 * group by group and summarises them subject by subject, and write_summaries copies the summaries
 * back to subject, record and exposure indices, so it has to follow calibrate_all.
 */
#include "calibration/cumulative_recalibration.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <utility>

#include "data_model/exposure_summaries.hpp"
#include "calibration/group_records.hpp"

namespace zek {

incremental_cumulative_recalibration::incremental_cumulative_recalibration(
    const variable& v, const group_lookup& groups, const record_source& records)
    : sur_(records.surrogate),
      cov_(records.covar),
      nex_(v.nex),
      ncov_(v.ncov),
      nl_(v.nex + v.ncov + 1),
      ngrp_(v.ngrp),
      nsub_(records.nsubjects),
      total_(cumulative_total(v.istype)) {
  const auto& nrec = *records.nrec;
  const auto& age = *records.age;
  const auto& sur = *records.surrogate;
  const std::int64_t slots = age.extent(1);
  layout_ = age.layout();

  // The stream positions of every subject's records.
  first_.allocate(std::int64_t{nsub_} + 1);
  int most = 0;
  std::int64_t total = 0;
  for (int i = 1; i <= nsub_; ++i) {
    if (nrec(i) < 0 || nrec(i) > slots)
      fail("recalibration: subject " + std::to_string(i) + " has " + std::to_string(nrec(i)) +
           " records for " + std::to_string(slots) + " record slots");
    // Record counts 3, 0, 2 give first_ = 1, 4, 4, 6: a subject without records has an empty
    // range, its start equal to the next one's.
    first_(i) = static_cast<int>(total + 1);
    total += nrec(i);
    // Stopping at the maximum itself, not only beyond it, keeps the total + 1 stored next within
    // an int.
    if (total >= std::numeric_limits<int>::max())
      fail("recalibration: more main-study records than a 32-bit count holds");
    most = std::max(most, nrec(i));
  }
  // The extra entry closes the last subject's range, so loops can run to first_(i + 1) for every
  // subject.
  first_(nsub_ + 1) = static_cast<int>(total + 1);
  nflat_ = static_cast<int>(total);
  for (auto* x : {&subject_, &tag1_, &tag2_}) x->allocate(std::int64_t{nflat_});
  value_.allocate(std::int64_t{nflat_} * nex_);
  summary_.allocate(std::int64_t{nflat_} * nex_);
  for (int i = 1; i <= nsub_; ++i)
    for (int f = first_(i); f < first_(i + 1); ++f) subject_(f) = i;

  // The group of every calibrated record, visiting the record arrays in storage order (record by
  // record across the subjects). The values of the other records depend on no coefficient and
  // are set here once: a record left out keeps 0.0, a record that keeps its surrogates has them.
  Array<int, 1> group("stream_group");
  group.allocate(std::int64_t{nflat_});
  for (int j = 1; j <= most; ++j)
    for (int i = 1; i <= nsub_; ++i) {
      if (j > nrec(i)) continue;
      const int f = first_(i) + j - 1;
      if (records.missing != nullptr && (*records.missing)(i, j) != 0) continue;
      if (records.calibration_flag != nullptr && (*records.calibration_flag)(i, j) < 1) {
        for (int e = 1; e <= nex_; ++e) value_(at(f, e)) = sur(i, j, e);
        continue;
      }
      const int k = groups.group_of(age(i, j));
      if (k == 0) continue;  // no window holds its failure time: left at 0.0
      if (k < 0 || k > ngrp_)
        fail("recalibration: a record falls in group " + std::to_string(k) + " of " +
             std::to_string(ngrp_));
      group(f) = k;
    }

  // Each group's records in stream order.
  group_records buckets = records_by_group(group, ngrp_);
  grp_first_ = std::move(buckets.first);
  grp_rec_ = std::move(buckets.record);

  coef_.allocate(ngrp_, nl_, nex_);
  col_.allocate(std::int64_t{nl_});
}

int incremental_cumulative_recalibration::position(int i, int j) const {
  // The range of i is tested before first_ is read. With first_(i) = 4 and first_(i + 1) = 6, j =
  // 2 passes and gives position 5, while j = 3 gives 7 > 6 and fails.
  if (i < 1 || i > nsub_ || j < 1 || first_(i) + j > first_(i + 1))
    fail("recalibration: no record " + std::to_string(j) + " of subject " + std::to_string(i));
  return first_(i) + j - 1;
}

void incremental_cumulative_recalibration::calibrate_all(const Array<double, 3>& a) {
  coef_.take_all(a);
  for (int e = 1; e <= nex_; ++e)
    for (int k = 1; k <= ngrp_; ++k) {
      for (int l = 1; l <= nl_; ++l) col_(l) = coef_(k, l, e);
      for (int r = grp_first_(k); r < grp_first_(k + 1); ++r) calibrate_entry(e, r);
    }
  const auto untagged = [](int, int, int, double) {};
  // Summaries wait until all groups are done, because one subject's records can fall in several
  // groups.
  for (int i = 1; i <= nsub_; ++i)
    for (int e = 1; e <= nex_; ++e) summarise_subject(first_(i), 1, first_(i + 1) - 1, e, untagged);
  coef_.finish();
}

void incremental_cumulative_recalibration::write_summaries(RecordArray<double, 3>& out) const {
  out.allocate(layout_, Dim(1, nex_));
  for (int e = 1; e <= nex_; ++e)
    for (int i = 1; i <= nsub_; ++i)
      for (int f = first_(i); f < first_(i + 1); ++f)
        out(i, f - first_(i) + 1, e) = summary_(at(f, e));
}

}  // namespace zek
