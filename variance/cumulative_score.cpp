#include "variance/cumulative_score.hpp"

#include "cox/partial_likelihood.hpp"
#include "variance/score_derivative.hpp"

namespace zek {

void cumulative_score_workspace::allocate(const variable& v) {
  zshat_tmp_po.allocate(v.nmain, v.nage_main, v.nex);
  zshat_tmp.allocate(v.nmain, v.nage_main, v.nex);
}

void cumulative_scorezek_para(variable& v, const group_lookup& groups, const record_source& records,
                              cumulative_score_workspace& ws, int ng, const View<double, 1>& bval,
                              const Array<double, 3>& a, const View<double, 1>& fval,
                              const cox_variant& cox) {
  require_risk_set_groups(v, ng);
  calibrated_cumulative_exposures(v, groups, a, records, ws.zshat_tmp_po, ws.zshat_tmp);
  v.zs_common.copy_from(ws.zshat_tmp);
  v.covar_common.copy_from(v.covar_main);
  zekgradient_cox(v, cox_dimension(v, cox), bval, fval, cox);
}

void cumulative_score_derivative(variable& v, int ng, const View<double, 1>& bval,
                                 const View<double, 2>& g_fval, const record_source& records,
                                 const cox_variant& cox) {
  Array<double, 3> a = calibration_coefficients(v, ng);
  const group_lookup groups(v);
  cumulative_score_workspace ws;
  ws.allocate(v);
  gzekscore_para(
      ng, cox_dimension(v, cox), a,
      [&](const Array<double, 3>& coef, const View<double, 1>& f) {
        cumulative_scorezek_para(v, groups, records, ws, ng, bval, coef, f, cox);
      },
      g_fval);
}

}  // namespace zek
