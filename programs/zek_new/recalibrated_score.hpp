#pragma once
// zek_new's corrected score as a function of the calibration coefficients, for the derivative of
// the score in them by forward differences (the generic gzekscore_para of the variance).
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"
#include "cox/propagated_likelihood.hpp"
#include "programs/zek_new/failure_time_calibration.hpp"
#include "variance/incremental_recalibrated_score.hpp"
#include "variance/score_derivative.hpp"

namespace zek::new_ {

// Minus the score at bval, fval(1..nex+ncovm), once the records at the failure times are
// recalibrated with the coefficients a (ng by nex+ncov+1 by nex, the layout of acom, ng >= ngrp)
// by the failure-time prediction, every other record carrying -100.0. The recalibrated exposures
// become the Cox input (zs_common) and covar_main is copied into covar_common; the score comes from
// the derivative-propagating chain (ctx: the run's context, var: the program's cox variant). At
// a = acom, zs_common equals zshat_depmain to the bit and fval is minus the corrected fit's score.
// fval depends only on bval, a and the run's fixed data; a and bval are not changed. The columns
// are taken about `centre` when it is given (one centre for the evaluations of a derivative), else
// about the centre of the recalibrated input.
//
// Needs the calibration (ry_main, ngrp, age_low, age_up) and the tie groups and failure times.
void scorezek_para(variable& v, propagated::context& ctx, int ng, const View<double, 1>& bval,
                   const Array<double, 3>& a, const View<double, 1>& fval, const cox_variant& var,
                   const Array<double, 1>* centre = nullptr);

// scorezek_para at the coefficients it is handed, with ng their first extent: the score that
// gzekscore_para(ngrp, nex + ncovm, a, directions, score, g_fval) differentiates, every
// evaluation about the centre of the first (as incremental_recalibrated_score keeps it). v, ctx
// and the storage of bval must outlive it.
calibrated_score recalibrated_score(variable& v, propagated::context& ctx,
                                    const View<double, 1>& bval, const cox_variant& var);

// scorezek_para for the many evaluations of one score derivative, with the bits of scorezek_para
// at every evaluation (incremental_recalibrated_score_base). A recalibration with one coefficient
// moved changes only the records at the failure times its group's window holds: each later
// evaluation predicts again the records of the failure times held by a group whose coefficients
// differ from the last evaluation's.
class incremental_recalibrated_score final : public incremental_recalibrated_score_base<3> {
 public:
  incremental_recalibrated_score(variable& v, const View<double, 1>& bval, const cox_variant& var);
  // As scorezek_para(v, ctx, ng, bval, a, fval, var) with ng the first extent of a.
  void operator()(const Array<double, 3>& a, const View<double, 1>& fval);

 private:
  void install_all(const Array<double, 3>& a) override;
  void prepare_updates(const Array<double, 3>& a) override;
  void reinstall_changed(const Array<double, 3>& a, const Array<double, 3>& last) override;
  void predict_group(const Array<double, 3>& a, const Array<double, 3>& last, int k,
                     std::vector<double>& design,
                     const std::function<void(int place, int e, double x)>& changed) const override;
  // Whether group k's window holds failure time j.
  bool held_by(int j, int k) const;

  std::optional<failure_time_predictor> predictor_;
  // The records the prediction reaches, by failure time: at rec_first_(j)..rec_first_(j+1)-1,
  // subject, record and place in the score.
  Array<int, 1> rec_first_{"reached_first"}, rec_subject_{"reached_subject"},
      rec_record_{"reached_record"}, rec_place_{"reached_place"};
  Array<std::uint8_t, 1> changed_{"group_changed"};
};

// G: the derivative of minus the score at bval in every calibration coefficient at acom, by the
// family's forward differences along `directions` (the run's: error_model_directions) over
// incremental_recalibrated_score; its evaluations after the first in order or as branches of the
// first on the run's threads, the same bits either way. The Cox input is left as the last
// evaluation installed it.
void score_derivative(variable& v, const View<double, 1>& bval, const View<double, 2>& g_fval,
                      const cox_variant& var, const difference_directions& directions,
                      derivative_evaluations how = derivative_evaluations::branches);

}  // namespace zek::new_
