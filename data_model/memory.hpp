#pragma once
// The most memory a run could ever have, and the check before a large creation: a run that cannot
// stops with what it would need, before the machine ends it without a word part of the way.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zek {

// The most memory this process could ever have, in bytes, by the three limits the system sets:
// the machine's physical memory, the memory limit of the process's control group (the least along
// its path in the cgroup v2 hierarchy, memory.max, and in the v1 memory hierarchy,
// memory.limit_in_bytes, where either is mounted), and the process's address-space limit
// (RLIMIT_AS). -1 for a limit that is not set or cannot be read. Not the memory free at the
// moment: other processes' memory, and the page cache, the kernel can take back for this one.
struct memory_limits {
  std::int64_t physical = -1, control_group = -1, address_space = -1;
};
memory_limits system_memory_limits();
// The control group's limit from the texts of /proc/self/cgroup and /proc/self/mountinfo, each
// file of a group read by read(path) (its first word; empty when it cannot be read): the least
// along the process's group and the groups above it in every memory hierarchy mounted; -1 for
// none.
std::int64_t control_group_memory_limit(const std::string& cgroup, const std::string& mountinfo,
                                        const std::function<std::string(const std::string&)>& read);
// The least of the limits that are set; -1 when none is.
std::int64_t least_memory_limit(const memory_limits& limits);

// From here on, memory a released array held goes back to the system at once. The C library
// otherwise raises its thresholds as large blocks are freed and keeps later, smaller ones (tens of
// megabytes in a run of millions of records) for reuse, where the peak a run reaches would count
// them again.
void return_released_memory();

// The arrays' large blocks: multiples of kLargeBlock bytes on kLargeBlock boundaries, offered to
// the kernel for huge pages.
//
// Pages a process touches for the first time cost far more than the arithmetic done on them (up to
// 1.5 ms per MB on a virtual machine, where the host backs each one then), and a run creates and
// releases arrays of hundreds of megabytes stage after stage. So a released block is kept, with
// its pages, and a later block is made of kept pages where there are any (the pages of several
// kept blocks are moved together into one range, not copied), and of fresh pages only beyond
// them. Blocks are kept only while the blocks in use and the blocks kept together stay within the
// most the blocks in use have ever taken, so the memory a run holds never goes above what it
// holds without keeping them.
//
// A block's contents are unspecified: the arrays value-initialise their elements.
inline constexpr std::size_t kLargeBlock = std::size_t{1} << 21;
// A block of `bytes` (a positive multiple of kLargeBlock); std::bad_alloc when the system has no
// more memory.
void* acquire_large_block(std::size_t bytes);
// Gives back a block of acquire_large_block with its size.
void release_large_block(void* block, std::size_t bytes) noexcept;
// What the blocks hold now: in use, kept for reuse, and the most ever in use.
struct large_block_totals {
  std::size_t in_use = 0, kept = 0, most_in_use = 0;
};
large_block_totals large_blocks();

// Whole megabytes, rounded up, with their unit: "12 MB".
std::string megabytes(std::int64_t bytes);

// Sizes below this are not checked, and the system is not asked: they cannot be what breaks a run.
inline constexpr std::int64_t kMemoryWorthChecking = std::int64_t{16} << 20;

// Stops the run when `bytes` exceed the least memory limit: "<what> needs N MB, more than the M MB
// this process can ever have: the least of the machine's physical memory (P MB), its control
// group's memory limit (C MB, or none) and its address-space limit (A MB, or none)". Sizes below
// kMemoryWorthChecking are not checked; neither is any size when no limit is known.
void require_memory(std::int64_t bytes, const std::string& what);
// The same with the limits from `ask`, which is called only for a size worth checking.
void require_memory(std::int64_t bytes, const std::string& what,
                    const std::function<memory_limits()>& ask);

}  // namespace zek
