// A whole run of zek_abmon, the program's own driver (zek::abmon::run) with its console captured,
// on generated cohorts of 10,000 and 100,000 subjects with about 20 records each and about 20
// risk-set groups: reading the files, ordering, window averages and the filter, the uncorrected
// fit, the calibration, the corrected fit and its variance, the report. The target is the
// 100,000-subject run in a few seconds.
//
// Beside it, the derivative of the score in the calibration coefficients on its own, evaluated
// incrementally and directly (every evaluation a full recalibration), which dominated the run
// before the incremental evaluation.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include "bench/bench_support.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_abmon/score_derivative.hpp"
#include "programs/zek_abmon/zek_abmon.hpp"
#include "tests/programs/zek_abmon/prepared_run.hpp"

namespace {

using zek::bench::quiet_console;

// One generated cohort per size, kept for the whole benchmark run: about 20 records a subject and
// a validation study of 400 subjects (about 8,000 records at the ages of the main study), pooled
// into about 20 risk-set groups.
const zek::bench::cohort& cohort_of(int nmain) {
  return zek::bench::kept_cohort({"nmain=" + std::to_string(nmain), "rmin=17", "rmax=23", "ncovm=1",
                                  "month=3", "month1=1", "base_hazard=0.004", "age_min=40",
                                  "age_max=60", "nval=400", "vrmin=15", "vrmax=25",
                                  "groupnum=300"});
}

void BM_ZekAbmonWholeRun(benchmark::State& state) {
  const zek::bench::cohort& c = cohort_of(static_cast<int>(state.range(0)));
  quiet_console console;
  for (auto _ : state) {
    if (!zek::bench::whole_run(state, console, c, "zek_abmon", zek::abmon::run,
                               [](const std::function<void()>& call) { call(); }))
      break;
  }
  state.counters["records"] = c.counts.mainobs;
}
BENCHMARK(BM_ZekAbmonWholeRun)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// range(0): subjects; range(1): 1 for the direct evaluation.
void BM_ScoreDerivative(benchmark::State& state) {
  const zek::bench::cohort& c = cohort_of(static_cast<int>(state.range(0)));
  quiet_console console;
  zek::test::prepared_run run(c.dir.path(), "b");
  run.calibrate();
  zek::variable& v = run.v;
  const int ndm = zek::cox_dimension(v, zek::abmon::profile().cox);
  zek::Array<double, 1> bval("bval");
  zek::Array<double, 2> g("g_fval");
  bval.allocate(ndm);
  for (int l = 1; l <= ndm; ++l) bval(l) = 0.3;
  g.allocate(v.ngrp * v.nex * (v.nex + v.ncov + 1), ndm);
  for (auto _ : state) {
    run.load_corrected_input();
    console.sink.str("");
    if (state.range(1) != 0) {
      zek::abmon::gzekscore_para_direct(v, v.ngrp, bval.view(), g.view(),
                                        zek::abmon::profile().cox,
                                        zek::error_model_directions(v, v.ngrp));
    } else {
      zek::abmon::gzekscore_para(v, v.ngrp, bval.view(), g.view(), zek::abmon::profile().cox,
                                 zek::error_model_directions(v, v.ngrp));
    }
    benchmark::DoNotOptimize(g(1, 1));
  }
  state.counters["ngrp"] = v.ngrp;
  state.counters["evaluations"] = 1.0 + static_cast<double>(g.extent(0));
}
BENCHMARK(BM_ScoreDerivative)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
