// The partial likelihood's score and information and a whole uncorrected fit on generated cohorts
// of 1,000 to 100,000 subjects with about 20 records each and three Cox coefficients. Target: the
// fit of 100,000 subjects (about two million records) well under a second on one core.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <ostream>
#include <streambuf>

#include "analysis/study_files.hpp"
#include "analysis/variable.hpp"
#include "analysis/writer.hpp"
#include "cox/cox_fit.hpp"
#include "cox/ordering.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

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

// One cohort per size, read, ordered, every record in the analysis, tie groups formed and the Cox
// input loaded; built once and kept for the benchmarks of that size.
struct cohort {
  zek::variable v;
  int records = 0;
  explicit cohort(int nmain) {
    zek::test::TempDir dir;
    zek::gen::cohort_knobs k;
    k.nmain = nmain;
    k.rmin = 15;
    k.rmax = 25;
    k.nex = 1;
    k.ncovm = 2;
    k.p_period0 = 0.0;
    k.p_missing = 0.0;
    k.nval = 10;
    const auto c = zek::gen::write_cohort(dir.path(), "b", k);
    records = c.mainobs;
    v.pathname = dir.path();
    v.procid = "b";
    zek::allocvar(v, zek::abmon::profile().input);
    zek::study_buffers b;
    zek::read_small_files(v, zek::abmon::profile().input);
    zek::read_main_study(v, b, zek::abmon::profile().input);
    muted_console quiet;
    zek::sort_main_simple(v, v.nmain, v.nage_main, zek::abmon::profile().cox);
    v.nmain_new = v.nmain;
    zek::sort_main(v, v.nmain_new, v.nage_main, zek::abmon::profile().cox);
    v.zs_common.copy_from(v.zs_depmain);
    v.covar_common.copy_from(v.covar_main);
  }
};

cohort& cohort_of(int n) {
  static std::map<int, std::unique_ptr<cohort>> made;
  auto& c = made[n];
  if (!c) c = std::make_unique<cohort>(n);
  return *c;
}

zek::Array<double, 1> coefficients() {
  zek::Array<double, 1> b("beta");
  b.allocate(3);
  b(1) = 0.3;
  b(2) = 0.1;
  b(3) = -0.1;
  return b;
}

void label(benchmark::State& state, const cohort& c) {
  state.counters["records"] = c.records;
  state.counters["failure_times"] = c.v.nfa;
}

// The score as a fit evaluates it: risk sets mapped once, then one pass per call.
void BM_Score(benchmark::State& state) {
  cohort& c = cohort_of(static_cast<int>(state.range(0)));
  const zek::risk_sets rs(c.v, c.v.nmain_new, c.v.nage_main, zek::abmon::profile().cox);
  auto b = coefficients();
  zek::Array<double, 1> u("u");
  u.allocate(3);
  for (auto _ : state) {
    rs.score(3, b.view(), u.view());
    benchmark::DoNotOptimize(u(1));
  }
  label(state, c);
}

// The information matrix the same way.
void BM_Information(benchmark::State& state) {
  cohort& c = cohort_of(static_cast<int>(state.range(0)));
  const zek::risk_sets rs(c.v, c.v.nmain_new, c.v.nage_main, zek::abmon::profile().cox);
  auto b = coefficients();
  zek::Array<double, 2> h("h");
  h.allocate(3, 3);
  for (auto _ : state) {
    rs.information(3, b.view(), h.view());
    benchmark::DoNotOptimize(h(1, 1));
  }
  label(state, c);
}

// A standalone score call (as the variance step makes them): maps the records, then evaluates.
void BM_ScoreStandalone(benchmark::State& state) {
  cohort& c = cohort_of(static_cast<int>(state.range(0)));
  auto b = coefficients();
  zek::Array<double, 1> u("u");
  u.allocate(3);
  muted_console quiet;
  for (auto _ : state) {
    zek::zekgradient_cox(c.v, 3, b.view(), u.view(), zek::abmon::profile().cox);
    benchmark::DoNotOptimize(u(1));
  }
  label(state, c);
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
  label(state, c);
}

BENCHMARK(BM_Score)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Information)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoreStandalone)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UncorrectedFit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
