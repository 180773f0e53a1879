#include "analysis/memory.hpp"

#include <fstream>

#include "analysis/error.hpp"

namespace zek {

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
