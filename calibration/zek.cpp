/*
 * Runs the calibration as a fixed sequence over the shared variable v, where each step reads what
 * earlier ones stored. Groups are formed before their observations are gathered, and error models
 * are fitted before exposures are calibrated. build_error_model_arrays must have filled the
 * validation arrays beforehand.
 */
#include "calibration/zek.hpp"

#include "analysis/writer.hpp"
#include "calibration/calibrate.hpp"
#include "calibration/error_model.hpp"
#include "calibration/group_lookup.hpp"
#include "calibration/risk_set_groups.hpp"
#include "calibration/xhat.hpp"

namespace zek {

void build_error_model_arrays(variable& v) {
  for (int e = 1; e <= v.nex; ++e)
    for (int j = 1; j <= v.nage_val; ++j)
      for (int i = 1; i <= v.nval; ++i) {
        v.zt_depval(i, j, e) = v.dtcalc_val(i, j, e);
        v.zs_depval(i, j, e) = v.ffqcalc_val(i, j, e);
      }
  // Covariates follow the exposures: with nex = 2, covariate 1 goes to column 3.
  for (int c = 1; c <= v.ncov; ++c)
    for (int j = 1; j <= v.nage_val; ++j)
      for (int i = 1; i <= v.nval; ++i) v.zs_depval(i, j, v.nex + c) = v.covar_val(i, j, c);
}

void zek(variable& v) {
  if (v.nfa < 1)
    fail("no failure time among the subjects in the analysis: there is no risk set to "
         "calibrate in");
  first_at_risk(v.t_main, v.nmain_new, v.tf, v.nfa, v.ry_main);
  form_risk_set_groups(v);
  gather_validation_observations(v);
  fit_error_models(v, fit_quality::r_square, true);

  const group_lookup groups(v);
  abmon_calibrated_exposures(v, groups, v.acom, v.zshat_depmain_po, v.zshat_depmainnew,
                             v.zshat_depmain);
  // Summed only now because the calibration step above recounts nmain_new and j_main as it
  // compacts the records.
  long records = 0;
  for (int n = 1; n <= v.nmain_new; ++n) records += v.j_main(n);
  say(FreeLine() << "nmain_new=" << v.nmain_new);
  say(FreeLine() << "nmainobs=" << static_cast<std::int64_t>(records));
  write_xhat(v);
}

}  // namespace zek
