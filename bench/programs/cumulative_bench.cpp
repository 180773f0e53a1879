// A whole run of zek_cum against a whole run of zek_abmon, each program's own driver with its
// console captured, on cohorts the generator makes from one seed in each program's format: 100,000
// subjects with 6 to 11 records (about 740,000 records), one exposure and two covariates in both
// models (three Cox coefficients), a validation study of 3,000 subjects pooled into 27 risk-set
// groups. The two runs alternate within each iteration and the ratio of their times is reported
// (counter zek_cum_over_zek_abmon, the median of the iterations' ratios
// median_zek_cum_over_zek_abmon, and the ratio of their processor times
// cpu_zek_cum_over_zek_abmon); the target is a ratio of at most 1.
//
// Beside it, zek_cum's derivative of the score in the calibration coefficients on its own,
// evaluated incrementally and directly (every evaluation a full recalibration, summary and score),
// alternating, on a cohort of 10,000 subjects, and the incremental one on the 100,000 subjects.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_abmon/zek_abmon.hpp"
#include "programs/zek_cum/profile.hpp"
#include "programs/zek_cum/zek_cum.hpp"
#include "tests/calibration/cumulative_run.hpp"
#include "variance/cumulative_score.hpp"

namespace {

using zek::bench::quiet_console;
using zek::bench::run_time;
using zek::bench::time_of;

std::vector<std::string> knobs(int nmain) {
  return {"nmain=" + std::to_string(nmain),
          "rmin=6",
          "rmax=11",
          "nex=1",
          "ncovm=2",
          "nval=3000",
          "groupnum=700"};
}

const zek::bench::cohort& cohort_of(const std::string& format) {
  auto k = knobs(100000);
  k.push_back("format=" + format);
  return zek::bench::kept_cohort(k);
}

bool whole_run(benchmark::State& state, quiet_console& console, const std::string& format,
               zek::bench::program_run run, run_time& time) {
  return zek::bench::whole_run(state, console, cohort_of(format), format, run, time);
}

// Iteration time: zek_cum's run. Each iteration also gives the ratio of the two runs it paired;
// their median is the steadiest figure where other work comes and goes on the machine.
void BM_ZekCumAgainstZekAbmon(benchmark::State& state) {
  quiet_console console;
  run_time cum, abmon;
  std::vector<double> ratios;
  for (auto _ : state) {
    run_time c, a;
    // The order alternates, so that neither run always finds the other's storage just freed.
    const bool cum_first = ratios.size() % 2 == 0;
    if (cum_first && !whole_run(state, console, "zek_cum", zek::cum::run, c)) break;
    if (!whole_run(state, console, "zek_abmon", zek::abmon::run, a)) break;
    if (!cum_first && !whole_run(state, console, "zek_cum", zek::cum::run, c)) break;
    cum += c;
    abmon += a;
    ratios.push_back(c.wall / a.wall);
    state.SetIterationTime(c.wall);
  }
  if (ratios.empty()) return;
  const double n = static_cast<double>(ratios.size());
  state.counters["zek_cum_s"] = cum.wall / n;
  state.counters["zek_abmon_s"] = abmon.wall / n;
  state.counters["zek_cum_over_zek_abmon"] = cum.wall / abmon.wall;
  state.counters["median_zek_cum_over_zek_abmon"] = zek::bench::median(ratios);
  state.counters["cpu_zek_cum_over_zek_abmon"] = cum.cpu / abmon.cpu;
  state.counters["zek_cum_records"] = cohort_of("zek_cum").counts.mainobs;
  state.counters["zek_abmon_records"] = cohort_of("zek_abmon").counts.mainobs;
}
BENCHMARK(BM_ZekCumAgainstZekAbmon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

// One prepared zek_cum run per size.
zek::test::cumulative_run& prepared_of(int nmain) {
  static zek::bench::kept<int, zek::test::cumulative_run> made;
  return made.of(nmain, [&] {
    auto k = knobs(nmain);
    k.push_back("format=zek_cum");
    return std::make_unique<zek::test::cumulative_run>(k, zek::cum::profile());
  });
}

run_time score_derivative(zek::test::cumulative_run& run, bool direct, zek::Array<double, 2>& g) {
  zek::variable& v = run.v;
  const zek::cox_variant& cox = run.profile.cox;
  zek::Array<double, 1> bval("bval");
  bval.allocate(zek::cox_dimension(v, cox));
  for (int l = 1; l <= bval.extent(); ++l) bval(l) = 0.3;
  run.load_corrected_input();
  const zek::difference_directions directions = zek::error_model_directions(v, v.ngrp);
  return time_of([&] {
    if (direct) {
      zek::cumulative_score_derivative(v, v.ngrp, bval.view(), g.view(), run.records, cox,
                                       directions);
    } else {
      zek::incremental_cumulative_score_derivative(v, v.ngrp, bval.view(), g.view(), run.records,
                                                   cox, directions);
    }
  });
}

// range(0): subjects; range(1): 1 to time the direct evaluation beside the incremental one.
// Iteration time: the incremental evaluation.
void BM_CumulativeScoreDerivative(benchmark::State& state) {
  zek::test::cumulative_run& run = prepared_of(static_cast<int>(state.range(0)));
  const bool with_direct = state.range(1) != 0;
  zek::variable& v = run.v;
  zek::Array<double, 2> g("g_fval");
  g.allocate(v.ngrp * v.nex * (v.nex + v.ncov + 1), zek::cox_dimension(v, run.profile.cox));
  quiet_console console;
  run_time fast, direct;
  int n = 0;
  for (auto _ : state) {
    console.sink.str("");
    const run_time t = score_derivative(run, false, g);
    if (with_direct) {
      console.sink.str("");
      direct += score_derivative(run, true, g);
    }
    fast += t;
    ++n;
    state.SetIterationTime(t.wall);
    benchmark::DoNotOptimize(g(1, 1));
  }
  state.counters["ngrp"] = v.ngrp;
  state.counters["evaluations"] = 1.0 + static_cast<double>(g.extent(0));
  state.counters["records"] = v.mainobs;
  if (with_direct && n > 0) {
    state.counters["direct_s"] = direct.wall / n;
    state.counters["direct_over_incremental"] = direct.wall / fast.wall;
    state.counters["cpu_direct_over_incremental"] = direct.cpu / fast.cpu;
  }
}
BENCHMARK(BM_CumulativeScoreDerivative)
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
