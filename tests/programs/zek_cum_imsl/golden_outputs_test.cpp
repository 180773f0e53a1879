// zek_cum_imsl's outputs, byte for byte, on its shipped example and on generated cohorts of two
// designs: console, report, table and both exposure files.
#include "tests/programs/golden_outputs.hpp"

#include <gtest/gtest.h>

namespace zek::cum_imsl {
namespace {

TEST(ZekCumImslGolden, ShippedExample) {
  test::expect_example_fingerprints(
      ZEK_CUM_IMSL_EXE, ZEK_CUM_IMSL_EXAMPLE,
      "console=5fc925641079f44e Output.example.txt=36262a73b4182d6f "
      "Output.example.csv=aebcc7006cc0aaf8 xsurrogate.example.dat=9d0ec99b2ad24b44 "
      "xhat.example.dat=107a35e716bf6f2c");
}

TEST(ZekCumImslGolden, GeneratedCohorts) {
  test::expect_cohort_fingerprints(
      ZEK_CUM_IMSL_EXE,
      {
          {"one coefficient",
           {"format=zek_cum_imsl"},
           "console=27e8fecf93a8aabd Output.g.txt=82b2d9f5314a3a95 Output.g.csv=ae51e52c5b94a117 "
           "xsurrogate.g.dat=cb2826ee35d9d402 xhat.g.dat=a87008c5595b1611"},
          {"two exposures, covariates of every kind, cumulative total",
           {"format=zek_cum_imsl", "nmain=300", "nex=2", "ncovm=1", "ncove=1", "ncovem=1",
            "nval=70", "groupnum=25", "istype=3", "beta=0.2"},
           "console=8ee2d1cc91cd184c Output.g.txt=e9ab77b0dca2d569 Output.g.csv=d2bb9ee656d31dba "
           "xsurrogate.g.dat=cdf383b91e8f75bf xhat.g.dat=e9a5d81be1118db8"},
      });
}

}  // namespace
}  // namespace zek::cum_imsl
