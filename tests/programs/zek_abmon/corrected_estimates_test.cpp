#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data_model/exposure_summaries.hpp"
#include "data_model/study_files.hpp"
#include "data_model/writer.hpp"
#include "calibration/calibrate.hpp"
#include "cox/cox_fit.hpp"
#include "cox/ordering.hpp"
#include "programs/zek_abmon/analysis_filter.hpp"
#include "programs/zek_abmon/calibration.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_abmon/zek_abmon.hpp"
#include "tests/calibration/calib_support.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace zek::abmon {
namespace {

// zek_abmon's road from the input files through the corrected fit, in process, with the console
// kept. The standard-error step of the corrected fit is left out: these tests are about its point
// estimates.
struct pipeline {
  variable v;
  study_buffers b;
  cox_workspace cox;
  std::ostringstream console;

  pipeline(const std::string& dir, const std::string& run_id) {
    set_console(&console);
    try {
      abmon::set_up(v, b, {dir, run_id});
      abmon::prepare_main_study(v, b);
      abmon::form_risk_sets(v);
      naivecoxmethod(v, cox, abmon::profile().cox);
      abmon::restore_calibration_surrogates(v);
      say(FreeLine() << "The following results are for the ZEK method: ");
      zek(v);
      zekcoxmethod(
          v, cox,
          [](variable&, const View<double, 1>&, const View<double, 1>&, const View<double, 1>&,
             const View<double, 1>&, const View<double, 2>&, const cox_workspace&) {},
          abmon::profile().cox);
    } catch (...) {
      set_console(nullptr);
      throw;
    }
    set_console(nullptr);
  }
};

// The output of the independent computation: label, then values.
std::map<std::string, std::vector<std::vector<double>>> read_expected(const std::string& path) {
  std::map<std::string, std::vector<std::vector<double>>> out;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string label;
    ls >> label;
    std::vector<double> values;
    for (double x; ls >> x;) values.push_back(x);
    out[label].push_back(values);
  }
  return out;
}

const std::string kData = std::string(ZEK_TEST_DATA) + "/calibration";

// The input files of a fixture run in a directory of their own, which the run writes its files
// into.
std::unique_ptr<test::TempDir> copy_of_fixture(const std::string& run_id) {
  auto d = std::make_unique<test::TempDir>();
  for (const char* stem : {"runparams", "exunit", "expnames", "covnames", "xinitial", "xupbound",
                           "xlowbound", "main", "validation"}) {
    const std::string name = std::string(stem) + "." + run_id + ".dat";
    std::filesystem::copy_file(kData + "/" + name, d->file(name));
  }
  return d;
}

// Risk-set groups, error models and both Cox fits against the independent computation of the
// committed script (per-group least squares, calibration, window average, Breslow Cox by Newton).
TEST(CorrectedEstimates, AgreeWithTheIndependentComputation) {
  for (const std::string run_id : {"cohort", "residual"}) {
    SCOPED_TRACE(run_id);
    const auto d = copy_of_fixture(run_id);
    pipeline p(d->path(), run_id);
    const auto& v = p.v;
    const auto ex = read_expected(kData + "/expected." + run_id + ".txt");
    ASSERT_EQ(v.ifail_naiv, 0);
    ASSERT_EQ(v.ifail_zek, 0);
    const auto& naive = ex.at("naive")[0];
    const auto& corrected = ex.at("zek")[0];
    ASSERT_EQ(static_cast<int>(corrected.size()), v.nd());
    for (int i = 1; i <= v.nd(); ++i) {
      EXPECT_NEAR(v.betaes_naiv(i), naive[static_cast<std::size_t>(i - 1)], 1e-3) << "naive " << i;
      EXPECT_NEAR(v.betaes_zek(i), corrected[static_cast<std::size_t>(i - 1)], 1e-3) << "zek " << i;
    }
    // The calibration itself owes nothing to the optimizer: it agrees to rounding.
    ASSERT_EQ(v.ngrp, static_cast<int>(ex.at("ngrp")[0][0]));
    const int nl = v.nex + v.ncov + 1;
    for (int g = 1; g <= v.ngrp; ++g) {
      const auto& row = ex.at("group")[static_cast<std::size_t>(g - 1)];
      EXPECT_EQ(v.age_low(g), row[0]);
      EXPECT_EQ(v.age_up(g), row[1]);
      EXPECT_EQ(v.count4(g), static_cast<int>(row[2]));
      for (int e = 1; e <= v.nex; ++e)
        for (int l = 1; l <= nl; ++l)
          EXPECT_NEAR(v.acom(g, l, e), row[static_cast<std::size_t>(3 + (e - 1) * nl + l - 1)],
                      1e-10)
              << "group " << g << " coefficient " << l << " of exposure " << e;
    }
  }
}

