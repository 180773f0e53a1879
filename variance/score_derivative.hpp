#pragma once
// The corrected score as a function of the calibration coefficients, and its derivative in them
// by forward differences.
#include <functional>
#include <vector>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"

namespace zek {

// Step of the forward differences, along each parameter's direction.
inline constexpr double kScoreDifferenceStep = 1.0e-4;

// Minus the score at fixed Cox coefficients once the main study is recalibrated with the
// parameters `a`: fval receives the Cox dimension's values.
using calibrated_score =
    std::function<void(const Array<double, 3>& a, const View<double, 1>& fval)>;

// The directions along which the forward differences move the parameters a(k, l, e).
//
// Unit directions move each parameter alone by the step. That suits parameters that carry their
// own scale (moments of the validation values), but not regression coefficients: moving the coefficient of a column
// whose values lie near c by the step moves the calibrated exposures by the step times (c + x), so
// the truncation error of the difference would grow with the column's origin, and with its unit.
//
// Scaled directions take every error-model column l >= 2 about its centre c_l in units of its
// spread s_l, and the response (exposure e's reference values) in units of its spread s_e, both
// over the rows that fitted group k's error model: the intercept moves by the step times s_e; the
// parameter of column l by the step times s_e / s_l, with the intercept by minus that times c_l.
// Each calibrated exposure then moves by the step times s_e times its column taken about c_l in
// units of s_l, whatever the column's origin and unit. The differences D along these directions
// give the derivative in the parameters themselves: dU/da_1 = D_1 / s_e and
// dU/da_l = (s_l / s_e) D_l + c_l dU/da_1.
struct difference_directions {
  // Unit directions; otherwise scaled, with the centres and spreads below.
  bool unit = true;
  // Centre and spread of column l >= 2 of group k, (k, l); element (k, 1) is not used.
  Array<double, 2> centre{"column_centre"}, spread{"column_spread"};
  // Spread of the response of exposure e in group k, (k, e).
  Array<double, 2> response_spread{"response_spread"};
};

// Each parameter alone by the step.
difference_directions unit_directions();
// Scaled to the columns of the error models of groups 1..ng, over each group's validation
// observations (xxcom, yycom, count4): the centre is the mean, the spread the root mean square
// about it (divisor the count). A spread that is not a positive finite number (a column constant
// over the group's rows, which the error model's rank test lets through only in the response) is
// taken as 1 with the centre 0: that column keeps the plain step. Reads nex, ncov and those arrays.
difference_directions error_model_directions(const variable& v, int ng);

// What the difference of the row of parameter (k, l, e) adds to `a`: `by` to a(k, l, e) and,
// where moves_intercept, intercept_by to a(k, 1, e). Each is restored by subtracting it again.
struct difference_move {
  double by = 0.0, intercept_by = 0.0;
  bool moves_intercept = false;
};
difference_move move_of(const difference_directions& d, int k, int l, int e);

// The derivative of minus the score in every calibration parameter, by forward differences. `a`
// holds the parameters at which it is taken, a(k, l, e) for group k = 1..ng (row (k - 1) L E +
// (l - 1) E + e of g_fval, with L and E the other two extents of `a`: exposure index fastest).
// One evaluation at `a`, then one per parameter in that order with the parameters moved along its
// direction (move_of) and restored by subtracting what was added again. g_fval: ng L E rows by
// ndm columns, the derivative in the parameters themselves whatever the directions.
void gzekscore_para(int ng, int ndm, Array<double, 3>& a, const difference_directions& directions,
                    const calibrated_score& score, const View<double, 2>& g_fval);

// How the evaluations of an incremental score derivative after the first are taken: in order,
// each recomputing what the one before moved, or as branches of the first, each recomputing what
// its own coefficient reaches: the same bits either way.
enum class derivative_evaluations { in_order, branches };

// Evaluations of the score beside the last one `score` made, which they leave as it is: at
// coefficients that differ from that evaluation's in those of one group and exposure alone.
struct score_branches {
  // Threads that evaluate branches at once, each with its index 0..workers - 1.
  int workers = 1;
  // Minus the score at a, which differs from the coefficients of the last evaluation in those of
  // group k and exposure e alone, into fval, on worker w: the bits `score` at a gives. False when
  // it cannot tell; `score` then takes over from that evaluation on, and names what went wrong.
  std::function<bool(int w, const Array<double, 3>& a, int k, int e, const View<double, 1>& fval)>
      evaluate;
  // Where it is given: up to `lanes` evaluations of group k and exposure e at once, lane q at
  // a[q] into fval[q], each what `evaluate` gives there; false when it cannot tell them all. The
  // rows of one group and exposure are then taken together, so that what they share is done once.
  int lanes = 1;
  std::function<bool(int w, const std::vector<const Array<double, 3>*>& a, int k, int e,
                     const std::vector<View<double, 1>>& fval)>
      evaluate_lanes;
  // What an evaluation of `score` shows of its result (its console lines), for a branch's.
  std::function<void(const View<double, 1>& fval)> show;
  // Leaves what an evaluation of `score` at a would leave.
  std::function<void(const Array<double, 3>& a)> install;
  // Leaves what an evaluation of `score` at a would leave, showing nothing: the branches after it
  // start from a. False when it cannot, having left a state `score` evaluates from; without it,
  // `score` evaluates every row after a parameter that does not come back to its bits.
  std::function<bool(const Array<double, 3>& a)> rebase;
};

// The same derivative, its evaluations after the first at `a` taken as branches of it on the
// workers. A row's parameters restored by subtracting what was added may not come back to their
// bits: the evaluations after it start from another point, to which the state is moved (rebase) before they
// are taken as branches of it. From a row a branch cannot tell, or after a rebase that cannot,
// `score` evaluates the rows in order. Every result, what is shown and what is left are those of
// the function above.
void gzekscore_para(int ng, int ndm, Array<double, 3>& a, const difference_directions& directions,
                    const calibrated_score& score, const score_branches& branches,
                    const View<double, 2>& g_fval);

// The calibration coefficients of groups 1..ng, copied from acom: the point at which the score
// derivative is taken.
Array<double, 3> calibration_coefficients(const variable& v, int ng);

// Stops the run unless coefficients of ng groups are those of the run's ngrp risk-set groups.
void require_risk_set_groups(const variable& v, int ng);

}  // namespace zek
