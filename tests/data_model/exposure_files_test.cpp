#include "data_model/exposure_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <random>

#include "data_model/writer.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/data_model.hpp"

namespace zek {
namespace {

// One line a record, byte for byte the FreeLine of its identifier, age and exposures, for every
// kind of double and over several blocks of output; only the subjects asked for.
TEST(ExposureFiles, OneFreeLineARecordByteForByte) {
  test::run_params p;
  p.nmain = 2000;
  p.nage_main = 40;
  p.nex = 2;
  test::data_model m(p, abmon::profile());
  variable& v = m.v;
  std::mt19937_64 rng(3);
  const double specials[] = {
      0.0, -0.0, 5e-324,   -2.2250738585072014e-308, 1.7976931348623157e308, 99999.0,
      1e5, 59.0, 1.0 / 3.0};
  const auto value = [&]() -> double {
    switch (rng() % 4) {
      case 0:
        return specials[rng() % std::size(specials)];
      case 1:
        for (;;)
          if (const double d = std::bit_cast<double>(rng()); std::isfinite(d)) return d;
      case 2:
        return static_cast<double>(40 + rng() % 60);
      default:
        return static_cast<double>(rng() % 100000) / 3.0;
    }
  };
  const int nsubjects = 1900;
  std::string expected;
  for (int n = 1; n <= p.nmain; ++n) {
    v.sub_id_main(n) = static_cast<std::int32_t>(rng());
    v.j_main(n) = 1 + static_cast<int>(rng() % 40);
    for (int j = 1; j <= v.j_main(n); ++j) {
      v.age_main(n, j) = value();
      FreeLine line;
      line << v.sub_id_main(n) << v.age_main(n, j);
      for (int e = 1; e <= v.nex; ++e) line << (v.zshat_depmain(n, j, e) = value());
      if (n <= nsubjects) expected += line.str() + "\n";
    }
  }
  ASSERT_GT(expected.size(), std::size_t{1} << 20);  // more than a block
  write_exposure_file(v, "xhat", v.zshat_depmain, nsubjects);
  EXPECT_TRUE(m.dir.read("xhat.t.dat") == expected);
}

// The lines that FreeLine gives for the records of subjects 1..nsubjects.
std::string free_lines(const variable& v, const RecordArray<double, 3>& z, int nsubjects) {
  std::string text;
  for (int n = 1; n <= nsubjects; ++n)
    for (int j = 1; j <= v.j_main(n); ++j) {
      FreeLine line;
      line << v.sub_id_main(n) << v.age_main(n, j);
      for (int e = 1; e <= v.nex; ++e) line << z(n, j, e);
      text += line.str() + "\n";
    }
  return text;
}

// Subjects of 0 to 5 records, the first and the last two among those without any, identifiers at
// the ends of their range, and values of every kind: full-precision, negative, signed zeros,
// subnormal, the largest.
struct awkward_cohort {
  test::data_model m;
  explicit awkward_cohort(int nmain) : m(params(nmain), abmon::profile()) {
    variable& v = m.v;
    std::mt19937_64 rng(11);
    const double specials[] = {0.0, -0.0, 5e-324, -1.7976931348623157e308, 0.1, -99999.0, 1e22};
    const auto value = [&]() -> double {
      if (rng() % 3 == 0) return specials[rng() % std::size(specials)];
      for (;;)
        if (const double d = std::bit_cast<double>(rng()); std::isfinite(d)) return d;
    };
    for (int n = 1; n <= nmain; ++n) {
      v.sub_id_main(n) = n % 3 == 0 ? INT_MAX - n : n % 3 == 1 ? INT_MIN + n : -n;
      const bool empty = n == 1 || n >= nmain - 1 || rng() % 4 == 0;
      v.j_main(n) = empty ? 0 : 1 + static_cast<int>(rng() % 5);
      for (int j = 1; j <= v.j_main(n); ++j) {
        v.age_main(n, j) = value();
        for (int e = 1; e <= v.nex; ++e) v.zshat_depmain(n, j, e) = value();
      }
    }
  }
  static test::run_params params(int nmain) {
    test::run_params p;
    p.nmain = nmain;
    p.nage_main = 5;
    p.nex = 3;
    return p;
  }
};

// The bytes of one thread, whatever the threads and however the subjects fall into ranges and
// rounds: ranges of single subjects, of a few records, uneven against the records a subject
// has, and more threads than subjects.
TEST(ExposureFiles, SameBytesForAnyThreadsAndRanges) {
  struct {
    int nmain, nsubjects;
    std::int64_t range_records;
  } const cases[] = {{60, 60, 1}, {60, 57, 3}, {60, 60, 7}, {60, 41, 50}, {5, 5, 1}, {3, 3, 2}};
  for (const auto& c : cases) {
    awkward_cohort cohort(c.nmain);
    variable& v = cohort.m.v;
    const std::string expected = free_lines(v, v.zshat_depmain, c.nsubjects);
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(testing::Message()
                   << c.nmain << " subjects, " << c.nsubjects << " written, " << c.range_records
                   << " records a range, " << threads << " threads");
      v.nthreads = threads;
      write_exposure_file(v, "xhat", v.zshat_depmain, c.nsubjects, c.range_records);
      EXPECT_TRUE(cohort.m.dir.read("xhat.t.dat") == expected);
    }
  }
}

// A file that cannot be written stops the run naming it, from the threads' path as from one
// thread's: the file size limit makes every write past it fail.
TEST(ExposureFilesDeathTest, WriteFailureStopsTheRunNamingTheFile) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    awkward_cohort cohort(200);
    variable& v = cohort.m.v;
    v.nthreads = threads;
    const auto write = [&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{1000, 1000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      const std::string message =
          test::run_error_of([&] { write_exposure_file(v, "xhat", v.zshat_depmain, v.nmain, 10); });
      std::cerr << message;
      std::exit(message.empty() ? 0 : 1);
    };
    EXPECT_EXIT(write(), testing::ExitedWithCode(1), "cannot write output file .*xhat\\.t\\.dat");
  }
}

}  // namespace
}  // namespace zek
