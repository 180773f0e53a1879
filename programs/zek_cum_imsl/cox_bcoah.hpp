#pragma once
// zek_cum_imsl's fit of two or more Cox coefficients: minus the log partial likelihood minimised
// within the fixed box -2 <= beta <= 2 by the bound-constrained Newton minimiser, with the
// analytic score and information, from the start values read.
#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"

namespace zek::cum_imsl {

// Every coefficient's bounds; the program reads none.
inline constexpr double kLowerBound = -2.0;
inline constexpr double kUpperBound = 2.0;

// Fits nd >= 2 coefficients on the Cox input from xguess (read, never written), and puts the box
// it searches within into `box`, marked fixed_by_fit. Writes the evaluations' lines, then "isev="
// with the kind of the minimiser's error state (0: success).
//   - The minimiser reports an error: ifail = 1, betaes and st_error untouched; returns false: no
//     estimate exists.
//   - It succeeds: betaes = its solution (on a bound like anywhere else) and the information
//     there (its "hessian=" line), where the exact score and information confirm the maximum
//     there; elsewhere Newton steps on the scaled coefficients take it on (confirm_maximum,
//     cox/fit_end.hpp), and betaes is the point they reach, with the information there, or, where
//     they do not reach the maximum, ifail = 1 with box.short_of saying how far from it. At the
//     maximum ifail = 0 and st_error = sqrt(diag(inverse information)) when that matrix is
//     positive definite and its Cholesky factorisation succeeds, else ifail = 1 and st_error
//     untouched. Returns true.
// A log L, score or information that overflows at the start values (projected into the box) is an
// error of the run, which the workspace's check of the fit's first evaluation names; relative
// risks that overflow at points the minimiser chooses are failed trial steps (unless no step from
// the start escapes them: cox_workspace::fail_if_stuck_at_start), and at its solution an
// information that is not positive definite. The evaluations go through `ws`
// (cox_workspace::begin_fit), which keeps the information at the solution.
bool cox_bcoah(variable& v, int nd, const View<double, 1>& betaes, const View<double, 1>& st_error,
               int& ifail, coefficient_box& box, cox_workspace& ws, const cox_variant& var);

}  // namespace zek::cum_imsl
