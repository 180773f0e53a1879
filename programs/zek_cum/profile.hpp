#pragma once
#include "frame/profile.hpp"

namespace zek::cum {

// zek_cum's profile: fourteen run parameters, the main study without flags, sort_main ordering
// the subjects, the "-2Log L=" line alone, no diagnostics of the variance, and the cumulative
// summary named in the report.
const program_profile& profile();

}  // namespace zek::cum
