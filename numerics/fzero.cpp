#include "numerics/fzero.hpp"

#include <algorithm>
#include <cmath>

namespace zek {

namespace {

// +1 for v >= 0 (a zero counts as positive, -0.0 included), -1 for v < 0.
int sign_of(double v) { return v < 0.0 ? -1 : 1; }

// The floor of the relative tolerance. It is a subnormal number, so in practice the relative
// tolerance is the caller's re.
constexpr double kRelFloor = 4.31030395e-315;

}  // namespace

void fzero(const std::function<double(double)>& f, double& b, double& c, double r, double re,
           double ae, int& iflag) {
  const double rw = std::max(re, kRelFloor);
  const double aw = std::max(ae, 0.0);

  double z = r;
  if (r <= std::min(b, c) || r >= std::max(b, c)) z = c;
  int ic = 0;
  double fz = f(z);
  double fc = fz;
  double fb = f(b);
  int kount = 2;
  if (sign_of(fz) != sign_of(fb)) {
    c = z;
  } else if (z != c) {
    fc = f(c);
    kount = 3;
    if (sign_of(fz) != sign_of(fc)) {
      b = z;
      fb = fz;
    }
  }
  double a = c;
  double fa = fc;
  double acbs = std::fabs(b - c);
  const double fx = std::max(std::fabs(fb), std::fabs(fc));

  for (;;) {
    if (std::fabs(fc) < std::fabs(fb)) {
      a = b;
      fa = fb;
      b = c;
      fb = fc;
      c = a;
      fc = fa;
    }
    const double cmb = 0.5 * (c - b);
    const double acmb = std::fabs(cmb);
    const double tol = rw * std::fabs(b) + aw;
    if (acmb <= tol) break;
    if (fb == 0.0) {
      iflag = kFzeroExactZero;
      return;
    }
    if (kount >= kFzeroMaxEvaluations) {
      iflag = kFzeroTooMany;
      return;
    }

    // Secant step in implicit form p/q, with p >= 0.
    double p = (b - a) * fb;
    double q = fa - fb;
    if (p < 0.0) {
      p = -p;
      q = -q;
    }
    a = b;
    fa = fb;
    ic = ic + 1;
    bool bisect = false;
    if (ic >= 4) {
      // Bisect when four steps have not shrunk the bracket eightfold.
      if (8.0 * acmb >= acbs) {
        bisect = true;
      } else {
        ic = 0;
        acbs = acmb;
      }
    }
    if (bisect) {
      b = b + cmb;
    } else if (p <= std::fabs(q) * tol) {
      b = b + (cmb < 0.0 ? -tol : tol);
    } else if (p >= cmb * q) {
      b = b + cmb;
    } else {
      b = b + p / q;
    }
    const double point = b;
    fb = f(point);
    kount = kount + 1;
    if (sign_of(fb) == sign_of(fc)) {
      c = a;
      fc = fa;
    }
  }

  if (sign_of(fb) == sign_of(fc)) {
    iflag = kFzeroNoSignChange;
  } else if (std::fabs(fb) > fx) {
    iflag = kFzeroSingular;
  } else {
    iflag = kFzeroConverged;
  }
}

}  // namespace zek
