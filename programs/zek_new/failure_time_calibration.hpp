#pragma once
// zek_new's calibration at the failure times: a main-study record gets calibrated exposures only
// when its age is a failure time at which its subject is still at risk; every other record carries
// the missing code -100.0 in all its exposures, which leaves it out of the partial likelihood and
// of the robust middle term. No exposure summary follows: each record's exposure is used as read.
#include "analysis/array.hpp"
#include "analysis/record_array.hpp"
#include "analysis/variable.hpp"

namespace zek::new_ {

// The failure-time prediction with coefficient array c into dest: dest created over the layout of
// age_main (nex columns) with every element -100.0; then every record r of subject i whose age
// equals failure time tf(j) exactly, with i at or after ry_main(j), gets dest(i, r, e) = the sum
// over l = 1..nex+ncov+1, from 0.0 in ascending l, of c(k, l, e) w(l), w = (1.0, zs_depmain(i,
// r, 1..nex), covar_main(i, r, 1..ncov)), for the group k whose window age_low(k)..age_up(k) holds
// tf(j) (were several to hold it, the last). c has the layout of acom, its first extent at least
// ngrp. The calibration and the recalibration of the variance both take their exposures from here,
// so that at c = acom the two agree to the bit.
//
// Reads nmain, nex, ncov, j_main, age_main, zs_depmain, covar_main, nfa, tf, ry_main, ngrp,
// age_low, age_up; writes only dest (zshat_depmain or the Cox input). A calibrated value that is
// not a finite number stops the run.
void failure_time_prediction(const variable& v, const Array<double, 3>& c,
                             RecordArray<double, 3>& dest);

// The prediction record by record, for the prediction above and for a recalibration that
// predicts only the records a changed coefficient reaches: the groups whose windows hold each
// failure time, and the design vector of the record in hand. Built from ngrp, age_low, age_up and
// the failure times of v as they stand.
class failure_time_predictor {
 public:
  explicit failure_time_predictor(const variable& v);
  // Record r of subject i, at failure time j and reached by the prediction (i >= ry_main(j)): its
  // exposures from c into dest(i, r, 1..nex), the group of each holding group in turn.
  void predict(const variable& v, const Array<double, 3>& c, int j, int i, int r,
               RecordArray<double, 3>& dest);
  // The groups holding failure time j: group(q) for q = first(j)..first(j + 1) - 1, ascending.
  int first(int j) const { return first_(j); }
  int group(int q) const { return list_(q); }

 private:
  Array<int, 1> first_{"holding_first"}, list_{"holding_groups"};
  Array<double, 1> temp2_{"temp2"};
};

// The second phase of zek_new's calibration: zshat_depmain from acom. Needs the first subjects at
// risk (ry_main over all nmain subjects), the risk-set groups and their fitted error models, as the
// shared calibration functions leave them.
void calibrate_at_failure_times(variable& v);

}  // namespace zek::new_
