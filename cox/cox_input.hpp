#pragma once
// The Cox input of the data model: zs_common, the exposures of the main study's records, and
// covar_common, their covariates, which the partial likelihood reads. Loading lets the Cox input
// read the storage of the arrays it is loaded from instead of a copy of them: it holds their values
// for as long as they are not written element by element, which no stage does while a fit reads
// them. A routine that computes exposures into zs_common allocates it first (storage of its own),
// which leaves the array it was loaded from as it was.
#include "data_model/record_array.hpp"
#include "data_model/variable.hpp"

namespace zek {

// zs_common reads `exposures`, covar_common reads covar_main.
void load_cox_input(variable& v, const RecordArray<double, 3>& exposures);
// covar_common reads covar_main (the exposures are installed by the caller).
void load_cox_covariates(variable& v);

}  // namespace zek
