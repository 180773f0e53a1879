#pragma once
// Counting sorts: items put into numbered buckets in two passes over them, the first counting the
// items of each bucket, the second placing each item at its bucket's next free place, so that each
// bucket's items lie side by side in the order the passes visit them.
#include <cstdint>

#include "data_model/array.hpp"

namespace zek {

// Between the two passes: first(1..n + 1), n buckets, holds in first(1..n) the count of each
// bucket; turns it into the offsets, bucket b's items at first(b) .. first(b + 1) - 1 from 1 on,
// and returns each bucket's next free place (an array of n named `cursor_name`), for the placing
// pass to advance. Places are counted in T (int, or std::int64_t where they may pass 2^31).
template <class T>
Array<T, 1> bucket_offsets(Array<T, 1>& first, const char* cursor_name) {
  const int n = static_cast<int>(first.extent()) - 1;
  Array<T, 1> cursor(cursor_name);
  cursor.allocate(std::int64_t{n});
  T next = 1;
  for (int b = 1; b <= n; ++b) {
    const T count = first(b);
    first(b) = next;
    cursor(b) = next;
    next += count;
  }
  first(n + 1) = next;
  return cursor;
}

}  // namespace zek
