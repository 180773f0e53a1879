// Fuzz target of a whole run of zek_abmon. The input packs the run's input files into one buffer,
// in the order runparams, exunit, expnames, covnames, xinitial, xupbound, xlowbound, main,
// validation, each ended by a line "@@@@" (a file missing from the end is absent from the run). The
// files are written into a directory of the process and the run body is called on them: an error
// of the run is a normal outcome, while a crash, a sanitizer report, a leak or any other exception
// is a finding.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "data_model/error.hpp"
#include "data_model/reader.hpp"
#include "data_model/writer.hpp"
#include "fuzz/fuzz_support.hpp"
#include "programs/zek_abmon/zek_abmon.hpp"

namespace {

constexpr std::array<const char*, 9> kStems = {"runparams", "exunit",   "expnames",
                                               "covnames",  "xinitial", "xupbound",
                                               "xlowbound", "main",     "validation"};
constexpr std::string_view kEnd = "\n@@@@\n";

// The run creates every array from its run parameters before it reads a study file, so sizes that
// the files cannot fill would only measure the machine's memory (libFuzzer's limits report the
// allocation, not a fault), and sizes far beyond the shipped example only slow the search down.
// Run parameters beyond these are skipped: counts of subjects and records, record slots of a study
// (subjects times most records of one), the validation records of all risk-set groups, exposures
// and covariates. Negative counts are left to the run, which refuses them.
constexpr std::int64_t kMaxCount = 5000;
constexpr std::int64_t kMaxSlots = 20000;
constexpr std::int64_t kMaxGroupRecords = 200000;
constexpr std::int64_t kMaxColumns = 8;

bool within_caps(const std::string& runparams) {
  std::int64_t p[16] = {};
  try {
    zek::FreeFormatReader in(runparams);
    for (auto& x : p) {
      in.begin_read();
      x = in.read_int("a run parameter");
    }
  } catch (const zek::RunError&) {
    return true;  // the run stops on it at once
  }
  const auto at = [&](int line) { return std::max<std::int64_t>(p[line - 1], 0); };
  const std::int64_t nmain = at(1), nval = at(2), nageobs = at(3), nage_val = at(4),
                     nage_main = at(5), nex = at(6), mainobs = at(9), valobs = at(10);
  for (std::int64_t c : {nmain, nval, nageobs, nage_val, nage_main, mainobs, valobs})
    if (c > kMaxCount) return false;
  if (nmain * nage_main > kMaxSlots || nval * nage_val > kMaxSlots) return false;
  if (valobs * nageobs > kMaxGroupRecords) return false;
  for (int line : {6, 14, 15, 16})
    if (at(line) > kMaxColumns) return false;
  return nex <= kMaxColumns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string& dir = zek::fuzz::scratch_directory();
  static std::ostream quiet(nullptr);  // the run's console: progress lines go nowhere
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const char* stem : kStems) {
    const std::string path = zek::run_file_name(dir, "f", stem, ".dat");
    if (in.empty()) {
      std::filesystem::remove(path);
      continue;
    }
    const std::size_t end = in.find(kEnd);
    zek::fuzz::write_file(path, in.substr(0, end));
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + kEnd.size());
  }
  if (!within_caps(zek::run_file_name(dir, "f", "runparams", ".dat"))) return -1;

  zek::set_console(&quiet);
  try {
    zek::abmon::run({dir, "f"});
  } catch (const zek::RunError&) {
    // An error of the run: the input is refused with a message, as it should be.
  }
  zek::set_console(nullptr);
  return 0;
}
