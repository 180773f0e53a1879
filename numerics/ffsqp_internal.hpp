#pragma once
// The optimizer's routines and the state that they share during one call of ffsqp.
//
// Arrays are 1-based checked views, matrices stored by columns; a routine that treats a slice of
// the workspace as an array of its own gets a window onto it.
#include <ostream>
#include <string_view>

#include "data_model/array.hpp"
#include "numerics/ffsqp.hpp"

namespace zek::fsqp {

using V1 = View<double, 1>;
using V2 = View<double, 2>;
using VI = View<int, 1>;

// The records that every routine of one optimizer call reads and writes.
struct State {
  State(std::ostream& out, FsqpSettings& settings, const FsqpFunctions& functions)
      : io(&out), us(&settings), fn(&functions) {}

  // Counts and switches of the iteration.
  int nnineq = 0;  // nineq
  int m = 0;       // past objective values kept by the nonmonotone arc search
  int ncallg = 0;  // constraint evaluations
  int ncallf = 0;  // objective evaluations of the pass
  int modd = 0;    // 1 nonmonotone arc search, 0 monotone
  int lstype = 1;  // 1: after an objective failed, test the objectives first; 2: constraints first
  int nstop = 1;   // 1 while the iteration goes on

  // Printing and termination.
  std::ostream* io;
  int ipp = 0;     // print level in force
  int ipsp = 1;    // print span in force
  int ipyes = 0;   // 0 when the current iteration is reported
  int info = 0;    // termination code
  int ipd = 0;     // offset of the constraint multipliers in the result (1 with objective rows)
  int ipd_fd = 0;  // 1 once the finite-difference steps of the current point are printed
  int iter = 0;
  int initvl = 0;  // 1 until the first report of a pass

  // Precision and finite differences.
  double epsmac = 0.0;
  double rteps = 0.0;
  double upert = 0.0;   // udelta
  double valnom = 0.0;  // value of the function whose gradient is requested

  bool rolis1 = false;  // the nonmonotone weight was raised to 1
  bool d0is0 = false;   // d0 negligible while nonlinear equalities are violated

  double bigbnd = 0.0;
  double tolfea = 0.0;

  bool dlfeas = false;  // the constraints passed the local trial
  bool local = false;   // the arc search makes the local trial
  bool update = false;  // the local trial was accepted
  bool first = false;   // no direction computed yet in this pass
  bool lqpsl = false;

  double qleps = 0.0;  // accuracy of the quadratic-programming solver

  FsqpSettings* us;
  const FsqpFunctions* fn;

  std::ostream& out() const { return *io; }

