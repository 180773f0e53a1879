// The score derivative G of the programs that summarise the calibrated exposures cumulatively,
// taken incrementally, against the direct evaluation (a full recalibration, summary and score at
// every perturbed coefficient) on generated cohorts of zek_cum and zek_cum_imsl: G, the console
// lines of every evaluation and the Cox input it leaves, bit for bit; and zek_cum's variance step,
// which takes the incremental one, against the same step over the direct one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cox/partial_likelihood.hpp"
#include "programs/zek_cum/zek_cum.hpp"
#include "tests/calibration/cumulative_designs.hpp"
#include "variance/cumulative_score.hpp"
#include "variance/zek_sderror.hpp"

namespace zek {
namespace {

using test::ConsoleCapture;

// Coefficients of the Cox model at which the derivative is taken: moderate values of both signs.
Array<double, 1> some_beta(int ndm) {
  Array<double, 1> b("bval");
  b.allocate(ndm);
  for (int l = 1; l <= ndm; ++l) b(l) = (l % 2 == 1 ? 0.35 : -0.2) / l;
  return b;
}

// What an evaluation of G leaves behind: G, the console and the Cox input.
struct derivative_outcome {
  Array<double, 2> g{"g_fval"};
  std::string console;
  RecordArray<double, 3> zs_common{"zs_common"}, covar_common{"covar_common"};
};

using derivative = void (*)(variable&, int, const View<double, 1>&, const View<double, 2>&,
                            const record_source&, const cox_variant&);

derivative_outcome take(test::cumulative_run& run, Array<double, 1>& bval, derivative d) {
  variable& v = run.v;
  run.load_corrected_input();
  derivative_outcome o;
  o.g.allocate(v.ngrp * v.nex * (v.nex + v.ncov + 1), cox_dimension(v, run.profile.cox));
  {
    ConsoleCapture console;
    d(v, v.ngrp, bval.view(), o.g.view(), run.records, run.profile.cox);
    o.console = console.text();
  }
  o.zs_common.copy_from(v.zs_common);
  o.covar_common.copy_from(v.covar_common);
  return o;
}

std::int64_t differing_bits(const double* a, const double* b, std::int64_t n) {
  std::int64_t d = 0;
  for (std::int64_t x = 0; x < n; ++x)
    if (!test::identical_bits(a[x], b[x])) ++d;
  return d;
}

TEST(IncrementalCumulativeScoreDerivative, BitIdenticalToTheDirectEvaluation) {
  for (const auto& design : test::cumulative_designs()) {
    SCOPED_TRACE(design.name);
    auto run = test::make_run(design);
    variable& v = run->v;
    ASSERT_GE(v.ngrp, 4);
    auto bval = some_beta(cox_dimension(v, run->profile.cox));
    const auto fast =
        take(*run, bval,
             [](variable& w, int ng, const View<double, 1>& b, const View<double, 2>& g,
                const record_source& records, const cox_variant& cox) {
               incremental_cumulative_score_derivative(w, ng, b, g, records, cox);
             });
    const auto direct = take(*run, bval, cumulative_score_derivative);

    std::int64_t nonzero = 0;
    for (std::int64_t c = 1; c <= direct.g.extent(1); ++c)
      for (std::int64_t r = 1; r <= direct.g.extent(0); ++r) {
        EXPECT_EQ(fast.g(r, c), direct.g(r, c)) << "G(" << r << ", " << c << ")";
        if (direct.g(r, c) != 0.0) ++nonzero;
      }
    EXPECT_EQ(differing_bits(fast.g.data(), direct.g.data(), direct.g.size()), 0);
    if (design.nothing_calibrated) {
      EXPECT_EQ(nonzero, 0);
    } else {
      EXPECT_GT(nonzero, direct.g.size() / 2);
    }
    // One "Gradient=" line per evaluation, each score in shortest round-trip form: the same text
    // is the same bits of every evaluation.
    EXPECT_EQ(test::lines_of(direct.console).size(),
              static_cast<std::size_t>(1 + direct.g.extent(0)));
    EXPECT_EQ(fast.console, direct.console);
    EXPECT_EQ(
        differing_bits(fast.zs_common.data(), direct.zs_common.data(), direct.zs_common.size()), 0);
    EXPECT_EQ(differing_bits(fast.covar_common.data(), direct.covar_common.data(),
                             direct.covar_common.size()),
              0);
  }
}

// zek_cum's standard errors and the console of its variance step.
TEST(IncrementalCumulativeScoreDerivative, ZekCumStandardErrorsAsOverTheDirectEvaluation) {
  auto run = test::make_run(test::cumulative_designs()[0]);
  variable& v = run->v;
  const int ndm = cox_dimension(v, run->profile.cox);
  auto bval = some_beta(ndm);
  struct outcome {
    Array<double, 1> se{"st_error"}, ses{"st_errors"}, ses1{"st_errors1"};
    std::string console;
  };
  auto standard_errors = [&](bool direct) {
    run->load_corrected_input();
    outcome o;
    for (auto* x : {&o.se, &o.ses, &o.ses1}) x->allocate(ndm);
    Array<double, 2> cov("covmatrix");
    cov.allocate(ndm, ndm);
    ConsoleCapture console;
    cox_workspace no_fit;  // no fit: nothing to hand over
    if (direct) {
      zek::zek_sderror(v, bval.view(), o.se.view(), o.ses.view(), o.ses1.view(), cov.view(), no_fit,
                       run->profile.cox, run->profile.variance, [&](const View<double, 2>& g) {
                         cumulative_score_derivative(v, v.ngrp, bval.view(), g, run->records,
                                                     run->profile.cox);
                       });
    } else {
      cumulative_zek_sderror(v, bval.view(), o.se.view(), o.ses.view(), o.ses1.view(), cov.view(),
                             no_fit, cum::program());
    }
    o.console = console.text();
    return o;
  };
  const outcome fast = standard_errors(false), direct = standard_errors(true);
  for (int i = 1; i <= ndm; ++i) {
    EXPECT_TRUE(test::identical_bits(fast.se(i), direct.se(i)));
    EXPECT_TRUE(test::identical_bits(fast.ses(i), direct.ses(i)));
    EXPECT_TRUE(test::identical_bits(fast.ses1(i), direct.ses1(i)));
    EXPECT_GT(direct.ses(i), direct.ses1(i));  // the calibration's variability is in
  }
  EXPECT_EQ(fast.console, direct.console);
}

}  // namespace
}  // namespace zek
