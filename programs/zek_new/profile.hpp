#pragma once
#include "frame/profile.hpp"

namespace zek::new_ {

// zek_new's profile: fourteen run parameters, no exposure summary, error models fitted where a
// coefficient rests on one record (with a warning), records coded -100.0 left out of the partial
// likelihood, no console echo of the evaluations, the one-parameter bracket about
// 0.1, estimating functions at each group's own fit, and the exposure as read named in the report.
const program_profile& profile();

}  // namespace zek::new_
