#pragma once
// The measurement-error model of every risk-set group: the reference values of the exposures
// regressed jointly, with an intercept, on the surrogate values and the error-model covariates of
// the group's validation observations.
#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "calibration/calibration_variant.hpp"
#include "calibration/mvlm2.hpp"

namespace zek {

// The error model's data from the ordered validation study: zt_depval the reference values,
// zs_depval the surrogate values followed by the ncov covariates, over every subject and record
// slot.
void build_error_model_arrays(variable& v);

// The least squares of one risk-set group's gathered observations: mvlm2 of the nex responses in
// yycom on the nex + ncov regressors in xxcom, rows 1..count4(g), with work arrays sized once for
// the largest group. Reads count4, xxcom, yycom of v; writes only rsquare and rsquare_set, in
// set_rsquare.
class group_least_squares {
 public:
  explicit group_least_squares(const variable& v);
  // mvlm2's status for group g (which needs count4(g) >= 1); the coefficients are then in
  // gamma(1..nex + ncov + 1, 1..nex), the fit quality in r(1..nex).
  int fit(const variable& v, int g, fit_quality quality);
  const Array<double, 2>& gamma() const { return gamma_; }
  const Array<double, 1>& r() const { return r_; }
  // rsquare(g, .) from the last fit, with rsquare_set(g, .) 0 (and rsquare 0.0) where the fit
  // quality does not exist.
  void set_rsquare(variable& v, int g) const;

 private:
  int pp_ = 0, qq_ = 0;
  Array<double, 2> y_{"y"}, xin_{"xin"}, gamma_{"gamma"};
  Array<double, 1> r_{"r"};
};

// Fits every group g = 1..ngrp from its count4(g) observations in xxcom/yycom and sets acom(g, .,
// .), rsquare(g, .) and rsquare_set(g, .) (0 where the fit quality does not exist, which does not
// stop the run). Before a group is fitted its design must determine the fit: at least
// nex + ncov + 2 observations (one more than the coefficients, so that no coefficient rests on
// every record), and a design that the rank test finds regular, with every observation and
// without any one of them (error_model_refusal_of). Anything else stops the run with a message
// that names the group, its window, its observations and the cause; a coefficient that is not a
// finite number, with coefficient_not_finite's. Where `var` fits a design resting on one record,
// such a group is fitted with a warning naming the group, the record and the column instead.
//
// With `console_lines`, each fitted group prints "j,age_low_up" and "j,acom(j,k1)=" lines, and the
// loop ends with "test2" and "sum of count=".
void fit_error_models(variable& v, fit_quality quality, bool console_lines,
                      const calibration_variant& var);

// Stops the run because coefficient l of the error model of exposure e in group g came out as
// `value`, not a finite number: the message names the group, its window and the coefficient, and
// the validation record at which the cross products of the group's least squares overflow, with
// its value, when there is one.
[[noreturn]] void coefficient_not_finite(const variable& v, int g, int l, int e, double value);

// The first subject still under observation at each failure time tf(1..nfa), in each study:
// ry_main over the nmain main-study subjects and ry_val over the nval validation subjects (nval + 1
// where every validation subject has left before it; 1 throughout without validation subjects);
// both 0 past nfa. Needs both studies in ascending exit time (t_main, t_val).
void first_subjects_at_risk(variable& v);

// The first phase of the calibration of the programs without an analysis filter (every subject
// of the main study at risk): the first subjects at risk at each failure time, the risk-set groups,
// their gathered observations and their error models, whose fit quality is the squared correlation
// of each surrogate with its reference; no console lines; the warning of a group that is the
// whole validation study (warn_of_only_group). No failure time stops the run.
void risk_set_error_models(variable& v, const calibration_variant& var);

}  // namespace zek
