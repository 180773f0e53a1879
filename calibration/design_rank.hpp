#pragma once
// Whether the columns of a regression design determine their coefficients: the rank of the
// design, found by a rank-revealing factorisation with a relative tolerance, and where the design
// falls short, which column does not vary or which columns a relation ties together, in the
// columns' own values.
//
// The design is taken with a constant term: the intercept of a least-squares fit, or the constant
// that a proportional-hazards model cancels from its partial likelihood. A column is therefore
// first tested for variation, and the varying columns are centred and scaled to unit length
// before their singular values are taken: the test is then the same whatever a column's unit or
// origin (an exposure in grams or in kilograms, an age in years or years since 1900), and two
// columns count as dependent by their correlation alone.
//
// The tolerance (kDesignRankTolerance, 1e-7) is relative:
// - a column does not vary when the root sum of squares of its deviations from its mean is at
//   most 1e-7 times the root sum of squares of its values (exactly equal values always);
// - the varying columns are dependent when, centred and scaled to unit length, their smallest
//   singular value is at most 1e-7 times their largest.
// That separates the singular from the merely collinear: two columns correlated 0.99999 have
// singular values in the ratio 0.0022, and rounding leaves an exact relation (a column copied, or
// 3 times another, read from a file and divided by a unit) near 1e-15. A design between the two
// (singular values in a ratio below 1e-7 but not from rounding alone) would have its
// coefficients formed from a cross-product matrix with a condition number beyond 1e14, which
// leaves them fewer than two significant digits: such a design stops too.
#include <cstdint>
#include <functional>
#include <vector>

namespace zek {

inline constexpr double kDesignRankTolerance = 1.0e-7;

// The values of a design: x(i, c) for row i = 1..n and column c = 1..q.
using design_values = std::function<double(std::int64_t i, int c)>;
// The same by blocks of rows, for the callers whose values a call per value would cost more than
// the test: fill(first, count, rows) writes rows first..first + count - 1, row by row, column c
// of row first + r at rows[r q + c - 1].
using design_blocks = std::function<void(std::int64_t first, int count, double* rows)>;

struct design_term {
  int column = 0;
  double coefficient = 0.0;
};

// What keeps a design from determining its coefficients; `what` is none for a regular design.
struct design_defect {
  enum class kind { none, no_variation, dependent };
  kind what = kind::none;
  // no_variation: column `column` does not vary. Its values all equal `low` when `exact`; else
  // they lie between `low` and `high`, within the tolerance of each other.
  // dependent: column `column` equals the sum of coefficient times column over `terms`, plus
  // `offset`, on every row, to the tolerance; `column` is the first column of the relation in
  // design order, and the terms follow in design order. `deficiency` counts the relations among
  // the varying columns (the rank they fall short by); the first found is the one given.
  // within_strata: the defect of the rows' deviations from their stratum's mean (a design with a
  // constant of each stratum): column `column` takes one value within every stratum, `exact` when
  // exactly so (`low` and `high` are then the extremes over every row); or the relation holds up
  // to a constant of each stratum, and `offset` is 0.
  int column = 0;
  bool within_strata = false;
  bool exact = false;
  double low = 0.0, high = 0.0;
  std::vector<design_term> terms;
  double offset = 0.0;
  int deficiency = 0;

  explicit operator bool() const { return what != kind::none; }
};

// The rank test of the design of n rows and q columns (with its constant term): the first column,
// in design order, that does not vary; else the first relation among the varying columns; else
// none. Values that are not finite numbers, or that the test cannot take in (they overflow its
// sums), stop the run: the callers test for those before. Memory grows with q alone: the rows are
// read in blocks, three times, and once more by the factorisation.
design_defect test_design(std::int64_t n, int q, const design_values& x);
design_defect test_design(std::int64_t n, int q, const design_blocks& x);

// The same test with a constant of each stratum in place of the one constant term, as a
// proportional-hazards model cancels whatever is the same for every row of a risk set: the rows
// come in strata of stratum_rows(s) consecutive rows each (their sum is n), and the test takes each
// row's deviations from its stratum's means. A column does not vary within the strata when the
// root sum of squares of those deviations is at most kDesignRankTolerance times that of its
// deviations from its mean over every row (exactly one value in every stratum always), so that a
// stratum mean computed with rounding, which leaves deviations of the order of 1e-17, is no
// variation; the varying columns, their deviations scaled to unit length, are dependent as in the
// pooled test. The defect comes with within_strata set. Memory grows with the strata times q.
design_defect test_design_within_strata(std::int64_t n, int q, const design_values& x,
                                        const std::vector<std::int64_t>& stratum_rows);
design_defect test_design_within_strata(std::int64_t n, int q, const design_blocks& x,
                                        const std::vector<std::int64_t>& stratum_rows);

// The first row m (1..n), in row order, without which the design is no longer regular (the
// designs of the refits that leave one row out), with the defect of the design of the other rows;
// row 0 and no defect where every such design is regular. Precondition: the design itself is
// regular. Such a row has leverage 1 (to the tolerance): the coefficients of the full design rest
// on it. Rows that cannot be such a row are passed over by the leverage they have in the full
// design's cross products, so that only the few that can are tested as the full design is.
struct row_defect {
  std::int64_t row = 0;
  design_defect defect;
};
row_defect first_row_without_which_singular(std::int64_t n, int q, const design_values& x);
row_defect first_row_without_which_singular(std::int64_t n, int q, const design_blocks& x);

// Both tests, the design's columns summarised once: the design's defect, or where it has none, the
// first row without which it is singular (row 0 where there is none).
struct design_test {
  design_defect defect;
  row_defect row;
};
design_test test_design_and_rows(std::int64_t n, int q, const design_blocks& x);

}  // namespace zek
