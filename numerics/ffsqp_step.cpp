// The arc search x + t*d0 + t^2*d~, t = 1, 1/2, 1/4, ...: the first trial point that satisfies
// the nonlinear constraints and lowers the penalised largest objective enough is accepted. The
// function that rejected the last trial point is tested first at the next one.
#include <algorithm>
#include <string>

#include "data_model/writer.hpp"
#include "numerics/ffsqp_internal.hpp"

namespace zek::fsqp {

namespace {

// Label from column 17, number in columns 37-43, value in 45-66.
void trial_value_line(std::ostream& io, std::string_view label, int number, double value) {
  io << std::string(16, ' ') << text_field(label, 20) << fmt_i(number, 7) << ' '
     << fmt_e(value, 22, 14) << '\n';
}

// end_local is the rejection used while st.local is set: the search stops at once instead of
// halving t.
enum class Outcome { pass, reject, end_local };

}  // namespace

// The trial point is built in place in p.bu and stays there on return, with it.steps holding the
// last t; p.x is overwritten only when the feasibility pass ends here.
void step(State& st, Pass& p, Iterate& it) {
  const int nparam = p.nparam;
  const int nob = p.nob;
  const int nobl = p.nobl;
  const int nineqn = p.nineqn;
  const int neqn = p.neqn;
  const int nn = p.nn;
  const int ncnstr = p.ncnstr;
  const int nnineq = st.nnineq;
  const bool print = st.ipp == 3 && st.ipyes == 0;
  std::ostream& io = st.out();
  V1 xnew = p.bu;
  V1 geq = p.g.window(nnineq, neqn);

  const int nlin = nnineq - nineqn;
  int resume = 1;  // where a rejected skip list is taken up again
  int itry = 1;
  double t = 1.0;
  double ostep = t;
  // fbind outlives a rejection and decides which group the next trial tests first; the other four
  // describe one trial point and must be reset before the next.
  bool fbind = false, cdone = false, fdone = false, eqdone = false, reform = true;
  if (st.local) st.dlfeas = false;
  const int ikeep = nlin - it.iskp;
  const bool skip_given = it.iskp != 0;
  const double prod1 = 0.1 * it.grdftd;
  if (print) sbout1_scalar(io, "directional deriv.", it.grdftd, 2);
  it.fold = it.fm;
  double fmaxl = -st.bigbnd;
  double prod = 0.0;

  auto is_nonlinear_equality = [&](int c) { return c > nnineq && c <= nnineq + neqn; };

  auto test_constraints = [&]() -> Outcome {
    for (int i = 1; i <= nn; ++i) {
      it.ncg = i;
      const int c = p.iact(i);
      const bool stored = (c <= nineqn && p.istore(c) == 1) || (is_nonlinear_equality(c) && eqdone);
      if (!stored) {
        st.constr(nparam, c, xnew, p.g(c));
        if (is_nonlinear_equality(c)) p.g(c) = p.signeq(c - nnineq) * p.g(c);
        st.ncallg = st.ncallg + 1;
      }
      if (print) trial_value_line(io, i == 1 && !skip_given ? "trial constraints" : "", c, p.g(c));
      if (p.g(c) > 0.0) {
        // st.dlfeas is still false here, while a local trial stopped by an objective leaves it
        // true, so the two failures can be told apart.
        if (st.local) return Outcome::end_local;
        shift(nn, c, p.iact);
        return Outcome::reject;
      }
    }
    return Outcome::pass;
  };

  auto constraints_passed = [&] {
    cdone = true;
    eqdone = true;
    if (st.local) st.dlfeas = true;
  };

  auto test_objectives = [&]() -> Outcome {
    fmaxl = -st.bigbnd;
    // Without objectives one pass still runs, with fii = 0, so that the penalty term alone is
    // tested for descent.
    const int passes = (p.feasb && nob == 0) ? 1 : nob;
    for (int i = 1; i <= passes; ++i) {
      int k = 0;
      if (nob > 0) {
        it.ncf = i;
        k = p.iact(nn + i);
      }
      double fii = 0.0;
      if (p.feasb) {
        // When the objectives are tested before the constraints, the equalities have no values at
        // this point yet: they are evaluated, signed and summed into psf. Otherwise
        // test_constraints has signed them and code 20 leaves them alone, since a second factor of
        // -1 would undo the first.
        if (neqn != 0 && !eqdone) {
          for (int c = nnineq + 1; c <= nnineq + neqn; ++c) st.constr(nparam, c, xnew, p.g(c));
          st.ncallg = st.ncallg + neqn;
          resign(nparam, neqn, it.psf, V1(), p.penp, geq, V2(), p.signeq, 10, 10);
        } else if (neqn != 0) {
          resign(nparam, neqn, it.psf, V1(), p.penp, geq, V2(), p.signeq, 20, 10);
        }
        if (nob > 0) {
          if (p.istore(nineqn + k) != 1) {
            st.trial_obj(nparam, k, xnew, p.f(k));
            st.ncallf = st.ncallf + 1;
          }
          fii = p.f(k);
          if (print) trial_value_line(io, i == 1 ? "trial objectives" : "", k, fii - it.psf);
        } else if (print) {
          io << std::string(16, ' ') << "trial penalized objective" << std::string(3, ' ')
             << fmt_e(-it.psf, 22, 14) << '\n';
        }
      } else {
        if (p.istore(k) != 1) {
          st.constr(nparam, p.indxob(k), xnew, p.f(k));
          st.ncallg = st.ncallg + 1;
        }
        // In the feasibility pass the objectives are constraints, so one positive value shows that
        // the point is not feasible yet. While none is positive, the descent test is skipped.
        if (p.f(k) > 0.0) reform = false;
        if (print) trial_value_line(io, i == 1 ? "trial objectives" : "", p.indxob(k), p.f(k));
        fii = p.f(k);
      }
      fmaxl = std::max(fmaxl, fii);
      if (nobl != nob) fmaxl = std::max(fmaxl, -fii);
      if (!p.feasb && reform) continue;
      // With grdftd = -2 and t = 1/2, prod is 0.1 * -2 * 1/2 = -0.1; for fmp = 3 a penalised
      // objective of 2.95 is rejected and 2.85 passes. When nobl differs from nob, -fii must meet
      // the same bound.
      const bool fails = fii - it.psf > it.fmp + prod ||
                         (nobl != nob && -fii - it.psf > it.fmp + prod);
      if (fails) {
        if (st.local) return Outcome::end_local;
        fbind = true;
        shift(nob, k, p.iact.window(nn, nob));
        return Outcome::reject;
      }
    }
    return Outcome::pass;
  };

  auto clear_stored = [&] {
    for (int j = 1; j <= nob + nineqn; ++j) p.istore(j) = 0;
  };

  for (;;) {
    reform = true;
    if (print) {
      io << std::string(16, ' ') << text_field("trial number", 20) << std::string(8, ' ')
         << fmt_i(itry, 22) << '\n';
    }
    prod = prod1 * t;
    // At t = 1/2 the correction d enters with a quarter of its weight, di with half. A local trial
    // follows the straight line along di alone.
    for (int i = 1; i <= nparam; ++i)
      xnew(i) = st.local ? p.x(i) + t * p.di(i) : p.x(i) + t * p.di(i) + p.d(i) * (t * t);
    st.us->xisnew = true;
    if (print) {
      sbout1_scalar(io, "trial step", t, 2);
      sbout1_vector(io, nparam, "trial point", xnew, 2);
    }

    bool skip_failed = false;
    if (it.iskp != 0) {
      ostep = t;
      for (int q = resume; q <= it.iskp; ++q) {
        const int c = p.iskip(q);
        st.constr(nparam, c, xnew, p.g(c));
        if (print) trial_value_line(io, q == 1 ? "trial constraints" : "", c, p.g(c));
        if (p.g(c) > 0.0) {
          resume = q;
          skip_failed = true;
          break;
        }
      }
      if (!skip_failed) it.iskp = 0;
    }

    if (!skip_failed) {
      Outcome r = Outcome::pass;
      // After an objective has rejected a trial, the constraint test waits until the objectives
      // pass.
      if (nn == 0 || !fbind || st.local) {
        if (nn != 0) r = test_constraints();
        if (r == Outcome::pass) constraints_passed();
      }
      if (r == Outcome::pass && !fdone) {
        r = test_objectives();
        if (r == Outcome::pass) {
          // Cleared before the postponed constraint test: if a constraint now rejects the point,
          // the next trial starts with the constraints.
          fbind = false;
          fdone = true;
          eqdone = true;
          if (!cdone) {
            if (nn != 0) r = test_constraints();
            if (r == Outcome::pass) constraints_passed();
          }
        }
      }
      if (r == Outcome::end_local) break;
      if (r == Outcome::pass) {
        // Linear constraints whose values at the accepted point are not known yet.
        if (ostep == t && ikeep < nlin) {
          for (int k = 0; k < ikeep; ++k) {
            const int c = p.iskip(nlin + 1 - k);
            st.constr(nparam, c, xnew, p.g(c));
          }
          for (int k = 1; k <= p.neq - neqn; ++k) {
            const int c = p.indxcn(nn + nlin + k);
            st.constr(nparam, c, xnew, p.g(c));
          }
        } else {
          for (int k = nn + 1; k <= ncnstr; ++k) {
            const int c = p.indxcn(k);
            st.constr(nparam, c, xnew, p.g(c));
          }
        }
        double sum = 0.0;
        for (int j = nnineq + 1; j <= nnineq + neqn; ++j) sum = sum + p.g(j);
        it.scvneq = -sum;
        for (int j = 1; j <= ncnstr; ++j) p.backup(j) = p.g(j);
        for (int j = 1; j <= nob; ++j) p.backup(ncnstr + j) = p.f(j);
        if (!p.feasb && reform) {
          // Every nonlinear inequality holds at xnew: the feasibility pass is done.
          for (int i = 1; i <= nparam; ++i) p.x(i) = xnew(i);
          st.nstop = 0;
          break;
        }
        if (st.local) {
          it.ncg = ncnstr;
          st.update = true;
        }
        it.fm = fmaxl;
        it.fmp = fmaxl - it.psf;
        it.fmax = fmaxl;
        for (int j = 1; j <= nn; ++j) p.iact(j) = p.indxcn(j);
        for (int j = 1; j <= nob; ++j) p.iact(nn + j) = j;
        break;
      }
      cdone = fdone = eqdone = reform = false;
      if (st.lstype == 2) fbind = false;
    }

    itry = itry + 1;
    // Stored values belong to the full step; kept any longer, they would be taken for values at
    // the shorter one.
    if (t >= 1.0) clear_stored();
    t = t * 0.5;
    if (t < st.epsmac) {
      st.info = 4;
      st.nstop = 0;
      break;
    }
  }
  // t is a power of 1/2, so t >= 0.6 means the search ended at t = 1, before the clearing inside
  // the loop was reached.
  if (t >= 0.6) clear_stored();
  it.steps = t;
}

}  // namespace zek::fsqp
