// The partial likelihood's score and information and a whole uncorrected fit on generated cohorts
// of 1,000 to 100,000 subjects with about 20 records each and three Cox coefficients. Target: the
// fit of 100,000 subjects (about two million records) well under a second on one core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <streambuf>

#include "data_model/writer.hpp"
#include "bench/bench_support.hpp"
#include "cox/cox_design.hpp"
#include "cox/cox_fit.hpp"
#include "cox/cox_workspace.hpp"
#include "cox/fit_end.hpp"
#include "cox/partial_likelihood.hpp"
#include "cox/risk_set_places.hpp"
#include "programs/zek_abmon/profile.hpp"

namespace {

class null_buffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

struct muted_console {
  null_buffer buf;
  std::ostream os{&buf};
  muted_console() { zek::set_console(&os); }
  ~muted_console() { zek::set_console(nullptr); }
};

using cohort = zek::bench::cox_cohort;

cohort& cohort_of(int n) {
  static zek::bench::kept<int, cohort> made;
  return made.of(n, [&] { return std::make_unique<cohort>(n); });
}

// The score as a fit evaluates it: risk sets mapped once, then one pass per call.
void BM_Score(benchmark::State& state) {
  cohort& c = cohort_of(static_cast<int>(state.range(0)));
  const zek::risk_sets rs(c.v, c.v.nmain_new, c.v.nage_main, zek::abmon::profile().cox);
  auto b = cohort::coefficients("beta");
  zek::Array<double, 1> u("u");
  u.allocate(3);
  for (auto _ : state) {
    rs.score(3, b.view(), u.view());
    benchmark::DoNotOptimize(u(1));
  }
  c.label(state);
}

// The information matrix the same way.
void BM_Information(benchmark::State& state) {
  cohort& c = cohort_of(static_cast<int>(state.range(0)));
  const zek::risk_sets rs(c.v, c.v.nmain_new, c.v.nage_main, zek::abmon::profile().cox);
  auto b = cohort::coefficients("beta");
  zek::Array<double, 2> h("h");
  h.allocate(3, 3);
  for (auto _ : state) {
    rs.information(3, b.view(), h.view());
    benchmark::DoNotOptimize(h(1, 1));
  }
  c.label(state);
}

// A standalone score call (as the variance step makes them): maps the records, then evaluates.
void BM_ScoreStandalone(benchmark::State& state) {
  cohort& c = cohort_of(static_cast<int>(state.range(0)));
  auto b = cohort::coefficients("beta");
  zek::Array<double, 1> u("u");
  u.allocate(3);
  muted_console quiet;
  for (auto _ : state) {
    zek::zekgradient_cox(c.v, 3, b.view(), u.view(), zek::abmon::profile().cox);
    benchmark::DoNotOptimize(u(1));
  }
  c.label(state);
}

// The whole uncorrected fit: Cox input loaded, ffsqp at print level 3 (console muted), information
// and its inverse at the estimate.
void BM_UncorrectedFit(benchmark::State& state) {
  cohort& c = cohort_of(static_cast<int>(state.range(0)));
  muted_console quiet;
  for (auto _ : state) {
    zek::cox_workspace ws;
    zek::naivecoxmethod(c.v, ws, zek::abmon::profile().cox);
    benchmark::DoNotOptimize(c.v.betaes_naiv(1));
  }
  if (c.v.ifail_naiv != 0) state.SkipWithError("the fit failed");
  c.label(state);
}

// The design test of a fit (over the records in its risk sets pooled, then within each risk set)
// beside the whole uncorrected fit that runs it, timed in the same run: `design_test_per_fit` is
// the time of the test over that of the fit, the test included.
void BM_CoxDesignTest(benchmark::State& state) {
  cohort& c = cohort_of(static_cast<int>(state.range(0)));
  muted_console quiet;
  const zek::risk_sets rs(c.v, c.v.nmain_new, c.v.nage_main, zek::abmon::profile().cox);
  double test = 0.0, fit = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(zek::test_cox_design(rs).what);
    const auto t1 = std::chrono::steady_clock::now();
    zek::cox_workspace ws;
    zek::naivecoxmethod(c.v, ws, zek::abmon::profile().cox);
    benchmark::DoNotOptimize(c.v.betaes_naiv(1));
    const auto t2 = std::chrono::steady_clock::now();
    test += std::chrono::duration<double>(t1 - t0).count();
    fit += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["design_test_per_fit"] = test / fit;
  c.label(state);
}

// The test of a fit's end beside the whole uncorrected fit that runs it, timed in the same run: the
// exact score at the estimate, right after the information there (whose risk sums it takes, as in
// the fit), and the Newton step in standard errors. `end_test_per_fit` is the time of the test
// over that of the fit, the test included.
void BM_FitEndTest(benchmark::State& state) {
  cohort& c = cohort_of(static_cast<int>(state.range(0)));
  muted_console quiet;
  const zek::cox_variant& var = zek::abmon::profile().cox;
  zek::coefficient_box box;
  box.lower.allocate(3);
  box.upper.allocate(3);
  for (int i = 1; i <= 3; ++i) {
    box.lower(i) = c.v.xlowbd(i);
    box.upper(i) = c.v.xupbd(i);
  }
  zek::Array<double, 1> beta("beta"), u("u");
  zek::Array<double, 2> info("info");
  beta.allocate(3);
  u.allocate(3);
  info.allocate(3, 3);
  double test = 0.0, fit = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    zek::cox_workspace ws;
    zek::naivecoxmethod(c.v, ws, var);
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 1; i <= 3; ++i) beta(i) = c.v.betaes_naiv(i);
    ws.information(3, beta.view(), info.view());
    const auto t2 = std::chrono::steady_clock::now();
    ws.score(3, beta.view(), u.view());
    benchmark::DoNotOptimize(
        zek::test_end_point(3, beta.view(), u.view(), info.view(), box, 1.0e-4).largest);
    const auto t3 = std::chrono::steady_clock::now();
    test += std::chrono::duration<double>(t3 - t2).count();
    fit += std::chrono::duration<double>(t1 - t0).count() +
           std::chrono::duration<double>(t3 - t2).count();
  }
  if (c.v.ifail_naiv != 0) state.SkipWithError("the fit failed");
  state.counters["end_test_per_fit"] = test / fit;
  c.label(state);
}

