#include "variance/score_derivative.hpp"

#include <string>

#include "calibration/calibrate.hpp"
#include "calibration/recalibration.hpp"

namespace zek {

void gzekscore_para(int ng, int ndm, Array<double, 3>& a, const calibrated_score& score,
                    const View<double, 2>& g_fval) {
  const int nl = static_cast<int>(a.extent(1)), ne = static_cast<int>(a.extent(2));
  const std::int64_t npa = std::int64_t{nl} * ne;
  if (a.extent(0) < ng || g_fval.extent(0) < ng * npa || g_fval.extent(1) < ndm)
    fail("score derivative: " + std::to_string(ng) + " groups of " + std::to_string(npa) +
         " parameters do not fit the parameter array or the " + std::to_string(g_fval.extent(0)) +
         " by " + std::to_string(g_fval.extent(1)) + " derivative");
  const double da = kScoreDifferenceStep;
  Array<double, 1> fval("fval"), fval1("fval1");
  fval.allocate(ndm);
  fval1.allocate(ndm);
  score(a, fval.view());
  for (int k = 1; k <= ng; ++k)
    for (int l = 1; l <= nl; ++l)
      for (int e = 1; e <= ne; ++e) {
        a(k, l, e) = a(k, l, e) + da;
        score(a, fval1.view());
        const std::int64_t r = (k - 1) * npa + std::int64_t{l - 1} * ne + e;
        for (int m = 1; m <= ndm; ++m) g_fval(r, m) = (fval1(m) - fval(m)) / da;
        a(k, l, e) = a(k, l, e) - da;
      }
}

namespace {

// The calibration coefficients of groups 1..ng, copied from acom.
Array<double, 3> coefficients_of(const variable& v, int ng) {
  const int nl = v.nex + v.ncov + 1;
  Array<double, 3> a("a");
  a.allocate(ng, nl, v.nex);
  for (int e = 1; e <= v.nex; ++e)
    for (int l = 1; l <= nl; ++l)
      for (int k = 1; k <= ng; ++k) a(k, l, e) = v.acom(k, l, e);
  return a;
}

void require_groups(const variable& v, int ng) {
  if (ng != v.ngrp)
    fail("recalibrated score: coefficients of " + std::to_string(ng) + " groups given for " +
         std::to_string(v.ngrp) + " risk-set groups");
}

}  // namespace

void recalibration_workspace::allocate(const variable& v) {
  zshat_tmp_po.allocate(v.nmain, v.nage_main, v.nex);
  zshat_tmp.allocate(v.nmain, v.nage_main, v.nex);
}

void scorezek_para(variable& v, const group_lookup& groups, recalibration_workspace& ws, int ng,
                   const View<double, 1>& bval, const Array<double, 3>& a,
                   const View<double, 1>& fval, const variance_variant& var) {
  require_groups(v, ng);
  abmon_calibrated_exposures(v, groups, a, ws.zshat_tmp_po, ws.zshat_tmp, v.zs_common);
  if (!ws.covariates_installed) {
    v.covar_common.copy_from(v.covar_main);
    ws.covariates_installed = true;
  }
  if (ws.rs && !var.cox.skips_missing_code) {
    ws.rs->reload_exposures(v);
  } else {
    ws.rs.emplace(v, cox_subjects(v, var.cox), v.nage_main, var.cox);
  }
  zekgradient_cox(v, cox_dimension(v, var.cox), bval, fval, var.cox, &*ws.rs);
}

void gzekscore_para_direct(variable& v, int ng, const View<double, 1>& bval,
                           const View<double, 2>& g_fval, const variance_variant& var) {
  const int ndm = cox_dimension(v, var.cox);
  Array<double, 3> a = coefficients_of(v, ng);
  const group_lookup groups(v);
  recalibration_workspace ws;
  ws.allocate(v);
  gzekscore_para(ng, ndm, a,
                 [&](const Array<double, 3>& coef, const View<double, 1>& f) {
                   scorezek_para(v, groups, ws, ng, bval, coef, f, var);
                 },
                 g_fval);
}

void gzekscore_para(variable& v, int ng, const View<double, 1>& bval,
                    const View<double, 2>& g_fval, const variance_variant& var) {
  // Where a coded exposure leaves its record out of the risk sets, a recalibration may change who
  // is at risk: every evaluation starts afresh.
  if (var.cox.skips_missing_code) {
    gzekscore_para_direct(v, ng, bval, g_fval, var);
    return;
  }
  const int ndm = cox_dimension(v, var.cox);
  Array<double, 3> a = coefficients_of(v, ng);
  const group_lookup groups(v);
  incremental_recalibration recal(v, groups);
  std::optional<incremental_score> score;
  gzekscore_para(ng, ndm, a,
                 [&](const Array<double, 3>& coef, const View<double, 1>& f) {
                   require_groups(v, ng);
                   if (!score) {
                     // The first evaluation installs everything in full, as scorezek_para's.
                     recal.calibrate_all(v, coef, v.zs_common);
                     v.covar_common.copy_from(v.covar_main);
                     score.emplace(v, cox_subjects(v, var.cox), v.nage_main, var.cox);
                     // Each record of the recalibration's stream carries where it stands in the
                     // risk sets: its place and the event it is (0 for none).
                     for (int i = 1; i <= v.nmain; ++i) {
                       const int n = recal.compacted_subject_of(i);
                       if (n == 0 || n > cox_subjects(v, var.cox)) continue;
                       for (int j = 1; j <= v.jmain_new(i); ++j) {
                         const int r = recal.position(i, j), m = recal.compacted_record(r);
                         if (m != 0) recal.tag(r, score->place(n, m), score->event(v, n, m));
                       }
                     }
                   } else {
                     recal.update(coef);
                     for (int q = 1; q <= recal.changes(); ++q) {
                       const int e = recal.changed_exposure(q);
                       const int place = recal.changed_tag(q, 1), event = recal.changed_tag(q, 2);
                       const double x = recal.changed_value(q);
                       if (place != 0) score->set_exposure(place, e, x);
                       if (event != 0) score->set_event_exposure(event, e, x);
                     }
                   }
                   zekgradient_cox(ndm, bval, f, var.cox, *score);
                 },
                 g_fval);
  // The Cox input as the last evaluation installed it.
  recal.write_compacted(v.zs_common);
}

}  // namespace zek
