#pragma once
// The constant about which every Cox evaluation takes each column of its regressors.
//
// A column far from zero (a calendar year, a date in days, a cumulative total in the thousands)
// makes exp(beta'z) overflow, or S0 so large that 1/S0^2 underflows, and S2/S0 - (S1/S0)^2 cancels
// most of its digits, although the partial likelihood does not depend on a column's origin. With
// z' = z - c for a constant vector c (the centre) and d the events a tie group adds:
//   S0' = S0 exp(-beta'c),  S1'/S0' = S1/S0 - c,  S2'/S0' - (S1'/S0')(S1'/S0')' = S2/S0 - (S1/S0)(S1/S0)',
//   sum_e beta'z'_e - d log S0' = sum_e beta'z_e - d beta'c - d log S0 + d beta'c,
// so log L, the score and the information are the same functions of beta as on the uncentred
// columns, exactly in the mathematics; the exponentials see only a column's spread. The centre
// of a column is the mean of its values over the records that enter the risk-set sums (at a
// failure time and not left out), summed in (subject, record) order within fixed blocks of
// subjects, the blocks' sums added in order: every table and walk built from the same Cox input
// gets the same bits of it, whatever the thread count.
//
// The floor of the risk-set sums (kRiskSumFloor, and the floor of S0^2 in the information) acts on
// the sums as they are formed, about the centre: it is there to keep the logarithm and the
// divisions finite when a risk set is empty or its sum underflows, and about the centre a sum
// underflows only when the spread of the risk set, not the origin of a column, makes it so. A
// floor on the uncentred scale (1e-8 exp(-beta'c)) would let a column's origin decide where the
// floor acts: a covariate 1200 from zero at a trial coefficient of -0.05 would floor every sum at
// 1e18 and flatten the likelihood. The invariance above holds wherever no sum is floored, which is
// every risk set of a sound cohort.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "data_model/array.hpp"
#include "data_model/error.hpp"
#include "data_model/threads.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"

