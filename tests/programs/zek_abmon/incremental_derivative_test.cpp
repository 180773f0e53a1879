// zek_abmon's score derivative G, taken incrementally, against the direct evaluation (a full
// recalibration and score at every perturbed coefficient) on generated cohorts: G, the console
// lines of every evaluation, the Cox input and counts it leaves, and the standard errors built on
// it, bit for bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cox/partial_likelihood.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_abmon/score_derivative.hpp"
#include "tests/programs/zek_abmon/generated_run.hpp"
#include "variance/parascore_grad.hpp"
#include "variance/score2zek.hpp"
#include "variance/score_derivative.hpp"
#include "variance/zek_sderror.hpp"

namespace zek::abmon {
namespace {

using test::ConsoleCapture;
using test::same_bits;

// Coefficients of the Cox model at which the derivative is taken: moderate values of both signs.
Array<double, 1> some_beta(int ndm) {
  Array<double, 1> b("bval");
  b.allocate(ndm);
  for (int l = 1; l <= ndm; ++l) b(l) = (l % 2 == 1 ? 0.35 : -0.2) / l;
  return b;
}

// What an evaluation of G leaves behind: G, the console, the Cox input and the counts.
struct derivative_outcome {
  Array<double, 2> g{"g_fval"};
  std::string console;
  RecordArray<double, 3> zs_common{"zs_common"}, covar_common{"covar_common"};
  int nmain_new = 0;
  std::vector<int> j_main;
};

template <class Derivative>
derivative_outcome take(test::generated_run& run, Array<double, 1>& bval,
                        const Derivative& derivative) {
  variable& v = *run.v;
  run.run->load_corrected_input();
  derivative_outcome o;
  const int n = v.ngrp * v.nex * (v.nex + v.ncov + 1);
  o.g.allocate(n, cox_dimension(v, profile().cox));
  {
    ConsoleCapture console;
    derivative(v, bval, o.g);
    o.console = console.text();
  }
  o.zs_common.copy_from(v.zs_common);
  o.covar_common.copy_from(v.covar_common);
  o.nmain_new = v.nmain_new;
  for (int i = 1; i <= v.nmain; ++i) o.j_main.push_back(v.j_main(i));
  return o;
}

int differing_bits(const double* a, const double* b, std::int64_t n) {
  int d = 0;
  for (std::int64_t x = 0; x < n; ++x)
    if (!same_bits(a[x], b[x])) ++d;
  return d;
}

TEST(IncrementalScoreDerivative, BitIdenticalToTheDirectEvaluation) {
  for (const auto& design : test::recalibration_designs()) {
    SCOPED_TRACE(design.name);
    test::generated_run run(design.knobs);
    variable& v = *run.v;
    ASSERT_GE(v.ngrp, 4);
    auto bval = some_beta(cox_dimension(v, profile().cox));
    const auto fast = take(run, bval, [](variable& vv, Array<double, 1>& b, Array<double, 2>& g) {
      gzekscore_para(vv, vv.ngrp, b.view(), g.view(), profile().cox);
    });
    const auto direct = take(run, bval, [](variable& vv, Array<double, 1>& b, Array<double, 2>& g) {
      gzekscore_para_direct(vv, vv.ngrp, b.view(), g.view(), profile().cox);
    });

    int nonzero = 0;
    for (std::int64_t c = 1; c <= direct.g.extent(1); ++c)
      for (std::int64_t r = 1; r <= direct.g.extent(0); ++r) {
        EXPECT_EQ(fast.g(r, c), direct.g(r, c)) << "G(" << r << ", " << c << ")";
        if (direct.g(r, c) != 0.0) ++nonzero;
      }
    EXPECT_EQ(differing_bits(fast.g.data(), direct.g.data(), direct.g.size()), 0);
    EXPECT_GT(nonzero, direct.g.size() / 2);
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
    EXPECT_EQ(fast.nmain_new, direct.nmain_new);
    EXPECT_EQ(fast.j_main, direct.j_main);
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
          gzekscore_para_direct(v, v.ngrp, bval.view(), g, profile().cox);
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
