// zek_cum's calibration, corrected estimate and standard errors on a small run taken from its
// input files, against the independent computation of the whole chain in
// tests/data/zek_cum/independent_variance.py, whose outputs are committed beside the fixture
// (expected.fixture.txt for the file's istype 3, expected.average.txt for istype 1).
//
// The fixture: zek_gencohort with format=zek_cum seed=2 nmain=40 nval=12 nex=2 ncove=1 ncovm=1
// ncovem=1 istype=3 rmin=2 rmax=6 vrmin=3 vrmax=6 age_min=50 age_max=55 base_hazard=0.12
// groupnum=12, then edited by hand: validation subject 1003's record at 53 carries the missing
// code. Three risk-set groups, validation subjects with observations in two of them; two
// exposures, a covariate of the error model only, one of both models and one of the Cox model
// only.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "cox/partial_likelihood.hpp"
#include "tests/fixture_support.hpp"
#include "tests/programs/zek_cum/prepared_run.hpp"
#include "variance/parascore_grad.hpp"
#include "variance/score2zek.hpp"

namespace zek::cum {
namespace {

using test::relative_difference;
using test::TempDir;

const std::string kData = std::string(ZEK_TEST_DATA) + "/zek_cum";

struct fixture_case {
  const char* expected;
  int istype;
};
const fixture_case kCases[] = {{"expected.fixture.txt", 3}, {"expected.average.txt", 1}};

// The fixture in a directory of its own, with the case's istype, taken to the corrected fit.
struct fixture_run {
  TempDir dir;
  std::map<std::string, std::vector<double>> want;
  std::unique_ptr<test::cum_run> run;
  Array<double, 1> beta{"beta"};
  variable* v = nullptr;
  int nd = 0;

  explicit fixture_run(const fixture_case& c)
      : want(test::expected_values(kData + "/" + c.expected)) {
    test::copy_fixture_files(kData, dir);
    auto lines = test::lines_of(dir.read("runparams.fixture.dat"));
    lines.at(7) = " " + std::to_string(c.istype);
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    dir.write("runparams.fixture.dat", text);
    run = std::make_unique<test::cum_run>(dir.path(), "fixture");
    run->load_corrected_input();
    v = &run->v;
    nd = cox_dimension(*v, profile().cox);
    beta.allocate(nd);
    for (int i = 1; i <= nd; ++i) beta(i) = want.at("beta").at(static_cast<std::size_t>(i - 1));
  }
};

TEST(ZekCumFixture, CalibrationAgreesWithTheIndependentComputation) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    fixture_run f(c);
    const auto& v = *f.v;
    ASSERT_EQ(v.ngrp, static_cast<int>(f.want.at("ngrp").at(0)));
    const int nl = v.nex + v.ncov + 1;
    std::size_t p = 0;
    for (int g = 1; g <= v.ngrp; ++g) {
      EXPECT_EQ(v.age_low(g), f.want.at("windows").at(2 * static_cast<std::size_t>(g - 1)));
      EXPECT_EQ(v.age_up(g), f.want.at("windows").at(2 * static_cast<std::size_t>(g - 1) + 1));
      EXPECT_EQ(v.count4(g),
                static_cast<int>(f.want.at("count4").at(static_cast<std::size_t>(g - 1))));
      for (int e = 1; e <= v.nex; ++e) {
        for (int l = 1; l <= nl; ++l, ++p)
          EXPECT_NEAR(v.acom(g, l, e), f.want.at("acom").at(p), 1e-10)
              << "group " << g << " coefficient " << l << " of exposure " << e;
        EXPECT_NEAR(v.rsquare(g, e),
                    f.want.at("rsquare").at(static_cast<std::size_t>((g - 1) * v.nex + e - 1)),
                    1e-12);
      }
    }
  }
}

