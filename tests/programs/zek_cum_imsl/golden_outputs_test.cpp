// zek_cum_imsl's outputs, byte for byte, on its shipped example and on generated cohorts of two
// designs: console, report, table and both exposure files.
#include "tests/programs/golden_outputs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace zek::cum_imsl {
namespace {

std::vector<std::string> outputs(const std::string& run) {
  return {"Output." + run + ".txt", "Output." + run + ".csv", "xsurrogate." + run + ".dat",
          "xhat." + run + ".dat"};
}

TEST(ZekCumImslGolden, ShippedExample) {
  test::TempDir d;
  std::filesystem::copy(ZEK_CUM_IMSL_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  int status = -1;
  const auto got =
      test::run_fingerprints(ZEK_CUM_IMSL_EXE, d.path(), "example", outputs("example"), status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got,
            "console=85ffef71511f32a5 Output.example.txt=36262a73b4182d6f "
            "Output.example.csv=aebcc7006cc0aaf8 xsurrogate.example.dat=9d0ec99b2ad24b44 "
            "xhat.example.dat=bde2622cd56062f1");
}

struct golden_case {
  const char* name;
  std::vector<std::string> knobs;
  const char* expected;
};

TEST(ZekCumImslGolden, GeneratedCohorts) {
  const golden_case cases[] = {
      {"one coefficient",
       {"format=zek_cum_imsl"},
       "console=3e1d0bb32ce9f635 Output.g.txt=82b2d9f5314a3a95 Output.g.csv=ae51e52c5b94a117 "
       "xsurrogate.g.dat=cb2826ee35d9d402 xhat.g.dat=27c9af25c910e5d2"},
      {"two exposures, covariates of every kind, cumulative total",
       {"format=zek_cum_imsl", "nmain=300", "nex=2", "ncovm=1", "ncove=1", "ncovem=1", "nval=70",
        "groupnum=25", "istype=3", "beta=0.2"},
       "console=84aeb05810c8e44d Output.g.txt=e9ab77b0dca2d569 Output.g.csv=d2bb9ee656d31dba "
       "xsurrogate.g.dat=cdf383b91e8f75bf xhat.g.dat=b7dd34767590a5a5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    gen::cohort_knobs k;
    for (const auto& knob : c.knobs) ASSERT_TRUE(gen::set_knob(k, knob)) << knob;
    gen::write_cohort(d.path(), "g", k);
    int status = -1;
    const auto got = test::run_fingerprints(ZEK_CUM_IMSL_EXE, d.path(), "g", outputs("g"), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace zek::cum_imsl
