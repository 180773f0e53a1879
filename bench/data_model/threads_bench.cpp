// What threads gain, as ratios within one run, on a zek_abmon cohort of 100,000 subjects generated
// from one seed with "nex=1 ncovm=1 ncovem=1 nval=3000 groupnum=60" (about 740,000 records):
//
// - BM_RiskSumsThreads/<pass>/<threads>: one evaluation of the partial likelihood on the risk sets
//   of the whole cohort (the value, the score, the information), on one thread and on <threads>
//   threads alternately within each iteration; counters: wall nanoseconds per record at a failure
//   time of each, and speedup, the median over the iterations of one thread's time over the
//   threads' time.
// - BM_AbmonRunThreads/<threads>: whole zek_abmon runs as a user starts them, ZEK_THREADS=1 and
//   ZEK_THREADS=<threads> alternately; counters: the wall seconds of each (medians) and speedup.
//
// The machine is shared: the figures that count are the ratios, taken within one iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data_model/study_files.hpp"
#include "data_model/variable.hpp"
#include "data_model/writer.hpp"
#include "cox/ordering.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace {

const zek::test::TempDir& threads_cohort() {
  static std::unique_ptr<zek::test::TempDir> dir;
  if (!dir) {
    dir = std::make_unique<zek::test::TempDir>();
    zek::gen::cohort_knobs k;
    for (const char* a :
         {"nmain=100000", "nex=1", "ncovm=1", "ncovem=1", "nval=3000", "groupnum=60"})
      zek::gen::set_knob(k, a);
    zek::gen::write_cohort(dir->path(), "b", k);
  }
  return *dir;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> x) {
  if (x.empty()) return 0.0;
  std::sort(x.begin(), x.end());
  const std::size_t mid = x.size() / 2;
  return x.size() % 2 == 1 ? x[mid] : 0.5 * (x[mid - 1] + x[mid]);
}

// The cohort read and ordered, every subject in the analysis, the Cox input loaded.
struct threads_input {
  zek::variable v;
  threads_input() {
    v.pathname = threads_cohort().path();
    v.procid = "b";
    const auto& p = zek::abmon::profile();
    zek::allocvar(v, p.input);
    zek::study_buffers b;
    b.allocate(v);
    zek::read_small_files(v, p.input);
    zek::read_main_study(v, b, p.input);
    std::ostringstream quiet;
    zek::set_console(&quiet);
    zek::sort_main_simple(v, v.nmain, v.nage_main, p.cox);
    v.nmain_new = v.nmain;
    zek::sort_main(v, v.nmain_new, v.nage_main, p.cox);
    zek::set_console(nullptr);
    v.zs_common.copy_from(v.zs_depmain);
    v.covar_common.copy_from(v.covar_main);
  }
};

threads_input& input() {
  static std::unique_ptr<threads_input> made;
  if (!made) made = std::make_unique<threads_input>();
  return *made;
}

void BM_RiskSumsThreads(benchmark::State& state) {
  zek::variable& v = input().v;
  const zek::cox_variant& var = zek::abmon::profile().cox;
  const int m = zek::cox_dimension(v, var);
  v.nthreads = 1;
  const zek::risk_sets one(v, v.nmain_new, v.nage_main, var);
  v.nthreads = static_cast<int>(state.range(1));
  const zek::risk_sets many(v, v.nmain_new, v.nage_main, var);
  v.nthreads = 1;
  zek::Array<double, 1> b("beta"), u("u");
  zek::Array<double, 2> h("h");
  b.allocate(m);
  u.allocate(m);
  h.allocate(m, m);
  for (int l = 1; l <= m; ++l) b(l) = 0.1 * l;
  const auto pass = state.range(0);
  double sink = 0.0;
  const auto evaluate = [&](const zek::risk_sets& rs) {
    const double start = wall_seconds();
    if (pass == 0) {
      sink += rs.log_likelihood(m, b.view());
    } else if (pass == 1) {
      rs.score(m, b.view(), u.view());
    } else {
      rs.information(m, b.view(), h.view());
    }
    return wall_seconds() - start;
  };
  std::vector<double> t1, tn, ratio;
  for (auto _ : state) {
    t1.push_back(evaluate(one));
    tn.push_back(evaluate(many));
    ratio.push_back(t1.back() / tn.back());
  }
  benchmark::DoNotOptimize(sink);
  const double records = static_cast<double>(one.records());
  state.counters["ns_per_record_1"] = 1.0e9 * median(t1) / records;
  state.counters["ns_per_record_n"] = 1.0e9 * median(tn) / records;
  state.counters["speedup"] = median(ratio);
  state.counters["records"] = records;
}
BENCHMARK(BM_RiskSumsThreads)
    ->ArgNames({"pass", "threads"})
    ->ArgsProduct({{0, 1, 2}, {2, 4}})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

void BM_AbmonRunThreads(benchmark::State& state) {
  const std::string dir = threads_cohort().path();
  const std::string many = std::to_string(state.range(0));
  const auto run = [&](const std::string& threads) {
    const double start = wall_seconds();
    const auto r =
        zek::test::run_process("/usr/bin/env", {"ZEK_THREADS=" + threads, ZEK_ABMON_EXE, dir, "b"});
    const double seconds = wall_seconds() - start;
    if (r.status != 0) state.SkipWithError(("zek_abmon failed: " + r.err).c_str());
    return seconds;
  };
  std::vector<double> t1, tn, ratio;
  for (auto _ : state) {
    t1.push_back(run("1"));
    tn.push_back(run(many));
    ratio.push_back(t1.back() / tn.back());
  }
  state.counters["seconds_1"] = median(t1);
  state.counters["seconds_n"] = median(tn);
  state.counters["speedup"] = median(ratio);
}
BENCHMARK(BM_AbmonRunThreads)->ArgName("threads")->Arg(4)->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace
