#pragma once
// The corrected score as a function of the calibration coefficients, and its derivative in them
// by forward differences.
#include <functional>
#include <optional>

#include "analysis/array.hpp"
#include "analysis/variable.hpp"
#include "calibration/group_lookup.hpp"
#include "cox/partial_likelihood.hpp"
#include "variance/variance_variant.hpp"

namespace zek {

// Step of the forward differences, the same for every coefficient.
inline constexpr double kScoreDifferenceStep = 1.0e-4;

// Minus the score at fixed Cox coefficients once the main study is recalibrated with the
// parameters `a`: fval receives the Cox dimension's values.
using calibrated_score = std::function<void(const Array<double, 3>& a, const View<double, 1>& fval)>;

// The derivative of minus the score in every calibration parameter, by forward differences. `a`
// holds the parameters at which it is taken, a(k, l, e) for group k = 1..ng (row (k - 1) L E +
// (l - 1) E + e of g_fval, with L and E the other two extents of `a`: exposure index fastest).
// One evaluation at `a`, then one per parameter in that order with the parameter moved by the
// step and restored by subtracting it again. g_fval: ng L E rows by ndm columns.
void gzekscore_para(int ng, int ndm, Array<double, 3>& a, const calibrated_score& score,
                    const View<double, 2>& g_fval);

// What the evaluations of zek_abmon's recalibrated score on one data model share: the calibrated
// values before the window average and after it (the compacted values go straight into the Cox
// input); and, from the first evaluation on, the Cox covariates installed and the risk sets with
// each record's failure time (a recalibration changes exposure values only, never which records
// are at risk), whose exposures every later evaluation reloads.
struct recalibration_workspace {
  Array<double, 3> zshat_tmp_po{"zshat_tmp_po"}, zshat_tmp{"zshat_tmp"};
  bool covariates_installed = false;
  std::optional<risk_sets> rs;
  void allocate(const variable& v);
};

// zek_abmon's score at calibration coefficients a (ng by nex + ncov + 1 by nex, the layout of
// acom; ng = ngrp): the main study recalibrated by the calibration's own rule, window-averaged and
// compacted like the corrected fit's exposures, installed as the Cox input, and minus the score
// at bval in fval. With a = acom it installs the corrected fit's exposures to the bit. Rewrites
// nmain_new and j_main with the values they hold.
void scorezek_para(variable& v, const group_lookup& groups, recalibration_workspace& ws, int ng,
                   const View<double, 1>& bval, const Array<double, 3>& a,
                   const View<double, 1>& fval, const variance_variant& var = abmon_variance());

// zek_abmon's G: the derivative of minus the score at bval in every coefficient of acom of groups
// 1..ng, g_fval (ng npa by ndm). 1 + ng npa evaluations; the Cox input is left as the last one
// installed it. After the first evaluation, each recomputes only what the coefficients it moved
// reach (incremental_recalibration, incremental_score), with the bits of gzekscore_para_direct.
void gzekscore_para(variable& v, int ng, const View<double, 1>& bval,
                    const View<double, 2>& g_fval, const variance_variant& var = abmon_variance());

// The same with every evaluation a full scorezek_para: the definition the incremental evaluation
// is held to.
void gzekscore_para_direct(variable& v, int ng, const View<double, 1>& bval,
                           const View<double, 2>& g_fval,
                           const variance_variant& var = abmon_variance());

}  // namespace zek
