#pragma once
// Fortran entry points of the LAPACK routines the system calls. Fortran passes every argument by
// reference; each character argument carries a hidden length at the end. Integers are LAPACK's
// default 32-bit INTEGER.
#include <cstddef>

namespace zek::lapack {

extern "C" {
// Solves A X = B by LU factorisation with partial pivoting. On return `a` holds the factors, `b`
// the solution; `info` > 0 reports an exactly zero pivot U(info, info), in which case `b` is left
// as it was.
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b,
            const int* ldb, int* info);
// QR factorisation A = Q R of an m by n matrix: R in the upper triangle of `a`, Q as Householder
// reflectors below it and in `tau`. lwork = -1 asks for the best workspace in work(1).
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work,
             const int* lwork, int* info);
// QR factorisation with column pivoting, A P = Q R: column j of A P is column jpvt(j) of A (a
// jpvt(j) of 0 on entry leaves column j free to move).
void dgeqp3_(const int* m, const int* n, double* a, const int* lda, int* jpvt, double* tau,
             double* work, const int* lwork, int* info);
// Singular value decomposition of an m by n matrix; jobu = jobvt = 'N' gives the singular values
// alone, in descending order, in s. `a` is destroyed.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
             double* work, const int* lwork, int* info, std::size_t jobu_len,
             std::size_t jobvt_len);
}

}  // namespace zek::lapack
