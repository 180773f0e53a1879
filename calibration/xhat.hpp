#pragma once
// The calibrated-exposure file: one free-format line per record in the analysis, subjects in exit
// time order: subject identifier, age, the calibrated and window-averaged exposures. Written for
// the user beside the surrogate-exposure file, line for line; never read back.
#include <string_view>

#include "analysis/array.hpp"
#include "analysis/variable.hpp"

namespace zek {

// Writes file `stem` of the run (created or replaced) with the per-record layout: for subjects
// n = 1..nmain_new and records m = 1..j_main(n), sub_id_main(n), age_main(n, m) and
// values(n, m, 1..nex).
void write_record_exposures(const variable& v, std::string_view stem,
                            const Array<double, 3>& values);

// The calibrated-exposure file "xhat" from zshat_depmain.
void write_xhat(const variable& v);

}  // namespace zek
