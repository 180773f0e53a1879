#include "calibration/error_model.hpp"

#include <cmath>
#include <string>

#include "data_model/writer.hpp"
#include "calibration/risk_set_groups.hpp"

namespace zek {

void build_error_model_arrays(variable& v) {
  for (int e = 1; e <= v.nex; ++e)
    for (int j = 1; j <= v.nage_val; ++j)
      for (int i = 1; i <= v.nval; ++i) {
        v.zt_depval(i, j, e) = v.dtcalc_val(i, j, e);
        v.zs_depval(i, j, e) = v.ffqcalc_val(i, j, e);
      }
  for (int c = 1; c <= v.ncov; ++c)
    for (int j = 1; j <= v.nage_val; ++j)
      for (int i = 1; i <= v.nval; ++i) v.zs_depval(i, j, v.nex + c) = v.covar_val(i, j, c);
}

group_least_squares::group_least_squares(const variable& v) : pp_(v.nex), qq_(v.nex + v.ncov) {
  int most = 0;
  for (int g = 1; g <= v.ngrp; ++g) most = std::max(most, v.count4(g));
  y_.allocate(most, pp_);
  xin_.allocate(most, qq_);
  gamma_.allocate(qq_ + 1, pp_);
  r_.allocate(pp_);
}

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
    const bool exists = !std::isnan(r_(e));
    v.rsquare(g, e) = exists ? r_(e) : 0.0;
    v.rsquare_set(g, e) = exists ? 1 : 0;
  }
}

void fit_error_models(variable& v, fit_quality quality, bool console_lines) {
  const int pp = v.nex, qq = v.nex + v.ncov, q1 = qq + 1;
  group_least_squares ls(v);
  v.rsquare_set.fill(0);

  for (int g = 1; g <= v.ngrp; ++g) {
    const int n = v.count4(g);
    if (n < 2) group_cannot_be_fitted(v, g, "its error model needs at least 2");
    if (n < q1)
      group_cannot_be_fitted(v, g,
                             "the design of its error model is singular, with fewer records "
                             "than its " +
                                 std::to_string(q1) + " coefficients");
    const int info = ls.fit(v, g, quality);
    if (info != 0)
      group_cannot_be_fitted(v, g,
                             "the design of its error model is singular (a surrogate or "
                             "covariate is constant or a combination of the others)");
    for (int l = 1; l <= q1; ++l)
      for (int e = 1; e <= pp; ++e)
        v.acom(g, l, e) =
            checked(ls.gamma()(l, e), "the error-model coefficients of a risk-set group");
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
    say(FreeLine() << "sum of count=" << scount);
  }
}

void risk_set_error_models(variable& v) {
  if (v.nfa < 1) fail("no failure time in the main study: there is no risk set to calibrate in");
  first_at_risk(v.t_main, v.nmain, v.tf, v.nfa, v.ry_main);
  form_risk_set_groups(v);
  gather_validation_observations(v, kValidationMissingCode);
  fit_error_models(v, fit_quality::squared_correlation, false);
}

}  // namespace zek
