/*
 * Feeds the Cox input's records to column_centre, one block of subjects at a time. The shorter
 * overload takes its dimensions from the Cox variant.
 */
#include "cox/column_centre.hpp"

#include "cox/failure_time_index.hpp"
#include "cox/partial_likelihood.hpp"

namespace zek {

Array<double, 1> cox_input_centre(const variable& v, int nmax, int nex, int cov0, int m,
                                  bool skips) {
  return column_centre(m, centre_blocks(nmax), v.nthreads, [&](int b, auto&& f) {
    const subject_block s = centre_block(b, nmax);
    for (int i = s.first; i <= s.last; ++i) {
      failure_time_cursor time_of;
      for (int k = 1; k <= v.j_main(i); ++k) {
        if (left_out_of_likelihood(skips, v.zs_common(i, k, 1))) continue;
        // Index 0 means the age is no failure time, so the record enters no risk-set sum.
        if (time_of(v, v.age_main(i, k)) == 0) continue;
        f([&](int l) {
          // With nex = 2 and cov0 = 3, column 4 reads covariate 5.
          return l <= nex ? v.zs_common(i, k, l) : v.covar_common(i, k, cov0 + (l - nex));
        });
      }
    }
  });
}

Array<double, 1> cox_input_centre(const variable& v, const cox_variant& var) {
  return cox_input_centre(v, cox_subjects(v, var), v.nex,
                          var.covariates_from_first_column ? 0 : v.ncove, cox_dimension(v, var),
                          var.skips_missing_code);
}

}  // namespace zek
