#pragma once
#include "frame/profile.hpp"

namespace zek::cum_imsl {

// zek_cum_imsl's profile: zek_cum's, with the calibration flag at the end of every main-study
// record (moved with the subjects), no bound files, and its own fit of two or more coefficients
// within fixed bounds.
const program_profile& profile();

}  // namespace zek::cum_imsl
