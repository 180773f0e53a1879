#pragma once
// The analysis filter of zek_abmon: a subject enters the analysis when its last record lies in the
// analysis period (period >= 1) with its exposure present (missing = 0), and a record of such a
// subject when it does so itself. The main-study arrays are compacted in place to the subjects
// and records that pass; copies taken just before keep every subject for the calibration, which
// filters again by the same rule.
#include <cstdint>
#include <string_view>

#include "analysis/array.hpp"
#include "analysis/variable.hpp"

namespace zek {

// The one rule, on subject i and its record j in pre-filter order.
inline bool subject_in_analysis(const variable& v, int i) {
  return v.pd_main(i) >= 1 && v.mis_main(i) == 0;
}
inline bool record_in_analysis(const variable& v, int i, int j) {
  return v.period(i, j) >= 1 && v.missing(i, j) == 0;
}

// Copies the subject and record arrays (all nmain subjects) into idmain_new, jmain_new,
// zsdepmain_new, agemain_new, bcmain_new and covmain_new.
void keep_prefilter_copies(variable& v);

// Compacts the main study from the copies to the subjects and records in the analysis, sets
// nmain_new, t_main and del_main of the kept subjects, nmain_newcp and mainobscp, and prints the
// count lines on the console.
void filter_main_study(variable& v);

// Number of cases among the kept subjects: the sum of their event indicators, rounded to the
// nearest integer (halves away from zero).
std::int64_t number_of_cases(const variable& v);

// Writes a per-record exposure file of the kept subjects and records: one free-format line per
// record, subject identifier, age and the nex exposures z(n, m, 1..nex).
void write_exposure_file(const variable& v, std::string_view stem, const Array<double, 3>& z);

// The surrogate-exposure file "xsurrogate", from the window-averaged surrogates.
void write_xsurrogate(const variable& v);

}  // namespace zek
