#pragma once
#include "frame/profile.hpp"

namespace zek::abmon {

// zek_abmon's profile: sixteen run parameters with the averaging window, record flags and the
// residual-method block in the main study, the analysis filter's subjects in the Cox fits, every
// diagnostic line, and the window average named in the report.
const program_profile& profile();

}  // namespace zek::abmon
