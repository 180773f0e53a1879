// zek_abmon's outputs, byte for byte, on its shipped example and on generated cohorts of several
// designs: console, report, table and both exposure files.
#include "tests/programs/golden_outputs.hpp"

#include <gtest/gtest.h>

namespace zek::abmon {
namespace {

// The report, table and xsurrogate file are also held against committed copies by ZekAbmonExample,
// so an intended change of results has to renew both places; the console and xhat.example.dat are
// pinned here and not there.
TEST(ZekAbmonGolden, ShippedExample) {
  // Adjacent literals join into one string, so the space that ends a literal is what separates two
  // entries.
  test::expect_example_fingerprints(
      ZEK_ABMON_EXE, ZEK_ABMON_EXAMPLE,
      "console=883ab037871691e9 Output.example.txt=4caf6d217091a1dc "
      "Output.example.csv=5be848095b71198b xsurrogate.example.dat=5e299f67944f3227 "
      "xhat.example.dat=6ca705aa0d7219ab");
}

// Each case gives a label, the knobs it sets and the expected entries; the empty list of "default"
// sets none. With month=1 and month1=1, as in "one_parameter", the window of record j runs from j
// to j, so nothing is averaged.
TEST(ZekAbmonGolden, GeneratedCohorts) {
  test::expect_cohort_fingerprints(
      ZEK_ABMON_EXE,
      {
          {"default",
           {},
           "console=bd11df47798b6bb4 Output.g.txt=b01b638fad803044 Output.g.csv=4cabc6e2448c64f2 "
           "xsurrogate.g.dat=cc3b7ff50b0258d1 xhat.g.dat=f6f8c5e204108664"},
          {"two_exposures_all_covariate_kinds",
           {"nmain=300", "nex=2", "ncovm=1", "ncove=1", "ncovem=1", "nval=70", "groupnum=25"},
           "console=d5e95dabc1b8a930 Output.g.txt=af399affe29bca12 Output.g.csv=d2f996e1555b13ec "
           "xsurrogate.g.dat=41a815961d91212c xhat.g.dat=436720d774dab014"},
          {"residual_method",
           {"nmain=300", "isres=1", "ncove=1", "ncovm=1", "ncovem=1", "groupnum=25"},
           "console=c803d241a5461c42 Output.g.txt=1aca3e7bd93de0fa Output.g.csv=f20accc9d37bcfd7 "
           "xsurrogate.g.dat=5af50e19952f2257 xhat.g.dat=89c650f1a8cdf9d9"},
          {"one_parameter",
           {"nmain=250", "month=1", "month1=1", "unit=2.5", "seed=7"},
           "console=97deb536656cc9b7 Output.g.txt=bb25bd6ae740ccf6 Output.g.csv=f6fb6c7f0b12003d "
           "xsurrogate.g.dat=44be6867193e8bcf xhat.g.dat=cf36f48b21ff1448"},
      });
}

}  // namespace
}  // namespace zek::abmon
