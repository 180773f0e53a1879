// The optimizer's entry: input test, start-point stage, feasibility pass, main pass and results.
#include "numerics/ffsqp.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "data_model/writer.hpp"
#include "numerics/ffsqp_internal.hpp"

namespace zek {

namespace fsqp {

namespace {

// Keeps a slice length or row count at one or more when the count behind it is zero.
int max1(int v) { return std::max(1, v); }

// Tests the input in a fixed order, printing one line for each failed test; on success clips the
// bounds to +-bigbnd and decodes the mode.
void check(State& st, int nparam, int nf, bool& linfty, int nineq, int nnl, int neq, int neqn,
           int& mode, int& modem, int& lstype, double eps, double bigbnd, V1 bl, V1 bu) {
  // The tests run on after a failure, so one call reports every inconsistent argument before the
  // single return below.
  std::ostream& io = st.out();
  if (nparam < 1) error("nparam should be positive!", st.info, io);
  if (nf < 0) error("nf     should not be negative!", st.info, io);
  if (nnl < 0) error("nineqn should not be negative!", st.info, io);
  if (nineq < nnl) error("nineq  should be no smaller than nineqn!", st.info, io);
  if (neqn < 0) error("neqn   should not be negative!", st.info, io);
  if (neq < neqn) error("neq    should not be smaller than neqn", st.info, io);
  // The linear equalities must be fewer than the variables: with nparam = 3, two pass and three
  // are refused.
  if (nparam <= neq - neqn) error("Need nparam >number of linear equalities", st.info, io);
  if (nparam < neq) {
    int unchanged = st.info;  // a warning: the run goes on
    error("WARNING: nparam < neq", unchanged, io);
  }
  if (st.ipp < 0 || st.ipp > 3) error("iprint is not a valid number", st.info, io);
  if (eps <= st.epsmac) {
    error("eps    should be bigger than epsmac!", st.info, io);
    io << " epsmac = " << fmt_e(st.epsmac, 22, 14) << " which is machine dependent\n\n";
  }
  // The hundreds digit picks lstype, and the rest is then tested as a 1xx mode: 211 gives lstype 2
  // and becomes 111, while 300 becomes 200 and is refused. mode is the caller's variable, so the
  // reduced value is what the caller sees afterwards.
  lstype = mode >= 200 ? 2 : 1;
  if (mode >= 200) mode = mode - 100;
  if (mode != 100 && mode != 101 && mode != 110 && mode != 111)
    error("mode   is not properly specified!", st.info, io);
  if (st.info == 7) {
    io << " Error: Input parameters are not consistent\n\n";
    return;
  }
  // Clipping writes into the caller's bounds. A crossed pair ends the loop at once, with the
  // bounds before it already clipped.
  for (int i = 1; i <= nparam; ++i) {
    if (bl(i) > bu(i)) {
      io << " lower bounds should be smaller than upper bounds\n\n";
      st.info = 7;
      return;
    }
    if (bl(i) < -bigbnd) bl(i) = -bigbnd;
    if (bu(i) > bigbnd) bu(i) = bigbnd;
  }
  // The tens digit gives modem and the units digit linfty: 110 sets modem to 1 and leaves linfty
  // false.
  modem = (mode / 10) % 10 == 1 ? 1 : 0;
  linfty = mode % 10 == 1;
}

void banner(std::ostream& io) {
  io << " \n\n";
  io << "    Sequential quadratic programming optimizer\n";
  io << "    minimax objectives under bounds, linear and nonlinear constraints;\n";
  io << "    once the bounds, the linear constraints and the nonlinear inequalities\n";
  io << "    hold at an iterate they hold at every later one;\n";
  io << "    monotone or nonmonotone arc search, damped BFGS Hessian estimate\n";
  io << "\n\n";
}

void workspace_message(std::ostream& io, const char* which, int need) {
  io << ' ' << which << " should be bigger than" << fmt_i(need, 20) << '\n';
}

void starting_from(std::ostream& io, int nparam, V1 x) {
  io << " Starting from the generated point feasible for inequality\n";
  io << std::string(10, ' ') << "constraints and linear equality constraints:\n";
  sbout1_vector(io, nparam, "x", x, 1);
}

}  // namespace

// Adds up the lengths that cut_pass slices off, plus the scratch space left behind them; a slice
// changed in one must be changed in the other. For nparam = 2, one objective and no constraints,
// iwiw is 5 and iwneed 19: the slices take 4 elements and 15 remain as p.iw.
PassSizes pass_sizes(int nparam, int nob, int nobl, int nineq, int nineqn, int neqn, int ncnstr,
                     int nn, int m, bool feasb) {
  const int p = nparam;
  const int pp = nparam + 1;
  const int o = max1(nob);
  const int k = max1(nobl);
  const int c = ncnstr;
  const int e = neqn;
  const int nctotl = k + c + pp;
  // The leading 1 makes iwiw and nww the position just after the last slice, not the total length
  // of the slices.
  const int iwiw = 1 + (feasb ? 1 : nob) + c + (nn + o) + (nineq - nineqn + 1) + (nn + o);
  const int nww = 1 + p * p + pp * pp + (o + 1) + 3 * pp + max1(4 * e) + (c * p + 1) +
                  (p * o + 1) + p + (e + 1) + (k + c) * (pp + 1) + (nctotl + 4) + (nctotl + 2) +
                  (nctotl + pp) + nctotl + pp + (m + 1) + (o + c + 1) + (e + 1);
  PassSizes s;
  s.iwneed = iwiw + 2 * (k + c) + 2 * pp + 6;
  s.nwneed = nww + 2 * pp * pp + 10 * pp + 6 * (k + c) + 6;
  return s;
}

// Lays the arrays of one pass end to end over the caller's iw and w without allocating or clearing
// anything. The sizes must have been checked against pass_sizes first. Each pass is cut from the
// same storage, so whatever must outlive a pass has to be copied out before the next cut.
void cut_pass(Pass& p, int nineq, int ncnstr, int nn, int m, VI iw, int iwsize, V1 w, int nwsize) {
  const int n = p.nparam;
  const int pp = n + 1;
  const int o = max1(p.nob);
  const int k = max1(p.nobl);
  const int c = ncnstr;
  const int e = p.neqn;
  const int nctotl = k + c + pp;
  p.nctotl = nctotl;
  p.nrowa = max1(k + c);

  std::int64_t at = 0;
  auto islice = [&](int len) {
    VI v = iw.window(at, len);
    at += len;
    return v;
  };
  p.indxob = islice(p.feasb ? 1 : p.nob);
  p.indxcn = islice(c);
  p.iact = islice(nn + o);
  p.iskip = islice(nineq - p.nineqn + 1);
  p.istore = islice(nn + o);
  p.leniw = iwsize - static_cast<int>(at);
  p.iw = iw.window(at, p.leniw);

  at = 0;
  auto slice = [&](int len) {
    V1 v = w.window(at, len);
    at += len;
    return v;
  };
  // Matrices are windowed by hand because slice cuts vectors only; at must then be advanced by the
  // same number of elements that pass_sizes counts, including the one spare element after gradg
  // and after gradf.
  p.hess = w.window(at, n, n);
  at += static_cast<std::int64_t>(n) * n;
  p.hess1 = w.window(at, pp, pp);
  at += static_cast<std::int64_t>(pp) * pp;
  p.f = slice(o + 1);
  p.x = slice(pp);
  p.di = slice(pp);
  p.d = slice(pp);
  p.gm = slice(max1(4 * e));
  p.gradg = w.window(at, n, c);
  at += static_cast<std::int64_t>(c) * n + 1;
  p.gradf = w.window(at, n, o);
  at += static_cast<std::int64_t>(n) * o + 1;
  p.grdpsf = slice(n);
  p.penp = slice(e + 1);
  p.a = slice((k + c) * (pp + 1));
  p.bl = slice(nctotl + 4);
  // bj is no storage of its own but the tail of bl, so a write through one shows in the other. The
  // offset counts from zero: with n = 2, bj(1) is bl(6).
  p.bj = p.bl.window(n + 3, nctotl + 4 - (n + 3));
  p.bu = slice(nctotl + 2);
  p.clamda = slice(nctotl + pp);
  p.cllamd = slice(nctotl);
  p.cvec = slice(pp);
  p.span = slice(m + 1);
  p.backup = slice(o + c + 1);
  p.signeq = slice(e + 1);
  p.lenw = nwsize - static_cast<int>(at);
  p.w = w.window(at, p.lenw);
}

}  // namespace fsqp

using namespace fsqp;

// Runs up to three stages over one workspace: a start-point stage for bounds and linear
// constraints, a pass that drives the nonlinear inequalities to feasibility, and the main pass.
// State is built anew for each call; x and g carry the point and its constraint values from stage
// to stage. The return value is st.info or, on some early exits, a literal code.
int ffsqp(int nparam, int nf, int nineqn, int nineq, int neqn, int neq, int& mode, int iprint,
          int miter, double bigbnd, double eps, double epseqn, double udelta,
          View<double, 1> bl, View<double, 1> bu, View<double, 1> x, View<double, 1> f,
          View<double, 1> g, View<int, 1> iw, int iwsize, View<double, 1> w, int nwsize,
          const FsqpFunctions& functions, std::ostream& io, FsqpSettings& settings) {
  State st(io, settings, functions);
  st.rolis1 = false;
  st.iter = 0;
  st.nstop = 1;
  const int nn = nineqn + neqn;
  // The tolerances come before check, which compares eps with epsmac.
  st.epsmac = small();
  st.qleps = st.epsmac;
  st.tolfea = 100.0 * st.epsmac;
  st.bigbnd = bigbnd;
  st.rteps = std::sqrt(st.epsmac);
  st.upert = udelta;
  // Above 9, iprint packs two values: 23 gives level 3 and span 20, while plain 3 gives level 3
  // and span 1. A level below 2 drops the span again, so 21 runs with span 1. check then refuses a
  // level outside 0 to 3, such as the 4 from 14.
  const int last = iprint % 10;
  int span = std::max(iprint - last, 1);
  const int level = iprint >= 10 ? last : iprint;
  if (level < 2) span = 1;
  if (span < 10) st.ipyes = 0;
  int nob = 0;
  // Starts at the low end so that the maximum taken later works for negative values; it stays
  // there when no nonlinear inequality is violated.
  double gmax = -bigbnd;
  st.info = 0;
  st.ipsp = span;
  st.ipp = level;
  const int ncnstr = nineq + neq;
  st.nnineq = nineq;

  if (level > 0) banner(io);

  bool linfty = false;
  int modem = 0;
  int lstype = 1;
  check(st, nparam, nf, linfty, nineq, nineqn, neq, neqn, mode, modem, lstype, eps, bigbnd, bl,
        bu);
  if (st.info == 7) return st.info;
  st.lstype = lstype;
  const int nppram = nparam + 1;

  // Start point: inside the bounds and the linear constraints?
  bool feasbl = true;
  // Constraints are numbered in four blocks: nonlinear inequalities, linear inequalities,
  // nonlinear equalities, linear equalities. With nineqn = 2, nineq = 5, neqn = 1 and neq = 3
  // these are 1-2, 3-5, 6 and 7-8, and the two constraint loops here visit 3-5 and 7-8.
  for (int i = 1; i <= nparam; ++i)
    if (x(i) < bl(i) || x(i) > bu(i)) feasbl = false;
  for (int j = nineqn + 1; j <= nineq; ++j) {
    st.constr(nparam, j, x, g(j));
    if (g(j) > st.epsmac) feasbl = false;
  }
  for (int j = nineq + neqn + 1; j <= nineq + neq; ++j) {
    st.constr(nparam, j, x, g(j));
    if (std::fabs(g(j)) > st.epsmac) feasbl = false;
  }

  bool prnt = false;
  const bool start_stage = !feasbl;
  if (!feasbl) {
    if (level > 0) {
      io << " The given initial point is infeasible for inequality\n";
      io << std::string(10, ' ') << "constraints and linear equality constraints:\n";
      sbout1_vector(io, nparam, "x", x, 1);
      prnt = true;
    }
    // Only the linear constraints take part in this stage; the nonlinear ones are left for the
    // pass after it.
    const int nclin = ncnstr - nn;
    const int nctotl = nparam + nclin;
    const int nrowa = max1(nclin);
    const int p = nparam;
    const int iwneed = std::max(2 * p + 2 * nctotl + 3, 2 * p + 2 * nclin + 6);
    const int nwneed = 3 * p * p + 18 * p + (2 * p + 5) * nclin + 10;
    bool nspace = false;
    // A short iw is only noted here, so that a short w is reported in the same call.
    if (iwsize < iwneed) {
      workspace_message(io, "iwsize", iwneed);
      st.info = 7;
      nspace = true;
    }
    if (nwsize < nwneed) {
      workspace_message(io, "nwsize", nwneed);
      io << " \n\n";
      return 7;
    }
    if (nspace) {
      io << " \n\n";
      return 7;
    }
    // The solver returns 2p + nrowa multipliers, one more than p + nctotl when there is no
    // linear constraint: the slice holds them all.
    const int mnn = 2 * p + nrowa;
    // The cuts must stay within nwneed. With p = 2 and one linear constraint nwneed is 67: the
    // slices take 31 elements and at least 36 are left for the solver as rest.
    V1 ws = w.window(0, nwsize);
    std::int64_t at = 0;
    auto slice = [&](int len) {
      V1 v = ws.window(at, len);
      at += len;
      return v;
    };
    V1 dstep = slice(p);
    V1 sbl = slice(nctotl + 4);
    // Shares the tail of sbl, as bj does with bl in cut_pass.
    V1 sbj = sbl.window(p + 3, nctotl + 4 - (p + 3));
    V1 sbu = slice(nctotl + 2);
    V2 sgradg = ws.window(at, p, nclin);
    at += static_cast<std::int64_t>(p) * nclin + 1;
    V1 sa_slice = slice(p * nclin + 1);
    V1 scvec = slice(p);
    V2 shess = ws.window(at, p, p);
    at += static_cast<std::int64_t>(p) * p;
    V1 sclamda = slice(std::max(p + nctotl, mnn));
    const int lenw = nwsize - static_cast<int>(at);
    V1 rest = ws.window(at, lenw);
    // With no linear constraint the solver still takes a row matrix of nrowa x p, which the
    // one-element slice cannot hold; it reads no row of it then.
    Array<double, 1> sa_own("start-point rows");
    V1 sa = sa_slice;
    // With a linear constraint the slice has p * nclin + 1 elements and is long enough. With none
    // and p = 3, it has 1 where 3 are needed, so the array is allocated; sa_own is declared
    // outside the branch to stay alive through initpt.
    if (sa_slice.size() < static_cast<std::int64_t>(nrowa) * p) {
      sa_own.allocate(static_cast<std::int64_t>(nrowa) * p);
      sa = sa_own.view();
    }
    initpt(st, nparam, nineqn, neq, neqn, nclin, nctotl, nrowa, x, bl, bu, iw.window(0, iwsize),
           iwsize, dstep, sbl, sbu, g, sgradg, sa, scvec, shess, sclamda, sbj, rest, lenw);
    if (st.info == 1) return st.info;
  }

  // Nonlinear inequalities at the start point: if one is violated, a feasibility pass first.
  bool feasibility = false;
  // Kept outside w, because the values are needed after cut_pass has laid the pass's arrays over
  // the workspace.
  Array<double, 1> gnl("nonlinear inequalities at the start");
  gnl.allocate(nineqn);
  if (nn > 0) {
    for (int j = 1; j <= nineqn; ++j) {
      st.constr(nparam, j, x, gnl(j));
      // Any positive value counts as violated; the linear tests above allow epsmac.
      if (gnl(j) > 0.0) feasibility = true;
    }
    // Assigned, not added to: the evaluations of the linear constraints above are left out of this
    // count.
    st.ncallg = nineqn;
    if (feasibility) {
      nob = nineqn;
      for (int j = 1; j <= nineqn; ++j) gmax = std::max(gmax, gnl(j));
    } else {
      for (int j = 1; j <= nineqn; ++j) g(j) = gnl(j);
      // Nonlinear equalities never trigger the feasibility pass. They are evaluated here because
      // the main pass takes their signs from g; when a feasibility pass comes first, that waits
      // until it has ended.
      for (int j = nineq + 1; j <= nineq + neqn; ++j) st.constr(nparam, j, x, g(j));
      st.ncallg = st.ncallg + neqn;
    }
  }

  bool after_feasibility = false;
  // Goes round at most twice: only a successful feasibility pass continues, and it clears
  // feasibility first, so the second round is the main pass, which returns.
  for (;;) {
    if (level > 0) {
      // prnt keeps the given point from being reported again in the second round or after the
      // start-point stage has printed it.
      if (!prnt) {
        if (feasibility) {
          io << " The given initial point is infeasible for inequality\n";
          io << std::string(10, ' ') << "constraints and linear equality constraints:\n";
        } else {
          io << " The given initial point is feasible for inequality\n";
          io << std::string(8, ' ') << "constraints and linear equality constraints:\n";
        }
        sbout1_vector(io, nparam, "x", x, 1);
        prnt = true;
      }
      if (after_feasibility) {
        io << " To generate a point feasible for nonlinear inequality\n";
        io << " constraints and linear equality constraints, ncallg = " << fmt_i(st.ncallg, 10)
           << '\n';
        io << std::string(43, ' ') << "iteration = " << fmt_i(st.iter, 10) << '\n';
        st.iter = st.iter + 1;
        starting_from(io, nparam, x);
      } else if (start_stage && !feasibility) {
        starting_from(io, nparam, x);
      }
    }

    Pass p;
    p.miter = miter;
    p.nparam = nparam;
    p.nineqn = nineqn;
    p.neq = neq;
    p.neqn = neqn;
    p.nn = nn;
    p.ncnstr = ncnstr;
    p.epseqn = epseqn;
    p.xl = bl;
    p.xu = bu;
    p.g = g;
    // The feasibility pass takes the nonlinear inequalities as its objectives and runs silently.
    // info goes in as -1, and finding -1 again afterwards is what counts as success.
    if (feasibility) {
      st.ipp = 0;
      st.ipsp = 1;
      st.modd = 0;
      p.nob = nob;
      p.nobl = nob;
      st.info = -1;
      p.epskt = 1.0e-10;
      p.feasb = false;
    } else {
      // Puts back the print settings and mode that a feasibility pass has overwritten.
      nob = nf;
      p.nob = nob;
      st.info = 0;
      st.ipp = level;
      st.ipsp = span;
      st.modd = modem;
      p.epskt = eps;
      // The doubled count also enlarges the workspace: three objectives give nobl = 6.
      p.nobl = linfty ? 2 * nob : nob;
      p.feasb = true;
      // With nothing to minimise and no nonlinear equality to meet, the current point is the
      // answer; f and the multipliers in w are not written. A nonlinear equality alone still needs
      // the main pass.
      if (nob == 0 && neqn == 0) {
        io << " current feasible iterate with no objective specified\n\n";
        return 0;
      }
    }
    // Must be set before the sizes are computed, since the length of span depends on it.
    st.m = (modem == 1 && nn == 0) ? 3 : 4;
    // Checked for each pass because nob and nobl differ between them. The main pass can therefore
    // still end with 7 after a successful feasibility pass, with x already moved to the point that
    // pass found.
    const PassSizes need = pass_sizes(nparam, p.nob, p.nobl, nineq, nineqn, neqn, ncnstr, nn, st.m,
                                      p.feasb);
    bool nspace = false;
    if (iwsize < need.iwneed) {
      workspace_message(io, "iwsize", need.iwneed);
      st.info = 7;
      nspace = true;
    }
    if (nwsize < need.nwneed) {
      workspace_message(io, "nwsize", need.nwneed);
      io << " \n\n";
      return 7;
    }
    if (nspace) {
      io << " \n\n";
      return 7;
    }
    cut_pass(p, nineq, ncnstr, nn, st.m, iw.window(0, iwsize), iwsize, w.window(0, nwsize),
             nwsize);

    int k = 0;
    // indxcn lists the constraints of the pass. For the numbering example above, the feasibility
    // pass gets 3, 4, 5, 7, 8 and leaves the nonlinear equality out; the main pass gets 1, 2, 6,
    // 3, 4, 5, 7, 8, nonlinear ones first.
    if (feasibility) {
      for (int i = 1; i <= nineqn; ++i) p.indxob(i) = i;
      for (int j = nineqn + 1; j <= nineq; ++j) p.indxcn(++k) = j;
      for (int j = nineq + neqn + 1; j <= nineq + neq; ++j) p.indxcn(++k) = j;
      for (int i = 1; i <= nineqn; ++i) p.f(i) = gnl(i);
    } else {
      for (int j = 1; j <= nineqn; ++j) p.indxcn(++k) = j;
      for (int j = nineq + 1; j <= nineq + neqn; ++j) p.indxcn(++k) = j;
      for (int j = nineqn + 1; j <= nineq; ++j) p.indxcn(++k) = j;
      for (int j = nineq + neqn + 1; j <= nineq + neq; ++j) p.indxcn(++k) = j;
    }

    for (int i = 1; i <= nparam; ++i) p.x(i) = x(i);
    // The pass's point has one component more than x, filled with the largest nonlinear inequality
    // value at the start: -1, 0.5 and 2 give 2.
    p.x(nppram) = gmax;
    if (p.feasb)
      for (int i = 1; i <= neqn; ++i) p.signeq(i) = g(nineq + i) > 0.0 ? -1.0 : 1.0;
    ffsqp1(st, p);
    for (int i = 1; i <= nparam; ++i) x(i) = p.x(i);

    if (!p.feasb) {
      if (st.info == -1) {
        // p.f lies in w, which the next cut_pass hands out afresh, so the constraint values are
        // saved in g now.
        for (int j = 1; j <= nineqn; ++j) g(j) = p.f(j);
        for (int j = nineq + 1; j <= nineq + neqn; ++j) st.constr(nparam, j, x, g(j));
        st.ncallg = st.ncallg + neqn;
        nob = 0;
        feasibility = false;
        after_feasibility = true;
        continue;
      }
      // Replaces whatever other code the pass ended with.
      st.info = 2;
      io << " Error: No feasible point is found for nonlinear inequality\n";
      io << std::string(8, ' ') << "constraints and linear equality constraints\n\n";
      return st.info;
    }

    // Results of the main pass.
    for (int i = 1; i <= nf; ++i) f(i) = p.f(i);
    // With more than one entry in nobl, the multipliers of constraints and objectives sit one
    // place further on in cllamd. For nparam = 3 and indxcn(1) = 1, head(4) is read from
    // cllamd(5).
    st.ipd = p.nobl > 1 ? 1 : 0;
    const int nhead = nparam + ncnstr + std::max(nf, 1);
    Array<double, 1> head("multipliers");
    head.allocate(nhead);
    for (int i = 1; i <= nparam; ++i) head(i) = p.cllamd(i);
    for (int kk = 1; kk <= ncnstr; ++kk) head(nparam + kk) = p.cllamd(nparam + st.ipd + p.indxcn(kk));
    if (nf > 1) {
      for (int i = 1; i <= nf; ++i) head(nparam + ncnstr + i) = p.cllamd(nparam + ncnstr + i + st.ipd);
    } else if (nf == 1) {
      // A single objective has its multiplier set to one rather than read from the pass.
      head(nparam + ncnstr + 1) = 1.0;
    }
    // Without objectives the last element of head was never set, so it is not copied. The copy
    // goes over the front of w, where the pass kept its matrices, so they are gone once the caller
    // gets w back.
    const int nwrite = nf >= 1 ? nhead : nparam + ncnstr;
    for (int i = 1; i <= nwrite; ++i) w(i) = head(i);
    return st.info;
  }
}

// Runs with default settings in a local object, so anything the run leaves in them is dropped on
// return.
int ffsqp(int nparam, int nf, int nineqn, int nineq, int neqn, int neq, int& mode, int iprint,
          int miter, double bigbnd, double eps, double epseqn, double udelta,
          View<double, 1> bl, View<double, 1> bu, View<double, 1> x, View<double, 1> f,
          View<double, 1> g, View<int, 1> iw, int iwsize, View<double, 1> w, int nwsize,
          const FsqpFunctions& functions, std::ostream& io) {
  FsqpSettings settings;
  return ffsqp(nparam, nf, nineqn, nineq, neqn, neq, mode, iprint, miter, bigbnd, eps, epseqn,
               udelta, bl, bu, x, f, g, iw, iwsize, w, nwsize, functions, io, settings);
}

}  // namespace zek
