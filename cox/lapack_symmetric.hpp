#pragma once
// Fortran entry points of the LAPACK routines for symmetric matrices that the Cox fits call. Every
// argument is passed by reference; each character argument carries a hidden length at the end.
#include <cstddef>

namespace zek::lapack {

extern "C" {
// Eigenvalues (jobz 'N') of a symmetric matrix from one triangle; `info` > 0: no convergence,
// < 0: an illegal argument.
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
// Cholesky factor of a symmetric positive definite matrix; `info` > 0: the leading minor of that
// order is not positive definite.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info,
             std::size_t uplo_len);
// Inverse from the Cholesky factor; `info` > 0: a zero diagonal element of the factor.
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info,
             std::size_t uplo_len);
}

}  // namespace zek::lapack
