#pragma once
#include "frame/profile.hpp"

namespace zek::timevarying {

// zek_timevarying's profile: twelve run parameters with one covariate count for both models, no
// starting-value or bound files, records coded -100.0 left out of the partial likelihood, built-in
// start and bounds, and the classical error model with its covariance structure in the report.
const program_profile& profile();

}  // namespace zek::timevarying
