#pragma once
// The constant about which every Cox evaluation takes each column of its regressors, and the floor
// of the risk-set sums taken so.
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
#include <cmath>
#include <cstdint>
#include <limits>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"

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
  walk([&](const auto& x) {
    ++n;
    for (int l = 1; l <= m; ++l) sum(l) = sum(l) + x(l);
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

// The linear predictor of the centre, beta'c over l = 1..m in order: the sums taken about the
// centre are those of the uncentred columns times exp(-shift).
inline double centre_shift(const View<double, 1>& beta, const Array<double, 1>& centre, int m) {
  double shift = 0.0;
  for (int l = 1; l <= m; ++l) shift = shift + beta(l) * centre(l);
  return shift;
}

// The floor of a risk-set sum taken about the centre, for the floor `floor` of the sum of the
// uncentred columns: floor exp(-shift), so that the floor acts exactly where it acts on the
// uncentred sum, which may not be representable itself. Where floor exp(-shift) leaves the range
// of a double the value is the nearest one in it (the smallest positive double: a floor that acts
// only on a sum of 0; the largest: one that acts on every sum), while `log`, which log L takes in
// place of the logarithm of the floored sum, is log(floor) - shift, exact in the mathematics. At
// shift 0 (coefficients 0, or columns centred at 0) both are the uncentred floor's bits.
struct centred_floor {
  double value = 0.0, log = 0.0;
};
inline centred_floor centred_floor_of(double floor, double shift) {
  centred_floor f;
  f.log = std::log(floor) - shift;
  const double scale = std::exp(-shift);
  f.value = floor * scale;
  if (!(f.value > 0.0) || !std::isfinite(f.value)) f.value = std::exp(f.log);
  if (f.value > std::numeric_limits<double>::max()) f.value = std::numeric_limits<double>::max();
  if (!(f.value >= std::numeric_limits<double>::denorm_min()) && !std::isnan(f.value))
    f.value = std::numeric_limits<double>::denorm_min();
  return f;
}

}  // namespace zek
