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

// The constant a least-squares fit takes a column (a regressor or a response) about, where no
// other is given: the mean of its values over rows 1..n, summed in row order from 0.0 (0.0 without
// rows).
template <class Value>
double least_squares_centre(int n, const Value& value) {
  if (n < 1) return 0.0;
  double s = 0.0;
  for (int i = 1; i <= n; ++i) s = s + value(i);
  return s / static_cast<double>(n);
}

// Fits gamma(1, e) + sum_c gamma(1 + c, e) xin(i, c) to y(i, e), i = 1..n, by least squares.
//
// Each column is taken about a constant of its own, its centre: least_squares_centre of the
// column over the n rows, for every regressor and every response. The normal equations of the
// centred design (a leading column of ones, then each regressor less its centre) with the
// centred responses are solved through the explicit inverse of their cross-product matrix, each
// sum in ascending order of its index; the slopes are those of that solve, and the intercept is
// given back at the columns' own origin: the response's centre plus that of the solve, less
// sum_c gamma(1 + c, e) centre(c) in ascending c. In exact arithmetic any centre gives the same
// coefficients. In floating point the origin would count: a column far from 0 beside its spread
// (a date in days, a surrogate near 1e5 that varies by 1e-2) leaves the uncentred cross products
// with a condition number near the square of the ratio, and the coefficients lose as many
// digits; about a centre inside the values, they do not.
//
// y: rows 1..n, columns 1..p; xin: rows 1..n, columns 1..q; both only read, and may have more rows
// or columns than used. gamma receives (q + 1) by p coefficients, r the p fit-quality values
// (R-square from the fitted values about the centre). r(e) is a quiet NaN where the measure does
// not exist: no observation, or a response (for the squared correlation also its regressor) that
// does not vary among the observations.
//
// Returns the status of the solve: 0 when the centred cross-product matrix was inverted; i > 0
// when its LU factorisation met an exactly zero pivot in column i, in which case the identity
// stands in for the inverse and the coefficients are not determined. A cross product that is not
// a finite number (values too large, or too far apart, for a double) leaves every coefficient a
// quiet NaN with status 0, for the callers' test of finite coefficients. Nothing else is tested: a
// design without full rank may give status 0 through rounding (about the centre, even a column
// copied or constant rarely meets an exactly zero pivot), and the caller decides what a fit needs
// (design_rank). Prints nothing.
int mvlm2(int p, int q, int n, const View<double, 2>& y, const View<double, 2>& xin,
          const View<double, 2>& gamma, const View<double, 1>& r,
          fit_quality quality = fit_quality::r_square);

// The observations of one such problem, held once: each row's design (1.0, then its q regressors)
// and its p responses. A fit on every row, or on every row but one (the leave-one-out refits of
// the variance of the calibration), gives the coefficients and status that mvlm2 gives on those
// rows copied out in their order, about the same centre, bit for bit: its cross products,
// right-hand sides and products add the same terms in the same order from 0.0, and the solve is
// the same LAPACK call on the same matrices.
//
// The centre is one for the problem, whatever row a fit leaves out: least_squares_centre over all
// the rows held (or the one held by hold_centre). A refit's centred design then differs from the
// next one's in two rows alone, so the cross products of the rows before the one left out carry
// from each refit to the next, bit for bit; and a mean over n rows lies within the spread of any
// n - 1 of them, so each refit's columns stay near their spread. mvlm2 itself fits through it.
class least_squares_rows {
 public:
  least_squares_rows(int p, int q);

  // Starts a problem of n rows, every value 0.0, centred on the rows' means.
  void resize(int n);
  int rows() const { return n_; }
  int responses() const { return p_; }
  int regressors() const { return q_; }

  // Regressor c (1..q) and response e (1..p) of row i (1..n). Writing any of them drops the
  // centred rows and the cross products kept for the refits.
  double& regressor(int i, int c) {
    if (c < 1) no_regressor(c);
    changed();
    return w_(c + 1, i);
  }
  double& response(int i, int e) {
    changed();
    return y_(e, i);
  }
  double regressor(int i, int c) const {
    if (c < 1) no_regressor(c);
    return w_(c + 1, i);
  }
  double response(int i, int e) const { return y_(e, i); }

  // The fits take regressor c about regressors(c), c = 1..q, and response e about responses(e),
  // e = 1..p, in place of their means over the rows held: a fit on rows copied out of a larger
  // problem, about that problem's centre. Until resize.
  void hold_centre(const View<double, 1>& regressors, const View<double, 1>& responses);
  // The constants regressor c (1..q) and response e (1..p) are taken about in the fits.
  double centre(int c);
  double response_centre(int e);

  // The coefficients ((q + 1) by p, intercepts in row 1) and the status of mvlm2 on every row but
  // row left_out, or on every row when left_out is 0. Refits that leave out rows 1, 2, 3, ... in
  // turn carry the cross products of the rows before the one left out from each to the next.
  // With intercept_at::centre the coefficients stay those of the centred problem: the slopes,
  // and as intercept the fitted value of the response less its centre where every regressor is
  // at its centre; intercept_at_origin gives the intercepts back as fit would.
  enum class intercept_at { origin, centre };
  int fit(int left_out, const View<double, 2>& gamma, intercept_at at = intercept_at::origin);
  void intercept_at_origin(const View<double, 2>& gamma);

  // The refits without rows left_out .. left_out + kLanes - 1 (rows all), computed side by side,
  // each lane's sums taking the terms fit takes, in its order: gamma[j] and status[j] are what
  // fit(left_out + j, gamma[j], at) gives, and the cross products carried on are those it leaves.
  static constexpr int kLanes = 4;
  void fit_lanes(int left_out, const std::array<View<double, 2>, kLanes>& gamma,
                 std::array<int, kLanes>& status, intercept_at at = intercept_at::origin);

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
  void changed() {
    centred_ = false;
    prefix_rows_ = -1;
  }
  // The centre (unless held) and the centred rows wc_ and yc_, where a change dropped them.
  void centre_rows();
  // Adds row i's cross products to the lower triangle s (a = 1..q1, b = 1..a, in that order).
  void add_cross_products(int i, double* s) const;

  int p_ = 0, q_ = 0, q1_ = 0, n_ = 0, ntri_ = 0;
  // Row i's design at w_(1..q1, i) (w_(1, i) = 1.0) and its responses at y_(1..p, i): each row's
  // values side by side, the order in which every sum of a fit visits them. wc_ holds the design
  // about the centre, centre_(1..q1) (centre_(1) = 0.0, the intercept's column), and yc_ the
  // responses about theirs, response_centre_(1..p).
  Array<double, 2> w_{"design_rows"}, y_{"response_rows"}, wc_{"centred_design_rows"},
      yc_{"centred_response_rows"};
  Array<double, 1> centre_{"column_centre"}, response_centre_{"response_centre"};
  bool centre_held_ = false, centred_ = false;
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
