#pragma once
// Shared set-up of the benchmarks: generated cohorts kept for the whole benchmark run, a cohort
// read for the Cox routines, the console of a run captured, the wall-clock and processor time of
// a call, and a whole run of a program checked to have reached its corrected standard errors.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/program.hpp"
#include "data_model/study_files.hpp"
#include "data_model/variable.hpp"
#include "data_model/writer.hpp"
#include "cox/ordering.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace zek::bench {

// One T per key, made by `make` at the first use of its key and kept for the whole benchmark
// run: a cohort is generated, read or prepared once however many benchmarks and arguments use it.
template <class Key, class T>
class kept {
 public:
  template <class Make>
  T& of(const Key& key, Make make) {
    auto& p = made_[key];
    if (!p) p = make();
    return *p;
  }

 private:
  std::map<Key, std::unique_ptr<T>> made_;
};

// The generator's knobs from "name=value" texts, in order; an unknown knob stops the benchmark
// program rather than silently timing the defaults.
inline gen::cohort_knobs knobs_of(const std::vector<std::string>& assignments) {
  gen::cohort_knobs k;
  for (const auto& a : assignments)
    if (!gen::set_knob(k, a)) throw std::invalid_argument("unknown cohort knob " + a);
  return k;
}

// A generated cohort in a directory of its own, run identifier "b".
struct cohort {
  test::TempDir dir;
  gen::cohort_counts counts;

  explicit cohort(const gen::cohort_knobs& k) : counts(gen::write_cohort(dir.path(), "b", k)) {}
  run_identity identity() const {
    run_identity id;
    id.pathname = dir.path();
    id.procid = "b";
    return id;
  }
};

// The cohort of these knobs, generated at the first call and kept for the whole benchmark run.
// The programs only add their output files to its directory, so benchmarks share it.
inline const cohort& kept_cohort(const std::vector<std::string>& assignments) {
  static kept<std::vector<std::string>, cohort> made;
  return made.of(assignments, [&] { return std::make_unique<cohort>(knobs_of(assignments)); });
}

// Console of the runs, kept for a look at what they wrote, and restored when the benchmark ends.
struct quiet_console {
  std::ostringstream sink;
  quiet_console() { set_console(&sink); }
  ~quiet_console() { set_console(nullptr); }
  quiet_console(const quiet_console&) = delete;
  quiet_console& operator=(const quiet_console&) = delete;
};

// The zek_abmon-format cohort of run "b" in `dir` read into `v` for the Cox routines: its small
// files and main study, every subject in the analysis, ordered by exit time with its tie groups
// and failure times, the Cox input a copy of the surrogate exposures.
inline void read_cox_input(variable& v, const std::string& dir) {
  const program_profile& abmon = abmon::profile();
  v.pathname = dir;
  v.procid = "b";
  allocvar(v, abmon.input);
  study_buffers b;
  read_small_files(v, abmon.input);
  read_main_study(v, b, abmon.input);
  quiet_console quiet;
  sort_main_simple(v, v.nmain, v.nage_main, abmon.cox);
  v.nmain_new = v.nmain;
  sort_main(v, v.nmain_new, v.nage_main, abmon.cox);
  v.zs_common.copy_from(v.zs_depmain);
  v.covar_common.copy_from(v.covar_main);
}

// A cohort of `nmain` subjects with 15 to 25 records each, one exposure and two covariates (three
// Cox coefficients), every record in the analysis, read for the Cox routines; its files are gone
// once it is read.
struct cox_cohort {
  variable v;
  int records = 0;
  explicit cox_cohort(int nmain) {
    const test::TempDir dir;
    const gen::cohort_knobs k =
        knobs_of({"nmain=" + std::to_string(nmain), "rmin=15", "rmax=25", "nex=1", "ncovm=2",
                  "p_period0=0", "p_missing=0", "nval=10"});
    records = gen::write_cohort(dir.path(), "b", k).mainobs;
    read_cox_input(v, dir.path());
  }

  // The coefficients the benchmarks of such a cohort evaluate at.
  static Array<double, 1> coefficients(const char* name) {
    Array<double, 1> b(name);
    b.allocate(3);
    b(1) = 0.3;
    b(2) = 0.1;
    b(3) = -0.1;
    return b;
  }
  void label(benchmark::State& state) const {
    state.counters["records"] = records;
    state.counters["failure_times"] = v.nfa;
  }
};

// Wall-clock and processor time of a call. On a machine shared with other work the processor
// time is the steadier of the two.
struct run_time {
  double wall = 0.0, cpu = 0.0;
  run_time& operator+=(const run_time& o) {
    wall += o.wall;
    cpu += o.cpu;
    return *this;
  }
};

inline double process_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1.0e-9 * static_cast<double>(ts.tv_nsec);
}

inline run_time time_of(const std::function<void()>& f) {
  const double cpu = process_seconds();
  const auto start = std::chrono::steady_clock::now();
  f();
  run_time t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.cpu = process_seconds() - cpu;
  return t;
}

inline double median(std::vector<double> x) {
  if (x.empty()) return 0.0;
  std::sort(x.begin(), x.end());
  const std::size_t mid = x.size() / 2;
  return x.size() % 2 == 1 ? x[mid] : 0.5 * (x[mid - 1] + x[mid]);
}

using program_run = void (*)(const run_identity&);

// The whole run of `program` on the cohort, made by `timed` (which calls what it is given once,
// timing it as it likes) with the console cleared first; false, with the benchmark skipped, when
// the run failed or ended without the corrected standard errors.
inline bool whole_run(benchmark::State& state, quiet_console& console, const cohort& c,
                      const std::string& program, program_run run,
                      const std::function<void(const std::function<void()>&)>& timed) {
  const run_identity id = c.identity();
  console.sink.str("");
  try {
    timed([&] { run(id); });
  } catch (const RunError& e) {
    state.SkipWithError(e.what());
    return false;
  }
  if (console.sink.str().find("non_sandwich variance") == std::string::npos) {
    state.SkipWithError((program + " ended without the corrected standard errors").c_str());
    return false;
  }
  return true;
}

// The same, its wall-clock and processor time added to `time`.
inline bool whole_run(benchmark::State& state, quiet_console& console, const cohort& c,
                      const std::string& program, program_run run, run_time& time) {
  return whole_run(state, console, c, program, run,
                   [&](const std::function<void()>& call) { time += time_of(call); });
}

}  // namespace zek::bench
