/*
 * Fits error models by risk-set group and turns them into calibrated exposures for the main study.
 * Values flow from the unfiltered copies through point values and window averages to an array of
 * the analysed records, which goes to the exposure file. The steps share their state through v, so
 * groups must exist before observations are gathered, and fits before coefficients are used.
 */
#include "programs/zek_abmon/calibration.hpp"

#include "data_model/exposure_files.hpp"
#include "data_model/exposure_summaries.hpp"
#include "data_model/writer.hpp"
#include "calibration/error_model.hpp"
#include "calibration/risk_set_groups.hpp"
#include "programs/zek_abmon/analysis_filter.hpp"
#include "programs/zek_abmon/profile.hpp"

namespace zek::abmon {

record_source unfiltered_records(const variable& v) {
  record_source r;
  r.nsubjects = v.nmain;
  r.nrec = &v.jmain_new;
  r.age = &v.agemain_new;
  r.surrogate = v.isres != 0 ? &v.zs_depmain_res : &v.zsdepmain_new;
  r.covar = &v.covmain_new;
  r.missing = &v.missing;
  return r;
}

void compact_analysis_records(variable& v, const RecordArray<double, 3>& from,
                              RecordArray<double, 3>& to) {
  // The records in the analysis are those the analysis filter laid the main study out for.
  to.allocate(v.age_main.layout(), Dim(1, v.nex));
  v.nmain_new = for_each_subject_in_analysis(v, [&](int i, int n) {
    v.j_main(n) = 0;
    for (int j = 1; j <= v.jmain_new(i); ++j) {
      if (!record_in_analysis(v, i, j)) continue;
      // Kept records are renumbered from 1 by counting in j_main(n): if records 2 and 4 of four
      // pass, they land at places 1 and 2, and j_main(n) ends at 2.
      const int m = ++v.j_main(n);
      for (int e = 1; e <= v.nex; ++e) to(n, m, e) = from(i, j, e);
    }
  });
}

void calibrated_exposures(variable& v, const group_lookup& groups, const Array<double, 3>& a,
                          RecordArray<double, 3>& po, RecordArray<double, 3>& ave,
                          RecordArray<double, 3>& out) {
  // Sharing would lose values: compaction, for one, clears its target before it reads the
  // averages.
  if (&po == &ave || &po == &out || &ave == &out)
    fail(
        "calibrated exposures: the point values, averages and compacted values need three "
        "distinct arrays");
  // Averaging comes before compaction because a kept record's window can reach back to records the
  // filter drops: with month1 = 1 and month = 3, record 5 looks at records 3 to 5.
  calibrate_records(v, groups, a, unfiltered_records(v), po);
  ave.allocate_like(po);
  cal_abmon_ave(v, v.month1, v.month, po, ave, v.jmain_new);
  compact_analysis_records(v, ave, out);
}

void zek(variable& v) {
  if (v.nfa < 1)
    fail(
        "no failure time among the subjects in the analysis: there is no risk set to "
        "calibrate in");
  first_at_risk(v.t_main, v.nmain_new, v.tf, v.nfa, v.ry_main);
  form_risk_set_groups(v);
  gather_validation_observations(v, kValidationMissingCode);
  fit_error_models(v, fit_quality::r_square, true, profile().calibration);
  warn_of_only_group(v, kValidationMissingCode);

  // Built only now, since the lookup needs the groups that form_risk_set_groups has set in v.
  const group_lookup groups(v);
  calibrated_exposures(v, groups, v.acom, v.zshat_depmain_po, v.zshat_depmainnew, v.zshat_depmain);
  long records = 0;
  for (int n = 1; n <= v.nmain_new; ++n) records += v.j_main(n);
  say(FreeLine() << "nmain_new=" << v.nmain_new);
  say(FreeLine() << "nmainobs=" << static_cast<std::int64_t>(records));
  write_exposure_file(v, "xhat", v.zshat_depmain, v.nmain_new);
}

}  // namespace zek::abmon
