// The bound-constrained Newton minimiser on problems with known solutions: convex quadratics with
// interior and bound-active solutions, non-convex functions in a box, functions not defined
// everywhere in the box, and every error state.
#include "numerics/bound_newton.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data_model/error.hpp"
#include "tests/numerics/bound_newton_fixture.hpp"
#include "tests/support.hpp"

namespace zek::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// f(x) = 1/2 x'Ax + b'x with b chosen so that x* satisfies the bound conditions:
// grad f(x*) = r, r_i > 0 at an active lower bound, < 0 at an active upper bound, 0 inside. The
// Hessian callback writes NaN below the diagonal: only the upper triangle may be read.
struct Quadratic {
  double a[3][3] = {{4.0, 1.0, 0.5}, {1.0, 3.0, 0.2}, {0.5, 0.2, 2.0}};
  double b[3] = {0.0, 0.0, 0.0};
  Quadratic(const std::vector<double>& xs, const std::vector<double>& r) {
    for (int i = 0; i < 3; ++i) {
      double ax = 0.0;
      for (int j = 0; j < 3; ++j) ax += a[i][j] * xs[static_cast<std::size_t>(j)];
      b[i] = r[static_cast<std::size_t>(i)] - ax;
    }
  }
  double gradient(View<double, 1> x, int i) const {
    double ax = b[i];
    for (int j = 0; j < 3; ++j) ax += a[i][j] * x(j + 1);
    return ax;
  }
  void attach(BoxRun& run) const {
    run.f = [this](int, View<double, 1> x, double& v) {
      v = 0.0;
      for (int i = 0; i < 3; ++i) {
        double ax = 0.0;
        for (int j = 0; j < 3; ++j) ax += a[i][j] * x(j + 1);
        v += x(i + 1) * (0.5 * ax + b[i]);
      }
    };
    run.g = [this](int, View<double, 1> x, View<double, 1> gr) {
      for (int i = 0; i < 3; ++i) gr(i + 1) = gradient(x, i);
    };
    run.h = [this](int n, View<double, 1>, View<double, 2> hh, int ldh) {
      EXPECT_EQ(ldh, n);
      for (int j = 1; j <= 3; ++j)
        for (int i = 1; i <= 3; ++i) hh(i, j) = i <= j ? a[i - 1][j - 1] : kNan;
    };
  }
};

// The first-order conditions of the box at the minimiser's solution, from the gradient there:
// zero inside, pushing against the bound where a variable sits on one.
void expect_kkt(const BoxRun& run, const std::vector<double>& grad, double tol) {
  for (int i = 1; i <= run.n; ++i) {
    const double gi = grad[static_cast<std::size_t>(i - 1)];
    SCOPED_TRACE(i);
    if (run.xlb(i) == run.xub(i)) continue;
    if (run.x(i) == run.xlb(i)) {
      EXPECT_GE(gi, -tol);
    } else if (run.x(i) == run.xub(i)) {
      EXPECT_LE(gi, tol);
    } else {
      EXPECT_NEAR(gi, 0.0, tol);
    }
  }
}

