#pragma once
// Byte-identity of a program's outputs: a run on a fixed input set (a shipped example or a cohort
// the generator makes from fixed knobs) is fingerprinted file by file, console included, and the
// fingerprints are compared with the ones recorded when the outputs were last known good. A change
// of any byte of any output shows as a changed fingerprint; a deliberate change of an output
// re-records them (the test prints the new values).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace zek::test {

// FNV-1a, 64 bits: enough to tell two outputs apart, and the same on every platform.
inline std::uint64_t fingerprint(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

inline std::string hex(std::uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Runs `exe` on run `run` of `dir` and fingerprints standard output and the listed files, in the
// order given, as "name=hex" words joined by blanks. A missing file fingerprints as "missing".
inline std::string run_fingerprints(const std::string& exe, const std::string& dir,
                                    const std::string& run, const std::vector<std::string>& stems,
                                    int& status) {
  const auto r = run_process(exe, {dir, run});
  status = r.status;
  std::string out = "console=" + hex(fingerprint(r.out));
  for (const auto& stem : stems) {
    const std::string path = dir + "/" + stem;
    out += " " + stem + "=" +
           (std::filesystem::exists(path) ? hex(fingerprint(TempDir::slurp(path))) : "missing");
  }
  return out;
}

}  // namespace zek::test
