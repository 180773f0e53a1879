// zek_cum's outputs, byte for byte, on its shipped example and on generated cohorts of several
// designs: console, report and table; the program writes no per-record exposure file.
#include "tests/programs/golden_outputs.hpp"

#include <gtest/gtest.h>

namespace zek::cum {
namespace {

TEST(ZekCumGolden, ShippedExample) {
  test::expect_example_fingerprints(
      ZEK_CUM_EXE, ZEK_CUM_EXAMPLE,
      "console=94f77d581094816c Output.example.txt=1bdd68c6149b054f "
      "Output.example.csv=085c8a191ff13fee xsurrogate.example.dat=missing "
      "xhat.example.dat=missing");
}

TEST(ZekCumGolden, GeneratedCohorts) {
  test::expect_cohort_fingerprints(
      ZEK_CUM_EXE,
      {
          {"cumulative_total",
           {"format=zek_cum", "istype=3", "nmain=250"},
           "console=35195cc37298ae66 Output.g.txt=ecf39cfaa8dfa207 Output.g.csv=6fa8dac3f78161c4 "
           "xsurrogate.g.dat=missing xhat.g.dat=missing"},
          {"two_exposures_all_covariate_kinds",
           {"format=zek_cum", "nmain=300", "nex=2", "ncovm=1", "ncove=1", "ncovem=1", "nval=70",
            "groupnum=25"},
           "console=5fba49f27e3193f2 Output.g.txt=514b5ed48b534448 Output.g.csv=cffa26fa3ef596aa "
           "xsurrogate.g.dat=missing xhat.g.dat=missing"},
          {"residual_method",
           {"format=zek_cum", "nmain=300", "isres=1", "ncove=1", "ncovm=1", "ncovem=1",
            "groupnum=25"},
           "console=b2b4e1d7689e8641 Output.g.txt=ca6cc2036b17c6ba Output.g.csv=bdad4368a4741109 "
           "xsurrogate.g.dat=missing xhat.g.dat=missing"},
      });
}

}  // namespace
}  // namespace zek::cum
