// Problems with known solutions: bound-constrained ones under the settings of the Cox fits and
// under a tight tolerance, and constrained textbook problems in every mode.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/numerics/ffsqp_fixture.hpp"

namespace zek::testing {
namespace {

// f(x) = 1/2 x'Ax + b'x with b chosen so that x* satisfies the bound conditions:
// grad f(x*) = r, r_i > 0 at an active lower bound, < 0 at an active upper bound, 0 inside.
struct Quadratic {
  double a[3][3] = {{4.0, 1.0, 0.5}, {1.0, 3.0, 0.2}, {0.5, 0.2, 2.0}};
  double xs[3];
  double r[3];
  double b[3];
  Quadratic(std::vector<double> sol, std::vector<double> grad) {
    for (int i = 0; i < 3; ++i) {
      xs[i] = sol[static_cast<std::size_t>(i)];
      r[i] = grad[static_cast<std::size_t>(i)];
    }
    for (int i = 0; i < 3; ++i) {
      double ax = 0.0;
      for (int j = 0; j < 3; ++j) ax += a[i][j] * xs[j];
      b[i] = r[i] - ax;
    }
  }
  void attach(FsqpRun& run) const {
    run.fn.obj = [this](int, int, View<double, 1> x, double& v) {
      v = 0.0;
      for (int i = 0; i < 3; ++i) {
        double ax = 0.0;
        for (int j = 0; j < 3; ++j) ax += a[i][j] * x(j + 1);
        v += x(i + 1) * (0.5 * ax + b[i]);
      }
    };
    run.fn.gradob = [this](int, int, View<double, 1> x, View<double, 1> gr) {
      for (int i = 0; i < 3; ++i) {
        double ax = 0.0;
        for (int j = 0; j < 3; ++j) ax += a[i][j] * x(j + 1);
        gr(i + 1) = ax + b[i];
      }
    };
  }
};

void set_bounds(FsqpRun& run, std::vector<double> lo, std::vector<double> up) {
  for (int i = 1; i <= run.nparam; ++i) {
    run.bl(i) = lo[static_cast<std::size_t>(i - 1)];
    run.bu(i) = up[static_cast<std::size_t>(i - 1)];
  }
}

struct Tolerance {
  double eps;
  double accuracy;
};
// The settings of the Cox fits, and a tight stopping tolerance.
const Tolerance kTolerances[] = {{1.0e-4, 1.0e-3}, {1.0e-10, 1.0e-6}};

TEST(FsqpBounds, ConvexQuadraticInteriorAndWithActiveBounds) {
  struct Case {
    std::vector<double> xs, grad, lo, up;
  };
  const Case cases[] = {
      {{1.0, -0.5, 2.0}, {0.0, 0.0, 0.0}, {-5, -5, -5}, {5, 5, 5}},
      // x2 at its lower bound with multiplier 1.5, x3 at its upper bound with multiplier 0.7.
      {{1.0, -0.5, 2.0}, {0.0, 1.5, -0.7}, {-5, -0.5, -1}, {5, 3, 2}},
  };
  for (const Case& c : cases) {
    for (const Tolerance& tol : kTolerances) {
      Quadratic q(c.xs, c.grad);
      FsqpRun run(3, 1);
      set_bounds(run, c.lo, c.up);
      q.attach(run);
      run.eps = tol.eps;
      run.start({0.0, 0.0, 0.0});
      ASSERT_EQ(run.solve(), 0) << run.text();
      for (int i = 1; i <= 3; ++i) {
        EXPECT_NEAR(run.x(i), c.xs[i - 1], tol.accuracy) << "eps " << tol.eps << " x" << i;
        // The bound multiplier is minus the gradient: negative at a lower, positive at an upper
        // bound, zero inside.
        EXPECT_NEAR(run.w(i), -c.grad[i - 1], 10 * tol.accuracy) << "eps " << tol.eps;
      }
      EXPECT_EQ(run.w(4), 1.0);
      EXPECT_NE(run.text().find("Normal termination: You have obtained a solution !!"),
                std::string::npos);
    }
  }
}

void rosenbrock(FsqpRun& run) {
  run.fn.obj = [](int, int, View<double, 1> x, double& v) {
    v = (1.0 - x(1)) * (1.0 - x(1)) + 100.0 * (x(2) - x(1) * x(1)) * (x(2) - x(1) * x(1));
  };
  run.fn.gradob = [](int, int, View<double, 1> x, View<double, 1> g) {
    g(1) = -2.0 * (1.0 - x(1)) - 400.0 * x(1) * (x(2) - x(1) * x(1));
    g(2) = 200.0 * (x(2) - x(1) * x(1));
  };
}

TEST(FsqpBounds, RosenbrockInABoxInsideAndOnABound) {
  for (const Tolerance& tol : kTolerances) {
    for (int mode : {100, 110}) {
      FsqpRun inside(2, 1);
      rosenbrock(inside);
      inside.box(-2.0, 2.0);
      inside.eps = tol.eps;
      inside.mode = mode;
      inside.start({-1.2, 1.0});
      ASSERT_EQ(inside.solve(), 0) << "mode " << mode;
      EXPECT_NEAR(inside.x(1), 1.0, tol.accuracy);
      EXPECT_NEAR(inside.x(2), 1.0, tol.accuracy);

      // x1 <= 0.5 binds: solution (0.5, 0.25) with upper-bound multiplier -df/dx1 = 1.
      FsqpRun bound(2, 1);
      rosenbrock(bound);
      bound.box(-2.0, 2.0);
      bound.bu(1) = 0.5;
      bound.eps = tol.eps;
      bound.mode = mode;
      bound.start({-1.2, 1.0});
      ASSERT_EQ(bound.solve(), 0) << "mode " << mode;
      EXPECT_NEAR(bound.x(1), 0.5, tol.accuracy);
      EXPECT_NEAR(bound.x(2), 0.25, tol.accuracy);
      EXPECT_NEAR(bound.w(1), 1.0, 10 * tol.accuracy);
      EXPECT_NEAR(bound.w(2), 0.0, 10 * tol.accuracy);
    }
  }
}

TEST(FsqpBounds, StartOutsideTheBoundsIsMovedOntoThem) {
  FsqpRun run(2, 1);
  rosenbrock(run);
  run.box(-2.0, 2.0);
  run.eps = 1.0e-10;
  run.start({3.0, -3.0});
  std::vector<double> first;
  auto inner = run.fn.obj;
  run.fn.obj = [&](int n, int j, View<double, 1> x, double& v) {
    if (first.empty()) first = {x(1), x(2)};
    inner(n, j, x, v);
  };
  ASSERT_EQ(run.solve(), 0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], 2.0);  // the nearest point of the box, exactly
  EXPECT_EQ(first[1], -2.0);
  EXPECT_NEAR(run.x(1), 1.0, 1e-6);
  EXPECT_NEAR(run.x(2), 1.0, 1e-6);
  const std::string t = run.text();
  const auto infeasible = t.find(" The given initial point is infeasible for inequality\n"
                                 "          constraints and linear equality constraints:\n"
                                 " x                     0.30000000000000E+01\n"
                                 "                      -0.30000000000000E+01\n");
  const auto moved = t.find(" Starting from the generated point feasible for inequality\n"
                            "          constraints and linear equality constraints:\n"
                            " x                     0.20000000000000E+01\n"
                            "                      -0.20000000000000E+01\n");
  EXPECT_NE(infeasible, std::string::npos);
  EXPECT_NE(moved, std::string::npos);
  EXPECT_LT(infeasible, moved);
  EXPECT_EQ(run.count("Starting from"), 1);
}

TEST(FsqpBounds, FiniteDifferenceGradientsFindTheSameSolution) {
  Quadratic q({1.0, -0.5, 2.0}, {0.0, 1.5, -0.7});
  FsqpRun run(3, 1);
  set_bounds(run, {-5, -0.5, -1}, {5, 3, 2});
  q.attach(run);
  run.fn.gradob = nullptr;
  run.eps = 1.0e-7;
  run.start({0.0, 0.0, 0.0});
  ASSERT_EQ(run.solve(), 0);
  EXPECT_NEAR(run.x(1), 1.0, 1e-5);
  EXPECT_NEAR(run.x(2), -0.5, 1e-12);
  EXPECT_NEAR(run.x(3), 2.0, 1e-12);
  EXPECT_GT(run.count("delta(i)"), 0);  // the steps are printed at level 3
}

// ---- constrained problems

TEST(FsqpConstrained, LinearInequality) {
  // min (x1-2)^2 + (x2-1)^2 subject to x1 + x2 - 2 <= 0: (1.5, 0.5), multiplier 1.
  for (const std::vector<double>& x0 : {std::vector<double>{0.0, 0.0}, {3.0, 3.0}}) {
    FsqpRun run(2, 1, 0, 1);
    run.eps = 1.0e-10;
    run.fn.obj = [](int, int, View<double, 1> x, double& v) {
      v = (x(1) - 2) * (x(1) - 2) + (x(2) - 1) * (x(2) - 1);
    };
    run.fn.gradob = [](int, int, View<double, 1> x, View<double, 1> g) {
      g(1) = 2 * (x(1) - 2);
      g(2) = 2 * (x(2) - 1);
    };
    run.fn.constr = [](int, int, View<double, 1> x, double& v) { v = x(1) + x(2) - 2.0; };
    run.fn.gradcn = [](int, int, View<double, 1>, View<double, 1> g) {
      g(1) = 1.0;
      g(2) = 1.0;
    };
    run.start(x0);
    ASSERT_EQ(run.solve(), 0) << run.text();
    EXPECT_NEAR(run.x(1), 1.5, 1e-8);
    EXPECT_NEAR(run.x(2), 0.5, 1e-8);
    EXPECT_NEAR(run.g(1), 0.0, 1e-8);
    EXPECT_NEAR(run.w(3), 1.0, 1e-7);
    EXPECT_EQ(run.w(4), 1.0);
  }
}

void circle_problem(FsqpRun& run) {
  run.fn.obj = [](int, int, View<double, 1> x, double& v) {
    v = (x(1) - 3) * (x(1) - 3) + (x(2) - 2) * (x(2) - 2);
  };
  run.fn.gradob = [](int, int, View<double, 1> x, View<double, 1> g) {
    g(1) = 2 * (x(1) - 3);
    g(2) = 2 * (x(2) - 2);
  };
  run.fn.constr = [](int, int, View<double, 1> x, double& v) { v = x(1) * x(1) + x(2) * x(2) - 5; };
  run.fn.gradcn = [](int, int, View<double, 1> x, View<double, 1> g) {
    g(1) = 2 * x(1);
    g(2) = 2 * x(2);
  };
}

TEST(FsqpConstrained, NonlinearInequalityFromAnInfeasibleStart) {
  // min |x - (3, 2)|^2 in the disc |x|^2 <= 5: the projection (3, 2) sqrt(5/13), multiplier
  // sqrt(13/5) - 1. The start (3, 3) is outside: the feasibility pass runs first.
  const double s = std::sqrt(5.0 / 13.0);
  for (int mode : {100, 110, 200}) {
    FsqpRun run(2, 1, 1, 1);
    circle_problem(run);
    run.eps = 1.0e-10;
    run.mode = mode;
    run.start({3.0, 3.0});
    ASSERT_EQ(run.solve(), 0) << "mode " << mode << run.text();
    EXPECT_NEAR(run.x(1), 3.0 * s, 1e-8) << "mode " << mode;
    EXPECT_NEAR(run.x(2), 2.0 * s, 1e-8);
    EXPECT_NEAR(run.g(1), 0.0, 1e-8);
    EXPECT_NEAR(run.w(3), std::sqrt(13.0 / 5.0) - 1.0, 1e-7);
    EXPECT_EQ(run.count(" To generate a point feasible for nonlinear inequality\n"
                        " constraints and linear equality constraints, ncallg = "),
              1);
    EXPECT_EQ(run.count("Starting from the generated point"), 1);
    // The arc search bends with the second-order correction.
    EXPECT_GT(run.count("dtilde"), 0);
    EXPECT_GT(run.count("ncallg"), 0);
  }
}

TEST(FsqpConstrained, FarLinearInequalityIsTestedFromTheSkipList) {
  // The disc problem with x1 - 100 <= 0 as well: with multiplier 0 and far from binding, the
  // correction leaves it out and the arc search tests it first, from its skip list.
  const double s = std::sqrt(5.0 / 13.0);
  FsqpRun run(2, 1, 1, 2);
  circle_problem(run);
  auto disc = run.fn.constr;
  auto disc_grad = run.fn.gradcn;
  run.fn.constr = [disc](int n, int j, View<double, 1> x, double& v) {
    if (j == 1) disc(n, j, x, v);
    else v = x(1) - 100.0;
  };
  run.fn.gradcn = [disc_grad](int n, int j, View<double, 1> x, View<double, 1> g) {
    if (j == 1) {
      disc_grad(n, j, x, g);
    } else {
      g(1) = 1.0;
      g(2) = 0.0;
    }
  };
  run.eps = 1.0e-10;
  run.start({0.5, 0.5});
  ASSERT_EQ(run.solve(), 0) << run.text();
  EXPECT_NEAR(run.x(1), 3.0 * s, 1e-8);
  EXPECT_NEAR(run.x(2), 2.0 * s, 1e-8);
  EXPECT_DOUBLE_EQ(run.g(2), run.x(1) - 100.0);
  EXPECT_NEAR(run.w(3), std::sqrt(13.0 / 5.0) - 1.0, 1e-7);  // the disc
  EXPECT_EQ(run.w(4), 0.0);                                   // the far constraint
  // A skip-list line: constraint 2 labelled first among the trial constraints.
  EXPECT_GT(run.count("trial constraints         2"), 0);
}

TEST(FsqpConstrained, NonlinearEquality) {
  // min x1 + x2 on the circle x1^2 + x2^2 = 2: (-1, -1), multiplier 1/2 (grad f + mu grad h = 0).
  for (int mode : {100, 110}) {
    FsqpRun run(2, 1, 0, 0, 1, 1);
    run.eps = 1.0e-10;
    run.epseqn = 1.0e-10;
    run.mode = mode;
    run.fn.obj = [](int, int, View<double, 1> x, double& v) { v = x(1) + x(2); };
    run.fn.gradob = [](int, int, View<double, 1>, View<double, 1> g) {
      g(1) = 1.0;
      g(2) = 1.0;
    };
    run.fn.constr = [](int, int, View<double, 1> x, double& v) { v = x(1) * x(1) + x(2) * x(2) - 2; };
    run.fn.gradcn = [](int, int, View<double, 1> x, View<double, 1> g) {
      g(1) = 2 * x(1);
      g(2) = 2 * x(2);
    };
    // From inside the circle (h < 0) and from outside (h > 0: the equality is handled as -h <= 0).
    for (const std::vector<double>& x0 : {std::vector<double>{1.0, 0.5}, {2.0, 1.0}}) {
      run.start(x0);
      ASSERT_EQ(run.solve(), 0) << "mode " << mode << run.text();
      EXPECT_NEAR(run.x(1), -1.0, 1e-7) << "mode " << mode;
      EXPECT_NEAR(run.x(2), -1.0, 1e-7);
      EXPECT_NEAR(run.g(1), 0.0, 1e-7);
      EXPECT_NEAR(run.w(3), 0.5, 1e-6);
      EXPECT_GT(run.count("SNECV"), 0);
    }
    // Stopped early from outside, the value comes back as the routine gives it at x, not
    // multiplied by the side -1 under which the equality was handled.
    for (int miter : {0, 2}) {
      run.miter = miter;
      run.start({2.0, 1.0});
      EXPECT_EQ(run.solve(), 3);
      const double h = run.x(1) * run.x(1) + run.x(2) * run.x(2) - 2.0;
      EXPECT_GT(h, 0.1);
      EXPECT_EQ(run.g(1), h) << "miter " << miter;
    }
    run.miter = 500;
  }
}

TEST(FsqpConstrained, LinearEqualities) {
  // Hock-Schittkowski 48: min (x1-1)^2 + (x2-x3)^2 + (x4-x5)^2 subject to
  // x1+x2+x3+x4+x5 = 5 and x3 - 2(x4+x5) = -3; solution all ones.
  FsqpRun run(5, 1, 0, 0, 0, 2);
  run.eps = 1.0e-10;
  run.fn.obj = [](int, int, View<double, 1> x, double& v) {
    v = (x(1) - 1) * (x(1) - 1) + (x(2) - x(3)) * (x(2) - x(3)) + (x(4) - x(5)) * (x(4) - x(5));
  };
  run.fn.gradob = [](int, int, View<double, 1> x, View<double, 1> g) {
    g(1) = 2 * (x(1) - 1);
    g(2) = 2 * (x(2) - x(3));
    g(3) = -2 * (x(2) - x(3));
    g(4) = 2 * (x(4) - x(5));
    g(5) = -2 * (x(4) - x(5));
  };
  run.fn.constr = [](int, int j, View<double, 1> x, double& v) {
    v = j == 1 ? x(1) + x(2) + x(3) + x(4) + x(5) - 5 : x(3) - 2 * (x(4) + x(5)) + 3;
  };
  run.fn.gradcn = [](int, int j, View<double, 1>, View<double, 1> g) {
    const double row[2][5] = {{1, 1, 1, 1, 1}, {0, 0, 1, -2, -2}};
    for (int i = 1; i <= 5; ++i) g(i) = row[j - 1][i - 1];
  };
  for (const std::vector<double>& x0 : {std::vector<double>{3, 5, -3, 2, -2}, {0, 0, 0, 0, 0}}) {
    run.start(x0);  // the second start violates both equalities: moved onto them first
    ASSERT_EQ(run.solve(), 0) << run.text();
    for (int i = 1; i <= 5; ++i) EXPECT_NEAR(run.x(i), 1.0, 1e-7);
    EXPECT_NEAR(run.g(1), 0.0, 1e-12);
    EXPECT_NEAR(run.g(2), 0.0, 1e-12);
  }
}

TEST(FsqpConstrained, TwoFunctionMinimax) {
  // max(x1^2 + x2^2, (x1-2)^2 + x2^2) is least at (1, 0), where both are 1 and share the
  // weight equally.
  for (int mode : {100, 110}) {
    FsqpRun run(2, 2);
    run.eps = 1.0e-10;
    run.mode = mode;
    run.fn.obj = [](int, int j, View<double, 1> x, double& v) {
      const double c = j == 1 ? 0.0 : 2.0;
      v = (x(1) - c) * (x(1) - c) + x(2) * x(2);
    };
    run.fn.gradob = [](int, int j, View<double, 1> x, View<double, 1> g) {
      const double c = j == 1 ? 0.0 : 2.0;
      g(1) = 2 * (x(1) - c);
      g(2) = 2 * x(2);
    };
    run.start({3.0, 1.0});
    ASSERT_EQ(run.solve(), 0) << "mode " << mode << run.text();
    EXPECT_NEAR(run.x(1), 1.0, 1e-8);
    EXPECT_NEAR(run.x(2), 0.0, 1e-8);
    EXPECT_NEAR(run.f(1), 1.0, 1e-8);
    EXPECT_NEAR(run.f(2), 1.0, 1e-8);
    EXPECT_NEAR(run.w(3), 0.5, 1e-6);
    EXPECT_NEAR(run.w(4), 0.5, 1e-6);
    EXPECT_GT(run.count("objmax"), 0);
  }
}

TEST(FsqpConstrained, LargestAbsoluteValue) {
  // max(|x1 - 1|, |x1 + 1|, |x2 - 3|) is least, 1, at x1 = 0 (any 2 <= x2 <= 4).
  FsqpRun run(2, 3);
  run.eps = 1.0e-10;
  run.mode = 101;
  run.fn.obj = [](int, int j, View<double, 1> x, double& v) {
    v = j == 1 ? x(1) - 1 : (j == 2 ? x(1) + 1 : x(2) - 3);
  };
  run.fn.gradob = [](int, int j, View<double, 1>, View<double, 1> g) {
    g(1) = j == 3 ? 0.0 : 1.0;
    g(2) = j == 3 ? 1.0 : 0.0;
  };
  run.start({2.0, 0.0});
  ASSERT_EQ(run.solve(), 0) << run.text();
  EXPECT_NEAR(run.x(1), 0.0, 1e-8);
  EXPECT_LE(std::fabs(run.x(2) - 3.0), 1.0 + 1e-8);
  EXPECT_NEAR(std::max({std::fabs(run.f(1)), std::fabs(run.f(2)), std::fabs(run.f(3))}), 1.0, 1e-8);
}

TEST(FsqpConstrained, MoreEqualitiesThanVariablesStaysInsideItsWorkspace) {
  // One variable and three nonlinear equalities that all hold at x = 1: the multiplier estimate
  // works in arrays of the equalities' size.
  FsqpRun run(1, 1, 0, 0, 3, 3);
  run.eps = 1.0e-8;
  run.epseqn = 1.0e-8;
  run.iprint = 0;
  run.fn.obj = [](int, int, View<double, 1> x, double& v) { v = (x(1) - 2) * (x(1) - 2); };
  run.fn.gradob = [](int, int, View<double, 1> x, View<double, 1> g) { g(1) = 2 * (x(1) - 2); };
  run.fn.constr = [](int, int j, View<double, 1> x, double& v) { v = std::pow(x(1), j) - 1.0; };
  run.fn.gradcn = [](int, int j, View<double, 1> x, View<double, 1> g) {
    g(1) = j * std::pow(x(1), j - 1);
  };
  run.start({1.5});
  EXPECT_EQ(run.solve(), 0);
  EXPECT_NE(run.text().find("WARNING: nparam < neq"), std::string::npos);
  EXPECT_NEAR(run.x(1), 1.0, 1e-8);
  for (int j = 1; j <= 3; ++j) EXPECT_NEAR(run.g(j), 0.0, 1e-8);
}

}  // namespace
}  // namespace zek::testing
