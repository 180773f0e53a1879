// zek_new's derivative of the corrected score in the calibration coefficients by forward
// differences, on generated cohorts of 10,000 and 100,000 subjects with about 20 records each and
// about 20 risk-set groups: 1 + ngrp (nex + ncov + 1) nex evaluations of the recalibrated score,
// each a full recalibration and score (scorezek_para) or only what the moved coefficient reaches
// (incremental_recalibrated_score, the same bits). BM_IncrementalOverFull times both alternately in
// one loop and reports their ratio. BM_BranchesOverInOrder does the same for the program's
// derivative with the incremental evaluations in order and as branches of the first, on the number
// of threads given, and checks that the two give the same bits.
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cox/propagated_likelihood.hpp"
#include "programs/zek_new/recalibrated_score.hpp"
#include "tests/programs/zek_new/new_run.hpp"
#include "variance/score_derivative.hpp"

namespace {

zek::test::new_run& run_of(int nmain) {
  static std::map<int, std::unique_ptr<zek::test::new_run>> made;
  auto& r = made[nmain];
  if (!r)
    r = std::make_unique<zek::test::new_run>(std::vector<std::string>{
        "nmain=" + std::to_string(nmain), "rmin=17", "rmax=23", "ncovm=1", "base_hazard=0.004",
        "nval=400", "vrmin=15", "vrmax=25", "groupnum=300"});
  return *r;
}

struct derivative {
  zek::test::new_run& run;
  zek::Array<double, 1> bval{"bval"};
  zek::Array<double, 2> g{"g_fval"};
  zek::propagated::context ctx;
  int ndm = 0;
  explicit derivative(zek::test::new_run& r) : run(r) {
    zek::variable& v = run.v;
    ndm = v.nex + v.ncovm;
    bval.allocate(ndm);
    for (int l = 1; l <= ndm; ++l) bval(l) = 0.3;
    g.allocate(v.ngrp * v.nex * (v.nex + v.ncov + 1), ndm);
  }
  zek::Array<double, 3> coefficients() const {
    const zek::variable& v = run.v;
    zek::Array<double, 3> a("a");
    a.allocate(v.ngrp, v.nex + v.ncov + 1, v.nex);
    for (int k = 1; k <= v.ngrp; ++k)
      for (int l = 1; l <= v.nex + v.ncov + 1; ++l)
        for (int e = 1; e <= v.nex; ++e) a(k, l, e) = v.acom(k, l, e);
    return a;
  }
  void full() {
    auto a = coefficients();
    zek::gzekscore_para(run.v.ngrp, ndm, a, zek::error_model_directions(run.v, run.v.ngrp),
                        zek::new_::recalibrated_score(run.v, ctx, bval.view(), run.var), g.view());
  }
  void incremental() {
    auto a = coefficients();
    zek::new_::incremental_recalibrated_score score(run.v, bval.view(), run.var);
    zek::gzekscore_para(
        run.v.ngrp, ndm, a, zek::error_model_directions(run.v, run.v.ngrp),
        [&](const zek::Array<double, 3>& c, const zek::View<double, 1>& f) { score(c, f); },
        g.view());
  }
};

double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_IncrementalOverFull(benchmark::State& state) {
  derivative d(run_of(static_cast<int>(state.range(0))));
  double full = 0.0, inc = 0.0;
  for (auto _ : state) {
    full += seconds_of([&] { d.full(); });
    inc += seconds_of([&] { d.incremental(); });
    benchmark::DoNotOptimize(d.g(1, 1));
  }
  state.counters["ratio"] = inc / full;
  state.counters["full_s"] = full / static_cast<double>(state.iterations());
  state.counters["incremental_s"] = inc / static_cast<double>(state.iterations());
  state.counters["ngrp"] = d.run.v.ngrp;
  state.counters["evaluations"] = 1.0 + static_cast<double>(d.g.extent(0));
}
void BM_BranchesOverInOrder(benchmark::State& state) {
  derivative d(run_of(static_cast<int>(state.range(0))));
  zek::variable& v = d.run.v;
  const int threads = v.nthreads;
  v.nthreads = static_cast<int>(state.range(1));
  zek::Array<double, 2> in_order("g_in_order");
  in_order.allocate(d.g.extent(0), d.g.extent(1));
  double order_s = 0.0, branches_s = 0.0;
  for (auto _ : state) {
    order_s += seconds_of([&] {
      zek::new_::score_derivative(v, d.bval.view(), in_order.view(), d.run.var,
                                  zek::error_model_directions(v, v.ngrp),
                                  zek::derivative_evaluations::in_order);
    });
    branches_s += seconds_of([&] {
      zek::new_::score_derivative(v, d.bval.view(), d.g.view(), d.run.var,
                                  zek::error_model_directions(v, v.ngrp),
                                  zek::derivative_evaluations::branches);
    });
    for (std::int64_t q = 0; q < in_order.size(); ++q)
      if (std::bit_cast<std::uint64_t>(in_order.data()[q]) !=
          std::bit_cast<std::uint64_t>(d.g.data()[q])) {
        state.SkipWithError("the branches' derivative differs from the one in order");
        break;
      }
  }
  v.nthreads = threads;
  state.counters["ratio"] = branches_s / order_s;
  state.counters["in_order_s"] = order_s / static_cast<double>(state.iterations());
  state.counters["branches_s"] = branches_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BranchesOverInOrder)
    ->Args({100000, 1})
    ->Args({100000, 8})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

BENCHMARK(BM_IncrementalOverFull)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
