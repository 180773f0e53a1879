#pragma once
// The Cox fits: several coefficients through the optimizer, one coefficient through the zero
// finder, and the drivers of the uncorrected and the corrected fit. A fit reports failure through
// ifail (0 success, 1 failure); its caller prints "The method does not converge." and the run goes
// on to the report.
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"
#include "cox/cox_workspace.hpp"
#include "cox/partial_likelihood.hpp"

namespace zek {

// The fits as the warnings name them: as the report does.
inline constexpr const char* kUncorrectedFit = "uncorrected fit (naive cox)";
inline constexpr const char* kCorrectedFit = "corrected fit (ZEK)";

// Widening steps of 0.1 of the one-parameter bracket, both ends at a time, before it widens on
// the side of the root alone: the steps span the centre +- 20.1, and every root within that span
// is found as the steps alone found it.
inline constexpr int kMaxBracketWidenings = 200;

// Minus the score of the one-parameter model at bval, on the Cox input.
double coxscore(const variable& v, double bval, const cox_variant& var);

// One coefficient: brackets a sign change of the score and solves it with fzero. The bracket
// starts at the centre +- 0.1 and widens in steps of 0.1 at both ends (kMaxBracketWidenings at
// most); past them, or once a step meets a relative risk that overflows, it widens on the side of
// the root alone (minus the score is non-decreasing: the root lies above ends where it is
// negative, below ends where it is positive), doubling the distance from the centre until the
// score changes sign, and the zero finder takes the interval from the last end without a change
// of sign to the new end. There a score within its rounding error of 0 is no change of sign: far
// out on a likelihood without a finite maximum the score is rounding noise. An overflow on the
// other side does not matter; one on the root's side is narrowed down by halving, since a root
// may lie before it. On success betaes(1..nd) is the root, as the end of fzero's final interval
// that it hands back in its third argument (or an exact zero of the score), and st_error(1..nd) =
// 1/sqrt(information) there.
// A failure hands back 0.0 standard errors and the solver's final point, or the last end of the
// bracket search where none was bracketed. The fit's risk sets are those of `ws`
// (cox_workspace::begin_fit), which keeps the information at the root. Its first evaluation, at
// the lower end of the first bracket, is the workspace's check of the data. The fit fails when
// the score keeps its sign as far as a coefficient where a relative risk overflows (a likelihood
// without a finite maximum in the range of a double), or as far as the coefficients go where no
// exposure is large enough for that, and when the information at the root overflows. Returns,
// after a failure of the first kind, the coefficient where the relative risks overflow (within a
// relative 1e-5); nothing otherwise.
std::optional<double> cox_zbren(variable& v, int nd, const View<double, 1>& betaes,
                                const View<double, 1>& st_error, int& ifail, cox_workspace& ws,
                                const cox_variant& var);

// Two or more coefficients: minimises minus log L within xlowbd..xupbd from xguess by ffsqp
// (mode 100, print level 3, analytic gradient). The optimizer's normal end is the estimate where
// the exact score and information confirm the maximum there; elsewhere Newton steps on the scaled
// coefficients take the fit on to the maximum (end_at_maximum, cox/fit_end.hpp), and where they do
// not reach it the fit fails, handing back the point they reached, with box.short_of saying how far
// from the maximum, and in which coefficient. On success st_error is the square root of the
// diagonal of the inverse information and hesinv (nd by nd) that inverse, when the variant returns
// it. A failure hands back the optimizer's final iterate and 0.0 standard errors; hesinv is then
// not written. `box` receives the bounds the optimizer was given (fixed_by_fit with the variant's
// fixed start and bounds). The fit's risk sets are those of
// `ws`, which keeps the information at the estimate. Its first evaluation, at the start values, is
// the workspace's check of the data; a relative risk that overflows at a trial point of the arc
// search fails that trial, and the step is shortened, unless no step from the start escapes it
// (cox_workspace::fail_if_stuck_at_start).
void cox_bcoah(variable& v, int nd, const View<double, 1>& betaes, const View<double, 1>& st_error,
               int& ifail, const View<double, 2>& hesinv, coefficient_box& box, cox_workspace& ws,
               const cox_variant& var);

// A coefficient this close to a bound of its fit, or closer, ends on it: the optimizer stops once
// its step is shorter than this (and the projected minimiser puts an active coefficient exactly on
// the bound), so it cannot tell such an estimate from the bound. A bound of 1e10 or more in
// magnitude is no bound (the optimizer takes it as infinite).
inline constexpr double kOnBoundTolerance = 1.0e-4;
// The optimizer's stopping tolerance on the length of its step, in the coefficients' units.
inline constexpr double kOptimizerStepTolerance = 1.0e-4;
inline constexpr double kNoBound = 1.0e10;

// -1 when beta ends on the lower bound lo, +1 on the upper bound up, else 0.
int bound_side(double beta, double lo, double up);

// The inverse of an information matrix hes (nd by nd, both triangles set) into inv, when its
// eigenvalues (from the upper triangle) are all positive and its Cholesky factorisation and
// inversion succeed. An eigenvalue counts as positive only above the rounding errors: nd eps
// times the largest eigenvalue, and `rounding`, a bound on the errors of hes's entries as they
// were computed (0 for an exact matrix). Anything else (an eigenvalue within them, below 0 or not
// a number, a LAPACK failure, a diagonal of the inverse that is not a positive finite number)
// returns false and leaves inv alone.
bool invert_information(int nd, const Array<double, 2>& hes, double rounding,
                        const View<double, 2>& inv);

// A bound on the rounding error with which the risk-set sums of the fit that began last in `ws`
// form the information at beta, for invert_information. Each entry sums, over the failure times,
// differences of two nearly equal terms whose magnitudes information_magnitude adds up; far out on
// a likelihood without a finite maximum, or along a column that does not vary, the difference is
// rounding noise of either sign. The bound takes the magnitudes' Frobenius norm (for one
// coefficient, the one magnitude itself), scaled so that no square leaves the range of a double.
double information_rounding(cox_workspace& ws, int nd, const View<double, 1>& beta);
// The same bound from the magnitudes mag (nd by nd) of the terms of an information summed over
// `groups` tie groups (risk_sets::information_magnitude).
double information_rounding(int nd, const Array<double, 2>& mag, int groups);

// An information matrix that fails the test of invert_information only through the scale of its
// columns: coefficients whose information differs by many orders of magnitude (an exposure read
// in units 1e8 apart from a covariate's) put its least eigenvalue below the rounding of its
// largest, though the matrix is well determined. Its correlation form D^-1/2 hes D^-1/2 (D its
// diagonal) shows it: it passes the same test, with the magnitudes of its terms scaled alike, and
// its eigenvalues lie within kScaledInformationCondition of each other (a matrix that good loses
// at most half the digits of a double to its inverse).
inline constexpr double kScaledInformationCondition = 1.0e8;
// The square roots of the diagonal of hes (nd by nd, both triangles) into root (nd), and its
// correlation form D^-1/2 hes D^-1/2 into form (nd by nd); false where a diagonal entry is not a
// positive finite number. Matrix: an Array or a View of rank 2.
template <class Matrix>
bool correlation_form(int nd, const Matrix& hes, Array<double, 1>& root, Array<double, 2>& form) {
  root.allocate(std::int64_t{nd});
  form.allocate(std::int64_t{nd}, std::int64_t{nd});
  for (int i = 1; i <= nd; ++i) {
    if (!(hes(i, i) > 0.0) || !std::isfinite(hes(i, i))) return false;
    root(i) = std::sqrt(hes(i, i));
  }
  // Divided by each root in turn: their product may leave the range of a double.
  for (int j = 1; j <= nd; ++j)
    for (int i = 1; i <= nd; ++i) form(i, j) = hes(i, j) / root(i) / root(j);
  return true;
}
struct information_scale {
  bool only_scale = false;  // the test fails on hes and not on its correlation form, as above
  // The coefficients of the largest and the least diagonal entry, and the base-10 logarithm of
  // their ratio.
  int largest = 0, least = 0;
  double decades = 0.0;
};
// Whether the information hes (nd by nd, both triangles), with the magnitudes mag of its terms
// summed over `groups` tie groups, fails invert_information's test (with the bound
// information_rounding gives) only through the scale of its columns; a diagonal entry that is not
// a positive finite number is no question of scale.
information_scale information_scale_failure(int nd, const Array<double, 2>& hes,
                                            const Array<double, 2>& mag, int groups);

// Both drivers end with a warning line (standard error) for each doubt on the fit's result: one
// when it did not converge (saying where the relative risks overflow, when the one-coefficient
// fit failed for it), one for each coefficient that ends on a bound of the fit's box, which ends
// with what the user can do (widen a bound read from a file; for a fixed box, rescale the
// exposure's unit or the covariate's values), one when the fit's design does not determine its
// coefficients (cox_design.hpp: a column constant over the records in the risk sets, or a relation
// among the columns), whatever the fit's outcome, and, for a fit of two or more coefficients that
// did not converge on a regular design, one when the information it computed last fails the test
// of positive definiteness only through the scale of its columns (information_scale_failure),
// naming the unit to change.
//
// The uncorrected fit on the surrogate exposures: sets betaes_naiv, serror_naiv, ifail_naiv,
// betaes_naiv_absent and serror_naiv_set, and prints the results or "The method does not
// converge.". Two or more coefficients go to the variant's several-coefficient fit where it has
// one, else to cox_bcoah; one coefficient to cox_zbren. `ws` is the run's: the corrected fit takes
// its risk sets again. A study with failure times whose every event the partial likelihood leaves
// out (has_event_in_likelihood) stops the run: there is nothing to fit. So does the corrected fit.
void naivecoxmethod(variable& v, cox_workspace& ws, const cox_variant& var);

// The standard-error step of the corrected estimate: called after a successful corrected fit with
// the coefficients bval while the Cox input still holds the corrected fit's; returns the reported
// standard errors in st_errors and, in zek_abmon, the sandwich covariance in covmatrix (st_error
// and st_errors1 are its own to overwrite). `fit` holds the information the fit computed at bval
// and, where the variant's records at risk do not depend on the exposures, its risk sets, which
// the score derivative may take (cox_workspace::take_table).
using sderror_step =
    std::function<void(variable& v, const View<double, 1>& bval, const View<double, 1>& st_error,
                       const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
                       const View<double, 2>& covmatrix, cox_workspace& fit)>;

// The corrected fit on the calibrated exposures, by the fit the uncorrected one takes: sets
// betaes_zek, ifail_zek and betaes_zek_absent; after a success calls the program's variance step
// zek_sderror and sets serror_zek from it (and serror_zek_set), handing it the information at the
// estimate. The run's last fit: the tables of `ws` the variance step cannot use are released
// before it, the rest after it.
void zekcoxmethod(variable& v, cox_workspace& ws, const sderror_step& zek_sderror,
                  const cox_variant& var);

}  // namespace zek
