#pragma once
// Byte-identity of a program's outputs: a run on a fixed input set (a shipped example or a cohort
// the generator makes from fixed knobs) is fingerprinted file by file, console included, and the
// fingerprints are compared with the ones recorded when the outputs were last known good. A change
// of any byte of any output shows as a changed fingerprint; a deliberate change of an output
// re-records them (the test prints the new values).
#include <gtest/gtest.h>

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
// Standard error goes to `err` where one is given.
inline std::string run_fingerprints(const std::string& exe, const std::string& dir,
                                    const std::string& run, const std::vector<std::string>& stems,
                                    int& status, std::string* err = nullptr) {
  const auto r = run_process(exe, {dir, run});
  status = r.status;
  if (err) *err = r.err;
  std::string out = "console=" + hex(fingerprint(r.out));
  for (const auto& stem : stems) {
    const std::string path = dir + "/" + stem;
    out += " " + stem + "=" +
           (std::filesystem::exists(path) ? hex(fingerprint(TempDir::slurp(path))) : "missing");
  }
  return out;
}

// Every output file a program of the family may write, for run `run`: a file the program does not
// write fingerprints as "missing".
inline std::vector<std::string> family_outputs(const std::string& run) {
  return {"Output." + run + ".txt", "Output." + run + ".csv", "xsurrogate." + run + ".dat",
          "xhat." + run + ".dat"};
}

// The program's shipped example, run "example" in a copy of its directory, ends with status 0 and
// these fingerprints, and with nothing on standard error: a sound run gives no warning.
inline void expect_example_fingerprints(const char* exe, const char* example_dir,
                                        const std::string& expected) {
  TempDir d;
  std::filesystem::copy(example_dir, d.path(), std::filesystem::copy_options::recursive);
  int status = -1;
  std::string err;
  const auto got =
      run_fingerprints(exe, d.path(), "example", family_outputs("example"), status, &err);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(err, "");
}

// A cohort generated from `knobs`, run "g", ends with status 0, these fingerprints and these
// warnings on standard error (none, unless the case says otherwise).
struct golden_case {
  const char* name;
  std::vector<std::string> knobs;
  const char* expected;
  const char* warnings = "";
};

inline void expect_cohort_fingerprints(const char* exe, const std::vector<golden_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    gen::cohort_knobs k;
    for (const auto& knob : c.knobs) ASSERT_TRUE(gen::set_knob(k, knob)) << knob;
    gen::write_cohort(d.path(), "g", k);
    int status = -1;
    std::string err;
    const auto got = run_fingerprints(exe, d.path(), "g", family_outputs("g"), status, &err);
    EXPECT_EQ(err, c.warnings);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace zek::test
