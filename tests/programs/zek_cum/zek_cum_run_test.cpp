// zek_cum's stages on input files: the cumulative summaries follow each subject's records in file
// order, for the uncorrected fit and for the calibration alike; exact calibration rescales the
// exposure coefficients.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "data_model/writer.hpp"
#include "tests/calibration/calib_support.hpp"
#include "tests/programs/zek_cum/prepared_run.hpp"
#include "tools/gencohort.hpp"

namespace zek::cum {
namespace {

using test::TempDir;

// Four subjects of one exposure; subject 7's records stand at ages 59, 60, 61, its exit time 61.
// Failure times 60, 61, 63; one risk-set group with four validation observations.
void write_run(const TempDir& d, int istype, bool events = true) {
  auto file = [&](const std::string& stem, const std::string& text) {
    d.write(stem + ".t.dat", text);
  };
  // nmain nval nageobs nage_val nage_main nex isres istype mainobs valobs groupnum ncovm ncove
  // ncovem
  file("runparams", "4\n2\n4\n2\n3\n1\n0\n" + std::to_string(istype) + "\n11\n4\n100\n0\n0\n0\n");
  file("exunit", "1\n");
  file("expnames", "'expo'\n");
  file("covnames", "");
  file("xinitial", "0\n");
  file("xupbound", "5\n");
  file("xlowbound", "-5\n");
  const std::string e = events ? "1" : "0";
  file("main", "7 59 0 1.0\n7 60 0 2.0\n7 61 " + e + " 4.0\n" +
                   "8 60 0 3.0\n8 61 0 1.0\n8 62 0 2.0\n" + "9 59 0 2.0\n9 60 " + e + " 5.0\n" +
                   "10 60 0 0.5\n10 61 0 1.5\n10 63 " + e + " 2.5\n");
  file("validation", "901 60 1.0 2.0\n901 61 2.0 3.0\n902 61 1.5 1.0\n902 63 3.0 2.5\n");
}

// The cumulative total (istype 3) or average (every other value) of values in the given order,
// each a fresh sum.
std::vector<double> cumulative(const std::vector<double>& x, int istype) {
  std::vector<double> out;
  for (std::size_t j = 1; j <= x.size(); ++j) {
    double s = 0.0;
    for (std::size_t m = 0; m < j; ++m) s += x[m];
    out.push_back(istype == 3 ? s : s / static_cast<double>(j));
  }
  return out;
}

TEST(ZekCumRun, CumulativeSummariesFollowTheRecordsOfEachSubject) {
  for (int istype : {3, 0, 1, 2, 4, 5, -3}) {
    SCOPED_TRACE("istype " + std::to_string(istype));
    TempDir d;
    write_run(d, istype);
    test::cum_run run(d.path(), "t");
    const auto& v = run.v;
    int i = 0;
    for (int n = 1; n <= v.nmain; ++n)
      if (v.sub_id_main(n) == 7) i = n;
    ASSERT_NE(i, 0);
    EXPECT_EQ(v.t_main(i), 61.0);
    EXPECT_EQ(v.del_main(i), 1.0);
    ASSERT_EQ(v.j_main(i), 3);
    const std::vector<double> own = {1.0, 2.0, 4.0}, ages = {59, 60, 61};
    // The uncorrected fit saw the summaries (the Cox input still holds them); the calibration
    // reads each record's own value again.
    const auto naive = cumulative(own, istype);
    for (int j = 1; j <= 3; ++j) {
      EXPECT_EQ(v.age_main(i, j), ages[static_cast<std::size_t>(j - 1)]);
      EXPECT_EQ(v.zs_common(i, j, 1), naive[static_cast<std::size_t>(j - 1)]) << "record " << j;
      EXPECT_EQ(v.zs_depmain(i, j, 1), own[static_cast<std::size_t>(j - 1)]) << "record " << j;
      EXPECT_EQ(v.zs_depmain_po(i, j, 1), own[static_cast<std::size_t>(j - 1)]) << "record " << j;
    }
    // Each record calibrated from its own value by the one group's line, then summarised in the
    // same order.
    ASSERT_EQ(v.ngrp, 1);
    ASSERT_EQ(v.count4(1), 4);
    std::vector<double> po;
    for (double x : own) po.push_back((0.0 + v.acom(1, 1, 1) * 1.0) + v.acom(1, 2, 1) * x);
    const auto corrected = cumulative(po, istype);
    for (int j = 1; j <= 3; ++j) {
      EXPECT_EQ(v.zshat_depmain_po(i, j, 1), po[static_cast<std::size_t>(j - 1)]) << "record " << j;
      EXPECT_EQ(v.zshat_depmain(i, j, 1), corrected[static_cast<std::size_t>(j - 1)])
          << "record " << j;
    }
  }
}

// A main study without an event has no failure time and no risk set: the run stops before the
// uncorrected fit.
TEST(ZekCumRun, NoFailureTimeStopsTheRun) {
  TempDir d;
  write_run(d, 1, false);
  EXPECT_EQ(test::run_error_of([&] { test::cum_run run(d.path(), "t"); }),
            "no failure time in the main study: no subject ends with an event, so there is no "
            "risk set to fit");
}

// When every reference value is b times its surrogate, each group's error model is the line
// through the origin of slope b, each record's calibrated value is b times its surrogate, and so
// is its cumulative total or average: the corrected exposure coefficients are the uncorrected ones
// divided by b, the covariates' unchanged.
TEST(ZekCumRun, ExactCalibrationDividesTheExposureCoefficientsByTheSlope) {
  const struct {
    int nex, ncovm, ncove, ncovem, istype;
    double b;
  } cases[] = {{1, 0, 0, 0, 3, 2.0}, {2, 1, 1, 1, 1, 0.75}};
  for (const auto& c : cases) {
    SCOPED_TRACE("nex " + std::to_string(c.nex) + ", istype " + std::to_string(c.istype));
    TempDir d;
    gen::cohort_knobs k;
    k.format = gen::input_format::zek_cum;
    k.nmain = 250;
    k.nval = 40;
    k.nex = c.nex;
    k.ncovm = c.ncovm;
    k.ncove = c.ncove;
    k.ncovem = c.ncovem;
    k.istype = c.istype;
    k.groupnum = 25;
    k.p_valmissing = 0.0;
    gen::write_cohort(d.path(), "x", k);
    test::make_validation_exact(d, "x", c.nex, c.b);

    test::cum_run run(d.path(), "x");
    auto& v = run.v;
    cumulative_corrected_fit(v, run.cox, program());
    ASSERT_EQ(v.ifail_naiv, 0);
    ASSERT_EQ(v.ifail_zek, 0);
    ASSERT_GE(v.ngrp, 2);
    test::expect_exact_calibration(v, c.b);
  }
}

}  // namespace
}  // namespace zek::cum
