#include "cox/fit_end.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "cox/cox_fit.hpp"
#include "cox/cox_workspace.hpp"
#include "numerics/bound_newton.hpp"
#include "numerics/cholesky.hpp"

namespace zek {

namespace {

// Whether coefficient i of beta is held on a bound of `box`, given the score u there, and which:
// the bound it is held on, in `bound`.
bool held_on_bound(int i, const View<double, 1>& beta, const View<double, 1>& u,
                   const coefficient_box& box, double& bound) {
  if (box.lower.size() == 0) return false;
  const double lo = box.lower(i), up = box.upper(i);
  if (lo == up) {
    bound = up;
    return true;
  }
  const int side = bound_side(beta(i), lo, up);
  if ((side > 0 && u(i) > 0.0) || (side < 0 && u(i) < 0.0)) {
    bound = side > 0 ? up : lo;
    return true;
  }
  return false;
}

// Bounds of this magnitude or more are none: the optimizer takes them as infinite.
double finishing_bound(double bound, double infinite) {
  return std::isfinite(bound) && std::fabs(bound) < kNoBound ? bound : infinite;
}

// The finishing Newton steps of confirm_maximum, from betaes with the information info there:
// false, with both untouched, where the minimiser gives no point or the information overflows at
// the point it gives.
bool finish_at_maximum(variable& v, int nd, const View<double, 1>& betaes,
                       const View<double, 2>& info, const coefficient_box& box, cox_workspace& ws,
                       const cox_variant& var) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const std::int64_t n = nd;
  Array<double, 1> start("finishing_start"), root("finishing_scale"), lower("scaled_lower_bound"),
      upper("scaled_upper_bound"), lo("finishing_lower_bound"), up("finishing_upper_bound"),
      y("scaled_coefficients"), y0("scaled_start"), xscale("xscale"), rparam("rparam"),
      x("finishing_coefficients");
  Array<int, 1> iparam("iparam");
  for (auto* a : {&start, &root, &lower, &upper, &lo, &up, &y, &y0, &xscale, &x}) a->allocate(n);
  iparam.allocate(kBcoahOptions);
  rparam.allocate(kBcoahOptions);
  for (int i = 1; i <= nd; ++i) {
    start(i) = betaes(i);
    // The test found the diagonal positive and finite.
    root(i) = std::sqrt(info(i, i));
    lo(i) = box.lower.size() == 0 ? -kInfinity : finishing_bound(box.lower(i), -kInfinity);
    up(i) = box.upper.size() == 0 ? kInfinity : finishing_bound(box.upper(i), kInfinity);
    lower(i) = lo(i) == -kInfinity ? -kInfinity : (lo(i) - start(i)) * root(i);
    upper(i) = up(i) == kInfinity ? kInfinity : (up(i) - start(i)) * root(i);
    xscale(i) = 1.0;
  }
  // The coefficients of the scaled point y; one the minimiser put on a bound is that bound, which
  // the scaled value gives back only to rounding.
  const auto coefficients = [&](const View<double, 1>& at) {
    for (int i = 1; i <= nd; ++i) {
      if (at(i) == lower(i))
        x(i) = lo(i);
      else if (at(i) == upper(i))
        x(i) = up(i);
      else
        x(i) = start(i) + at(i) / root(i);
    }
    return x.view();
  };
  BoundNewton minimiser;
  double fvalue = 0.0;
  minimiser.dbcoah<cox_overflow>(
      [&](int m, View<double, 1> at, double& f) {
        zekcox_likelihood(v, m, coefficients(at), f, var, ws);
      },
      [&](int m, View<double, 1> at, View<double, 1> g) {
        zekgradient_cox(v, m, coefficients(at), g, var, ws);
        for (int i = 1; i <= m; ++i) g(i) = g(i) / root(i);
      },
      [&](int m, View<double, 1> at, View<double, 2> h, int ldh) {
        zekhessian_cox(v, m, coefficients(at), h, ldh, var, ws);
        for (int j = 1; j <= m; ++j)
          for (int i = 1; i <= m; ++i) h(i, j) = h(i, j) / root(i) / root(j);
      },
      nd, y0.view(), 0, lower.view(), upper.view(), xscale.view(), 1.0, iparam.view(),
      rparam.view(), y.view(), fvalue);
  if (minimiser.n1rty(1) == kBcoahNoResult) return false;

  Array<double, 2> reached("finished_information");
  reached.allocate(n, n);
  const View<double, 1> end = coefficients(y.view());
  // The steps, not the data, chose this point: an information that overflows there leaves the fit
  // where its search ended.
  try {
    zekhessian_cox(v, nd, end, reached.view(), nd, var, ws);
  } catch (const cox_overflow&) {
    return false;
  }
  for (int i = 1; i <= nd; ++i) betaes(i) = end(i);
  for (int j = 1; j <= nd; ++j)
    for (int i = 1; i <= nd; ++i) info(i, j) = reached(i, j);
  return true;
}

// Tests betaes with the exact score and, where the test is made and fails, finishes the fit
// (end_at_maximum); the test of the point the fit ends at.
end_point_test confirm_maximum(variable& v, int nd, const View<double, 1>& betaes,
                               const View<double, 2>& info, const coefficient_box& box,
                               double resolution, cox_workspace& ws, const cox_variant& var) {
  Array<double, 1> u("end_point_score");
  u.allocate(std::int64_t{nd});
  // The score without the console echo of an evaluation: where the point passes, the run prints
  // what it printed before.
  ws.score(nd, betaes, u.view());
  const end_point_test t = test_end_point(nd, betaes, u.view(), info, box, resolution);
  if (!t.testable || t.at_maximum()) return t;
  if (finish_at_maximum(v, nd, betaes, info, box, ws, var)) {
    ws.score(nd, betaes, u.view());
    end_point_test reached = test_end_point(nd, betaes, u.view(), info, box, 0.0);
    reached.moved = true;
    return reached;
  }
  // No step could be taken from the point: it stands by its own Newton step.
  end_point_test own = t;
  own.unresolved = 0.0;
  return own;
}

}  // namespace

