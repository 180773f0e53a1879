#pragma once
// Exposure summaries: each turns per-record values zp(subject, record, exposure) into per-record
// summaries of the subject's history, written into zs (a different array of the same shape), for
// subjects 1..nmain and exposures 1..nex. Elements beyond a subject's record count are left as
// they were; nothing else is changed.
#include "analysis/array.hpp"
#include "analysis/variable.hpp"

namespace zek {

// Window average: record j averages records j-a+1 (at least 1) to j-b+1 of its subject, counting
// only records whose `missing` flag is 0 (a flagged record adds neither to the sum nor to the
// count); a window without such a record gives 0.0, and a record j < b keeps its own value.
// Subject i has jlim(i) records. Callers pass b = month1 and a = month.
void cal_abmon_ave(const variable& v, int b, int a, const Array<double, 3>& zp,
                   Array<double, 3>& zs, const Array<int, 1>& jlim);

// Cumulative average over records 1..j of the subject (j_main(i) records).
void cal_cum_ave(const variable& v, const Array<double, 3>& zp, Array<double, 3>& zs);

// Cumulative total over records 1..j of the subject (j_main(i) records).
void cal_cum_tot(const variable& v, const Array<double, 3>& zp, Array<double, 3>& zs);

}  // namespace zek
