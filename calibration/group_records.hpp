#pragma once
// The records of each risk-set group, for the incremental recalibrations: a counting sort of the
// records of a stream by the group that calibrates each.
#include "data_model/array.hpp"

namespace zek {

// Group k's records at record(first(k)) .. record(first(k + 1) - 1), in stream order.
struct group_records {
  Array<int, 1> first{"group_first"};
  Array<int, 1> record{"group_record"};
};

// Buckets the stream records f = 1..group.extent() by group(f): 1..ngrp for a record that group
// calibrates, 0 for one no group does (it is listed in none). Fails, naming the record, when a
// group lies outside 0..ngrp.
group_records records_by_group(const Array<int, 1>& group, int ngrp);

}  // namespace zek
