// zek_timevarying's calibration at the failure times: installing the mean of the best linear
// predictions of every calibrated record, which the calibration does once and the variance's
// recalibration 1 + 5 ngrp times, against the dense solve of each record's history that defines
// it. Compare the two as items (calibrated records) per second within one run; the gap widens
// with the records per subject, since the dense solve costs the cube of the occasions per record.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "calibration/risk_set_groups.hpp"
#include "programs/zek_timevarying/best_linear_prediction.hpp"
#include "tests/programs/zek_timevarying/timevarying_support.hpp"

namespace {

using zek::timevarying::variable;

// Subjects with `records` yearly records from an age between 50 and 60, an event at the last
// record of every third; one risk-set group per failure time, with moments of its own.
struct cohort {
  variable v;
  zek::Array<double, 2> par{"par"};
  cohort(int nmain, int records, double tau) {
    std::mt19937_64 rng(1);
    auto unit = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
    zek::test::tv::counts c;
    c.nmain = nmain;
    c.nage_main = records;
    c.nageobs = records + 11;
    c.icc = 0.5;
    c.tau = tau;
    zek::test::tv::allocate(v, c);
    std::vector<zek::test::tv::main_subject> subjects;
    for (int s = 1; s <= nmain; ++s) {
      zek::test::tv::main_subject sub{s, {}};
      const int start = 50 + static_cast<int>(rng() % 11);
      for (int j = 0; j < records; ++j)
        sub.records.push_back({static_cast<double>(start + j), 0.0, {1.0 + 3.0 * unit()}, {}});
      if (s % 3 == 0) sub.records.back().event = 1.0;
      subjects.push_back(sub);
    }
    zek::test::tv::put_main(v, subjects);
    v.ngrp = v.nfa;
    for (int g = 1; g <= v.ngrp; ++g) v.age_low(g) = v.age_up(g) = v.tf(g);
    zek::first_at_risk(v.t_main, v.nmain, v.tf, v.nfa, v.ry_main);
    par.allocate(v.ngrp, 5);
    for (int g = 1; g <= v.ngrp; ++g) {
      par(g, 1) = 2.5 + unit();
      par(g, 2) = 2.0 + unit();
      par(g, 3) = 0.5 + unit();
      par(g, 4) = 1.0;
      par(g, 5) = 0.3 * unit();
    }
  }
};

void BM_PredictionInstalled(benchmark::State& state) {
  cohort c(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
           static_cast<double>(state.range(2)) / 2.0);
  std::int64_t records = 0;
  for (auto _ : state) {
    const zek::timevarying::failure_time_predictor predictor(c.v);
    predictor.install(c.par, 1.0, c.v.zshat_depmain);
    records = predictor.records();
    benchmark::DoNotOptimize(c.v.zshat_depmain(1, 1, 1));
  }
  state.SetItemsProcessed(state.iterations() * records);
}

void BM_PredictionDense(benchmark::State& state) {
  cohort c(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
           static_cast<double>(state.range(2)) / 2.0);
  const zek::timevarying::failure_time_predictor predictor(c.v);
  predictor.install(c.par, 1.0, c.v.zshat_depmain);
  // Each calibrated record with its group, found once: the loop times only the solves.
  struct record {
    int s, m, g;
  };
  std::vector<record> calibrated;
  for (int k = 1; k <= c.v.nfa; ++k)
    for (int s = c.v.ry_main(k); s <= c.v.nmain; ++s)
      for (int m = 1; m <= c.v.j_main(s); ++m)
        if (c.v.age_main(s, m) == c.v.tf(k)) calibrated.push_back({s, m, k});
  zek::Array<double, 1> z("z");
  z.allocate(c.v.nage_main);
  for (auto _ : state) {
    for (const auto& r : calibrated) {
      for (int l = 1; l <= r.m; ++l) z(l) = c.v.zs_depmain(r.s, l, 1);
      const zek::timevarying::prediction_moments mom{c.par(r.g, 1), c.par(r.g, 2), c.par(r.g, 3),
                                                     c.par(r.g, 5)};
      benchmark::DoNotOptimize(
          zek::timevarying::mean_prediction_direct(z.view(), r.m, mom, c.v.icc, c.v.tau, 1.0));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(calibrated.size()));
}

// Arguments: subjects, records per subject, 2 tau (0 compound symmetry, 2 first-order
// autoregressive, 1 damped exponential with tau 0.5).
BENCHMARK(BM_PredictionInstalled)
    ->Args({2000, 20, 0})->Args({2000, 20, 2})->Args({2000, 20, 1})->Args({500, 60, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PredictionDense)
    ->Args({2000, 20, 0})->Args({2000, 20, 2})->Args({2000, 20, 1})->Args({500, 60, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
