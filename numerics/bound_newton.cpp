#include "numerics/bound_newton.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "data_model/error.hpp"
#include "numerics/cholesky.hpp"

namespace zek {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Largest scaled distance from a bound at which a variable that the gradient pushes against it is
// held there; the distance shrinks with the projected gradient, so that near a solution only the
// variables on their bounds are held.
constexpr double kHoldingWidth = 1.0e-3;
// Changes of the objective below this fraction of its magnitude are taken for rounding.
constexpr double kRoundingLevel = 1.0e3 * kEpsilon;
// Shifts of the free block of the Hessian tried before the step falls back to the gradient.
constexpr int kMaxShifts = 64;
// Shortenings of one search. The step tolerance ends a search long before, unless the direction
// holds a value that is not a number.
constexpr int kMaxShortenings = 200;

struct bound_options {
  int max_iterations = kBcoahIterations;
  double gradient_tolerance = kBcoahGradientTolerance;
  double step_tolerance = kBcoahStepTolerance;
  double decrease = kBcoahDecrease;
};

// Runs one evaluation at a point that the minimiser chose; false when the point is undefined.
using chosen_point_guard = std::function<bool(const std::function<void()>&)>;

// The call's arguments once checked, and the options in force.
struct bound_problem {
  int n = 0;
  Array<double, 1> lower{"xlb"}, upper{"xub"}, scale{"xscale"};
  double fscale = 1.0;
  bound_options options;

  double project(int i, double v) const { return std::min(std::max(v, lower(i)), upper(i)); }
};

bool covers(const View<double, 1>& a, int n) {
  return a.lower() == 1 && a.upper() >= n;
}

// A real option: its default when 0, otherwise the value if `valid` accepts it.
std::optional<double> real_option(double value, double fallback, bool valid) {
  if (value == 0.0) return fallback;
  if (!valid) return std::nullopt;
  return value;
}

// The options in force, or nothing when one is out of range.
std::optional<bound_options> read_options(View<int, 1> iparam, View<double, 1> rparam) {
  if (iparam.lower() != 1 || iparam.upper() < kBcoahOptions) return std::nullopt;
  if (rparam.lower() != 1 || rparam.upper() < kBcoahOptions) return std::nullopt;
  bound_options o;
  if (iparam(1) == 0) return o;
  if (iparam(1) != 1 || iparam(2) < 0) return std::nullopt;
  if (iparam(2) > 0) o.max_iterations = iparam(2);
  const double gtol = rparam(1), stol = rparam(2), sigma = rparam(3);
  const auto g = real_option(gtol, kBcoahGradientTolerance, gtol > 0.0 && std::isfinite(gtol));
  const auto s = real_option(stol, kBcoahStepTolerance, stol > 0.0 && std::isfinite(stol));
  const auto d = real_option(sigma, kBcoahDecrease, sigma > 0.0 && sigma < 0.5);
  if (!g || !s || !d) return std::nullopt;
  o.gradient_tolerance = *g;
  o.step_tolerance = *s;
  o.decrease = *d;
  return o;
}

// The problem, or nothing when an argument is invalid.
std::optional<bound_problem> read_problem(int n, View<double, 1> xguess, int ibtype,
                                          View<double, 1> xlb, View<double, 1> xub,
                                          View<double, 1> xscale, double fscale,
                                          View<int, 1> iparam, View<double, 1> rparam,
                                          View<double, 1> x) {
  if (n < 1 || ibtype != 0) return std::nullopt;
  for (const auto* a : {&xguess, &xlb, &xub, &xscale, &x})
    if (!covers(*a, n)) return std::nullopt;
  if (!(fscale > 0.0) || !std::isfinite(fscale)) return std::nullopt;
  const auto options = read_options(iparam, rparam);
  if (!options) return std::nullopt;
  bound_problem p;
  p.n = n;
  p.fscale = fscale;
  p.options = *options;
  p.lower.allocate(n);
  p.upper.allocate(n);
  p.scale.allocate(n);
  for (int i = 1; i <= n; ++i) {
    const double lo = xlb(i), up = xub(i), s = xscale(i);
    // A comparison with a NaN is false: every test below is written to fail on one.
    if (!(lo <= up) || lo == kInfinity || up == -kInfinity) return std::nullopt;
    if (!(s > 0.0) || !std::isfinite(s) || std::isnan(xguess(i))) return std::nullopt;
    p.lower(i) = lo;
    p.upper(i) = up;
    p.scale(i) = s;
  }
  return p;
}

// A point with its objective, gradient and Hessian (upper triangle).
struct point {
  explicit point(int n) {
    x.allocate(n);
    g.allocate(n);
    h.allocate(n, n);
  }
  Array<double, 1> x{"x"}, g{"gradient"};
  Array<double, 2> h{"hessian"};
  double f = 0.0;
};

bool finite_gradient(const point& p, int n) {
  for (int i = 1; i <= n; ++i)
    if (!std::isfinite(p.g(i))) return false;
  return true;
}

bool finite_hessian(const point& p, int n) {
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= j; ++i)
      if (!std::isfinite(p.h(i, j))) return false;
  return true;
}

