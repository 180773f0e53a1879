// zek_new's outputs, byte for byte, on its shipped example and on generated cohorts of two more
// designs: console, report and table; the program writes no per-record exposure file.
#include "tests/programs/golden_outputs.hpp"

#include <gtest/gtest.h>

namespace zek::new_ {
namespace {

TEST(ZekNewGolden, ShippedExample) {
  test::expect_example_fingerprints(ZEK_NEW_EXE, ZEK_NEW_EXAMPLE,
                                    "console=e637dfaacf55c816 Output.example.txt=311562a866e9d7aa "
                                    "Output.example.csv=8da8b98d86f95547 "
                                    "xsurrogate.example.dat=missing xhat.example.dat=missing");
}

TEST(ZekNewGolden, GeneratedCohorts) {
  test::expect_cohort_fingerprints(
      ZEK_NEW_EXE,
      {
          {"baseline_two_exposures_all_covariate_kinds",
           {"format=zek_new", "istype=5", "nmain=300", "nex=2", "ncovm=1", "ncove=1", "ncovem=1",
            "nval=70", "groupnum=25"},
           "console=8edee52e1b9fe817 Output.g.txt=7fdb16901d49dd07 Output.g.csv=7c43b8ce185eff9d "
           "xsurrogate.g.dat=missing xhat.g.dat=missing"},
          {"residual_method",
           {"format=zek_new", "nmain=300", "isres=1", "ncove=1", "ncovm=1", "ncovem=1",
            "groupnum=25"},
           "console=d46a07b51ba65fd7 Output.g.txt=73729f51083f7c38 Output.g.csv=dffe4cba70911ea3 "
           "xsurrogate.g.dat=missing xhat.g.dat=missing"},
      });
}

}  // namespace
}  // namespace zek::new_
