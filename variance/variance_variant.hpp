#pragma once
// How the programs of the family differ in the variance of the corrected estimate. Every routine
// of variance/ takes one of these (zek_abmon's by default), so that a program's form of a routine
// is chosen by a value, never by a copy of the routine.
#include "cox/cox_variant.hpp"

namespace zek {

struct variance_variant {
  // The program's Cox routines: which subjects the fits run over, where the Cox covariates stand,
  // and whether the score and information echo their "Gradient=" and "hessian=" lines.
  cox_variant cox{};

  // Diagnostic lines of the variance step: the middle term's records, "test6", "fbhat=",
  // "st_erpsi=" and "g_fval=" (zek_abmon only; every program writes the three result lines).
  bool diagnostics = true;
  // The sandwich covariance goes back to the caller (zek_abmon only).
  bool returns_covariance = true;

  // Each validation observation's estimating function enters the covariance at the coefficients
  // refitted without it (every program but zek_new, which takes it at the group's own fit).
  bool leave_one_out = true;
  // The derivative arrays of the regressor vector and the surrogates, which never depend on the
  // coefficients, are cleared on every call of the estimating function (zek_new: once, when they
  // are first allocated). Either way the results are the same.
  bool clear_constant_derivatives_each_call = true;
};

// zek_abmon's behaviour, the default of every routine.
inline const variance_variant& abmon_variance() {
  static const variance_variant v{};
  return v;
}

}  // namespace zek
