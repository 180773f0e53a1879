#pragma once
// zek_abmon's regression calibration: the risk-set groups and their error models (shared with the
// family), then each record's calibrated exposure window-averaged and filtered like the surrogates
// of the uncorrected fit, and the calibrated-exposure file.
#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "calibration/calibrate.hpp"
#include "calibration/group_lookup.hpp"

namespace zek::abmon {

// The main study before the analysis filter: every subject and record, the residual-method block
// in place of the surrogates when isres is not 0, records with a missing flag left out.
record_source unfiltered_records(const variable& v);

// Moves the values of the records in the analysis (the analysis filter's rule) from `from`
// (unfiltered layout, jmain_new records per subject) to `to`, created over the layout of age_main
// (the analysis filter's; every element 0.0 first), subjects and records in their order, and
// recounts nmain_new and j_main.
void compact_analysis_records(variable& v, const RecordArray<double, 3>& from,
                              RecordArray<double, 3>& to);

// The calibrated exposures at coefficient array a: every unfiltered record with missing flag 0
// calibrated into po, the window average of po into ave (both created over the unfiltered layout),
// and the records in the analysis compacted from ave into out; nmain_new and j_main recounted (to
// the values the analysis filter gave them). po, ave and out are distinct arrays of nex columns.
void calibrated_exposures(variable& v, const group_lookup& groups, const Array<double, 3>& a,
                          RecordArray<double, 3>& po, RecordArray<double, 3>& ave,
                          RecordArray<double, 3>& out);

// The calibration of a run: first-at-risk index ry_main; risk-set groups (ngrp, age_low, age_up)
// and their observations (count4, xxcom, yycom, id_val); one error-model fit per group (acom,
// rsquare, rsquare_set); the calibrated exposures (zshat_depmain_po, zshat_depmainnew, and
// zshat_depmain compacted like the analysis filter, recounting nmain_new and j_main); the
// console lines; the calibrated-exposure file "xhat". Needs the failure times of the analysed
// subjects, the unfiltered copies of the main study with the scaled surrogates in zsdepmain_new,
// and the error model's data.
void zek(variable& v);

}  // namespace zek::abmon