// At the fitted coefficients, the calibration function reproduces the corrected fit's exposures
// to the bit, from a coefficient array of its own shape and work arrays of its own, and leaves the
// counts of the analysis as they were: the variance's recalibration relies on it.
TEST(CorrectedEstimates, RecalibrationAtTheFittedCoefficientsIsBitIdentical) {
  const auto d = copy_of_fixture("cohort");
  pipeline p(d->path(), "cohort");
  auto& v = p.v;
  const int nl = v.nex + v.ncov + 1;
  Array<double, 3> a("a");
  RecordArray<double, 3> po("po"), ave("ave"), out("out");
  a.allocate(v.ngrp, nl, v.nex);
  for (int g = 1; g <= v.ngrp; ++g)
    for (int l = 1; l <= nl; ++l)
      for (int e = 1; e <= v.nex; ++e) a(g, l, e) = v.acom(g, l, e);
  const int nmain_new = v.nmain_new;
  std::vector<int> j_main;
  for (int n = 1; n <= v.nmain; ++n) j_main.push_back(v.j_main(n));
  v.nmain_new = -1;
  const group_lookup groups(v);
  calibrated_exposures(v, groups, a, po, ave, out);
  EXPECT_EQ(v.nmain_new, nmain_new);
  for (int n = 1; n <= v.nmain; ++n)
    EXPECT_EQ(v.j_main(n), j_main[static_cast<std::size_t>(n - 1)]);
  long compared = 0;
  for (int e = 1; e <= v.nex; ++e)
    for (int n = 1; n <= v.nmain_new; ++n)
      for (int m = 1; m <= v.j_main(n); ++m) {
        ASSERT_EQ(std::memcmp(&out(n, m, e), &v.zshat_depmain(n, m, e), sizeof(double)), 0);
        ASSERT_EQ(std::memcmp(&out(n, m, e), &v.zs_common(n, m, e), sizeof(double)), 0);
        ++compared;
      }
  EXPECT_GT(compared, 1000);
  EXPECT_EQ(std::memcmp(po.data(), v.zshat_depmain_po.data(), sizeof(double) * po.size()), 0);
}

// When every reference value is b times its surrogate, each group's error model is the line
// through the origin of slope b, the calibrated exposures are b times the surrogates, and the
// corrected exposure coefficients are the uncorrected ones divided by b.
TEST(CorrectedEstimates, ExactCalibrationDividesTheExposureCoefficientsByTheSlope) {
  const struct {
    int nex, ncovm, ncove;
    double b;
  } cases[] = {{1, 0, 0, 2.0}, {2, 1, 1, 0.75}};
  for (const auto& c : cases) {
    SCOPED_TRACE("nex " + std::to_string(c.nex) + ", b " + std::to_string(c.b));
    test::TempDir d;
    gen::cohort_knobs k;
    k.nmain = 250;
    k.nval = 40;
    k.nex = c.nex;
    k.ncovm = c.ncovm;
    k.ncove = c.ncove;
    k.groupnum = 25;
    k.p_valmissing = 0.0;
    gen::write_cohort(d.path(), "x", k);
    test::make_validation_exact(d, "x", c.nex, c.b);

    pipeline p(d.path(), "x");
    const auto& v = p.v;
    ASSERT_EQ(v.ifail_naiv, 0);
    ASSERT_EQ(v.ifail_zek, 0);
    test::expect_exact_calibration(v, c.b);
  }
}

// The shipped example runs through the corrected fit; its calibrated-exposure file holds one line
// per record in the analysis, as the console counts them.
TEST(CorrectedEstimates, ExampleRunsThroughTheCorrectedFit) {
  test::TempDir d;
  std::filesystem::copy(ZEK_ABMON_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  pipeline p(d.path(), "example");
  EXPECT_EQ(p.v.ifail_naiv, 0);
  EXPECT_EQ(p.v.ifail_zek, 0);
  const auto lines = test::lines_of(p.console.str());
  std::string nmainobs;
  for (const auto& l : lines)
    if (l.rfind(" nmainobs= ", 0) == 0) nmainobs = l.substr(11);
  ASSERT_FALSE(nmainobs.empty());
  const auto xhat = test::lines_of(d.read("xhat.example.dat"));
  EXPECT_EQ(std::to_string(xhat.size()), nmainobs);
  EXPECT_EQ(std::to_string(xhat.size()), std::to_string(p.v.mainobscp));
  // Line for line the records of the surrogate-exposure file: same subject, same age.
  const auto xsur = test::lines_of(d.read("xsurrogate.example.dat"));
  ASSERT_EQ(xsur.size(), xhat.size());
  auto tokens_of = [](const std::string& line) {
    std::istringstream ls(line);
    std::vector<std::string> tokens;
    for (std::string t; ls >> t;) tokens.push_back(t);
    return tokens;
  };
  for (std::size_t k = 0; k < xhat.size(); ++k) {
    const auto h = tokens_of(xhat[k]), s = tokens_of(xsur[k]);
    ASSERT_EQ(static_cast<int>(h.size()), 2 + p.v.nex) << xhat[k];
    ASSERT_EQ(h[0], s[0]) << k;
    ASSERT_EQ(h[1], s[1]) << k;
  }
}

}  // namespace
}  // namespace zek::abmon
