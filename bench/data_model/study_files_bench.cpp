// Reading a large main-study file: a million records in about a second is the target. The second
// argument 1 puts the subjects in descending order of identifier (as a file sorted by exit time
// may have them): the test that no identifier comes back then searches, where ascending
// identifiers need none; the two rows' ratio is that search's cost.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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
  if (state.range(1) == 1) {
    // Ten records a subject: the subjects' blocks of ten lines in reverse order.
    const auto lines = zek::test::lines_of(dir.read("main.b.dat"));
    std::string reversed;
    for (std::size_t end = lines.size(); end >= 10; end -= 10)
      for (std::size_t l = end - 10; l < end; ++l) reversed += lines[l] + "\n";
    dir.write("main.b.dat", reversed);
  }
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
BENCHMARK(BM_ReadTenRecordSubjects)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
