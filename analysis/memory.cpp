#include "analysis/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fstream>

#include "analysis/error.hpp"

namespace zek {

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
