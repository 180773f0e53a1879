#include "numerics/ql0002.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zek {
namespace {

// Factor by which the diagonal enlargement is multiplied.
constexpr double kDiagr = 2.0;
// A rebuilt point is recomputed from x = 0 when its magnitude falls below this share of the largest.
constexpr double kXmagr = 1.0e-2;
// Passes between two tests that the objective still increases.
constexpr int kIfinc = 3;
// Factor that decides whether a change is significant against rounding.
constexpr double kOnha = 1.5;

// Both tests used to decide that a quantity `small` still counts against `big`: adding a tenth and
// a fifth of it must change `big`, and by different amounts.
bool significant(double big, double small) {
  const double t1 = big + 0.1 * small;
  const double t2 = big + 0.2 * small;
  return t1 > big && t2 > t1;
}

// The method written as its stages; `run` walks them in the order the control flow dictates.
// Every value lives in the caller's workspace w, partitioned as below (offsets of place 0).
class DualMethod {
 public:
  DualMethod(int n, int m, int meq, int nmax, bool lql, View<double, 2> a, View<double, 1> b,
             View<double, 1> grad, View<double, 2> g, View<double, 1> xl, View<double, 1> xu,
             View<double, 1> x, int& nact, View<int, 1> iact, int maxit, double vsmall, int& info,
             double& diag, View<double, 1> w)
      : n_(n), m_(m), meq_(meq), mn_(m + n), nmax_(nmax), lql_(lql), a_(a), b_(b), grad_(grad),
        g_(g), xl_(xl), xu_(xu), x_(x), nact_(nact), iact_(iact), maxit_(maxit), vsmall_(vsmall),
        info_(info), diag_(diag), w_(w) {
    const std::int64_t nm = nmax;
    iwz_ = nm;
    iwr_ = iwz_ + nm * nm;
    iww_ = iwr_ + nm * (nm + 3) / 2;
    iwd_ = iww_ + nm;
    iwx_ = iwd_ + nm;
    iwa_ = iwx_ + nm;
    iws_ = iww_ - n;  // the last n places of the R partition
    kfinc_ = std::max(10, n);
  }

  void run();

 private:
  enum Stage { kStart = 6, kResiduals = 7, kSatisfy = 8, kFree = 9, kMultipliers = 10,
               kMagnitude = 11, kRefineTrigger = 12, kDropNegative = 13, kMostViolated = 14,
               kTransform = 18, kStep = 20, kAfterAdd = 21, kDependent = 22, kEndPass = 24,
               kReturn = 25 };

  // Workspace accessors.
  double& u(int p) { return w_(p); }
  double& z(int i, int c) { return w_(iwz_ + i + static_cast<std::int64_t>(c - 1) * n_); }
  double& rr(int i, int j) { return w_(iwr_ + i + static_cast<std::int64_t>(j) * (j - 1) / 2); }
  // The transformed normal of the constraint being added: directly after column nact of R.
  std::int64_t snew_base() const { return iwr_ + static_cast<std::int64_t>(nact_) * (nact_ + 1) / 2; }
  double& snew(int c) { return w_(snew_base() + c); }
  double& sres(int c) { return w_(iws_ + c); }  // transformed residual, stages 6 to 10
  double& wv(int i) { return w_(iww_ + i); }    // r, then v
  double& dd(int i) { return w_(iwd_ + i); }
  double& xs(int i) { return w_(iwx_ + i); }
  double& marker(int k) { return w_(iwa_ + (k > mn_ ? k - n_ : k)); }

  // Normal n_k and right side beta_k of constraint k (n_k' x >= beta_k).
  double normal(int k, int i) {
    if (k <= m_) return a_(k, i);
    if (k <= mn_) return k - m_ == i ? 1.0 : 0.0;
    return k - mn_ == i ? -1.0 : 0.0;
  }
  double beta(int k) {
    if (k <= m_) return b_(k);
    if (k <= mn_) return xl_(k - m_);
    return -xu_(k - mn_);
  }

  // A quotient that must be a finite number; otherwise the method has broken down.
  double quot(double num, double den) {
    if (den == 0.0) {
      broken_ = true;
      return 0.0;
    }
    const double q = num / den;
    if (!std::isfinite(q)) broken_ = true;
    return q;
  }

