// One evaluation of the score and the information matrix by derivative propagation (zek_new's and
// zek_timevarying's routines) against the hand-derived formulas of the other programs, on generated
// cohorts of 10,000 and 100,000 subjects with about 20 records each and three Cox coefficients.
// Target: the propagated evaluation costs no more than the hand-derived one. Machines are noisy, so
// BM_PropagatedOverHandDerived times both alternately in one loop and reports the ratios
// (propagated time over hand-derived time) of the two forms a run uses: standalone evaluations that
// walk the Cox input (the variance's), and evaluations from a table of the risk sets that a fit
// builds once for its many evaluations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>

#include "bench/bench_support.hpp"
#include "cox/partial_likelihood.hpp"
#include "cox/propagated_likelihood.hpp"
#include "programs/zek_new/profile.hpp"

namespace {

using cohort = zek::bench::cox_cohort;

cohort& cohort_of(int n) {
  static zek::bench::kept<int, cohort> made;
  return made.of(n, [&] { return std::make_unique<cohort>(n); });
}

constexpr int kDim = 3;

// zek_new's partial likelihood; the cohort has no coded record, so both forms sum the same records.
const zek::cox_variant& new_variant() {
  static const zek::cox_variant var = zek::new_::profile().cox;
  return var;
}

struct evaluation {
  zek::Array<double, 1> b = cohort::coefficients("betval"), g{"g_fval"};
  zek::Array<double, 2> h{"hess_fval"};
  zek::propagated::context ctx;
  evaluation() {
    g.allocate(kDim);
    h.allocate(kDim, kDim);
  }
  void propagated(const zek::variable& v, const zek::propagated::risk_table* table) {
    zek::propagated::zekgradient_cox(v, ctx, kDim, b.view(), g.view(), new_variant(), table);
    zek::propagated::zekhessian_cox(v, ctx, kDim, b.view(), h.view(), kDim, new_variant(), table);
  }
  void hand_derived(const zek::risk_sets& rs) {
    rs.score(kDim, b.view(), g.view());
    rs.information(kDim, b.view(), h.view());
  }
};

void BM_PropagatedScoreAndInformation(benchmark::State& state) {
  cohort& c = cohort_of(static_cast<int>(state.range(0)));
  evaluation e;
  for (auto _ : state) {
    e.propagated(c.v, nullptr);
    benchmark::DoNotOptimize(e.h(1, 1));
  }
  c.label(state);
}

// Standalone: each evaluation walks the Cox input, as the propagated one does.
void BM_HandDerivedScoreAndInformation(benchmark::State& state) {
  cohort& c = cohort_of(static_cast<int>(state.range(0)));
  evaluation e;
  for (auto _ : state) {
    const zek::risk_sets rs(c.v, c.v.nmain, c.v.nage_main, new_variant(),
                            zek::risk_sets::storage::direct);
    e.hand_derived(rs);
    benchmark::DoNotOptimize(e.h(1, 1));
  }
  c.label(state);
}

double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PropagatedOverHandDerived(benchmark::State& state) {
  cohort& c = cohort_of(static_cast<int>(state.range(0)));
  evaluation e;
  const zek::propagated::risk_table table(c.v, c.v.nmain, new_variant());
  const zek::risk_sets packed(c.v, c.v.nmain, c.v.nage_main, new_variant());
  double prop = 0.0, direct = 0.0, prop_table = 0.0, hand_table = 0.0;
  for (auto _ : state) {
    prop += seconds_of([&] { e.propagated(c.v, nullptr); });
    direct += seconds_of([&] {
      const zek::risk_sets rs(c.v, c.v.nmain, c.v.nage_main, new_variant(),
                              zek::risk_sets::storage::direct);
      e.hand_derived(rs);
    });
    prop_table += seconds_of([&] { e.propagated(c.v, &table); });
    hand_table += seconds_of([&] { e.hand_derived(packed); });
    benchmark::DoNotOptimize(e.h(1, 1));
  }
  state.counters["ratio_standalone"] = prop / direct;
  state.counters["ratio_from_table"] = prop_table / hand_table;
  c.label(state);
}

BENCHMARK(BM_PropagatedScoreAndInformation)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandDerivedScoreAndInformation)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropagatedOverHandDerived)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
