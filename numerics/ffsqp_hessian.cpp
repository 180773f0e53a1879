// End of an iteration: the caller's stopping tests on the change of the objective, the gradients
// at the new point, the damped BFGS update of the Hessian estimate of the Lagrangian, the move to
// the new point, the penalties of the nonlinear equalities and the memory of the nonmonotone
// arc search.
#include <algorithm>
#include <cmath>

#include "data_model/error.hpp"
#include "numerics/ffsqp_internal.hpp"

namespace zek::fsqp {

void hesian(State& st, Pass& p, Iterate& it) {
  const int nparam = p.nparam;
  const int nob = p.nob;
  const int nobl = p.nobl;
  const int nineqn = p.nineqn;
  const int neqn = p.neqn;
  const int nn = p.nn;
  const int ncnstr = p.ncnstr;
  const int nnineq = st.nnineq;
  const int nqpram = nobl > 1 ? nparam + 1 : nparam;
  // Working vectors lent by the pass: they hold nothing the next iteration needs.
  V1 xnew = p.bu;
  V1 delta = p.bl;     // grad L at x, then s = xnew - x
  V1 eta = p.clamda;   // equality part of grad L, then the damped vector
  V1 gamma = p.di;     // grad L at xnew, then y
  V1 hd = p.d;         // objective part of grad L, then H*s
  V1 psb = p.cvec;     // grad L without the nonlinear equalities, for the multiplier estimate
  V1 geq = p.g.window(nnineq, neqn);
  V2 gradeq = columns(p.gradg, nnineq + 1, neqn);

  auto move_to_new_point = [&] {
    for (int i = 1; i <= nparam; ++i) p.x(i) = xnew(i);
    st.us->xisnew = true;
  };

  if (p.feasb && st.nstop != 0 && neqn == 0) {
    const double change = std::fabs(it.fold - it.fmax);
    if (change <= st.us->objeps) st.nstop = 0;
    else if (change <= st.us->objrep * std::fabs(it.fold)) st.nstop = 0;
  }
  if (st.nstop == 0) {
    move_to_new_point();
    return;
  }

  st.ipd_fd = 0;
  nullvc(nparam, delta);
  nullvc(nparam, eta);

  // grad L: the objective part (one gradient, or the multiplier-weighted ones), plus the
  // multiplier-weighted nonlinear constraint gradients, less the penalty gradient; the bound
  // multipliers drop out of the difference.
  auto lagrangian = [&](bool at_new_point) {
    nullvc(nparam, gamma);
    if (nobl > 1)
      matrvc(nparam, nob, nparam, nob, p.gradf, p.cllamd.window(nqpram + ncnstr, nob), hd);
    if (p.feasb) {
      if (nineqn != 0)
        matrvc(nparam, nineqn, nparam, nineqn, columns(p.gradg, 1, nineqn),
               p.cllamd.window(nqpram, nineqn), gamma);
      if (neqn != 0)
        matrvc(nparam, neqn, nparam, neqn, gradeq, p.cllamd.window(nqpram + nnineq, neqn), eta);
    }
    for (int i = 1; i <= nparam; ++i) {
      const double o = nobl > 1 ? hd(i) : (nobl == 1 ? p.gradf(i, 1) : 0.0);
      if (at_new_point) psb(i) = o + p.cllamd(i) + gamma(i);
      gamma(i) = gamma(i) + o - p.grdpsf(i) + eta(i);
      if (!at_new_point) delta(i) = gamma(i);
    }
  };

  lagrangian(false);
  if (!st.d0is0) {
    for (int i = 1; i <= nn; ++i) {
      const int c = p.indxcn(i);
      st.valnom = (p.feasb && i > nineqn) ? p.g(c) * p.signeq(i - nineqn) : p.g(c);
      st.gradcn(nparam, c, xnew, column(p.gradg, c));
    }
    if (nn != 0) resign(nparam, neqn, it.psf, p.grdpsf, p.penp, geq, gradeq, p.signeq, 11, 11);
    for (int j = 1; j <= nob; ++j) {
      st.valnom = p.f(j);
      if (p.feasb) st.gradob(nparam, j, xnew, column(p.gradf, j));
      else st.gradcn(nparam, p.indxob(j), xnew, column(p.gradf, j));
    }
  }
  lagrangian(true);

  if (!st.d0is0) {
    if (it.nrst >= 5 * nparam && it.steps <= 0.1) {
      it.nrst = 0;
      diagnl(nparam, 1.0, p.hess);
    } else {
      it.nrst = it.nrst + 1;
      for (int i = 1; i <= nparam; ++i) {
        gamma(i) = gamma(i) - delta(i);
        delta(i) = xnew(i) - p.x(i);
      }
      matrvc(nparam, nparam, nparam, nparam, p.hess, delta, hd);
      const double dhd = scaprd(nparam, delta, hd);
      if (std::sqrt(scaprd(nparam, delta, delta)) <= st.epsmac) {
        st.nstop = 0;
        st.info = 8;
        return;
      }
      // Powell's damping keeps H positive definite: s'eta >= 0.2 s'Hs.
      const double gammd = scaprd(nparam, delta, gamma);
      const double theta = gammd >= 0.2 * dhd ? 1.0 : 0.8 * dhd / (dhd - gammd);
      for (int i = 1; i <= nparam; ++i) eta(i) = (1.0 - theta) * hd(i) + theta * gamma(i);
      const double etad = theta * gammd + (1.0 - theta) * dhd;
      for (int i = 1; i <= nparam; ++i) {
        for (int j = i; j <= nparam; ++j) {
          p.hess(i, j) = checked(p.hess(i, j) - hd(i) * hd(j) / dhd + eta(i) * eta(j) / etad,
                                 "the optimizer's Hessian update");
          p.hess(j, i) = p.hess(i, j);
        }
      }
    }
    move_to_new_point();
  }

  if (p.feasb && neqn != 0) {
    Array<double, 1> sum("linear multiplier terms");
    sum.allocate(nparam);
    const int nlineq = p.neq - neqn;
    if (nlineq > 0) {
      matrvc(nparam, nlineq, nparam, nlineq, columns(p.gradg, nnineq + neqn + 1, nlineq),
             p.cllamd.window(nqpram + nnineq + neqn, nlineq), sum.view());
      for (int i = 1; i <= nparam; ++i) psb(i) = psb(i) + sum(i);
    }
    const int nlinin = nnineq - nineqn;
    if (nlinin > 0) {
      matrvc(nparam, nlinin, nparam, nlinin, columns(p.gradg, nineqn + 1, nlinin),
             p.cllamd.window(nqpram + nineqn, nlinin), sum.view());
      for (int i = 1; i <= nparam; ++i) psb(i) = psb(i) + sum(i);
    }
    // The multiplier estimate's scratch is sized by neqn, which may exceed the slices that the
    // pass could lend for it.
    Array<double, 2> phess("estlam matrix");
    phess.allocate(neqn, neqn);
    Array<double, 1> lcvec("estlam linear term"), lbl("estlam lower"), lbu("estlam upper"),
        psmu("estlam multipliers"), lb("estlam rows");
    lcvec.allocate(neqn);
    lbl.allocate(neqn);
    lbu.allocate(neqn);
    psmu.allocate(neqn);
    lb.allocate(1);
    Array<double, 2> la("estlam row matrix");
    la.allocate(1, neqn);
    int ifail = 0;
    estlam(st, nparam, neqn, ifail, st.bigbnd, phess.view(), lcvec.view(), la.view(), lb.view(),
           gradeq, psb, lbl.view(), lbu.view(), psmu.view(), p.w, p.lenw, p.iw, p.leniw);
    for (int i = 1; i <= neqn; ++i) {
      if (ifail != 0 || st.d0is0) {
        p.penp(i) = 2.0 * p.penp(i);
      } else if (psmu(i) + p.penp(i) < 1.0) {
        p.penp(i) = std::max(1.0 - psmu(i), 2.0 * p.penp(i));
      } else {
        continue;
      }
      if (p.penp(i) > st.bigbnd) {
        st.nstop = 0;
        st.info = 9;
        return;
      }
    }
    resign(nparam, neqn, it.psf, p.grdpsf, p.penp, geq, gradeq, p.signeq, 20, 12);
    it.fmp = it.fm - it.psf;
  }

  if (it.nfs != 0) {
    it.nstart = it.nstart + 1;
    const int np = indexs(it.nstart, it.nfs);
    p.span(np) = it.fmax;
    for (int k = 1; k <= neqn; ++k) p.gm((np - 1) * neqn + k) = p.g(nnineq + k);
    const int filled = std::min(it.nstart, it.nfs);
    for (int q = 1; q <= filled; ++q) {
      double psfnew = 0.0;
      resign(nparam, neqn, psfnew, V1(), p.penp, p.gm.window((q - 1) * neqn, neqn), V2(),
             p.signeq, 20, 10);
      if (q == 1) {
        it.fm = p.span(1);
        it.fmp = p.span(1) - psfnew;
      } else {
        it.fm = std::max(it.fm, p.span(q));
        it.fmp = std::max(it.fmp, p.span(q) - psfnew);
      }
    }
  }

  if (st.ipp == 3 && st.ipyes == 0) {
    std::ostream& io = st.out();
    for (int j = 1; j <= nob; ++j) {
      if (!p.feasb) sbout2(io, nparam, p.indxob(j), "gradg(j,", ")", column(p.gradf, j));
      else if (nobl > 1) sbout2(io, nparam, j, "gradf(j,", ")", column(p.gradf, j));
      else sbout1_vector(io, nparam, "gradf(j)", column(p.gradf, j), 2);
    }
    if (ncnstr != 0) {
      for (int i = 1; i <= nn; ++i) {
        const int c = p.indxcn(i);
        sbout2(io, nparam, c, "gradg(j,", ")", column(p.gradg, c));
      }
      if (neqn != 0) {
        sbout1_vector(io, nparam, "grdpsf(j)", p.grdpsf, 2);
        sbout1_vector(io, neqn, "P", p.penp, 2);
      }
    }
    sbout1_vector(io, nparam, "multipliers  for  x", p.cllamd, 2);
    if (ncnstr != 0)
      sbout1_vector(io, ncnstr, "             for  g", p.cllamd.window(nqpram, ncnstr), 2);
    if (nobl > 1)
      sbout1_vector(io, nob, "             for  f", p.cllamd.window(nqpram + ncnstr, nob), 2);
    for (int i = 1; i <= nparam; ++i) sbout2(io, nparam, i, "hess (j,", ")", column(p.hess, i));
  }
}

}  // namespace zek::fsqp
