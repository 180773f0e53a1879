#include "programs/zek_timevarying/recalibration.hpp"

#include <bit>
#include <cstdint>
#include <functional>
#include <string>

#include "cox/cox_input.hpp"
#include "cox/partial_likelihood.hpp"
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
    load_cox_covariates(v);
    ws.covariates_installed = true;
  }
  score(bval, fval);
}

incremental_moment_score::incremental_moment_score(variable& v, const View<double, 1>& bval,
                                                   const cox_variant& var)
    : incremental_recalibrated_score_base(v, bval, var, "moments", "last_moments") {}

void incremental_moment_score::operator()(const Array<double, 2>& par,
                                          const View<double, 1>& fval) {
  if (par.extent(0) < v_.ngrp)
    fail("recalibrated score: moments of " + std::to_string(par.extent(0)) + " groups given for " +
         std::to_string(v_.ngrp) + " risk-set groups");
  evaluate(par, fval);
}

void incremental_moment_score::install_all(const Array<double, 2>& par) {
  predictor_.emplace(v_);
  predictor_->install(par, v_.slp, v_.zs_common);
}

void incremental_moment_score::reinstall_changed(const Array<double, 2>& par,
                                                 const Array<double, 2>& last) {
  variable& v = v_;
  for (int g = 1; g <= v.ngrp; ++g) {
    bool same = true;
    // vary (moment 4) is never read by the prediction.
    for (int j : {1, 2, 3, 5})
      same = same &&
             std::bit_cast<std::uint64_t>(par(g, j)) == std::bit_cast<std::uint64_t>(last(g, j));
    if (same) continue;
    predictor_->reinstall_group(par, v.slp, g, v.zs_common, [&](int s, int m) {
      // A calibrated record is at a failure time of a subject at risk: it has its place.
      score_->set_exposure(score_->place(s, m), 1, v.zs_common(s, m, 1));
    });
  }
}

namespace {

// The moments as the family's forward differences walk them: a(g, j, 1), group by group and
// moment by moment within a group, which is the order of the rows of G; each evaluation sees them
// as par(g, j).
void differentiate_in_moments(
    const variable& v, int ng, const View<double, 2>& g_fval,
    const std::function<void(const Array<double, 2>& par, const View<double, 1>& f)>& score) {
  const int nd = v.nex + v.ncov;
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
  zek::gzekscore_para(
      ng, nd, a,
      [&](const Array<double, 3>& moved, const View<double, 1>& f) {
        for (int j = 1; j <= 5; ++j)
          for (int g = 1; g <= ng; ++g) par(g, j) = moved(g, j, 1);
        score(par, f);
      },
      g_fval);
}

}  // namespace

void gzekscore_para(variable& v, int ng, const View<double, 1>& bval, const View<double, 2>& g_fval,
                    const cox_score& score) {
  recalibration_workspace ws;
  differentiate_in_moments(v, ng, g_fval,
                           [&](const Array<double, 2>& par, const View<double, 1>& f) {
                             scorezek_para(v, ws, ng, bval, par, f, score);
                           });
}

void incremental_gzekscore_para(variable& v, int ng, const View<double, 1>& bval,
                                const View<double, 2>& g_fval, const cox_variant& var) {
  if (ng < v.ngrp)
    fail("recalibrated score: moments of " + std::to_string(ng) + " groups given for " +
         std::to_string(v.ngrp) + " risk-set groups");
  incremental_moment_score score(v, bval, var);
  differentiate_in_moments(v, ng, g_fval, std::ref(score));
}

}  // namespace zek::timevarying
