#pragma once
// Machine constants of IEEE double precision and the auxiliary special functions of the incomplete
// gamma ratio. Each function is pure: it keeps nothing between calls. The rational approximations
// fix the order of every operation, so results are reproducible to the last bit.
//
// These names live in namespace zek on purpose: inside zek an unqualified erf(x) or gamma(x) means
// these, and the standard library's versions must be spelled std::erf / std::tgamma.

namespace zek {

// Entry i (1..10) of the integer description of the arithmetic: 2, 31, 2147483647, 2, 24, -125,
// 128, 53, -1021, 1024. Any other index is an internal fault and ends the run (RunError).
int ipmpar(int i);

// i <= 1: relative precision 2^-52; i = 2: smallest normalised magnitude 2^-1022;
// i >= 3: largest finite magnitude.
double spmpar(int i);

// l = 0: the largest w for which exp(w) is finite; l != 0: the most negative w for which exp(w)
// is not 0 (both shrunk by the factor 0.99999 for safety).
double exparg(int l);

// Error function.
double erf(double x);

// ind = 0: erfc(x); ind != 0: exp(x*x)*erfc(x), without intermediate overflow for large x.
double erfc1(int ind, double x);

// 1/Gamma(a+1) - 1 for -0.5 <= a <= 1.5, accurate near a = 0 and a = 1.
double gam1(double a);

// Gamma(a); 0 where it cannot be computed (a = 0 or a negative integer, |a| >= 1000, overflow).
double gamma(double a);

// exp(x) - 1, accurate near 0.
double rexp(double x);

// x - 1 - ln(x) for x > 0, accurate near 1.
double rlog(double x);

}  // namespace zek
