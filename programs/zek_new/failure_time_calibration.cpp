/*
 * Predicts exposures for the records that fall on failure times and leaves the missing code in the
 * others. The predictor's constructor first lists, for each failure time, the groups whose windows
 * hold it; failure_time_prediction then walks each subject's records once and predicts those that
 * calibrated_at accepts. calibrate_at_failure_times applies this to the fitted coefficients in
 * acom, while other callers pass their own coefficients and destination.
 */
#include "programs/zek_new/failure_time_calibration.hpp"

#include <cstdint>
#include <string>

#include "calibration/calibrate.hpp"
#include "cox/failure_time_index.hpp"
#include "cox/partial_likelihood.hpp"

namespace zek::new_ {

namespace {

// Larger extents are accepted, since only the first ngrp groups, nl terms and nex exposures are
// read.
void require_shapes(const variable& v, const Array<double, 3>& c) {
  const int nl = v.nex + v.ncov + 1;
  if (c.extent(0) < v.ngrp || c.extent(1) < nl || c.extent(2) < v.nex)
    fail("calibration at the failure times: coefficients of " + std::to_string(c.extent(0)) +
         " groups by " + std::to_string(c.extent(1)) + " by " + std::to_string(c.extent(2)) +
         " given for " + std::to_string(v.ngrp) + " groups of " + std::to_string(nl) + " by " +
         std::to_string(v.nex));
}

}  // namespace

// Counts the matches, then stores them in one flat list. With windows 1..5 and 5..9 and failure
// times 3 and 5, the list is 1, 1, 2 and first_ is 1, 2, 4: both window ends are inclusive, so
// time 5 has two groups.
failure_time_predictor::failure_time_predictor(const variable& v) {
  first_.allocate(std::int64_t{v.nfa} + 1);
  std::int64_t n = 0;
  for (int j = 1; j <= v.nfa; ++j)
    for (int k = 1; k <= v.ngrp; ++k)
      if (v.age_low(k) <= v.tf(j) && v.tf(j) <= v.age_up(k)) ++n;
  list_.allocate(n);
  int q = 0;
  for (int j = 1; j <= v.nfa; ++j) {
    first_(j) = q + 1;
    for (int k = 1; k <= v.ngrp; ++k)
      if (v.age_low(k) <= v.tf(j) && v.tf(j) <= v.age_up(k)) list_(++q) = k;
  }
  // The extra entry closes the last failure time's range, so first_(j + 1) can be read for every
  // j; a time with no group gets an empty range.
  first_(v.nfa + 1) = q + 1;
  temp2_.assign(static_cast<std::size_t>(v.nex + v.ncov + 1), 0.0);
}

void failure_time_prediction(const variable& v, const Array<double, 3>& c,
                             RecordArray<double, 3>& dest) {
  require_shapes(v, c);
  require_ascending_failure_times(v, "calibration at the failure times");
  dest.allocate(v.age_main.layout(), Dim(1, v.nex));
  // Filled before the walk, which writes only the records it reaches.
  dest.fill(kMissingExposureCode);
  failure_time_predictor predictor(v);
  // Each record is at most one failure time, so a walk over the records in place of the scans of
  // every failure time reaches the same records, each with the same groups and design vector.
  for (int i = 1; i <= v.nmain; ++i) {
    // Declared inside the subject loop so that each subject's walk over its ages starts afresh.
    failure_time_cursor time_of;
    for (int r = 1; r <= v.j_main(i); ++r) {
      const int j = time_of(v, v.age_main(i, r));
      if (calibrated_at(v, j, i, r)) predictor.predict(v, c, j, i, r, dest);
    }
  }
}

void calibrate_at_failure_times(variable& v) {
  failure_time_prediction(v, v.acom, v.zshat_depmain);
}

}  // namespace zek::new_
