#include "numerics/cdfchi.hpp"

#include <cmath>

#include "numerics/gratio.hpp"
#include "numerics/inverse_search.hpp"
#include "numerics/scalar_functions.hpp"

namespace zek {

namespace {

constexpr double kRelTol = 1.0e-8;
constexpr double kAbsTol = 1.0e-50;
constexpr double kSmallDf = 1.0e-300;
constexpr double kBig = 1.0e300;
constexpr double kStart = 5.0;
constexpr double kAbsStep = 0.5;
constexpr double kRelStep = 0.5;
constexpr double kStepMul = 5.0;
// A probability above this is the error result of the incomplete gamma ratio (2.0).
constexpr double kErrorThreshold = 1.5;

// Finds the value of `sought` (x when which = 2, df when which = 3) at which the smaller of the
// two given tails is matched.
void invert(int which, double p, double q, double& x, double& df, int& status, double& bound) {
  const bool qporq = p <= q;
  const double small = which == 2 ? 0.0 : kSmallDf;
  double& sought = which == 2 ? x : df;

  InverseSearch search;
  search.dstinv(small, kBig, kAbsStep, kRelStep, kStepMul, kAbsTol, kRelTol);
  sought = kStart;
  double fx = 0.0;
  bool qleft = false;
  bool qhi = false;
  status = 0;
  search.dinvr(status, sought, fx, qleft, qhi);
  while (status == kSearchEvaluate) {
    double cum = 0.0;
    double ccum = 0.0;
    cumchi(x, df, cum, ccum);
    // The error result puts 2.0 into the lower tail and leaves the upper one unwritten, so it is
    // recognised there whichever tail is matched.
    if (cum > kErrorThreshold) {
      status = kCdfchiGammaError;
      return;
    }
    fx = qporq ? cum - p : ccum - q;
    search.dinvr(status, sought, fx, qleft, qhi);
  }
  if (status == kSearchFailed) {
    if (qleft) {
      status = kCdfchiBelowRange;
      bound = small;
    } else {
      status = kCdfchiAboveRange;
      bound = kBig;
    }
  } else if (status == kSearchGaveUp) {
    status = kCdfchiSearchGaveUp;
  }
}

}  // namespace

void cdfchi(int which, double& p, double& q, double& x, double& df, int& status, double& bound) {
  if (which < 1 || which > 3) {
    status = -1;
    bound = which < 1 ? 1.0 : 3.0;
    return;
  }
  // The range tests are written so that a NaN fails them.
  if (which != 1) {
    if (!(p >= 0.0 && p <= 1.0)) {
      status = -2;
      bound = p < 0.0 ? 0.0 : 1.0;
      return;
    }
    if (!(q > 0.0 && q <= 1.0)) {
      status = -3;
      bound = q <= 0.0 ? 0.0 : 1.0;
      return;
    }
  }
  if (which != 2 && !(x >= 0.0)) {
    status = -4;
    bound = 0.0;
    return;
  }
  if (which != 3 && !(df > 0.0)) {
    status = -5;
    bound = 0.0;
    return;
  }
  if (which != 1) {
    const double pq = p + q;
    if (std::fabs((pq - 0.5) - 0.5) > 3.0 * spmpar(1)) {
      status = kCdfchiInconsistent;
      bound = pq < 0.0 ? 0.0 : 1.0;
      return;
    }
  }

  if (which == 1) {
    status = 0;
    cumchi(x, df, p, q);
    if (p > kErrorThreshold) status = kCdfchiGammaError;
    return;
  }
  invert(which, p, q, x, df, status, bound);
}

void cumchi(double x, double df, double& cum, double& ccum) { cumgam(x * 0.5, df * 0.5, cum, ccum); }

void cumgam(double x, double a, double& cum, double& ccum) {
  if (x <= 0.0) {
    cum = 0.0;
    ccum = 1.0;
    return;
  }
  gratio(a, x, cum, ccum, 0);
}

}  // namespace zek
