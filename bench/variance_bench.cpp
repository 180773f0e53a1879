// A whole run of zek_abmon on generated cohorts of 10,000 and 100,000 subjects with about 20
// records each and about 20 risk-set groups: reading the files, ordering, window averages and the
// filter, the uncorrected fit, the calibration, the corrected fit and its variance. The target is
// the 100,000-subject run in a few seconds. The counter fit+variance_s is the time of the corrected
// fit with its variance step.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>

#include "analysis/writer.hpp"
#include "cox/cox_fit.hpp"
#include "tests/support.hpp"
#include "tests/variance/prepared_run.hpp"
#include "tools/gencohort.hpp"

namespace {

struct cohort {
  zek::test::TempDir dir;
  zek::gen::cohort_counts counts;
};

// One generated cohort per size, kept for the whole benchmark run.
const cohort& cohort_of(int nmain) {
  static std::map<int, std::unique_ptr<cohort>> made;
  auto& c = made[nmain];
  if (!c) {
    c = std::make_unique<cohort>();
    zek::gen::cohort_knobs k;
    k.nmain = nmain;
    k.rmin = 17;
    k.rmax = 23;
    k.ncovm = 1;
    k.month = 3;
    k.month1 = 1;
    k.base_hazard = 0.004;
    k.age_min = 40;
    k.age_max = 60;
    // A validation study of 400 subjects (about 8,000 records at the ages of the main study),
    // pooled into about 20 risk-set groups.
    k.nval = 400;
    k.vrmin = 15;
    k.vrmax = 25;
    k.groupnum = 300;
    c->counts = zek::gen::write_cohort(c->dir.path(), "b", k);
  }
  return *c;
}

void BM_ZekAbmonWholeRun(benchmark::State& state) {
  const cohort& c = cohort_of(static_cast<int>(state.range(0)));
  std::ostringstream sink;
  zek::set_console(&sink);
  double variance_seconds = 0.0;
  int ngrp = 0, nfa = 0;
  for (auto _ : state) {
    sink.str("");
    zek::test::prepared_run run(c.dir.path(), "b");
    zek::naivecoxmethod(run.v);
    run.calibrate();
    const auto t0 = std::chrono::steady_clock::now();
    zek::zekcoxmethod(run.v);
    variance_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (run.v.ifail_zek != 0 || !run.v.serror_zek_set) state.SkipWithError("no corrected fit");
    ngrp = run.v.ngrp;
    nfa = run.v.nfa;
    benchmark::DoNotOptimize(run.v.serror_zek(1));
  }
  zek::set_console(nullptr);
  state.counters["records"] = c.counts.mainobs;
  state.counters["ngrp"] = ngrp;
  state.counters["nfa"] = nfa;
  state.counters["fit+variance_s"] = variance_seconds;
}
BENCHMARK(BM_ZekAbmonWholeRun)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
