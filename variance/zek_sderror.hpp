#pragma once
// Standard errors of the corrected Cox coefficients: with A the information, C the robust middle
// term, V the covariance of the calibration coefficients and G the derivative of the score in
// them, the reported standard errors are the square roots of the diagonal of
// A^-1 C A^-1 + A^-1 G' V G A^-1, which carries the sampling variability of the calibration.
#include <functional>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"
#include "variance/variance_variant.hpp"

namespace zek {

// The four matrices of the sandwich, each filled by a step of the program's own, called in this
// order: the middle term C (ndm by ndm), the information A (ndm by ndm; taken before any
// recalibration), the covariance V of the n calibration parameters (n by n) and the score
// derivative G (n by ndm).
struct sandwich_steps {
  int ndm = 0, n = 0;
  std::function<void(const View<double, 2>& fchat)> middle_term;
  std::function<void(const View<double, 2>& fbhat)> information;
  std::function<void(const View<double, 2>& st_erpsi)> calibration_covariance;
  std::function<void(const View<double, 2>& g_fval)> score_derivative;
};

// The assembly: st_error = sqrt diag(A^-1 + A^-1 G'VG A^-1), st_errors = sqrt diag(A^-1 C A^-1 +
// A^-1 G'VG A^-1), st_errors1 = sqrt diag(A^-1 C A^-1), and covmatrix = A^-1 C A^-1 when the
// variant returns it. An information matrix that is not positive definite, or a variance that
// comes out negative, stops the run with a message.
void sandwich_standard_errors(const sandwich_steps& steps, const View<double, 1>& st_error,
                              const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
                              const View<double, 2>& covmatrix, const variance_variant& var);

// The variance step of the programs that calibrate by regression, after a successful corrected
// fit at bval while the Cox input still holds the corrected fit's data: the middle term, the
// information and the covariance of the npa ngrp calibration coefficients are the family's, the
// score derivative G (npa ngrp by ndm) is the program's own step. The Cox variant is the one of the
// program's fits. The information is the one the corrected fit computed at bval, handed over by
// `fit`, where it did (else it is evaluated on the Cox input). Leaves the Cox input as the score
// derivative's last evaluation installed it.
using score_derivative_step = std::function<void(const View<double, 2>& g_fval)>;
void zek_sderror(variable& v, const View<double, 1>& bval, const View<double, 1>& st_error,
                 const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
                 const View<double, 2>& covmatrix, cox_workspace& fit, const cox_variant& cox,
                 const variance_variant& var, const score_derivative_step& score_derivative);

}  // namespace zek
