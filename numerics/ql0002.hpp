#pragma once
// The dual active-set method behind ql0001 (Goldfarb-Idnani style, on a triangular factor of G).
// It minimises grad'x + 1/2 x'Gx subject to a_k'x = b_k (k <= meq), a_k'x >= b_k (k <= m) and
// xl <= x <= xu. Constraint numbering as for ql0001.
//
// lql true: g holds the symmetric G (its diagonal may be enlarged by diag*I while solving and is
// restored before return); false: g's upper triangle holds U with G = U'U.
//
// info: 0 solved; 1 iteration limit; 2 rounding errors stopped progress (also any invalid
// arithmetic: the method reports it instead of ending the run); -k constraint k inconsistent.
// On return u(1..nact) = w(1..nact) are the multipliers of the active constraints iact(1..nact).
#include "data_model/array.hpp"

namespace zek {

void ql0002(int n, int m, int meq, int mmax, int mn, int mnn, int nmax, bool lql,
            View<double, 2> a, View<double, 1> b, View<double, 1> grad, View<double, 2> g,
            View<double, 1> xl, View<double, 1> xu, View<double, 1> x, int& nact,
            View<int, 1> iact, int maxit, double vsmall, int& info, double& diag,
            View<double, 1> w, int lw);

}  // namespace zek
