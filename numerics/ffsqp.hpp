#pragma once
// Feasible sequential quadratic programming for minimax problems.
//
// Over nparam variables x it minimises the largest of nf smooth objectives f_i (or of their
// absolute values) subject to bounds bl <= x <= bu, nineqn nonlinear and nineq - nineqn linear
// inequalities g_j(x) <= 0, and neqn nonlinear and neq - neqn linear equalities g_j(x) = 0.
// Constraint j is numbered: 1..nineqn nonlinear inequalities, then the linear inequalities up to
// nineq, then the nonlinear equalities nineq+1..nineq+neqn, then the linear equalities.
//
// Once a point satisfies the bounds, the linear constraints and the nonlinear inequalities, every
// later iterate does too; a start that violates a bound or a linear constraint is first moved to
// the nearest point that satisfies them, and one that violates a nonlinear inequality is made
// feasible by a first pass that minimises the largest of those constraints.
//
// Every call keeps its working state in a state object of its own; only the settings record below
// is shared with the caller, who may keep one for a whole program.
#include <functional>
#include <ostream>

#include "data_model/array.hpp"

namespace zek {

// Optional stopping tests of the main pass (a value of zero or below switches a test off; objrep
// at 0 still stops when the objective is exactly 0 before and after a step), and the new-point
// flag: the optimizer sets `xisnew` true whenever it is about to hand a user routine a point that
// differs from the previous one and never sets it back, so the caller's routines may clear it to
// note that they have seen the current point.
struct FsqpSettings {
  double objeps = -1.0;  // absolute change of the largest objective over one iteration
  double objrep = -1.0;  // the same change relative to the magnitude of the old value
  double glgeps = -1.0;  // norm of H*d0, the Kuhn-Tucker vector, when positive
  bool xisnew = false;
};

// f_j(x) (objective j = 1..nf) or g_j(x) (constraint j) into `value`. x has nparam elements and
// must be left unchanged. A value that is not a number ends the run, with one exception: an
// objective of +infinity at a trial point of the arc search, which the search chose, fails that
// trial and shortens the step (an objective need not be finite everywhere within the bounds).
using FsqpFunction = std::function<void(int nparam, int j, View<double, 1> x, double& value)>;
// The gradient of objective or constraint j at x into grad(1..nparam). It is asked for only at a
// point where the optimizer has just evaluated the function.
using FsqpGradient =
    std::function<void(int nparam, int j, View<double, 1> x, View<double, 1> grad)>;

struct FsqpFunctions {
  FsqpFunction obj;
  FsqpFunction constr;    // may stay empty when there are no constraints
  FsqpGradient gradob;    // empty: forward differences of obj
  FsqpGradient gradcn;    // empty: forward differences of constr
};

// Termination codes (`inform`).
inline constexpr int kFsqpNormal = 0;
inline constexpr int kFsqpNoLinearFeasible = 1;     // no point meets the bounds and linear constraints
inline constexpr int kFsqpNoNonlinearFeasible = 2;  // nor the nonlinear inequalities
inline constexpr int kFsqpMaxIterations = 3;
inline constexpr int kFsqpStepTooSmall = 4;
inline constexpr int kFsqpQpFailedD0 = 5;
inline constexpr int kFsqpQpFailedD1 = 6;
inline constexpr int kFsqpBadInput = 7;             // input test failed or workspace too small
inline constexpr int kFsqpIterateUnchanged = 8;
inline constexpr int kFsqpPenaltyTooLarge = 9;

// Runs one optimisation and returns `inform`.
//
// mode: three digits CBA. C = 1 or 2 orders the tests of the arc search (objectives first after an
//   objective failed, or constraints first); B = 1 nonmonotone arc search; A = 1 minimises the
//   largest |f_i|. A mode of 200 or more is reduced by 100 in the caller's variable.
// iprint: last digit the print level 0..3, the rest a print span (report every span iterations).
// miter: iteration limit. bigbnd: magnitude that stands for an infinite bound. eps: stopping
//   tolerance on the norm of the SQP direction. epseqn: tolerance on the nonlinear equality
//   violation. udelta: smallest finite-difference perturbation.
// bl, bu (nparam): bounds, clipped to +-bigbnd in the caller's arrays. x (nparam): start point in,
//   last iterate out. f (nf): objective values at the last iterate. g (nineq + neq): constraint
//   values at the last iterate.
// iw (iwsize), w (nwsize): workspace; on return w begins with the multipliers: w(i) of the bounds
//   of x(i) (negative for an active lower bound), w(nparam + k) of the k-th constraint in the order
//   nonlinear inequalities, nonlinear equalities, linear inequalities, linear equalities, and
//   w(nparam + nineq + neq + i) of objective i (exactly 1.0 when nf = 1).
// io: the optimizer's output channel.
int ffsqp(int nparam, int nf, int nineqn, int nineq, int neqn, int neq, int& mode, int iprint,
          int miter, double bigbnd, double eps, double epseqn, double udelta,
          View<double, 1> bl, View<double, 1> bu, View<double, 1> x, View<double, 1> f,
          View<double, 1> g, View<int, 1> iw, int iwsize, View<double, 1> w, int nwsize,
          const FsqpFunctions& functions, std::ostream& io, FsqpSettings& settings);

// The same with the settings at their defaults.
int ffsqp(int nparam, int nf, int nineqn, int nineq, int neqn, int neq, int& mode, int iprint,
          int miter, double bigbnd, double eps, double epseqn, double udelta,
          View<double, 1> bl, View<double, 1> bu, View<double, 1> x, View<double, 1> f,
          View<double, 1> g, View<int, 1> iw, int iwsize, View<double, 1> w, int nwsize,
          const FsqpFunctions& functions, std::ostream& io);

// Workspace that always suffices for one objective, no constraints and mode 100.
inline int ffsqp_iwsize_bounds_only(int nparam) { return 6 * nparam + 45; }
inline int ffsqp_nwsize_bounds_only(int nparam) { return 4 * nparam * nparam + 34 * nparam + 171; }

}  // namespace zek
