#pragma once
// Strictly convex quadratic programs for the optimizer: minimise 1/2 x'Cx + d'x subject to
// a_j'x + b_j = 0 (j = 1..me), a_j'x + b_j >= 0 (j = me+1..m) and xl <= x <= xu.
//
// Constraint numbers, shared by the multipliers u, the active set returned in iwar and the status
// 10 + k: 1..m the general constraints, m + i the lower bound of variable i, m + n + i its upper
// bound. iwar(1) = 1 on entry asks for full-matrix mode (c holds the symmetric C); any other value
// means c's upper triangle holds U with C = U'U.
//
// ifail: 0 solved; 1 too many iterations; 2 accuracy insufficient; 5 workspace too small
// (lwar, liwar, mnn, tested in that order); 10 + k constraint k inconsistent.
// Messages go to iout only when iprint > 0.
#include <ostream>

#include "data_model/array.hpp"

namespace zek {

// cmache's one member, the solver accuracy, is passed in by the optimizer (it owns the record).
void ql0001(int m, int me, int mmax, int n, int nmax, int mnn,
            View<double, 2> c,      // nmax x nmax
            View<double, 1> d,      // nmax
            View<double, 2> a,      // mmax x nmax
            View<double, 1> b,      // mmax
            View<double, 1> xl,     // n (at least)
            View<double, 1> xu,     // n
            View<double, 1> x,      // n
            View<double, 1> u,      // mnn
            std::ostream& iout, int& ifail, int iprint,
            View<double, 1> war, int lwar, View<int, 1> iwar, int liwar,
            double qleps);

}  // namespace zek
