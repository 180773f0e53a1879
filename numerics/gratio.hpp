#pragma once
// Regularised incomplete gamma ratios P(a, x) = gamma(a, x)/Gamma(a) and Q(a, x) = 1 - P(a, x),
// by the method of DiDonato and Morris with Temme's uniform asymptotic expansion for large a.

namespace zek {

// Result put into `ans` when the ratio cannot be computed; `qans` is then left as it was.
inline constexpr double kGratioError = 2.0;

// Sets ans = P(a, x) and qans = Q(a, x) for a >= 0, x >= 0 (not both 0). The accuracy selector
// `ind` picks the target relative accuracy: 0 about 5e-15, 1 about 5e-7, anything else about
// 5e-4. On an error (a or x negative or NaN, a = x = 0, a = x = +inf, or a beyond about 6.65e28
// with x extremely close to a) ans = kGratioError and qans is not written. An infinite x gives
// P = 1, an infinite a with finite x gives P = 0. Keeps no state between calls.
void gratio(double a, double x, double& ans, double& qans, int ind);

}  // namespace zek
