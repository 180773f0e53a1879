#pragma once
// Root finders driven by reverse communication: they never call the function whose zero they
// seek. A call returns with status kSearchEvaluate and a point x; the caller evaluates the
// function there, passes the value as fx and calls again, until a final status comes back.
//
// Each search object holds the working values of one search between its calls; a caller that
// needs two searches at once uses two objects.
//
//   ZeroSearch    (dstzr, dzror): Bus and Dekker's Algorithm R inside a bracket.
//   InverseSearch (dstinv, dinvr): for a monotone function on [small, big], steps out from a start
//                 value until the zero is bracketed, then runs a ZeroSearch on the bracket.

namespace zek {

// Values of `status`. On entry: <= 0 starts a new search, kSearchEvaluate delivers fx.
inline constexpr int kSearchEvaluate = 1;  // out: evaluate the function at x and call again
inline constexpr int kSearchDone = 0;      // out: x is the answer
inline constexpr int kSearchFailed = -1;   // out: the function has no zero the search can bracket
// out: the search gave up: it reached kSearchMaxEvaluations, or met a NaN argument or function
// value. x holds the last point asked for (or the NaN argument).
inline constexpr int kSearchGaveUp = -2;

// Bound on the function values one search asks for. The chi-square inversions, whose steps grow
// fivefold from 5 up to 1e300 and whose bracket narrows to a relative 1e-8 (absolute 1e-50 near
// 0), need at most about 850 over their whole range; a search that needs more is not
// converging (a step that no longer changes x, a tolerance of 0).
inline constexpr int kSearchMaxEvaluations = 2000;

namespace detail {
// What both searches keep of their conversation with the caller: every function value is asked
// for through here, so one budget of evaluations covers a whole search, and where to resume.
template <class Resume>
class evaluation_requests {
 public:
  void start() {
    count_ = 0;
    resume_ = Resume::kNone;
  }
  // Asks for f(point), resuming at `at`; when the budget is spent, gives up instead and leaves x
  // at the last point asked for.
  void ask(int& status, double& x, double point, Resume at) {
    if (count_ >= kSearchMaxEvaluations) {
      status = kSearchGaveUp;
      resume_ = Resume::kNone;
      return;
    }
    ++count_;
    x = point;
    status = kSearchEvaluate;
    resume_ = at;
  }
  void finish() { resume_ = Resume::kNone; }
  Resume resume() const { return resume_; }
  int count() const { return count_; }

 private:
  int count_ = 0;
  Resume resume_ = Resume::kNone;
};
}  // namespace detail

class ZeroSearch {
 public:
  // Stores the bracket and the tolerances of the next search.
  void dstzr(double xlo, double xhi, double abstol, double reltol);

  // One step. Final outcomes: kSearchDone when f changes sign between xlo and xhi and
  // |xhi - xlo| <= max(abstol, reltol*|xlo|), xlo being the end with the smaller |f|;
  // kSearchFailed when f has the same sign at both ends, either found at the start (qleft and
  // qhi are then set: qhi true when f is positive there) or at the end (flags untouched);
  // kSearchGaveUp as above.
  void dzror(int& status, double& x, double fx, double& xlo, double& xhi, bool& qleft, bool& qhi);

  int evaluations() const { return requests_.count(); }

 private:
  enum class Resume { kNone, kLowerEnd, kUpperEnd, kStep };

  void export_bracket(double& xlo, double& xhi) const {
    xlo = xlo_;
    xhi = xhi_;
  }
  // Steps 5 to 14 of the algorithm; returns when a value is needed or the search ends.
  void iterate(int& status, double& x, bool from_step5);

  double xxlo_ = 0.0, xxhi_ = 0.0, abstol_ = 0.0, reltol_ = 0.0;
  double a_ = 0.0, b_ = 0.0, c_ = 0.0, d_ = 0.0;
  double fa_ = 0.0, fb_ = 0.0, fc_ = 0.0, fd_ = 0.0;
  double fda_ = 0.0, fdb_ = 0.0, m_ = 0.0, mb_ = 0.0, p_ = 0.0, q_ = 0.0, tol_ = 0.0, w_ = 0.0;
  double xlo_ = 0.0, xhi_ = 0.0;
  int ext_ = 0;
  bool first_ = false;
  detail::evaluation_requests<Resume> requests_;
};

class InverseSearch {
 public:
  // Stores the search range [small, big], the initial step max(absstp, relstp*|x|), the factor
  // by which the step grows, and the tolerances of the final zero search.
  void dstinv(double small, double big, double absstp, double relstp, double stpmul,
              double abstol, double reltol);

  // One step. x is the start value on the first call. Final outcomes: kSearchDone with x a zero
  // of f to the tolerance; kSearchFailed when f has no zero in [small, big] that can be
  // bracketed, qleft telling whether the search ended at small (true) or big, and qhi whether f
  // is above 0 there; kSearchGaveUp as above. A start value outside [small, big] is a fault of
  // the caller and ends the run (RunError).
  void dinvr(int& status, double& x, double fx, bool& qleft, bool& qhi);

  int evaluations() const { return requests_.count(); }

 private:
  enum class Resume { kNone, kSmall, kBig, kStart, kStepUp, kStepDown, kZero };

  void step_up(int& status, double& x, bool& qleft, bool& qhi, bool first);
  void step_down(int& status, double& x, bool& qleft, bool& qhi, bool first);
  void zero_step(int& status, double& x, double fx, bool start);

  double small_ = 0.0, big_ = 0.0, absstp_ = 0.0, relstp_ = 0.0, stpmul_ = 0.0;
  double abstol_ = 0.0, reltol_ = 0.0;
  double xsave_ = 0.0, fsmall_ = 0.0, fbig_ = 0.0, step_ = 0.0, yy_ = 0.0;
  double xlb_ = 0.0, xub_ = 0.0, xlo_ = 0.0, xhi_ = 0.0;
  bool qincr_ = false, qbdd_ = false, qlim_ = false, qup_ = false;
  detail::evaluation_requests<Resume> requests_;
  ZeroSearch zero_;
};

}  // namespace zek
