#pragma once
// Bound-constrained minimisation of a smooth function with its analytic gradient and Hessian: a
// projected Newton method.
//
// Over n variables x it minimises f(x) subject to lower(i) <= x(i) <= upper(i). Each iteration
// holds the variables that sit on (or within a shrinking distance of) a bound that the gradient
// pushes them against, takes the Newton step of the free variables from their block of the
// Hessian, and searches along the projection of that step onto the box (the path P(x + t d),
// t = 1, then shorter, each point projected onto the box) until the objective falls enough. A
// free block that is not positive definite is shifted by a multiple of the (scaled) identity until
// it is; a Newton step along which no point is accepted is followed by a projected scaled
// gradient step. Near a minimum, where what a full step promises to gain is below the rounding of
// f (a thousand units in the last place of max(|f|, fscale)), f cannot tell a better point from a
// worse one: there the full step is accepted when it raises f by no more than that rounding and
// reduces the projected gradient.
//
// It stops at a first-order point of the box: every component of the projected gradient (the
// gradient, with a component dropped where the variable is on a bound and the gradient pushes it
// against that bound) is small relative to the objective, namely
//   |pg(i)| * max(|x(i)|, 1 / xscale(i)) / max(|f(x)|, fscale) <= gradient tolerance
// for every i. A variable on a bound with a bound multiplier of the wrong sign has a non-zero
// projected gradient, so a converged point has the multiplier signs right.
//
// The minimiser never prints and never ends the program; every outcome is an error state that
// the caller queries after the call (iercd, n1rty). Each object keeps the state of its own last
// call only, and every call starts by resetting it: two fits of one run with one object, or with
// two, never see each other's state.
#include <functional>
#include <type_traits>

#include "data_model/array.hpp"