  bool inputs_are_numbers();
  bool setup();
  void enlarge();
  void factorise();
  void copy_factor();
  void invert();
  Stage start();
  Stage residuals();
  Stage satisfy();
  Stage free_step();
  Stage multipliers();
  Stage magnitude();
  Stage drop_negative();
  Stage most_violated();
  Stage transform();
  Stage step();
  Stage dependent();
  Stage end_pass();

  void solve_r(int k);  // R v = s(1..k) of the new normal, v into W
  void choose_drop();
  void update_multipliers();
  void rotate_new_normal(int top);
  void remove(int p, bool carry);
  void restore_diagonal();

  const int n_, m_, meq_, mn_, nmax_;
  const bool lql_;
  View<double, 2> a_;
  View<double, 1> b_, grad_;
  View<double, 2> g_;
  View<double, 1> xl_, xu_, x_;
  int& nact_;
  View<int, 1> iact_;
  const int maxit_;
  const double vsmall_;
  int& info_;
  double& diag_;
  View<double, 1> w_;

  std::int64_t iwz_ = 0, iwr_ = 0, iww_ = 0, iwd_ = 0, iwx_ = 0, iwa_ = 0, iws_ = 0;
  int kfinc_ = 10;
  int iterc_ = 1, itref_ = 0, jfinc_ = 0, iflag_ = 1;
  double xmag_ = 0.0, vfact_ = 1.0;
  int knext_ = 0, kdrop_ = 0;
  double res_ = 0.0, cvmax_ = 0.0, parnew_ = 0.0, parinc_ = 0.0, ratio_ = 0.0, sum_ = 0.0;
  bool after_add_ = false;
  bool broken_ = false;
  bool diagonal_saved_ = false;
};

bool DualMethod::inputs_are_numbers() {
  for (int i = 1; i <= n_; ++i) {
    if (!std::isfinite(grad_(i)) || std::isnan(xl_(i)) || std::isnan(xu_(i))) return false;
    for (int j = lql_ ? 1 : i; j <= n_; ++j)
      if (!std::isfinite(g_(i, j))) return false;
  }
  for (int k = 1; k <= m_; ++k) {
    if (!std::isfinite(b_(k))) return false;
    for (int i = 1; i <= n_; ++i)
      if (!std::isfinite(a_(k, i))) return false;
  }
  return true;
}

// Stage 1: markers of the constraints; a zero normal either never matters or can never hold.
bool DualMethod::setup() {
  for (int k = 1; k <= m_; ++k) {
    double s = 0.0;
    for (int i = 1; i <= n_; ++i) s += a_(k, i) * a_(k, i);
    if (!std::isfinite(s)) {
      info_ = 2;
      return false;
    }
    if (s > 0.0) {
      marker(k) = 1.0 / std::sqrt(s);
      continue;
    }
    marker(k) = 0.0;
    if (b_(k) == 0.0) continue;
    if (k <= meq_ || b_(k) > 0.0) {
      info_ = -k;
      return false;
    }
  }
  for (int i = 1; i <= n_; ++i) marker(m_ + i) = 1.0;
  return true;
}

// Stage 2: a multiple of the identity that makes G safely positive definite, estimated from its
// 2 x 2 principal blocks.
void DualMethod::enlarge() {
  diag_ = 0.0;
  for (int i = 1; i <= n_; ++i) {
    const double di = g_(i, i);
    dd(i) = di;
    diag_ = std::max(diag_, vsmall_ - di);
    for (int j = i + 1; j <= n_; ++j) {
      double t = -std::min(di, g_(j, j));
      const double h = std::fabs(di - g_(j, j)) + std::fabs(g_(i, j));
      if (h > 0.0) t += g_(i, j) * g_(i, j) / h;
      diag_ = std::max(diag_, t);
    }
  }
  diagonal_saved_ = true;
  if (diag_ > 0.0) {
    diag_ = kDiagr * diag_;
    for (int i = 1; i <= n_; ++i) g_(i, i) = diag_ + dd(i);
  }
}

// Stage 3: Cholesky factor U of G into the R partition; a pivot below vsmall enlarges the diagonal
// by what its null vector shows is missing, and the factorisation starts again.
void DualMethod::factorise() {
  for (;;) {
    bool repaired = false;
    for (int j = 1; j <= n_ && !repaired; ++j) {
      double t = 0.0;
      for (int i = 1; i <= j; ++i) {
        t = g_(i, j);
        for (int l = 1; l < i; ++l) t -= rr(l, i) * rr(l, j);
        if (i < j) rr(i, j) = quot(t, rr(i, i));
      }
      if (broken_ || !std::isfinite(t)) {
        broken_ = true;
        return;
      }
      if (t >= vsmall_) {
        rr(j, j) = std::sqrt(t);
        continue;
      }
      u(j) = 1.0;
      for (int k = j; k >= 2; --k) {
        double s = 0.0;
        for (int i = k; i <= j; ++i) s += rr(k - 1, i) * u(i);
        u(k - 1) = -quot(s, rr(k - 1, k - 1));
      }
      double sigma = 0.0;
      for (int i = 1; i <= j; ++i) sigma += u(i) * u(i);
      diag_ = diag_ + vsmall_ - quot(t, sigma);
      diag_ = kDiagr * diag_;
      if (broken_ || !std::isfinite(diag_)) {
        broken_ = true;
        return;
      }
      for (int i = 1; i <= n_; ++i) g_(i, i) = diag_ + dd(i);
      repaired = true;
    }
    if (!repaired) return;
  }
}

// Stage 4: the caller's factor U, copied into the R partition.
void DualMethod::copy_factor() {
  for (int i = 1; i <= n_; ++i)
    for (int j = 1; j <= i; ++j) rr(j, i) = g_(j, i);
  diag_ = 0.0;
}

// Stage 5: Z = U^-1, row by row.
void DualMethod::invert() {
  for (int i = 1; i <= n_; ++i) {
    for (int c = 1; c < i; ++c) z(i, c) = 0.0;
    z(i, i) = quot(1.0, rr(i, i));
    for (int c = i + 1; c <= n_; ++c) {
      double s = 0.0;
      for (int l = i; l < c; ++l) s += z(i, l) * rr(l, c);
      z(i, c) = quot(-s, rr(c, c));
    }
  }
  iterc_ = 1;
  itref_ = 0;
  jfinc_ = -kfinc_;
}

// Stage 6: start (or restart) from x = 0 with the current active set.
DualMethod::Stage DualMethod::start() {
  iflag_ = 1;
  for (int i = 1; i <= n_; ++i) {
    x_(i) = 0.0;
    wv(i) = grad_(i);
  }
  for (int p = 1; p <= nact_; ++p) {
    u(p) = 0.0;
    sres(p) = beta(iact_(p));
  }
  xmag_ = 0.0;
  vfact_ = 1.0;
  return nact_ > 0 ? kSatisfy : kFree;
}

// Stage 7: residuals of the gradient and of the active constraints at the current point.
DualMethod::Stage DualMethod::residuals() {
  iflag_ = 2;
  if (lql_) {
    for (int i = 1; i <= n_; ++i) {
      double t = grad_(i);
      for (int j = 1; j <= n_; ++j) t += g_(i, j) * x_(j);
      wv(i) = t;
    }
  } else {
    for (int i = 1; i <= n_; ++i) {
      double t = 0.0;
      for (int j = i; j <= n_; ++j) t += g_(i, j) * x_(j);
      dd(i) = t;
    }
    for (int i = 1; i <= n_; ++i) {
      double t = grad_(i);
      for (int j = 1; j <= i; ++j) t += g_(j, i) * dd(j);
      wv(i) = t;
    }
  }
  if (nact_ == 0) return kFree;
  for (int p = 1; p <= nact_; ++p) {
    const int k = iact_(p);
    double t = beta(k);
    if (k <= m_) {
      for (int i = 1; i <= n_; ++i) t -= a_(k, i) * x_(i);
      for (int i = 1; i <= n_; ++i) wv(i) -= u(p) * a_(k, i);
    } else if (k <= mn_) {
      t -= x_(k - m_);
      wv(k - m_) -= u(p);
    } else {
      t += x_(k - mn_);
      wv(k - mn_) += u(p);
    }
    sres(p) = t;
  }
  return kSatisfy;
}

// Stage 8: move within the span of the active normals until every active constraint holds.
DualMethod::Stage DualMethod::satisfy() {
  for (int i = 1; i <= nact_; ++i) {
    double t = sres(i);
    for (int j = 1; j < i; ++j) t -= rr(j, i) * sres(j);
    sres(i) = quot(t, rr(i, i));
  }
  if (lql_) {
    for (int i = 1; i <= n_; ++i) {
      double delta = 0.0;
      for (int p = 1; p <= nact_; ++p) delta += z(i, p) * sres(p);
      x_(i) += delta;
      for (int j = 1; j <= n_; ++j) wv(j) += delta * g_(i, j);
    }
  } else {
    for (int i = 1; i <= n_; ++i) {
      double delta = 0.0;
      for (int p = 1; p <= nact_; ++p) delta += z(i, p) * sres(p);
      x_(i) += delta;
      dd(i) = delta;
    }
    // U * delta in place: entry i needs delta(i..n) only.
    for (int i = 1; i <= n_; ++i) {
      double t = 0.0;
      for (int j = i; j <= n_; ++j) t += g_(i, j) * dd(j);
      dd(i) = t;
    }
    for (int j = 1; j <= n_; ++j) {
      double t = 0.0;
      for (int i = 1; i <= j; ++i) t += g_(i, j) * dd(i);
      wv(j) += t;
    }
  }
  return kFree;
}

// Stage 9: Newton step in the directions that leave the active constraints unchanged.
DualMethod::Stage DualMethod::free_step() {
  for (int c = 1; c <= n_; ++c) {
    double t = 0.0;
    for (int i = 1; i <= n_; ++i) t += z(i, c) * wv(i);
    sres(c) = t;
  }
  if (nact_ < n_) {
    for (int i = 1; i <= n_; ++i) {
      double t = 0.0;
      for (int c = nact_ + 1; c <= n_; ++c) t += z(i, c) * sres(c);
      x_(i) -= t;
    }
    info_ = 0;
    if (nact_ == 0) return kMagnitude;
  }
  return kMultipliers;
}

// Stage 10: the multiplier correction R v = s.
DualMethod::Stage DualMethod::multipliers() {
  for (int i = nact_; i >= 1; --i) {
    double t = sres(i);
    for (int j = i + 1; j <= nact_; ++j) t -= rr(i, j) * wv(j);
    wv(i) = quot(t, rr(i, i));
  }
  for (int p = 1; p <= nact_; ++p) u(p) += wv(p);
  return kMagnitude;
}

// Stage 11: magnitude of the terms of the objective at x; a sharp fall shows lost accuracy.
DualMethod::Stage DualMethod::magnitude() {
  double sum = 0.0;
  for (int i = 1; i <= n_; ++i) {
    if (!std::isfinite(x_(i))) broken_ = true;
    sum += std::fabs(x_(i)) * vfact_ * (std::fabs(grad_(i)) + std::fabs(g_(i, i) * x_(i)));
    if (!lql_ && sum >= 1.0e-30) {
      vfact_ = 1.0e-10 * vfact_;
      sum = 1.0e-10 * sum;
      xmag_ = 1.0e-10 * xmag_;
    }
  }
  for (int p = 1; p <= nact_; ++p)
    if (!std::isfinite(u(p))) broken_ = true;
  if (!std::isfinite(sum)) broken_ = true;
  xmag_ = std::max(xmag_, sum);
  sum_ = sum;
  if (after_add_) {
    after_add_ = false;
    return kAfterAdd;
  }
  return kRefineTrigger;
}

// Stage 13: an active inequality whose multiplier went negative is let go.
DualMethod::Stage DualMethod::drop_negative() {
  for (int p = 1; p <= nact_; ++p) {
    if (u(p) < 0.0 && iact_(p) > meq_) {
      remove(p, false);
      return kResiduals;
    }
  }
  return kMostViolated;
}

// Stages 14 to 17: the most violated candidate, convergence, progress of the objective and the
// iteration count.
DualMethod::Stage DualMethod::most_violated() {
  cvmax_ = 0.0;
  for (int k = 1; k <= m_; ++k) {
    if (!(marker(k) > 0.0)) continue;
    double rho = -b_(k);
    double tt = std::fabs(b_(k));
    for (int i = 1; i <= n_; ++i) {
      rho += a_(k, i) * x_(i);
      tt += std::fabs(x_(i) * a_(k, i));
    }
    double phi = -rho * marker(k);
    if (k <= meq_) phi = std::fabs(phi);
    if (phi > cvmax_) {
      const double tp = tt + std::fabs(rho);
      if (tp > tt && tt + kOnha * std::fabs(rho) > tp) {
        cvmax_ = phi;
        res_ = rho;
        knext_ = k;
      }
    }
  }
  for (int i = 1; i <= n_; ++i) {
    if (!(marker(m_ + i) > 0.0)) continue;
    double delta = xl_(i) - x_(i);
    int k = m_ + i;
    if (delta == 0.0) continue;
    if (delta < 0.0) {
      delta = x_(i) - xu_(i);
      k = mn_ + i;
    }
    if (delta > cvmax_) {
      cvmax_ = delta;
      res_ = -delta;
      knext_ = k;
    }
  }

  // Stage 15.
  info_ = 0;
  if (cvmax_ <= vsmall_) return kEndPass;

  // Stage 16: every few passes the objective must have grown by more than rounding.
  ++jfinc_;
  if (jfinc_ == 0) {
    for (int i = 1; i <= n_; ++i) xs(i) = x_(i);
  } else if (jfinc_ == kIfinc) {
    if (!lql_) {
      for (int j = 1; j <= n_; ++j) {
        double t = 0.0;
        for (int l = j; l <= n_; ++l) t += g_(j, l) * (xs(l) + x_(l));
        dd(j) = t;
      }
    }
    double fdiff = 0.0;
    double fdiffa = 0.0;
    for (int i = 1; i <= n_; ++i) {
      double tau = 2.0 * grad_(i);
      double taua = std::fabs(tau);
      if (lql_) {
        for (int j = 1; j <= n_; ++j) {
          const double term = g_(i, j) * (xs(j) + x_(j));
          tau += term;
          taua += std::fabs(term);
        }
      } else {
        for (int j = 1; j <= i; ++j) {
          const double term = g_(j, i) * dd(j);
          tau += term;
          taua += std::fabs(term);
        }
      }
      fdiff += tau * (x_(i) - xs(i));
      fdiffa += taua * std::fabs(x_(i) - xs(i));
    }
    info_ = 2;
    if (fdiffa + fdiff <= fdiffa || fdiffa + kOnha * fdiff <= fdiffa + fdiff) return kEndPass;
    jfinc_ = 0;
    info_ = 0;
    for (int i = 1; i <= n_; ++i) xs(i) = x_(i);
  }

  // Stage 17.
  ++iterc_;
  if (iterc_ > maxit_) {
    info_ = 1;
    return kReturn;
  }
  return kTransform;
}

// Stages 18 and 19: the new normal in the Z basis, compressed so that s(nact+1) carries all of its
// free part, and the test whether it depends on the active normals.
DualMethod::Stage DualMethod::transform() {
  if (knext_ <= m_) {
    for (int c = 1; c <= n_; ++c) {
      double t = 0.0;
      for (int i = 1; i <= n_; ++i) t += z(i, c) * a_(knext_, i);
      snew(c) = t;
    }
  } else {
    const bool lower = knext_ <= mn_;
    const int iv = lower ? knext_ - m_ : knext_ - mn_;
    for (int c = 1; c <= n_; ++c) snew(c) = lower ? z(iv, c) : -z(iv, c);
  }

  parnew_ = 0.0;
  if (nact_ == n_) return kDependent;
  rotate_new_normal(n_);
  if (nact_ == 0) return kStep;

  const int col = nact_ + 1;
  double ta = 0.0, tb = 0.0, tc = 0.0;
  for (int i = 1; i <= n_; ++i) {
    const double qz = normal(knext_, i) * z(i, col);
    ta += qz;
    tb += std::fabs(qz);
    tc += z(i, col) * z(i, col);
  }
  if (!(significant(tb, std::fabs(ta)) && tb > vsmall_)) return kDependent;
  double cp = std::sqrt(tc);
  if (knext_ <= m_) cp = cp / marker(knext_);
  if (significant(cp, std::fabs(ta))) return kStep;

  // Residual of the new normal after its best fit by the active normals.
  solve_r(nact_);
  for (int i = 1; i <= n_; ++i) {
    double ra = normal(knext_, i);
    double rb = std::fabs(ra);
    for (int p = 1; p <= nact_; ++p) {
      const double term = wv(p) * normal(iact_(p), i);
      ra -= term;
      rb += std::fabs(term);
    }
    if (knext_ <= m_ && !(ra > vsmall_)) continue;
    if (significant(rb, std::fabs(ra))) return kStep;
  }
  return kDependent;
}

// Stage 20: move along the free direction towards the new constraint, letting go of the first
// active inequality whose multiplier would turn negative; add the constraint when it holds.
DualMethod::Stage DualMethod::step() {
  const int col = nact_ + 1;
  const double sumy = snew(col);
  double stp = quot(-res_, sumy);
  parinc_ = quot(stp, sumy);
  kdrop_ = 0;
  if (nact_ > 0) {
    solve_r(nact_);
    choose_drop();
    if (kdrop_ != 0) {
      const double t = 1.0 - quot(ratio_, parinc_);
      if (t <= 0.0) {
        kdrop_ = 0;
      } else {
        stp = ratio_ * sumy;
        parinc_ = ratio_;
        res_ = t * res_;
      }
    }
  }
  for (int i = 1; i <= n_; ++i) x_(i) += stp * z(i, col);
  parnew_ += parinc_;
  if (nact_ > 0) update_multipliers();
  if (broken_) return kStep;
  if (kdrop_ != 0) {
    remove(kdrop_, true);
    rotate_new_normal(std::min(n_, nact_ + 2));
    return kStep;
  }
  ++nact_;
  u(nact_) = parnew_;
  iact_(nact_) = knext_;
  marker(knext_) = -marker(knext_);
  after_add_ = true;
  return kMagnitude;
}

// Stage 22: the new normal depends on the active ones; only an active inequality that gives way
// lets it in, otherwise the constraints are inconsistent.
DualMethod::Stage DualMethod::dependent() {
  solve_r(nact_);
  info_ = -knext_;
  choose_drop();
  if (kdrop_ == 0) return kEndPass;
  parinc_ = ratio_;
  parnew_ = ratio_;
  update_multipliers();
  remove(kdrop_, true);
  rotate_new_normal(std::min(n_, nact_ + 2));
  return kStep;
}

// Stage 24: the first apparent end is followed by one pass from refreshed residuals.
DualMethod::Stage DualMethod::end_pass() {
  ++itref_;
  jfinc_ = -1;
  if (itref_ == 1) return kResiduals;
  return kReturn;
}

void DualMethod::solve_r(int k) {
  for (int i = k; i >= 1; --i) {
    double t = snew(i);
    for (int j = i + 1; j <= k; ++j) t -= rr(i, j) * wv(j);
    wv(i) = quot(t, rr(i, i));
  }
}

// The active inequality that first reaches a zero multiplier as the new one grows.
void DualMethod::choose_drop() {
  kdrop_ = 0;
  double best = 0.0;
  for (int p = 1; p <= nact_; ++p) {
    if (iact_(p) <= meq_ || !(res_ * wv(p) < 0.0)) continue;
    const double r = quot(u(p), wv(p));
    if (kdrop_ == 0 || std::fabs(r) < best) {
      kdrop_ = p;
      ratio_ = r;
      best = std::fabs(r);
    }
  }
}

void DualMethod::update_multipliers() {
  for (int p = 1; p <= nact_; ++p) {
    u(p) = u(p) - parinc_ * wv(p);
    if (iact_(p) > meq_) u(p) = std::max(u(p), 0.0);
  }
}

// Plane rotations of Z's columns top..nact+2 that gather the free part of the new normal into
// s(nact+1).
void DualMethod::rotate_new_normal(int top) {
  for (int c = top; c >= nact_ + 2; --c) {
    const double s1 = snew(c - 1);
    const double s2 = snew(c);
    if (s2 == 0.0) continue;
    const double t = std::max(std::fabs(s1), std::fabs(s2));
    const double q1 = s1 / t;
    const double q2 = s2 / t;
    const double h = t * std::sqrt(q1 * q1 + q2 * q2);
    const double gam = s1 / h;
    const double sig = s2 / h;
    snew(c - 1) = h;
    for (int i = 1; i <= n_; ++i) {
      const double z1 = z(i, c - 1);
      const double z2 = z(i, c);
      z(i, c - 1) = gam * z1 + sig * z2;
      z(i, c) = gam * z2 - sig * z1;
    }
  }
}

// Takes the active constraint at position p out of the active set, restoring R to triangular form
// by rotations; with `carry` the transformed normal of the pending constraint moves along.
void DualMethod::remove(int p, bool carry) {
  const int k = iact_(p);
  marker(k) = -marker(k);
  const std::int64_t old_base = snew_base();
  for (int q = p; q < nact_; ++q) {
    const double r1 = rr(q, q + 1);
    const double r2 = rr(q + 1, q + 1);
    for (int i = 1; i < q; ++i) rr(i, q) = rr(i, q + 1);
    if (r2 == 0.0) {
      rr(q, q) = r1;
    } else {
      const double t = std::max(std::fabs(r1), std::fabs(r2));
      const double q1 = r1 / t;
      const double q2 = r2 / t;
      const double h = t * std::sqrt(q1 * q1 + q2 * q2);
      const double gam = r1 / h;
      const double sig = r2 / h;
      rr(q, q) = h;
      for (int c = q + 2; c <= nact_; ++c) {
        const double v1 = rr(q, c);
        const double v2 = rr(q + 1, c);
        rr(q, c) = gam * v1 + sig * v2;
        rr(q + 1, c) = gam * v2 - sig * v1;
      }
      if (carry) {
        const double v1 = w_(old_base + q);
        const double v2 = w_(old_base + q + 1);
        w_(old_base + q) = gam * v1 + sig * v2;
        w_(old_base + q + 1) = gam * v2 - sig * v1;
      }
      for (int i = 1; i <= n_; ++i) {
        const double z1 = z(i, q);
        const double z2 = z(i, q + 1);
        z(i, q) = gam * z1 + sig * z2;
        z(i, q + 1) = gam * z2 - sig * z1;
      }
    }
    iact_(q) = iact_(q + 1);
    u(q) = u(q + 1);
  }
  --nact_;
  if (carry) {
    const std::int64_t new_base = snew_base();
    for (int c = 1; c <= n_; ++c) w_(new_base + c) = w_(old_base + c);
  }
}

void DualMethod::restore_diagonal() {
  if (lql_ && diagonal_saved_)
    for (int i = 1; i <= n_; ++i) g_(i, i) = dd(i);
}

void DualMethod::run() {
  nact_ = 0;
  diag_ = 0.0;
  info_ = 0;
  if (!inputs_are_numbers()) {
    info_ = 2;
    return;
  }
  if (!setup()) return;
  if (lql_) {
    enlarge();
    factorise();
  } else {
    copy_factor();
  }
  if (!broken_) invert();

  Stage next = kStart;
  while (next != kReturn) {
    if (broken_) break;
    switch (next) {
      case kStart: next = start(); break;
      case kResiduals: next = residuals(); break;
      case kSatisfy: next = satisfy(); break;
      case kFree: next = free_step(); break;
      case kMultipliers: next = multipliers(); break;
      case kMagnitude: next = magnitude(); break;
      case kRefineTrigger: next = iflag_ == itref_ ? kResiduals : kDropNegative; break;
      case kDropNegative: next = drop_negative(); break;
      case kMostViolated: next = most_violated(); break;
      case kTransform: next = transform(); break;
      case kStep: next = step(); break;
      case kAfterAdd:
        if (sum_ < kXmagr * xmag_) next = kStart;
        else next = itref_ > 0 ? kResiduals : kMostViolated;
        break;
      case kDependent: next = dependent(); break;
      case kEndPass: next = end_pass(); break;
      case kReturn: break;
    }
  }
  if (broken_) info_ = 2;
  restore_diagonal();
}

}  // namespace

void ql0002(int n, int m, int meq, int mmax, int mn, int mnn, int nmax, bool lql,
            View<double, 2> a, View<double, 1> b, View<double, 1> grad, View<double, 2> g,
            View<double, 1> xl, View<double, 1> xu, View<double, 1> x, int& nact,
            View<int, 1> iact, int maxit, double vsmall, int& info, double& diag,
            View<double, 1> w, int lw) {
  (void)mmax;
  (void)mn;
  (void)mnn;
  (void)lw;
  DualMethod method(n, m, meq, nmax, lql, a, b, grad, g, xl, xu, x, nact, iact, maxit, vsmall, info,
                    diag, w);
  method.run();
}

}  // namespace zek
