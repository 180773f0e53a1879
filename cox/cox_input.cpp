/*
 * Points the Cox input at existing record arrays by sharing their storage, uncopied.
 */
#include "cox/cox_input.hpp"

namespace zek {

void load_cox_input(variable& v, const RecordArray<double, 3>& exposures) {
  v.zs_common.share(exposures);
  load_cox_covariates(v);
}

void load_cox_covariates(variable& v) {
  v.covar_common.share(v.covar_main);
}

}  // namespace zek
