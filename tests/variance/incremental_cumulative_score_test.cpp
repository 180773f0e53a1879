// The score derivative G of the programs that summarise the calibrated exposures cumulatively,
// taken incrementally (in order, and as branches of the first evaluation on one thread and on
// several), against the direct evaluation (a full recalibration, summary and score at
// every perturbed coefficient) on generated cohorts of zek_cum and zek_cum_imsl: G, the console
// lines of every evaluation and the Cox input it leaves, bit for bit; and zek_cum's variance step,
// which takes the incremental one, against the same step over the direct one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cox/partial_likelihood.hpp"
#include "programs/zek_cum/zek_cum.hpp"
#include "tests/calibration/cumulative_designs.hpp"
#include "tests/variance/variance_support.hpp"
#include "variance/cumulative_score.hpp"
#include "variance/zek_sderror.hpp"

namespace zek {
namespace {

using test::ConsoleCapture;
using test::some_beta;

using derivative = void (*)(variable&, int, const View<double, 1>&, const View<double, 2>&,
                            const record_source&, const cox_variant&, const difference_directions&);

// G along the run's directions.
test::derivative_outcome take(test::cumulative_run& run, Array<double, 1>& bval, derivative d) {
  variable& v = run.v;
  run.load_corrected_input();
  const difference_directions directions = error_model_directions(v, v.ngrp);
  return test::take_derivative(v, cox_dimension(v, run.profile.cox), [&](Array<double, 2>& g) {
    d(v, v.ngrp, bval.view(), g.view(), run.records, run.profile.cox, directions);
  });
}

void as_branches(variable& v, int ng, const View<double, 1>& b, const View<double, 2>& g,
                 const record_source& records, const cox_variant& cox,
                 const difference_directions& d) {
  incremental_cumulative_score_derivative(v, ng, b, g, records, cox, d);
}

TEST(IncrementalCumulativeScoreDerivative, BitIdenticalToTheDirectEvaluation) {
  for (const auto& design : test::cumulative_designs()) {
    SCOPED_TRACE(design.name);
    auto run = test::make_run(design);
    variable& v = run->v;
    ASSERT_GE(v.ngrp, 4);
    auto bval = some_beta(cox_dimension(v, run->profile.cox));
    const auto direct = take(*run, bval, cumulative_score_derivative);
    const auto expect_same = [&](const test::derivative_outcome& fast) {
      const std::int64_t nonzero = test::expect_same_derivative(fast, direct);
      if (design.nothing_calibrated) {
        EXPECT_EQ(nonzero, 0);
      } else {
        EXPECT_GT(nonzero, direct.g.size() / 2);
      }
    };
    // The evaluations in order, and as branches of the first on one thread and on several.
    expect_same(take(*run, bval,
                     [](variable& w, int ng, const View<double, 1>& b, const View<double, 2>& g,
                        const record_source& records, const cox_variant& cox,
                        const difference_directions& d) {
                       incremental_cumulative_score_derivative(w, ng, b, g, records, cox, d,
                                                               nullptr,
                                                               derivative_evaluations::in_order);
                     }));
    const int threads = v.nthreads;
    for (const int t : {1, 3}) {
      SCOPED_TRACE("branches on " + std::to_string(t) + " threads");
      v.nthreads = t;
      expect_same(take(*run, bval, as_branches));
    }
    v.nthreads = threads;
  }
}

// Calibration coefficients that do not come back to their bits when what the step added is
// subtracted again (small beside it): the evaluations after each start from another point, to
// which the branches' state moves first. The coefficients are all so small that the exposures are
// too, and the last bits of the coefficients reach those of the score.
TEST(IncrementalCumulativeScoreDerivative, FromCoefficientsThatDoNotComeBack) {
  const auto design = test::cumulative_designs()[0];
  SCOPED_TRACE(design.name);
  auto run = test::make_run(design);
  variable& v = run->v;
  const int nl = v.nex + v.ncov + 1;
  for (int e = 1; e <= v.nex; ++e)
    for (int k = 1; k <= v.ngrp; ++k)
      for (int l = 1; l <= nl; ++l) v.acom(k, l, e) = 3.0e-7 * (k + l + e);
  const difference_directions directions = error_model_directions(v, v.ngrp);
  int drifting = 0;
  for (int e = 1; e <= v.nex; ++e)
    for (int k = 1; k <= v.ngrp; ++k)
      for (int l = 1; l <= nl; ++l) {
        const difference_move move = move_of(directions, k, l, e);
        if ((v.acom(k, l, e) + move.by) - move.by != v.acom(k, l, e)) ++drifting;
      }
  ASSERT_GE(drifting, v.ngrp);
  auto bval = some_beta(cox_dimension(v, run->profile.cox));
  const auto direct = take(*run, bval, cumulative_score_derivative);
  for (const int t : {1, 3}) {
    SCOPED_TRACE("branches on " + std::to_string(t) + " threads");
    v.nthreads = t;
    EXPECT_GT(test::expect_same_derivative(take(*run, bval, as_branches), direct),
              direct.g.size() / 2);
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
                                                     run->profile.cox,
                                                     error_model_directions(v, v.ngrp));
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
    EXPECT_TRUE(test::same_bits(fast.se(i), direct.se(i)));
    EXPECT_TRUE(test::same_bits(fast.ses(i), direct.ses(i)));
    EXPECT_TRUE(test::same_bits(fast.ses1(i), direct.ses1(i)));
    EXPECT_GT(direct.ses(i), direct.ses1(i));  // the calibration's variability is in
  }
  EXPECT_EQ(fast.console, direct.console);
}

}  // namespace
}  // namespace zek
