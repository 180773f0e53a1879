#pragma once
// The analysis filter of zek_abmon: a subject enters the analysis when its last record lies in the
// analysis period (period >= 1) with its exposure present (missing = 0), and a record of such a
// subject when it does so itself. A record whose window holds no record with its exposure present
// (window_holds_exposure) has no exposure to analyse: it counts as a record flagged missing, and
// as the last record it keeps its subject out. The flags alone decide it, whatever the calibration.
// The main-study arrays are compacted to the subjects and records that pass, their record arrays
// over a layout of those records alone, which they read where the copies taken just before hold
// them (a record map, no copy of the values); the copies keep every subject for the calibration,
// which filters again by the same rule.
#include <functional>

#include "data_model/array.hpp"
#include "data_model/exposure_summaries.hpp"
#include "data_model/record_array.hpp"
#include "data_model/variable.hpp"

namespace zek::abmon {

// Whether record j of subject i (pre-filter order) has an exposure in its window.
inline bool window_has_exposure(const variable& v, int i, int j) {
  return window_holds_exposure(v.month1, v.month, j, [&](int m) { return v.missing(i, m) != 0; });
}

// The one rule, on subject i and its record j in pre-filter order (jmain_new(i) records, the
// copies kept before the filter).
inline bool subject_in_analysis(const variable& v, int i) {
  return v.pd_main(i) >= 1 && v.mis_main(i) == 0 && window_has_exposure(v, i, v.jmain_new(i));
}
inline bool record_in_analysis(const variable& v, int i, int j) {
  return v.period(i, j) >= 1 && v.missing(i, j) == 0 && window_has_exposure(v, i, j);
}

// Calls kept(i, n) for every subject i in the analysis, n its place among them (1.., in subject
// order), by ranges of subjects on the run's threads: a call writes only what belongs to its
// subject. Returns the number of subjects in the analysis.
int for_each_subject_in_analysis(const variable& v, const std::function<void(int i, int n)>& kept);

// Subject n of the analysis (1..nmain_new) is subject subjects_in_analysis(v)(n) of the copies.
Array<int, 1> subjects_in_analysis(const variable& v);

// Copies the subject and record arrays (all nmain subjects) into idmain_new, jmain_new,
// zsdepmain_new, agemain_new, bcmain_new and covmain_new; the record arrays' copies share the
// storage of the arrays copied.
void keep_prefilter_copies(variable& v);

// Compacts the main study from the copies to the subjects and records in the analysis: zs_depmain,
// age_main, bc_main and covar_main hold the records kept, over the analysis layout, in the copies'
// storage (share_records); sets nmain_new, sub_id_main, j_main, t_main and del_main of the kept
// subjects, nmain_newcp and mainobscp, and prints the count lines on the console. Records that
// the flags alone would keep but whose window holds no exposure get one warning: their number,
// the cases among them, and the first, by subject and age.
void filter_main_study(variable& v);

// The surrogate-exposure file "xsurrogate", from the window-averaged surrogates.
void write_xsurrogate(const variable& v);

}  // namespace zek::abmon