// The caller's routines, each handed a fresh copy of the point and counted.
class evaluator {
 public:
  evaluator(const BcoahObjective& fcn, const BcoahGradient& grad, const BcoahHessian& hess, int n,
            BcoahCounts& counts)
      : fcn_(fcn), grad_(grad), hess_(hess), n_(n), counts_(counts) {
    arg_.allocate(n);
  }
  void objective(point& p) {
    load(p);
    ++counts_.objective;
    p.f = 0.0;
    fcn_(n_, arg_.view(), p.f);
  }
  void gradient(point& p) {
    load(p);
    ++counts_.gradient;
    p.g.fill(0.0);
    grad_(n_, arg_.view(), p.g.view());
  }
  void hessian(point& p) {
    load(p);
    ++counts_.hessian;
    p.h.fill(0.0);
    hess_(n_, arg_.view(), p.h.view(), n_);
  }

 private:
  void load(const point& p) {
    for (int i = 1; i <= n_; ++i) arg_(i) = p.x(i);
  }
  const BcoahObjective& fcn_;
  const BcoahGradient& grad_;
  const BcoahHessian& hess_;
  int n_;
  BcoahCounts& counts_;
  Array<double, 1> arg_{"x"};
};

// The largest relative component of the projected gradient: the stopping test's measure, zero
// exactly at a first-order point of the box.
double stationarity(const bound_problem& p, const point& c) {
  const double fsize = std::max(std::fabs(c.f), p.fscale);
  double worst = 0.0;
  for (int i = 1; i <= p.n; ++i) {
    double gi = c.g(i);
    if (c.x(i) == p.lower(i) && gi > 0.0) gi = 0.0;
    if (c.x(i) == p.upper(i) && gi < 0.0) gi = 0.0;
    const double size = std::max(std::fabs(c.x(i)), 1.0 / p.scale(i));
    worst = std::max(worst, std::fabs(gi) * size / fsize);
  }
  return worst;
}

// How a variable takes part in a step.
enum class role { free, held, kept };  // Newton step / diagonal step onto its bound / no move

// Variables fixed by equal bounds are kept. A variable that the gradient pushes against a bound
// within a scaled distance that shrinks with the projected gradient step is held: it takes a
// diagonal step towards the bound, and does not enter the Newton system, whose step would
// otherwise be spoilt by a variable that the projection stops.
Array<role, 1> initial_roles(const bound_problem& p, const point& c) {
  double width = 0.0;
  for (int i = 1; i <= p.n; ++i) {
    const double s = p.scale(i);
    const double moved = c.x(i) - p.project(i, c.x(i) - c.g(i) / (s * s));
    width = std::max(width, s * std::fabs(moved));
  }
  width = std::min(width, kHoldingWidth);
  Array<role, 1> r("role");
  r.allocate(p.n);
  for (int i = 1; i <= p.n; ++i) {
    const double s = p.scale(i);
    if (p.lower(i) == p.upper(i)) {
      r(i) = role::kept;
    } else if ((s * (c.x(i) - p.lower(i)) <= width && c.g(i) > 0.0) ||
               (s * (p.upper(i) - c.x(i)) <= width && c.g(i) < 0.0)) {
      r(i) = role::held;
    } else {
      r(i) = role::free;
    }
  }
  return r;
}

