// The variance step of the corrected estimate at scale, on the cohorts of the scale targets:
// 100,000 subjects (nex=1 ncovm=1 ncovem=1 nval=3000 groupnum=60; ZEK_BENCH_SUBJECTS for another
// size), each program's own format.
//
// BM_VarianceStepParts: zek_abmon's and zek_cum's four parts in the order zek_sderror takes them
// (the middle term, the information, the covariance of the calibration coefficients, the score
// derivative), each timed and its peak resident memory beyond what the process held when it began
// recorded; counters per part: seconds (s_), share of the step (share_), and peak megabytes
// (mb_) and bytes per main-study record (bpr_).
//
// BM_AbmonScoreDerivativeBranches: zek_abmon's score derivative with its evaluations in order
// against the same as branches of the first on the run's threads; counter branches_over_in_order.
//
// BM_LeaveOneOutRefits: the covariance of the calibration coefficients with its refits on the rows
// held once per group against the refits on rows copied out for each (mvlm2 on the copies, the
// definition), alternating within each iteration; counter copied_over_held.
//
// BM_WholeRun: a whole run of each program's driver, its wall time and peak resident memory per
// main-study record.
//
// On a shared machine compare the ratios of one run; repeat with --benchmark_repetitions.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_support.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_abmon/score_derivative.hpp"
#include "programs/zek_abmon/zek_abmon.hpp"
#include "programs/zek_cum/profile.hpp"
#include "programs/zek_cum/zek_cum.hpp"
#include "tests/calibration/cumulative_run.hpp"
#include "tests/programs/zek_abmon/prepared_run.hpp"
#include "variance/cumulative_score.hpp"
#include "variance/parascore_grad.hpp"
#include "variance/score2zek.hpp"

namespace {

// ZEK_BENCH_SUBJECTS sets the cohort's size (the 1,000,000-subject cohort of the time target);
// 100,000 otherwise.
int subjects() {
  const char* s = std::getenv("ZEK_BENCH_SUBJECTS");
  if (s == nullptr || *s == '\0') return 100000;
  const int n = std::atoi(s);
  return n > 0 ? n : 100000;
}

std::vector<std::string> knobs(const std::string& format) {
  return {"nmain=" + std::to_string(subjects()),
          "nex=1",
          "ncovm=1",
          "ncovem=1",
          "nval=3000",
          "groupnum=60",
          "format=" + format};
}

// Large blocks straight from the kernel and back to it when freed, so that the resident memory
// follows what the computation holds; glibc would otherwise raise its threshold after the first
// large free and keep later blocks in its heap.
const bool kMallocSettled = [] {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  return true;
}();

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return 0;
}

// Peak resident memory of a call beyond what the process held when it began, and its times.
struct measured {
  double wall = 0.0, cpu = 0.0, peak_mb = 0.0;
};

measured measure(const std::function<void()>& f) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the high-water mark starts afresh
  const long start_kb = status_kb("VmRSS");
  const double cpu = zek::bench::process_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  measured m;
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.cpu = zek::bench::process_seconds() - cpu;
  m.peak_mb = static_cast<double>(status_kb("VmHWM") - start_kb) / 1024.0;
  return m;
}

using zek::bench::quiet_console;

const zek::bench::cohort& cohort_of(const std::string& format) {
  return zek::bench::kept_cohort(knobs(format));
}

// A data model taken to the corrected fit, with what its variance step needs.
struct prepared {
  zek::variable* v = nullptr;
  const zek::cox_variant* cox = nullptr;
  const zek::variance_variant* var = nullptr;
  std::function<void()> load_corrected_input;
  std::function<void(const zek::View<double, 1>&, const zek::View<double, 2>&)> score_derivative;
  int records = 0;
};

prepared& prepared_of(const std::string& format) {
  static std::map<std::string, std::unique_ptr<prepared>> made;
  static std::unique_ptr<zek::test::prepared_run> abmon_run;
  static std::unique_ptr<zek::test::cumulative_run> cum_run;
  auto& p = made[format];
  if (p) return *p;
  p = std::make_unique<prepared>();
  quiet_console quiet;
  if (format == "zek_abmon") {
    const zek::bench::cohort& c = cohort_of(format);
    abmon_run = std::make_unique<zek::test::prepared_run>(c.dir.path(), "b");
    abmon_run->calibrate();
    zek::test::prepared_run* r = abmon_run.get();
    p->v = &r->v;
    p->cox = &zek::abmon::profile().cox;
    p->var = &zek::abmon::profile().variance;
    p->load_corrected_input = [r] { r->load_corrected_input(); };
    p->score_derivative = [r](const zek::View<double, 1>& b, const zek::View<double, 2>& g) {
      zek::abmon::gzekscore_para(r->v, r->v.ngrp, b, g, zek::abmon::profile().cox,
                                 zek::error_model_directions(r->v, r->v.ngrp));
    };
    p->records = c.counts.mainobs;
  } else {
    std::vector<std::string> k = knobs(format);
    cum_run = std::make_unique<zek::test::cumulative_run>(k, zek::cum::profile());
    zek::test::cumulative_run* r = cum_run.get();
    p->v = &r->v;
    p->cox = &zek::cum::profile().cox;
    p->var = &zek::cum::profile().variance;
    p->load_corrected_input = [r] { r->load_corrected_input(); };
    p->score_derivative = [r](const zek::View<double, 1>& b, const zek::View<double, 2>& g) {
      zek::incremental_cumulative_score_derivative(r->v, r->v.ngrp, b, g, r->records,
                                                   zek::cum::profile().cox,
                                                   zek::error_model_directions(r->v, r->v.ngrp));
    };
    p->records = r->v.mainobs;
  }
  return *p;
}

