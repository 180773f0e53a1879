/*
 * Supplies the uncorrected, calibration and corrected stages of the cumulative-average analysis,
 * and the variance step that the corrected fit calls back. All of them work on one variable
 * object, which carries the correlation parameters and both studies from stage to stage. The
 * uncorrected stage swaps averages into the exposure array for its fit and puts the records' own
 * values back before calibration starts.
 */
#include "programs/zek_timevarying/zek_timevarying.hpp"

#include "data_model/exposure_summaries.hpp"
#include "data_model/reader.hpp"
#include "frame/report.hpp"
#include "frame/run_stages.hpp"
#include "data_model/writer.hpp"
#include "cox/cox_fit.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_timevarying/best_linear_prediction.hpp"
#include "programs/zek_timevarying/calibration.hpp"
#include "programs/zek_timevarying/profile.hpp"
#include "programs/zek_timevarying/variance_steps.hpp"
#include "variance/score2zek.hpp"
#include "variance/zek_sderror.hpp"

namespace zek::timevarying {

namespace {

// The last record as read, its exposures scaled: "i=" with the record counter after the read
// loop, then the record. Before the ordering, the last subject's last record is the file's last.
void echo_last_record(const variable& v) {
  say(FreeLine() << "i=" << v.mainobs + 1);
  const int i = v.nmain, j = v.j_main(i);
  FreeLine record;
  record << v.sub_id_main(i) << v.age_main(i, j) << v.bc_main(i, j);
  for (int e = 1; e <= v.nex; ++e) record << v.zs_depmain(i, j, e);
  for (int c = 1; c <= v.ncov; ++c) record << v.covar_main(i, j, c);
  say(record);
}

}  // namespace

void read_covariance_structure(variable& v) {
  FreeFormatReader in(run_file_name(v.pathname, v.procid, "covpara", ".dat"));
  // A single begin_read covers both values, so they may stand on one line or on two, but icc has
  // to come first.
  in.begin_read();
  v.icc = in.read_real("icc, the within-person correlation");
  v.tau = in.read_real("tau, the damping exponent");
}

void uncorrected_analysis(variable& v, study_buffers& buffers, cox_workspace& cox) {
  read_covariance_structure(v);
  read_studies_in_exit_order(v, buffers, profile(), [](variable& read) {
    echo_last_record(read);
    // The longest history is known now: a run that could not hold its predictions stops before
    // the fits.
    require_prediction_memory(read, system_memory_limits);
  });
  say(FreeLine() << "The following results are for the naive cox method: ");
  // An average needs the unaveraged values of the earlier records, so these move aside and
  // zs_depmain is allocated afresh for the result: exposures 2, 4, 6 of one subject become 2, 3,
  // 4.
  v.zs_depmain_po.take(v.zs_depmain);
  v.zs_depmain.allocate_like(v.zs_depmain_po);
  cal_cum_ave(v, v.zs_depmain_po, v.zs_depmain);
  v.idbgstop = 0;
  naivecoxmethod(v, cox, profile().cox);
  // Has to follow the fit, which works on the averages.
  restore_surrogates(v);
}

void calibration(variable& v) {
  say(FreeLine() << "The following results are for the ZEK method: ");
  zek(v);
}

void zek_sderror(variable& v, const View<double, 1>& bval, const View<double, 1>& st_error,
                 const View<double, 1>& st_errors, const View<double, 1>& st_errors1,
                 const View<double, 2>& covmatrix, cox_workspace& fit) {
  const cox_variant& cox = profile().cox;
  const int nd = cox_dimension(v, cox);
  // The steps below capture bval and fit by reference, so they are valid only during this call;
  // sandwich_standard_errors runs them before it returns.
  sandwich_steps steps;
  steps.ndm = nd;
  steps.middle_term = [&](const View<double, 2>& c) {
    score2zek(v, bval, c, cox, profile().variance);
  };
  steps.information = [&](const View<double, 2>& a) {
    zekhessian_cox_at_estimate(v, nd, bval, a, nd, cox, fit);
  };
  set_moment_steps(v, bval, cox, steps);
  sandwich_standard_errors(steps, st_error, st_errors, st_errors1, covmatrix, profile().variance);
}

void corrected_fit(variable& v, cox_workspace& cox) {
  zekcoxmethod(v, cox, zek_sderror, profile().cox);
}

void run(const run_identity& id) {
  run_analysis(id, profile(), {uncorrected_analysis, calibration, corrected_fit});
}

}  // namespace zek::timevarying
