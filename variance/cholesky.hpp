#pragma once
// Inverse of a symmetric positive definite matrix from its upper triangle, by LAPACK's Cholesky
// factorisation and inversion.
#include <string>

#include "data_model/array.hpp"

namespace zek {

// On entry the upper triangle of r (n by n, with the diagonal) holds the matrix; on a successful
// return (0) the upper triangle holds the upper triangle of its inverse and the strict lower
// triangle is untouched. A positive return k: the leading minor of order k is not positive
// definite (from the factorisation) or the factor has a zero diagonal element k (from the
// inversion); `stage` then says which.
int cholesky_inverse_upper(int n, Array<double, 2>& r, std::string& stage);

}  // namespace zek
