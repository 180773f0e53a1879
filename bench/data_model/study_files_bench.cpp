// Reading a large main-study file: a million records in about a second is the target.
#include <benchmark/benchmark.h>

#include "data_model/study_files.hpp"
#include "data_model/variable.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace {

void BM_ReadTenRecordSubjects(benchmark::State& state) {
  zek::test::TempDir dir;
  zek::gen::cohort_knobs k;
  k.nmain = static_cast<int>(state.range(0));
  k.rmin = k.rmax = 10;
  k.base_hazard = 0.0;  // no events, so every subject keeps all ten records
  k.nval = 10;
  const auto c = zek::gen::write_cohort(dir.path(), "b", k);
  for (auto _ : state) {
    zek::variable v;
    v.pathname = dir.path();
    v.procid = "b";
    zek::allocvar(v, zek::abmon::profile().input);
    zek::study_buffers b;
    zek::read_small_files(v, zek::abmon::profile().input);
    zek::read_main_study(v, b, zek::abmon::profile().input);
    benchmark::DoNotOptimize(v.t_main(v.nmain));
  }
  state.counters["records"] = c.mainobs;
  state.SetItemsProcessed(state.iterations() * c.mainobs);
}
BENCHMARK(BM_ReadTenRecordSubjects)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