TEST(BoundNewton, ConvexQuadraticsInteriorAndOnBounds) {
  const struct {
    const char* name;
    std::vector<double> xs, r, lo, up, start, scale;
    double fscale;
    int iterations;  // exact count when > 0
  } cases[] = {
      {"interior, one Newton step", {1.0, -0.5, 2.0}, {0, 0, 0}, {-5, -5, -5}, {5, 5, 5},
       {0, 0, 0}, {1, 1, 1}, 1.0, 1},
      {"no bounds", {1.0, -0.5, 2.0}, {0, 0, 0}, {-kInf, -kInf, -kInf}, {kInf, kInf, kInf},
       {30, -40, 50}, {1, 1, 1}, 1.0, 1},
      {"scaled variables and objective", {1.0e3, -0.5, 2.0e-2}, {0, 0, 0}, {-5e3, -5, -5},
       {5e3, 5, 5}, {0, 0, 0}, {1e-3, 1, 1e2}, 1.0e4, 1},
      // x2 on its lower bound (multiplier 1.5), x3 on its upper bound (multiplier 0.7).
      {"two bounds active", {1.0, -0.5, 2.0}, {0, 1.5, -0.7}, {-5, -0.5, -1}, {5, 3, 2},
       {0, 0, 0}, {1, 1, 1}, 1.0, 0},
      {"start outside the box", {1.0, -0.5, 2.0}, {0, 1.5, -0.7}, {-5, -0.5, -1}, {5, 3, 2},
       {10, -10, 10}, {1, 1, 1}, 1.0, 0},
      // The unconstrained minimiser lies across the bounds: each variable must find its own.
      {"a corner", {-1.0, 2.0, -1.0}, {2.0, -1.0, 0.5}, {-1, -2, -1}, {1, 2, 1}, {0.5, 0, 0.5},
       {1, 1, 1}, 1.0, 0},
      // Bound multipliers of the wrong sign at the start: the variables must leave their bounds.
      {"leaving bounds", {1.0, -0.5, 2.0}, {0, 1.5, -0.7}, {-5, -0.5, -1}, {5, 3, 2},
       {-5, 3, -1}, {1, 1, 1}, 1.0, 0},
      {"leaving the lower corner", {1.0, -0.5, 2.0}, {0, 0, 0}, {-5, -5, -5}, {5, 5, 5},
       {-5, -5, -5}, {1, 1, 1}, 1.0, 1},
      // x1 on its bound with the gradient pulling it inside (-2.5), while the Newton step of all
      // three would take it outside: the step is the Newton step of the face x1 = 0, which holds
      // the solution.
      {"a bound that the full Newton step leaves", {0.0, -0.5, 2.0}, {1.0, 0, 0}, {0, -5, -5},
       {5, 5, 5}, {0, -4, 2}, {1, 1, 1}, 1.0, 1},
      {"a fixed variable", {0.25, -0.5, 2.0}, {3.0, 0, 0}, {0.25, -5, -5}, {0.25, 5, 5},
       {0, 0, 0}, {1, 1, 1}, 1.0, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Quadratic q(k.xs, k.r);
    BoxRun run(3);
    q.attach(run);
    run.bounds(k.lo, k.up);
    run.start(k.start);
    for (int i = 1; i <= 3; ++i) run.xscale(i) = k.scale[static_cast<std::size_t>(i - 1)];
    run.fscale = k.fscale;
    ASSERT_EQ(run.solve(), kBcoahConverged);
    EXPECT_EQ(run.minimiser.n1rty(1), kBcoahNoError);
    std::vector<double> grad;
    for (int i = 1; i <= 3; ++i) {
      const double xs = k.xs[static_cast<std::size_t>(i - 1)];
      EXPECT_NEAR(run.x(i), xs, 1e-12 * std::max(1.0, std::fabs(xs))) << "x" << i;
      grad.push_back(q.gradient(run.x.view(), i - 1));
    }
    expect_kkt(run, grad, 1e-10);
    for (std::size_t i = 0; i < 3; ++i) {
      if (k.r[i] != 0.0) {
        EXPECT_NEAR(grad[i], k.r[i], 1e-10);
      }
    }
    double f = 0.0;
    run.f(3, run.x.view(), f);
    EXPECT_EQ(run.fvalue, f);
    // The objective and gradient at the start and at every accepted point, the Hessian at every
    // point a step is taken from: no search shortens a Newton step on a convex quadratic.
    const auto& c = run.counts();
    EXPECT_EQ(c.objective, c.iterations + 1);
    EXPECT_EQ(c.gradient, c.iterations + 1);
    EXPECT_EQ(c.hessian, c.iterations);
    EXPECT_EQ(c.modified, 0);
    if (k.iterations > 0) {
      EXPECT_EQ(c.iterations, k.iterations);
    } else {
      EXPECT_LE(c.iterations, 6);
    }
  }
}

// Near the minimum of a function of large magnitude the objective cannot resolve what the last
// Newton step gains (here 4e-13 on 1e6), and its rounding may make it look higher at the minimum
// than at the start (here two units in the last place). The full step is accepted on the decrease
// of the gradient, and the minimiser converges in one step.
TEST(BoundNewton, ObjectiveChangesBelowItsRounding) {
  BoxRun run(1);
  run.f = [](int, View<double, 1> x, double& v) {
    v = 1.0e6 + 0.5e6 * (x(1) - 1.0) * (x(1) - 1.0);
    if (x(1) == 1.0) v = std::nextafter(std::nextafter(v, kInf), kInf);
  };
  run.g = [](int, View<double, 1> x, View<double, 1> g) { g(1) = 1.0e6 * (x(1) - 1.0); };
  run.h = [](int, View<double, 1>, View<double, 2> h, int) { h(1, 1) = 1.0e6; };
  run.box(-2.0, 2.0);
  run.start({1.0 + std::ldexp(1.0, -30)});
  double f0 = 0.0;
  run.f(1, run.xguess.view(), f0);
  ASSERT_EQ(f0, 1.0e6);
  ASSERT_EQ(run.solve(), kBcoahConverged);
  EXPECT_EQ(run.x(1), 1.0);
  EXPECT_EQ(run.counts().iterations, 1);
}

// f = (x1^2 - 1)^2 + 2 (x2 - 1/2)^2 in [-1/2, 2] x [0, 1]: negative curvature in x1 for
// |x1| < 1/sqrt(3), a minimum inside at (1, 1/2) and one on the bound x1 = -1/2 (gradient 3/2).
// Rosenbrock's function in [-2, 2]^2, inside at (1, 1) and with x1 <= 1/2 at (1/2, 1/4), where the
// gradient is (-1, 0).
TEST(BoundNewton, NonConvexFunctionsInABox) {
  auto well = [](BoxRun& run) {
    run.f = [](int, View<double, 1> x, double& v) {
      v = (x(1) * x(1) - 1.0) * (x(1) * x(1) - 1.0) + 2.0 * (x(2) - 0.5) * (x(2) - 0.5);
    };
    run.g = [](int, View<double, 1> x, View<double, 1> g) {
      g(1) = 4.0 * x(1) * (x(1) * x(1) - 1.0);
      g(2) = 4.0 * (x(2) - 0.5);
    };
    run.h = [](int, View<double, 1> x, View<double, 2> h, int) {
      h(1, 1) = 12.0 * x(1) * x(1) - 4.0;
      h(1, 2) = 0.0;
      h(2, 2) = 4.0;
    };
    run.bounds({-0.5, 0.0}, {2.0, 1.0});
  };
  auto rosenbrock = [](BoxRun& run) {
    run.f = [](int, View<double, 1> x, double& v) {
      v = (1.0 - x(1)) * (1.0 - x(1)) + 100.0 * (x(2) - x(1) * x(1)) * (x(2) - x(1) * x(1));
    };
    run.g = [](int, View<double, 1> x, View<double, 1> g) {
      g(1) = -2.0 * (1.0 - x(1)) - 400.0 * x(1) * (x(2) - x(1) * x(1));
      g(2) = 200.0 * (x(2) - x(1) * x(1));
    };
    run.h = [](int, View<double, 1> x, View<double, 2> h, int) {
      h(1, 1) = 2.0 - 400.0 * x(2) + 1200.0 * x(1) * x(1);
      h(1, 2) = -400.0 * x(1);
      h(2, 2) = 200.0;
    };
    run.box(-2.0, 2.0);
  };
  const struct {
    const char* name;
    void (*setup)(BoxRun&);
    double x1_upper;
    std::vector<double> start, solution, gradient;
    bool curvature_negative_at_start;
  } cases[] = {
      {"double well, inside", well, 2.0, {0.1, 0.9}, {1.0, 0.5}, {0.0, 0.0}, true},
      {"double well, on a bound", well, 2.0, {-0.1, 0.2}, {-0.5, 0.5}, {1.5, 0.0}, true},
      {"Rosenbrock, inside", rosenbrock, 2.0, {-1.2, 1.0}, {1.0, 1.0}, {0.0, 0.0}, false},
      {"Rosenbrock, on a bound", rosenbrock, 0.5, {-1.2, 1.0}, {0.5, 0.25}, {-1.0, 0.0}, false},
      // Indefinite Hessian at the start: h11 = 2 - 400 + 0 < 0.
      {"Rosenbrock from a saddle region", rosenbrock, 2.0, {0.0, 1.0}, {1.0, 1.0}, {0.0, 0.0},
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    BoxRun run(2);
    k.setup(run);
    run.xub(1) = k.x1_upper;
    run.start(k.start);
    ASSERT_EQ(run.solve(), kBcoahConverged);
    Array<double, 1> g("g");
    g.allocate(2);
    run.g(2, run.x.view(), g.view());
    for (int i = 1; i <= 2; ++i) {
      EXPECT_NEAR(run.x(i), k.solution[static_cast<std::size_t>(i - 1)], 1e-9);
      EXPECT_NEAR(g(i), k.gradient[static_cast<std::size_t>(i - 1)], 1e-8);
    }
    expect_kkt(run, {g(1), g(2)}, 1e-9);
    if (k.curvature_negative_at_start) {
      EXPECT_GT(run.counts().modified, 0);
    }
  }
}

// f = log cosh x, minimum 0 at 0, curvature 1 / cosh^2 x: far from 0 the Newton step -sinh x cosh x
// overshoots, beyond -x once x > 1.0887 (where sinh 2x = 4x), and there the full step raises f.
// From 1.0887 it lands one ten-thousandth beyond -x: f rises by 8e-5, less than the sufficient
// decrease asks of a step along a slope of -1.73 (1e-4 of it). From 1.2 with a decrease fraction of
// 0.4 it lands at -1.556: f rises by 0.30, less than 0.4 of the slope -2.30. The search must
// shorten both; every point a step is taken from, and the solution, lies lower than the one before.
TEST(BoundNewton, FullStepsThatRaiseTheObjectiveAreShortened) {
  const struct {
    const char* name;
    double start, decrease;  // decrease 0: the default fraction
  } cases[] = {{"just beyond the point where the full step raises f", 1.0887, 0.0},
               {"a larger decrease fraction", 1.2, 0.4}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    BoxRun run(1);
    const auto f = [](double x) { return std::log(std::cosh(x)); };
    std::vector<double> points;  // where the Hessian is taken: the start and each step's start
    run.f = [&](int, View<double, 1> x, double& v) { v = f(x(1)); };
    run.g = [](int, View<double, 1> x, View<double, 1> g) { g(1) = std::tanh(x(1)); };
    run.h = [&](int, View<double, 1> x, View<double, 2> h, int) {
      points.push_back(x(1));
      h(1, 1) = 1.0 / (std::cosh(x(1)) * std::cosh(x(1)));
    };
    run.box(-10.0, 10.0);
    run.start({k.start});
    run.iparam(1) = 1;
    run.rparam(3) = k.decrease;
    ASSERT_EQ(run.solve(), kBcoahConverged);
    EXPECT_NEAR(run.x(1), 0.0, 1e-10);
    ASSERT_FALSE(points.empty());
    const double first_full = points[0] - std::sinh(points[0]) * std::cosh(points[0]);
    ASSERT_GT(f(first_full), f(points[0]));  // the case is what it says
    points.push_back(run.x(1));
    for (std::size_t s = 1; s < points.size(); ++s)
      EXPECT_LE(f(points[s]), f(points[s - 1])) << "step " << s << " to " << points[s];
    EXPECT_LT(f(points[1]), f(points[0]));
    // The first full step was refused.
    EXPECT_GT(run.counts().objective, run.counts().iterations + 1);
  }
}

// f = x - log x on [-1, 10] is defined only for x > 0; its minimum is at 1. From 5 the Newton step
// (to -15) is projected onto -1, where the function is not a number or its routine throws: the
// search shortens the step and goes on.
class domain_error_of_test : public RunError {
 public:
  using RunError::RunError;
};

enum class outside_domain { not_a_number, throws_undefined, throws_other };

void log_barrier(BoxRun& run, outside_domain how) {
  run.f = [how](int, View<double, 1> x, double& v) {
    if (x(1) <= 0.0 && how == outside_domain::throws_undefined)
      throw domain_error_of_test("log of " + std::to_string(x(1)));
    if (x(1) <= 0.0 && how == outside_domain::throws_other) fail("log of a non-positive number");
    v = x(1) - std::log(x(1));  // NaN below 0, +infinity at 0
  };
  run.g = [](int, View<double, 1> x, View<double, 1> g) { g(1) = 1.0 - 1.0 / x(1); };
  run.h = [](int, View<double, 1> x, View<double, 2> h, int) { h(1, 1) = 1.0 / (x(1) * x(1)); };
  run.box(-1.0, 10.0);
}

TEST(BoundNewton, TrialPointsOutsideTheDomainShortenTheStep) {
  for (auto how : {outside_domain::not_a_number, outside_domain::throws_undefined}) {
    SCOPED_TRACE(how == outside_domain::not_a_number ? "not a number" : "throws");
    BoxRun run(1);
    log_barrier(run, how);
    run.start({5.0});
    ASSERT_EQ(run.solve<domain_error_of_test>(), kBcoahConverged);
    EXPECT_NEAR(run.x(1), 1.0, 1e-10);
    EXPECT_GT(run.counts().objective, run.counts().hessian);  // a trial point was refused
  }
  // Another error of the run is not the caller's way of saying "undefined here": it leaves the
  // call, and the state says that the call did not complete.
  BoxRun run(1);
  log_barrier(run, outside_domain::throws_other);
  run.start({5.0});
  EXPECT_EQ(test::run_error_of([&] { run.solve<domain_error_of_test>(); }),
            "log of a non-positive number");
  EXPECT_EQ(run.minimiser.iercd(), kBcoahNotRun);
  EXPECT_EQ(run.minimiser.n1rty(1), kBcoahNoResult);
  // The start point is the caller's: nothing is caught there.
  BoxRun at_start(1);
  log_barrier(at_start, outside_domain::throws_undefined);
  at_start.start({-0.5});
  EXPECT_EQ(test::run_error_of([&] { at_start.solve<domain_error_of_test>(); }),
            "log of -0.500000");
  EXPECT_EQ(at_start.minimiser.iercd(), kBcoahNotRun);
}

void quadratic_bowl(BoxRun& run) {
  run.f = [](int, View<double, 1> x, double& v) {
    v = (x(1) - 1.0) * (x(1) - 1.0) + 2.0 * (x(2) + 0.5) * (x(2) + 0.5);
  };
  run.g = [](int, View<double, 1> x, View<double, 1> g) {
    g(1) = 2.0 * (x(1) - 1.0);
    g(2) = 4.0 * (x(2) + 0.5);
  };
  run.h = [](int, View<double, 1>, View<double, 2> h, int) {
    h(1, 1) = 2.0;
    h(1, 2) = 0.0;
    h(2, 2) = 4.0;
  };
  run.box(-2.0, 2.0);
  run.start({0.0, 0.0});
}

TEST(BoundNewton, ErrorStates) {
  const double sentinel = -7.0;
  const struct {
    const char* name;
    void (*change)(BoxRun&);
    int n;
    int iercd, n1rty;
  } cases[] = {
      {"defaults: iparam(1) = 0 leaves the other elements unread",
       [](BoxRun& r) {
         r.iparam(2) = -5;
         r.rparam(1) = -1.0;
         r.rparam(3) = 7.0;
       },
       2, kBcoahConverged, kBcoahNoError},
      {"options read with iparam(1) = 1, zero meaning the default",
       [](BoxRun& r) {
         r.iparam(1) = 1;
         r.rparam(1) = 1e-12;
       },
       2, kBcoahConverged, kBcoahNoError},
      // A Hessian whose Newton step is below the rounding of x: every step is a gradient step.
      {"Newton steps vanish",
       [](BoxRun& r) {
         r.h = [](int, View<double, 1>, View<double, 2> h, int) {
           h(1, 1) = 1.0e300;
           h(2, 2) = 1.0e300;
         };
       },
       2, kBcoahConverged, kBcoahNoError},
      // A poor model at the start, no usable Hessian after it: gradient steps from there on.
      {"Hessian not a number after the start",
       [](BoxRun& r) {
         r.h = [](int, View<double, 1> x, View<double, 2> h, int) {
           h(1, 1) = x(1) == 0.0 ? 20.0 : kNan;
           h(2, 2) = 40.0;
         };
       },
       2, kBcoahConverged, kBcoahNoError},
      {"no variables", [](BoxRun&) {}, 0, kBcoahInvalidArgument, kBcoahNoResult},
      {"more variables than the arrays hold", [](BoxRun&) {}, 3, kBcoahInvalidArgument,
       kBcoahNoResult},
      {"bound type 1", [](BoxRun& r) { r.ibtype = 1; }, 2, kBcoahInvalidArgument, kBcoahNoResult},
      {"lower bound above upper", [](BoxRun& r) { r.xlb(2) = 3.0; }, 2, kBcoahInvalidArgument,
       kBcoahNoResult},
      {"bound not a number", [](BoxRun& r) { r.xub(1) = kNan; }, 2, kBcoahInvalidArgument,
       kBcoahNoResult},
      {"lower bound +infinity",
       [](BoxRun& r) {
         r.xlb(1) = kInf;
         r.xub(1) = kInf;
       },
       2, kBcoahInvalidArgument, kBcoahNoResult},
      {"start not a number", [](BoxRun& r) { r.xguess(2) = kNan; }, 2, kBcoahInvalidArgument,
       kBcoahNoResult},
      {"scale factor 0", [](BoxRun& r) { r.xscale(2) = 0.0; }, 2, kBcoahInvalidArgument,
       kBcoahNoResult},
      {"objective scale negative", [](BoxRun& r) { r.fscale = -1.0; }, 2, kBcoahInvalidArgument,
       kBcoahNoResult},
      {"objective scale not a number", [](BoxRun& r) { r.fscale = kNan; }, 2, kBcoahInvalidArgument,
       kBcoahNoResult},
      {"iparam(1) = 2", [](BoxRun& r) { r.iparam(1) = 2; }, 2, kBcoahInvalidArgument,
       kBcoahNoResult},
      {"negative iteration limit",
       [](BoxRun& r) {
         r.iparam(1) = 1;
         r.iparam(2) = -1;
       },
       2, kBcoahInvalidArgument, kBcoahNoResult},
      {"decrease fraction 0.5",
       [](BoxRun& r) {
         r.iparam(1) = 1;
         r.rparam(3) = 0.5;
       },
       2, kBcoahInvalidArgument, kBcoahNoResult},
      {"negative gradient tolerance",
       [](BoxRun& r) {
         r.iparam(1) = 1;
         r.rparam(1) = -1e-10;
       },
       2, kBcoahInvalidArgument, kBcoahNoResult},
      {"objective not a number at the start",
       [](BoxRun& r) { r.f = [](int, View<double, 1>, double& v) { v = kNan; }; }, 2,
       kBcoahNotFinite, kBcoahNoResult},
      {"gradient infinite at the start",
       [](BoxRun& r) { r.g = [](int, View<double, 1>, View<double, 1> g) { g(2) = kInf; }; }, 2,
       kBcoahNotFinite, kBcoahNoResult},
      {"Hessian not a number at the start",
       [](BoxRun& r) {
         r.h = [](int, View<double, 1>, View<double, 2> h, int) { h(1, 2) = kNan; };
       },
       2, kBcoahNotFinite, kBcoahNoResult},
      {"iteration limit",
       [](BoxRun& r) {
         r.iparam(1) = 1;
         r.iparam(2) = 1;
         r.h = [](int, View<double, 1>, View<double, 2> h, int) {  // a poor model: slow steps
           h(1, 1) = 20.0;
           h(2, 2) = 40.0;
         };
       },
       2, kBcoahIterationLimit, kBcoahUnfinished},
      // A gradient of the wrong sign: every direction that it calls descent climbs.
      {"no progress",
       [](BoxRun& r) {
         r.g = [](int, View<double, 1> x, View<double, 1> g) {
           g(1) = -2.0 * (x(1) - 1.0);
           g(2) = -4.0 * (x(2) + 0.5);
         };
       },
       2, kBcoahNoProgress, kBcoahUnfinished},
  };
  // One minimiser for every case: each call starts from a clean state.
  BoundNewton shared;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    BoxRun run(2);
    quadratic_bowl(run);
    k.change(run);
    run.x.fill(sentinel);
    run.fvalue = sentinel;
    shared.dbcoah(run.f, run.g, run.h, k.n, run.xguess.view(), run.ibtype, run.xlb.view(),
                  run.xub.view(), run.xscale.view(), run.fscale, run.iparam.view(),
                  run.rparam.view(), run.x.view(), run.fvalue);
    EXPECT_EQ(shared.iercd(), k.iercd);
    EXPECT_EQ(shared.n1rty(1), k.n1rty);
    if (k.iercd == kBcoahInvalidArgument) {
      EXPECT_EQ(run.x(1), sentinel);
      EXPECT_EQ(run.fvalue, sentinel);
      EXPECT_EQ(shared.counts().objective, 0);
    } else if (k.iercd == kBcoahConverged) {
      // Within the gradient tolerance (|g| <= 1e-10, g = (2 (x1 - 1), 4 (x2 + 1/2))).
      EXPECT_NEAR(run.x(1), 1.0, 5e-11);
      EXPECT_NEAR(run.x(2), -0.5, 2.5e-11);
    } else if (k.iercd == kBcoahIterationLimit) {
      EXPECT_EQ(shared.counts().iterations, 1);
      EXPECT_LT(run.fvalue, 1.5);  // below f at the start
      double f = 0.0;
      run.f(2, run.x.view(), f);
      EXPECT_EQ(run.fvalue, f);
    } else {
      // The start point, with what was computed there.
      EXPECT_EQ(run.x(1), 0.0);
      EXPECT_EQ(run.x(2), 0.0);
      EXPECT_EQ(shared.counts().iterations, 0);
      if (k.iercd == kBcoahNoProgress) {
        EXPECT_EQ(run.fvalue, 1.5);
      }
    }
  }
  EXPECT_EQ(test::run_error_of([&] { shared.n1rty(2); }),
            "the minimiser's error state of level 2 is not kept (only level 1)");
}

TEST(BoundNewton, StateBeforeAnyCall) {
  BoundNewton m;
  EXPECT_EQ(m.iercd(), kBcoahNotRun);
  EXPECT_EQ(m.n1rty(1), kBcoahNoResult);
}

}  // namespace
}  // namespace zek::testing
