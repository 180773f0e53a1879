#include "programs/zek_timevarying/recalibration.hpp"

#include <string>

#include "variance/score_derivative.hpp"

namespace zek::timevarying {

void scorezek_para(variable& v, recalibration_workspace& ws, int ng, const View<double, 1>& bval,
                   const Array<double, 2>& par, const View<double, 1>& fval,
                   const cox_score& score) {
  if (ng < v.ngrp)
    fail("recalibrated score: moments of " + std::to_string(ng) + " groups given for " +
         std::to_string(v.ngrp) + " risk-set groups");
  if (!ws.predictor) ws.predictor.emplace(v);
  ws.predictor->install(par, v.slp, v.zs_common);
  // covar_main does not change during the variance step: one copy serves every evaluation.
  if (!ws.covariates_installed) {
    v.covar_common.copy_from(v.covar_main);
    ws.covariates_installed = true;
  }
  score(bval, fval);
}

void gzekscore_para(variable& v, int ng, const View<double, 1>& bval,
                    const View<double, 2>& g_fval, const cox_score& score) {
  const int nd = v.nex + v.ncov;
  // The moments as the family's forward differences walk them: a(g, j, 1), group by group and
  // moment by moment within a group, which is the order of the rows of G.
  Array<double, 3> a("par");
  a.allocate(std::int64_t{ng}, std::int64_t{5}, std::int64_t{1});
  for (int g = 1; g <= ng; ++g) {
    a(g, 1, 1) = v.meanx(g);
    a(g, 2, 1) = v.meany(g);
    a(g, 3, 1) = v.varx(g);
    a(g, 4, 1) = v.vary(g);
    a(g, 5, 1) = v.covxy(g);
  }
  Array<double, 2> par("par");
  par.allocate(std::int64_t{ng}, std::int64_t{5});
  recalibration_workspace ws;
  zek::gzekscore_para(ng, nd, a,
                      [&](const Array<double, 3>& moved, const View<double, 1>& f) {
                        for (int j = 1; j <= 5; ++j)
                          for (int g = 1; g <= ng; ++g) par(g, j) = moved(g, j, 1);
                        scorezek_para(v, ws, ng, bval, par, f, score);
                      },
                      g_fval);
}

}  // namespace zek::timevarying
