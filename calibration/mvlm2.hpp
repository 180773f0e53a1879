#pragma once
// Multivariate least squares with an intercept: p responses observed on the same n observations,
// regressed jointly on q regressors and a constant, one column of coefficients per response.
#include <array>
#include <cstdint>
#include <vector>

#include "data_model/array.hpp"

namespace zek {

// What the second result of mvlm2 measures. zek_abmon reports each response's coefficient of
// determination; the cumulative programs report, computed before the fit, the squared correlation
// of response e with regressor column e.
enum class fit_quality { r_square, squared_correlation };

// Fits gamma(1, e) + sum_c gamma(1 + c, e) xin(i, c) to y(i, e), i = 1..n, by the normal
// equations through the explicit inverse of x'x (x = the design with a leading column of ones),
// each sum in ascending order of its index.
//
// y: rows 1..n, columns 1..p; xin: rows 1..n, columns 1..q; both only read, and may have more rows
// or columns than used. gamma receives (q + 1) by p coefficients, r the p fit-quality values.
// r(e) is a quiet NaN where the measure does not exist: no observation, or a response (for the
// squared correlation also its regressor) that does not vary among the observations.
//
// Returns the status of the solve: 0 when x'x was inverted; i > 0 when its LU factorisation met an
// exactly zero pivot in column i, in which case the identity stands in for the inverse and gamma
// is x'y. Nothing else is tested: a design without full rank may still give status 0 through
// rounding, and the caller decides what a fit needs. Prints nothing.
int mvlm2(int p, int q, int n, const View<double, 2>& y, const View<double, 2>& xin,
          const View<double, 2>& gamma, const View<double, 1>& r,
          fit_quality quality = fit_quality::r_square);

// The observations of one such problem, held once: each row's design (1.0, then its q regressors)
// and its p responses. A fit on every row, or on every row but one (the leave-one-out refits of
// the variance of the calibration), gives the coefficients and status that mvlm2 gives on those
// rows copied out in their order, bit for bit: its cross products, right-hand sides and products
// add the same terms in the same order from 0.0, and the solve is the same LAPACK call on the same
// matrices. mvlm2 itself fits through it.
class least_squares_rows {
 public:
  least_squares_rows(int p, int q);

  // Starts a problem of n rows, every value 0.0.
  void resize(int n);
  int rows() const { return n_; }
  int responses() const { return p_; }
  int regressors() const { return q_; }

  // Regressor c (1..q) and response e (1..p) of row i (1..n). Writing any of them drops the cross
  // products kept for the refits.
  double& regressor(int i, int c) {
    if (c < 1) no_regressor(c);
    prefix_rows_ = -1;
    return w_(c + 1, i);
  }
  double& response(int i, int e) {
    prefix_rows_ = -1;
    return y_(e, i);
  }
  double regressor(int i, int c) const {
    if (c < 1) no_regressor(c);
    return w_(c + 1, i);
  }
  double response(int i, int e) const { return y_(e, i); }

  // The coefficients ((q + 1) by p, intercepts in row 1) and the status of mvlm2 on every row but
  // row left_out, or on every row when left_out is 0. Refits that leave out rows 1, 2, 3, ... in
  // turn carry the cross products of the rows before the one left out from each to the next.
  int fit(int left_out, const View<double, 2>& gamma);

  // The refits without rows left_out .. left_out + kLanes - 1 (rows all), computed side by side,
  // each lane's sums taking the terms fit takes, in its order: gamma[j] and status[j] are what
  // fit(left_out + j, gamma[j]) gives, and the cross products carried on are those it leaves.
  static constexpr int kLanes = 4;
  void fit_lanes(int left_out, const std::array<View<double, 2>, kLanes>& gamma,
                 std::array<int, kLanes>& status);

 private:
  using lanes = double __attribute__((vector_size(kLanes * sizeof(double))));
  // Solves lane j's x'x (from the lower triangle s[.][j]) as fit does, its inverse's rows into
  // inv[a q1 + l][j]; returns the status.
  int invert_lane(const lanes* s, int j, lanes* inv);
  // Mirrors the lower triangle sum(1..ntri) into x'x and solves x'x B = I into eye_; the status.
  template <class Sums>
  int solve(const Sums& sum);
  void require_coefficients(const View<double, 2>& gamma) const;

  [[noreturn]] void no_regressor(int c) const;
  // Adds row i's cross products to the lower triangle s (a = 1..q1, b = 1..a, in that order).
  void add_cross_products(int i, double* s) const;

  int p_ = 0, q_ = 0, q1_ = 0, n_ = 0, ntri_ = 0;
  // Row i's design at w_(1..q1, i) (w_(1, i) = 1.0) and its responses at y_(1..p, i): each row's
  // values side by side, the order in which every sum of a fit visits them.
  Array<double, 2> w_{"design_rows"}, y_{"response_rows"};
  // Cross products of rows 1..prefix_rows_, lower triangle; none kept while prefix_rows_ < 0.
  Array<double, 1> prefix_{"cross_product_prefix"}, sums_{"cross_products"};
  int prefix_rows_ = -1;
  // The solve's matrix and right-hand sides, and the inverse with its rows contiguous.
  Array<double, 2> xtx_{"xtx"}, eye_{"eye"}, inv_{"inverse_rows"};
  Array<int, 1> ipiv_{"ipiv"};
  Array<double, 1> acc_{"coefficient_sums"};
  // The lanes' cross products, inverses' rows and coefficient sums.
  std::vector<lanes> lane_sums_, lane_inv_, lane_acc_;
};

}  // namespace zek
