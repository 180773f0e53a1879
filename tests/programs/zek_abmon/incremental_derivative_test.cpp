// zek_abmon's score derivative G, taken incrementally (in order, and as branches of the first
// evaluation on one thread and on several), against the direct evaluation (a full
// recalibration and score at every perturbed coefficient) on generated cohorts: G, the console
// lines of every evaluation, the Cox input and counts it leaves, and the standard errors built on
// it, bit for bit.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cox/partial_likelihood.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_abmon/score_derivative.hpp"
#include "tests/programs/zek_abmon/generated_run.hpp"
#include "tests/variance/variance_support.hpp"
#include "variance/parascore_grad.hpp"
#include "variance/score2zek.hpp"
#include "variance/score_derivative.hpp"
#include "variance/zek_sderror.hpp"

namespace zek::abmon {
namespace {

using test::ConsoleCapture;
using test::differing_bits;
using test::some_beta;

// G along the run's directions.
test::derivative_outcome take(test::generated_run& run,
                              void (*derivative)(variable&, int, const View<double, 1>&,
                                                 const View<double, 2>&, const cox_variant&,
                                                 const difference_directions&),
                              Array<double, 1>& bval) {
  variable& v = *run.v;
  run.run->load_corrected_input();
  const difference_directions directions = error_model_directions(v, v.ngrp);
  return test::take_derivative(v, cox_dimension(v, profile().cox), [&](Array<double, 2>& g) {
    derivative(v, v.ngrp, bval.view(), g.view(), profile().cox, directions);
  });
}

void branches_of(variable& v, int ng, const View<double, 1>& b, const View<double, 2>& g,
                 const cox_variant& cox, const difference_directions& d) {
  gzekscore_para(v, ng, b, g, cox, d);
}

TEST(IncrementalScoreDerivative, BitIdenticalToTheDirectEvaluation) {
  for (const auto& design : test::recalibration_designs()) {
    SCOPED_TRACE(design.name);
    test::generated_run run(design.knobs);
    variable& v = *run.v;
    ASSERT_GE(v.ngrp, 4);
    auto bval = some_beta(cox_dimension(v, profile().cox));
    const auto direct = take(run, gzekscore_para_direct, bval);
    // The evaluations in order, and as branches of the first on one thread and on several.
    const auto in_order = take(
        run,
        [](variable& w, int ng, const View<double, 1>& b, const View<double, 2>& g,
           const cox_variant& cox, const difference_directions& d) {
          gzekscore_para(w, ng, b, g, cox, d, nullptr, derivative_evaluations::in_order);
        },
        bval);
    EXPECT_GT(test::expect_same_derivative(in_order, direct), direct.g.size() / 2);
    const int threads = v.nthreads;
    for (const int t : {1, 3}) {
      SCOPED_TRACE("branches on " + std::to_string(t) + " threads");
      v.nthreads = t;
      const auto branches = take(run, branches_of, bval);
      EXPECT_GT(test::expect_same_derivative(branches, direct), direct.g.size() / 2);
    }
    v.nthreads = threads;
  }
}

// Calibration coefficients that do not come back to their bits when what the step added is
// subtracted again (small beside it): the evaluations after each start from another point, to
// which the branches' state moves first. The coefficients are all so small that the exposures are
// too, and the last bits of the coefficients reach those of the score.
TEST(IncrementalScoreDerivative, FromCoefficientsThatDoNotComeBack) {
  const auto design = test::recalibration_designs()[0];
  test::generated_run run(design.knobs);
  variable& v = *run.v;
  const int nl = v.nex + v.ncov + 1;
  for (int k = 1; k <= v.ngrp; ++k)
    for (int l = 1; l <= nl; ++l) v.acom(k, l, 1) = 3.0e-7 * (k + l);
  const difference_directions directions = error_model_directions(v, v.ngrp);
  int drifting = 0;
  for (int k = 1; k <= v.ngrp; ++k)
    for (int l = 1; l <= nl; ++l) {
      const difference_move move = move_of(directions, k, l, 1);
      if ((v.acom(k, l, 1) + move.by) - move.by != v.acom(k, l, 1)) ++drifting;
    }
  ASSERT_GE(drifting, v.ngrp);
  auto bval = some_beta(cox_dimension(v, profile().cox));
  const auto direct = take(run, gzekscore_para_direct, bval);
  for (const int t : {1, 3}) {
    SCOPED_TRACE("branches on " + std::to_string(t) + " threads");
    v.nthreads = t;
    const auto branches = take(run, branches_of, bval);
    EXPECT_GT(test::expect_same_derivative(branches, direct), direct.g.size() / 2);
  }
}

// The whole variance step: the standard errors, the sandwich covariance and the console of
// zek_sderror, against the same steps with the direct derivative.
TEST(IncrementalScoreDerivative, StandardErrorsBitIdenticalToTheDirectEvaluation) {
  const auto designs = test::recalibration_designs();
  for (const auto& design : {designs[0], designs[2]}) {
    SCOPED_TRACE(design.name);
    test::generated_run run(design.knobs);
    variable& v = *run.v;
    const int ndm = cox_dimension(v, profile().cox);
    auto bval = some_beta(ndm);
    struct outcome {
      Array<double, 1> se{"st_error"}, ses{"st_errors"}, ses1{"st_errors1"};
      Array<double, 2> cov{"covmatrix"};
      std::string console;
    };
    auto standard_errors = [&](bool direct) {
      run.run->load_corrected_input();
      outcome o;
      for (auto* x : {&o.se, &o.ses, &o.ses1}) x->allocate(ndm);
      o.cov.allocate(ndm, ndm);
      ConsoleCapture console;
      if (!direct) {
        cox_workspace no_fit;  // no fit: nothing to hand over
        zek_sderror(v, bval.view(), o.se.view(), o.ses.view(), o.ses1.view(), o.cov.view(), no_fit);
      } else {
        const variance_variant& var = abmon::profile().variance;
        parascore_workspace ws;
        sandwich_steps steps;
        steps.ndm = ndm;
        steps.n = v.ngrp * v.nex * (v.nex + v.ncov + 1);
        steps.middle_term = [&](const View<double, 2>& c) {
          score2zek(v, bval.view(), c, profile().cox, var);
        };
        steps.information = [&](const View<double, 2>& a) {
          zekhessian_cox(v, ndm, bval.view(), a, ndm, profile().cox);
        };
        steps.calibration_covariance = [&](const View<double, 2>& c) {
          parascore_grad(v, v.ngrp, c, ws, var);
        };
        steps.score_derivative = [&](const View<double, 2>& g) {
          gzekscore_para_direct(v, v.ngrp, bval.view(), g, profile().cox,
                                error_model_directions(v, v.ngrp));
        };
        sandwich_standard_errors(steps, o.se.view(), o.ses.view(), o.ses1.view(), o.cov.view(),
                                 var);
      }
      o.console = console.text();
      return o;
    };
    const outcome fast = standard_errors(false), direct = standard_errors(true);
    for (int i = 1; i <= ndm; ++i) {
      EXPECT_EQ(fast.se(i), direct.se(i));
      EXPECT_EQ(fast.ses(i), direct.ses(i));
      EXPECT_EQ(fast.ses1(i), direct.ses1(i));
      EXPECT_GT(direct.ses(i), direct.ses1(i));  // the calibration's variability is in
    }
    EXPECT_EQ(differing_bits(fast.se.data(), direct.se.data(), ndm), 0);
    EXPECT_EQ(differing_bits(fast.ses.data(), direct.ses.data(), ndm), 0);
    EXPECT_EQ(differing_bits(fast.cov.data(), direct.cov.data(), fast.cov.size()), 0);
    EXPECT_EQ(fast.console, direct.console);
  }
}

}  // namespace
}  // namespace zek::abmon
