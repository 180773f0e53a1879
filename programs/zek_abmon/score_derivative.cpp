#include "programs/zek_abmon/score_derivative.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "data_model/threads.hpp"
#include "cox/cox_input.hpp"
#include "cox/incremental_score.hpp"
#include "programs/zek_abmon/calibration.hpp"
#include "programs/zek_abmon/recalibration.hpp"
#include "variance/score_branches.hpp"

namespace zek::abmon {

void scorezek_para(variable& v, const group_lookup& groups, recalibration_workspace& ws, int ng,
                   const View<double, 1>& bval, const Array<double, 3>& a,
                   const View<double, 1>& fval, const cox_variant& cox) {
  require_risk_set_groups(v, ng);
  calibrated_exposures(v, groups, a, ws.zshat_tmp_po, ws.zshat_tmp, v.zs_common);
  if (!ws.covariates_installed) {
    load_cox_covariates(v);
    ws.covariates_installed = true;
  }
  // One centre for all the evaluations of a derivative, as the incremental evaluation keeps it.
  const bool first = ws.centre.extent() == 0;
  if (ws.rs && !cox.skips_missing_code) {
    ws.rs->reload_exposures(v, risk_sets::exposure_centre::kept);
  } else {
    ws.rs.reset();
    ws.rs.emplace(v, cox_subjects(v, cox), v.nage_main, cox, risk_sets::storage::packed,
                  first ? nullptr : &ws.centre);
  }
  if (first) {
    ws.centre.allocate(std::int64_t{ws.rs->dimension()});
    ws.centre.copy_from(ws.rs->centre());
  }
  zekgradient_cox(v, cox_dimension(v, cox), bval, fval, cox, &*ws.rs);
}

void gzekscore_para_direct(variable& v, int ng, const View<double, 1>& bval,
                           const View<double, 2>& g_fval, const cox_variant& cox,
                           const difference_directions& directions) {
  const int ndm = cox_dimension(v, cox);
  Array<double, 3> a = calibration_coefficients(v, ng);
  const group_lookup groups(v);
  recalibration_workspace ws;
  zek::gzekscore_para(
      ng, ndm, a, directions,
      [&](const Array<double, 3>& coef, const View<double, 1>& f) {
        scorezek_para(v, groups, ws, ng, bval, coef, f, cox);
      },
      g_fval);
}

void gzekscore_para(variable& v, int ng, const View<double, 1>& bval, const View<double, 2>& g_fval,
                    const cox_variant& cox, const difference_directions& directions,
                    cox_workspace* fit, derivative_evaluations how) {
  // Where a coded exposure leaves its record out of the risk sets, a recalibration may change who
  // is at risk: every evaluation starts afresh.
  if (cox.skips_missing_code) {
    gzekscore_para_direct(v, ng, bval, g_fval, cox, directions);
    return;
  }
  const int ndm = cox_dimension(v, cox);
  Array<double, 3> a = calibration_coefficients(v, ng);
  const group_lookup groups(v);
  incremental_recalibration recal(v, groups);
  std::optional<incremental_score> score;
  // Every evaluation after the first moves one parameter: a branch of the first on a worker.
  static_assert(walks_lanes<incremental_recalibration>, "the rows of a group go in lanes");
  const recalibration_branches<incremental_recalibration> branches(recal, score, v.nthreads, ndm,
                                                                   bval, cox);
  const calibrated_score evaluate = [&](const Array<double, 3>& coef, const View<double, 1>& f) {
    require_risk_set_groups(v, ng);
    if (!score) {
      // The first evaluation installs everything in full, as scorezek_para's.
      recal.calibrate_all(v, coef, v.zs_common);
      load_cox_covariates(v);
      emplace_incremental_score(score, v, cox, fit);
      // Each record of the recalibration's stream carries its place in the risk sets and
      // the event it is (0 for none); the events are those of the tie groups, which may hold
      // subjects the risk sets do not. The subjects go to the threads in ranges: a record with a
      // place alone takes its tag at once (its own), a record that is an event too after them
      // all, in subject order.
      const int nmax = cox_subjects(v, cox);
      constexpr std::int64_t kTagsPerThread = 256;  // a few microseconds of work
      const int ranges = threads_for(v.nthreads, recal.records(), kTagsPerThread);
      std::vector<std::vector<std::array<int, 3>>> events(static_cast<std::size_t>(ranges));
      parallel_for(ranges, 0, ranges - 1, [&](int q_first, int q_last) {
        for (int q = q_first; q <= q_last; ++q) {
          const int i_first = static_cast<int>(std::int64_t{v.nmain} * q / ranges) + 1;
          const int i_last = static_cast<int>(std::int64_t{v.nmain} * (q + 1) / ranges);
          std::vector<std::array<int, 3>>& later = events.at(static_cast<std::size_t>(q));
          for (int i = i_first; i <= i_last; ++i) {
            const int n = recal.compacted_subject_of(i);
            if (n == 0) continue;
            for (int j = 1; j <= v.jmain_new(i); ++j) {
              const int r = recal.position(i, j), m = recal.compacted_record(r);
              if (m == 0) continue;
              const int place = n <= nmax ? score->place(n, m) : 0, event = score->event(v, n, m);
              if (event == 0 && place >= 0) {
                recal.tag(r, place, 0);
              } else {
                later.push_back({r, place, event});
              }
            }
          }
        }
      });
      for (const auto& later : events)
        for (const auto& [r, place, event] : later) recal.tag(r, place, event);
    } else {
      recal.update(coef, exposures_to(score.value()), [&](int place, int event) {
        if (place != 0) score->prefetch_place(place);
        if (event != 0) score->prefetch_event(event);
      });
    }
    zekgradient_cox(ndm, bval, f, cox, *score);
  };
  if (how == derivative_evaluations::branches) {
    zek::gzekscore_para(ng, ndm, a, directions, evaluate, branches.branches(), g_fval);
  } else {
    zek::gzekscore_para(ng, ndm, a, directions, evaluate, g_fval);
  }
  // The Cox input as the last evaluation installed it.
  recal.write_compacted(v.zs_common);
}

}  // namespace zek::abmon
