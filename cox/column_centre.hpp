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
// failure time and not left out), summed in (subject, record) order on one thread: every table
// and walk built from the same Cox input gets the same bits of it, whatever the thread count.
//
// The floor of the risk-set sums (kRiskSumFloor, and the floor of S0^2 in the information) acts on
// the sums as they are formed, about the centre: it is there to keep the logarithm and the
// divisions finite when a risk set is empty or its sum underflows, and about the centre a sum
// underflows only when the spread of the risk set, not the origin of a column, makes it so. A
// floor on the uncentred scale (1e-8 exp(-beta'c)) would let a column's origin decide where the
// floor acts: a covariate 1200 from zero at a trial coefficient of -0.05 would floor every sum at
// 1e18 and flatten the likelihood. The invariance above holds wherever no sum is floored, which is
// every risk set of a sound cohort.
#include <cmath>
#include <cstdint>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"

namespace zek {

// The means of columns 1..m over the records that walk(f) hands over, f(x) with x(l) the record's
// value of column l, in the order walk gives them. A sum of values near the largest double could
// overflow: such a column is summed again in units of a power of two above its largest magnitude
// (an exact scaling), so the mean of finite values is a finite number. A column with a value that
// is not a finite number, and every column when no record is handed over, has the centre 0: it is
// taken as it stands, and the evaluation names the record that does not fit. walk may be called
// up to three times and must hand over the same records each time.
template <class Walk>
Array<double, 1> column_centre(int m, const Walk& walk) {
  Array<double, 1> centre("column_centre"), sum("column_sum");
  centre.allocate(std::int64_t{m});
  sum.allocate(std::int64_t{m});
  std::int64_t n = 0;
  double* const s = sum.data();  // m values, read at 0..m-1: the walk's one pass over every record
  walk([&](const auto& x) {
    ++n;
    for (int l = 1; l <= m; ++l) s[l - 1] = s[l - 1] + x(l);
  });
  if (n == 0) return centre;
  const double count = static_cast<double>(n);
  bool rescale = false;
  for (int l = 1; l <= m; ++l) {
    centre(l) = sum(l) / count;
    rescale = rescale || !std::isfinite(centre(l));
  }
  if (!rescale) return centre;
  Array<double, 1> largest("column_largest");
  Array<int, 1> scaled("column_scaled");
  largest.allocate(std::int64_t{m});
  scaled.allocate(std::int64_t{m});
  for (int l = 1; l <= m; ++l) {
    scaled(l) = std::isfinite(centre(l)) ? 0 : 1;
    if (scaled(l) != 0) centre(l) = 0.0;
  }
  walk([&](const auto& x) {
    for (int l = 1; l <= m; ++l) {
      if (scaled(l) == 0) continue;
      const double a = std::fabs(x(l));
      if (!std::isfinite(a)) {
        scaled(l) = 0;  // not a finite number: no centre
      } else if (a > largest(l)) {
        largest(l) = a;
      }
    }
  });
  Array<int, 1> exponent("column_exponent");
  exponent.allocate(std::int64_t{m});
  for (int l = 1; l <= m; ++l) {
    sum(l) = 0.0;
    if (scaled(l) != 0) exponent(l) = std::ilogb(largest(l)) + 1;
  }
  walk([&](const auto& x) {
    for (int l = 1; l <= m; ++l)
      if (scaled(l) != 0) sum(l) = sum(l) + std::ldexp(x(l), -exponent(l));
  });
  for (int l = 1; l <= m; ++l) {
    if (scaled(l) == 0) continue;
    const double c = std::ldexp(sum(l) / count, exponent(l));
    centre(l) = std::isfinite(c) ? c : 0.0;
  }
  return centre;
}

// The centre of the Cox input's regressors: exposures 1..nex of zs_common, then covariates
// cov0+1..cov0+(m-nex) of covar_common, over the records of subjects 1..nmax at a failure time
// that the partial likelihood does not leave out (`skips`: a first exposure with the missing code).
// The failure times tf(1..nfa) must ascend strictly.
Array<double, 1> cox_input_centre(const variable& v, int nmax, int nex, int cov0, int m, bool skips);
// The same for the program's subjects (cox_subjects) and Cox columns: the centre of every table
// built on the Cox input as it stands.
Array<double, 1> cox_input_centre(const variable& v, const cox_variant& var);

}  // namespace zek
