#pragma once
// The Cholesky factorisation of a small symmetric matrix, written out: the projected Newton
// minimiser factors the free block of its Hessian with it, and the Cox fits the information they
// test at their end, each with its own floor for the pivots.
#include "data_model/array.hpp"

namespace zek {

// The lower Cholesky factor L of the k by k symmetric matrix a (its lower triangle read), in place.
// False, with a partly overwritten, where a pivot is not a finite number above `floor`: the matrix
// is then not positive definite beyond the rounding the floor allows for.
bool cholesky_factor(Array<double, 2>& a, int k, double floor);

// Solves L L' y = b in place of b, L (k by k) from cholesky_factor.
void cholesky_solve(const Array<double, 2>& l, int k, Array<double, 1>& b);

}  // namespace zek
