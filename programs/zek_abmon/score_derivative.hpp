#pragma once
// zek_abmon's corrected score as a function of the calibration coefficients, and its derivative
// in them by forward differences.
#include <optional>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "calibration/group_lookup.hpp"
#include "cox/cox_variant.hpp"
#include "cox/cox_workspace.hpp"
#include "cox/partial_likelihood.hpp"
#include "variance/score_derivative.hpp"

namespace zek::abmon {

// What the evaluations of the recalibrated score on one data model share: the calibrated values
// before the window average and after it (the compacted values go straight into the Cox input);
// and, from the first evaluation on, the Cox covariates installed and the risk sets with each
// record's failure time (a recalibration changes exposure values only, never which records are at
// risk), whose exposures every later evaluation reloads; the centre of the first evaluation's
// columns, which every later one takes them about (empty before the first).
struct recalibration_workspace {
  RecordArray<double, 3> zshat_tmp_po{"zshat_tmp_po"}, zshat_tmp{"zshat_tmp"};
  bool covariates_installed = false;
  std::optional<risk_sets> rs;
  Array<double, 1> centre{"column_centre"};
};

// The score at calibration coefficients a (ng by nex + ncov + 1 by nex, the layout of acom; ng =
// ngrp): the main study recalibrated by the calibration's own rule, window-averaged and compacted
// like the corrected fit's exposures, installed as the Cox input, and minus the score at bval in
// fval. With a = acom it installs the corrected fit's exposures to the bit. Rewrites nmain_new and
// j_main with the values they hold.
void scorezek_para(variable& v, const group_lookup& groups, recalibration_workspace& ws, int ng,
                   const View<double, 1>& bval, const Array<double, 3>& a,
                   const View<double, 1>& fval, const cox_variant& cox);

// G: the derivative of minus the score at bval in every coefficient of acom of groups 1..ng,
// g_fval (ng npa by ndm), by forward differences along `directions` (the run's:
// error_model_directions). 1 + ng npa evaluations; the Cox input is left as the last one
// installed it. After the first evaluation, each recomputes only what the coefficients it moved
// reach (incremental_recalibration, incremental_score), with the bits of gzekscore_para_direct.
// The corrected fit's risk sets are taken from `fit` where it holds them (may be null).
// `how`: as derivative_evaluations says, on the run's threads (v.nthreads).
void gzekscore_para(variable& v, int ng, const View<double, 1>& bval, const View<double, 2>& g_fval,
                    const cox_variant& cox, const difference_directions& directions,
                    cox_workspace* fit = nullptr,
                    derivative_evaluations how = derivative_evaluations::branches);

// The same with every evaluation a full scorezek_para: the definition the incremental evaluation
// is held to.
void gzekscore_para_direct(variable& v, int ng, const View<double, 1>& bval,
                           const View<double, 2>& g_fval, const cox_variant& cox,
                           const difference_directions& directions);

}  // namespace zek::abmon
