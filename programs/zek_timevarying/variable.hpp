#pragma once
// zek_timevarying's data model is the family's `variable`: its own members (the within-person
// covariance structure, the moments of every risk-set group, the first exposure's gathered
// observations) exist where its input layout says so. The program has one covariate count, `ncov`,
// for the error model and the Cox model alike: the covariates are columns 1..ncov of covar_main,
// covar_val and covar_common, and the Cox dimension is nex + ncov.
#include "data_model/variable.hpp"

namespace zek::timevarying {

using variable = zek::variable;

}  // namespace zek::timevarying
