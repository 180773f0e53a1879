/*
 * Each operation fills an element's value and its derivatives in the same loop nest, so the
 * outputs of one call can be passed straight to the next and the chain rule is carried along with
 * the values. Guards come first and inspect the direction extent only when the loops will touch an
 * element. Row and column extents of the views are not compared with the sizes passed, so callers
 * must supply matching ones.
 */
#include "variance/derivative_matrix.hpp"

#include <string>

namespace zek {

namespace {

void check_directions(const variable& v, int g_p_) {
  if (g_p_ > g_pmax(v)) fail(kTooManyDirections);
}

// A derivative array must hold the directions it is asked for, whenever an element is computed.
void check_leading(int g_p_, const View<double, 3>& g, const char* which) {
  // g_p_ = 0 passes with any extent and turns the derivative loops off, leaving only the values.
  if (g_p_ > g.extent(0))
    fail(std::string("derivative array ") + which + " holds " + std::to_string(g.extent(0)) +
         " directions, " + std::to_string(g_p_) + " asked for");
}

}  // namespace

int g_pmax(const variable& v) {
  // With nex = 2 and ncov = 1 this is 2 * 4 = 8.
  return v.nex * (v.nex + v.ncov + 1);
}

void g_matrixprod(const variable& v, int g_p_, int nar, int nac, const View<double, 2>& a,
                  const View<double, 3>& g_a, int nbr, int nbc, const View<double, 2>& b,
                  const View<double, 3>& g_b, int ncr, int ncc, const View<double, 2>& c,
                  const View<double, 3>& g_c) {
  check_directions(v, g_p_);
  if (nac != nbr || nar != ncr || nbc != ncc) fail(kDimensionMismatch);
  if (nar > 0 && ncc > 0) {
    check_leading(g_p_, g_c, "of the product");
    // With an empty inner dimension the factors are never read, and the product is all zeros.
    if (nac > 0) {
      check_leading(g_p_, g_a, "of the left factor");
      check_leading(g_p_, g_b, "of the right factor");
    }
  }
  for (int i = 1; i <= nar; ++i)
    for (int j = 1; j <= ncc; ++j) {
      for (int d = 1; d <= g_p_; ++d) g_c(d, i, j) = 0.0;
      c(i, j) = 0.0;
      for (int k = 1; k <= nac; ++k) {
        const double aik = a(i, k), bkj = b(k, j);
        // With a = 2, b = 3, da = 1 and db = 0.5, one term adds 2 * 0.5 + 3 * 1 = 4.
        for (int d = 1; d <= g_p_; ++d)
          g_c(d, i, j) = (aik * g_b(d, k, j) + bkj * g_a(d, i, k)) + g_c(d, i, j);
        c(i, j) = c(i, j) + aik * bkj;
      }
    }
}

void g_matrixsubtract(const variable& v, int g_p_, int nr, int nc, const View<double, 2>& a,
                      const View<double, 2>& b, const View<double, 3>& g_b,
                      const View<double, 2>& c, const View<double, 3>& g_c) {
  check_directions(v, g_p_);
  if (nr > 0 && nc > 0) {
    check_leading(g_p_, g_b, "of the subtrahend");
    check_leading(g_p_, g_c, "of the difference");
  }
  for (int i = 1; i <= nr; ++i)
    for (int j = 1; j <= nc; ++j) {
      for (int d = 1; d <= g_p_; ++d) g_c(d, i, j) = -g_b(d, i, j);
      c(i, j) = a(i, j) - b(i, j);
    }
}

void g_matrixtranspose(const variable& v, int g_p_, int nar, int nac, const View<double, 2>& a,
                       const View<double, 3>& g_a, const View<double, 2>& at,
                       const View<double, 3>& g_at) {
  check_directions(v, g_p_);
  if (nar > 0 && nac > 0) {
    check_leading(g_p_, g_a, "of the matrix");
    check_leading(g_p_, g_at, "of the transpose");
  }
  for (int i = 1; i <= nac; ++i)
    for (int j = 1; j <= nar; ++j) {
      // Only the element indices swap; the direction stays first.
      for (int d = 1; d <= g_p_; ++d) g_at(d, i, j) = g_a(d, j, i);
      at(i, j) = a(j, i);
    }
}

}  // namespace zek
