// Fuzz target of a whole run of one program of the family; the build makes one target per program
// from this file (ZEK_FUZZ_PROGRAM names it). The input packs the run's input files into one
// buffer, in the order the program reads them (runparams, covpara, exunit, expnames, covnames,
// xinitial, xupbound, xlowbound, main, validation, each where the program has it), each ended by a
// line "@@@@"; a file missing from the end is absent from the run. The files are written into a
// directory of the process and the program is started on them as from its command line.
//
// An error of the run is a normal outcome. Findings, beside what the sanitizers see (a crash, a
// leak, an uncaught exception): an exit status other than 0 or 1; an exit 1 whose message is
// missing; an exit 1 that leaves an output of the run identifier; a completed run that prints a
// number that is not finite.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "data_model/error.hpp"
#include "data_model/reader.hpp"
#include "data_model/study_files.hpp"
#include "data_model/writer.hpp"
#include "frame/program.hpp"
#include "fuzz/fuzz_support.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_abmon/zek_abmon.hpp"
#include "programs/zek_cum/profile.hpp"
#include "programs/zek_cum/zek_cum.hpp"
#include "programs/zek_cum_imsl/profile.hpp"
#include "programs/zek_cum_imsl/zek_cum_imsl.hpp"
#include "programs/zek_new/profile.hpp"
#include "programs/zek_new/zek_new.hpp"
#include "programs/zek_timevarying/profile.hpp"
#include "programs/zek_timevarying/zek_timevarying.hpp"

#ifndef ZEK_FUZZ_PROGRAM
#error "ZEK_FUZZ_PROGRAM names the program of the target"
#endif

namespace {

struct program {
  std::string_view name;
  const zek::program_profile& (*profile)();
  void (*run)(const zek::run_identity&);
};

const program& fuzzed() {
  static const program programs[] = {
      {"zek_abmon", zek::abmon::profile, zek::abmon::run},
      {"zek_cum", zek::cum::profile, zek::cum::run},
      {"zek_cum_imsl", zek::cum_imsl::profile, zek::cum_imsl::run},
      {"zek_new", zek::new_::profile, zek::new_::run},
      {"zek_timevarying", zek::timevarying::profile, zek::timevarying::run},
  };
  for (const program& p : programs)
    if (p.name == ZEK_FUZZ_PROGRAM) return p;
  zek::fuzz::finding(std::string("no program ") + ZEK_FUZZ_PROGRAM);
}

constexpr std::string_view kEnd = "\n@@@@\n";
constexpr const char* kRunId = "f";

// The run creates every array from its run parameters before it reads a study file, so sizes that
// the files cannot fill would only measure the machine's memory (libFuzzer's limits report the
// allocation, not a fault), and sizes far beyond the shipped examples only slow the search down.
// Run parameters beyond these are skipped: counts of subjects and records, records of one subject
// (the damped structure's prediction grows with their cube), record slots of a study (subjects
// times most records of one), the validation records of all risk-set groups, exposures and
// covariates. Negative counts are left to the run, which refuses them.
constexpr std::int64_t kMaxCount = 5000;
constexpr std::int64_t kMaxRecordsOfOne = 1000;
constexpr std::int64_t kMaxSlots = 20000;
constexpr std::int64_t kMaxGroupRecords = 200000;
constexpr std::int64_t kMaxColumns = 8;

bool within_caps(const zek::input_layout& layout, const std::string& runparams) {
  std::map<std::string_view, std::int64_t> p;
  try {
    zek::FreeFormatReader in(runparams);
    for (const zek::run_parameter& r : layout.parameters) {
      in.begin_read();
      p[r.name] = std::max<std::int64_t>(in.read_int("a run parameter"), 0);
    }
  } catch (const zek::RunError&) {
    return true;  // the run stops on it at once
  }
  const auto at = [&](std::string_view name) { return p.count(name) ? p[name] : 0; };
  for (const char* count : {"nmain", "nval", "nageobs", "nage_val", "nage_main", "mainobs", "valobs"})
    if (at(count) > kMaxCount) return false;
  if (at("nage_main") > kMaxRecordsOfOne || at("nage_val") > kMaxRecordsOfOne) return false;
  if (at("nmain") * at("nage_main") > kMaxSlots || at("nval") * at("nage_val") > kMaxSlots)
    return false;
  if (at("valobs") * at("nageobs") > kMaxGroupRecords) return false;
  for (const char* columns : {"nex", "ncov", "ncovm", "ncove", "ncovem"})
    if (at(columns) > kMaxColumns) return false;
  return true;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A word of a report or console line that prints a number that is not finite ("nan", "-inf",
// "[inf,"), as the C library writes one.
bool non_finite_word(std::string_view text) {
  std::string word;
  const auto judge = [&] {
    const std::string w = lowered(word);
    word.clear();
    return w == "nan" || w == "-nan" || w == "inf" || w == "-inf" || w == "infinity" ||
           w == "-infinity";
  };
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '[' || c == ']' ||
        c == '(' || c == ')' || c == '=') {
      if (judge()) return true;
    } else {
      word += c;
    }
  }
  return judge();
}

// The console's numbers, but for the minimiser's trace (from "Calling ffsqp" to its "inform"
// line): the arc search prints the objective at each trial point, and the last one it tried where
// it gives up, and an objective that overflows there is a trial refused, not a result. The fit's
// result lines follow the trace and are checked.
bool non_finite_on_console(const std::string& console) {
  std::istringstream lines(console);
  std::string line;
  bool minimiser = false;
  while (std::getline(lines, line)) {
    if (line.find("Calling ffsqp") != std::string::npos) minimiser = true;
    if (!minimiser && non_finite_word(line)) return true;
    if (line.rfind(" inform ", 0) == 0) minimiser = false;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const program& prog = fuzzed();
  static const std::string& dir = zek::fuzz::scratch_directory();
  static const std::vector<std::string_view> stems = zek::input_file_stems(prog.profile().input);
  static std::ostream quiet(nullptr);

  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const std::string_view stem : stems) {
    const std::string path = zek::run_file_name(dir, kRunId, std::string(stem), ".dat");
    if (in.empty()) {
      std::filesystem::remove(path);
      continue;
    }
    const std::size_t end = in.find(kEnd);
    zek::fuzz::write_file(path, in.substr(0, end));
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + kEnd.size());
  }
  if (!within_caps(prog.profile().input, zek::run_file_name(dir, kRunId, "runparams", ".dat")))
    return -1;

