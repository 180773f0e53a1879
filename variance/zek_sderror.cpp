/*
 * Turns four matrices supplied by callbacks into standard errors of the corrected estimate, and
 * prints three sets of them. zek_sderror binds the callbacks to the run's data and fit;
 * sandwich_standard_errors then calls them in turn for the middle term B, the information A, the
 * calibration covariance V and the score derivative G. The variances are the diagonals of A^-1 and
 * A^-1 B A^-1, each taken with and without the calibration term A^-1 G' V G A^-1. An information
 * matrix that cannot be factored, or a variance that is negative or not finite, ends the run.
 */
#include "variance/zek_sderror.hpp"

#include <cmath>
#include <string>

#include "data_model/writer.hpp"
#include "cox/partial_likelihood.hpp"
#include "variance/cholesky.hpp"
#include "variance/g_parascore.hpp"
#include "variance/parascore_grad.hpp"
#include "variance/score2zek.hpp"

namespace zek {

namespace {

// Puts the whole matrix on one line, column by column: a 2 by 2 matrix appears as (1,1), (2,1),
// (1,2), (2,2).
void print_matrix(const char* label, const Array<double, 2>& m) {
  FreeLine line;
  line << label;
  for (std::int64_t c = 1; c <= m.extent(1); ++c)
    for (std::int64_t r = 1; r <= m.extent(0); ++r) line << m(r, c);
  say(line);
}

void print_vector(const char* label, const Array<double, 1>& x) {
  FreeLine line;
  line << label;
  for (std::int64_t i = 1; i <= x.extent(); ++i) line << x(i);
  say(line);
}

double standard_error(double variance, const char* which, int i) {
  // The negated comparison also catches NaN, which a plain variance < 0.0 would let through; a
  // variance of exactly zero passes and gives 0.
  if (!(variance >= 0.0) || !std::isfinite(variance))
    fail(std::string("the ") + which + " variance of corrected coefficient " + std::to_string(i) +
         " is " + format_real(variance) +
         ": the information matrix of the corrected fit is too close to singular");
  return std::sqrt(variance);
}

// c = a b, every element a sum over the inner index in ascending order from 0.0.
void product(const Array<double, 2>& a, const Array<double, 2>& b, Array<double, 2>& c) {
  // c must be neither a nor b, because its elements are overwritten while both inputs are still
  // being read.
  for (std::int64_t ic = 1; ic <= c.extent(1); ++ic)
    for (std::int64_t ir = 1; ir <= c.extent(0); ++ir) {
      double s = 0.0;
      for (std::int64_t il = 1; il <= a.extent(1); ++il) s = s + a(ir, il) * b(il, ic);
      c(ir, ic) = s;
    }
}

}  // namespace

void sandwich_standard_errors(const sandwich_steps& steps, const View<double, 1>& st_error,
                              const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
                              const View<double, 2>& covmatrix, const variance_variant& var) {
  const int ndm = steps.ndm, n = steps.n;
  Array<double, 2> fchat("fchat"), fbhat("fbhat"), r("r"), fbinv("fbinv"), ftmp("ftmp"),
      fbsand("fbsand"), st_erpsi("st_erpsi"), g_fval("g_fval"), g_fval_t("g_fval'"),
      tempmatrix2("tempmatrix2"), paramatrix("paramatrix"), paratemp1("paratemp1");
  Array<double, 1> st_erbe1("st_erbe1"), st_erbe1s("st_erbe1s");
  fchat.allocate(ndm, ndm);
  fbhat.allocate(ndm, ndm);
  r.allocate(ndm, ndm);
  fbinv.allocate(ndm, ndm);
  ftmp.allocate(ndm, ndm);
  fbsand.allocate(ndm, ndm);
  st_erbe1.allocate(ndm);
  st_erbe1s.allocate(ndm);
  st_erpsi.allocate(n, n);
  g_fval.allocate(n, ndm);
  g_fval_t.allocate(ndm, n);
  tempmatrix2.allocate(ndm, n);
  paramatrix.allocate(ndm, ndm);
  paratemp1.allocate(ndm, ndm);

  steps.middle_term(fchat.view());
  steps.information(fbhat.view());
  if (var.diagnostics) say(FreeLine() << "test6");

  // The inversion overwrites r, so it gets a copy of the upper triangle and fbhat stays whole for
  // the diagnostic print.
  for (int ir = 1; ir <= ndm; ++ir)
    for (int ic = ir; ic <= ndm; ++ic) r(ir, ic) = fbhat(ir, ic);
  std::string stage;
  const int info = cholesky_inverse_upper(ndm, r, stage);
  if (info != 0)
    fail("the information matrix of the corrected fit is not positive definite (Cholesky " + stage +
         " stopped at order " + std::to_string(info) +
         "), so the corrected estimate has no standard errors");
  // Only the upper triangle of the inverse is read from r; it is mirrored because product reads
  // full matrices.
  for (int ir = 1; ir <= ndm; ++ir)
    for (int ic = ir; ic <= ndm; ++ic) {
      fbinv(ir, ic) = r(ir, ic);
      fbinv(ic, ir) = fbinv(ir, ic);
    }
  if (var.diagnostics) print_matrix("fbhat=", fbhat);

  for (int i = 1; i <= ndm; ++i) st_erbe1(i) = standard_error(fbinv(i, i), "classical", i);
  product(fbinv, fchat, ftmp);
  product(ftmp, fbinv, fbsand);
  for (int i = 1; i <= ndm; ++i) st_erbe1s(i) = standard_error(fbsand(i, i), "sandwich", i);

  steps.calibration_covariance(st_erpsi.view());
  if (var.diagnostics) print_matrix("st_erpsi=", st_erpsi);
  steps.score_derivative(g_fval.view());
  if (var.diagnostics) print_matrix("g_fval=", g_fval);

  // product has no transposed form, so G' is stored explicitly as ndm by n.
  for (int ic = 1; ic <= ndm; ++ic)
    for (int ir = 1; ir <= n; ++ir) g_fval_t(ic, ir) = g_fval(ir, ic);
  product(g_fval_t, st_erpsi, tempmatrix2);  // G' V
  product(tempmatrix2, g_fval, paramatrix);  // G' V G
  // paratemp1 takes the left product so that paramatrix can be an input here and the output of the
  // next call.
  product(fbinv, paramatrix, paratemp1);
  product(paratemp1, fbinv, paramatrix);  // A^-1 G' V G A^-1

  // This is the sandwich covariance without the calibration term, so its diagonal holds the
  // squares of st_errors1, not of st_errors.
  if (var.returns_covariance)
    for (int ic = 1; ic <= ndm; ++ic)
      for (int ir = 1; ir <= ndm; ++ir) covmatrix(ir, ic) = fbsand(ir, ic);
  Array<double, 1> se_classical("st_error");
  se_classical.allocate(ndm);
  // Variances are added before the root is taken: 0.09 and 0.07 give 0.4.
  for (int i = 1; i <= ndm; ++i) {
    se_classical(i) = standard_error(fbinv(i, i) + paramatrix(i, i), "classical corrected", i);
    st_error(i) = se_classical(i);
    st_errors(i) = standard_error(fbsand(i, i) + paramatrix(i, i), "sandwich corrected", i);
    st_errors1(i) = st_erbe1s(i);
  }
  // The printed values are the square roots taken above; the corrected sandwich errors go only to
  // the caller, in st_errors.
  print_vector("Classical variance=", st_erbe1);
  print_vector("Pure sandwich variance=", st_erbe1s);
  print_vector("non_sandwich variance + variability of estimator=", se_classical);
}

void zek_sderror(variable& v, const View<double, 1>& bval, const View<double, 1>& st_error,
                 const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
                 const View<double, 2>& covmatrix, cox_workspace& fit, const cox_variant& cox,
                 const variance_variant& var, const score_derivative_step& score_derivative) {
  const int ndm = cox_dimension(v, cox);
  // Calibration parameters per group: 2 exposures and 1 covariate give 2 * (2 + 1 + 1) = 8, so 3
  // groups make n = 24.
  const int npa = v.nex * (v.nex + v.ncov + 1);
  const int ngrp = v.ngrp;
  parascore_workspace ws;
  sandwich_steps steps;
  steps.ndm = ndm;
  steps.n = npa * ngrp;
  steps.middle_term = [&](const View<double, 2>& c) { score2zek(v, bval, c, cox, var); };
  steps.information = [&](const View<double, 2>& a) {
    zekhessian_cox_at_estimate(v, ndm, bval, a, ndm, cox, fit);
  };
  steps.calibration_covariance = [&](const View<double, 2>& cov) {
    parascore_grad(v, ngrp, cov, ws, var);
  };
  // Its rows must number the calibration parameters in the same order as the covariance above,
  // since product pairs the two by index alone.
  steps.score_derivative = score_derivative;
  sandwich_standard_errors(steps, st_error, st_errors, st_errors1, covmatrix, var);
}

}  // namespace zek
