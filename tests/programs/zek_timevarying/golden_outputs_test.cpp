// zek_timevarying's outputs, byte for byte, on its shipped example (first-order autoregressive)
// and on generated cohorts under compound symmetry and the damped exponential structure: console,
// report and table; the program writes no per-record exposure file.
#include "tests/programs/golden_outputs.hpp"

#include <gtest/gtest.h>

namespace zek::timevarying {
namespace {

TEST(ZekTimevaryingGolden, ShippedExample) {
  test::expect_example_fingerprints(ZEK_TIMEVARYING_EXE, ZEK_TIMEVARYING_EXAMPLE,
                                    "console=e89ed2074aafd711 Output.example.txt=5e636a332ca2ed67 "
                                    "Output.example.csv=29baf8098f6d38b1 "
                                    "xsurrogate.example.dat=missing xhat.example.dat=missing");
}

TEST(ZekTimevaryingGolden, GeneratedCohorts) {
  test::expect_cohort_fingerprints(
      ZEK_TIMEVARYING_EXE,
      {
          {"compound_symmetry_cross_covariance",
           {"format=zek_timevarying", "nmain=300", "tau=0", "icc=0.4", "ismodel=2", "ncovm=1",
            "groupnum=25"},
           "console=e1c90881aebaa277 Output.g.txt=cd4e185679e7b93e Output.g.csv=cd87b322fbcb38de "
           "xsurrogate.g.dat=missing xhat.g.dat=missing"},
          // Exposures 2..nex of a calibrated record are 0.0: the corrected fit fails and is
          // reported as a failed fit, and said to be so, with its cause.
          {"damped_two_exposures",
           {"format=zek_timevarying", "nmain=300", "nex=2", "tau=0.5", "icc=0.5", "ncovm=1",
            "groupnum=25"},
           "console=3933271caa922e39 Output.g.txt=02a59d4a4ba4a210 Output.g.csv=87566e14f58b77a9 "
           "xsurrogate.g.dat=missing xhat.g.dat=missing",
           "warning: corrected fit (ZEK) did not converge: the report gives the point where it "
           "stopped, with no standard errors, p-values or confidence limits\n"
           "warning: corrected fit (ZEK): expo2 is 0 on every record in the risk sets: the data "
           "do not determine its coefficient; check its values, and where they are right, run the "
           "analysis without it (an exposure cannot leave the Cox model alone, for the error model "
           "calibrates it): lower nex in runparams by one and remove its line from exunit and "
           "expnames and its columns from the main-study and validation files\n"},
      });
}

}  // namespace
}  // namespace zek::timevarying
