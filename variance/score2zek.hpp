#pragma once
// The robust middle term of the sandwich variance of the corrected Cox coefficients: the sum over
// the subjects of the corrected fit of W W', W a subject's score residual on the calibrated
// exposures. A case's residual is its covariate vector at its failure time minus the risk-set mean
// there, minus its compensator; a censored subject's is minus its compensator. The compensator
// sums, over the failure times up to the subject's exit at which it has a record, its relative
// risk times its covariate vector minus the risk-set mean, over nmain times the risk-set sum.
#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"
#include "variance/variance_variant.hpp"

namespace zek {

// Floor of the risk-set sum S0 wherever it divides.
inline constexpr double kMiddleTermFloor = 1.0e-8;

// fval (nd by nd, nd the Cox dimension) receives C at the coefficients bval; reads the calibrated
// exposures zshat_depmain, covar_main, the tie groups, the failure times and ry_main. A record is
// at risk at failure time j when its age equals tf(j), its subject is not before ry_main(j) and
// its first calibrated exposure is not -100.0; of several such records of a subject the last one
// counts. As in the partial likelihood, a case whose last record carries the code is left out of
// its failure time's events with that record: it is no case, and its residual is minus its
// compensator, as a censored subject's; a failure time left without an event adds no compensator.
// Each subject's records at failure times are found once, so the cost is O(records x nd + subjects
// x nd^2), and every sum takes the terms of the defining loops over failure times and subjects in
// their order: the result is bit-identical to them.
//
// The subjects' records at failure times and their compensators are found on the run's threads
// (v.nthreads) when there are at least `subjects_per_thread` subjects for each: each subject's by
// one thread, the records gathered in subject order in rounds of a part of subjects per thread.
inline constexpr int kMiddleTermSubjectsPerThread = 8192;
void score2zek(const variable& v, const View<double, 1>& bval, const View<double, 2>& fval,
               const cox_variant& cox, const variance_variant& var,
               int subjects_per_thread = kMiddleTermSubjectsPerThread);

}  // namespace zek
