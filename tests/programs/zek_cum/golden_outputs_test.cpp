// zek_cum's outputs, byte for byte, on its shipped example and on generated cohorts of several
// designs: console, report and table; the program writes no per-record exposure file.
#include "tests/programs/golden_outputs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace zek::cum {
namespace {

std::vector<std::string> outputs(const std::string& run) {
  return {"Output." + run + ".txt", "Output." + run + ".csv", "xsurrogate." + run + ".dat",
          "xhat." + run + ".dat"};
}

TEST(ZekCumGolden, ShippedExample) {
  test::TempDir d;
  std::filesystem::copy(ZEK_CUM_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  int status = -1;
  const auto got =
      test::run_fingerprints(ZEK_CUM_EXE, d.path(), "example", outputs("example"), status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got,
            "console=ca5dce1a9710273e Output.example.txt=1bdd68c6149b054f "
            "Output.example.csv=085c8a191ff13fee xsurrogate.example.dat=missing "
            "xhat.example.dat=missing");
}

struct golden_case {
  const char* name;
  std::vector<std::string> knobs;
  const char* expected;
};

TEST(ZekCumGolden, GeneratedCohorts) {
  const golden_case cases[] = {
      {"cumulative_total",
       {"format=zek_cum", "istype=3", "nmain=250"},
       "console=3e2d7feee9b451fe Output.g.txt=ecf39cfaa8dfa207 Output.g.csv=6fa8dac3f78161c4 "
       "xsurrogate.g.dat=missing xhat.g.dat=missing"},
      {"two_exposures_all_covariate_kinds",
       {"format=zek_cum", "nmain=300", "nex=2", "ncovm=1", "ncove=1", "ncovem=1", "nval=70",
        "groupnum=25"},
       "console=dc7e660e2cda4f90 Output.g.txt=514b5ed48b534448 Output.g.csv=cffa26fa3ef596aa "
       "xsurrogate.g.dat=missing xhat.g.dat=missing"},
      {"residual_method",
       {"format=zek_cum", "nmain=300", "isres=1", "ncove=1", "ncovm=1", "ncovem=1", "groupnum=25"},
       "console=b364c60ca0bd3097 Output.g.txt=ca6cc2036b17c6ba Output.g.csv=bdad4368a4741109 "
       "xsurrogate.g.dat=missing xhat.g.dat=missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    gen::cohort_knobs k;
    for (const auto& knob : c.knobs) ASSERT_TRUE(gen::set_knob(k, knob)) << knob;
    gen::write_cohort(d.path(), "g", k);
    int status = -1;
    const auto got = test::run_fingerprints(ZEK_CUM_EXE, d.path(), "g", outputs("g"), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace zek::cum
