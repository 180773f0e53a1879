#pragma once
// The corrected score as a function of the calibration parameters, evaluated incrementally for
// the many evaluations of one score derivative by forward differences, where calibration happens
// at the failure times only (each calibrated record at a failure time that one or a few groups'
// windows hold). The first evaluation installs every calibrated exposure and the covariates as
// the Cox input and keeps the risk sums of every failure time (propagated::incremental_gradient);
// each later one installs again only the exposures of the groups whose parameters differ from the
// last evaluation's, and the score takes anew only the risk sums those reach. The score reads the
// object's own copy of the Cox input, so a Cox input changed by others between evaluations is not
// seen; zs_common holds the last evaluation's exposures.
//
// What differs between the programs (how the exposures are predicted, which parameters are read,
// what a later evaluation finds moved) is the derived class's: the three steps below.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "analysis/array.hpp"
#include "analysis/error.hpp"
#include "analysis/variable.hpp"
#include "cox/cox_input.hpp"
#include "cox/cox_variant.hpp"
#include "cox/partial_likelihood.hpp"
#include "cox/propagated_likelihood.hpp"

namespace zek {

// R: the rank of the parameter array, whose first index is the group.
template <int R>
class incremental_recalibrated_score_base {
 public:
  using parameters = Array<double, R>;
  virtual ~incremental_recalibrated_score_base() = default;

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

  variable& v_;
  cox_variant var_;
  Array<double, 1> bval_{"bval"};
  std::optional<propagated::incremental_gradient> score_;

 private:
  const char* what_;
  parameters last_;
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

}  // namespace zek