  // The user routines. Each checks that what it gets back is a number: a value the optimizer
  // cannot compute with ends the run.
  void obj(int nparam, int j, V1 x, double& fj);
  // The objective at a trial point of the arc search, which may also be +infinity: a trial that
  // fails.
  void trial_obj(int nparam, int j, V1 x, double& fj);
  void constr(int nparam, int j, V1 x, double& gj);
  void gradob(int nparam, int j, V1 x, V1 gradfj);
  void gradcn(int nparam, int j, V1 x, V1 gradgj);
};

// One pass of the iteration: its counts and its slices of the workspace.
struct Pass {
  int miter = 0;
  int nparam = 0;
  int nob = 0;     // objectives of the pass (nonlinear inequalities in the feasibility pass)
  int nobl = 0;    // objective rows: nob, or 2*nob for the largest absolute value
  int nineqn = 0;
  int neq = 0;
  int neqn = 0;
  int nn = 0;      // nonlinear constraints treated as such: 0 in the feasibility pass
  int ncnstr = 0;  // constraints of the pass
  int nctotl = 0;
  int nrowa = 0;
  bool feasb = true;  // false in the feasibility pass
  double epskt = 0.0;
  double epseqn = 0.0;
  V1 xl, xu;
  VI indxob, indxcn, iact, iskip, istore, iw;
  int leniw = 0;
  V1 x, di, d, g, gm;
  V2 gradg;  // column j for constraint j
  V1 f;
  V2 gradf;  // column i for objective i
  V1 grdpsf, penp;
  V1 a;      // constraint matrix of the quadratic programs, shaped by each problem
  V1 bl, bu, clamda, cllamd, cvec, bj;
  V2 hess, hess1;
  V1 span, backup, signeq, w;
  int lenw = 0;
};

// Values of the iteration shared between ffsqp1 and the routines it calls.
struct Iterate {
  double fmax = 0.0, fm = 0.0, fmp = 0.0, psf = 0.0, scvneq = 0.0;
  double ck = 0.01, cbar = 0.01, dbar = 5.0;
  double d0nm = 0.0, sktnom = 0.0, grdftd = 0.0, steps = 0.0;
  double fold = 0.0;  // largest objective before the last arc search, for the stopping tests
  int iskp = 0, ncg = 0, ncf = 0;
  int nstart = 1, nfs = 0, nrst = 0, ng = 0;
};

// ---- vector and matrix utilities
void diagnl(int nrowa, double diag, V2 a);
void matrcp(int ndima, V2 a, int ndimb, V2 b);
void matrvc(int l, int n, int la, int na, V2 a, V1 x, V1 y);
void nullvc(int nparam, V1 x);
double scaprd(int n, V1 x, V1 y);
void shift(int n, int ii, VI iact);
double lfuscp(double val, double thrshd);
int indexs(int i, int nfs);
V1 column(V2 a, int j);          // column j of a as a vector
V2 columns(V2 a, int j, int n);  // columns j..j+n-1 of a

// ---- machine precision
double fool(double x, double y);
double small();

// ---- directional derivative and sign changes
double slope(int nob, int nobl, int neqn, int nparam, bool feasb, V1 f, V2 gradf, V1 grdpsf,
             V1 x, V1 y, double fmax, double theta, int job, double bigbnd);
void resign(int n, int neqn, double& psf, V1 grdpsf, V1 penp, V1 g, V2 gradg, V1 signeq,
            int job1, int job2);

// ---- finite-difference gradients
void grobfd(State& st, int nparam, int j, V1 x, V1 gradf);
void grcnfd(State& st, int nparam, int j, V1 x, V1 gradg);

// ---- output
std::string fmt_e(double value, int width, int decimals);  // Fortran Ew.d
std::string text_field(std::string_view text, int width);   // left-aligned, blank-filled
void sbout1(std::ostream& io, int n, std::string_view s1, double z, V1 z1, int job, int level);
void sbout1_scalar(std::ostream& io, std::string_view s1, double z, int level);
void sbout1_vector(std::ostream& io, int n, std::string_view s1, V1 z1, int level);
void sbout2(std::ostream& io, int n, int i, std::string_view s1, std::string_view s2, V1 z);
void error(std::string_view text, int& inform, std::ostream& io);
void count_line(std::ostream& io, std::string_view label, long long value);
void out(State& st, const Pass& p, const Iterate& it);

// ---- quadratic programs
// `gradf_one` is the gradient that the one-objective form of the problem uses.
void dqp(State& st, int nparam, int nqpram, int nob, int nobl, int nineqn, int neq, int neqn,
         int ncnstr, int nclin, int nctotl, int nrowa, int& infoqp, VI iw, int leniw, V1 x0,
         V1 di, V1 xl, V1 xu, bool feasb, V1 f, double fmax, V2 gradf, V1 gradf_one, V1 grdpsf,
         V1 g, V2 gradg, V1 a, V1 cvec, V1 bl, V1 bu, V1 clamda, V1 cllamd, V1 bj, V2 hess,
         V2 hess1, V1 x, V1 w, int lenw, double vv, int job);
void di1(State& st, int nparam, int nqpram, int nob, int nobl, int nineqn, int neq, int neqn,
         int ncnstr, int nclin, int nrowa, int& infoqp, int mode, VI iw, int leniw, V1 x0, V1 d0,
         V1 xl, V1 xu, V1 f, double fmax, V2 gradf, V1 grdpsf, V1 g, V2 gradg, V1 cvec, V1 a,
         V1 bl, V1 bu, V1 clamda, V1 bj, V2 hess1, V1 x, V1 w, int lenw);
void estlam(State& st, int nparam, int neqn, int& ifail, double bigbnd, V2 hess, V1 cvec, V2 a,
            V1 b, V2 gradh, V1 psb, V1 bl, V1 bu, V1 x, V1 w, int lenw, VI iw, int leniw);

// ---- the iteration
void dir(State& st, Pass& p, Iterate& it);
void step(State& st, Pass& p, Iterate& it);
void hesian(State& st, Pass& p, Iterate& it);
void ffsqp1(State& st, Pass& p);
void initpt(State& st, int nparam, int nnl, int neq, int neqn, int nclin, int nctotl, int nrowa,
            V1 x0, V1 bndl, V1 bndu, VI iw, int leniw, V1 x, V1 bl, V1 bu, V1 g, V2 gradg, V1 a,
            V1 cvec, V2 hess, V1 clamda, V1 bj, V1 w, int lenw);

// ---- workspace of a pass
struct PassSizes {
  int iwneed = 0;  // integers the pass needs
  int nwneed = 0;  // reals the pass needs
};
// The counts of a pass as ffsqp sets them (nob, nobl, ncnstr = nineq + neq, nn = nineqn + neqn,
// nctotl, nrowa) decide the needs; `cut_pass` cuts w and iw into the slices of the pass.
PassSizes pass_sizes(int nparam, int nob, int nobl, int nineq, int nineqn, int neqn, int ncnstr,
                     int nn, int m, bool feasb);
void cut_pass(Pass& p, int nineq, int ncnstr, int nn, int m, VI iw, int iwsize, V1 w, int nwsize);

}  // namespace zek::fsqp
