// The Cox evaluation of a run, on generated cohorts of 100,000 subjects made from one seed with the
// knobs "nex=1 ncovm=2 nval=3000 groupnum=60" (three Cox coefficients, about 580,000 records), each
// program's in its own format:
//
// - BM_CoxPass/<pass>: one evaluation of the partial likelihood on the risk sets of the whole
//   cohort, per record at a failure time (counter ns_per_record): the value, the score, the value
//   and the score at the same coefficients as a fit asks for them, the information; for scale, a
//   loop that does nothing but exp over as many linear predictors; the risk sets built from the
//   Cox input, and made ready for a later fit of the run (the exposures reloaded).
// - BM_AbmonStages: whole runs of zek_abmon with the console captured and every console line
//   stamped with the wall-clock and the processor time when it is written; the stages are read off
//   the lines: the uncorrected fit ("initial guess=" to "naivebeta="), the corrected fit (the
//   second "initial guess=" to "test5") and the variance step's information ("End score2zek" to
//   the "hessian=" after it). Counters: each stage's processor seconds, the fits' share of the
//   run (fits_share, of processor time; wall_fits_share), the medians over the iterations.
// - BM_WholeRuns: whole runs of the five programs, alternating in a rotating order within each
//   iteration; per program its processor seconds and its time over zek_abmon's (the median over the
//   iterations of the ratios within each; wall_* of wall-clock time).
//
// The machine is shared: processor time is the steadier figure, and every comparison is a ratio of
// times taken within one iteration. Compare two builds by running their benchmarks alternately.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "data_model/variable.hpp"
#include "bench/bench_support.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_abmon/zek_abmon.hpp"
#include "programs/zek_cum/zek_cum.hpp"
#include "programs/zek_cum_imsl/zek_cum_imsl.hpp"
#include "programs/zek_new/zek_new.hpp"
#include "programs/zek_timevarying/zek_timevarying.hpp"
#if __has_include("cox/cox_workspace.hpp")
#include "cox/cox_workspace.hpp"
#define ZEK_BENCH_WORKSPACE 1
#endif

namespace {

const zek::bench::cohort& cohort_of(const std::string& format) {
  return zek::bench::kept_cohort(
      {"nmain=100000", "nex=1", "ncovm=2", "nval=3000", "groupnum=60", "format=" + format});
}

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1.0e-9 * static_cast<double>(ts.tv_nsec);
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The console of a run, each line kept with the times at which its end was written.
class stamped_console : public std::streambuf {
 public:
  struct line {
    std::string text;
    double wall = 0.0, cpu = 0.0;
  };
  stamped_console() { zek::set_console(&os_); }
  ~stamped_console() override { zek::set_console(nullptr); }
  stamped_console(const stamped_console&) = delete;
  stamped_console& operator=(const stamped_console&) = delete;
  void clear() {
    lines_.clear();
    current_.clear();
  }
  const std::vector<line>& lines() const { return lines_; }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    if (c == '\n') {
      lines_.push_back({current_, wall_seconds(), thread_seconds()});
      current_.clear();
    } else {
      current_.push_back(static_cast<char>(c));
    }
    return c;
  }

 private:
  std::ostream os_{this};
  std::vector<line> lines_;
  std::string current_;
};

using zek::bench::median;

// ---------------------------------------------------------------------------------------------
// One evaluation pass per record.

// zek_abmon's cohort read and ordered, every subject in the analysis, the Cox input loaded.
struct cox_input {
  zek::variable v;
  cox_input() { zek::bench::read_cox_input(v, cohort_of("zek_abmon").dir.path()); }
};

cox_input& input() {
  static std::unique_ptr<cox_input> made;
  if (!made) made = std::make_unique<cox_input>();
  return *made;
}

enum pass { kValue, kScore, kValueAndScore, kInformation, kExpOnly, kBuild, kReload };