// The Newton step of the free variables into d, in the scaled variables y = xscale x:
// (M + tau I) dy = -D^-1 g with M = D^-1 H D^-1, tau = 0 when M is positive definite, otherwise the
// first of a doubling sequence of shifts that makes it so. Returns false (with d the scaled
// gradient step) when no shift does, true otherwise; `shifted` tells whether tau > 0.
bool free_newton_step(const bound_problem& p, const point& c, const Array<role, 1>& r,
                      Array<double, 1>& d, bool& shifted) {
  Array<int, 1> index("free_variable");
  index.allocate(p.n);
  int k = 0;
  for (int i = 1; i <= p.n; ++i)
    if (r(i) == role::free) index(++k) = i;
  shifted = false;
  if (k == 0) return true;

  Array<double, 2> m("free_hessian"), l("free_factor");
  m.allocate(k, k);
  l.allocate(k, k);
  double size = 0.0, smallest_diagonal = kInfinity;
  for (int b = 1; b <= k; ++b)
    for (int a = 1; a <= k; ++a) {
      const int i = std::min(index(a), index(b)), j = std::max(index(a), index(b));
      m(a, b) = c.h(i, j) / (p.scale(i) * p.scale(j));
      size = std::max(size, std::fabs(m(a, b)));
      if (a == b) smallest_diagonal = std::min(smallest_diagonal, m(a, a));
    }
  const double base_shift = size > 0.0 ? 1.0e-3 * size : 1.0;
  double tau = smallest_diagonal > 0.0 ? 0.0 : base_shift - smallest_diagonal;
  Array<double, 1> y("free_step");
  y.allocate(k);
  for (int attempt = 0; attempt < kMaxShifts; ++attempt) {
    l.copy_from(m);
    for (int a = 1; a <= k; ++a) l(a, a) = m(a, a) + tau;
    // A pivot not positive beyond rounding, relative to the largest element, is not positive.
    if (cholesky_factor(l, k, kEpsilon * (size + tau))) {
      for (int a = 1; a <= k; ++a) y(a) = -c.g(index(a)) / p.scale(index(a));
      cholesky_solve(l, k, y);
      for (int a = 1; a <= k; ++a) d(index(a)) = y(a) / p.scale(index(a));
      shifted = tau > 0.0;
      return true;
    }
    tau = std::max(2.0 * tau, base_shift);
  }
  for (int a = 1; a <= k; ++a) {
    const double s = p.scale(index(a));
    d(index(a)) = -c.g(index(a)) / (s * s);
  }
  shifted = true;
  return false;
}

struct search_direction {
  Array<double, 1> d{"direction"};
  bool modified = false;  // the free block was shifted or replaced by the gradient
};

