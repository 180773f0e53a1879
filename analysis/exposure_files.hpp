#pragma once
// The per-record exposure files: one free-format line per record of subjects 1..nsubjects, in
// their order, each subject's records 1..j_main in order: subject identifier, age and the nex
// exposures. Written so that every value reads back to the same double; never read by a run.
#include <string_view>

#include "analysis/record_array.hpp"
#include "analysis/variable.hpp"

namespace zek {

// Writes file `stem` of the run (created or replaced) from z(subject, record, 1..nex).
void write_exposure_file(const variable& v, std::string_view stem, const RecordArray<double, 3>& z,
                         int nsubjects);

}  // namespace zek