// A, C, V and G at the independent estimate, and the three vectors of standard errors of the
// variance step.
TEST(ZekCumFixture, VarianceAgreesWithTheIndependentComputation) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    fixture_run f(c);
    auto& v = *f.v;
    const int nd = f.nd, n = v.ngrp * v.nex * (v.nex + v.ncov + 1);
    ASSERT_EQ(nd, 4);
    Array<double, 2> a("A"), cm("C"), vv("V"), g("G");
    a.allocate(nd, nd);
    cm.allocate(nd, nd);
    vv.allocate(n, n);
    g.allocate(n, nd);
    zekhessian_cox(v, nd, f.beta.view(), a.view(), nd, profile().cox);
    EXPECT_LT(relative_difference(a, f.want.at("A")), 1e-10);
    score2zek(v, f.beta.view(), cm.view(), profile().cox, profile().variance);
    EXPECT_LT(relative_difference(cm, f.want.at("C")), 1e-10);
    parascore_workspace ws;
    parascore_grad(v, v.ngrp, vv.view(), ws, profile().variance);
    EXPECT_LT(relative_difference(vv, f.want.at("V")), 1e-10);
    // The same forward differences; and the analytic derivative, which pins the order of the
    // coefficients (group, then coefficient, then exposure fastest).
    cumulative_gzekscore_para(v, v.ngrp, f.beta.view(), g.view(), program());
    EXPECT_LT(relative_difference(g, f.want.at("G_fd")), 1e-7);
    EXPECT_LT(relative_difference(g, f.want.at("G_analytic")), 1e-3);

    f.run->load_corrected_input();
    Array<double, 1> se("st_error"), ses("st_errors"), ses1("st_errors1");
    Array<double, 2> cov("covmatrix");
    for (auto* x : {&se, &ses, &ses1}) {
      x->allocate(nd);
      x->fill(-1.0);
    }
    cov.allocate(nd, nd);
    f.run->console.clear();
    cox_workspace no_fit;  // no fit: nothing to hand over
    cumulative_zek_sderror(v, f.beta.view(), se.view(), ses.view(), ses1.view(), cov.view(), no_fit,
                           program());
    auto agree = [&](const Array<double, 1>& got, const char* label) {
      for (int i = 1; i <= nd; ++i) {
        const double w = f.want.at(label).at(static_cast<std::size_t>(i - 1));
        EXPECT_NEAR(got(i), w, 1e-7 * w) << label << " " << i;
      }
    };
    agree(ses, "reported");
    agree(se, "classical_plus_calibration");
    agree(ses1, "pure_sandwich");
    // The console: the information, one score per evaluation behind G, the three result lines.
    const auto lines = f.run->console.lines();
    ASSERT_EQ(lines.size(), 1u + 1u + static_cast<std::size_t>(n) + 3u);
    EXPECT_EQ(lines[0].rfind(" hessian= ", 0), 0u);
    EXPECT_EQ(lines[1].rfind(" Gradient= ", 0), 0u);
    EXPECT_EQ(lines[lines.size() - 3].rfind(" Classical variance= ", 0), 0u);
    EXPECT_NEAR(std::stod(lines[lines.size() - 3].substr(21)), f.want.at("classical").at(0), 1e-9);
  }
}

// The program's corrected fit, with the variance step as its standard-error step: the
// optimizer's estimates and the reported standard errors agree with the independent ones to the
// fit's tolerance, and so does the uncorrected estimate.
TEST(ZekCumFixture, CorrectedFitReportsTheIndependentStandardErrors) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    fixture_run f(c);
    auto& v = *f.v;
    ASSERT_EQ(v.ifail_naiv, 0);
    for (int i = 1; i <= f.nd; ++i)
      EXPECT_NEAR(v.betaes_naiv(i), f.want.at("naive").at(static_cast<std::size_t>(i - 1)), 1e-4);
    cumulative_corrected_fit(v, f.run->cox, program());
    ASSERT_EQ(v.ifail_zek, 0);
    EXPECT_TRUE(v.serror_zek_set);
    for (int i = 1; i <= f.nd; ++i) {
      EXPECT_NEAR(v.betaes_zek(i), f.beta(i), 1e-4);
      const double w = f.want.at("reported").at(static_cast<std::size_t>(i - 1));
      EXPECT_NEAR(v.serror_zek(i), w, 1e-4 * w);
    }
  }
}

}  // namespace
}  // namespace zek::cum
