// Reading the main-study file and writing a per-record exposure file, as rates (bytes_per_second)
// on the generated cohort that the scale targets name ("zek_gencohort <dir> s1m nmain=1000000 nex=1
// ncovm=1 ncovem=1 nval=3000 groupnum=60": 5.8 million records, 194 MB of main-study text) and on
// its 100,000-subject sibling. The target is 400 MB/s or more for reading the main-study file.
//
//   BM_MainStudyTokens    the reader alone: every record's values read as the file's layout
//                         has them, and nothing stored (the tokenizer's own target is twice the
//                         file's: 800 MB/s, so that the whole reading can reach 400);
//   BM_ReadMainStudy      read_main_study whole: the reads, the units, the grouping into
//                         subjects (the rate that bench/scale.sh reports);
//   BM_ExposureFileWrite  write_exposure_file of every record, with exposures of full precision
//                         (as the calibrated file has them), on 1 or 4 threads (the second
//                         argument); the rate is of the bytes written in wall-clock time, since
//                         the caller's processor time leaves out the other threads' work.
//
// The readings are timed after a warm-up, over several readings even of the larger cohort. The
// first reading in a process also pays for the first touch of the store's pages, a cost of the
// system's and not of the reader (up to 1.5 ms per MB on a virtual machine, where the host backs
// each page at its first touch): a run pays it wherever it first creates the store. The later
// readings make the store of the pages the one before released, so their rate is the reader's own.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "data_model/exposure_files.hpp"
#include "data_model/reader.hpp"
#include "data_model/study_files.hpp"
#include "data_model/variable.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace {

struct cohort {
  zek::test::TempDir dir;
  zek::gen::cohort_counts counts;
  std::string main_file;
  std::int64_t main_bytes = 0;
};

std::int64_t file_bytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// The cohort of `nmain` subjects, made once for the whole benchmark run.
const cohort& cohort_of(int nmain) {
  static std::map<int, std::unique_ptr<cohort>> made;
  auto& c = made[nmain];
  if (!c) {
    c = std::make_unique<cohort>();
    zek::gen::cohort_knobs k;
    for (const char* knob : {"nex=1", "ncovm=1", "ncovem=1", "nval=3000", "groupnum=60"})
      zek::gen::set_knob(k, knob);
    k.nmain = nmain;
    c->counts = zek::gen::write_cohort(c->dir.path(), "b", k);
    c->main_file = c->dir.file("main.b.dat");
    c->main_bytes = file_bytes(c->main_file);
  }
  return *c;
}

// A variable set up for the cohort, its small files read.
std::unique_ptr<zek::variable> set_up(const cohort& c) {
  auto v = std::make_unique<zek::variable>();
  v->pathname = c.dir.path();
  v->procid = "b";
  zek::allocvar(*v, zek::abmon::profile().input);
  zek::read_small_files(*v, zek::abmon::profile().input);
  return v;
}

void BM_MainStudyTokens(benchmark::State& state) {
  const cohort& c = cohort_of(static_cast<int>(state.range(0)));
  const auto v = set_up(c);
  const int reals = 2 + v->nex + v->ncovvm;  // age, event indicator, surrogates, covariates
  for (auto _ : state) {
    zek::FreeFormatReader in(c.main_file);
    double sum = 0.0;
    for (std::int64_t i = 1; i <= v->mainobs; ++i) {
      in.begin_read();
      sum += in.read_int("the subject identifier");
      for (int r = 0; r < reals; ++r) sum += in.read_real("a real");
      sum += in.read_int("the period flag");
      sum += in.read_int("the missing flag");
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["records"] = v->mainobs;
  state.SetBytesProcessed(state.iterations() * c.main_bytes);
}

void BM_ReadMainStudy(benchmark::State& state) {
  const cohort& c = cohort_of(static_cast<int>(state.range(0)));
  // The arrays are made (and their pages touched) once, as a run makes them before reading.
  const auto v = set_up(c);
  zek::study_buffers b;
  b.allocate(*v);
  for (auto _ : state) {
    zek::read_main_study(*v, b, zek::abmon::profile().input);
    benchmark::DoNotOptimize(v->t_main(v->nmain));
  }
  state.counters["records"] = v->mainobs;
  state.SetBytesProcessed(state.iterations() * c.main_bytes);
}

void BM_ExposureFileWrite(benchmark::State& state) {
  const cohort& c = cohort_of(static_cast<int>(state.range(0)));
  const auto v = set_up(c);
  zek::study_buffers b;
  b.allocate(*v);
  zek::read_main_study(*v, b, zek::abmon::profile().input);
  b.release();
  v->nthreads = static_cast<int>(state.range(1));
  // Values of 16 or 17 digits, as calibrated exposures have them.
  auto& z = v->zshat_depmain;
  z.allocate_like(v->zs_depmain);
  for (int k = 1; k <= v->nmain; ++k)
    for (int j = 1; j <= v->j_main(k); ++j)
      for (int e = 1; e <= v->nex; ++e) z(k, j, e) = v->zs_depmain(k, j, e) / 3.0;
  std::int64_t written = 0;
  for (auto _ : state) {
    zek::write_exposure_file(*v, "xhat", z, v->nmain);
    state.PauseTiming();
    written = file_bytes(c.dir.file("xhat.b.dat"));
    state.ResumeTiming();
  }
  state.counters["records"] = v->mainobs;
  state.SetBytesProcessed(state.iterations() * written);
}

BENCHMARK(BM_MainStudyTokens)
    ->Arg(100000)
    ->Arg(1000000)
    ->MinWarmUpTime(1.0)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMainStudy)
    ->Arg(100000)
    ->Arg(1000000)
    ->MinWarmUpTime(1.0)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExposureFileWrite)
    ->ArgsProduct({{100000, 1000000}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
