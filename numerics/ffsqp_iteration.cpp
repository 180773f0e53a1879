// One pass of the iteration: the feasibility pass, which minimises the largest nonlinear
// inequality until all of them hold, or the main pass, which minimises the objectives. Each
// iteration is report, direction, arc search and Hessian update, until one of them stops it.
#include <algorithm>
#include <cmath>

#include "numerics/ffsqp_internal.hpp"

namespace zek::fsqp {

void ffsqp1(State& st, Pass& p) {
  Iterate it;
  const int nparam = p.nparam;
  const int nob = p.nob;
  const int nineqn = p.nineqn;
  const int neqn = p.neqn;
  const bool feasb = p.feasb;

  st.initvl = 1;
  st.first = true;
  it.nrst = 0;
  st.ipd = 0;
  st.ipd_fd = 0;
  it.ng = p.nobl > 1 ? 1 : 0;

  // Each pass starts from the identity; the main pass continues the iteration count.
  if (st.iter == 0) diagnl(nparam, 1.0, p.hess);
  if (feasb && st.iter > 0) {
    st.iter = st.iter - 1;
    if (st.iter != 0) diagnl(nparam, 1.0, p.hess);
  }

  it.cbar = 0.01;
  it.ck = 0.01;
  it.dbar = 5.0;
  it.nstart = 1;
  st.ncallf = 0;
  st.nstop = 1;
  it.nfs = st.modd != 0 ? st.m : 0;

  // Counts of the pass: the feasibility pass treats only the linear constraints as constraints.
  const int ncnstr_all = p.ncnstr;
  p.nn = feasb ? nineqn + neqn : 0;
  p.ncnstr = feasb ? ncnstr_all : ncnstr_all - nineqn - neqn;
  if (!feasb)
    p.nctotl = nparam + (st.nnineq - nineqn) + (p.neq - neqn) + (nob > 1 ? 1 : 0);
  const int nn = p.nn;
  const int ncnstr = p.ncnstr;

  it.scvneq = 0.0;
  for (int i = 1; i <= ncnstr; ++i) {
    const int j = p.indxcn(i);
    st.valnom = p.g(j);
    p.backup(j) = p.g(j);
    if (feasb && i > nineqn && i <= nn) {
      p.gm(i - nineqn) = p.g(j) * p.signeq(i - nineqn);
      it.scvneq = it.scvneq + std::fabs(p.g(j));
    }
    if (feasb && i <= nn) {
      p.iact(i) = j;
      p.istore(i) = 0;
      if (i > nineqn) p.penp(i - nineqn) = 2.0;
    }
    st.gradcn(nparam, j, p.x, column(p.gradg, j));
  }

  nullvc(nparam, p.grdpsf);
  it.psf = 0.0;
  if (feasb && neqn > 0) {
    resign(nparam, neqn, it.psf, p.grdpsf, p.penp, p.g.window(st.nnineq, neqn),
           columns(p.gradg, st.nnineq + 1, neqn), p.signeq, 12, 12);
    // The saved values of the nonlinear equalities carry their sign, as the arc search saves
    // them; the end of the pass turns them back.
    for (int i = 1; i <= neqn; ++i) p.backup(st.nnineq + i) = p.g(st.nnineq + i);
  }

  it.fmax = -st.bigbnd;
  if (feasb && nob == 0) {
    it.fmax = 0.0;
    it.fmp = 0.0;
  }
  for (int i = 1; i <= nob; ++i) {
    if (!feasb) {
      st.valnom = p.f(i);
      p.iact(i) = i;
      p.istore(i) = 0;
      st.gradcn(nparam, p.indxob(i), p.x, column(p.gradf, i));
    } else {
      p.iact(nn + i) = i;
      p.istore(nn + i) = 0;
      st.obj(nparam, i, p.x, p.f(i));
      st.valnom = p.f(i);
      p.backup(ncnstr + i) = p.f(i);
      st.gradob(nparam, i, p.x, column(p.gradf, i));
      st.ncallf = st.ncallf + 1;
      if (p.nobl != nob) it.fmax = std::max(it.fmax, -p.f(i));
    }
    it.fmax = std::max(it.fmax, p.f(i));
  }
  it.fm = it.fmax;
  it.fmp = it.fmax - it.psf;
  p.span(1) = it.fmax;
  it.fold = it.fm;

  if (st.ipp >= 3 && st.ipyes < 1) {
    std::ostream& io = st.out();
    for (int i = 1; i <= nob; ++i) {
      if (nob > 1) sbout2(io, nparam, i, "gradf(j,", ")", column(p.gradf, i));
      else sbout1_vector(io, nparam, "gradf(j)", column(p.gradf, i), 2);
    }
    for (int i = 1; i <= ncnstr; ++i) {
      const int j = p.indxcn(i);
      sbout2(io, nparam, j, "gradg(j,", ")", column(p.gradg, j));
    }
    if (neqn > 0) {
      sbout1_vector(io, nparam, "grdpsf(j)", p.grdpsf, 2);
      sbout1_vector(io, neqn, "P", p.penp, 2);
    }
    for (int i = 1; i <= nparam; ++i) sbout2(io, nparam, i, "hess (j,", ")", column(p.hess, i));
  }

  for (;;) {
    out(st, p, it);
    if (st.nstop == 0) break;
    if (st.ipsp >= 10 && st.ipp >= 2 && st.ipyes == 0) count_line(st.out(), "iteration", st.iter);
    dir(st, p, it);
    if (st.nstop == 0) continue;
    st.first = false;
    if (!st.update && !st.d0is0) {
      step(st, p, it);
      if (st.nstop == 0) continue;
    }
    hesian(st, p, it);
    if (st.nstop == 0 || st.modd == 0) continue;
    if (it.d0nm > it.dbar) it.ck = std::max(0.5 * it.ck, it.cbar);
    else if (!st.dlfeas && !st.rolis1) it.ck = 10.0 * it.ck;
  }

  if (!feasb) return;
  for (int j = 1; j <= ncnstr; ++j) p.g(j) = p.backup(j);
  for (int i = 1; i <= neqn; ++i) p.g(st.nnineq + i) = p.backup(st.nnineq + i) * p.signeq(i);
  for (int i = 1; i <= nob; ++i) p.f(i) = p.backup(ncnstr + i);
  for (int i = 1; i <= neqn; ++i) {
    const int k = nparam + it.ng + st.nnineq + i;
    p.cllamd(k) = (p.cllamd(k) - p.penp(i)) * p.signeq(i);
  }
}

}  // namespace zek::fsqp
