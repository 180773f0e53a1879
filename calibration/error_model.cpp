/*
 * Fits one least-squares error model per risk-set group and stores its coefficients and squared
 * correlations in the shared `variable`. risk_set_error_models shows the order the steps need:
 * subjects at risk, then groups, then gathered observations, then fits, because the fits read the
 * counts and values that gathering leaves in count4, xxcom and yycom. fit_error_models has each
 * group's design judged before the solver runs, and copies a group's results out before the next
 * fit overwrites the work arrays. If a coefficient still comes out NaN or infinite, the sums are
 * replayed record by record to name where they overflow.
 */
#include "calibration/error_model.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "data_model/writer.hpp"
#include "calibration/calibration_variant.hpp"
#include "calibration/error_model_design.hpp"
#include "calibration/risk_set_groups.hpp"

namespace zek {

void build_error_model_arrays(variable& v) {
  for (int e = 1; e <= v.nex; ++e)
    for (int j = 1; j <= v.nage_val; ++j)
      for (int i = 1; i <= v.nval; ++i) {
        v.zt_depval(i, j, e) = v.dtcalc_val(i, j, e);
        v.zs_depval(i, j, e) = v.ffqcalc_val(i, j, e);
      }
  // Covariates follow the surrogates in the same array: with 2 exposures, covariate 1 lands in
  // slot 3. The coefficient numbering in coefficient_not_finite relies on this order.
  for (int c = 1; c <= v.ncov; ++c)
    for (int j = 1; j <= v.nage_val; ++j)
      for (int i = 1; i <= v.nval; ++i) v.zs_depval(i, j, v.nex + c) = v.covar_val(i, j, c);
}

// The row bound is the largest count4, so the observations must be gathered before construction,
// and a group must not grow afterwards. gamma has one row more than xin has columns, for the
// intercept.
group_least_squares::group_least_squares(const variable& v) : pp_(v.nex), qq_(v.nex + v.ncov) {
  int most = 0;
  for (int g = 1; g <= v.ngrp; ++g) most = std::max(most, v.count4(g));
  y_.allocate(most, pp_);
  xin_.allocate(most, qq_);
  gamma_.allocate(qq_ + 1, pp_);
  r_.allocate(pp_);
}

// Rows past n may still hold a larger group's values from an earlier call; passing n keeps them
// out of the fit. gamma_ and r_ describe the last group fitted only.
int group_least_squares::fit(const variable& v, int g, fit_quality quality) {
  const int n = v.count4(g);
  for (int e = 1; e <= pp_; ++e)
    for (int m = 1; m <= n; ++m) y_(m, e) = v.yycom(m, g, e);
  for (int c = 1; c <= qq_; ++c)
    for (int m = 1; m <= n; ++m) xin_(m, c) = v.xxcom(m, g, c);
  return mvlm2(pp_, qq_, n, y_.view(), xin_.view(), gamma_.view(), r_.view(), quality);
}

void group_least_squares::set_rsquare(variable& v, int g) const {
  for (int e = 1; e <= pp_; ++e) {
    // NaN is the sign that no fit quality exists. The stored 0.0 then looks like a true zero
    // correlation, so readers must consult rsquare_set to tell them apart.
    const bool exists = !std::isnan(r_(e));
    v.rsquare(g, e) = exists ? r_(e) : 0.0;
    v.rsquare_set(g, e) = exists ? 1 : 0;
  }
}

namespace {

// The first observation of group g, in gathering order, at which a sum of its least squares
// leaves the range of a double, as it sums them observation by observation: the sums of the
// columns whose means it takes the columns about, then the cross products of the design (with its
// leading 1.0) and of the design with the responses, first about 0, then about those means; 0
// when none does. About 0 first: it names the observation whose value is too large itself, where
// about the means one huge value moves every observation's deviation (through the mean) as far.
int first_overflowing_observation(const variable& v, int g) {
  const int pp = v.nex, qq = v.nex + v.ncov, q1 = qq + 1, n = v.count4(g);
  std::vector<double> x_sum(static_cast<std::size_t>(qq), 0.0),
      y_sum(static_cast<std::size_t>(pp), 0.0);
  // The running sum is tested after each addition: values 1.7e308 and 1.0e308 are finite alone,
  // but their sum is not, so observation 2 is returned. Passing this loop means that no column sum
  // overflowed before the means are taken.
  for (int m = 1; m <= n; ++m) {
    bool finite = true;
    for (int c = 1; c <= qq; ++c) {
      double& s = x_sum[static_cast<std::size_t>(c - 1)];
      s = s + v.xxcom(m, g, c);
      finite = finite && std::isfinite(s);
    }
    for (int e = 1; e <= pp; ++e) {
      double& s = y_sum[static_cast<std::size_t>(e - 1)];
      s = s + v.yycom(m, g, e);
      finite = finite && std::isfinite(s);
    }
    if (!finite) return m;
  }
  std::vector<double> x_mean(x_sum.size()), y_mean(y_sum.size());
  for (int c = 1; c <= qq; ++c)
    x_mean[static_cast<std::size_t>(c - 1)] =
        least_squares_centre(n, [&](int m) { return v.xxcom(m, g, c); });
  for (int e = 1; e <= pp; ++e)
    y_mean[static_cast<std::size_t>(e - 1)] =
        least_squares_centre(n, [&](int m) { return v.yycom(m, g, e); });
  const std::vector<double> x_zero(x_sum.size(), 0.0), y_zero(y_sum.size(), 0.0);
  const auto first_about = [&](const std::vector<double>& xc, const std::vector<double>& yc) {
    // Column 1 is the intercept's constant, so design column a is regressor a - 1, whose centre
    // sits at zero-based index a - 2: a = 2 reads xxcom column 1 and xc[0].
    const auto design = [&](int m, int a) {
      return a == 1 ? 1.0 : v.xxcom(m, g, a - 1) - xc[static_cast<std::size_t>(a - 2)];
    };
    std::vector<double> xtx(static_cast<std::size_t>(q1 * q1), 0.0);
    std::vector<double> xty(static_cast<std::size_t>(q1 * pp), 0.0);
    for (int m = 1; m <= n; ++m) {
      bool finite = true;
      for (int a = 1; a <= q1; ++a) {
        // The matrix is symmetric, so the lower triangle is enough to meet every distinct product.
        // A value of 1e200 is finite, but its square exceeds the largest double, about 1.8e308,
        // and its row is returned.
        for (int b = 1; b <= a; ++b) {
          double& s = xtx[static_cast<std::size_t>((a - 1) * q1 + (b - 1))];
          s = s + design(m, a) * design(m, b);
          finite = finite && std::isfinite(s);
        }
        for (int e = 1; e <= pp; ++e) {
          double& s = xty[static_cast<std::size_t>((a - 1) * pp + (e - 1))];
          s = s + design(m, a) * (v.yycom(m, g, e) - yc[static_cast<std::size_t>(e - 1)]);
          finite = finite && std::isfinite(s);
        }
      }
      if (!finite) return m;
    }
    return 0;
  };
  const int at_zero = first_about(x_zero, y_zero);
  return at_zero != 0 ? at_zero : first_about(x_mean, y_mean);
}

}  // namespace

void coefficient_not_finite(const variable& v, int g, int l, int e, double value) {
  // Coefficient 1 is the intercept, then come the surrogates, then the covariates: with nex = 2, l
  // = 3 is surrogate 2 and l = 4 is covariate 1.
  const std::string coefficient =
      l == 1 ? "intercept"
             : (l <= v.nex + 1 ? "coefficient of the surrogate of exposure " + std::to_string(l - 1)
                               : "coefficient of covariate " + std::to_string(l - 1 - v.nex));
  std::string text = "the " + coefficient + " in the error model of exposure " + std::to_string(e) +
                     " of " + risk_set_group_text(v, g) + " is not a finite number (" +
                     (std::isnan(value) ? "NaN" : "overflow") + "): ";
  const int m = first_overflowing_observation(v, g);
  if (m != 0) {
    text += "the cross products of its least squares overflow at " +
            validation_observation_text(v, g, m) + ", whose " +
            largest_observation_value_text(v, g, m) +
            value_advice(largest_observation_value(v, g, m).covariate);
  } else {
    text += "the validation values of the group are too large or too far apart for its least "
            "squares. Check them and the exposure's unit.";
  }
  fail(text);
}

void fit_error_models(variable& v, fit_quality quality, bool console_lines,
                      const calibration_variant& var) {
  const int pp = v.nex, qq = v.nex + v.ncov, q1 = qq + 1;
  group_least_squares ls(v);
  // Shared by all the groups, so that the test over the whole study runs at most once, and only if
  // some group's design fails its own rank test.
  pooled_error_model_design pooled;
  v.rsquare_set.fill(0);

  for (int g = 1; g <= v.ngrp; ++g) {
    const int n = v.count4(g);
    const error_model_refusal refusal = error_model_refusal_of(v, g, pooled);
    if (refusal.refused) {
      // A zero resting_on means too few records or a defect in the group's full design, which no
      // variant may fit. Only a design that is regular with all its records, but not without one
      // of them, can go on with a warning.
      if (refusal.resting_on == 0 || !var.fits_coefficient_resting_on_one_record)
        fail(refusal.text(v, g));
      warn(group_fit_text(v, g,
                          refusal.why + ", and its error is not in the standard errors of the "
                                        "corrected fit") +
           pooling_advice(v, refusal.study_lacks));
    }
    const int info = ls.fit(v, g, quality);
    // The rank test has found the design regular: a solver that still meets an exactly zero pivot
    // is out of its depth.
    if (info != 0)
      group_cannot_be_fitted(v, g,
                             "the solver of its error model met an exactly zero pivot in column " +
                                 std::to_string(info) + " of a design the rank test found regular",
                             "");
    for (int l = 1; l <= q1; ++l)
      for (int e = 1; e <= pp; ++e) {
        // Checked before storing, and the call does not return, so acom_set below marks a group
        // only once all its coefficients are finite.
        if (!std::isfinite(ls.gamma()(l, e))) coefficient_not_finite(v, g, l, e, ls.gamma()(l, e));
        v.acom(g, l, e) = ls.gamma()(l, e);
      }
    v.acom_set(g) = 1;
    ls.set_rsquare(v, g);
    if (console_lines) {
      say(FreeLine() << "j,age_low_up" << g << v.age_low(g) << v.age_up(g));
      FreeLine coef;
      coef << "j,acom(j,k1)=" << g << n;
      for (int e = 1; e <= pp; ++e)
        for (int l = 1; l <= q1; ++l) coef << v.acom(g, l, e);
      say(coef);
    }
  }
  if (console_lines) {
    say(FreeLine() << "test2");
    double scount = 0.0;
    for (int g = 1; g <= v.ngrp; ++g) scount += static_cast<double>(v.count4(g));
    say((FreeLine() << "sum of count=").real(scount));
  }
}

void first_subjects_at_risk(variable& v) {
  first_at_risk(v.t_main, v.nmain, v.tf, v.nfa, v.ry_main);
  first_at_risk(v.t_val, v.nval, v.tf, v.nfa, v.ry_val);
}

void risk_set_error_models(variable& v, const calibration_variant& var) {
  // Tested first, since the risk sets are formed at the failure times and nothing below has
  // meaning without one.
  if (v.nfa < 1) fail("no failure time in the main study: there is no risk set to calibrate in");
  first_subjects_at_risk(v);
  form_risk_set_groups(v);
  gather_validation_observations(v, kValidationMissingCode);
  fit_error_models(v, fit_quality::squared_correlation, false, var);
  warn_of_only_group(v, kValidationMissingCode);
}

}  // namespace zek