namespace zek {

// f(x) into f. x(1..n) is the minimiser's copy of the point: what the routine writes into it is
// ignored.
using BcoahObjective = std::function<void(int n, View<double, 1> x, double& f)>;
// The gradient of f at x into g(1..n).
using BcoahGradient = std::function<void(int n, View<double, 1> x, View<double, 1> g)>;
// The matrix of second derivatives of f at x into h (ldh by n, ldh = n). Only the upper triangle
// (row <= column) is read; the other elements may be left alone.
using BcoahHessian = std::function<void(int n, View<double, 1> x, View<double, 2> h, int ldh)>;

// Error states (iercd). x and fvalue are the last accepted point and its objective unless said.
inline constexpr int kBcoahConverged = 0;  // the stopping test holds at x
// n below 1, a view shorter than n, ibtype not 0, a bound or start value that is not a number, a
// lower bound above its upper bound (or at +infinity, or an upper at -infinity), a scale factor
// that is not a positive finite number, an option out of range. x and fvalue are not written.
inline constexpr int kBcoahInvalidArgument = 1;
// The objective or gradient at the start point is not finite, or the Hessian there when a step is
// to be taken from it: x is the start point moved into the box, fvalue the objective there.
inline constexpr int kBcoahNotFinite = 2;
inline constexpr int kBcoahIterationLimit = 3;  // the iteration limit was reached first
// Neither the Newton step nor the gradient step gives an acceptable point before the step has
// shrunk below the step tolerance.
inline constexpr int kBcoahNoProgress = 4;
// No call has completed on this object: none was made yet, or a callback threw out of the last
// one (x then holds the last accepted point, if any was written).
inline constexpr int kBcoahNotRun = 5;

// Kinds of error state (n1rty(1)).
inline constexpr int kBcoahNoError = 0;     // converged
inline constexpr int kBcoahUnfinished = 1;  // x is a point of the descent, not shown a minimum
inline constexpr int kBcoahNoResult = 2;    // x holds no result of a minimisation

// Options. iparam and rparam have 7 elements each. iparam(1) = 0: every option takes its
// default, whatever the other elements hold. iparam(1) = 1: the elements below are read, and an
// element that is 0 still means its default. Elements not listed are not read.
// An element out of its range is an invalid argument.
//   iparam(2): iteration limit (accepted steps), positive; default kBcoahIterations.
//   rparam(1): gradient tolerance of the stopping test, positive; default
//              kBcoahGradientTolerance.
//   rparam(2): step tolerance: a search whose step has shrunk to a relative length
//              max_i |dx(i)| / max(|x(i)|, 1 / xscale(i)) at or below it gives up; positive;
//              default kBcoahStepTolerance.
//   rparam(3): sufficient-decrease fraction of the search, 0 < value < 0.5; default
//              kBcoahDecrease: a point is accepted when f falls by at least that fraction of
//              the decrease that the gradient predicts along the projected step.
inline constexpr int kBcoahOptions = 7;
inline constexpr int kBcoahIterations = 200;
inline constexpr double kBcoahGradientTolerance = 1.0e-10;
// The machine epsilon: a step is given up only when it no longer changes any variable beyond the
// rounding of its magnitude, since a tight gradient tolerance on a steep valley needs steps far
// below any coarser floor.
inline constexpr double kBcoahStepTolerance = 0x1.0p-52;
inline constexpr double kBcoahDecrease = 1.0e-4;

// What the last call did, for comparing the cost of minimisers: accepted steps, calls of each
// callback, and steps whose free block of the Hessian had to be shifted or replaced.
struct BcoahCounts {
  int iterations = 0;
  int objective = 0;
  int gradient = 0;
  int hessian = 0;
  int modified = 0;
};

class BoundNewton {
 public:
  // Minimises fcn within xlb..xub from xguess.
  //
  // n: number of variables, >= 1. xguess(1..n): start values; one outside its bounds is moved
  //   onto the nearest bound. ibtype: 0, each variable has its own bounds xlb(i) and xub(i)
  //   (-infinity and +infinity leave a side open; equal bounds fix a variable); no other value
  //   is accepted. xscale(1..n): positive scale factors of the variables (1 / their typical
  //   magnitude); fscale: a positive typical magnitude of f at the minimum. Both enter only the
  //   stopping tests and the metric of the gradient steps: the Newton step does not depend on
  //   them. iparam, rparam: options (above). x(1..n): the solution out; fvalue: f there.
  //   xguess and x may be the same view.
  //
  // Evaluations: f and the gradient once at the start and once at every accepted point, the
  // Hessian once at every point from which a step is taken (not at the solution); f (and, where
  // the objective cannot resolve the step, the gradient) at the trial points of the search.
  //
  // A trial point where f or the gradient is not finite counts as a failed trial, and the search
  // shortens the step: the minimiser chose that point, and the function need not be defined
  // everywhere in the box. So does a trial point where a callback throws an exception of type
  // Undefined (none when void), the type by which the caller's routines report a point where the
  // function's terms overflow. At an accepted point where the Hessian is not finite or throws
  // Undefined, the step taken from it is a gradient step. At the start point, which the caller
  // chose, nothing is caught: a non-finite value is the error state kBcoahNotFinite and every
  // exception leaves the call (state kBcoahNotRun). Exceptions of other types leave the call from
  // any point.
  template <class Undefined = void>
  void dbcoah(const BcoahObjective& fcn, const BcoahGradient& grad, const BcoahHessian& hess, int n,
              View<double, 1> xguess, int ibtype, View<double, 1> xlb, View<double, 1> xub,
              View<double, 1> xscale, double fscale, View<int, 1> iparam, View<double, 1> rparam,
              View<double, 1> x, double& fvalue) {
    const chosen_point_guard guard = [](const std::function<void()>& evaluate) {
      if constexpr (std::is_void_v<Undefined>) {
        evaluate();
        return true;
      } else {
        try {
          evaluate();
          return true;
        } catch (const Undefined&) {
          return false;
        }
      }
    };
    minimise(fcn, grad, hess, n, xguess, ibtype, xlb, xub, xscale, fscale, iparam, rparam, x,
             fvalue, guard);
  }

  // The error state of the last call (kBcoah... above).
  int iercd() const { return iercd_; }
  // level 1: the kind of that error state (kBcoahNoError, kBcoahUnfinished, kBcoahNoResult). No
  // other level is kept: asking for one is an error of the run.
  int n1rty(int level) const;
  // The counts of the last call (of the current one while it runs).
  const BcoahCounts& counts() const { return counts_; }

 private:
  // Runs one evaluation at a point that the minimiser chose; false when it threw Undefined.
  using chosen_point_guard = std::function<bool(const std::function<void()>&)>;
  void minimise(const BcoahObjective& fcn, const BcoahGradient& grad, const BcoahHessian& hess,
                int n, View<double, 1> xguess, int ibtype, View<double, 1> xlb, View<double, 1> xub,
                View<double, 1> xscale, double fscale, View<int, 1> iparam, View<double, 1> rparam,
                View<double, 1> x, double& fvalue, const chosen_point_guard& guard);

  int iercd_ = kBcoahNotRun;
  BcoahCounts counts_;
};

}  // namespace zek
