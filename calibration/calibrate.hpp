#pragma once
// Calibrated exposures of the main study: each record's surrogate exposures and error-model
// covariates put through the error model of the risk-set group its age falls in, at a given array
// of calibration coefficients. The corrected fit takes them at the fitted coefficients; the
// variance recalibrates at perturbed ones through the same functions, so that at the fitted
// coefficients it reproduces the corrected fit's exposures to the bit.
#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "calibration/group_lookup.hpp"

namespace zek {

// Where the calibration finds the records of a study: the subjects 1..nsubjects with nrec(i)
// records each, their ages, the nex values the error model takes as surrogates, the covariates
// (columns 1..ncov are the error model's), and two flags: records that are not calibrated and
// stay 0.0 (missing(i, j) != 0), and records that keep their surrogate values in place of
// calibrated ones (calibration_flag(i, j) < 1); without a flag every record is calibrated.
struct record_source {
  int nsubjects = 0;
  const Array<int, 1>* nrec = nullptr;
  const RecordArray<double, 2>* age = nullptr;
  const RecordArray<double, 3>* surrogate = nullptr;
  const RecordArray<double, 3>* covar = nullptr;
  const RecordArray<int, 2>* missing = nullptr;
  const RecordArray<int, 2>* calibration_flag = nullptr;
};

// Every record of every main-study subject as read, each calibrated from its own surrogates, or,
// where `calibration_flag` is given, only those whose flag is 1 or more.
record_source main_study_records(const variable& v, const RecordArray<int, 2>* calibration_flag);

// The calibrated value of one exposure of a record: the sum over l = 1..nex+ncov+1, in ascending l
// from 0.0, of coef(l) * w(l), with w = (1, surrogates, covariates 1..ncov) the record's regressors
// and coef the exposure's column of coefficients in the record's group; checked to be finite. The
// one expression of every calibration, whether of all records at once or of single records.
template <class Coef, class W>
inline double calibrated_value(int nl, const Coef& coef, const W& w) {
  double s = 0.0;
  for (int l = 1; l <= nl; ++l) s += coef(l) * w(l);
  return checked(s, "the calibrated exposure of a main-study record");
}

// Creates po over the layout of the records' ages (nex columns, 0.0 throughout), then
// po(i, j, e) = sum over l = 1..nex+ncov+1, in ascending l, of
// a(k, l, e) * w(l) for every calibrated record, w = (1, surrogates, covariates 1..ncov) and k its
// group. a has the layout of acom (its first extent at least ngrp): a(k, 1, e) the intercept of
// exposure e in group k, a(k, 1 + m, e) the coefficient of surrogate m, a(k, 1 + nex + c, e) that
// of covariate c.
void calibrate_records(const variable& v, const group_lookup& groups, const Array<double, 3>& a,
                       const record_source& records, RecordArray<double, 3>& po);

// The calibrated exposures of the programs that summarise them cumulatively: every record
// calibrated into po (as calibrate_records), then the cumulative summary of po (the total when
// istype is 3, else the average) into out, created like po (0.0 beyond each subject's records).
void calibrated_cumulative_exposures(const variable& v, const group_lookup& groups,
                                     const Array<double, 3>& a, const record_source& records,
                                     RecordArray<double, 3>& po, RecordArray<double, 3>& out);

}  // namespace zek
