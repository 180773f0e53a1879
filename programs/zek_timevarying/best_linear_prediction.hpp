#pragma once
// The calibrated exposure of zek_timevarying: at a record whose age is a failure time, of a
// subject at risk then, the mean over the subject's occasions 1..m up to that record of the best
// linear predictions of the true exposure 1 from the surrogates z_1..z_m, under the within-person
// covariance varx R (surrogates) and covxy I + slp varx (R - I) (true exposure with surrogates).
//
// The predictions' coefficient matrix is slp I + kappa R^-1 with kappa = (covxy - slp varx) /
// varx, so the mean of the m predictions is
//   meany + (slp (Z_m - m meanx) + kappa (A_m - meanx P_m)) / m,
// with Z_m the sum of z_1..z_m and A_m, P_m the quadratic forms of within_person.hpp. Everything
// but the group's moments is fixed by the data: failure_time_predictor finds it once, and
// installing predictions at any moments is one pass over the calibrated records. The calibration
// and the recalibration both install through it, so the two agree to the bit;
// mean_prediction_direct is the dense solve that defines the value, which this agrees with to
// rounding.
#include <cstdint>
#include <functional>

#include "data_model/array.hpp"
#include "data_model/memory.hpp"
#include "programs/zek_timevarying/variable.hpp"

namespace zek::timevarying {

class calibration_points;

// The moments of a group that the prediction reads (the variance of the references is not among
// them).
struct prediction_moments {
  double meanx = 0.0, meany = 0.0, varx = 0.0, covxy = 0.0;
};

// What a calibrated record's prediction takes from its subject's history: its occasion m, Z_m,
// A_m and P_m.
struct occasion_terms {
  int m = 0;
  double sum_z = 0.0, history = 0.0, ones = 0.0;
};

// A group's moments made ready for its records: kappa formed once. A surrogate variance that is
// not positive leaves no positive definite covariance matrix: the run stops with a message that
// names the group (`group`, for the message only).
struct group_prediction {
  double meanx = 0.0, meany = 0.0, slp = 0.0, kappa = 0.0;
};
group_prediction prepare_group(const prediction_moments& mom, double slp, int group);

// The mean of the m predictions of one record.
double mean_prediction(const occasion_terms& t, const group_prediction& gp);

// The definition: the m by m covariance blocks built element by element (two pow calls per
// weight), the surrogates' block inverted by Cholesky factorisation and inversion, the prediction
// coefficients maty matxinv, each prediction (meany - sum_l' B(l, l') meanx) + sum_l' B(l, l')
// z_l', and their sum divided by m; every sum from 0.0 in ascending index. A weight that is not a
// real number, or a block that is not positive definite, stops the run.
double mean_prediction_direct(const View<double, 1>& z, int m, const prediction_moments& mom,
                              double icc, double tau, double slp);

// Stops the run, before anything is computed, when the predictions' work space cannot be held
// (require_memory, with the limits from `ask`): the within-person solver over the longest history
// a calibrated record can have, the most records of one main-study subject, at most nageobs. Under
// the damped exponential structure that is a triangular factor, its size growing with the square
// of that history. Reads nmain, j_main, sub_id_main, nageobs, icc and tau.
void require_prediction_memory(const variable& v, const std::function<memory_limits()>& ask);

// The records that the calibration predicts at, each with its group and occasion_terms.
class failure_time_predictor {
 public:
  // Reads nfa, tf, ngrp, age_low, age_up, ry_main, nmain, j_main, age_main, the first exposure of
  // zs_depmain (per-record surrogates), sub_id_main, nageobs, icc and tau. A record is calibrated
  // when its age equals a failure time k exactly, its subject is one of ry_main(k)..nmain, and a
  // group's window holds tf(k) (the last such group in ascending order). Stops the run when a
  // calibrated record has more than nageobs occasions, or when the structure is not positive
  // definite or its weights are not real numbers for the occasions the records need.
  explicit failure_time_predictor(const variable& v);

  // out, created over the layout of age_main with nex columns: -100.0 everywhere but the
  // calibrated records, which receive the
  // mean of their predictions under the moments par(g, 1) meanx, (g, 2) meany, (g, 3) varx,
  // (g, 5) covxy of their group g in exposure 1 and 0.0 in exposures 2..nex. par(g, 4) is never
  // read; par needs rows 1..ngrp.
  void install(const Array<double, 2>& par, double slp, RecordArray<double, 3>& out) const;

  // Installs again only the records of group g, under its moments par(g, .), with the bits
  // install() gives them, and hands each record (subject s, occasion m) to `installed`; the records
  // of the other groups keep what out holds. For the evaluations of a score derivative, where one
  // group's moments move at a time.
  void reinstall_group(const Array<double, 2>& par, double slp, int g, RecordArray<double, 3>& out,
                       const std::function<void(int s, int m)>& installed) const;
  // The same values of group g's records, each handed to predicted(s, m, x) and stored nowhere.
  void predict_group(const Array<double, 2>& par, double slp, int g,
                     const std::function<void(int s, int m, double x)>& predicted) const;

  std::int64_t records() const { return subject_.size(); }

 private:
  // How many records are calibrated, and the longest history any of them needs; each group's
  // count of them, in group_first_(g) for now.
  struct record_count {
    std::int64_t records = 0;
    int longest = 0;
  };
  record_count count_records(const variable& v, const calibration_points& points);
  // Each calibrated record's terms at its group's next place, cursor(g).
  void solve_histories(const variable& v, const calibration_points& points, int longest,
                       Array<std::int64_t, 1>& cursor);
  // The occasion terms of the calibrated record at place q.
  occasion_terms terms(std::int64_t q) const;
  // The mean prediction of the calibrated record at place q under its group's prepared moments.
  double predicted(std::int64_t q, const group_prediction& gp) const;

  int ngrp_ = 0, nex_ = 0;
  record_layout_ptr layout_;  // of the main study's records
  // The calibrated records group by group, each group's in record order at places
  // group_first_(g)..group_first_(g + 1) - 1, so that a group's predictions read its records side
  // by side: subject, occasion and occasion terms, and the record's number in record order (for
  // the record an error names).
  Array<std::int64_t, 1> group_first_{"group_first_record"};
  Array<int, 1> subject_{"calibrated_subject"}, occasion_{"calibrated_occasion"},
      record_{"calibrated_record"};
  Array<double, 1> sum_z_{"calibrated_sum_z"}, history_{"calibrated_history"},
      ones_{"calibrated_ones"};
};

}  // namespace zek::timevarying
