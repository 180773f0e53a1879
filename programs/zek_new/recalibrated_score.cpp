#include "programs/zek_new/recalibrated_score.hpp"

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "data_model/bucket_offsets.hpp"
#include "cox/column_centre.hpp"
#include "cox/cox_input.hpp"
#include "cox/failure_time_index.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_new/failure_time_calibration.hpp"
#include "variance/score_branches.hpp"
#include "variance/score_derivative.hpp"

namespace zek::new_ {

namespace {

// How many records ahead a group's prediction asks for the values it will read.
constexpr int kPredictAhead = 16;

}  // namespace

void scorezek_para(variable& v, propagated::context& ctx, int ng, const View<double, 1>& bval,
                   const Array<double, 3>& a, const View<double, 1>& fval, const cox_variant& var,
                   const Array<double, 1>* centre) {
  if (ng < v.ngrp || a.extent(0) < ng)
    fail("recalibrated score: coefficients of " + std::to_string(ng) + " groups (" +
         std::to_string(a.extent(0)) + " held) for " + std::to_string(v.ngrp) + " risk-set groups");
  // Straight into the Cox input: the prediction sets every element of it, as a copy of a scratch
  // array would.
  failure_time_prediction(v, a, v.zs_common);
  load_cox_covariates(v);
  if (!centre) {
    propagated::zekgradient_cox(v, ctx, cox_dimension(v, var), bval, fval, var, nullptr);
    return;
  }
  // The input's records about the centre given: a table built about it has the bits of a walk.
  const propagated::risk_table about(v, cox_subjects(v, var), var, centre);
  propagated::zekgradient_cox(v, ctx, cox_dimension(v, var), bval, fval, var, &about);
}

calibrated_score recalibrated_score(variable& v, propagated::context& ctx,
                                    const View<double, 1>& bval, const cox_variant& var) {
  // The first evaluation's centre, kept by every copy of the score.
  auto first = std::make_shared<std::optional<Array<double, 1>>>();
  return [&v, &ctx, bval, var, first](const Array<double, 3>& a, const View<double, 1>& fval) {
    scorezek_para(v, ctx, static_cast<int>(a.extent(0)), bval, a, fval, var,
                  *first ? &**first : nullptr);
    if (!*first) first->emplace(cox_input_centre(v, var));
  };
}

incremental_recalibrated_score::incremental_recalibrated_score(variable& v,
                                                               const View<double, 1>& bval,
                                                               const cox_variant& var)
    : incremental_recalibrated_score_base(v, bval, var, "coefficients", "last_coefficients") {}

void incremental_recalibrated_score::operator()(const Array<double, 3>& a,
                                                const View<double, 1>& fval) {
  const int ng = static_cast<int>(a.extent(0));
  if (ng < v_.ngrp)
    fail("recalibrated score: coefficients of " + std::to_string(ng) + " groups for " +
         std::to_string(v_.ngrp) + " risk-set groups");
  evaluate(a, fval);
}

void incremental_recalibrated_score::install_all(const Array<double, 3>& a) {
  failure_time_prediction(v_, a, v_.zs_common);
}

void incremental_recalibrated_score::prepare_updates(const Array<double, 3>& a) {
  variable& v = v_;
  predictor_.emplace(v);
  changed_.allocate(a.extent(0));

  // The records the prediction reaches, failure time by failure time.
  rec_first_.allocate(std::int64_t{v.nfa} + 1);
  std::int64_t n = 0;
  auto reached = [&](auto&& f) {
    for (int i = 1; i <= v.nmain; ++i) {
      failure_time_cursor time_of;
      for (int r = 1; r <= v.j_main(i); ++r) {
        const int j = time_of(v, v.age_main(i, r));
        if (calibrated_at(v, j, i, r)) f(j, i, r);
      }
    }
  };
  reached([&](int j, int, int) {
    ++rec_first_(j);
    ++n;
  });
  Array<int, 1> cursor = bucket_offsets(rec_first_, "reached_cursor");
  rec_subject_.allocate(n);
  rec_record_.allocate(n);
  rec_place_.allocate(n);
  reached([&](int j, int i, int r) {
    const int q = cursor(j)++;
    rec_subject_(q) = i;
    rec_record_(q) = r;
    // Every record of the risk sets' subjects at a failure time has a place.
    rec_place_(q) = i <= cox_subjects(v, var_) ? score_->place(i, r) : 0;
  });
}

void incremental_recalibrated_score::reinstall_changed(const Array<double, 3>& a,
                                                       const Array<double, 3>& last) {
  variable& v = v_;
  bool any = false;
  for (int k = 1; k <= a.extent(0); ++k) {
    bool same = true;
    for (int e = 1; e <= a.extent(2) && same; ++e)
      for (int l = 1; l <= a.extent(1) && same; ++l)
        same =
            std::bit_cast<std::uint64_t>(a(k, l, e)) == std::bit_cast<std::uint64_t>(last(k, l, e));
    changed_(k) = same ? 0 : 1;
    any = any || !same;
  }
  if (!any) return;
  for (int j = 1; j <= v.nfa; ++j) {
    bool held = false;
    for (int q = predictor_->first(j); q < predictor_->first(j + 1) && !held; ++q)
      held = changed_(predictor_->group(q)) != 0;
    if (!held) continue;
    for (int q = rec_first_(j); q < rec_first_(j + 1); ++q) {
      const int i = rec_subject_(q), r = rec_record_(q);
      predictor_->predict(v, a, j, i, r, v.zs_common);
      if (rec_place_(q) == 0) continue;
      for (int e = 1; e <= v.nex; ++e) score_->set_exposure(rec_place_(q), e, v.zs_common(i, r, e));
    }
  }
}

bool incremental_recalibrated_score::held_by(int j, int k) const {
  for (int q = predictor_->first(j); q < predictor_->first(j + 1); ++q)
    if (predictor_->group(q) == k) return true;
  return false;
}

void incremental_recalibrated_score::predict_group(
    const Array<double, 3>& a, const Array<double, 3>& last, int k, std::vector<double>& design,
    const std::function<void(int place, int e, double x)>& changed) const {
  // As reinstall_changed with group k's coefficients alone moved: every record of the failure
  // times group k holds, each predicted in full, so that a value that would stop the evaluation in
  // order stops the branch too (records outside the score included).
  bool same = true;
  for (int e = 1; e <= a.extent(2) && same; ++e)
    for (int l = 1; l <= a.extent(1) && same; ++l)
      same =
          std::bit_cast<std::uint64_t>(a(k, l, e)) == std::bit_cast<std::uint64_t>(last(k, l, e));
  if (same) return;
  const variable& v = v_;
  for (int j = 1; j <= v.nfa; ++j) {
    if (!held_by(j, k)) continue;
    const int end = rec_first_(j + 1);
    for (int q = rec_first_(j); q < end; ++q) {
      // A time's records are one a subject, each far from the last: their surrogates and
      // covariates are asked for well before they are read.
      if (const int ahead = q + kPredictAhead; ahead < end) {
        const int ia = rec_subject_(ahead), ra = rec_record_(ahead);
        if (v.nex > 0) __builtin_prefetch(&v.zs_depmain(ia, ra, 1));
        if (v.ncov > 0) __builtin_prefetch(&v.covar_main(ia, ra, 1));
      }
      const int place = rec_place_(q);
      predictor_->predict_values(v, a, j, rec_subject_(q), rec_record_(q), design,
                                 [&](int e, double x) {
                                   if (place != 0) changed(place, e, x);
                                 });
    }
  }
}

void score_derivative(variable& v, const View<double, 1>& bval, const View<double, 2>& g_fval,
                      const cox_variant& var, const difference_directions& directions,
                      derivative_evaluations how) {
  Array<double, 3> a = calibration_coefficients(v, v.ngrp);
  incremental_recalibrated_score score(v, bval, var);
  const calibrated_score in_order = std::ref(score);
  const int ndm = cox_dimension(v, var);
  if (how == derivative_evaluations::in_order) {
    gzekscore_para(v.ngrp, ndm, a, directions, in_order, g_fval);
    return;
  }
  // Every evaluation after the first moves the coefficients of one group: a branch of the first
  // on a worker.
  score.prepare_branches(v.nthreads);
  gzekscore_para(
      v.ngrp, ndm, a, directions, in_order,
      silent_branches(v.nthreads, ndm, in_order,
                      [&](int w, const Array<double, 3>& c, int k, const View<double, 1>& f) {
                        return score.evaluate_branch(w, c, k, f);
                      }),
      g_fval);
}

}  // namespace zek::new_
