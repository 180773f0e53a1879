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
#include <memory>
#include <sstream>
#include <string>

#include "analysis/program.hpp"
#include "analysis/writer.hpp"
#include "programs/zek_cum/zek_cum.hpp"
#include "programs/zek_cum_imsl/zek_cum_imsl.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace {

struct cohorts {
  zek::test::TempDir cum, imsl;
  zek::gen::cohort_counts counts;
};

// The pair of cohorts, made once for the whole benchmark run.
const cohorts& cohorts_of_100000() {
  static std::unique_ptr<cohorts> made;
  if (!made) {
    made = std::make_unique<cohorts>();
    zek::gen::cohort_knobs k;
    k.nmain = 100000;
    k.rmin = 17;
    k.rmax = 23;
    k.ncovm = 1;
    k.base_hazard = 0.004;
    k.age_min = 40;
    k.age_max = 60;
    k.nval = 400;
    k.vrmin = 15;
    k.vrmax = 25;
    k.groupnum = 300;
    k.format = zek::gen::input_format::zek_cum;
    made->counts = zek::gen::write_cohort(made->cum.path(), "b", k);
    k.format = zek::gen::input_format::zek_cum_imsl;
    zek::gen::write_cohort(made->imsl.path(), "b", k);
  }
  return *made;
}

struct quiet_console {
  std::ostringstream sink;
  quiet_console() { zek::set_console(&sink); }
  ~quiet_console() { zek::set_console(nullptr); }
};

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
double timed_run(benchmark::State& state, quiet_console& console,
                 const std::function<void(const zek::run_identity&)>& run, const std::string& dir,
                 fit_evaluations& evaluations) {
  zek::run_identity id;
  id.pathname = dir;
  id.procid = "b";
  console.sink.str("");
  const auto start = std::chrono::steady_clock::now();
  try {
    run(id);
  } catch (const zek::RunError& e) {
    state.SkipWithError(e.what());
    return 0.0;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const std::string text = console.sink.str();
  if (text.find("non_sandwich variance") == std::string::npos)
    state.SkipWithError("a run ended without the corrected standard errors");
  evaluations = likelihood_evaluations(text);
  return took.count();
}

void BM_ZekCumImslAgainstZekCum(benchmark::State& state) {
  const cohorts& c = cohorts_of_100000();
  quiet_console console;
  double imsl_seconds = 0.0, cum_seconds = 0.0;
  fit_evaluations imsl, cum;
  bool imsl_first = true;
  for (auto _ : state) {
    auto run_imsl = [&] {
      imsl_seconds += timed_run(state, console, zek::cum_imsl::run, c.imsl.path(), imsl);
    };
    auto run_cum = [&] {
      cum_seconds += timed_run(state, console, zek::cum::run, c.cum.path(), cum);
    };
    if (imsl_first) {
      run_imsl();
      run_cum();
    } else {
      run_cum();
      run_imsl();
    }
    imsl_first = !imsl_first;
  }
  state.counters["records"] = c.counts.mainobs;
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
