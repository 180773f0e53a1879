/*
 * Computes a matrix product and a transpose together with their derivatives along g_p_ directions.
 * Both operations first check the direction count, then the room in each array, and only then
 * write, so a misfit stops the run before any output element changes. The variable is read only
 * for the limit on directions.
 */
#include "programs/zek_new/derivative_matrices.hpp"

#include <string>

#include "data_model/error.hpp"

namespace zek::new_ {

namespace {

// The limit follows from the model's size: with nex = 2 and ncov = 3 it is 2 * (2 + 3 + 1) = 12,
// so 12 directions pass and 13 stop the run.
void require_directions(const variable& v, int g_p_, const char* routine) {
  const int g_pmax_ = v.nex * (v.nex + v.ncov + 1);
  if (g_p_ > g_pmax_)
    fail(std::string("Parameter g_p_ is greater than g_pmax_ (") + routine + " carries " +
         std::to_string(g_p_) + " directions, at most " + std::to_string(g_pmax_) + ")");
}

// A matrix view and its derivative array must hold rows by columns, and the derivative array the
// directions, when there is an element to compute.
void require_room(const char* routine, const char* name, const View<double, 2>& x,
                  const View<double, 3>* g_x, int g_p_, int rows, int columns) {
  // An empty matrix has no element to read or write, so views of any extent pass.
  if (rows <= 0 || columns <= 0) return;
  bool fits = x.extent(0) >= rows && x.extent(1) >= columns;
  // The derivative array counts only when there is one and at least one direction is asked for;
  // with g_p_ = 0 it may be empty.
  if (g_x && g_p_ > 0)
    fits = fits && g_x->extent(0) >= g_p_ && g_x->extent(1) >= rows && g_x->extent(2) >= columns;
  if (!fits)
    fail(std::string(routine) + ": " + name + " or its derivatives cannot hold " +
         std::to_string(rows) + " by " + std::to_string(columns) + " values along " +
         std::to_string(g_p_) + " directions");
}

}  // namespace

void g_matrixprod1(const variable& v, int g_p_, int nar, int nac, const View<double, 2>& a,
                   const View<double, 3>& g_a, int nbr, int nbc, const View<double, 2>& b, int ncr,
                   int ncc, const View<double, 2>& c, const View<double, 3>& g_c) {
  require_directions(v, g_p_, "g_matrixprod1");
  if (nac != nbr || nar != ncr || nbc != ncc)
    fail("Dimension does not match (g_matrixprod1: " + std::to_string(nar) + " by " +
         std::to_string(nac) + " times " + std::to_string(nbr) + " by " + std::to_string(nbc) +
         " into " + std::to_string(ncr) + " by " + std::to_string(ncc) + ")");
  // With no result column the loops read neither factor, so their room matters only when ncc is
  // positive.
  if (ncc > 0) {
    require_room("g_matrixprod1", "a", a, &g_a, g_p_, nar, nac);
    // The second factor is constant and has no derivative array, hence the null pointer and zero
    // directions.
    require_room("g_matrixprod1", "b", b, nullptr, 0, nbr, nbc);
  }
  require_room("g_matrixprod1", "c", c, &g_c, g_p_, ncr, ncc);
  for (int i = 1; i <= nar; ++i)
    for (int j = 1; j <= ncc; ++j) {
      // Both sums accumulate in place, so they start from zero; with nac = 0 the zeros are the
      // result.
      for (int k = 1; k <= g_p_; ++k) g_c(k, i, j) = 0.0;
      c(i, j) = 0.0;
      for (int l = 1; l <= nac; ++l) {
        // The product rule with b constant leaves one term. For a row (2, 3) of a with derivatives
        // (1, 0) and a column (4, 5) of b, c is 8 + 15 = 23 and g_c is 4.
        for (int k = 1; k <= g_p_; ++k) g_c(k, i, j) = g_a(k, i, l) * b(l, j) + g_c(k, i, j);
        c(i, j) = c(i, j) + a(i, l) * b(l, j);
      }
    }
}

void g_matrixtranspose1(const variable& v, int g_p_, int nar, int nac, const View<double, 2>& a,
                        const View<double, 3>& g_a, const View<double, 2>& at,
                        const View<double, 3>& g_at) {
  require_directions(v, g_p_, "g_matrixtranspose1");
  require_room("g_matrixtranspose1", "a", a, &g_a, g_p_, nar, nac);
  require_room("g_matrixtranspose1", "at", at, &g_at, g_p_, nac, nar);
  for (int i = 1; i <= nac; ++i)
    for (int j = 1; j <= nar; ++j) {
      // Only the row and column indices swap; the direction stays first.
      for (int k = 1; k <= g_p_; ++k) g_at(k, i, j) = g_a(k, j, i);
      at(i, j) = a(j, i);
    }
}

}  // namespace zek::new_
