// Whole runs of zek_new and of zek_timevarying against a whole run of zek_abmon, each program's own
// driver with its console captured, on cohorts the generator makes from one seed in each
// program's format: 100,000 subjects with 3 to 10 records (about 580,000 records), one exposure
// and two covariates (three Cox coefficients), a validation study of 3,000 subjects pooled by
// groupnum 60 into 30 risk-set groups (zek_timevarying: its one covariate count 2, first-order
// autoregressive structure with icc 0.5, the generator's defaults).
//
// The two runs of a benchmark alternate within each iteration and the ratio of their times is
// reported, of wall-clock time (counter <program>_over_zek_abmon) and of processor time
// (cpu_<program>_over_zek_abmon). Targets: zek_new at most 1, zek_timevarying at most 2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "analysis/writer.hpp"
#include "programs/zek_abmon/zek_abmon.hpp"
#include "programs/zek_new/zek_new.hpp"
#include "programs/zek_timevarying/zek_timevarying.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace {

struct cohort {
  zek::test::TempDir dir;
  zek::gen::cohort_counts counts;
};

// One generated cohort per format, kept for the whole benchmark run.
const cohort& cohort_of(const std::string& format) {
  static std::map<std::string, std::unique_ptr<cohort>> made;
  auto& c = made[format];
  if (!c) {
    c = std::make_unique<cohort>();
    zek::gen::cohort_knobs k;
    for (const char* a : {"nmain=100000", "nex=1", "ncovm=2", "nval=3000", "groupnum=60"})
      zek::gen::set_knob(k, a);
    zek::gen::set_knob(k, "format=" + format);
    c->counts = zek::gen::write_cohort(c->dir.path(), "b", k);
  }
  return *c;
}

// Console of the runs, restored when the benchmark ends.
struct quiet_console {
  std::ostringstream sink;
  quiet_console() { zek::set_console(&sink); }
  ~quiet_console() { zek::set_console(nullptr); }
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

double process_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1.0e-9 * static_cast<double>(ts.tv_nsec);
}

run_time time_of(const std::function<void()>& f) {
  const double cpu = process_seconds();
  const auto start = std::chrono::steady_clock::now();
  f();
  run_time t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.cpu = process_seconds() - cpu;
  return t;
}

// The whole run of one program on its cohort; false (with the benchmark skipped) when it failed or
// ended without the corrected standard errors.
bool whole_run(benchmark::State& state, quiet_console& console, const std::string& format,
               void (*run)(const zek::run_identity&), run_time& time) {
  const cohort& c = cohort_of(format);
  zek::run_identity id;
  id.pathname = c.dir.path();
  id.procid = "b";
  console.sink.str("");
  try {
    time += time_of([&] { run(id); });
  } catch (const zek::RunError& e) {
    state.SkipWithError(e.what());
    return false;
  }
  if (console.sink.str().find("non_sandwich variance") == std::string::npos) {
    state.SkipWithError((format + " ended without the corrected standard errors").c_str());
    return false;
  }
  return true;
}

// Iteration time: the program's run.
void against_zek_abmon(benchmark::State& state, const std::string& format,
                       void (*run)(const zek::run_identity&)) {
  quiet_console console;
  run_time prog, abmon;
  int n = 0;
  for (auto _ : state) {
    run_time t;
    // The order alternates, so that neither run always finds the other's storage just freed.
    const bool first = n % 2 == 0;
    if (first && !whole_run(state, console, format, run, t)) break;
    if (!whole_run(state, console, "zek_abmon", zek::abmon::run, abmon)) break;
    if (!first && !whole_run(state, console, format, run, t)) break;
    prog += t;
    ++n;
    state.SetIterationTime(t.wall);
  }
  if (n == 0) return;
  state.counters[format + "_s"] = prog.wall / n;
  state.counters["zek_abmon_s"] = abmon.wall / n;
  state.counters[format + "_over_zek_abmon"] = prog.wall / abmon.wall;
  state.counters["cpu_" + format + "_over_zek_abmon"] = prog.cpu / abmon.cpu;
  state.counters[format + "_records"] = cohort_of(format).counts.mainobs;
  state.counters["zek_abmon_records"] = cohort_of("zek_abmon").counts.mainobs;
}

void BM_ZekNewAgainstZekAbmon(benchmark::State& state) {
  against_zek_abmon(state, "zek_new", zek::new_::run);
}
BENCHMARK(BM_ZekNewAgainstZekAbmon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_ZekTimevaryingAgainstZekAbmon(benchmark::State& state) {
  against_zek_abmon(state, "zek_timevarying", zek::timevarying::run);
}
BENCHMARK(BM_ZekTimevaryingAgainstZekAbmon)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

}  // namespace
