#pragma once
// The corrected score of the programs that summarise the calibrated exposures cumulatively, as a
// function of the calibration coefficients, and its derivative in them by forward differences.
// A record's calibrated value reaches its own summary and those of every later record of its
// subject; the recalibration repeats the calibration's own rule, so that at the fitted
// coefficients it installs the corrected fit's exposures to the bit.
#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "calibration/calibrate.hpp"
#include "calibration/group_lookup.hpp"
#include "cox/cox_variant.hpp"
#include "cox/cox_workspace.hpp"
#include "variance/score_derivative.hpp"

namespace zek {

// The recalibrated values of one evaluation: each record's calibrated value and the summaries;
// the centre of the first evaluation's columns, which every later one takes them about (empty
// before the first).
struct cumulative_score_workspace {
  RecordArray<double, 3> zshat_tmp_po{"zshat_tmp_po"}, zshat_tmp{"zshat_tmp"};
  Array<double, 1> centre{"column_centre"};
};

// Minus the score at bval once the records are recalibrated with the coefficients a (ng = ngrp
// groups, the layout of acom) and summarised cumulatively into the workspace: installed as the Cox
// input (covariates from covar_main), fval receives the Cox dimension's values. Writes the
// workspace and the Cox input only.
void cumulative_scorezek_para(variable& v, const group_lookup& groups, const record_source& records,
                              cumulative_score_workspace& ws, int ng, const View<double, 1>& bval,
                              const Array<double, 3>& a, const View<double, 1>& fval,
                              const cox_variant& cox);

// G: the derivative of minus the score at bval in every coefficient of acom of groups 1..ng, by
// forward differences along `directions` over cumulative_scorezek_para (1 + ng npa evaluations,
// each a full recalibration and score). g_fval is ng npa by the Cox dimension. Leaves the Cox
// input as the last evaluation installed it. The definition the incremental evaluation is held to.
void cumulative_score_derivative(variable& v, int ng, const View<double, 1>& bval,
                                 const View<double, 2>& g_fval, const record_source& records,
                                 const cox_variant& cox, const difference_directions& directions);

// The same G, the same "Gradient=" lines and the same Cox input left behind, bit for bit: the
// first evaluation installs everything in full, and each later one recomputes only what the
// coefficients it moved reach (incremental_cumulative_recalibration, incremental_score). The
// records must be those of the Cox input (its subjects and their j_main records). Where a coded
// exposure leaves its record out of the risk sets, every evaluation is the direct one. The risk
// sets of the corrected fit are taken from `fit` where it holds them (may be null). `how`: as
// derivative_evaluations says, on the run's threads (v.nthreads).
void incremental_cumulative_score_derivative(
    variable& v, int ng, const View<double, 1>& bval, const View<double, 2>& g_fval,
    const record_source& records, const cox_variant& cox, const difference_directions& directions,
    cox_workspace* fit = nullptr, derivative_evaluations how = derivative_evaluations::branches);

}  // namespace zek