// The projected Newton direction. A free variable on a bound whose Newton step leaves the box is
// kept on the bound and the Newton step of the others taken again, so that the step is the Newton
// step of the face that the projection keeps; at a minimiser of that face the step of a variable
// whose multiplier has the wrong sign points into the box, so it is freed again.
search_direction newton_direction(const bound_problem& p, const point& c) {
  search_direction s;
  s.d.allocate(p.n);
  Array<role, 1> r = initial_roles(p, c);
  for (int round = 0; round <= p.n; ++round) {
    s.d.fill(0.0);
    bool shifted = false;
    const bool newton = free_newton_step(p, c, r, s.d, shifted);
    s.modified = shifted || !newton;
    bool changed = false;
    for (int i = 1; i <= p.n; ++i)
      if (r(i) == role::free &&
          ((c.x(i) == p.lower(i) && s.d(i) < 0.0) || (c.x(i) == p.upper(i) && s.d(i) > 0.0))) {
        r(i) = role::kept;
        changed = true;
      }
    if (!changed) break;
  }
  for (int i = 1; i <= p.n; ++i) {
    if (r(i) == role::kept) s.d(i) = 0.0;
    if (r(i) != role::held) continue;
    const double hii = c.h(i, i), si = p.scale(i);
    s.d(i) = hii > 0.0 ? -c.g(i) / hii : -c.g(i) / (si * si);
  }
  return s;
}

// The scaled steepest-descent direction of every variable that is not fixed.
search_direction gradient_direction(const bound_problem& p, const point& c) {
  search_direction s;
  s.d.allocate(p.n);
  for (int i = 1; i <= p.n; ++i) {
    const double si = p.scale(i);
    if (p.lower(i) < p.upper(i)) s.d(i) = -c.g(i) / (si * si);
  }
  s.modified = true;
  return s;
}

// Backtracking along the projection arc P(x + t d) from t = 1. On success `trial` holds the
// accepted point with its objective and gradient, both finite.
class arc_search {
 public:
  arc_search(const bound_problem& p, evaluator& ev, const chosen_point_guard& guard)
      : p_(p), ev_(ev), guard_(guard) {}

  bool run(const point& c, const search_direction& s, point& trial) {
    const double noise = kRoundingLevel * std::max(std::fabs(c.f), p_.fscale);
    const double measure = stationarity(p_, c);
    double t = 1.0;
    for (int shortening = 0; shortening <= kMaxShortenings; ++shortening) {
      const bool full = shortening == 0;
      double slope = 0.0, step = 0.0;
      bool finite = true;
      for (int i = 1; i <= p_.n; ++i) {
        trial.x(i) = p_.project(i, c.x(i) + t * s.d(i));
        const double dx = trial.x(i) - c.x(i);
        finite = finite && std::isfinite(trial.x(i));
        slope += c.g(i) * dx;
        step = std::max(step, std::fabs(dx) / std::max(std::fabs(c.x(i)), 1.0 / p_.scale(i)));
      }
      if (!finite) {
        t *= 0.1;
        continue;
      }
      if (!(step > p_.options.step_tolerance)) return false;
      // Where the projection bends the arc away from descent, a shorter step keeps closer to d.
      if (!(slope < 0.0)) {
        t *= 0.5;
        continue;
      }
      if (!evaluate(trial, &evaluator::objective) || !std::isfinite(trial.f)) {
        t *= 0.1;
        continue;
      }
      bool accepted = trial.f <= c.f + p_.options.decrease * slope;
      bool gradient_known = false;
      // Near a minimum the objective cannot resolve what a full step gains, while the gradient
      // still measures the progress: there a full step that does not raise the objective beyond
      // rounding is accepted when it reduces the projected gradient.
      if (!accepted && full && -slope <= noise && trial.f <= c.f + noise) {
        if (!evaluate(trial, &evaluator::gradient) || !finite_gradient(trial, p_.n)) {
          t *= 0.1;
          continue;
        }
        gradient_known = true;
        accepted = stationarity(p_, trial) < measure;
      }
      if (accepted) {
        if (gradient_known ||
            (evaluate(trial, &evaluator::gradient) && finite_gradient(trial, p_.n)))
          return true;
        t *= 0.1;
        continue;
      }
      // The minimiser of the quadratic through f, the slope and the trial value, kept within a
      // tenth and a half of the step.
      const double curvature = trial.f - c.f - slope;
      const double interpolated = curvature > 0.0 ? -slope * t / (2.0 * curvature) : 0.5 * t;
      t = std::min(std::max(interpolated, 0.1 * t), 0.5 * t);
    }
    return false;
  }

