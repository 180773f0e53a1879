#include "data_model/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "data_model/error.hpp"

namespace zek {

namespace {

#if defined(__linux__)

// A range of pages that lies within one mapping of the system's: what one mremap can move.
struct segment {
  char* at = nullptr;
  std::size_t bytes = 0;
};

// Blocks in use with the segments that make each, and the segments kept. A block made of kept
// pages is several mappings; it is kept again segment by segment.
struct block_pool {
  std::mutex lock;
  std::map<char*, std::vector<segment>> in_use;
  std::multimap<std::size_t, char*> kept;  // by size, for the smallest that fits
  std::size_t in_use_bytes = 0, kept_bytes = 0, most_in_use = 0;
};

// Never destroyed: arrays of static storage may give their blocks back after it would be.
block_pool& pool() {
  static block_pool* const p = new block_pool;
  return *p;
}

// A fresh mapping of `bytes` on a kLargeBlock boundary.
char* map_fresh(std::size_t bytes) {
  if (bytes > SIZE_MAX - kLargeBlock) throw std::bad_alloc();
  void* raw = ::mmap(nullptr, bytes + kLargeBlock, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kLargeBlock - 1) & ~(std::uintptr_t{kLargeBlock} - 1);
  const std::size_t head = aligned - start, tail = kLargeBlock - head;
  if (head > 0) ::munmap(raw, head);
  if (tail > 0) ::munmap(reinterpret_cast<char*>(aligned) + bytes, tail);
  char* const p = reinterpret_cast<char*>(aligned);
  ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without it the pages are small
  return p;
}

#endif

}  // namespace

#if defined(__linux__)

void* acquire_large_block(std::size_t bytes) {
  if (bytes == 0 || bytes % kLargeBlock != 0) throw std::bad_alloc();
  block_pool& bp = pool();
  const std::lock_guard<std::mutex> hold(bp.lock);
  std::vector<segment> parts;
  parts.reserve(bp.kept.size() + 1);
  char* block = nullptr;
  std::size_t filled = 0;
  if (auto fit = bp.kept.lower_bound(bytes); fit != bp.kept.end()) {
    // The smallest kept segment that holds it; what it holds beyond is kept.
    const std::size_t size = fit->first;
    block = fit->second;
    bp.kept.erase(fit);
    if (size > bytes) bp.kept.emplace(size - bytes, block + bytes);
    bp.kept_bytes -= bytes;
    parts.push_back({block, bytes});
    filled = bytes;
  } else {
    // Every kept segment is smaller: the largest are moved in, until the block is full or none is
    // left, and fresh pages make up the rest.
    block = map_fresh(bytes);
    while (filled < bytes && !bp.kept.empty()) {
      const auto largest = std::prev(bp.kept.end());
      const std::size_t size = largest->first;
      char* const from = largest->second;
      const std::size_t take = std::min(size, bytes - filled);
      void* const moved = ::mremap(from, take, take, MREMAP_MAYMOVE | MREMAP_FIXED, block + filled);
      if (moved == MAP_FAILED) {
        // Not movable after all: it goes back to the system, and fresh pages take its place.
        bp.kept.erase(largest);
        bp.kept_bytes -= size;
        ::munmap(from, size);
        continue;
      }
      bp.kept.erase(largest);
      if (size > take) bp.kept.emplace(size - take, from + take);
      bp.kept_bytes -= take;
      parts.push_back({block + filled, take});
      filled += take;
    }
    if (filled < bytes) parts.push_back({block + filled, bytes - filled});
  }
  bp.in_use.emplace(block, std::move(parts));
  bp.in_use_bytes += bytes;
  bp.most_in_use = std::max(bp.most_in_use, bp.in_use_bytes);
  return block;
}

void release_large_block(void* block, std::size_t bytes) noexcept {
  block_pool& bp = pool();
  const std::lock_guard<std::mutex> hold(bp.lock);
  const auto it = bp.in_use.find(static_cast<char*>(block));
  if (it == bp.in_use.end()) return;  // not one of these blocks: nothing to give back
  // Kept, with no system call: blocks in use and kept stay within the most ever in use, since
  // this block was in use a moment ago.
  for (const segment& s : it->second) {
    try {
      bp.kept.emplace(s.bytes, s.at);
      bp.kept_bytes += s.bytes;
    } catch (...) {
      ::munmap(s.at, s.bytes);  // no memory to keep it with: it goes back to the system
    }
  }
  bp.in_use.erase(it);
  bp.in_use_bytes -= bytes;
}

large_block_totals large_blocks() {
  block_pool& bp = pool();
  const std::lock_guard<std::mutex> hold(bp.lock);
  return {bp.in_use_bytes, bp.kept_bytes, bp.most_in_use};
}

#else

void* acquire_large_block(std::size_t bytes) {
  if (bytes == 0 || bytes % kLargeBlock != 0) throw std::bad_alloc();
  return ::operator new (bytes, std::align_val_t{kLargeBlock});
}

void release_large_block(void* block, std::size_t) noexcept {
  ::operator delete (block, std::align_val_t{kLargeBlock});
}

large_block_totals large_blocks() {
  return {};
}

#endif

void return_released_memory() {
#if defined(__GLIBC__)
  // Fixed thresholds, which also end their adjustment: blocks of 8 MB or more are mapped on their
  // own and unmapped when freed, and free memory above the heap's top beyond 4 MB is trimmed. The
  // smaller blocks are reused where they were freed, so that work arrays created again and again
  // do not each take fresh pages.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

std::int64_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  for (std::string key; meminfo >> key;) {
    std::int64_t kb = 0;
    meminfo >> kb;
    if (key == "MemAvailable:") return kb * 1024;
    meminfo.ignore(256, '\n');
  }
  return -1;
}

std::string megabytes(std::int64_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

void require_memory(std::int64_t bytes, const std::string& what) {
  // Asking the system costs a file read: small creations cannot be what breaks a run.
  constexpr std::int64_t kWorthAsking = std::int64_t{16} << 20;
  if (bytes < kWorthAsking) return;
  const std::int64_t have = available_memory();
  if (have >= 0 && bytes > have)
    fail(what + " needs " + megabytes(bytes) + ", more than the " + megabytes(have) +
         " of memory available");
}

}  // namespace zek
