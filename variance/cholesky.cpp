/*
 * Inverts in place in two LAPACK steps: dpotrf_ overwrites the upper triangle with its Cholesky
 * factor, which dpotri_ then turns into the inverse.
 */
#include "variance/cholesky.hpp"

#include "cox/lapack_symmetric.hpp"

namespace zek {

int cholesky_inverse_upper(int n, Array<double, 2>& r, std::string& stage) {
  // LAPACK takes n as order and leading dimension alike, so both extents must equal it.
  if (r.extent(0) != n || r.extent(1) != n)
    fail("Cholesky inverse: a " + std::to_string(r.extent(0)) + " by " +
         std::to_string(r.extent(1)) + " matrix given for order " + std::to_string(n));
  stage.clear();
  if (n == 0) return 0;
  const char uplo = 'U';
  int info = 0;
  lapack::dpotrf_(&uplo, &n, r.data(), &n, &info, 1);
  if (info != 0) {
    stage = "factorisation";
    return info;
  }
  lapack::dpotri_(&uplo, &n, r.data(), &n, &info, 1);
  if (info != 0) stage = "inversion";
  return info;
}

}  // namespace zek
