#pragma once
// The memory a run may still take, and the check before a large creation: a run that cannot fit
// stops with what it would need, before the machine ends it without a word part of the way.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zek {

// Bytes of memory available to this process, as the system reports them; -1 when unknown.
std::int64_t available_memory();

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

// Stops the run when `bytes` exceed the memory available: "<what> needs N MB, more than the M MB
// of memory available". Sizes below a few megabytes are not checked (the system is not asked).
void require_memory(std::int64_t bytes, const std::string& what);

}  // namespace zek
