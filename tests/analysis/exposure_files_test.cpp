#include "analysis/exposure_files.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "analysis/writer.hpp"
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
  const double specials[] = {0.0,     -0.0, 5e-324, -2.2250738585072014e-308, 1.7976931348623157e308,
                             99999.0, 1e5,  59.0,   1.0 / 3.0};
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

}  // namespace
}  // namespace zek
