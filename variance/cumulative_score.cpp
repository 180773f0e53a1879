#include "variance/cumulative_score.hpp"

#include <optional>
#include <string>

#include "calibration/cumulative_recalibration.hpp"
#include "cox/cox_input.hpp"
#include "cox/incremental_score.hpp"
#include "cox/partial_likelihood.hpp"
#include "variance/score_branches.hpp"
#include "variance/score_derivative.hpp"

namespace zek {

void cumulative_scorezek_para(variable& v, const group_lookup& groups, const record_source& records,
                              cumulative_score_workspace& ws, int ng, const View<double, 1>& bval,
                              const Array<double, 3>& a, const View<double, 1>& fval,
                              const cox_variant& cox) {
  require_risk_set_groups(v, ng);
  calibrated_cumulative_exposures(v, groups, a, records, ws.zshat_tmp_po, ws.zshat_tmp);
  load_cox_input(v, ws.zshat_tmp);
  // One centre for all the evaluations of a derivative, as the incremental evaluation keeps it.
  const bool first = ws.centre.extent() == 0;
  const risk_sets rs(v, cox_subjects(v, cox), v.nage_main, cox, risk_sets::storage::direct,
                     first ? nullptr : &ws.centre);
  if (first) {
    ws.centre.allocate(std::int64_t{rs.dimension()});
    ws.centre.copy_from(rs.centre());
  }
  zekgradient_cox(v, cox_dimension(v, cox), bval, fval, cox, &rs);
}

void cumulative_score_derivative(variable& v, int ng, const View<double, 1>& bval,
                                 const View<double, 2>& g_fval, const record_source& records,
                                 const cox_variant& cox, const difference_directions& directions) {
  Array<double, 3> a = calibration_coefficients(v, ng);
  const group_lookup groups(v);
  cumulative_score_workspace ws;
  gzekscore_para(
      ng, cox_dimension(v, cox), a, directions,
      [&](const Array<double, 3>& coef, const View<double, 1>& f) {
        cumulative_scorezek_para(v, groups, records, ws, ng, bval, coef, f, cox);
      },
      g_fval);
}

void incremental_cumulative_score_derivative(variable& v, int ng, const View<double, 1>& bval,
                                             const View<double, 2>& g_fval,
                                             const record_source& records, const cox_variant& cox,
                                             const difference_directions& directions,
                                             cox_workspace* fit, derivative_evaluations how) {
  // Where a coded exposure leaves its record out of the risk sets, a recalibration may change who
  // is at risk: every evaluation starts afresh.
  if (cox.skips_missing_code) {
    cumulative_score_derivative(v, ng, bval, g_fval, records, cox, directions);
    return;
  }
  const int nmax = cox_subjects(v, cox);
  if (records.nsubjects != nmax || records.nrec != &v.j_main)
    fail("score derivative: the recalibrated records (" + std::to_string(records.nsubjects) +
         " subjects) are not those of the Cox input (" + std::to_string(nmax) + " subjects)");
  const int ndm = cox_dimension(v, cox);
  Array<double, 3> a = calibration_coefficients(v, ng);
  const group_lookup groups(v);
  incremental_cumulative_recalibration recal(v, groups, records);
  std::optional<incremental_score> score;
  // Every evaluation after the first moves one parameter: a branch of the first on a worker.
  const recalibration_branches<incremental_cumulative_recalibration> branches(
      recal, score, v.nthreads, ndm, bval, cox);
  const calibrated_score evaluate = [&](const Array<double, 3>& coef, const View<double, 1>& f) {
    require_risk_set_groups(v, ng);
    if (!score) {
      // The first evaluation installs everything in full, as cumulative_scorezek_para's.
      recal.calibrate_all(coef);
      recal.write_summaries(v.zs_common);
      load_cox_covariates(v);
      emplace_incremental_score(score, v, cox, fit);
      // Each record carries where it stands in the risk sets: its place and the event it is
      // (0 for none).
      for (int i = 1; i <= nmax; ++i)
        for (int j = 1; j <= v.j_main(i); ++j)
          recal.tag(recal.position(i, j), score->place(i, j), score->event(v, i, j));
    } else {
      recal.update(coef, exposures_to(score.value()));
    }
    zekgradient_cox(ndm, bval, f, cox, *score);
  };
  if (how == derivative_evaluations::branches) {
    gzekscore_para(ng, ndm, a, directions, evaluate, branches.branches(), g_fval);
  } else {
    gzekscore_para(ng, ndm, a, directions, evaluate, g_fval);
  }
  // The Cox input as the last evaluation installed it.
  recal.write_summaries(v.zs_common);
}

}  // namespace zek
