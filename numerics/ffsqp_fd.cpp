// Calls of the user routines, and the forward-difference gradients that stand in for a gradient
// routine the caller does not supply.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "data_model/error.hpp"
#include "numerics/ffsqp_internal.hpp"

namespace zek::fsqp {

namespace {

void check_value(double v, const char* routine, int j) {
  if (!std::isfinite(v))
    fail(std::string("optimizer: ") + routine + " " + std::to_string(j) +
         " returned an invalid value (" + (std::isnan(v) ? "NaN" : "infinite") + ")");
}

// Checks every component, so one bad derivative stops the run before it can reach a subproblem.
void check_vector(int n, V1 v, const char* routine, int j) {
  for (int i = 1; i <= n; ++i) check_value(v(i), routine, j);
}

// Step of component i: at least udelta, relatively rteps, away from zero.
double fd_delta(const State& st, double xi) {
  // The floor of 1 on the magnitude keeps the step from vanishing at xi = 0. With rteps = 1e-8 and
  // a smaller upert, xi = -4 gives -4e-8.
  double delta = std::max(st.upert, st.rteps * std::max(1.0, std::fabs(xi)));
  if (xi < 0.0) delta = -delta;
  return delta;
}

void delta_line(std::ostream& io, int i, double delta) {
  if (i == 1) sbout1_scalar(io, "delta(i)", delta, 2);
  else io << std::string(44, ' ') << fmt_e(delta, 22, 14) << '\n';
}

}  // namespace

void State::obj(int nparam, int j, V1 x, double& fj) {
  if (!fn->obj) fail("optimizer: no objective routine was given");
  fn->obj(nparam, j, x.window(0, nparam), fj);
  check_value(fj, "objective", j);
}

void State::trial_obj(int nparam, int j, V1 x, double& fj) {
  if (!fn->obj) fail("optimizer: no objective routine was given");
  fn->obj(nparam, j, x.window(0, nparam), fj);
  // Only +infinity passes through to the arc search. NaN compares unequal to everything and so
  // reaches the check, as does -infinity.
  if (fj != std::numeric_limits<double>::infinity()) check_value(fj, "objective", j);
}

void State::constr(int nparam, int j, V1 x, double& gj) {
  if (!fn->constr) fail("optimizer: no constraint routine was given");
  fn->constr(nparam, j, x.window(0, nparam), gj);
  check_value(gj, "constraint", j);
}

void State::gradob(int nparam, int j, V1 x, V1 gradfj) {
  // Without a gradient routine the differences take over, and they need valnom to hold the value
  // at x already.
  if (!fn->gradob) {
    grobfd(*this, nparam, j, x, gradfj);
    return;
  }
  fn->gradob(nparam, j, x.window(0, nparam), gradfj.window(0, nparam));
  check_vector(nparam, gradfj, "gradient of objective", j);
}

void State::gradcn(int nparam, int j, V1 x, V1 gradgj) {
  if (!fn->gradcn) {
    grcnfd(*this, nparam, j, x, gradgj);
    return;
  }
  fn->gradcn(nparam, j, x.window(0, nparam), gradgj.window(0, nparam));
  check_vector(nparam, gradgj, "gradient of constraint", j);
}

// Relies on valnom holding f_j(x) on entry.
void grobfd(State& st, int nparam, int j, V1 x, V1 gradf) {
  // ipd_fd is set once the constraint differences have printed the steps, so the same list is not
  // printed again here.
  const bool print = j == 1 && st.ipp >= 3 && st.ipyes <= 0 && st.ipd_fd != 1;
  for (int i = 1; i <= nparam; ++i) {
    const double xi = x(i);
    const double delta = fd_delta(st, xi);
    if (print) delta_line(st.out(), i, delta);
    // The caller's x is changed in place and restored from the saved value, since subtracting
    // delta could leave a rounding error. Both changes raise xisnew because each gives the
    // routines a different point.
    x(i) = xi + delta;
    st.us->xisnew = true;
    double fi = 0.0;
    st.obj(nparam, j, x, fi);
    gradf(i) = (fi - st.valnom) / delta;
    x(i) = xi;
    st.us->xisnew = true;
  }
}

// Also relies on valnom, here holding g_j(x), and calls the constraint routine nparam times.
void grcnfd(State& st, int nparam, int j, V1 x, V1 gradg) {
  const bool print = j == 1 && st.ipp >= 3 && !(st.ipsp >= 10 && st.ipyes > 0);
  for (int i = 1; i <= nparam; ++i) {
    const double xi = x(i);
    const double delta = fd_delta(st, xi);
    if (print) {
      delta_line(st.out(), i, delta);
      st.ipd_fd = 1;
    }
    x(i) = xi + delta;
    st.us->xisnew = true;
    double gi = 0.0;
    st.constr(nparam, j, x, gi);
    // One-sided quotient: for g = x * x at x = 1 with delta = 0.01 it gives 0.0201 / 0.01 = 2.01
    // instead of 2. A negative delta divides out with its sign.
    gradg(i) = (gi - st.valnom) / delta;
    x(i) = xi;
    st.us->xisnew = true;
  }
}

}  // namespace zek::fsqp