end_point_test test_end_point(int nd, const View<double, 1>& beta, const View<double, 1>& u,
                              const View<double, 2>& info, const coefficient_box& box,
                              double resolution) {
  end_point_test t;
  // The information scaled to a unit diagonal, and the score and steps in the same scale: each
  // coefficient in units of 1 / root.
  Array<double, 1> root("information_root");
  Array<double, 2> c("scaled_information"), factor("scaled_information_factor");
  if (!correlation_form(nd, info, root, c)) return t;
  factor.allocate(std::int64_t{nd}, std::int64_t{nd});
  factor.copy_from(c);
  if (!cholesky_factor(factor, nd, kEndTestPivotFloor)) return t;

  // Standard errors in that scale: the diagonal of the inverse, a column at a time.
  Array<double, 1> se("scaled_standard_error"), e("unit_column");
  se.allocate(std::int64_t{nd});
  e.allocate(std::int64_t{nd});
  for (int i = 1; i <= nd; ++i) {
    e.fill(0.0);
    e(i) = 1.0;
    cholesky_solve(factor, nd, e);
    if (!(e(i) > 0.0) || !std::isfinite(e(i))) return t;
    se(i) = std::sqrt(e(i));
  }

  // The held coefficients' steps onto their bounds, and the free ones' Newton step of the face.
  Array<double, 1> step("scaled_step");
  Array<int, 1> free_index("free_coefficient");
  step.allocate(std::int64_t{nd});
  free_index.allocate(std::int64_t{nd});
  int k = 0;
  for (int i = 1; i <= nd; ++i) {
    double bound = 0.0;
    if (held_on_bound(i, beta, u, box, bound))
      step(i) = (bound - beta(i)) * root(i);
    else
      free_index(++k) = i;
  }
  if (k > 0) {
    Array<double, 2> block("free_scaled_information");
    Array<double, 1> rhs("free_scaled_score");
    block.allocate(std::int64_t{k}, std::int64_t{k});
    rhs.allocate(std::int64_t{k});
    for (int a = 1; a <= k; ++a) {
      const int i = free_index(a);
      double r = u(i) / root(i);
      for (int j = 1; j <= nd; ++j) r -= c(i, j) * step(j);  // step is 0 at the free ones yet
      rhs(a) = r;
      for (int b = 1; b <= k; ++b) block(a, b) = c(i, free_index(b));
    }
    // A principal block of a positive definite matrix is positive definite; a pivot lost to
    // rounding leaves the point untested all the same.
    if (!cholesky_factor(block, k, kEndTestPivotFloor)) return t;
    cholesky_solve(block, k, rhs);
    for (int a = 1; a <= k; ++a) step(free_index(a)) = rhs(a);
  }

  t.testable = true;
  for (int i = 1; i <= nd; ++i) {
    const double ratio = std::fabs(step(i)) / se(i);
    // The standard error in the coefficient's units is se(i) / root(i).
    const double unresolved = resolution / se(i) * root(i);
    if (!std::isfinite(ratio) || !std::isfinite(unresolved)) {
      t.testable = false;
      return t;
    }
    if (ratio > t.largest || t.coefficient == 0) {
      t.largest = ratio;
      t.coefficient = i;
    }
    t.unresolved = std::max(t.unresolved, unresolved);
  }
  return t;
}

bool end_at_maximum(variable& v, int nd, const View<double, 1>& betaes, Array<double, 2>& info,
                    const View<double, 2>& inv, coefficient_box& box, double resolution,
                    cox_workspace& ws, const cox_variant& var) {
  if (!invert_information(nd, info, information_rounding(ws, nd, betaes), inv)) return false;
  const end_point_test end = confirm_maximum(v, nd, betaes, info.view(), box, resolution, ws, var);
  if (end.testable && !end.at_maximum()) {
    box.short_of = short_of_maximum{end.coefficient, end.largest};
    return false;
  }
  return !end.moved || invert_information(nd, info, information_rounding(ws, nd, betaes), inv);
}

double column_spread(const risk_sets& rs, int l) {
  // Two passes: the deviations from the mean, not the mean square less the squared mean, which
  // loses every digit of a column far from 0.
  double sum = 0.0;
  std::int64_t rows = 0;
  const auto ranges = rs.likelihood_places();
  for (const auto& r : ranges)
    for (int p = r.first; p <= r.last; ++p) {
      sum += rs.place_covariate(l, p);
      ++rows;
    }
  if (rows == 0) return 0.0;
  const double mean = sum / static_cast<double>(rows);
  double squares = 0.0;
  for (const auto& r : ranges)
    for (int p = r.first; p <= r.last; ++p) {
      const double d = rs.place_covariate(l, p) - mean;
      squares += d * d;
    }
  return std::sqrt(squares / static_cast<double>(rows));
}

}  // namespace zek
