/*
 * Checks an index sort for its exact permutation among tied keys, for writing nothing when the
 * count is zero or negative, and for a valid ascending order on many vectors. Calls with keys go
 * through one helper, which also verifies that the keys stay in place; the empty case calls the
 * sort directly because it needs a preset index.
 */
#include "cox/quicksort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace zek {
namespace {

// Returns 1-based positions in sorted order, so entry p names the key that belongs at rank p.
std::vector<int> sorted_index(const std::vector<double>& keys) {
  Array<double, 1> x("x");
  Array<int, 1> ind("ind");
  x.allocate(static_cast<std::int64_t>(keys.size()));
  ind.allocate(static_cast<std::int64_t>(keys.size()));
  for (std::size_t p = 0; p < keys.size(); ++p) x(static_cast<int>(p) + 1) = keys[p];
  quicksort(static_cast<int>(keys.size()), x, ind);
  std::vector<int> out;
  for (std::size_t p = 0; p < keys.size(); ++p) out.push_back(ind(static_cast<int>(p) + 1));
  for (std::size_t p = 0; p < keys.size(); ++p) EXPECT_EQ(x(static_cast<int>(p) + 1), keys[p]);
  return out;
}

// The order of equal keys is the contract, not only the sorted result.
TEST(Quicksort, ExactPermutationsOfTies) {
  // The sort is not stable: for 5, 3, 3, 1 the second 3 (position 3) comes before the first
  // (position 2).
  const struct {
    std::vector<double> keys;
    std::vector<int> ind;
  } cases[] = {
      {{5, 3, 3, 1}, {4, 3, 2, 1}},
      {std::vector<double>(15, 2.0), {1, 10, 11, 12, 13, 14, 9, 8, 7, 6, 5, 4, 3, 2, 15}},
      {{1, 0, 1, 0, 1, 0, 1}, {2, 6, 4, 1, 5, 3, 7}},
      {{7.5}, {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted_index(c.keys), c.ind);
}

TEST(Quicksort, NoKeysLeavesIndexUntouched) {
  Array<double, 1> x("x");
  Array<int, 1> ind("ind");
  x.allocate(2);
  ind.allocate(2);
  ind(1) = 42;
  ind(2) = 43;
  quicksort(0, x, ind);
  quicksort(-3, x, ind);
  EXPECT_EQ(ind(1), 42);
  EXPECT_EQ(ind(2), 43);
}

// Permutation, ascending keys and unchanged keys on vectors around the borders of the insertion
// rule and on random vectors with many ties.
TEST(Quicksort, RandomVectorsComeOutAscending) {
  // The engine's output is fixed by the standard and reduced with %, not a library distribution,
  // so the vectors repeat across platforms.
  std::mt19937_64 rng(7);
  std::vector<std::vector<double>> inputs;
  for (int n : {2, 3, 11, 12, 13, 24, 25}) {
    std::vector<double> up(static_cast<std::size_t>(n)), down(static_cast<std::size_t>(n));
    for (int p = 0; p < n; ++p) {
      up[static_cast<std::size_t>(p)] = p;
      down[static_cast<std::size_t>(p)] = -p;
    }
    inputs.push_back(up);
    inputs.push_back(down);
  }
  for (int rep = 0; rep < 300; ++rep) {
    const int n = 1 + static_cast<int>(rng() % 400);
    const int spread = 1 + static_cast<int>(rng() % 50);
    std::vector<double> k(static_cast<std::size_t>(n));
    // Quarter steps are exact in binary, so ties are exact; a spread of 1 makes every key zero.
    for (auto& x : k) x = static_cast<double>(rng() % static_cast<unsigned>(spread)) * 0.25;
    inputs.push_back(k);
  }
  for (const auto& keys : inputs) {
    const auto ind = sorted_index(keys);
    // Proving that ind holds 1..n comes first, because the next loop uses its entries as
    // subscripts.
    std::vector<int> seen = ind;
    std::sort(seen.begin(), seen.end());
    for (std::size_t p = 0; p < seen.size(); ++p) ASSERT_EQ(seen[p], static_cast<int>(p) + 1);
    for (std::size_t p = 1; p < ind.size(); ++p)
      ASSERT_LE(keys[static_cast<std::size_t>(ind[p - 1] - 1)],
                keys[static_cast<std::size_t>(ind[p] - 1)]);
  }
}

}  // namespace
}  // namespace zek
