#include "data_model/memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "data_model/array.hpp"

namespace zek {
namespace {

constexpr std::size_t kMB = std::size_t{1} << 20;

// A block with its size and the byte pattern written into it.
struct held {
  char* at = nullptr;
  std::size_t bytes = 0;
  unsigned char mark = 0;
};

void fill(const held& h) {
  std::memset(h.at, h.mark, h.bytes);
}
bool intact(const held& h) {
  for (std::size_t o = 0; o < h.bytes; o += 4096)
    if (static_cast<unsigned char>(h.at[o]) != h.mark ||
        static_cast<unsigned char>(h.at[o + 4095]) != h.mark)
      return false;
  return true;
}

TEST(LargeBlocks, ReleasedPagesMakeLaterBlocksWithinTheMostEverInUse) {
  // Random sizes acquired and released: every block in use keeps its contents whatever is made
  // of the pages of released ones, and in use plus kept never exceeds the most ever in use.
  const large_block_totals start = large_blocks();
  std::mt19937 rng(17);
  std::vector<held> live;
  unsigned char mark = 1;
  std::size_t kept_peak = 0;
  for (int step = 0; step < 200; ++step) {
    if (!live.empty() && (rng() % 3 == 0 || live.size() > 6)) {
      const std::size_t k = rng() % live.size();
      ASSERT_TRUE(intact(live[k])) << "step " << step;
      release_large_block(live[k].at, live[k].bytes);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      held h;
      h.bytes = kLargeBlock * (1 + rng() % 6);
      h.at = static_cast<char*>(acquire_large_block(h.bytes));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(h.at) % kLargeBlock, 0u);
      h.mark = mark++;
      if (mark == 0) mark = 1;
      fill(h);
      live.push_back(h);
    }
    const large_block_totals t = large_blocks();
    std::size_t in_use = start.in_use;
    for (const held& h : live) in_use += h.bytes;
    ASSERT_EQ(t.in_use, in_use) << "step " << step;
    ASSERT_LE(t.in_use + t.kept, t.most_in_use) << "step " << step;
    kept_peak = std::max(kept_peak, t.kept);
  }
  for (const held& h : live) {
    EXPECT_TRUE(intact(h));
    release_large_block(h.at, h.bytes);
  }
  EXPECT_GT(kept_peak, 0u);  // the sequence did reuse pages
}

TEST(LargeBlocks, ABlockIsTakenFromTheSmallestKeptThatHoldsItOrFromSeveral) {
  const std::size_t base_kept = large_blocks().kept;
  // Holding the first keeps the later ones from being made of pages kept before this test.
  void* a = acquire_large_block(8 * kMB);
  void* b = acquire_large_block(4 * kMB);
  void* c = acquire_large_block(6 * kMB);
  void* d = acquire_large_block(2 * kMB);
  release_large_block(b, 4 * kMB);
  release_large_block(c, 6 * kMB);
  EXPECT_EQ(large_blocks().kept, base_kept + 10 * kMB);

  // 4 MB fits b exactly (the smallest that holds it): c stays kept.
  void* e = acquire_large_block(4 * kMB);
  EXPECT_EQ(e, b);
  EXPECT_EQ(large_blocks().kept, base_kept + 6 * kMB);
  release_large_block(e, 4 * kMB);

  // 12 MB: larger than any kept segment, so the kept pages are moved into one range (10 MB) and
  // fresh pages make the rest; what they held comes along.
  std::memset(a, 0x5a, 8 * kMB);
  release_large_block(a, 8 * kMB);
  const std::size_t kept_before = large_blocks().kept;
  auto* f = static_cast<unsigned char*>(acquire_large_block(12 * kMB));
  EXPECT_EQ(large_blocks().kept + 12 * kMB, kept_before);
  EXPECT_EQ(f[0], 0x5a);  // the largest kept, a, is moved in first
  EXPECT_EQ(f[8 * kMB - 1], 0x5a);
  std::memset(f, 1, 12 * kMB);  // every page of it writable
  release_large_block(f, 12 * kMB);
  release_large_block(d, 2 * kMB);
}

TEST(LargeBlocks, ArraysMadeOfKeptPagesStartAtZero) {
  Array<double, 2> a("a");
  a.allocate(1000, 1000);  // 8 MB
  for (std::int64_t k = 0; k < a.size(); ++k) a.data()[k] = 7.0;
  a.release();
  Array<double, 2> b("b");
  b.allocate(500, 1500);  // 6 MB, from a's pages
  Array<int, 1> c("c");
  c.allocate(3'000'000);  // 12 MB: a's remainder and fresh pages
  bool zero = true;
  for (std::int64_t k = 0; k < b.size(); ++k) zero = zero && b.data()[k] == 0.0;
  for (std::int64_t k = 0; k < c.size(); ++k) zero = zero && c.data()[k] == 0;
  EXPECT_TRUE(zero);
}

}  // namespace
}  // namespace zek
