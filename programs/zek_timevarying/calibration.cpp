#include "programs/zek_timevarying/calibration.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "calibration/design_rank.hpp"
#include "calibration/error_model.hpp"
#include "calibration/error_model_design.hpp"
#include "calibration/mvlm2.hpp"
#include "calibration/risk_set_groups.hpp"
#include "data_model/writer.hpp"
#include "programs/zek_timevarying/best_linear_prediction.hpp"
#include "programs/zek_timevarying/risk_set_groups.hpp"

namespace zek::timevarying {

namespace {

// Stops the run where the values(1..count4(g), g) of exposure 1 do not vary, by the rank test's
// tolerance: the moments would leave the prediction nothing to go on. `what` is "surrogate" or
// "reference"; the values are shown in the file's unit.
void require_variation(const variable& v, const Array<double, 2>& values, int g,
                       const std::string& what) {
  const auto column = [&](int group) -> design_values {
    return [&values, group](std::int64_t i, int) { return values(static_cast<int>(i), group); };
  };
  const design_defect d = test_design(v.count4(g), 1, column(g));
  if (!d) return;
  // As the file gives them: the stored values are the file's divided by a positive or negative
  // unit.
  const std::string low = file_value_text(v, 1, d.low), high = file_value_text(v, 1, d.high);
  const bool ascending = v.exunit(1) > 0.0;
  const std::string why =
      "their " + what + " values of exposure 1 " +
      (d.exact ? "do not vary (all " + low + ")"
               : "vary only from " + (ascending ? low : high) + " to " + (ascending ? high : low) +
                     ", within " + format_real(kDesignRankTolerance) + " of their values");
  // Pooled over every group, the same values may vary: then pooling more failure times helps.
  std::vector<double> all;
  for (int h = 1; h <= v.ngrp; ++h)
    for (int i = 1; i <= v.count4(h); ++i) all.push_back(values(i, h));
  const design_defect pooled =
      test_design(static_cast<std::int64_t>(all.size()), 1,
                  [&all](std::int64_t i, int) { return all[static_cast<std::size_t>(i - 1)]; });
  group_cannot_be_fitted(
      v, g, why,
      pooled ? "Over all the groups, the " + std::to_string(all.size()) +
                   " usable validation records of the run are no better, so pooling more failure "
                   "times into each group cannot help: the validation study needs records with "
                   "other " +
                   what + " values of exposure 1."
             : "");
}

}  // namespace

void zek(variable& v) {
  if (v.nfa < 1) fail("no failure time in the main study: there is no risk set to calibrate in");
  first_at_risk(v.t_main, v.nmain, v.tf, v.nfa, v.ry_main);
  form_risk_set_groups(v);
  set_cross_covariance_switch(v);
  gather_observations(v);
  print_group_counts(v);
  estimate_moments(v);
  fit_report_models(v);
  warn_of_only_group(v, kValidationMissingCode);
  calibrate_at_failure_times(v);
}

void estimate_moments(variable& v) {
  for (int g = 1; g <= v.ngrp; ++g) {
    const int count = v.count4(g);
    if (count < 2)
      group_cannot_be_fitted(v, g, "its moments need at least 2", study_lacks_records(v, 2));
    require_variation(v, v.xcom, g, "surrogate");
    require_variation(v, v.ycom, g, "reference");
    const double n = static_cast<double>(count);
    double mx = 0.0, my = 0.0;
    for (int i = 1; i <= count; ++i) {
      mx = mx + v.xcom(i, g) / n;
      my = my + v.ycom(i, g) / n;
    }
    double vx = 0.0, vy = 0.0, cxy = 0.0;
    for (int i = 1; i <= count; ++i) {
      const double dx = v.xcom(i, g) - mx, dy = v.ycom(i, g) - my;
      vx = vx + dx * dx / n;
      vy = vy + dy * dy / n;
      cxy = cxy + dx * dy / n;
    }
    for (const double x : {mx, my, vx, vy, cxy})
      if (!std::isfinite(x)) moments_not_finite(v, g);
    v.meanx(g) = mx;
    v.meany(g) = my;
    v.varx(g) = vx;
    v.vary(g) = vy;
    v.covxy(g) = cxy;
  }
}

void moments_not_finite(const variable& v, int g) {
  // The second moments are taken about the means, which one extreme value pulls towards itself:
  // the deviations of every observation then overflow together, and the one to name is the
  // extreme value, the largest in magnitude.
  int at = 1;
  bool surrogate = true;
  double largest = v.xcom(1, g);
  for (int i = 1; i <= v.count4(g); ++i)
    for (const bool x : {true, false}) {
      const double value = x ? v.xcom(i, g) : v.ycom(i, g);
      if (std::fabs(value) > std::fabs(largest)) {
        at = i;
        surrogate = x;
        largest = value;
      }
    }
  fail("the moments of exposure 1 in " + risk_set_group_text(v, g) +
       " are not finite numbers: the value largest in magnitude among its validation records is "
       "the " +
       (surrogate ? "surrogate" : "reference value") + " of exposure 1 at " +
       validation_observation_text(v, g, at) + ", " +
       format_real(validation_file_value(v, 1, largest)) +
       ". Check this value and the exposure's unit.");
}

void fit_report_models(variable& v) {
  const int pp = v.nex, qq = v.nex + v.ncov, q1 = qq + 1;
  group_least_squares ls(v);
  pooled_error_model_design pooled;
  // The report shows the group's error model as not available; the calibration goes on from the
  // moments, which do not need it.
  const auto not_available = [&](int g, const std::string& why, const std::string& advice) {
    warn(group_fit_text(v, g, why) +
         " The report shows its error model as not available (NA); the calibration, from the "
         "moments of exposure 1, does not use it." +
         advice);
  };
  for (int g = 1; g <= v.ngrp; ++g) {
    for (int e = 1; e <= pp; ++e) {
      for (int l = 1; l <= q1; ++l) v.acom(g, l, e) = 0.0;
      v.rsquare(g, e) = 0.0;
      v.rsquare_set(g, e) = 0;
    }
    v.acom_set(g) = 0;
    // A design that does not determine the fit, as the other programs refuse it: too few
    // observations for its coefficients, or just as many (each coefficient resting on every
    // record), or one that the rank test finds singular, with every observation or without one.
    const error_model_refusal refusal = error_model_refusal_of(v, g, pooled);
    if (refusal.refused) {
      not_available(g, refusal.cause(), pooling_advice(v, refusal.study_lacks));
      continue;
    }
    if (const int info = ls.fit(v, g, fit_quality::squared_correlation); info != 0) {
      not_available(g,
                    "the solver of its error model met an exactly zero pivot in column " +
                        std::to_string(info) + " of a design the rank test found regular",
                    "");
      continue;
    }
    const Array<double, 2>& gamma = ls.gamma();
    bool finite = true;
    for (int e = 1; e <= pp; ++e)
      for (int l = 1; l <= q1; ++l) finite = finite && std::isfinite(gamma(l, e));
    if (!finite) {
      not_available(g,
                    "the coefficients of its error model are not finite numbers: its validation "
                    "values are too large or too far apart for its least squares. Check them and "
                    "the exposure's unit",
                    "");
      continue;
    }
    for (int e = 1; e <= pp; ++e)
      for (int l = 1; l <= q1; ++l) v.acom(g, l, e) = gamma(l, e);
    v.acom_set(g) = 1;
    ls.set_rsquare(v, g);
  }
}

Array<double, 2> moments_of(const variable& v) {
  Array<double, 2> par("par");
  par.allocate(std::int64_t{v.ngrp}, std::int64_t{5});
  for (int g = 1; g <= v.ngrp; ++g) {
    par(g, 1) = v.meanx(g);
    par(g, 2) = v.meany(g);
    par(g, 3) = v.varx(g);
    par(g, 4) = v.vary(g);
    par(g, 5) = v.covxy(g);
  }
  return par;
}

void calibrate_at_failure_times(variable& v) {
  const failure_time_predictor predictor(v);
  predictor.install(moments_of(v), v.slp, v.zshat_depmain);
}

}  // namespace zek::timevarying
