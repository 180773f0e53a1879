// The search direction of one iteration and the stopping test: the SQP direction d0, the
// feasibility direction d1 and their combination d, the local trial of the nonmonotone search,
// and the second-order correction d~ along which the arc search bends.
#include <algorithm>
#include <cmath>

#include "numerics/ffsqp_internal.hpp"

namespace zek::fsqp {

namespace {

double norm(int n, V1 v) { return std::sqrt(scaprd(n, v, v)); }

// The exponent of the monotone weight is a single-precision constant.
const double kKappa = static_cast<double>(2.1f);

// Filled by dir and read by correction. rho and rhog differ only when the local trial used another
// weight than the global direction does, and correction takes that difference as a sign that
// earlier trial values are stale.
struct Weights {
  double dnm = 0.0;   // norm of d
  double rho = 0.0;   // weight of d1 in d
  double rhog = 0.0;  // the weight that keeps the decrease of the objective
  double vv = 0.0;    // minimax: value at x of the first objective in the multiplier order
  int nqprm0 = 0;     // variables of the d0 problem
};

// Evaluates at the trial point x + d what matters for the correction and solves for it; leaves
// d~ in p.d (zero when the correction is abandoned).
void correction(State& st, Pass& p, Iterate& it, const Weights& wt) {
  const int nparam = p.nparam;
  const int nob = p.nob;
  const int nobl = p.nobl;
  const int nineqn = p.nineqn;
  const int neq = p.neq;
  const int neqn = p.neqn;
  const int nn = p.nn;
  const int ncnstr = p.ncnstr;
  const int nnineq = st.nnineq;
  const int ncl = nnineq - nineqn;
  const bool print = st.ipp == 3 && st.ipyes <= 0;
  V1 trial = p.bu;
  auto abandon = [&] { nullvc(nparam, p.d); };

  // The first ncg constraints carry values from an earlier trial, which are reused further down
  // without a new call. They hold only for the same d, so a changed weight discards them and
  // everything is evaluated again.
  if (wt.rho != wt.rhog) it.ncg = 0;
  double fmxl = -st.bigbnd;
  int ninq = it.ncg;
  int nncn = it.ncg;
  int j = 0;
  // Nonlinear equalities evaluated here get their sign once all are in.
  Array<int, 1> evaluated_eq("evaluated equalities");
  evaluated_eq.allocate(std::max(neqn, 0));
  int nevaluated = 0;

  for (int i = it.ncg + 1; i <= ncnstr; ++i) {
    const int kk = i <= nn ? p.iact(i) : p.indxcn(i);
    // Linear inequalities are noted from the back of iskip and skipped ones from the front. When
    // one is skipped, j steps back so that its slot at the back is reused and no constraint sits
    // in both halves.
    if (kk > nineqn && kk <= nnineq) {
      p.iskip(ncl + 1 - j) = kk;
      j = j + 1;
    }
    if (kk <= nnineq) {
      // An inequality is left out when its multiplier is zero and its slack exceeds a fifth of the
      // largest first-order change d can cause. With dnm = 1 and a gradient norm of 5 the limit is
      // -1, so g = -1.5 is skipped and g = -0.5 is kept.
      const double t1 = -0.2 * wt.dnm * norm(nparam, column(p.gradg, kk));
      if (p.cllamd(wt.nqprm0 + kk) == 0.0 && p.g(kk) < t1) {
        if (kk > nineqn) {
          it.iskp = it.iskp + 1;
          p.iskip(it.iskp) = kk;
          j = j - 1;
        }
        continue;
      }
    }
    ninq = ninq + 1;
    p.iw(ninq) = kk;
    if (p.feasb && kk <= nineqn) p.istore(kk) = 1;
    st.constr(nparam, kk, trial, p.g(kk));
    if (kk > nnineq && kk <= nnineq + neqn) evaluated_eq(++nevaluated) = kk;
    if (p.feasb && kk <= nnineq + neqn) {
      if (kk <= nineqn) nncn = ninq;
      fmxl = std::max(fmxl, p.g(kk));
      if (kk <= nineqn || kk > nnineq) st.ncallg = st.ncallg + 1;
      if (std::fabs(fmxl) > st.bigbnd) return abandon();
    }
  }
  // The signs are applied in one pass after the loop, so each equality evaluated here is
  // multiplied exactly once.
  for (int e = 1; e <= nevaluated; ++e) {
    const int kk = evaluated_eq(e);
    p.g(kk) = p.signeq(kk - nnineq) * p.g(kk);
  }

  // Equalities are never skipped, so the count can be corrected by their number. In the
  // feasibility pass the nonlinear ones were not in the list and are added back: 3 inequalities
  // and 1 linear equality out of neq = 2, neqn = 1 give 4 - 2 + 1 = 3, and mc = 4.
  ninq = ninq - neq;
  if (!p.feasb) ninq = ninq + neqn;
  const int mc = p.feasb ? ninq + neq : ninq + neq - neqn;

  for (int i = 1; i <= it.ncg; ++i) {
    const int c = p.iact(i);
    p.iw(i) = c;
    if (c <= nineqn) p.istore(c) = 1;
    fmxl = std::max(fmxl, p.g(c));
    if (std::fabs(fmxl) > st.bigbnd) return abandon();
  }

  int nobb = 0;
  if (nobl <= 1) {
    nobb = nob;
  } else {
    if (wt.rho != wt.rhog) it.ncf = 0;
    nobb = it.ncf;
    fmxl = -st.bigbnd;
    // The first objective in multiplier order is the reference for the others. A negative
    // multiplier means that its negated side is the active one, so its gradient and value enter
    // with the sign reversed.
    const int k0 = p.iact(nn + 1);
    const double sign = p.cllamd(wt.nqprm0 + ncnstr + k0) < 0.0 ? -1.0 : 1.0;
    for (int i = it.ncf + 1; i <= nob; ++i) {
      const int kk = p.iact(nn + i);
      for (int l = 1; l <= nparam; ++l) p.w(l) = sign * p.gradf(l, k0) - p.gradf(l, kk);
      const double t1 = std::fabs(p.f(kk) - sign * wt.vv);
      const double t2 = wt.dnm * norm(nparam, p.w);
      // The ratio compares the gap between two objectives with how far d can close it to first
      // order. A gap of 3 against 10 gives 0.3 and the objective is dropped if its multiplier is
      // zero; a gap of 1 gives 0.1 and it stays. When either quantity is zero no ratio is formed
      // and the objective is kept.
      if (t1 != 0.0 && t2 != 0.0) {
        const double r = t1 / t2;
        if (p.cllamd(wt.nqprm0 + ncnstr + kk) == 0.0 && r > 0.2) continue;
      }
      nobb = nobb + 1;
      p.iw(mc + nobb) = kk;
      if (p.feasb) {
        p.istore(nineqn + kk) = 1;
        st.obj(nparam, kk, trial, p.f(kk));
        st.ncallf = st.ncallf + 1;
        if (nobl != nob) fmxl = std::max(fmxl, -p.f(kk));
      } else {
        // In the feasibility pass the objectives are themselves constraints, so the call goes
        // through indxob to the constraint routine and is counted in ncallg.
        p.istore(kk) = 1;
        st.constr(nparam, p.indxob(kk), trial, p.f(kk));
        st.ncallg = st.ncallg + 1;
      }
      fmxl = std::max(fmxl, p.f(kk));
      if (std::fabs(fmxl) > st.bigbnd) return abandon();
    }
    for (int i = 1; i <= it.ncf; ++i) {
      const int kk = p.iact(nn + i);
      p.iw(mc + i) = kk;
      p.istore(nineqn + kk) = 1;
      fmxl = std::max(fmxl, p.f(kk));
      if (nobl != nob) fmxl = std::max(fmxl, -p.f(kk));
      if (std::fabs(fmxl) > st.bigbnd) return abandon();
    }
  }

  matrvc(nparam, nparam, nparam, nparam, p.hess, p.di, p.cvec);
  // The margin shrinks faster than d for short steps: dnm = 1 gives -0.01 from the linear term,
  // while dnm = 0.01 gives -0.00001 from the power.
  const double vv = -std::min(0.01 * wt.dnm, std::pow(wt.dnm, 2.5));
  const int nobbl = nobl != nob ? 2 * nobb : nobb;
  // The extra minimax variable is needed only while more than one objective row is left after the
  // selection above, so the problem can be smaller than the one solved for d0.
  const int nqprm0 = nobbl > 1 ? nparam + 1 : nparam;
  const int nclin0 = nobbl > 1 ? mc + nobbl : mc;
  const int nctot0 = nqprm0 + nclin0;
  const int nrowa0 = std::max(nclin0, 1);
  // With one objective row left of several objectives, the one-objective form takes the
  // gradient of the objective that was kept.
  V1 gradf_one = column(p.gradf, (nobl > 1 && nobb == 1) ? p.iw(mc + 1) : 1);
  int infoqp = 0;
  dqp(st, nparam, nqprm0, nobb, nobbl, nncn, neq, neqn, mc, nclin0, nctot0, nrowa0, infoqp, p.iw,
      p.leniw, p.x, p.di, p.xl, p.xu, p.feasb, p.f, fmxl, p.gradf, gradf_one, p.grdpsf, p.g,
      p.gradg, p.a, p.cvec, p.bl, p.bu, p.clamda, p.cllamd, p.bj, p.hess, p.hess1, p.d, p.w,
      p.lenw, vv, 1);
  if (infoqp != 0) return abandon();
  const double dnmtil = norm(nparam, p.d);
  // A correction longer than d itself is no small bend of the path, so it is replaced by zero just
  // as after a failed solve.
  if (dnmtil > wt.dnm) return abandon();
  // istore marks values taken at x + d. A nonzero d~ moves the full step away from that point, so
  // the marks are cleared; with a zero d~ they stay valid.
  if (dnmtil != 0.0)
    for (int l = 1; l <= nineqn + nob; ++l) p.istore(l) = 0;
  if (print) {
    sbout1_vector(st.out(), nparam, "dtilde", p.d, 2);
    sbout1_scalar(st.out(), "dtnorm", dnmtil, 2);
  }
}

}  // namespace

// Leaves d in p.di and d~ in p.d unless it returns early. The early exits are told apart by state
// flags: nstop = 0 for convergence or a failed subproblem, d0is0 for a vanishing d0 with the
// equalities still violated, and update when the local trial has already produced the next
// iterate.
void dir(State& st, Pass& p, Iterate& it) {
  const int nparam = p.nparam;
  const int nob = p.nob;
  const int nobl = p.nobl;
  const int nineqn = p.nineqn;
  const int neq = p.neq;
  const int neqn = p.neqn;
  const int nn = p.nn;
  const int ncnstr = p.ncnstr;
  const int nnineq = st.nnineq;
  const bool print = st.ipp == 3 && st.ipyes <= 0;
  std::ostream& io = st.out();

  it.ncg = 0;
  it.ncf = 0;
  it.iskp = 0;
  const int ncl = nnineq - nineqn;
  st.local = false;
  st.update = false;
  st.lqpsl = false;
  const double thrshd = st.tolfea;
  bool needd1 = true;
  st.rolis1 = false;
  Weights wt;

  // The d0 problem: its size and the lists of its constraints and objectives.
  const int nqprm0 = nobl <= 1 ? nparam : nparam + 1;
  const int nclin0 = nobl <= 1 ? ncnstr : ncnstr + nobl;
  const int nctot0 = nqprm0 + nclin0;
  const int nrowa0 = std::max(nclin0, 1);
  wt.nqprm0 = nqprm0;
  for (int i = 1; i <= ncnstr; ++i) {
    // Outside the feasible phase the list holds only linear constraints. With nineqn = 2, ncl = 3,
    // neqn = 1 and neq = 2 the entries are 3, 4, 5 and then 7, which jumps over nonlinear equality
    // 6.
    if (p.feasb) p.iw(i) = i;
    else p.iw(i) = i <= ncl ? nineqn + i : nineqn + neqn + i;
  }
  for (int k = 2; k <= ncl + 1; ++k) p.iskip(k) = nnineq + 2 - k;
  for (int i = 1; i <= nob; ++i) p.iw(ncnstr + i) = i;

  nullvc(nparam, p.cvec);
  st.d0is0 = false;
  int infoqp = 0;
  dqp(st, nparam, nqprm0, nob, nobl, nineqn, neq, neqn, ncnstr, nclin0, nctot0, nrowa0, infoqp,
      p.iw, p.leniw, p.x, p.di, p.xl, p.xu, p.feasb, p.f, it.fmax, p.gradf, column(p.gradf, 1),
      p.grdpsf, p.g, p.gradg, p.a, p.cvec, p.bl, p.bu, p.clamda, p.cllamd, p.bj, p.hess, p.hess1,
      p.di, p.w, p.lenw, 0.0, 0);
  if (infoqp != 0) {
    st.info = p.feasb ? 5 : 2;
    st.nstop = 0;
    return;
  }

  // Constraints and objectives with non-zero multipliers are evaluated first at the trial point.
  if (nn > 1) {
    // Nonzero multipliers fill the list from the front and the rest from the back. With nn = 3,
    // indxcn = 1, 2, 3 and only constraint 2 active, the result is 2, 1, 3.
    int front = 0;
    int back = nn + 1;
    for (int i = nn; i >= 1; --i) {
      const int j = p.indxcn(i);
      if (lfuscp(p.cllamd(nqprm0 + j), thrshd) != 0.0) p.iact(++front) = j;
      else p.iact(--back) = j;
    }
  }
  if (nobl > 1) {
    int front = nn;
    int back = nn + nob + 1;
    for (int i = nob; i >= 1; --i) {
      bool active = lfuscp(p.cllamd(nqprm0 + ncnstr + i), thrshd) != 0.0;
      // With absolute values each objective has two rows, f and -f, and a multiplier on either one
      // makes it active.
      if (nobl != nob) active = active || lfuscp(p.cllamd(nqprm0 + ncnstr + nob + i), thrshd) != 0.0;
      if (active) p.iact(++front) = i;
      else p.iact(--back) = i;
    }
    wt.vv = p.f(p.iact(nn + 1));
  }

  it.d0nm = norm(nparam, p.di);
  if (st.first && nclin0 == 0) {
    // The first step of a bounds-only problem is no longer than max(|x|, 1).
    const double dmx = std::max(norm(nparam, p.x), 1.0);
    if (it.d0nm > dmx) {
      const double ratio = dmx / it.d0nm;
      for (int i = 1; i <= nparam; ++i) p.di(i) = p.di(i) * ratio;
      it.d0nm = dmx;
    }
  }
  matrvc(nparam, nparam, nparam, nparam, p.hess, p.di, p.w);
  // Without constraints in the arc search the directional derivative is estimated by -d0'H d0,
  // which the product just formed gives at no extra evaluation.
  if (nn == 0) it.grdftd = -scaprd(nparam, p.w, p.di);
  it.sktnom = norm(nparam, p.w);

  const double glgeps = st.us->glgeps;
  // A short d0 or a small Kuhn-Tucker vector ends the run only if the nonlinear equalities are
  // also met. Ending here in the feasibility pass means that the largest constraint cannot be
  // lowered further, hence code 2.
  if (((glgeps > 0.0 && it.sktnom <= glgeps) || it.d0nm <= p.epskt) &&
      (neqn == 0 || it.scvneq <= p.epseqn)) {
    st.nstop = 0;
    if (!p.feasb) st.info = 2;
    if (print) {
      sbout1_vector(io, nparam, "multipliers  for  x", p.cllamd, 2);
      if (ncnstr != 0)
        sbout1_vector(io, ncnstr, "             for  g", p.cllamd.window(nqprm0, ncnstr), 2);
      if (nobl > 1)
        sbout1_vector(io, nob, "             for  f", p.cllamd.window(nqprm0 + ncnstr, nob), 2);
    }
    return;
  }
  if (print) {
    sbout1_vector(io, nparam, "d0", p.di, 2);
    sbout1_scalar(io, "d0norm", it.d0nm, 2);
    sbout1_scalar(io, "ktnorm", it.sktnom, 2);
  }

  const double tiny = std::min(0.5 * p.epskt, 0.01 * st.rteps);
  // Here d0 has vanished while the equalities are still violated, so neither stopping nor
  // searching along d0 would help. The flag reports this case before any further direction is
  // computed.
  if (neqn != 0 && it.scvneq > p.epseqn && it.d0nm <= tiny) {
    st.d0is0 = true;
    return;
  }

  nullvc(nparam, p.w);
  if (nn != 0)
    it.grdftd = slope(nob, nobl, neqn, nparam, p.feasb, p.f, p.gradf, p.grdpsf, p.di, p.w,
                      it.fmax, 0.0, 0, st.bigbnd);
  // A single objective without such constraints needs no feasibility direction and no bend, so d0
  // stays in p.di and d~ is zero.
  if (nn == 0 && nobl <= 1) {
    nullvc(nparam, p.d);
    return;
  }

  double theta = 0.0;
  double dnm1 = 0.0;
  double rhol = 0.0;
  double vk = 0.0;
  if (nn == 0) {
    wt.dnm = it.d0nm;
    wt.rho = 0.0;
    wt.rhog = 0.0;
  } else {
    if (st.modd == 1) {
      needd1 = false;
      // d1 is computed only if d0 leaves some linearised constraint with less slack than vk. With
      // ck = 1 and d0nm = 0.1, vk is 0.01: a linearised value of -0.02 needs no d1, one of -0.005
      // does.
      vk = std::min(it.ck * it.d0nm * it.d0nm, it.d0nm);
      for (int i = 1; i <= nn; ++i) {
        const int j = p.indxcn(i);
        if (vk + p.g(j) + scaprd(nparam, column(p.gradg, j), p.di) > 0.0) {
          needd1 = true;
          break;
        }
      }
    }
    if (!needd1) {
      dnm1 = 0.0;
      nullvc(nparam, p.d);
    } else {
      const int nqprm1 = nparam + 1;
      const int nclin1 = st.modd == 0 ? ncnstr + std::max(nobl, 1) : ncnstr;
      const int nrowa1 = std::max(nclin1, 1);
      di1(st, nparam, nqprm1, nob, nobl, nineqn, neq, neqn, ncnstr, nclin1, nrowa1, infoqp,
          st.modd, p.iw, p.leniw, p.x, p.di, p.xl, p.xu, p.f, it.fmax, p.gradf, p.grdpsf, p.g,
          p.gradg, p.cvec, p.a, p.bl, p.bu, p.clamda, p.bj, p.hess1, p.d, p.w, p.lenw);
      if (infoqp != 0) {
        st.info = p.feasb ? 6 : 2;
        st.nstop = 0;
        return;
      }
      dnm1 = norm(nparam, p.d);
      if (print) {
        sbout1_vector(io, nparam, "d1", p.d, 2);
        sbout1_scalar(io, "d1norm", dnm1, 2);
      }
    }

    bool combine = true;
    if (st.modd == 0) {
      // The weight of d1 fades as d0 shrinks, so d approaches d0 near a solution. With both norms
      // 1, rho is 0.5; with d0nm = 0.1 and a d1 norm of at most 0.75, v1 stays at 0.5 and rho is
      // about 0.016.
      const double v0 = std::pow(it.d0nm, kKappa);
      const double v1 = std::max(0.5, std::pow(dnm1, 2.5));
      wt.rho = v0 / (v0 + v1);
      wt.rhog = wt.rho;
    } else {
      rhol = 0.0;
      if (needd1) {
        for (int i = 1; i <= nn; ++i) {
          const int j = p.indxcn(i);
          const double a = scaprd(nparam, column(p.gradg, j), p.di);
          const double b = scaprd(nparam, column(p.gradg, j), p.d);
          const double t1 = vk + p.g(j) + a;
          const double t2 = b - a;
          if (t1 <= 0.0) continue;
          if (t2 >= 0.0) {
            rhol = 1.0;
            st.rolis1 = true;
            break;
          }
          // Along the mix of d0 and d1 the linearised value is t1 + rho * t2, so -t1/t2 is the
          // smallest weight that brings it to zero: t1 = 0.1 and t2 = -0.4 need 0.25. The largest
          // need over the constraints wins, capped at 1; if d1 gives no reduction, t2 >= 0, the
          // weight is 1 at once.
          rhol = std::max(rhol, -t1 / t2);
          if (rhol >= 1.0) {
            rhol = 1.0;
            st.rolis1 = true;
            break;
          }
        }
      }
      theta = 0.2;
      if (rhol == 0.0) {
        wt.rho = 0.0;
        wt.rhog = 0.0;
        wt.dnm = it.d0nm;
        combine = false;
      } else {
        if (nobl <= 1) {
          const double g0 = it.grdftd;
          const double fd1 = nob == 0 ? 0.0 : scaprd(nparam, column(p.gradf, 1), p.d);
          const double g1 = fd1 - scaprd(nparam, p.grdpsf, p.d);
          const double t = g1 - g0;
          // The weight is capped so that the slope g0 + rho * t keeps at least the fraction theta
          // of the slope along d0. With g0 = -1 and t = 2 the cap is 0.8 / 2 = 0.4, where the
          // slope is -0.2.
          wt.rhog = t > 0.0 ? std::min(rhol, (theta - 1.0) * g0 / t) : rhol;
        } else {
          wt.rhog = std::min(rhol, slope(nob, nobl, neqn, nparam, p.feasb, p.f, p.gradf, p.grdpsf,
                                         p.di, p.d, it.fmax, theta, 1, st.bigbnd));
        }
        wt.rho = wt.rhog;
        if (it.steps == 1.0 && rhol < 0.5) wt.rho = rhol;
      }
    }
    if (combine) {
      for (int i = 1; i <= nparam; ++i) {
        // d0 is about to be overwritten by the mix; the copy in cvec lets the direction be rebuilt
        // with rhog if the local trial fails.
        if (wt.rho != wt.rhog) p.cvec(i) = p.di(i);
        p.di(i) = (1.0 - wt.rho) * p.di(i) + wt.rho * p.d(i);
      }
      wt.dnm = norm(nparam, p.di);
      if (print && st.modd == 0) {
        sbout1_scalar(io, "rho", wt.rho, 2);
        sbout1_vector(io, nparam, "d", p.di, 2);
        sbout1_scalar(io, "dnorm", wt.dnm, 2);
      }
    }
  }

  // The objective values at x are kept in p.bl because the trial evaluations overwrite p.f; the
  // slope computed after the local trial reads them from there.
  for (int i = 1; i <= nob; ++i) p.bl(i) = p.f(i);

  if (wt.rho != 1.0 && st.modd == 1) {
    if (print && nn != 0) {
      sbout1_scalar(io, "Ck", it.ck, 2);
      sbout1_scalar(io, "rhol", wt.rho, 2);
      sbout1_vector(io, nparam, "dl", p.di, 2);
      sbout1_scalar(io, "dlnorm", wt.dnm, 2);
    }
    st.local = true;
    // The local trial comes before the correction is paid for. If it succeeds, update is set and
    // no d~ is computed; otherwise the direction falls back to the weight rhog.
    step(st, p, it);
    if (st.update) return;
    st.local = false;
    if (wt.rho != wt.rhog && nn != 0) {
      for (int i = 1; i <= nparam; ++i)
        p.di(i) = (1.0 - wt.rhog) * p.cvec(i) + wt.rhog * p.d(i);
      wt.dnm = norm(nparam, p.di);
    }
  }
  if (print && st.modd == 1 && nn != 0) {
    sbout1_scalar(io, "rhog", wt.rhog, 2);
    sbout1_vector(io, nparam, "dg", p.di, 2);
    sbout1_scalar(io, "dgnorm", wt.dnm, 2);
  }

  if (wt.rho != 0.0)
    it.grdftd = slope(nob, nobl, neqn, nparam, p.feasb, p.bl, p.gradf, p.grdpsf, p.di, p.d,
                      it.fmax, theta, 0, st.bigbnd);

  // When the local trial has just run with this same direction, the trial point is not formed
  // again and its evaluated values stay usable in correction.
  if (!(st.modd == 1 && wt.rho == wt.rhog && wt.rho != 1.0)) {
    for (int i = 1; i <= nparam; ++i) p.bu(i) = p.x(i) + p.di(i);
    st.us->xisnew = true;
  }
  correction(st, p, it, wt);
}

}  // namespace zek::fsqp
