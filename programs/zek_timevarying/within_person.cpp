/*
 * Computes the correlation between a subject's occasions and, for each prefix of a history, the
 * two quadratic forms in the inverse correlation matrix. The value of tau picks a closed form or a
 * Cholesky factor stored by rows. extend must first reach the longest history wanted;
 * history_forms then reads the stored results for one subject at a time without changing the
 * solver. Unusable parameters stop the run with a message built from the structure and the
 * caller's text.
 */
#include "programs/zek_timevarying/within_person.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "data_model/writer.hpp"

namespace zek::timevarying {

// The comparisons are exact: a tau of 0.999999 takes the factorised path, not the autoregressive
// closed form.
correlation_structure structure_of(double tau) {
  if (tau == 0.0) return correlation_structure::compound_symmetry;
  if (tau == 1.0) return correlation_structure::autoregressive;
  return correlation_structure::damped_exponential;
}

std::string structure_text(double icc, double tau) {
  const char* name = "damped exponential";
  switch (structure_of(tau)) {
    case correlation_structure::compound_symmetry:
      name = "compound symmetry";
      break;
    case correlation_structure::autoregressive:
      name = "first-order autoregressive";
      break;
    case correlation_structure::damped_exponential:
      break;
  }
  return std::string(name) + " (icc = " + format_real(icc) + ", tau = " + format_real(tau) + ")";
}

// With icc = 0.5, tau = 0.5 and d = 4, the power is 2 and the weight 0.25.
double correlation_weight(double icc, double tau, int d) {
  const double t = std::pow(static_cast<double>(d), tau);
  return std::pow(icc, t);
}

// needed_by is a function so that its text is built only on failure, not for each weight computed.
double checked_correlation_weight(double icc, double tau, int d,
                                  const std::function<std::string()>& needed_by) {
  const double w = correlation_weight(icc, tau, d);
  if (std::isnan(w))
    fail("the within-person correlation icc^(lag^tau) of occasions " + std::to_string(d) +
         " records apart is not a real number under " + structure_text(icc, tau) +
         ": a negative icc needs a power lag^tau that is an integer. It is needed for " +
         needed_by() + ".");
  if (std::isinf(w))
    fail("the within-person correlation icc^(lag^tau) of occasions " + std::to_string(d) +
         " records apart overflows under " + structure_text(icc, tau) + ". It is needed for " +
         needed_by() + ".");
  return w;
}

occasion_solver::occasion_solver(double icc, double tau, int capacity)
    : icc_(icc), tau_(tau), kind_(structure_of(tau)), capacity_(capacity < 0 ? 0 : capacity) {
  // Each structure stores P_m here; the arrays below serve the factor alone and stay unallocated
  // for the closed forms.
  ones_form_.allocate(std::int64_t{capacity_});
  if (kind_ == correlation_structure::damped_exponential) {
    weight_.allocate(std::int64_t{capacity_} - 1);
    factor_.allocate(at(capacity_, capacity_));
    ones_solve_.allocate(std::int64_t{capacity_});
  }
}

void occasion_solver::not_positive_definite(int k,
                                            const std::function<std::string()>& needed_by) const {
  std::string why;
  switch (kind_) {
    case correlation_structure::compound_symmetry:
      // The bound is 1 + (k - 1) icc > 0 solved for icc: -1/2 for three occasions.
      why = " (compound symmetry over " + std::to_string(k) + " occasions needs " +
            (k > 2 ? "-1/" + std::to_string(k - 1) : std::string("-1")) + " < icc < 1)";
      break;
    case correlation_structure::autoregressive:
      why = " (a first-order autoregressive structure needs -1 < icc < 1)";
      break;
    case correlation_structure::damped_exponential:
      break;
  }
  fail("the within-person covariance matrix of occasions 1 to " + std::to_string(k) + " under " +
       structure_text(icc_, tau_) + " is not positive definite" + why + ". It is needed for " +
       needed_by() + ".");
}

std::int64_t occasion_solver::work_bytes(double tau, std::int64_t capacity) {
  const std::int64_t n = capacity < 0 ? 0 : capacity;
  // ones_form; the damped structure's factor (n (n + 1) / 2 entries), weights and p besides.
  std::int64_t values = n, bytes = 0;
  // The even one of n and n + 1 is halved before multiplying, so the product overflows only if the
  // entry count itself does. For n = 4 this gives 2 * 5 = 10 entries, plus 12 other values: 22
  // doubles, or 176 bytes.
  if (structure_of(tau) == correlation_structure::damped_exponential &&
      (__builtin_mul_overflow(n % 2 == 0 ? n / 2 : n, n % 2 == 0 ? n + 1 : (n + 1) / 2, &values) ||
       __builtin_add_overflow(values, 3 * n, &values)))
    values = -1;
  if (values < 0 || __builtin_mul_overflow(values, std::int64_t{sizeof(double)}, &bytes))
    fail("within-person correlation: the factor of " + std::to_string(n) +
         " occasions would need more memory than 64 bits can count");
  return bytes;
}

void occasion_solver::damped_row(int l, int first_column,
                                 const std::function<std::string()>& needed_by) {
  // After a block this stores the same weight again, now checked. Row l brings in just one new
  // lag, l - 1.
  if (l >= 2) weight_(l - 1) = checked_correlation_weight(icc_, tau_, l - 1, needed_by);
  // Row l of the factor from the rows above it.
  for (int j = first_column; j < l; ++j) {
    double s = weight_(l - j);
    for (int i = 1; i < j; ++i) s = s - factor_(at(l, i)) * factor_(at(j, i));
    factor_(at(l, j)) = s / factor_(at(j, j));
  }
  // The diagonal of R is 1; what remains after subtracting the row's squares is the squared pivot.
  // The negated test below also catches a NaN.
  double d = 1.0;
  for (int i = 1; i < l; ++i) d = d - factor_(at(l, i)) * factor_(at(l, i));
  if (!(d > 0.0)) not_positive_definite(l, needed_by);
  factor_(at(l, l)) = std::sqrt(d);
  // Forward substitution for p_l, whose square extends P_l. With a lag-1 weight of 0.5, row 2 has
  // L(2,1) = 0.5 and pivot sqrt(0.75), so p_2 = 0.5 / 0.866 = 0.577 and P_2 = 1 + 0.333 = 1.333.
  double q = 1.0;
  for (int i = 1; i < l; ++i) q = q - factor_(at(l, i)) * ones_solve_(i);
  ones_solve_(l) = q / factor_(at(l, l));
  ones_form_(l) = (l == 1 ? 0.0 : ones_form_(l - 1)) + ones_solve_(l) * ones_solve_(l);
}

void occasion_solver::damped_row_block(int l, int count,
                                       const std::function<std::string()>& needed_by) {
  // The new weights as the one-row form computes them, unchecked for now: a row's weight is
  // checked where that form checks it, after the rows above it, so that an error is the one it
  // would give. A weight that is no number only spoils the later rows' entries until then.
  for (int r = std::max(l, 2); r < l + count; ++r)
    weight_(r - 1) = correlation_weight(icc_, tau_, r - 1);
  // Row r of the block at its entries 1..r: the rows lie side by side in the packed factor, row r
  // at at(r, 1)..at(r, r), all within at(capacity, capacity).
  std::array<double*, kBlockRows> rows{};
  // The pointers are zero-based: entry i of a row is at offset i - 1, hence the diagonal of row j
  // at row_j[j - 1].
  for (int b = 0; b < count; ++b) rows[static_cast<std::size_t>(b)] = &factor_(at(l + b, 1));
  for (int j = 1; j < l; ++j) {
    // Row j, entries 1..j, read by every four rows of the block while the processor's cache
    // still holds it.
    const double* const row_j = &factor_(at(j, 1));
    const double diagonal = row_j[j - 1];
    // Steps of four rely on count being a multiple of 4; otherwise the last group would use row
    // pointers that were never set.
    for (int b = 0; b < count; b += 4) {
      double* const r0 = rows[static_cast<std::size_t>(b)];
      double* const r1 = rows[static_cast<std::size_t>(b + 1)];
      double* const r2 = rows[static_cast<std::size_t>(b + 2)];
      double* const r3 = rows[static_cast<std::size_t>(b + 3)];
      const int r = l + b;
      double s0 = weight_(r - j), s1 = weight_(r + 1 - j), s2 = weight_(r + 2 - j),
             s3 = weight_(r + 3 - j);
      // The subtractions must keep the order of damped_row, or the two forms would no longer agree
      // to the bit.
      for (int i = 0; i < j - 1; ++i) {
        const double x = row_j[i];
        s0 = s0 - r0[i] * x;
        s1 = s1 - r1[i] * x;
        s2 = s2 - r2[i] * x;
        s3 = s3 - r3[i] * x;
      }
      r0[j - 1] = s0 / diagonal;
      r1[j - 1] = s1 / diagonal;
      r2[j - 1] = s2 / diagonal;
      r3[j - 1] = s3 / diagonal;
    }
  }
  // Columns from l on need rows of this same block, so the rows are finished strictly in turn,
  // each using the completed ones above it.
  for (int r = l; r < l + count; ++r) {
    damped_row(r, l, needed_by);
    order_ = r;
  }
}

// Rows already present are kept, so a call with m <= order() does nothing and a larger m adds only
// the missing rows.
void occasion_solver::extend(int m, const std::function<std::string()>& needed_by,
                             factor_rows how) {
  if (m > capacity_)
    fail("within-person correlation: order " + std::to_string(m) + " asked of a solver for " +
         std::to_string(capacity_) + " occasions");
  if (kind_ == correlation_structure::damped_exponential) {
    // From order 0 to m = 39 this takes a block of 32 rows, then one of 4, and leaves rows 37 to
    // 39 to the loop below.
    if (how == factor_rows::in_blocks)
      while (order_ + 4 <= m)
        damped_row_block(order_ + 1, std::min(kBlockRows, (m - order_) / 4 * 4), needed_by);
    for (int l = order_ + 1; l <= m; ++l) {
      damped_row(l, 1, needed_by);
      order_ = l;
    }
    return;
  }
  for (int l = order_ + 1; l <= m; ++l) {
    const double dl = static_cast<double>(l);
    switch (kind_) {
      case correlation_structure::compound_symmetry: {
        // R_l = (1 - icc) I + icc 11': R_l^-1 1 = 1 / (1 + (l - 1) icc), and the leading minors
        // are (1 - icc)^(l - 1) (1 + (l - 1) icc).
        const double den = 1.0 + (dl - 1.0) * icc_;
        // Order 1 is the matrix (1) whatever icc is, so the upper bound on icc is tested only from
        // order 2.
        if ((l >= 2 && !(1.0 - icc_ > 0.0)) || !(den > 0.0)) not_positive_definite(l, needed_by);
        ones_form_(l) = dl / den;
        break;
      }
      case correlation_structure::autoregressive: {
        // R_l^-1 is tridiagonal; its row sums are 1 / (1 + icc) at both ends and
        // (1 - icc) / (1 + icc) inside.
        if (l >= 2 && !(std::fabs(icc_) < 1.0)) not_positive_definite(l, needed_by);
        // For l = 3 and icc = 0.5 this is (2 + 0.5) / 1.5 = 1.667.
        ones_form_(l) = l == 1 ? 1.0 : (2.0 + (dl - 2.0) * (1.0 - icc_)) / (1.0 + icc_);
        break;
      }
      case correlation_structure::damped_exponential:
        break;  // above
    }
    order_ = l;
  }
}

void occasion_solver::history_forms(const View<double, 1>& z, int n, const View<double, 1>& a,
                                    const View<double, 1>& work) const {
  // Beyond order_ the positive definiteness has not been checked, nor the factor rows filled.
  if (n > order_)
    fail("within-person correlation: a history of " + std::to_string(n) +
         " occasions for a solver factorised to order " + std::to_string(order_));
  switch (kind_) {
    case correlation_structure::compound_symmetry: {
      double sum = 0.0;
      for (int m = 1; m <= n; ++m) {
        sum = sum + z(m);
        // A running sum suffices because all row sums of the inverse are equal: z = (1, 2, 3) with
        // icc = 0.5 gives 1, 3 / 1.5 = 2 and 6 / 2 = 3.
        a(m) = sum / (1.0 + (static_cast<double>(m) - 1.0) * icc_);
      }
      break;
    }
    case correlation_structure::autoregressive: {
      // Both ends with weight 1, the occasions inside with 1 - icc.
      double inner = 0.0;
      for (int m = 1; m <= n; ++m) {
        // With one occasion both ends coincide, and the general formula would count z(1) twice.
        if (m == 1) {
          a(m) = z(1);
        } else {
          a(m) = (z(1) + z(m) + (1.0 - icc_) * inner) / (1.0 + icc_);
          // Added only after a(m) is formed, since occasion m is an end at order m and becomes an
          // inside one at m + 1. For z = (1, 2, 4) and icc = 0.5, a(3) = (1 + 4 + 0.5 * 2) / 1.5 =
          // 4.
          inner = inner + z(m);
        }
      }
      break;
    }
    case correlation_structure::damped_exponential: {
      double sum = 0.0;
      for (int l = 1; l <= n; ++l) {
        // work(l) becomes entry l of L^-1 z and needs the earlier entries of work, so work must
        // not share storage with z or a.
        double q = z(l);
        for (int i = 1; i < l; ++i) q = q - factor_(at(l, i)) * work(i);
        work(l) = q / factor_(at(l, l));
        sum = sum + ones_solve_(l) * work(l);
        a(l) = sum;
      }
      break;
    }
  }
}

}  // namespace zek::timevarying
