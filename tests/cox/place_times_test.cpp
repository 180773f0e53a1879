#include "cox/place_times.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zek {
namespace {

// Every place's time against a walk over the times, for tables whose times begin on either side
// of the buckets' first places, hold no places at all (first, last, within), or span buckets.
TEST(PlaceTimes, EveryPlaceHasTheTimeThatHoldsIt) {
  const int bucket = 1 << place_times::kShift;
  const std::vector<std::vector<int>> tables = {{1},
                                                {bucket},
                                                {bucket + 1},
                                                {0, 3, 0, bucket - 4, 1, 1, 0, 2 * bucket, 5, 0},
                                                {bucket - 1, 1, 1, bucket - 2, 3 * bucket + 7},
                                                {2, 0, 0, 0, 1, 0, 3}};
  for (const auto& counts : tables) {
    const int nfa = static_cast<int>(counts.size());
    Array<int, 1> first("time_first");
    first.allocate(nfa + 1);
    int p = 1;
    for (int t = 1; t <= nfa; ++t) {
      first(t) = p;
      p += counts[static_cast<std::size_t>(t - 1)];
    }
    first(nfa + 1) = p;
    const int places = p - 1;
    place_times index;
    index.build(first, nfa, places);
    int t = 1;
    for (int q = 1; q <= places; ++q) {
      while (first(t + 1) <= q) ++t;
      ASSERT_EQ(index.time_of(first, nfa, q), t) << "place " << q << " of " << places;
    }
  }
}

}  // namespace
}  // namespace zek
