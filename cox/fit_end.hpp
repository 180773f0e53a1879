#pragma once
// The end of a fit of two or more Cox coefficients: whether the point where its search stopped is
// the maximum of the partial likelihood, by the exact score and information there, and Newton
// steps to the maximum where it is not.
//
// A search's own stopping test is not free of units: the optimizer stops once its step is below
// 1e-4 in the coefficients' units, the bound-constrained minimiser once its gradient is small
// beside log L. A covariate in a unit 10^6 times larger has a coefficient 10^6 times larger and a
// score 10^6 times smaller, so that a search may stop at its start; one in a unit 10^4 times
// smaller has a standard error of 1e-5, and the optimizer's step of 1e-4 is ten of them. The test
// here takes the Newton step of each coefficient in units of its standard error, and the finishing
// steps work on the coefficients scaled by the square roots of the information's diagonal, so
// that the columns' units reach neither.
#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"
#include "cox/partial_likelihood.hpp"

namespace zek {

class cox_workspace;

// The largest |Newton step| / standard error that a coefficient may have where a fit ends at the
// maximum. At the optimizer's normal end on the shipped examples and the generated golden cohorts
// the largest is 5.3e-4, 8.8e-4 on the examples with nearly collinear error models (uncorrected
// and corrected fits) and 9.7e-4 on the benchmark's cohorts of 10^4 and 10^5 subjects; a search
// that a column's unit kept at its start shows 0.8 to 2.7. A fit taken on by Newton steps where
// its search's end was within this of the maximum loses nothing but the bits of its result.
inline constexpr double kMaximumStepFraction = 2.0e-3;

// The optimizer stops once its step is below its tolerance in the coefficients' units, and so
// cannot see a coefficient whose standard error is below that tolerance (a column in a unit 10^4
// times smaller: a standard error of 1e-5 against a tolerance of 1e-4). Where its tolerance is
// more than this many standard errors of a coefficient, its end is taken on to the maximum by
// Newton steps, even where the exact Newton step there is below kMaximumStepFraction: the estimate
// then does not depend on the column's unit. On the shipped examples and the golden cohorts the
// tolerance is at most 0.032 standard errors.
inline constexpr double kUnresolvedFraction = 1.0;

// Pivots of the Cholesky factorisation of the information scaled to a unit diagonal at or below
// this leave a point untested: the matrix is taken as not positive definite, and the fit's own test
// of the information decides.
inline constexpr double kEndTestPivotFloor = 1.0e-12;

// The Newton step at the end point of a fit.
struct end_point_test {
  // Whether the step could be formed: the information has a positive finite diagonal and, scaled
  // to a unit diagonal, passes a Cholesky factorisation (pivots above kEndTestPivotFloor).
  bool testable = false;
  // The largest |step| / standard error, and the coefficient that has it (0 when none).
  double largest = 0.0;
  int coefficient = 0;
  // The search's resolution over the least standard error: how many standard errors of some
  // coefficient the search's own stopping test may leave between its end and the maximum.
  double unresolved = 0.0;
  // Whether Newton steps moved the fit from where its search ended (end_at_maximum).
  bool moved = false;
  bool at_maximum() const {
    return testable && largest <= kMaximumStepFraction && unresolved <= kUnresolvedFraction;
  }
};

// The Newton step of the partial likelihood at beta (nd coefficients) from its score u (the
// gradient of log L, not of minus log L) and its information `info` (nd by nd, both triangles),
// within `box` (empty: no bounds). A coefficient is held where it is fixed (equal bounds) or ends
// on a bound (bound_side) with the score pushing it against that bound; its step is the distance to
// the bound. The others are free, and take the Newton step of log L with the held ones moved onto
// their bounds. Each step is divided by the coefficient's standard error (the square root of the
// diagonal of the inverse information). The computation runs on the information scaled to a unit
// diagonal. `resolution` is the step in the coefficients' units below which the search that ended
// at beta stops (0 for a test free of units).
end_point_test test_end_point(int nd, const View<double, 1>& beta, const View<double, 1>& u,
                              const View<double, 2>& info, const coefficient_box& box,
                              double resolution);

// The end of a fit of nd >= 2 coefficients whose search (resolution as above) ended normally at
// betaes, with the information there in info (as the fit computed it). Where the information fails
// its test of positive definiteness (invert_information, with the rounding bound of the fit's
// sums), false, and nothing moves: the fit did not converge, and its warnings say why. Otherwise
// the point is tested with the exact score (test_end_point; the score is taken without the
// console echo of an evaluation, so that a point that passes prints what the search printed), and
// where the test is made and fails, the fit is finished: Newton steps of the bound-constrained
// minimiser (numerics/bound_newton.hpp) from betaes, on the coefficients scaled by the square
// roots of info's diagonal and shifted to 0 at betaes, within the box, to the minimiser's own
// stopping test (there the information has a unit diagonal, and its gradient, below 1e-10 of
// |log L|, is about the Newton step in standard errors: 1e-7 on a study with log L near -1000);
// betaes moves to the point they reach (a coefficient they end on a bound of is put on it
// exactly) and info to the information there (zekhessian_cox, with the console echo the steps'
// evaluations have too), unless that overflows, when both stay; that point is tested again, with
// resolution 0 (the steps' own test is free of units). Returns true where the point the fit ends
// at is the maximum, or could not be tested (a scaled information that fails its Cholesky factorisation), and its
// information passes the test, with inv (nd by nd) its inverse there. Where it is not the maximum,
// false, with box.short_of saying how far from it, and in which coefficient. The evaluations go
// through the fit's workspace `ws`; relative risks that overflow at the points the steps try fail
// those trials.
bool end_at_maximum(variable& v, int nd, const View<double, 1>& betaes, Array<double, 2>& info,
                    const View<double, 2>& inv, coefficient_box& box, double resolution,
                    cox_workspace& ws, const cox_variant& var);

// The root mean square about its mean of column l of the design of the fit whose risk sets are rs
// (a packed table): over the records that enter the risk-set sums of the partial likelihood, in
// the values of the Cox input. 0 when no record does.
double column_spread(const risk_sets& rs, int l);

}  // namespace zek
