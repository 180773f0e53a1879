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

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/writer.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_abmon/zek_abmon.hpp"
#include "programs/zek_cum/profile.hpp"
#include "programs/zek_cum/zek_cum.hpp"
#include "tests/calibration/cumulative_run.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"
#include "variance/cumulative_score.hpp"

namespace {

std::vector<std::string> knobs(int nmain) {
  return {"nmain=" + std::to_string(nmain),
          "rmin=6",
          "rmax=11",
          "nex=1",
          "ncovm=2",
          "nval=3000",
          "groupnum=700"};
}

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
    for (const auto& a : knobs(100000)) zek::gen::set_knob(k, a);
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

// The whole run of one program on its cohort; false (with the benchmark skipped) when it failed.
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
  std::sort(ratios.begin(), ratios.end());
  const std::size_t mid = ratios.size() / 2;
  state.counters["zek_cum_s"] = cum.wall / n;
  state.counters["zek_abmon_s"] = abmon.wall / n;
  state.counters["zek_cum_over_zek_abmon"] = cum.wall / abmon.wall;
  state.counters["median_zek_cum_over_zek_abmon"] =
      ratios.size() % 2 == 1 ? ratios.at(mid) : 0.5 * (ratios.at(mid - 1) + ratios.at(mid));
  state.counters["cpu_zek_cum_over_zek_abmon"] = cum.cpu / abmon.cpu;
  state.counters["zek_cum_records"] = cohort_of("zek_cum").counts.mainobs;
  state.counters["zek_abmon_records"] = cohort_of("zek_abmon").counts.mainobs;
}
BENCHMARK(BM_ZekCumAgainstZekAbmon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

// One prepared zek_cum run per size.
zek::test::cumulative_run& prepared_of(int nmain) {
  static std::map<int, std::unique_ptr<zek::test::cumulative_run>> made;
  auto& r = made[nmain];
  if (!r) {
    auto k = knobs(nmain);
    k.push_back("format=zek_cum");
    r = std::make_unique<zek::test::cumulative_run>(k, zek::cum::profile());
  }
  return *r;
}

run_time score_derivative(zek::test::cumulative_run& run, bool direct, zek::Array<double, 2>& g) {
  zek::variable& v = run.v;
  const zek::cox_variant& cox = run.profile.cox;
  zek::Array<double, 1> bval("bval");
  bval.allocate(zek::cox_dimension(v, cox));
  for (int l = 1; l <= bval.extent(); ++l) bval(l) = 0.3;
  run.load_corrected_input();
  return time_of([&] {
    if (direct) {
      zek::cumulative_score_derivative(v, v.ngrp, bval.view(), g.view(), run.records, cox);
    } else {
      zek::incremental_cumulative_score_derivative(v, v.ngrp, bval.view(), g.view(), run.records,
                                                   cox);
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
