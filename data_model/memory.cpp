#include "data_model/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__unix__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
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

namespace {

// A limit as a control group's file gives it: a number of bytes, or "max" for none. The v1
// hierarchy writes its "none" as the largest multiple of the page size it counts, near 2^63: any
// value from 2^62 on is taken as no limit.
std::int64_t control_group_value(const std::string& text) {
  std::int64_t value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
  return value >= (std::int64_t{1} << 62) ? -1 : value;
}

// The lesser of two limits, -1 being none.
std::int64_t lesser_limit(std::int64_t a, std::int64_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

std::string limit_text(std::int64_t bytes) {
  return bytes < 0 ? std::string("none") : megabytes(bytes);
}

// A path of /proc/self/mountinfo with its octal escapes (a blank is \040) undone.
std::string unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        field.find_first_not_of("01234567", i + 1) >= i + 4) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The least limit in `file` of the control group `group` (its path in the hierarchy) and of every
// group above it, which bound it too, in the hierarchy mounted with root `root` at `mount`. A group
// the mount does not show is read at the mount itself.
std::int64_t least_along_path(const std::string& mount, const std::string& root,
                              const std::string& group, const char* file,
                              const std::function<std::string(const std::string&)>& read) {
  std::string below;  // the group's path below the mount's root
  if (root == "/")
    below = group;
  else if (group.compare(0, root.size(), root) == 0 &&
           (group.size() == root.size() || group[root.size()] == '/'))
    below = group.substr(root.size());
  std::int64_t least = -1;
  for (;;) {
    while (!below.empty() && below.back() == '/') below.pop_back();
    least = lesser_limit(least, control_group_value(read(mount + below + "/" + file)));
    if (below.empty()) return least;
    const std::size_t cut = below.rfind('/');
    below.erase(cut == std::string::npos ? 0 : cut);
  }
}

// The first word of a file; empty when it cannot be read.
std::string first_word(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

std::string whole_file(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::int64_t control_group_memory_limit(
    const std::string& cgroup, const std::string& mountinfo,
    const std::function<std::string(const std::string&)>& read) {
  // The process's groups: "0::<path>" in the v2 hierarchy, "<n>:<controllers>:<path>" in v1.
  std::string v2_group, v1_memory_group;
  bool in_v2 = false, in_v1 = false;
  std::istringstream groups(cgroup);
  for (std::string line; std::getline(groups, line);) {
    const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    if (id == "0" && controllers.empty()) {
      v2_group = line.substr(b + 1);
      in_v2 = true;
    }
    std::string c;
    for (std::istringstream list(controllers); std::getline(list, c, ',');)
      if (c == "memory") {
        v1_memory_group = line.substr(b + 1);
        in_v1 = true;
      }
  }
  // Mounts: "<id> <parent> <dev> <root> <mount point> <options> ... - <type> <source> <options>".
  std::int64_t least = -1;
  std::istringstream mounts(mountinfo);
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, word;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    while (fields >> word && word != "-") {
    }
    std::string type, source, options;
    if (!(fields >> type >> source >> options)) continue;
    root = unescaped(root);
    point = unescaped(point);
    if (type == "cgroup2" && in_v2) {
      least = lesser_limit(least, least_along_path(point, root, v2_group, "memory.max", read));
    } else if (type == "cgroup" && in_v1) {
      std::string o;
      for (std::istringstream list(options); std::getline(list, o, ',');)
        if (o == "memory")
          least = lesser_limit(
              least, least_along_path(point, root, v1_memory_group, "memory.limit_in_bytes", read));
    }
  }
  return least;
}

memory_limits system_memory_limits() {
  memory_limits l;
#if defined(__unix__)
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0 && pages <= INT64_MAX / page)
    l.physical = std::int64_t{pages} * std::int64_t{page};
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY &&
      as.rlim_cur <= static_cast<rlim_t>(INT64_MAX))
    l.address_space = static_cast<std::int64_t>(as.rlim_cur);
#endif
#if defined(__linux__)
  l.control_group = control_group_memory_limit(whole_file("/proc/self/cgroup"),
                                               whole_file("/proc/self/mountinfo"), first_word);
#endif
  return l;
}

std::int64_t least_memory_limit(const memory_limits& limits) {
  return lesser_limit(lesser_limit(limits.physical, limits.control_group), limits.address_space);
}

std::string megabytes(std::int64_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

void require_memory(std::int64_t bytes, const std::string& what) {
  require_memory(bytes, what, system_memory_limits);
}

void require_memory(std::int64_t bytes, const std::string& what,
                    const std::function<memory_limits()>& ask) {
  // Asking the system costs several file reads: small creations cannot be what breaks a run.
  if (bytes < kMemoryWorthChecking) return;
  const memory_limits limits = ask();
  const std::int64_t most = least_memory_limit(limits);
  if (most >= 0 && bytes > most)
    fail(what + " needs " + megabytes(bytes) + ", more than the " + megabytes(most) +
         " this process can ever have: the least of the machine's physical memory (" +
         limit_text(limits.physical) + "), its control group's memory limit (" +
         limit_text(limits.control_group) + ") and its address-space limit (" +
         limit_text(limits.address_space) + ")");
}

}  // namespace zek
