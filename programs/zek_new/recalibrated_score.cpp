#include "programs/zek_new/recalibrated_score.hpp"

#include <string>

#include "cox/partial_likelihood.hpp"
#include "programs/zek_new/failure_time_calibration.hpp"

namespace zek::new_ {

void scorezek_para(variable& v, propagated::context& ctx, int ng, const View<double, 1>& bval,
                   const Array<double, 3>& a, const View<double, 1>& fval, const cox_variant& var) {
  if (ng < v.ngrp || a.extent(0) < ng)
    fail("recalibrated score: coefficients of " + std::to_string(ng) + " groups (" +
         std::to_string(a.extent(0)) + " held) for " + std::to_string(v.ngrp) +
         " risk-set groups");
  // Straight into the Cox input: the prediction sets every element of it, as a copy of a scratch
  // array would.
  failure_time_prediction(v, a, v.zs_common);
  v.covar_common.copy_from(v.covar_main);
  propagated::zekgradient_cox(v, ctx, cox_dimension(v, var), bval, fval, var, nullptr);
}

calibrated_score recalibrated_score(variable& v, propagated::context& ctx,
                                    const View<double, 1>& bval, const cox_variant& var) {
  return [&v, &ctx, bval, var](const Array<double, 3>& a, const View<double, 1>& fval) {
    scorezek_para(v, ctx, static_cast<int>(a.extent(0)), bval, a, fval, var);
  };
}

}  // namespace zek::new_