// The count of empty places in the risk sets that every run makes once, after the failure times
// are formed: records on the failure times' grid, and every other subject's ages shifted by half a
// year (most records then at no failure time, each found so by a search); on 1 and 8 threads.
void BM_RiskSetPlaces(benchmark::State& state) {
  cohort& c = cohort_of(static_cast<int>(state.range(0)));
  zek::variable& v = c.v;
  const bool shifted = state.range(1) != 0;
  const int threads = v.nthreads;
  v.nthreads = static_cast<int>(state.range(2));
  const auto shift = [&](double by) {
    for (int i = 1; i <= v.nmain_new; i += 2)
      for (int k = 1; k <= v.j_main(i); ++k) v.age_main(i, k) += by;
  };
  if (shifted) shift(0.5);
  zek::risk_set_places p;
  for (auto _ : state) {
    p = zek::count_risk_set_places(v, v.nmain_new);
    benchmark::DoNotOptimize(p.empty);
  }
  if (shifted) shift(-0.5);
  v.nthreads = threads;
  state.counters["places"] = static_cast<double>(p.places);
  state.counters["empty"] = static_cast<double>(p.empty);
  c.label(state);
}

BENCHMARK(BM_Score)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Information)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoreStandalone)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UncorrectedFit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoxDesignTest)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitEndTest)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RiskSetPlaces)
    ->Args({10000, 0, 1})
    ->Args({100000, 0, 1})
    ->Args({100000, 1, 1})
    ->Args({100000, 0, 8})
    ->Args({100000, 1, 8})
    ->Unit(benchmark::kMillisecond);

}  // namespace
