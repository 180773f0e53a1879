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

// The inverse, by bisection: the bucket of place p, the last of buckets 1..n whose first place
// first(b) is p or before (1 where none is, or n < 1).
template <class T>
int bucket_of(const Array<T, 1>& first, int n, T p) {
  int lo = 1, hi = n;
  while (lo < hi) {
    const int mid = lo + (hi - lo + 1) / 2;
    if (first(mid) <= p) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

}  // namespace zek
