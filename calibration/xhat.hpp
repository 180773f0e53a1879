#pragma once
// The calibrated-exposure file: one free-format line per record in the analysis, subjects in exit
// time order: subject identifier, age, the calibrated and window-averaged exposures. The layout of
// the surrogate-exposure file, so the two read side by side line for line; never read back.
#include "analysis/variable.hpp"

namespace zek {

// Writes "xhat" of the run (created or replaced) from zshat_depmain.
void write_xhat(const variable& v);

}  // namespace zek
