#include "data_model/memory.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/data_model.hpp"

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
  // What earlier tests of this process left kept is taken into one block held to the end, so that
  // this test's blocks are made of fresh pages and the kept totals are its own.
  const std::size_t earlier = large_blocks().kept;
  void* earlier_pages = earlier > 0 ? acquire_large_block(earlier) : nullptr;
  const std::size_t base_kept = large_blocks().kept;
  ASSERT_EQ(base_kept, 0u);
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
  if (earlier_pages) release_large_block(earlier_pages, earlier);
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

constexpr std::int64_t kMBytes = std::int64_t{1} << 20;

// The most a run could have is the least of the limits that are set, whichever it is.
TEST(MemoryLimits, TheLeastOfTheLimitsThatAreSet) {
  const std::int64_t none = -1, g = 1024 * kMBytes;
  const struct {
    memory_limits limits;
    std::int64_t least;
  } cases[] = {
      {{none, none, none}, none},      {{16 * g, none, none}, 16 * g},
      {{16 * g, 2 * g, none}, 2 * g},  {{16 * g, none, 3 * g}, 3 * g},
      {{16 * g, 8 * g, 4 * g}, 4 * g}, {{2 * g, 8 * g, 4 * g}, 2 * g},
      {{none, 5 * g, none}, 5 * g},    {{none, none, 7 * g}, 7 * g},
      {{16 * g, 0, 4 * g}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limits.physical) + " " + std::to_string(c.limits.control_group) +
                 " " + std::to_string(c.limits.address_space));
    EXPECT_EQ(least_memory_limit(c.limits), c.least);
  }
}

// The control group's limit as the kernel shows it in either hierarchy, read from given texts and
// files: the least along the process's group and the groups above it, "max" or the v1 hierarchy's
// near-2^63 value as none, a group below a mount's root found under the mount point.
TEST(MemoryLimits, ControlGroupLimitOfEitherHierarchy) {
  const std::string v2_mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  const std::string v1_mount =
      "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
  const struct {
    const char* name;
    std::string cgroup, mountinfo;
    std::map<std::string, std::string> files;
    std::int64_t limit;
  } cases[] = {
      {"v2, the group above bounds it",
       "0::/user.slice/job\n",
       v2_mount,
       {{"/sys/fs/cgroup/user.slice/job/memory.max", "max"},
        {"/sys/fs/cgroup/user.slice/memory.max", "4294967296"}},
       4294967296},
      {"v2, the group's own limit is the least",
       "0::/user.slice/job\n",
       v2_mount,
       {{"/sys/fs/cgroup/user.slice/job/memory.max", "1048576000"},
        {"/sys/fs/cgroup/user.slice/memory.max", "4294967296"}},
       1048576000},
      {"v2, no limit anywhere",
       "0::/a/b\n",
       v2_mount,
       {{"/sys/fs/cgroup/a/b/memory.max", "max"}},
       -1},
      {"v1 memory hierarchy, unlimited",
       "4:memory:/process_api/6f9\n1:cpu:/\n0::/\n",
       v1_mount,
       {{"/sys/fs/cgroup/memory/process_api/6f9/memory.limit_in_bytes", "9223372036854771712"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712"}},
       -1},
      {"v1 memory hierarchy, limited, with v2 mounted beside it",
       "4:memory:/process_api/6f9\n0::/\n",
       v1_mount + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/memory/process_api/6f9/memory.limit_in_bytes", "536870912"},
        {"/sys/fs/cgroup/unified/memory.max", "1073741824"}},
       536870912},
      {"a container's view: the group is the mount's root",
       "0::/docker/abc\n",
       "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/memory.max", "2147483648"}},
       2147483648},
      {"a group outside the mount's root is read at the mount",
       "0::/../other\n",
       "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/memory.max", "2147483648"}},
       2147483648},
      {"an escaped blank in the mount point",
       "0::/g\n",
       "30 23 0:26 / /mnt/cg\\040two rw - cgroup2 cgroup2 rw\n",
       {{"/mnt/cg two/g/memory.max", "3000000000"}},
       3000000000},
      {"no memory hierarchy mounted",
       "1:cpu:/\n",
       "33 32 0:30 / /c rw - cgroup cgroup rw,cpu\n",
       {},
       -1},
      {"a file that is no number",
       "0::/g\n",
       v2_mount,
       {{"/sys/fs/cgroup/g/memory.max", "12k"}},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = [&](const std::string& path) {
      const auto it = c.files.find(path);
      return it == c.files.end() ? std::string() : it->second;
    };
    EXPECT_EQ(control_group_memory_limit(c.cgroup, c.mountinfo, read), c.limit);
  }
}

