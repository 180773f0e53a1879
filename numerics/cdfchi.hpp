#pragma once
// Chi-square distribution function and its two inverses.

namespace zek {

// Values of `status` of cdfchi beside 0 (the answer is in place) and the argument errors -1..-5:
inline constexpr int kCdfchiInconsistent = 3;  // p + q differs from 1 by more than 3*spmpar(1)
inline constexpr int kCdfchiBelowRange = 1;    // the answer lies below the search range
inline constexpr int kCdfchiAboveRange = 2;    // the answer lies above the search range
inline constexpr int kCdfchiSearchGaveUp = 4;  // the search reached its evaluation limit
inline constexpr int kCdfchiGammaError = 10;   // the incomplete gamma ratio could not be computed

// which = 1: p = P(X <= x) and q = P(X > x) from x >= 0 and df > 0.
// which = 2: x from p, q (p + q = 1, 0 <= p <= 1, 0 < q <= 1) and df > 0.
// which = 3: df from p, q and x >= 0.
// `status` 0 means success. Argument errors, checked in this order, leave the outputs of the
// mode untouched: -1 bad `which` (bound 1 when below 1, 3 when above 3); -2 bad p (bound 0 when
// p < 0, else 1); -3 bad q (bound 0 when q <= 0, else 1); -4 bad x (bound 0); -5 bad df
// (bound 0); 3 p + q not 1 (bound 0 when p + q < 0, else 1). A NaN argument fails the check of
// that argument. In modes 2 and 3: status 1 or 2 when the answer lies below or above the search
// range, with `bound` the end of the range (0 or 1e-300 below, 1e300 above) and the sought value
// at the end where the search stopped; status 4 when the search gave up, with the sought value
// at its last trial point. Status 10 when the incomplete gamma ratio returned its error result:
// in mode 1 p is then 2.0 and q keeps its value; in modes 2 and 3 the sought value holds the
// last trial point. `bound` is written only with the statuses that name one.
void cdfchi(int which, double& p, double& q, double& x, double& df, int& status, double& bound);

// cum = P(X <= x), ccum = P(X > x) for the chi-square distribution with df degrees of freedom.
void cumchi(double x, double df, double& cum, double& ccum);

// cum = P(a, x), ccum = Q(a, x), the regularised incomplete gamma ratios at full accuracy.
void cumgam(double x, double a, double& cum, double& ccum);

}  // namespace zek
