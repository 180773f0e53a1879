#pragma once
// Dense matrix operations that carry beside every matrix its derivative array: for each element,
// its first derivatives along g_p_ directions. Chained, they propagate derivatives forward through
// a matrix formula; seeded with the identity over some coefficients (and zero derivative arrays
// for inputs that do not depend on them), every result's derivative array holds its partial
// derivatives with respect to those coefficients.
//
// A matrix is m by n, column-major; its derivative array has the extents (ldg, m, n), the
// direction index first and varying fastest, ldg >= g_p_. Only directions 1..g_p_ are read or
// written; outputs must not share storage with inputs.
#include "data_model/array.hpp"
#include "data_model/variable.hpp"

namespace zek {

// The most directions the operations accept: the calibration coefficients of one risk-set group,
// nex * (nex + ncov + 1).
int g_pmax(const variable& v);

// Guard texts. Either guard ends the run (an error of the run) before any output is written.
inline constexpr const char* kTooManyDirections = "Parameter g_p_ is greater than g_pmax_";
inline constexpr const char* kDimensionMismatch = "Dimension does not match";

// c = a b, with g_c by the product rule; each element and each derivative is a sum over the inner
// index in ascending order from 0.0. Requires nac = nbr, nar = ncr and nbc = ncc.
void g_matrixprod(const variable& v, int g_p_, int nar, int nac, const View<double, 2>& a,
                  const View<double, 3>& g_a, int nbr, int nbc, const View<double, 2>& b,
                  const View<double, 3>& g_b, int ncr, int ncc, const View<double, 2>& c,
                  const View<double, 3>& g_c);

// c = a - b; a is a constant (no derivative array), so g_c = -g_b.
void g_matrixsubtract(const variable& v, int g_p_, int nr, int nc, const View<double, 2>& a,
                      const View<double, 2>& b, const View<double, 3>& g_b,
                      const View<double, 2>& c, const View<double, 3>& g_c);

// at = the transpose of a (nar by nac), with its derivative array.
void g_matrixtranspose(const variable& v, int g_p_, int nar, int nac, const View<double, 2>& a,
                       const View<double, 3>& g_a, const View<double, 2>& at,
                       const View<double, 3>& g_at);

}  // namespace zek
