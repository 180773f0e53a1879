#pragma once
// The within-person correlation of a subject's surrogates and the solves that the best linear
// prediction over the subject's occasions needs.
//
// Occasions l and l' of one subject (record indices, not times) are correlated
// R(l, l') = icc^(|l - l'|^tau), R(l, l) = 1. The prediction over occasions 1..m needs R_m, the
// leading m by m block, only through two quadratic forms:
//   P_m = 1' R_m^-1 1        (the same for every subject), and
//   A_m = 1' R_m^-1 z_m      (z the subject's surrogates at occasions 1..m).
// With L the Cholesky factor of R, L_m is the leading block of L, so both are prefix sums:
// P_m = sum_{l <= m} p_l^2 and A_m = sum_{l <= m} p_l r_l, with p = L^-1 1 and r = L^-1 z. R is
// factorised once, as far as the longest history needs, and every prefix is read off it; compound
// symmetry and first-order autoregression have R^-1 1 in closed form and need no factor at all.
#include <cstdint>
#include <functional>
#include <string>

#include "data_model/array.hpp"

namespace zek::timevarying {

enum class correlation_structure { compound_symmetry, autoregressive, damped_exponential };

// tau = 0: compound symmetry; tau = 1: first-order autoregressive; any other: damped exponential.
correlation_structure structure_of(double tau);
// The structure with its parameters, for messages: "compound symmetry (icc = 0.4, tau = 0)".
std::string structure_text(double icc, double tau);

// The correlation of two occasions d >= 1 records apart, icc^(d^tau), as two pow calls in double
// precision: t = pow(d, tau), then pow(icc, t). Not checked.
double correlation_weight(double icc, double tau, int d);

// The same, stopping the run when it is not a real number (a negative icc with a power d^tau that
// is not an integer) or overflows; the message names icc, tau, the lag and then needed_by().
double checked_correlation_weight(double icc, double tau, int d,
                                  const std::function<std::string()>& needed_by);

// How the damped structure's factor gains rows: in blocks of up to kBlockRows, the columns that
// need only rows above the block taken for the whole block at once, four rows side by side (their
// sums are independent, so the processor overlaps them, and each row above is read once per
// block), or one row at a time, the direct form. Every entry is the same sum in the same order
// either way: the factors agree to the bit, and so do the errors and the row they stop at.
enum class factor_rows { in_blocks, one_at_a_time };

// P_m and A_m for orders up to a capacity fixed at construction.
class occasion_solver {
 public:
  occasion_solver(double icc, double tau, int capacity);

  // Bytes the solver takes for `capacity` occasions under tau's structure: the damped structure's
  // factor has capacity (capacity + 1) / 2 entries, the other structures a value per occasion.
  static std::int64_t work_bytes(double tau, std::int64_t capacity);

  int order() const { return order_; }
  // Makes orders 1..m (m <= capacity) available. A leading block R_k, k <= m, that is not
  // positive definite, or a weight that is not a real number, stops the run with a message that
  // names the structure, its parameters, the order or lag, and then needed_by().
  void extend(int m, const std::function<std::string()>& needed_by,
              factor_rows how = factor_rows::in_blocks);

  // P_m = 1' R_m^-1 1, for 1 <= m <= order().
  double ones_form(int m) const { return ones_form_(m); }
  // a(m) = A_m = 1' R_m^-1 z_m for m = 1..n, n <= order(), from z(1..n); work holds at least n
  // values (the damped structure's forward substitution).
  void history_forms(const View<double, 1>& z, int n, const View<double, 1>& a,
                     const View<double, 1>& work) const;

 private:
  [[noreturn]] void not_positive_definite(int k,
                                          const std::function<std::string()>& needed_by) const;
  // The damped structure's row l of the factor, with its weight, checks, p_l and P_l, from the
  // rows above it, its columns from `first_column` on (those before are in place).
  void damped_row(int l, int first_column, const std::function<std::string()>& needed_by);
  // Rows l..l + count - 1 of the factor (count a multiple of 4, at most kBlockRows): their columns
  // 1..l - 1, then each row's rest in turn by damped_row.
  static constexpr int kBlockRows = 32;
  void damped_row_block(int l, int count, const std::function<std::string()>& needed_by);
  static std::int64_t at(int l, int j) { return std::int64_t{l - 1} * l / 2 + j; }

  double icc_, tau_;
  correlation_structure kind_;
  int capacity_, order_ = 0;
  Array<double, 1> ones_form_{"ones_form"};
  // Damped exponential only: the weights w(d), the rows of the Cholesky factor of R packed (row l
  // at l (l - 1) / 2 + 1 .. l (l + 1) / 2) and p = L^-1 1.
  Array<double, 1> weight_{"correlation_weight"}, factor_{"correlation_factor"},
      ones_solve_{"ones_solve"};
};

}  // namespace zek::timevarying
