#pragma once
// Bracketing zero finder for a function of one variable (secant steps from the better end,
// bisection when the secant misbehaves or the bracket shrinks too slowly).
#include <functional>

namespace zek {

// Outcomes in `iflag`.
inline constexpr int kFzeroConverged = 1;     // bracket within tolerance, sign change, |f(b)| ok
inline constexpr int kFzeroExactZero = 2;     // f(b) = 0 exactly
inline constexpr int kFzeroSingular = 3;      // converged with a sign change but |f(b)| grew
inline constexpr int kFzeroNoSignChange = 4;  // converged without a sign change
inline constexpr int kFzeroTooMany = 5;       // kFzeroMaxEvaluations reached first

inline constexpr int kFzeroMaxEvaluations = 500;

// Searches for a zero of f between b and c. r is a guess, used only when strictly between b and
// c; re and ae are the relative and absolute tolerances (a negative ae counts as 0). On return
// b is the estimate (the end with the smaller |f|) and c the other end of the final interval;
// |f(b)| <= |f(c)| in every outcome. Calls f at most kFzeroMaxEvaluations times; keeps no state
// between calls.
void fzero(const std::function<double(double)>& f, double& b, double& c, double r, double re,
           double ae, int& iflag);

}  // namespace zek
