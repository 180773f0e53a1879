#pragma once
// How the programs of the family differ in the variance of the corrected estimate. Every routine
// of variance/ takes one of these, with no default, next to the Cox variant of the program's fits,
// so that a program's form of a routine is chosen by a value that its profile sets once, never by
// a copy of the routine.
namespace zek {

struct variance_variant {
  // Diagnostic lines of the variance step: the middle term's records, "test6", "fbhat=",
  // "st_erpsi=" and "g_fval=" (zek_abmon only; every program writes the three result lines).
  bool diagnostics = false;
  // The sandwich covariance goes back to the caller (zek_abmon only).
  bool returns_covariance = false;

  // Each validation observation's estimating function enters the covariance at the coefficients
  // refitted without it (every program but zek_new, which takes it at the group's own fit).
  bool leave_one_out = true;
  // The derivative arrays of the regressor vector and the surrogates, which never depend on the
  // coefficients, are cleared on every call of the estimating function (zek_new: once, when they
  // are first allocated). Either way the results are the same.
  bool clear_constant_derivatives_each_call = true;
};

}  // namespace zek
