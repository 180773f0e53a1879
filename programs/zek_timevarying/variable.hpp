#pragma once
// zek_timevarying's data model: the family's `variable` and the members that only this program
// has (the within-person covariance structure, the five moments of every risk-set group, the
// first exposure's gathered observations). The shared routines take the base; this program's
// routines take the whole.
//
// The program has one covariate count, `ncov`, for the error model and the Cox model alike: the
// covariates are columns 1..ncov of covar_main, covar_val and covar_common, and the Cox dimension
// is nex + ncov.
#include "analysis/variable.hpp"

namespace zek::timevarying {

struct variable : zek::variable {
  // Run parameter 9: 2 gives the true exposure at one occasion a covariance with the surrogates at
  // the subject's other occasions (slp = 1.0); any other value none (slp = 0.0).
  int ismodel = 0;

  // Within-person covariance structure: the surrogates of one subject at occasions d records
  // apart are correlated icc^(d^tau); tau = 0 compound symmetry, tau = 1 first-order
  // autoregressive, any other tau damped exponential.
  double icc = 0.0, tau = 0.0;
  // Factor of the covariance between the true exposure at one occasion and the surrogate at
  // another: 1.0 when ismodel = 2, else 0.0.
  double slp = 0.0;
  // 1 once the variance step has taken the covariance of the moments; only the score's release
  // of its work storage reads it.
  int idbgstop = 0;

  // Validation read buffers: reference and surrogate values of each file record (valobs, nex),
  // scaled in place by the exposure units.
  Array<double, 2> dtcalc_valtmp{"dtcalc_valtmp"}, ffqcalc_valtmp{"ffqcalc_valtmp"};

  // Tie groups: exit time of tie group t (nmain); first and last subject of the tie group of
  // failure time m (nageobs, 2); a per-subject 0 (nmain). Nothing reads them.
  Array<double, 1> ageobs{"ageobs"};
  Array<int, 2> fsub{"fsub"};
  Array<int, 1> fnum{"fnum"};

  // Gathered observations of exposure 1 (valobs, nageobs): surrogate xcom(o, g) = xxcom(o, g, 1),
  // reference ycom(o, g) = yycom(o, g, 1); cntcom a copy of count4 taken when the gathering ends.
  Array<double, 2> xcom{"xcom"}, ycom{"ycom"};
  Array<int, 1> cntcom{"cntcom"};

  // The five moments of exposure 1 over each group's observations (nageobs), divisor n: the
  // calibration parameters.
  Array<double, 1> meanx{"meanx"}, meany{"meany"}, varx{"varx"}, vary{"vary"}, covxy{"covxy"};

  // acom_set(g) = 1 when acom(g, ., .) holds the group's error-model fit; 0 when that fit is
  // singular, which the report shows as not available (the fit feeds only the report, and the
  // run goes on). rsquare_set(g, .) of the base is then 0 as well.
  Array<int, 1> acom_set{"acom_set"};
};

// Sizes the members above from the counts of the run (every element zero); the base's arrays are
// the set-up's to size. Counts of 0 or below give empty arrays.
void allocate_program_arrays(variable& v);
// Releases them, in the order of allocation.
void release_program_arrays(variable& v);

}  // namespace zek::timevarying