 private:
  bool evaluate(point& at, void (evaluator::*routine)(point&)) {
    return guard_([&] { (ev_.*routine)(at); });
  }
  const bound_problem& p_;
  evaluator& ev_;
  const chosen_point_guard& guard_;
};

void write_point(const point& c, int n, View<double, 1> x, double& fvalue) {
  for (int i = 1; i <= n; ++i) x(i) = c.x(i);
  fvalue = c.f;
}

// Steps from the start point `current` until the stopping test holds or the iteration limit or
// a failed search ends the descent; returns the error state. Every accepted point is written to x
// and fvalue as it is reached.
int descend(const bound_problem& p, evaluator& ev, const chosen_point_guard& guard, point& current,
            View<double, 1> x, double& fvalue, BcoahCounts& counts) {
  point trial(p.n);
  arc_search search(p, ev, guard);
  for (;;) {
    if (stationarity(p, current) <= p.options.gradient_tolerance) return kBcoahConverged;
    if (counts.iterations >= p.options.max_iterations) return kBcoahIterationLimit;
    // The Hessian only where a step is taken: the caller's fit evaluates its own at the solution.
    // At the start it is the caller's point; after it, the minimiser's.
    bool usable_hessian = true;
    if (counts.iterations == 0) {
      ev.hessian(current);
      if (!finite_hessian(current, p.n)) return kBcoahNotFinite;
    } else {
      usable_hessian = guard([&] { ev.hessian(current); }) && finite_hessian(current, p.n);
    }
    search_direction s =
        usable_hessian ? newton_direction(p, current) : gradient_direction(p, current);
    bool moved = search.run(current, s, trial);
    if (!moved && usable_hessian) {
      s = gradient_direction(p, current);
      moved = search.run(current, s, trial);
    }
    if (!moved) return kBcoahNoProgress;
    if (s.modified) ++counts.modified;
    std::swap(current, trial);
    ++counts.iterations;
    write_point(current, p.n, x, fvalue);
  }
}

}  // namespace

int BoundNewton::n1rty(int level) const {
  if (level != 1)
    fail("the minimiser's error state of level " + std::to_string(level) +
         " is not kept (only level 1)");
  switch (iercd_) {
    case kBcoahConverged:
      return kBcoahNoError;
    case kBcoahIterationLimit:
    case kBcoahNoProgress:
      return kBcoahUnfinished;
    default:
      return kBcoahNoResult;
  }
}

void BoundNewton::minimise(const BcoahObjective& fcn, const BcoahGradient& grad,
                           const BcoahHessian& hess, int n, View<double, 1> xguess, int ibtype,
                           View<double, 1> xlb, View<double, 1> xub, View<double, 1> xscale,
                           double fscale, View<int, 1> iparam, View<double, 1> rparam,
                           View<double, 1> x, double& fvalue, const chosen_point_guard& guard) {
  // Until the call ends normally its state says that it did not.
  iercd_ = kBcoahNotRun;
  counts_ = BcoahCounts();
  const auto problem = read_problem(n, xguess, ibtype, xlb, xub, xscale, fscale, iparam, rparam, x);
  if (!problem) {
    iercd_ = kBcoahInvalidArgument;
    return;
  }
  const bound_problem& p = *problem;
  evaluator ev(fcn, grad, hess, n, counts_);
  point current(n);
  for (int i = 1; i <= n; ++i) current.x(i) = p.project(i, xguess(i));

  // The start point is the caller's: what its evaluations throw leaves the call.
  ev.objective(current);
  write_point(current, n, x, fvalue);
  if (!std::isfinite(current.f)) {
    iercd_ = kBcoahNotFinite;
    return;
  }
  ev.gradient(current);
  if (!finite_gradient(current, n)) {
    iercd_ = kBcoahNotFinite;
    return;
  }

  iercd_ = descend(p, ev, guard, current, x, fvalue, counts_);
}

}  // namespace zek
