#pragma once
// The failure time of a place in a table that holds each failure time's records side by side:
// time t's at places time_first(t)..time_first(t + 1) - 1, time_first rising from 1 over the
// times (a time without records begins where the next one does). The score derivatives ask it for
// every change they take, millions of times: a search over the times for each was a few percent
// of a run. The time of the first place of every bucket of 2^kShift places is kept, and the time
// of a place is found from its bucket's, on past the few times that begin within the bucket at
// the place or before.
#include <cstdint>

#include "data_model/array.hpp"

namespace zek {

class place_times {
 public:
  static constexpr int kShift = 12;

  // For the table's nfa times over places 1..places.
  void build(const Array<int, 1>& time_first, int nfa, std::int64_t places) {
    const std::int64_t buckets = (places >> kShift) + 1;
    bucket_time_.allocate(Dim(0, buckets - 1));
    int t = 1;
    for (std::int64_t b = 0; b < buckets; ++b) {
      const std::int64_t p = (b << kShift) + 1;
      while (t < nfa && time_first(t + 1) <= p) ++t;
      bucket_time_(b) = t;
    }
  }

  // The time of place p, one of the places the table was built for (the caller checks it).
  int time_of(const Array<int, 1>& time_first, int nfa, int p) const {
    int t = bucket_time_((p - 1) >> kShift);
    while (t < nfa && time_first(t + 1) <= p) ++t;
    return t;
  }

 private:
  // The time of place b 2^kShift + 1, b = 0, 1, ...: the last whose places begin there or before.
  Array<int, 1> bucket_time_{"bucket_time"};
};

}  // namespace zek
