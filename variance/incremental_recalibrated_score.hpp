#pragma once
// The corrected score as a function of the calibration parameters, evaluated incrementally for
// the many evaluations of one score derivative by forward differences, where calibration happens
// at the failure times only (each calibrated record at a failure time that one or a few groups'
// windows hold). The first evaluation installs every calibrated exposure and the covariates as
// the Cox input and keeps the risk sums of every failure time (propagated::incremental_gradient);
// each later one installs again only the exposures of the groups whose parameters differ from the
// last evaluation's, and the score takes anew only the risk sums those reach. The score reads the
// object's own copy of the Cox input, so a Cox input changed by others between evaluations is not
// seen; zs_common holds the last evaluation's exposures. An evaluation whose parameters differ
// from the last one's in one group's alone may also be taken as a branch of it, beside the state,
// which it leaves as it is: many at once, one on each worker.
//
// What differs between the programs (how the exposures are predicted, which parameters are read,
// what a later evaluation finds moved) is the derived class's: the steps below.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data_model/array.hpp"
#include "data_model/error.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_input.hpp"
#include "cox/cox_variant.hpp"
#include "cox/incremental_gradient.hpp"
#include "cox/partial_likelihood.hpp"
#include "cox/propagated_likelihood.hpp"

namespace zek {

// R: the rank of the parameter array, whose first index is the group.
template <int R>
class incremental_recalibrated_score_base {
 public:
  using parameters = Array<double, R>;
  virtual ~incremental_recalibrated_score_base() = default;

  // Evaluations beside the last one, which they leave as it is, on `workers` workers at once
  // (each with its index 0..workers - 1): called before any of them.
  void prepare_branches(int workers);
  // Minus the score at p, which differs from the last evaluation's parameters in group k's alone,
  // into fval, on worker w: the bits an evaluation at p gives. False when it cannot tell (there was
  // no evaluation, or it did not finish); an evaluation at p then names what went wrong.
  bool evaluate_branch(int w, const parameters& p, int k, const View<double, 1>& fval);
  // The centre the evaluations take the columns about: that of the first evaluation's input (not
  // before it).
  const Array<double, 1>& centre() const {
    if (!score_) fail("recalibrated score: no evaluation has taken a centre yet");
    return score_->centre();
  }

 protected:
  // One object per score derivative, at the Cox coefficients bval (the first cox_dimension(v,
  // var) values are copied); v must outlive it. `what` names the parameters in messages, and
  // `last_name` the copy kept of the last evaluation's.
  incremental_recalibrated_score_base(variable& v, const View<double, 1>& bval,
                                      const cox_variant& var, const char* what,
                                      const char* last_name);

  // Minus the score at the parameters p, into fval (the model dimension of values). A p of
  // another shape than the first evaluation's stops the run.
  void evaluate(const parameters& p, const View<double, 1>& fval);

  // The first evaluation's calibrated exposures at p, all of them, into zs_common.
  virtual void install_all(const parameters& p) = 0;
  // Once the first evaluation's score exists: what the later evaluations need of it.
  virtual void prepare_updates(const parameters& p) { (void)p; }
  // The exposures of the groups whose parameters in p differ in any bit read from those in
  // last, into zs_common and score_.
  virtual void reinstall_changed(const parameters& p, const parameters& last) = 0;
  // The exposures the prediction at p gives the records that group k's parameters reach, where
  // they differ from those of `last` (the last evaluation's), each to changed(place, e, x) with the
  // record's place in the score (0 for a record the score does not hold): what
  // reinstall_changed(p, last) would install, computed beside the state. scratch is the worker's.
  virtual void predict_group(
      const parameters& p, const parameters& last, int k, std::vector<double>& scratch,
      const std::function<void(int place, int e, double x)>& changed) const = 0;

  variable& v_;
  cox_variant var_;
  Array<double, 1> bval_{"bval"};
  std::optional<propagated::incremental_gradient> score_;

 private:
  struct room {
    std::optional<propagated::incremental_gradient::branch> branch;
    std::vector<double> scratch;
  };
  const char* what_;
  parameters last_;
  std::vector<room> rooms_;
};

template <int R>
incremental_recalibrated_score_base<R>::incremental_recalibrated_score_base(
    variable& v, const View<double, 1>& bval, const cox_variant& var, const char* what,
    const char* last_name)
    : v_(v), var_(var), what_(what), last_(last_name) {
  const int m = cox_dimension(v, var);
  if (bval.size() < m)
    fail("recalibrated score: " + std::to_string(bval.size()) + " coefficients for a model of " +
         std::to_string(m));
  bval_.allocate(m);
  for (int l = 1; l <= m; ++l) bval_(l) = bval(l);
}

template <int R>
void incremental_recalibrated_score_base<R>::evaluate(const parameters& p,
                                                      const View<double, 1>& fval) {
  // Every branch is of the state this evaluation replaces.
  for (room& r : rooms_) r.branch.reset();
  if (!score_) {
    install_all(p);
    load_cox_covariates(v_);
    score_.emplace(v_, bval_.view(), var_);
    [&]<std::size_t... d>(std::index_sequence<d...>) {
      last_.allocate(p.extent(static_cast<int>(d))...);
    }
    (std::make_index_sequence<R>{});
    last_.copy_from(p);
    prepare_updates(p);
  } else {
    if (!p.shape().same_as(last_.shape()))
      fail(std::string("recalibrated score: the ") + what_ + " changed shape between evaluations");
    reinstall_changed(p, last_);
    last_.copy_from(p);
  }
  score_->gradient(v_, fval);
}

template <int R>
void incremental_recalibrated_score_base<R>::prepare_branches(int workers) {
  rooms_.clear();
  rooms_.resize(static_cast<std::size_t>(std::max(workers, 1)));
}

template <int R>
bool incremental_recalibrated_score_base<R>::evaluate_branch(int w, const parameters& p, int k,
                                                             const View<double, 1>& fval) {
  if (!score_) return false;
  if (!p.shape().same_as(last_.shape()))
    fail(std::string("recalibrated score: the ") + what_ + " changed shape between evaluations");
  // Group k's parameters alone may differ from the last evaluation's: the first index, the group,
  // runs fastest in the storage of both, whose shapes are the same (checked above).
  const std::int64_t groups = p.extent(0);
  for (std::int64_t q = 0; q < p.size(); ++q)
    if (q % groups + 1 != k &&
        std::bit_cast<std::uint64_t>(p.data()[q]) != std::bit_cast<std::uint64_t>(last_.data()[q]))
      fail(std::string("recalibrated score: a branch's ") + what_ +
           " differ from the last evaluation's beyond those of group " + std::to_string(k));
  room& r = rooms_.at(static_cast<std::size_t>(w));
  if (!r.branch) r.branch.emplace(*score_, v_);
  propagated::incremental_gradient::branch& b = *r.branch;
  b.drop();  // what a prediction that stopped part way left
  predict_group(p, last_, k, r.scratch, [&](int place, int e, double x) {
    if (place != 0) b.set_exposure(place, e, x);
  });
  return score_->gradient(b, fval);
}

}  // namespace zek
