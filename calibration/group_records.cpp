/*
 * Counts the records of each group, turns the counts into start positions, then places each record
 * number at its group's next free position.
 */
#include "calibration/group_records.hpp"

#include <cstdint>
#include <string>

#include "data_model/bucket_offsets.hpp"
#include "data_model/error.hpp"

namespace zek {

group_records records_by_group(const Array<int, 1>& group, int ngrp) {
  const int n = static_cast<int>(group.extent());
  group_records out;
  out.first.allocate(std::int64_t{ngrp} + 1);
  for (int f = 1; f <= n; ++f) {
    const int k = group(f);
    if (k < 0 || k > ngrp)
      fail("recalibration: stream record " + std::to_string(f) + " falls in group " +
           std::to_string(k) + " of " + std::to_string(ngrp));
    if (k != 0) ++out.first(k);
  }
  // Groups 2, 0, 1, 2 with ngrp = 2 count 1 and 2, so first becomes 1, 2, 4; the cursors in next
  // advance while first keeps the starts.
  Array<int, 1> next = bucket_offsets(out.first, "group_next");
  out.record.allocate(std::int64_t{out.first(ngrp + 1)} - 1);
  // Ascending f keeps stream order within a group: the same example gives record = 3, 1, 4.
  for (int f = 1; f <= n; ++f)
    if (group(f) != 0) out.record(next(group(f))++) = f;
  return out;
}

}  // namespace zek
