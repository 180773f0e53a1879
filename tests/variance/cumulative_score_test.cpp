#include "variance/cumulative_score.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cox/partial_likelihood.hpp"
#include "tests/programs/zek_cum/prepared_run.hpp"
#include "tools/gencohort.hpp"

namespace zek {
namespace {

// Called with a copy of the fitted coefficients, the recalibration installs the corrected fit's
// exposures to the bit (every record's calibrated value, then its cumulative summary) and returns
// minus the corrected fit's score; it changes neither the coefficients nor the calibration.
TEST(CumulativeScore, AtTheFittedCoefficientsReproducesTheCorrectedFitsInput) {
  const std::vector<std::vector<std::string>> designs = {
      {"format=zek_cum", "istype=3", "nmain=150", "nval=40"},
      {"format=zek_cum", "istype=1", "nmain=150", "nval=50", "nex=2", "ncove=1", "ncovm=1",
       "ncovem=1", "groupnum=25"},
  };
  for (const auto& knobs : designs) {
    SCOPED_TRACE(knobs[1] + (knobs.size() > 4 ? ", two exposures" : ""));
    test::TempDir d;
    gen::cohort_knobs k;
    for (const auto& knob : knobs) ASSERT_TRUE(gen::set_knob(k, knob)) << knob;
    gen::write_cohort(d.path(), "g", k);
    test::cum_run run(d.path(), "g");
    auto& v = run.v;
    run.load_corrected_input();
    const auto& cox = cum::profile().cox;
    const int nd = cox_dimension(v, cox), nl = v.nex + v.ncov + 1;
    ASSERT_GE(v.ngrp, 2);

    Array<double, 1> bval("bval"), want("want"), got("got");
    bval.allocate(nd);
    want.allocate(nd);
    got.allocate(nd);
    for (int m = 1; m <= nd; ++m) bval(m) = 0.3 - 0.1 * m;
    zekgradient_cox(v, nd, bval.view(), want.view(), cox);

    Array<double, 3> a("a"), acom("acom");
    RecordArray<double, 3> zshat("zshat");
    a.allocate(v.ngrp, nl, v.nex);
    for (int g = 1; g <= v.ngrp; ++g)
      for (int l = 1; l <= nl; ++l)
        for (int e = 1; e <= v.nex; ++e) a(g, l, e) = v.acom(g, l, e);
    acom.allocate(v.acom.extent(0), v.acom.extent(1), v.acom.extent(2));
    acom.copy_from(v.acom);
    zshat.copy_from(v.zshat_depmain);
    v.zs_common.fill(0.0);
    v.covar_common.fill(0.0);

    const group_lookup groups(v);
    cumulative_score_workspace ws;
    cumulative_scorezek_para(v, groups, main_study_records(v, nullptr), ws, v.ngrp, bval.view(), a,
                             got.view(), cox);
    long compared = 0;
    for (int e = 1; e <= v.nex; ++e)
      for (int i = 1; i <= v.nmain; ++i)
        for (int j = 1; j <= v.j_main(i); ++j, ++compared)
          ASSERT_EQ(std::memcmp(&v.zs_common(i, j, e), &v.zshat_depmain(i, j, e), sizeof(double)),
                    0)
              << i << "," << j << "," << e;
    EXPECT_EQ(compared, std::int64_t{v.mainobs} * v.nex);
    // Empty covariate arrays have no storage to compare (and memcmp takes no null pointer).
    EXPECT_EQ(v.covar_common.size(), v.covar_main.size());
    if (v.covar_main.size() > 0) {
      EXPECT_EQ(std::memcmp(v.covar_common.data(), v.covar_main.data(),
                            sizeof(double) * static_cast<std::size_t>(v.covar_main.size())),
                0);
    }
    for (int m = 1; m <= nd; ++m) EXPECT_EQ(std::memcmp(&got(m), &want(m), sizeof(double)), 0) << m;
    EXPECT_EQ(std::memcmp(acom.data(), v.acom.data(),
                          sizeof(double) * static_cast<std::size_t>(acom.size())),
              0);
    EXPECT_EQ(std::memcmp(zshat.data(), v.zshat_depmain.data(),
                          sizeof(double) * static_cast<std::size_t>(zshat.size())),
              0);

    // Coefficients of another number of groups than the run's are an error.
    EXPECT_THROW(cumulative_scorezek_para(v, groups, main_study_records(v, nullptr), ws, v.ngrp - 1,
                                          bval.view(), a, got.view(), cox),
                 RunError);
  }
}

}  // namespace
}  // namespace zek
