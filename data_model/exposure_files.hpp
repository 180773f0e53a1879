#pragma once
// The per-record exposure files: one free-format line per record of subjects 1..nsubjects, in
// their order, each subject's records 1..j_main in order: subject identifier, age and the nex
// exposures. Written so that every value reads back to the same double; never read by a run.
#include <cstdint>
#include <string_view>

#include "data_model/record_array.hpp"
#include "data_model/variable.hpp"

namespace zek {

// Writes file `stem` of the run (created or replaced) from z(subject, record, 1..nex). A large
// file is formatted by the run's threads (nthreads), a range of subjects each, into the same bytes
// as one thread writes. A file that cannot be written is an error of the run naming it.
void write_exposure_file(const variable& v, std::string_view stem, const RecordArray<double, 3>& z,
                         int nsubjects);
// The same with ranges of about `range_records` records (at least 1) a thread, in place of the
// ranges of a couple of megabytes of text that the above takes.
void write_exposure_file(const variable& v, std::string_view stem, const RecordArray<double, 3>& z,
                         int nsubjects, std::int64_t range_records);

}  // namespace zek
