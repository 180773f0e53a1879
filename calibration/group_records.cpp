#include "calibration/group_records.hpp"

#include <cstdint>
#include <string>

#include "analysis/error.hpp"

namespace zek {

group_records records_by_group(const Array<int, 1>& group, int ngrp) {
  const int n = static_cast<int>(group.extent());
  Array<int, 1> count("group_count");
  count.allocate(std::int64_t{ngrp});
  for (int f = 1; f <= n; ++f) {
    const int k = group(f);
    if (k < 0 || k > ngrp)
      fail("recalibration: stream record " + std::to_string(f) + " falls in group " +
           std::to_string(k) + " of " + std::to_string(ngrp));
    if (k != 0) ++count(k);
  }
  group_records out;
  out.first.allocate(std::int64_t{ngrp} + 1);
  int next = 1;
  for (int k = 1; k <= ngrp; ++k) {
    out.first(k) = next;
    next += count(k);
    count(k) = out.first(k);  // from here on: the next free place of group k
  }
  out.first(ngrp + 1) = next;
  out.record.allocate(std::int64_t{next} - 1);
  for (int f = 1; f <= n; ++f)
    if (group(f) != 0) out.record(count(group(f))++) = f;
  return out;
}

}  // namespace zek