namespace zek {

// The means of columns 1..m over the records that walk_block(b, f) hands over for the blocks b =
// 0..blocks-1, f(x) with x(l) the record's value of column l: each block's sums taken in the order
// it gives its records, the blocks on up to `threads` threads, and their sums added in block order,
// so the bits depend on the blocks alone, never on the threads. A sum of values near the largest
// double could overflow: such a column is summed again in units of a power of two above its
// largest magnitude (an exact scaling), so the mean of finite values is a finite number. A column
// with a value that is not a finite number, and every column when no record is handed over, has
// the centre 0: it is taken as it stands, and the evaluation names the record that does not fit.
// A block may be walked up to three times and must hand over the same records each time.
template <class WalkBlock>
Array<double, 1> column_centre(int m, int blocks, int threads, const WalkBlock& walk_block) {
  Array<double, 1> centre("column_centre"), sum("column_sum");
  centre.allocate(std::int64_t{m});
  sum.allocate(std::int64_t{m});
  if (blocks < 1 || m < 1) return centre;
  Array<double, 2> part("column_block_sums");
  Array<std::int64_t, 1> records("column_block_records");
  part.allocate(std::int64_t{m}, std::int64_t{blocks});
  records.allocate(std::int64_t{blocks});
  // Each block's sums into its own column of part, 1..blocks for blocks 0..blocks-1, by add(s, x)
  // with s the column's m values (part holds m values a block), and its records counted.
  const auto block_sums = [&](const auto& add) {
    part.fill(0.0);
    parallel_for(std::min(threads, blocks), 0, blocks - 1, [&](int b_first, int b_last) {
      for (int b = b_first; b <= b_last; ++b) {
        double* const s = &part(1, b + 1);
        std::int64_t n = 0;
        walk_block(b, [&](const auto& x) {
          ++n;
          add(s, x);
        });
        records(b + 1) = n;
      }
    });
    for (int l = 1; l <= m; ++l) {
      double t = 0.0;
      for (int b = 1; b <= blocks; ++b) t = t + part(l, b);
      sum(l) = t;
    }
  };
  block_sums([&](double* s, const auto& x) {
    for (int l = 1; l <= m; ++l) s[l - 1] = s[l - 1] + x(l);
  });
  std::int64_t n = 0;
  for (int b = 1; b <= blocks; ++b) n += records(b);
  if (n == 0) return centre;
  const double count = static_cast<double>(n);
  bool rescale = false;
  for (int l = 1; l <= m; ++l) {
    centre(l) = sum(l) / count;
    rescale = rescale || !std::isfinite(centre(l));
  }
  if (!rescale) return centre;
  // The largest magnitude of each column to be scaled (a maximum, whatever the order), and the
  // columns with a value that is not a finite number, which are not.
  Array<int, 1> scaled("column_scaled");
  scaled.allocate(std::int64_t{m});
  for (int l = 1; l <= m; ++l) {
    scaled(l) = std::isfinite(centre(l)) ? 0 : 1;
    if (scaled(l) != 0) centre(l) = 0.0;
  }
  block_sums([&](double* s, const auto& x) {
    for (int l = 1; l <= m; ++l) {
      const double a = std::fabs(x(l));
      if (!std::isfinite(a)) {
        s[l - 1] = std::numeric_limits<double>::infinity();
      } else if (a > s[l - 1]) {
        s[l - 1] = a;
      }
    }
  });
  Array<int, 1> exponent("column_exponent");
  exponent.allocate(std::int64_t{m});
  for (int l = 1; l <= m; ++l) {
    double largest = 0.0;
    for (int b = 1; b <= blocks; ++b) largest = std::max(largest, part(l, b));
    if (!std::isfinite(largest)) scaled(l) = 0;  // not a finite number: no centre
    if (scaled(l) != 0) exponent(l) = std::ilogb(largest) + 1;
  }
  block_sums([&](double* s, const auto& x) {
    for (int l = 1; l <= m; ++l)
      if (scaled(l) != 0) s[l - 1] = s[l - 1] + std::ldexp(x(l), -exponent(l));
  });
  for (int l = 1; l <= m; ++l) {
    if (scaled(l) == 0) continue;
    const double c = std::ldexp(sum(l) / count, exponent(l));
    centre(l) = std::isfinite(c) ? c : 0.0;
  }
  return centre;
}

// The same for the records that walk(f) hands over, as one block.
template <class Walk>
Array<double, 1> column_centre(int m, const Walk& walk) {
  return column_centre(m, 1, 1, [&](int, const auto& f) { walk(f); });
}

// The blocks of subjects 1..nmax in which their records are summed for a centre: kCentreBlock
// subjects each, whatever the threads, so that every table built on the same records gets the
// same bits; block b holds subjects first..last.
inline constexpr int kCentreBlock = 4096;
inline int centre_blocks(int nmax) {
  return nmax < 1 ? 0 : (nmax - 1) / kCentreBlock + 1;
}
struct subject_block {
  int first = 0, last = 0;
};
inline subject_block centre_block(int b, int nmax) {
  return {b * kCentreBlock + 1, std::min(nmax, (b + 1) * kCentreBlock)};
}

// The centre of the Cox input's regressors: exposures 1..nex of zs_common, then covariates
// cov0+1..cov0+(m-nex) of covar_common, over the records of subjects 1..nmax at a failure time
// that the partial likelihood does not leave out (`skips`: a first exposure with the missing code),
// in (subject, record) order within the blocks of subjects (centre_blocks), on the run's threads.
// The failure times tf(1..nfa) must ascend strictly.
Array<double, 1> cox_input_centre(const variable& v, int nmax, int nex, int cov0, int m, bool skips);
// The same for the program's subjects (cox_subjects) and Cox columns: the centre of every table
// built on the Cox input as it stands.
Array<double, 1> cox_input_centre(const variable& v, const cox_variant& var);

// The centre a table of m columns is built about: a copy of `given` where its caller gives one
// (the centre an earlier table kept), else of_input(), the Cox input's. A given centre of another
// length stops the run, the table named by `table`.
template <class OfInput>
Array<double, 1> given_or_input_centre(const Array<double, 1>* given, int m, const char* table,
                                       const OfInput& of_input) {
  if (!given) return of_input();
  if (given->extent() != m)
    fail(std::string(table) + ": a centre of " + std::to_string(given->extent()) + " columns for " +
         std::to_string(m));
  Array<double, 1> centre("column_centre");
  centre.allocate(std::int64_t{m});
  centre.copy_from(*given);
  return centre;
}

}  // namespace zek
