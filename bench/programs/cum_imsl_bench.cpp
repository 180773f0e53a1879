// Whole runs of zek_cum_imsl and zek_cum, each program's own driver with its console captured, on
// one generated cohort of 100,000 subjects with about 20 records each and about 20 risk-set
// groups: the cohort in zek_cum_imsl's format (with calibration flags, about 30 % of the records
// kept at their observed exposure) and, from the same seed and knobs, in zek_cum's (the same
// records without the flags). The target is a zek_cum_imsl run that takes no longer than the
// zek_cum run: the counter "ratio" is the time of zek_cum_imsl's runs over that of zek_cum's,
// both timed within the same iterations, in alternating order.
//
// The counters "*_f_naive" and "*_f_zek" are the likelihood evaluations of the uncorrected and the
// corrected fit of each program (its "-2Log L=" lines): the Newton fits should need fewer than the
// optimizer's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>

#include "bench/bench_support.hpp"
#include "programs/zek_cum/zek_cum.hpp"
#include "programs/zek_cum_imsl/zek_cum_imsl.hpp"

namespace {

using zek::bench::quiet_console;

// The cohort in a program's format, made once for the whole benchmark run; the same records from
// one seed and one set of knobs in either.
const zek::bench::cohort& cohort_of(const std::string& format) {
  return zek::bench::kept_cohort({"nmain=100000", "rmin=17", "rmax=23", "ncovm=1",
                                  "base_hazard=0.004", "age_min=40", "age_max=60", "nval=400",
                                  "vrmin=15", "vrmax=25", "groupnum=300", "format=" + format});
}

struct fit_evaluations {
  int naive = 0, zek = 0;
};

// The "-2Log L=" lines before and after the line that opens the corrected analysis.
fit_evaluations likelihood_evaluations(const std::string& console) {
  fit_evaluations n;
  const auto split = console.find(" The following results are for the ZEK method: ");
  std::istringstream in(console);
  std::size_t at = 0;
  for (std::string line; std::getline(in, line); at += line.size() + 1)
    if (line.rfind(" -2Log L=", 0) == 0) ++(at < split ? n.naive : n.zek);
  return n;
}

// One whole run; its seconds, and its console checked for the corrected standard errors.
double timed_run(benchmark::State& state, quiet_console& console, zek::bench::program_run run,
                 const std::string& format, fit_evaluations& evaluations) {
  double seconds = 0.0;
  const bool done = zek::bench::whole_run(
      state, console, cohort_of(format), format, run, [&](const std::function<void()>& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        seconds = took.count();
      });
  if (done) evaluations = likelihood_evaluations(console.sink.str());
  return seconds;
}

void BM_ZekCumImslAgainstZekCum(benchmark::State& state) {
  // Made before the iterations, whose time is the benchmark's.
  const zek::gen::cohort_counts counts = cohort_of("zek_cum").counts;
  cohort_of("zek_cum_imsl");
  quiet_console console;
  double imsl_seconds = 0.0, cum_seconds = 0.0;
  fit_evaluations imsl, cum;
  bool imsl_first = true;
  for (auto _ : state) {
    auto run_imsl = [&] {
      imsl_seconds += timed_run(state, console, zek::cum_imsl::run, "zek_cum_imsl", imsl);
    };
    auto run_cum = [&] { cum_seconds += timed_run(state, console, zek::cum::run, "zek_cum", cum); };
    if (imsl_first) {
      run_imsl();
      run_cum();
    } else {
      run_cum();
      run_imsl();
    }
    imsl_first = !imsl_first;
  }
  state.counters["records"] = counts.mainobs;
  state.counters["imsl_s"] = imsl_seconds / static_cast<double>(state.iterations());
  state.counters["cum_s"] = cum_seconds / static_cast<double>(state.iterations());
  state.counters["ratio"] = cum_seconds > 0.0 ? imsl_seconds / cum_seconds : 0.0;
  state.counters["imsl_f_naive"] = imsl.naive;
  state.counters["imsl_f_zek"] = imsl.zek;
  state.counters["cum_f_naive"] = cum.naive;
  state.counters["cum_f_zek"] = cum.zek;
}
BENCHMARK(BM_ZekCumImslAgainstZekCum)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
