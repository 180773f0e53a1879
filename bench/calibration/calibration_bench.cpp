// The calibration on a large cohort: forming the risk-set groups and fitting their error models
// once per run, and the recalibration of every main-study record at a coefficient array, which the
// variance of the corrected estimate repeats once per calibration coefficient and group.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>

#include "calibration/calibrate.hpp"
#include "calibration/error_model.hpp"
#include "calibration/error_model_design.hpp"
#include "calibration/risk_set_groups.hpp"
#include "cox/ordering.hpp"
#include "data_model/exposure_summaries.hpp"
#include "data_model/study_files.hpp"
#include "data_model/variable.hpp"
#include "data_model/writer.hpp"
#include "programs/zek_abmon/analysis_filter.hpp"
#include "programs/zek_abmon/calibration.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace {

// A run prepared up to the calibration: ordered, averaged, filtered, failure times formed, the
// validation study read, ordered and laid out for the error model.
struct prepared {
  zek::test::TempDir dir;
  zek::variable v;
  zek::study_buffers b;
  std::ostringstream console;
  explicit prepared(int nmain, int nval, int groupnum) {
    zek::gen::cohort_knobs k;
    k.nmain = nmain;
    k.nval = nval;
    k.nex = 2;
    k.ncove = 1;
    k.ncovm = 1;
    k.groupnum = groupnum;
    k.age_min = 30;
    k.age_max = 70;
    zek::gen::write_cohort(dir.path(), "b", k);
    zek::set_console(&console);
    v.pathname = dir.path();
    v.procid = "b";
    zek::allocvar(v, zek::abmon::profile().input);
    zek::read_small_files(v, zek::abmon::profile().input);
    zek::read_main_study(v, b, zek::abmon::profile().input);
    zek::sort_main_simple(v, v.nmain, v.nage_main, zek::abmon::profile().cox);
    v.zs_depmain_po.take(v.zs_depmain);
    v.zs_depmain.allocate_like(v.zs_depmain_po);
    zek::cal_abmon_ave(v, v.month1, v.month, v.zs_depmain_po, v.zs_depmain, v.j_main);
    zek::abmon::keep_prefilter_copies(v);
    zek::abmon::filter_main_study(v);
    zek::sort_main(v, v.nmain_new, v.nage_main, zek::abmon::profile().cox);
    v.zsdepmain_new.share(v.zs_depmain_po);
    zek::read_validation_study(v, b, zek::abmon::profile().input);
    zek::sort_val(v, v.nval, v.nage_val, zek::abmon::profile().cox);
    zek::build_error_model_arrays(v);
    zek::set_console(nullptr);
  }
};

void BM_RiskSetGroupsAndFits(benchmark::State& state) {
  prepared p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 40);
  std::ostringstream sink;
  zek::set_console(&sink);
  for (auto _ : state) {
    zek::form_risk_set_groups(p.v);
    zek::gather_validation_observations(p.v, zek::kValidationMissingCode);
    zek::fit_error_models(p.v, zek::fit_quality::r_square, false, zek::calibration_variant{});
    benchmark::DoNotOptimize(p.v.acom(1, 1, 1));
  }
  zek::set_console(nullptr);
  state.counters["groups"] = p.v.ngrp;
  state.counters["validation_records"] = p.v.valobs;
}
BENCHMARK(BM_RiskSetGroupsAndFits)
    ->Args({20000, 500})
    ->Args({20000, 5000})
    ->Unit(benchmark::kMillisecond);

// The rank tests of every group's error-model design (with every record and without each one)
// beside the least-squares fits they guard, timed in the same run: `rank_test_per_fit` is the time
// of the tests over that of the fits.
void BM_ErrorModelRankTests(benchmark::State& state) {
  prepared p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 40);
  zek::form_risk_set_groups(p.v);
  zek::gather_validation_observations(p.v, zek::kValidationMissingCode);
  zek::group_least_squares ls(p.v);
  double tests = 0.0, fits = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int g = 1; g <= p.v.ngrp; ++g)
      benchmark::DoNotOptimize(zek::test_error_model_design(p.v, g).regular);
    const auto t1 = std::chrono::steady_clock::now();
    for (int g = 1; g <= p.v.ngrp; ++g)
      benchmark::DoNotOptimize(ls.fit(p.v, g, zek::fit_quality::r_square));
    const auto t2 = std::chrono::steady_clock::now();
    tests += std::chrono::duration<double>(t1 - t0).count();
    fits += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["rank_test_per_fit"] = tests / fits;
  state.counters["groups"] = p.v.ngrp;
}
BENCHMARK(BM_ErrorModelRankTests)
    ->Args({20000, 500})
    ->Args({20000, 5000})
    ->Unit(benchmark::kMillisecond);

void BM_Recalibration(benchmark::State& state) {
  prepared p(static_cast<int>(state.range(0)), 300, 40);
  std::ostringstream sink;
  zek::set_console(&sink);
  zek::abmon::zek(p.v);
  zek::set_console(nullptr);
  const zek::group_lookup groups(p.v);
  zek::RecordArray<double, 3> po("po"), ave("ave"), out("out");
  for (auto _ : state) {
    zek::abmon::calibrated_exposures(p.v, groups, p.v.acom, po, ave, out);
    benchmark::DoNotOptimize(out(1, 1, 1));
  }
  state.counters["records"] = p.v.mainobs;
  state.SetItemsProcessed(state.iterations() * p.v.mainobs);
}
BENCHMARK(BM_Recalibration)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
