// The quadratic programs of the search directions and of the multiplier estimate, set up in the
// solver's form (rows a*z + b = 0 for the equalities, >= 0 for the others) and solved by ql0001.
#include "numerics/ffsqp_internal.hpp"
#include "numerics/ql0001.hpp"

namespace zek::fsqp {

// Rows of the constraint list taken backwards put the linear equalities, listed last, first; the
// nonlinear rows are neq - neqn < i <= neq and i > ncnstr - nineqn.
namespace {
bool nonlinear_row(int i, int neq, int neqn, int ncnstr, int nineqn) {
  return (i > neq - neqn && i <= neq) || i > ncnstr - nineqn;
}
}  // namespace

void dqp(State& st, int nparam, int nqpram, int nob, int nobl, int nineqn, int neq, int neqn,
         int ncnstr, int nclin, int nctotl, int nrowa, int& infoqp, VI iw, int leniw, V1 x0,
         V1 di, V1 xl, V1 xu, bool feasb, V1 f, double fmax, V2 gradf, V1 gradf_one, V1 grdpsf,
         V1 g, V2 gradg, V1 a1, V1 cvec, V1 bl, V1 bu, V1 clamda, V1 cllamd, V1 bj, V2 hess,
         V2 hess1, V1 x, V1 w, int lenw, double vv, int job) {
  const int nmax = nparam + 1;
  V2 a = a1.window(0, nrowa, nmax);
  for (int i = 1; i <= nparam; ++i) {
    const double s = job == 1 ? di(i) : 0.0;
    bl(i) = xl(i) - x0(i) - s;
    bu(i) = xu(i) - x0(i) - s;
    cvec(i) = cvec(i) - grdpsf(i);
  }
  if (nobl > 1) {
    bl(nqpram) = -st.bigbnd;
    bu(nqpram) = st.bigbnd;
  }
  for (int i = 1; i <= ncnstr; ++i) {
    const int c = iw(ncnstr + 1 - i);
    double level = vv;
    if (!nonlinear_row(i, neq, neqn, ncnstr, nineqn) || !feasb) level = 0.0;
    bj(i) = level - g(c);
    for (int j = 1; j <= nparam; ++j) a(i, j) = -gradg(j, c);
    if (nobl > 1) a(i, nqpram) = 0.0;
  }
  if (nobl > 1) {
    for (int i = 1; i <= nob; ++i) {
      const int r = ncnstr + i;
      const int k = iw(r);
      bj(r) = fmax - f(k);
      for (int j = 1; j <= nparam; ++j) a(r, j) = -gradf(j, k);
      a(r, nqpram) = 1.0;
      if (nobl > nob) {
        bj(r + nob) = fmax + f(k);
        for (int j = 1; j <= nparam; ++j) a(r + nob, j) = gradf(j, k);
        a(r + nob, nqpram) = 1.0;
      }
    }
    cvec(nqpram) = 1.0;
  } else if (nob != 0) {
    for (int i = 1; i <= nparam; ++i) cvec(i) = cvec(i) + gradf_one(i);
  }
  matrcp(nparam, hess, nparam + 1, hess1);
  nullvc(nqpram, x);
  iw(1) = 1;
  const int mnn = nclin + 2 * nqpram;
  ql0001(nclin, neq - neqn, nrowa, nqpram, nmax, mnn, hess1, cvec.window(0, nmax),
         a, bj.window(0, nrowa), bl.window(0, nqpram), bu.window(0, nqpram), x.window(0, nqpram),
         clamda.window(0, mnn), st.out(), infoqp, 0, w.window(0, lenw), lenw, iw.window(0, leniw),
         leniw, st.qleps);
  if (infoqp != 0 || job == 1) return;

  // One signed multiplier per variable: negative for an active lower bound (which wins when both
  // are reported), positive for an active upper bound.
  for (int i = 1; i <= nqpram; ++i) {
    const int ii = nclin + i;
    if (clamda(ii) != 0.0) clamda(ii) = -clamda(ii);
    else clamda(ii) = clamda(ii + nqpram);
  }
  for (int i = 1; i <= nctotl; ++i) {
    if (i <= nqpram) cllamd(i) = clamda(nclin + i);
    else if (i <= nqpram + ncnstr) cllamd(i) = clamda(nqpram + ncnstr + 1 - i);
    else cllamd(i) = clamda(i - nqpram);
  }
  if (nobl != nob) {
    for (int i = 1; i <= nob; ++i) {
      const int q = nqpram + ncnstr + i;
      cllamd(q) = cllamd(q) - cllamd(q + nob);
    }
  }
}

void di1(State& st, int nparam, int nqpram, int nob, int nobl, int nineqn, int neq, int neqn,
         int ncnstr, int nclin, int nrowa, int& infoqp, int mode, VI iw, int leniw, V1 x0, V1 d0,
         V1 xl, V1 xu, V1 f, double fmax, V2 gradf, V1 grdpsf, V1 g, V2 gradg, V1 cvec, V1 a1,
         V1 bl, V1 bu, V1 clamda, V1 bj, V2 hess1, V1 x, V1 w, int lenw) {
  const int nmax = nparam + 1;
  V2 a = a1.window(0, nrowa, nmax);
  const double eta = mode == 0 ? 0.1 : 3.0;
  for (int i = 1; i <= nparam; ++i) {
    bl(i) = xl(i) - x0(i);
    bu(i) = xu(i) - x0(i);
    cvec(i) = mode == 0 ? -eta * d0(i) : 0.0;
  }
  bl(nqpram) = -st.bigbnd;
  bu(nqpram) = st.bigbnd;
  cvec(nqpram) = 1.0;
  for (int i = 1; i <= ncnstr; ++i) {
    const int c = ncnstr + 1 - i;
    bj(i) = -g(c);
    for (int j = 1; j <= nparam; ++j) a(i, j) = -gradg(j, c);
    a(i, nqpram) = nonlinear_row(i, neq, neqn, ncnstr, nineqn) ? 1.0 : 0.0;
  }
  if (mode == 0) {
    for (int i = 1; i == 1 || i <= nob; ++i) {
      const int r = ncnstr + i;
      if (nob == 0) {
        bj(r) = fmax;
        for (int j = 1; j <= nparam; ++j) a(r, j) = grdpsf(j);
      } else {
        bj(r) = fmax - f(i);
        for (int j = 1; j <= nparam; ++j) a(r, j) = -gradf(j, i) + grdpsf(j);
      }
      a(r, nqpram) = 1.0;
      if (nobl > nob) {
        // The row of -f_i: its constant is the one of the d0 problem at this position.
        bj(r + nob) = fmax + f(i);
        for (int j = 1; j <= nparam; ++j) a(r + nob, j) = gradf(j, i) + grdpsf(j);
        a(r + nob, nqpram) = 1.0;
      }
    }
  }
  diagnl(nqpram, eta, hess1);  // nqpram = nparam + 1, the order of hess1
  hess1(nqpram, nqpram) = 0.0;
  nullvc(nqpram, x);
  iw(1) = 1;
  const int mnn = nclin + 2 * nqpram;
  ql0001(nclin, neq - neqn, nrowa, nqpram, nmax, mnn, hess1, cvec.window(0, nmax), a,
         bj.window(0, nrowa), bl.window(0, nqpram), bu.window(0, nqpram), x.window(0, nqpram),
         clamda.window(0, mnn), st.out(), infoqp, 0, w.window(0, lenw), lenw, iw.window(0, leniw),
         leniw, st.qleps);
}

void estlam(State& st, int nparam, int neqn, int& ifail, double bigbnd, V2 hess, V1 cvec, V2 a,
            V1 b, V2 gradh, V1 psb, V1 bl, V1 bu, V1 x, V1 w, int lenw, VI iw, int leniw) {
  for (int i = 1; i <= neqn; ++i) {
    bl(i) = -bigbnd;
    bu(i) = bigbnd;
    cvec(i) = scaprd(nparam, column(gradh, i), psb);
    x(i) = 0.0;
    for (int j = i; j <= neqn; ++j) {
      hess(i, j) = scaprd(nparam, column(gradh, i), column(gradh, j));
      hess(j, i) = hess(i, j);
    }
  }
  iw(1) = 1;
  // The multipliers go to a scratch vector of their own: nothing reads them.
  Array<double, 1> u("estlam multipliers");
  u.allocate(2 * neqn);
  ql0001(0, 0, 1, neqn, neqn, 2 * neqn, hess, cvec.window(0, neqn), a, b.window(0, 1),
         bl.window(0, neqn), bu.window(0, neqn), x.window(0, neqn), u.view(), st.out(), ifail, 0,
         w.window(1, lenw - 1), lenw - 1, iw.window(0, leniw), leniw, st.qleps);
}

}  // namespace zek::fsqp
