// zek_timevarying's outputs, byte for byte, on its shipped example (first-order autoregressive)
// and on generated cohorts under compound symmetry and the damped exponential structure: console,
// report and table; the program writes no per-record exposure file.
#include "tests/programs/golden_outputs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace zek::timevarying {
namespace {

std::vector<std::string> outputs(const std::string& run) {
  return {"Output." + run + ".txt", "Output." + run + ".csv", "xsurrogate." + run + ".dat",
          "xhat." + run + ".dat"};
}

TEST(ZekTimevaryingGolden, ShippedExample) {
  test::TempDir d;
  std::filesystem::copy(ZEK_TIMEVARYING_EXAMPLE, d.path(),
                        std::filesystem::copy_options::recursive);
  int status = -1;
  const auto got =
      test::run_fingerprints(ZEK_TIMEVARYING_EXE, d.path(), "example", outputs("example"), status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got,
            "console=a89835782cfb27de Output.example.txt=5e636a332ca2ed67 "
            "Output.example.csv=29baf8098f6d38b1 "
            "xsurrogate.example.dat=missing xhat.example.dat=missing");
}

struct golden_case {
  const char* name;
  std::vector<std::string> knobs;
  const char* expected;
};

TEST(ZekTimevaryingGolden, GeneratedCohorts) {
  const golden_case cases[] = {
      {"compound_symmetry_cross_covariance",
       {"format=zek_timevarying", "nmain=300", "tau=0", "icc=0.4", "ismodel=2", "ncovm=1",
        "groupnum=25"},
       "console=93e55b514325de43 Output.g.txt=cd4e185679e7b93e Output.g.csv=cd87b322fbcb38de "
       "xsurrogate.g.dat=missing xhat.g.dat=missing"},
      // Exposures 2..nex of a calibrated record are 0.0: the corrected fit fails and is reported
      // as a failed fit.
      {"damped_two_exposures",
       {"format=zek_timevarying", "nmain=300", "nex=2", "tau=0.5", "icc=0.5", "ncovm=1",
        "groupnum=25"},
       "console=894cf40de7c977f3 Output.g.txt=02a59d4a4ba4a210 Output.g.csv=87566e14f58b77a9 "
       "xsurrogate.g.dat=missing xhat.g.dat=missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    gen::cohort_knobs k;
    for (const auto& knob : c.knobs) ASSERT_TRUE(gen::set_knob(k, knob)) << knob;
    gen::write_cohort(d.path(), "g", k);
    int status = -1;
    const auto got =
        test::run_fingerprints(ZEK_TIMEVARYING_EXE, d.path(), "g", outputs("g"), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace zek::timevarying
