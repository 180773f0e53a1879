/*
 * Factors a symmetric matrix column by column in its lower triangle, then solves with that
 * triangle by a forward and a backward substitution; both divide by the diagonal, so solve only
 * after a factorisation that returned true.
 */
#include "numerics/cholesky.hpp"

#include <cmath>

namespace zek {

bool cholesky_factor(Array<double, 2>& a, int k, double floor) {
  for (int j = 1; j <= k; ++j) {
    double d = a(j, j);
    for (int m = 1; m < j; ++m) d -= a(j, m) * a(j, m);
    // Written as a negated comparison so that a NaN pivot fails too.
    if (!(d > floor) || !std::isfinite(d)) return false;
    a(j, j) = std::sqrt(d);
    for (int i = j + 1; i <= k; ++i) {
      double t = a(i, j);
      for (int m = 1; m < j; ++m) t -= a(i, m) * a(j, m);
      a(i, j) = t / a(j, j);
    }
  }
  return true;
}

void cholesky_solve(const Array<double, 2>& l, int k, Array<double, 1>& b) {
  for (int i = 1; i <= k; ++i) {
    double t = b(i);
    for (int m = 1; m < i; ++m) t -= l(i, m) * b(m);
    b(i) = t / l(i, i);
  }
  for (int i = k; i >= 1; --i) {
    double t = b(i);
    for (int m = i + 1; m <= k; ++m) t -= l(m, i) * b(m);
    b(i) = t / l(i, i);
  }
}

}  // namespace zek
