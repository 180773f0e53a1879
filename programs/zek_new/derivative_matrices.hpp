#pragma once
// The two matrix operations that carry derivative arrays through zek_new's Jacobian of the score:
// a product whose second factor carries no derivatives, and a transpose. A derivative array g_x of
// an m by n matrix x has the direction first: g_x(k, i, j) is the derivative of x(i, j) along
// direction k = 1..g_p_; its first extent is its leading dimension, and only directions 1..g_p_ are
// read or written. The largest direction count accepted, g_pmax_, is nex (nex + ncov + 1), the
// calibration coefficients of one risk-set group; a larger one stops the run ("Parameter g_p_ is
// greater than g_pmax_"). Outputs must not share storage with inputs.
#include "data_model/array.hpp"
#include "data_model/variable.hpp"

namespace zek::new_ {

// c = a b, with a (nar by nac) and its derivatives g_a, b (nbr by nbc) constant: for i = 1..nar and
// j = 1..ncc, c(i, j) = the sum over l = 1..nac of a(i, l) b(l, j) and g_c(k, i, j) = the sum over
// l of g_a(k, i, l) b(l, j), each from 0.0 in ascending l, overwriting c and g_c. Extents that do
// not fit (nac != nbr, nar != ncr or nbc != ncc) stop the run ("Dimension does not match").
void g_matrixprod1(const variable& v, int g_p_, int nar, int nac, const View<double, 2>& a,
                   const View<double, 3>& g_a, int nbr, int nbc, const View<double, 2>& b, int ncr,
                   int ncc, const View<double, 2>& c, const View<double, 3>& g_c);

// at = the transpose of a (nar by nac), and g_at(k, j, i) = g_a(k, i, j).
void g_matrixtranspose1(const variable& v, int g_p_, int nar, int nac, const View<double, 2>& a,
                        const View<double, 3>& g_a, const View<double, 2>& at,
                        const View<double, 3>& g_at);

}  // namespace zek::new_
