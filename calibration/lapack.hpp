#pragma once
// Fortran entry points of the LAPACK routines the system calls. Fortran passes every argument by
// reference; the character arguments of routines that take them would carry hidden lengths, which
// dgesv has none of. Integers are LAPACK's default 32-bit INTEGER.
namespace zek::lapack {

extern "C" {
// Solves A X = B by LU factorisation with partial pivoting. On return `a` holds the factors, `b`
// the solution; `info` > 0 reports an exactly zero pivot U(info, info), in which case `b` is left
// as it was.
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b,
            const int* ldb, int* info);
}

}  // namespace zek::lapack
