#pragma once
// zek_new's calibration at the failure times: a main-study record gets calibrated exposures only
// when its age is a failure time at which its subject is still at risk and its surrogate is
// measured; every other record carries the missing code -100.0 in all its exposures, which leaves
// it out of the partial likelihood and of the robust middle term. No exposure summary follows:
// each record's exposure is used as read.
#include <vector>

#include "data_model/array.hpp"
#include "data_model/record_array.hpp"
#include "data_model/variable.hpp"
#include "calibration/calibrate.hpp"
#include "cox/partial_likelihood.hpp"

namespace zek::new_ {

// Whether the failure-time prediction calibrates record r of subject i, whose age is failure time
// j (0: none): its subject is still at risk then (i >= ry_main(j)) and its first surrogate is not
// the missing code. A record whose surrogate carries the code keeps the code as its calibrated
// value, so that it is out of the corrected fit as it is out of the uncorrected one, and a case
// whose last record it is counts in neither fit's events.
inline bool calibrated_at(const variable& v, int j, int i, int r) {
  return j != 0 && i >= v.ry_main(j) && !carries_missing_code(v.zs_depmain(i, r, 1));
}

// The failure-time prediction with coefficient array c into dest: dest created over the layout of
// age_main (nex columns) with every element -100.0; then every record r of subject i whose age
// equals failure time tf(j) exactly, when calibrated_at(v, j, i, r), gets dest(i, r, e) = the sum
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
  // Record r of subject i, at failure time j and reached by the prediction (calibrated_at): its
  // exposures from c into dest(i, r, 1..nex), the group of each holding group in turn.
  void predict(const variable& v, const Array<double, 3>& c, int j, int i, int r,
               RecordArray<double, 3>& dest) {
    predict_values(v, c, j, i, r, temp2_, [&](int e, double x) { dest(i, r, e) = x; });
  }
  // The same values handed to put(e, x), e = 1..nex for each holding group in turn (the last
  // group's are the record's), with room of the caller's for the record's design vector: so
  // predictions on several threads at once each take their own.
  template <class Put>
  void predict_values(const variable& v, const Array<double, 3>& c, int j, int i, int r,
                      std::vector<double>& design, Put&& put) const;
  // The groups holding failure time j: group(q) for q = first(j)..first(j + 1) - 1, ascending.
  int first(int j) const { return first_(j); }
  int group(int q) const { return list_(q); }

 private:
  Array<int, 1> first_{"holding_first"}, list_{"holding_groups"};
  std::vector<double> temp2_;
};

template <class Put>
void failure_time_predictor::predict_values(const variable& v, const Array<double, 3>& c, int j,
                                            int i, int r, std::vector<double>& design,
                                            Put&& put) const {
  const int nl = v.nex + v.ncov + 1;
  design.resize(static_cast<std::size_t>(nl));
  design.at(0) = 1.0;
  for (int e = 1; e <= v.nex; ++e) design.at(static_cast<std::size_t>(e)) = v.zs_depmain(i, r, e);
  for (int k = 1; k <= v.ncov; ++k)
    design.at(static_cast<std::size_t>(v.nex + k)) = v.covar_main(i, r, k);
  for (int q = first_(j); q < first_(j + 1); ++q) {
    const int k = list_(q);
    for (int e = 1; e <= v.nex; ++e)
      put(e, calibrated_value(
                 nl, [&](int l) { return c(k, l, e); },
                 [&](int l) { return design.at(static_cast<std::size_t>(l - 1)); }));
  }
}

// The second phase of zek_new's calibration: zshat_depmain from acom. Needs the first subjects at
// risk (ry_main over all nmain subjects), the risk-set groups and their fitted error models, as the
// shared calibration functions leave them.
void calibrate_at_failure_times(variable& v);

}  // namespace zek::new_