void BM_CoxPass(benchmark::State& state) {
  zek::variable& v = input().v;
  const zek::cox_variant& var = zek::abmon::profile().cox;
  const int m = zek::cox_dimension(v, var);
  const zek::risk_sets rs(v, v.nmain_new, v.nage_main, var);
#ifdef ZEK_BENCH_WORKSPACE
  zek::cox_workspace ws;
  ws.begin_fit(v, var);
#endif
  zek::Array<double, 1> b("beta"), u("u"), eta("eta");
  zek::Array<double, 2> h("h");
  b.allocate(m);
  u.allocate(m);
  h.allocate(m, m);
  eta.allocate(rs.records());
  for (int l = 1; l <= m; ++l) b(l) = 0.1 * l;
  for (int r = 1; r <= rs.records(); ++r) eta(r) = 1.0e-6 * r - 0.3;
  const auto which = static_cast<pass>(state.range(0));
  double sink = 0.0;
  for (auto _ : state) {
    switch (which) {
      case kValue:
        sink += rs.log_likelihood(m, b.view());
        break;
      case kScore:
        rs.score(m, b.view(), u.view());
        break;
      case kValueAndScore:
        // Fresh coefficients each time, as the optimizer's next point.
        b(1) = std::nextafter(b(1), 1.0);
#ifdef ZEK_BENCH_WORKSPACE
        sink += ws.log_likelihood(m, b.view());
        ws.score(m, b.view(), u.view());
#else
        sink += rs.log_likelihood(m, b.view());
        rs.score(m, b.view(), u.view());
#endif
        break;
      case kInformation:
        rs.information(m, b.view(), h.view());
        break;
      case kExpOnly:
        for (int r = 1; r <= rs.records(); ++r) sink += std::exp(eta(r));
        break;
      case kBuild:
        sink += zek::risk_sets(v, v.nmain_new, v.nage_main, var).records();
        break;
      case kReload:
#ifdef ZEK_BENCH_WORKSPACE
        ws.begin_fit(v, var);
#endif
        break;
    }
    benchmark::DoNotOptimize(sink);
    benchmark::DoNotOptimize(u(1));
    benchmark::DoNotOptimize(h(1, 1));
  }
  state.counters["records"] = rs.records();
  state.counters["ns_per_record"] =
      benchmark::Counter(1.0e-9 * rs.records(), benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_CoxPass)
    ->ArgName("value_score_both_information_exp_build_reload")
    ->DenseRange(kValue, kReload)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// ---------------------------------------------------------------------------------------------
// Whole runs.

struct stage_times {
  double whole = 0.0, naive = 0.0, corrected = 0.0, information = 0.0;
};

// The stages of a zek_abmon run from its stamped console lines; `at` picks the wall-clock or the
// processor stamp.
stage_times stages_of(const std::vector<stamped_console::line>& lines, double start,
                      double (*at)(const stamped_console::line&)) {
  stage_times s;
  std::vector<double> guess;
  double naive_end = 0.0, test5 = 0.0, score2zek_end = 0.0, information_end = 0.0;
  for (const auto& l : lines) {
    const std::string& t = l.text;
    if (t.rfind(" initial guess=", 0) == 0) guess.push_back(at(l));
    if (t.rfind(" naivebeta=", 0) == 0) naive_end = at(l);
    if (t.rfind(" test5", 0) == 0) test5 = at(l);
    if (t.rfind(" End score2zek", 0) == 0 && test5 > 0.0) score2zek_end = at(l);
    if (t.rfind(" hessian=", 0) == 0 && score2zek_end > 0.0 && information_end == 0.0)
      information_end = at(l);
  }
  if (guess.size() == 2) {
    s.naive = naive_end - guess[0];
    s.corrected = test5 - guess[1];
  }
  s.information = information_end - score2zek_end;
  s.whole = (lines.empty() ? start : at(lines.back())) - start;
  return s;
}

void BM_AbmonStages(benchmark::State& state) {
  const zek::bench::cohort& c = cohort_of("zek_abmon");
  const zek::run_identity id = c.identity();
  stamped_console console;
  std::vector<double> share, wall_share, naive, corrected, information, whole;
  for (auto _ : state) {
    console.clear();
    const double cpu0 = thread_seconds(), wall0 = wall_seconds();
    try {
      zek::abmon::run(id);
    } catch (const zek::RunError& e) {
      state.SkipWithError(e.what());
      return;
    }
    const double cpu1 = thread_seconds(), wall1 = wall_seconds();
    state.SetIterationTime(wall1 - wall0);
    const auto cpu = stages_of(console.lines(), cpu0, [](const auto& l) { return l.cpu; });
    const auto wall = stages_of(console.lines(), wall0, [](const auto& l) { return l.wall; });
    whole.push_back(cpu1 - cpu0);
    naive.push_back(cpu.naive);
    corrected.push_back(cpu.corrected);
    information.push_back(cpu.information);
    share.push_back((cpu.naive + cpu.corrected) / (cpu1 - cpu0));
    wall_share.push_back((wall.naive + wall.corrected) / (wall1 - wall0));
  }
  state.counters["whole_cpu_s"] = median(whole);
  state.counters["naive_fit_cpu_s"] = median(naive);
  state.counters["corrected_fit_cpu_s"] = median(corrected);
  state.counters["variance_information_cpu_s"] = median(information);
  state.counters["fits_share"] = median(share);
  state.counters["wall_fits_share"] = median(wall_share);
  state.counters["records"] = c.counts.mainobs;
}
BENCHMARK(BM_AbmonStages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

struct program_run {
  const char* name;
  zek::bench::program_run run;
};
const program_run kPrograms[] = {{"zek_abmon", zek::abmon::run},
                                 {"zek_cum", zek::cum::run},
                                 {"zek_cum_imsl", zek::cum_imsl::run},
                                 {"zek_new", zek::new_::run},
                                 {"zek_timevarying", zek::timevarying::run}};

void BM_WholeRuns(benchmark::State& state) {
  for (const auto& p : kPrograms) cohort_of(p.name);
  stamped_console console;
  constexpr std::size_t n = std::size(kPrograms);
  std::vector<std::vector<double>> cpu_ratio(n), wall_ratio(n), cpu_s(n);
  std::size_t rotation = 0;
  for (auto _ : state) {
    std::vector<double> cpu(n), wall(n);
    for (std::size_t q = 0; q < n; ++q) {
      const std::size_t k = (q + rotation) % n;
      const zek::run_identity id = cohort_of(kPrograms[k].name).identity();
      console.clear();
      const double cpu0 = thread_seconds(), wall0 = wall_seconds();
      try {
        kPrograms[k].run(id);
      } catch (const zek::RunError& e) {
        state.SkipWithError((std::string(kPrograms[k].name) + ": " + e.what()).c_str());
        return;
      }
      cpu[k] = thread_seconds() - cpu0;
      wall[k] = wall_seconds() - wall0;
    }
    ++rotation;
    double total = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      cpu_ratio[k].push_back(cpu[k] / cpu[0]);
      wall_ratio[k].push_back(wall[k] / wall[0]);
      cpu_s[k].push_back(cpu[k]);
      total += wall[k];
    }
    state.SetIterationTime(total);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const std::string name = kPrograms[k].name;
    state.counters[name + "_cpu_s"] = median(cpu_s[k]);
    if (k == 0) continue;
    state.counters[name + "_over_zek_abmon"] = median(cpu_ratio[k]);
    state.counters["wall_" + name + "_over_zek_abmon"] = median(wall_ratio[k]);
  }
}
BENCHMARK(BM_WholeRuns)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
