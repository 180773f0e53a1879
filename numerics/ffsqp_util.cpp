// Small vector and matrix routines of the optimizer, its machine precision, the directional
// derivative of the largest objective and the sign changes of the nonlinear equalities.
#include <algorithm>
#include <cmath>

#include "numerics/ffsqp_internal.hpp"

namespace zek::fsqp {

void diagnl(int nrowa, double diag, V2 a) {
  for (int i = 1; i <= nrowa; ++i) {
    for (int j = i; j <= nrowa; ++j) {
      a(i, j) = 0.0;
      a(j, i) = 0.0;
    }
    a(i, i) = diag;
  }
}

// Only row and column ndimb are cleared: the callers border the matrix by exactly one.
void matrcp(int ndima, V2 a, int ndimb, V2 b) {
  for (int i = 1; i <= ndima; ++i)
    for (int j = 1; j <= ndima; ++j) b(i, j) = a(i, j);
  if (ndimb <= ndima) return;
  for (int i = 1; i <= ndimb; ++i) {
    b(ndimb, i) = 0.0;
    b(i, ndimb) = 0.0;
  }
}

void matrvc(int /*l*/, int /*n*/, int la, int na, V2 a, V1 x, V1 y) {
  for (int i = 1; i <= la; ++i) {
    double yi = 0.0;
    for (int j = 1; j <= na; ++j) yi = yi + a(i, j) * x(j);
    y(i) = yi;
  }
}

void nullvc(int nparam, V1 x) {
  for (int i = 1; i <= nparam; ++i) x(i) = 0.0;
}

double scaprd(int n, V1 x, V1 y) {
  double z = 0.0;
  for (int i = 1; i <= n; ++i) z = z + x(i) * y(i);
  return z;
}

// Moves ii to the front of iact(1..n), the entries before it moving up one place.
void shift(int n, int ii, VI iact) {
  for (int j = 1; j <= n; ++j) {
    if (iact(j) != ii) continue;
    for (int k = j; k >= 2; --k) iact(k) = iact(k - 1);
    break;
  }
  if (n != 0) iact(1) = ii;
}

double lfuscp(double val, double thrshd) { return std::fabs(val) > thrshd ? 1.0 : 0.0; }

int indexs(int i, int nfs) {
  int r = i;
  while (r > nfs) r -= nfs;
  return r;
}

V1 column(V2 a, int j) {
  const std::int64_t rows = a.extent(0);
  return a.window((j - 1) * rows, rows);
}

V2 columns(V2 a, int j, int n) {
  const std::int64_t rows = a.extent(0);
  return a.window((j - 1) * rows, rows, n);
}

// Keeps the sum out of registers so that 1 + s is really rounded to a double.
double fool(double x, double y) {
  volatile double z = x * y + y;
  return z;
}

// Twice the spacing of the doubles at 1: 2^-51 in IEEE double precision.
double small() {
  double s = 1.0;
  for (;;) {
    s = s / 2.0;
    const double z = fool(s, 1.0);
    if (!(z > 1.0)) break;
  }
  return s * 2.0 * 2.0;
}

double slope(int nob, int nobl, int neqn, int nparam, bool feasb, V1 f, V2 gradf, V1 grdpsf,
             V1 x, V1 y, double fmax, double theta, int job, double bigbnd) {
  double s = -bigbnd;
  if (feasb && nob == 0) s = 0.0;
  double px = 0.0;
  double py = 0.0;
  if (neqn != 0 && feasb) {
    px = scaprd(nparam, grdpsf, x);
    if (job != 0) py = scaprd(nparam, grdpsf, y);
  }
  for (int i = 1; i <= nob; ++i) {
    const double v = f(i) + scaprd(nparam, column(gradf, i), x);
    s = std::max(s, v);
    if (nobl != nob) s = std::max(s, -v);
  }
  s = s - fmax - px;
  if (job == 0) return s;
  const double level = theta * s + fmax;
  double rho = 1.0;
  for (int i = 1; i <= nob; ++i) {
    const double a = scaprd(nparam, column(gradf, i), x) - px;
    const double b = scaprd(nparam, column(gradf, i), y) - py;
    const double delta = b - a;
    if (delta <= 0.0) continue;
    rho = std::min(rho, (level - f(i) - a) / delta);
    if (nobl != nob) rho = std::min(rho, -(level + f(i) + a) / delta);
  }
  return rho;
}

// job1: 10 signs the values, 11 the gradients, 12 both, 20 nothing (any other code as 11).
// job2: 10 forms psf, 11 grdpsf, 12 both, 20 nothing.
void resign(int n, int neqn, double& psf, V1 grdpsf, V1 penp, V1 g, V2 gradg, V1 signeq, int job1,
            int job2) {
  const bool sign_values = job1 == 10 || job1 == 12;
  const bool sign_gradients = job1 != 10 && job1 != 20;
  const bool form_psf = job2 == 10 || job2 == 12;
  const bool form_grdpsf = job2 != 10 && job2 != 20;
  if (form_psf) psf = 0.0;
  for (int i = 1; i <= neqn; ++i) {
    if (sign_values) g(i) = signeq(i) * g(i);
    if (form_psf) psf = psf + g(i) * penp(i);
    if (sign_gradients)
      for (int j = 1; j <= n; ++j) gradg(j, i) = gradg(j, i) * signeq(i);
  }
  if (!form_grdpsf) return;
  for (int j = 1; j <= n; ++j) {
    double sum = 0.0;
    for (int i = 1; i <= neqn; ++i) sum = sum + gradg(j, i) * penp(i);
    grdpsf(j) = sum;
  }
}

}  // namespace zek::fsqp