  // The run as started from the command line; its console is kept to look at, its warnings go
  // nowhere and its error message is caught from standard error.
  std::ostringstream console;
  std::ostringstream error;
  zek::set_console(&console);
  zek::set_warnings(&quiet);
  std::streambuf* const standard_error = std::cerr.rdbuf(error.rdbuf());
  const std::string name(prog.name);
  std::vector<char*> argv = {const_cast<char*>(name.c_str()), const_cast<char*>(dir.c_str()),
                             const_cast<char*>(kRunId)};
  const int status = zek::run_program(name.c_str(), prog.profile().outputs, 3, argv.data(),
                                      std::function<void(const zek::run_identity&)>(prog.run));
  std::cerr.rdbuf(standard_error);
  zek::set_warnings(nullptr);
  zek::set_console(nullptr);

  const std::vector<zek::output_name>& outputs = prog.profile().outputs;
  if (status == 1) {
    const std::string prefix = name + ": error: ";
    const std::string message = error.str();
    if (message.rfind(prefix, 0) != 0 || message.size() <= prefix.size() + 1)
      zek::fuzz::finding("exit status 1 without a message: " + message);
    for (const zek::output_name& o : outputs) {
      const std::string path =
          zek::run_file_name(dir, kRunId, std::string(o.stem), std::string(o.ext));
      if (std::filesystem::exists(std::filesystem::symlink_status(path)))
        zek::fuzz::finding("exit status 1 left " + path + " after: " + message);
    }
  } else if (status == 0) {
    // Names are the user's words and may read "nan": where one does, the check cannot tell.
    const std::string names =
        lowered(contents(zek::run_file_name(dir, kRunId, "expnames", ".dat")) +
                contents(zek::run_file_name(dir, kRunId, "covnames", ".dat")));
    if (names.find("nan") == std::string::npos && names.find("inf") == std::string::npos) {
      if (non_finite_on_console(console.str()))
        zek::fuzz::finding("a completed run printed a number that is not finite on its console");
      for (const zek::output_name& o : outputs) {
        if (o.ext != ".txt" && o.ext != ".csv") continue;
        const std::string path =
            zek::run_file_name(dir, kRunId, std::string(o.stem), std::string(o.ext));
        if (non_finite_word(contents(path)))
          zek::fuzz::finding("a completed run wrote a number that is not finite in " + path);
      }
    }
  } else {
    zek::fuzz::finding("exit status " + std::to_string(status));
  }
  return 0;
}
