#include "programs/zek_timevarying/recalibration.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cox/cox_input.hpp"
#include "cox/partial_likelihood.hpp"
#include "variance/score_branches.hpp"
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

bool incremental_moment_score::moved(const Array<double, 2>& par, const Array<double, 2>& last,
                                     int g) {
  bool same = true;
  // vary (moment 4) is never read by the prediction.
  for (int j : {1, 2, 3, 5})
    same =
        same && std::bit_cast<std::uint64_t>(par(g, j)) == std::bit_cast<std::uint64_t>(last(g, j));
  return !same;
}

void incremental_moment_score::reinstall_changed(const Array<double, 2>& par,
                                                 const Array<double, 2>& last) {
  variable& v = v_;
  for (int g = 1; g <= v.ngrp; ++g) {
    if (!moved(par, last, g)) continue;
    predictor_->reinstall_group(par, v.slp, g, v.zs_common, [&](int s, int m) {
      // A calibrated record is at a failure time of a subject at risk: it has its place.
      score_->set_exposure(score_->place(s, m), 1, v.zs_common(s, m, 1));
    });
  }
}

void incremental_moment_score::predict_group(
    const Array<double, 2>& par, const Array<double, 2>& last, int g, std::vector<double>&,
    const std::function<void(int place, int e, double x)>& changed) const {
  if (g > v_.ngrp || !moved(par, last, g)) return;
  predictor_->predict_group(par, v_.slp, g,
                            [&](int s, int m, double x) { changed(score_->place(s, m), 1, x); });
}

namespace {

// The moments as the family's forward differences walk them: a(g, j, 1), group by group and
// moment by moment within a group, which is the order of the rows of G; each evaluation sees them
// as par(g, j). Each is moved alone by the step (unit directions): a moment carries the scale of
// the values it summarises, and has no column whose origin could enter the step.
//
// With `branches`, every evaluation after the first is taken as a branch of the first on the run's
// threads: branch(w, par, g, f) on worker w.
void differentiate_in_moments(
    const variable& v, int ng, const View<double, 2>& g_fval,
    const std::function<void(const Array<double, 2>& par, const View<double, 1>& f)>& score,
    const std::function<bool(int w, const Array<double, 2>& par, int g, const View<double, 1>& f)>&
        branch = nullptr) {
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
  const auto moments_of = [ng](const Array<double, 3>& moved, Array<double, 2>& par) {
    for (int j = 1; j <= 5; ++j)
      for (int g = 1; g <= ng; ++g) par(g, j) = moved(g, j, 1);
  };
  Array<double, 2> par("par");
  par.allocate(std::int64_t{ng}, std::int64_t{5});
  const calibrated_score in_order = [&](const Array<double, 3>& moved, const View<double, 1>& f) {
    moments_of(moved, par);
    score(par, f);
  };
  if (!branch) {
    zek::gzekscore_para(ng, nd, a, unit_directions(), in_order, g_fval);
    return;
  }
  // Each worker's moments of its branch.
  const int workers = std::max(v.nthreads, 1);
  std::vector<Array<double, 2>> pars(static_cast<std::size_t>(workers), Array<double, 2>("par"));
  for (Array<double, 2>& p : pars) p.allocate(std::int64_t{ng}, std::int64_t{5});
  zek::gzekscore_para(
      ng, nd, a, unit_directions(), in_order,
      silent_branches(workers, nd, in_order,
                      [&](int w, const Array<double, 3>& moved, int g, const View<double, 1>& f) {
                        Array<double, 2>& p = pars.at(static_cast<std::size_t>(w));
                        moments_of(moved, p);
                        return branch(w, p, g, f);
                      }),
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
                                const View<double, 2>& g_fval, const cox_variant& var,
                                derivative_evaluations how) {
  if (ng < v.ngrp)
    fail("recalibrated score: moments of " + std::to_string(ng) + " groups given for " +
         std::to_string(v.ngrp) + " risk-set groups");
  incremental_moment_score score(v, bval, var);
  if (how == derivative_evaluations::in_order) {
    differentiate_in_moments(v, ng, g_fval, std::ref(score));
    return;
  }
  score.prepare_branches(v.nthreads);
  differentiate_in_moments(
      v, ng, g_fval, std::ref(score),
      [&](int w, const Array<double, 2>& par, int g, const View<double, 1>& f) {
        return score.evaluate_branch(w, par, g, f);
      });
}

}  // namespace zek::timevarying