const char* const kParts[] = {"middle_term", "information", "calibration_covariance",
                              "score_derivative"};

// range(0): 0 zek_abmon, 1 zek_cum.
void BM_VarianceStepParts(benchmark::State& state) {
  const std::string format = state.range(0) == 0 ? "zek_abmon" : "zek_cum";
  prepared& p = prepared_of(format);
  zek::variable& v = *p.v;
  const int ndm = zek::cox_dimension(v, *p.cox);
  const int n = v.nex * (v.nex + v.ncov + 1) * v.ngrp;
  zek::Array<double, 1> bval("bval");
  zek::Array<double, 2> c("fchat"), a("fbhat"), cov("st_erpsi"), g("g_fval");
  bval.allocate(ndm);
  for (int l = 1; l <= ndm; ++l) bval(l) = 0.1;
  c.allocate(ndm, ndm);
  a.allocate(ndm, ndm);
  cov.allocate(n, n);
  g.allocate(n, ndm);
  quiet_console console;
  measured sum[4];
  int iterations = 0;
  for (auto _ : state) {
    p.load_corrected_input();
    console.sink.str("");
    const measured m[4] = {
        measure([&] { zek::score2zek(v, bval.view(), c.view(), *p.cox, *p.var); }),
        measure([&] { zek::zekhessian_cox(v, ndm, bval.view(), a.view(), ndm, *p.cox); }),
        measure([&] {
          zek::parascore_workspace ws;
          zek::parascore_grad(v, v.ngrp, cov.view(), ws, *p.var);
        }),
        measure([&] { p.score_derivative(bval.view(), g.view()); }),
    };
    double step = 0.0;
    for (int k = 0; k < 4; ++k) {
      sum[k].wall += m[k].wall;
      sum[k].cpu += m[k].cpu;
      sum[k].peak_mb = std::max(sum[k].peak_mb, m[k].peak_mb);
      step += m[k].wall;
    }
    state.SetIterationTime(step);
    ++iterations;
    benchmark::DoNotOptimize(g(1, 1));
  }
  if (iterations == 0) return;
  double step = 0.0;
  for (const auto& m : sum) step += m.wall;
  for (int k = 0; k < 4; ++k) {
    const std::string part = kParts[k];
    state.counters["s_" + part] = sum[k].wall / iterations;
    state.counters["cpu_s_" + part] = sum[k].cpu / iterations;
    state.counters["share_" + part] = sum[k].wall / step;
    state.counters["mb_" + part] = sum[k].peak_mb;
    state.counters["bpr_" + part] = sum[k].peak_mb * 1048576.0 / p.records;
  }
  state.counters["records"] = p.records;
  state.counters["ngrp"] = v.ngrp;
}
BENCHMARK(BM_VarianceStepParts)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// zek_abmon's score derivative alone (the share of the variance step the recalibrations take),
// each iteration from the corrected fit's Cox input; counters: seconds, nanoseconds per main-study
// record and peak megabytes beyond what the process held. Run the binaries of two revisions in one
// script (bench/derivative_speed.sh) for the ratio.
void BM_AbmonScoreDerivative(benchmark::State& state) {
  prepared& p = prepared_of("zek_abmon");
  zek::variable& v = *p.v;
  const int ndm = zek::cox_dimension(v, *p.cox);
  const int n = v.nex * (v.nex + v.ncov + 1) * v.ngrp;
  zek::Array<double, 1> bval("bval");
  zek::Array<double, 2> g("g_fval");
  bval.allocate(ndm);
  for (int l = 1; l <= ndm; ++l) bval(l) = 0.1;
  g.allocate(n, ndm);
  quiet_console console;
  double wall = 0.0, peak = 0.0;
  for (auto _ : state) {
    p.load_corrected_input();
    console.sink.str("");
    const measured m = measure([&] { p.score_derivative(bval.view(), g.view()); });
    wall += m.wall;
    peak = std::max(peak, m.peak_mb);
    state.SetIterationTime(m.wall);
    benchmark::DoNotOptimize(g(1, 1));
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["s"] = wall / it;
  state.counters["ns_per_record"] = 1.0e9 * wall / it / p.records;
  state.counters["peak_mb"] = peak;
  state.counters["records"] = p.records;
}
BENCHMARK(BM_AbmonScoreDerivative)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// zek_abmon's score derivative with its evaluations in order against the same as branches of the
// first on the run's threads (ZEK_THREADS), alternating within each iteration, each from the
// corrected fit's Cox input; counters: seconds of each and branches_over_in_order. The two give the
// same bits, which the iteration checks.
void BM_AbmonScoreDerivativeBranches(benchmark::State& state) {
  prepared& p = prepared_of("zek_abmon");
  zek::variable& v = *p.v;
  const int ndm = zek::cox_dimension(v, *p.cox);
  const int n = v.nex * (v.nex + v.ncov + 1) * v.ngrp;
  zek::Array<double, 1> bval("bval");
  zek::Array<double, 2> g("g_fval"), g_in_order("g_in_order");
  bval.allocate(ndm);
  for (int l = 1; l <= ndm; ++l) bval(l) = 0.1;
  g.allocate(n, ndm);
  g_in_order.allocate(n, ndm);
  quiet_console console;
  double in_order = 0.0, branches = 0.0;
  using how = zek::derivative_evaluations;
  const auto take = [&](how h, zek::Array<double, 2>& out) {
    p.load_corrected_input();
    console.sink.str("");
    return measure([&] {
             zek::abmon::gzekscore_para(v, v.ngrp, bval.view(), out.view(), *p.cox,
                                        zek::error_model_directions(v, v.ngrp), nullptr, h);
           })
        .wall;
  };
  int k = 0;
  for (auto _ : state) {
    double a = 0.0, b = 0.0;
    if (k++ % 2 == 0) {
      a = take(how::in_order, g_in_order);
      b = take(how::branches, g);
    } else {
      b = take(how::branches, g);
      a = take(how::in_order, g_in_order);
    }
    in_order += a;
    branches += b;
    state.SetIterationTime(a + b);
    for (std::int64_t q = 1; q <= g.size(); ++q)
      if (g.data()[q - 1] != g_in_order.data()[q - 1])
        state.SkipWithError("the derivatives differ");
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["s_in_order"] = in_order / it;
  state.counters["s_branches"] = branches / it;
  state.counters["branches_over_in_order"] = branches / in_order;
  state.counters["threads"] = v.nthreads;
}
BENCHMARK(BM_AbmonScoreDerivativeBranches)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

// range(0): 0 zek_abmon, 1 zek_cum. Iteration time: the refits on the held rows.
void BM_LeaveOneOutRefits(benchmark::State& state) {
  const std::string format = state.range(0) == 0 ? "zek_abmon" : "zek_cum";
  prepared& p = prepared_of(format);
  zek::variable& v = *p.v;
  const int n = v.nex * (v.nex + v.ncov + 1) * v.ngrp;
  zek::Array<double, 2> cov("st_erpsi");
  cov.allocate(n, n);
  measured held, copied;
  for (auto _ : state) {
    const auto covariance = [&](zek::refit_rows rows) {
      return measure([&] {
        zek::parascore_workspace ws;
        zek::parascore_grad(v, v.ngrp, cov.view(), ws, *p.var, rows);
      });
    };
    const measured h = covariance(zek::refit_rows::shared);
    const measured c = covariance(zek::refit_rows::copied);
    held.wall += h.wall;
    held.cpu += h.cpu;
    copied.wall += c.wall;
    copied.cpu += c.cpu;
    state.SetIterationTime(h.wall);
  }
  state.counters["copied_s"] = copied.wall / static_cast<double>(state.iterations());
  state.counters["copied_over_held"] = copied.wall / held.wall;
  state.counters["cpu_copied_over_held"] = copied.cpu / held.cpu;
}
BENCHMARK(BM_LeaveOneOutRefits)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// range(0): 0 zek_abmon, 1 zek_cum.
void BM_WholeRun(benchmark::State& state) {
  const std::string format = state.range(0) == 0 ? "zek_abmon" : "zek_cum";
  const zek::bench::cohort& c = cohort_of(format);
  zek::bench::program_run run = state.range(0) == 0 ? zek::abmon::run : zek::cum::run;
  quiet_console console;
  double peak = 0.0;
  for (auto _ : state) {
    measured m;
    if (!zek::bench::whole_run(state, console, c, format, run,
                               [&](const std::function<void()>& call) { m = measure(call); }))
      break;
    peak = std::max(peak, m.peak_mb);
    state.SetIterationTime(m.wall);
  }
  state.counters["peak_mb"] = peak;
  state.counters["bytes_per_record"] = peak * 1048576.0 / c.counts.mainobs;
  state.counters["records"] = c.counts.mainobs;
}
BENCHMARK(BM_WholeRun)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
