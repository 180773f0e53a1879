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

#include <string>

#include "bench/bench_support.hpp"
#include "programs/zek_abmon/zek_abmon.hpp"
#include "programs/zek_new/zek_new.hpp"
#include "programs/zek_timevarying/zek_timevarying.hpp"

namespace {

using zek::bench::quiet_console;
using zek::bench::run_time;

const zek::bench::cohort& cohort_of(const std::string& format) {
  return zek::bench::kept_cohort(
      {"nmain=100000", "nex=1", "ncovm=2", "nval=3000", "groupnum=60", "format=" + format});
}

bool whole_run(benchmark::State& state, quiet_console& console, const std::string& format,
               zek::bench::program_run run, run_time& time) {
  return zek::bench::whole_run(state, console, cohort_of(format), format, run, time);
}

// Iteration time: the program's run.
void against_zek_abmon(benchmark::State& state, const std::string& format,
                       zek::bench::program_run run) {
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