// The check compares with the least limit and says what it compared: the three figures, a limit
// that is not set shown as none. Below the size worth checking the limits are never asked for.
TEST(MemoryLimits, RequireMemoryNamesWhatItComparedAndAsksOnlyForLargeSizes) {
  const std::int64_t g = 1024 * kMBytes;
  int asked = 0;
  const memory_limits busy{16 * g, 2 * g, -1};
  const auto ask = [&] {
    ++asked;
    return busy;
  };
  EXPECT_EQ(test::run_error_of([&] { require_memory(2 * g, "x", ask); }), "");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(test::run_error_of([&] { require_memory(2 * g + 1, "creating y of 9 records", ask); }),
            "creating y of 9 records needs 2049 MB, more than the 2048 MB this process can ever "
            "have: the least of the machine's physical memory (16384 MB), its control group's "
            "memory limit (2048 MB) and its address-space limit (none)");
  // No limit known: nothing to compare with.
  EXPECT_EQ(test::run_error_of([&] {
              require_memory(64 * g, "x", [] { return memory_limits{-1, -1, -1}; });
            }),
            "");
  // Even a machine reported with no memory at all is not asked about a small size.
  asked = 0;
  const auto empty = [&] {
    ++asked;
    return memory_limits{0, 0, 0};
  };
  for (std::int64_t bytes : {std::int64_t{0}, kMBytes, kMemoryWorthChecking - 1})
    EXPECT_EQ(test::run_error_of([&] { require_memory(bytes, "x", empty); }), "");
  EXPECT_EQ(asked, 0);
  EXPECT_NE(test::run_error_of([&] { require_memory(kMemoryWorthChecking, "x", empty); }), "");
  EXPECT_EQ(asked, 1);
}

// The set-up's check of a run of a few hundred subjects never asks the system, so no state of the
// machine at that moment can stop it; a data model beyond the limits stops naming the run
// parameters and the figures.
TEST(MemoryLimits, SetUpOfASmallRunNeverAsksTheSystem) {
  test::run_params p;
  p.nmain = 500, p.nval = 80, p.nageobs = 60, p.nage_val = 12, p.nage_main = 10, p.nex = 2;
  p.mainobs = 2889, p.valobs = 616, p.groupnum = 30, p.ncovm = 1;
  test::data_model m(p.text(abmon::profile().input));
  read_run_parameters(m.v, abmon::profile().input);
  abmon::profile().input.derive_counts(m.v, "runparams");
  bool asked = false;
  const auto nothing_left = [&] {
    asked = true;
    return memory_limits{0, 0, 0};
  };
  EXPECT_EQ(test::run_error_of(
                [&] { require_data_model_memory(m.v, abmon::profile().input, nothing_left); }),
            "");
  EXPECT_FALSE(asked);

  p.nmain = p.mainobs = 20000000;
  test::data_model big(p.text(abmon::profile().input));
  read_run_parameters(big.v, abmon::profile().input);
  abmon::profile().input.derive_counts(big.v, "runparams");
  const std::string msg = test::run_error_of([&] {
    require_data_model_memory(big.v, abmon::profile().input, [] {
      return memory_limits{1024 * kMBytes, -1, 512 * kMBytes};
    });
  });
  EXPECT_EQ(msg.rfind("the data model that the run parameters describe (nmain = 20000000 subjects "
                      "of mainobs = 20000000 records, nval = 80",
                      0),
            0u)
      << msg;
  EXPECT_NE(msg.find(", more than the 512 MB this process can ever have: the least of the "
                     "machine's physical memory (1024 MB), its control group's memory limit "
                     "(none) and its address-space limit (512 MB)"),
            std::string::npos)
      << msg;
}

// The address-space limit is one the test can set: in a child process, a limit of what the
// process maps now and 256 MB more makes a creation beyond it stop, naming that limit.
TEST(MemoryLimitsDeathTest, TheAddressSpaceLimitIsRead) {
  const auto limited = [] {
    std::ifstream status("/proc/self/status");
    std::int64_t mapped_kb = 0;
    for (std::string key; status >> key;)
      if (key == "VmSize:") status >> mapped_kb;
    std::int64_t limit = mapped_kb * 1024 + 256 * kMBytes;
    rlimit as{};
    getrlimit(RLIMIT_AS, &as);
    if (as.rlim_max != RLIM_INFINITY && static_cast<rlim_t>(limit) > as.rlim_max)
      limit = static_cast<std::int64_t>(as.rlim_max);
    as.rlim_cur = static_cast<rlim_t>(limit);
    if (setrlimit(RLIMIT_AS, &as) != 0) std::_Exit(3);
    const memory_limits l = system_memory_limits();
    if (l.address_space != limit || least_memory_limit(l) > limit) std::_Exit(4);
    try {
      require_memory(limit + 1, "the test's creation");
    } catch (const RunError& e) {
      std::fputs(e.what(), stderr);
      std::_Exit(1);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(limited(), testing::ExitedWithCode(1),
              "the test's creation needs [0-9]+ MB, more than the [0-9]+ MB this process can ever "
              "have: .* and its address-space limit \\([0-9]+ MB\\)");
}

}  // namespace
}  // namespace zek
