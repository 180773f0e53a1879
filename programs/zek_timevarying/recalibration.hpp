#pragma once
// zek_timevarying's corrected score as a function of the five moments of every risk-set group,
// and its derivative in them by forward differences: the pieces of the variance step that carry
// the sampling variability of the moments.
#include <functional>
#include <optional>
#include <vector>

#include "data_model/array.hpp"
#include "cox/cox_variant.hpp"
#include "cox/propagated_likelihood.hpp"
#include "programs/zek_timevarying/best_linear_prediction.hpp"
#include "programs/zek_timevarying/variable.hpp"
#include "variance/incremental_recalibrated_score.hpp"
#include "variance/score_derivative.hpp"

namespace zek::timevarying {

// Minus the score of the partial likelihood at the Cox coefficients bval (nex + ncov values) on
// the Cox input as it stands (zs_common, covar_common), into fval: the program's zekgradient_cox.
using cox_score = std::function<void(const View<double, 1>& bval, const View<double, 1>& fval)>;

// What the evaluations of one variance step share: the calibrated records with everything of
// their predictions that the moments do not enter, found on the first evaluation from the data
// model as the calibration left it, and whether covar_common holds covar_main.
struct recalibration_workspace {
  std::optional<failure_time_predictor> predictor;
  bool covariates_installed = false;
};

// The recalibrated score: the main study recalibrated at the moments par (ng by 5, par(g, j) =
// meanx, meany, varx, vary, covxy of group g; par(g, 4) is never read) by the calibration's own
// prediction, installed as the Cox input (zs_common: the recalibrated exposures, -100.0 at every
// record not calibrated; covar_common: covar_main), then score(bval, fval). With par = the
// estimated moments it installs zshat_depmain to the bit. ng must be at least ngrp. Reads what
// failure_time_predictor reads, slp and covar_main; writes zs_common and covar_common; a surrogate
// variance par(g, 3) that is not positive stops the run with a message naming the group.
void scorezek_para(variable& v, recalibration_workspace& ws, int ng, const View<double, 1>& bval,
                   const Array<double, 2>& par, const View<double, 1>& fval,
                   const cox_score& score);

// scorezek_para for the many evaluations of one score derivative, with the bits of scorezek_para
// (on the program's zekgradient_cox) at every evaluation. Moving one group's moments changes only
// the calibrated records of that group, all at the failure times its window holds: the first
// evaluation installs everything as scorezek_para does (the covariates included) and keeps the
// risk sums of every failure time; each later one installs again only the records of the groups
// whose moments differ from the last evaluation's and takes anew only the risk sums of the failure
// times they are at (incremental_recalibrated_score_base). The Cox input holds the last
// evaluation's exposures, as scorezek_para leaves it. One object per score derivative (bval fixed);
// v must outlive it.
class incremental_moment_score final : public incremental_recalibrated_score_base<2> {
 public:
  incremental_moment_score(variable& v, const View<double, 1>& bval, const cox_variant& var);
  // As scorezek_para(v, ws, ng, bval, par, fval, the program's zekgradient_cox), ng = the first
  // extent of par.
  void operator()(const Array<double, 2>& par, const View<double, 1>& fval);

 private:
  void install_all(const Array<double, 2>& par) override;
  void reinstall_changed(const Array<double, 2>& par, const Array<double, 2>& last) override;
  void predict_group(const Array<double, 2>& par, const Array<double, 2>& last, int g,
                     std::vector<double>& scratch,
                     const std::function<void(int place, int e, double x)>& changed) const override;
  // Whether group g's moments that the prediction reads differ in par and last.
  static bool moved(const Array<double, 2>& par, const Array<double, 2>& last, int g);

  std::optional<failure_time_predictor> predictor_;
};

// G (5 ng by nex + ncov): the derivative of minus the score at bval in every moment, row
// (g - 1) 5 + j for moment j of group g, by the family's forward differences (one evaluation at
// the estimated moments, then one per moment moved by the step and restored). 1 + 5 ng
// evaluations; the rows of vary are exactly zero. The Cox input is left as the last evaluation
// installed it.
void gzekscore_para(variable& v, int ng, const View<double, 1>& bval, const View<double, 2>& g_fval,
                    const cox_score& score);
// The same rows, to the bit, with the score of the program's Cox variant `var` evaluated
// incrementally (incremental_moment_score): its evaluations after the first in order or as branches
// of the first on the run's threads, every one about the centre of the first's columns (the bits
// of gzekscore_para with a score that takes that centre). The Cox input is left as gzekscore_para
// leaves it.
void incremental_gzekscore_para(variable& v, int ng, const View<double, 1>& bval,
                                const View<double, 2>& g_fval, const cox_variant& var,
                                derivative_evaluations how = derivative_evaluations::branches);

}  // namespace zek::timevarying
