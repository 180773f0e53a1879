#pragma once
// Multivariate least squares with an intercept: p responses observed on the same n observations,
// regressed jointly on q regressors and a constant, one column of coefficients per response.
#include "analysis/array.hpp"

namespace zek {

// What the second result of mvlm2 measures. zek_abmon reports each response's coefficient of
// determination; the cumulative programs report, computed before the fit, the squared correlation
// of response e with regressor column e.
enum class fit_quality { r_square, squared_correlation };

// Fits gamma(1, e) + sum_c gamma(1 + c, e) xin(i, c) to y(i, e), i = 1..n, by the normal
// equations through the explicit inverse of x'x (x = the design with a leading column of ones),
// each sum in ascending order of its index.
//
// y: rows 1..n, columns 1..p; xin: rows 1..n, columns 1..q; both only read, and may have more rows
// or columns than used. gamma receives (q + 1) by p coefficients, r the p fit-quality values.
// r(e) is a quiet NaN where the measure does not exist: no observation, or a response (for the
// squared correlation also its regressor) that does not vary among the observations.
//
// Returns the status of the solve: 0 when x'x was inverted; i > 0 when its LU factorisation met an
// exactly zero pivot in column i, in which case the identity stands in for the inverse and gamma
// is x'y. Nothing else is tested: a design without full rank may still give status 0 through
// rounding, and the caller decides what a fit needs. Prints nothing.
int mvlm2(int p, int q, int n, const View<double, 2>& y, const View<double, 2>& xin,
          const View<double, 2>& gamma, const View<double, 1>& r,
          fit_quality quality = fit_quality::r_square);

}  // namespace zek
