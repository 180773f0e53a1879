/*
 * Finds where a function crosses zero without calling it: a call takes in one function value,
 * moves the search on and leaves the next point in x. Locals do not survive between calls, so
 * working values live in members and a resume tag says which branch the next fx belongs to. Limits
 * and tolerances must be stored by dstzr or dstinv before a call with status <= 0 starts a search.
 * InverseSearch probes both range ends and then the start value, widens its steps until the sign
 * changes, and relays the points its own ZeroSearch wants while that narrows the bracket.
 */
#include "numerics/inverse_search.hpp"

#include <algorithm>
#include <cmath>

#include "data_model/error.hpp"

namespace zek {

// ---------------------------------------------------------------------------------------------
// ZeroSearch

void ZeroSearch::dstzr(double xlo, double xhi, double abstol, double reltol) {
  xxlo_ = xlo;
  xxhi_ = xhi;
  abstol_ = abstol;
  reltol_ = reltol;
}

void ZeroSearch::dzror(int& status, double& x, double fx, double& xlo, double& xhi, bool& qleft,
                       bool& qhi) {
  if (status <= 0) {
    requests_.start();
    if (std::isnan(xxlo_) || std::isnan(xxhi_)) {
      x = std::isnan(xxlo_) ? xxlo_ : xxhi_;
      status = kSearchGaveUp;
      return;
    }
    xlo_ = xxlo_;
    xhi_ = xxhi_;
    b_ = xlo_;
    requests_.ask(status, x, b_, Resume::kLowerEnd);
    export_bracket(xlo, xhi);
    return;
  }
  if (requests_.resume() == Resume::kNone) fail("zero search resumed with no search under way");
  // Caught ahead of the switch because a NaN makes the sign comparisons below false and would pass
  // for a change of sign.
  if (std::isnan(fx)) {
    status = kSearchGaveUp;
    requests_.finish();
    export_bracket(xlo, xhi);
    return;
  }

  switch (requests_.resume()) {
    case Resume::kLowerEnd:
      // The lower end is held as b_ and the upper as a_, which iterate then copies into c_ as the
      // far end.
      fb_ = fx;
      xlo_ = xhi_;
      a_ = xlo_;
      requests_.ask(status, x, a_, Resume::kUpperEnd);
      break;
    case Resume::kUpperEnd:
      // Strict comparisons let a zero at either end count as a bracket. With f = -1 at the lower
      // end and -3 at the upper, qleft is true because the lower end is nearer to zero.
      if (fb_ < 0.0 && fx < 0.0) {
        status = kSearchFailed;
        qleft = fx < fb_;
        qhi = false;
        requests_.finish();
        break;
      }
      if (fb_ > 0.0 && fx > 0.0) {
        status = kSearchFailed;
        qleft = fx > fb_;
        qhi = true;
        requests_.finish();
        break;
      }
      fa_ = fx;
      first_ = true;
      iterate(status, x, true);
      break;
    case Resume::kStep:
      fb_ = fx;
      // Does the new point have the sign of c (a zero counting as either sign)? Asked of the
      // signs, not of the product fc*fb, which underflows to a zero of either sign when both
      // values are tiny (as tail probabilities near 1e-200 are) and would then answer yes.
      if ((fc_ <= 0.0 && fb_ <= 0.0) || (fc_ >= 0.0 && fb_ >= 0.0)) {
        // The previous iterate becomes the far end.
        iterate(status, x, true);
      } else {
        // Counts steps in a row that left c_ in place; a step to the midpoint resets the count.
        ext_ = w_ == mb_ ? 0 : ext_ + 1;
        iterate(status, x, false);
      }
      break;
    case Resume::kNone:
      break;
  }
  export_bracket(xlo, xhi);
}

void ZeroSearch::iterate(int& status, double& x, bool from_step5) {
  if (from_step5) {
    c_ = a_;
    fc_ = fa_;
    ext_ = 0;
  }
  // Make b the end with the smaller |f|.
  if (std::fabs(fc_) < std::fabs(fb_)) {
    // The displaced a_ is kept as the third interpolation point, unless it is c_ itself, which
    // survives as the new b_.
    if (c_ != a_) {
      d_ = a_;
      fd_ = fa_;
    }
    a_ = b_;
    fa_ = fb_;
    xlo_ = c_;
    b_ = xlo_;
    fb_ = fc_;
    c_ = a_;
    fc_ = fa_;
  }
  // Halved because mb_ is half the bracket: with |xlo_| = 100, reltol_ = 1e-8 and a tiny abstol_,
  // tol_ is 5e-7 and the search stops once b_ and c_ are within 1e-6.
  tol_ = 0.5 * std::max(abstol_, reltol_ * std::fabs(xlo_));
  m_ = (c_ + b_) * 0.5;
  mb_ = m_ - b_;
  if (std::fabs(mb_) <= tol_) {
    xhi_ = c_;
    const bool qrzero = (fc_ >= 0.0 && fb_ <= 0.0) || (fc_ < 0.0 && fb_ >= 0.0);
    status = qrzero ? kSearchDone : kSearchFailed;
    requests_.finish();
    return;
  }

  // Interpolation has kept the same far end too long, so bisect to guarantee that the bracket
  // halves.
  if (ext_ > 3) {
    w_ = mb_;
  } else {
    // Gives the smallest allowed step the direction from b_ towards c_.
    tol_ = mb_ < 0.0 ? -std::fabs(tol_) : std::fabs(tol_);
    p_ = (b_ - a_) * fb_;
    // No third point exists yet, so this is a plain secant step. For x*x - 4 on [1, 3], p_ = 6 and
    // q_ = 8 give a step of 0.75 from 1, short of the midpoint distance 1.
    if (first_) {
      q_ = fa_ - fb_;
      first_ = false;
    } else {
      // Interpolation through a, b and d; for a linear f it is the secant step.
      fdb_ = (fd_ - fb_) / (d_ - b_);
      fda_ = (fd_ - fa_) / (d_ - a_);
      p_ = fda_ * p_;
      q_ = fdb_ * fa_ - fda_ * fb_;
    }
    // With p_ non-negative, a step pointing away from c_ makes q_ * mb_ negative, fails both
    // comparisons below and ends as a bisection.
    if (p_ < 0.0) {
      p_ = -p_;
      q_ = -q_;
    }
    if (ext_ == 3) p_ = 2.0 * p_;
    if (p_ == 0.0 || p_ <= q_ * tol_) {
      w_ = tol_;
    } else if (p_ < mb_ * q_) {
      w_ = p_ / q_;
    } else {
      w_ = mb_;
    }
  }
  // Shifts the history before b_ moves, so that on resuming a_ is the previous iterate and fb_ can
  // take the new value.
  d_ = a_;
  fd_ = fa_;
  a_ = b_;
  fa_ = fb_;
  b_ = b_ + w_;
  xlo_ = b_;
  requests_.ask(status, x, b_, Resume::kStep);
}

// ---------------------------------------------------------------------------------------------
// InverseSearch

void InverseSearch::dstinv(double small, double big, double absstp, double relstp, double stpmul,
                           double abstol, double reltol) {
  small_ = small;
  big_ = big;
  absstp_ = absstp;
  relstp_ = relstp;
  stpmul_ = stpmul;
  abstol_ = abstol;
  reltol_ = reltol;
}

void InverseSearch::dinvr(int& status, double& x, double fx, bool& qleft, bool& qhi) {
  if (status <= 0) {
    requests_.start();
    // Tested before the range check, which a NaN would also fail, so that it ends as kSearchGaveUp
    // and not in fail().
    if (std::isnan(x) || std::isnan(small_) || std::isnan(big_)) {
      status = kSearchGaveUp;
      return;
    }
    if (!(small_ <= x && x <= big_)) fail(" SMALL, X, BIG not monotone in INVR");
    xsave_ = x;
    requests_.ask(status, x, small_, Resume::kSmall);
    return;
  }
  if (requests_.resume() == Resume::kNone) fail("inverse search resumed with no search under way");
  if (std::isnan(fx)) {
    status = kSearchGaveUp;
    requests_.finish();
    return;
  }

  switch (requests_.resume()) {
    case Resume::kSmall:
      fsmall_ = fx;
      requests_.ask(status, x, big_, Resume::kBig);
      return;
    case Resume::kBig: {
      fbig_ = fx;
      // The direction is judged from the two ends alone, and later sign tests rely on it; equal
      // values count as decreasing.
      qincr_ = fbig_ > fsmall_;
      // The flags, not x, tell which end is meant: x is big_ in all four cases. An increasing f
      // that is already positive at small_ gives qleft and qhi both true.
      const auto no_bracket = [&](bool left, bool high) {
        status = kSearchFailed;
        qleft = left;
        qhi = high;
        x = big_;
        requests_.finish();
      };
      if (qincr_) {
        if (fsmall_ > 0.0) return no_bracket(true, true);
        if (fbig_ < 0.0) return no_bracket(false, false);
      } else {
        if (fsmall_ < 0.0) return no_bracket(true, false);
        if (fbig_ > 0.0) return no_bracket(false, true);
      }
      step_ = std::max(absstp_, relstp_ * std::fabs(xsave_));
      requests_.ask(status, x, xsave_, Resume::kStart);
      return;
    }
    case Resume::kStart:
      yy_ = fx;
      if (yy_ == 0.0) {
        x = xsave_;
        status = kSearchDone;
        requests_.finish();
        return;
      }
      // The zero lies above the start when f still has to rise and is increasing, or has to fall
      // and is decreasing.
      qup_ = (qincr_ && yy_ < 0.0) || (!qincr_ && yy_ > 0.0);
      if (qup_) {
        xlb_ = xsave_;
        xub_ = std::min(xlb_ + step_, big_);
        requests_.ask(status, x, xub_, Resume::kStepUp);
      } else {
        xub_ = xsave_;
        xlb_ = std::max(xub_ - step_, small_);
        requests_.ask(status, x, xlb_, Resume::kStepDown);
      }
      return;
    case Resume::kStepUp:
      yy_ = fx;
      qbdd_ = (qincr_ && yy_ >= 0.0) || (!qincr_ && yy_ <= 0.0);
      qlim_ = xub_ >= big_;
      if (!qbdd_ && !qlim_) {
        // The bracket keeps only the latest stretch. From 5 with step 2.5 and factor 5 the probes
        // are 7.5, 20 and 82.5, so a sign change at the last leaves [20, 82.5].
        step_ = stpmul_ * step_;
        xlb_ = xub_;
        xub_ = std::min(xlb_ + step_, big_);
        requests_.ask(status, x, xub_, Resume::kStepUp);
        return;
      }
      if (qlim_ && !qbdd_) {
        status = kSearchFailed;
        qleft = false;
        qhi = !qincr_;
        x = big_;
        requests_.finish();
        return;
      }
      // The 0.0 is a placeholder that a starting dzror does not read; it asks for both bracket
      // ends afresh, and those evaluations count against the budget too.
      zero_step(status, x, 0.0, true);
      return;
    case Resume::kStepDown:
      yy_ = fx;
      qbdd_ = (qincr_ && yy_ <= 0.0) || (!qincr_ && yy_ >= 0.0);
      qlim_ = xlb_ <= small_;
      if (!qbdd_ && !qlim_) {
        step_ = stpmul_ * step_;
        xub_ = xlb_;
        xlb_ = std::max(xub_ - step_, small_);
        requests_.ask(status, x, xlb_, Resume::kStepDown);
        return;
      }
      if (qlim_ && !qbdd_) {
        status = kSearchFailed;
        qleft = true;
        qhi = qincr_;
        x = small_;
        requests_.finish();
        return;
      }
      zero_step(status, x, 0.0, true);
      return;
    case Resume::kZero:
      zero_step(status, x, fx, false);
      return;
    case Resume::kNone:
      return;
  }
}

// Runs the zero search on the bracket [xlb, xub], passing its requests on to the caller. Its
// failure is not passed on: the end with the smaller |f| is the answer either way.
void InverseSearch::zero_step(int& status, double& x, double fx, bool start) {
  if (start) zero_.dstzr(xlb_, xub_, abstol_, reltol_);
  int zstatus = start ? 0 : kSearchEvaluate;
  bool unused_left = false;
  bool unused_high = false;
  // Saved because dzror overwrites x, while ask must find the last requested point there in case
  // the budget is spent.
  const double last = x;
  zero_.dzror(zstatus, x, fx, xlo_, xhi_, unused_left, unused_high);
  if (zstatus == kSearchEvaluate) {
    const double point = x;
    x = last;
    requests_.ask(status, x, point, Resume::kZero);
    return;
  }
  requests_.finish();
  if (zstatus == kSearchGaveUp) {
    x = last;
    status = kSearchGaveUp;
    return;
  }
  // The last point tried may have become the far end through a swap in iterate, so the answer is
  // read from xlo_ and not from x.
  x = xlo_;
  status = kSearchDone;
}

}  // namespace zek
