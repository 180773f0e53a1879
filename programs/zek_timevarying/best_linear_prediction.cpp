#include "programs/zek_timevarying/best_linear_prediction.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/writer.hpp"
#include "calibration/group_lookup.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_timevarying/within_person.hpp"
#include "variance/cholesky.hpp"

namespace zek::timevarying {

group_prediction prepare_group(const prediction_moments& mom, double slp, int group) {
  if (!(mom.varx > 0.0))
    fail("the within-person covariance matrix of risk-set group " + std::to_string(group) +
         " is not positive definite: the variance of its surrogate values of exposure 1 is " +
         format_real(mom.varx));
  group_prediction gp;
  gp.meanx = mom.meanx;
  gp.meany = mom.meany;
  gp.slp = slp;
  gp.kappa = checked_div(mom.covxy - slp * mom.varx, mom.varx,
                         "the prediction coefficients of a risk-set group");
  return gp;
}

double mean_prediction(const occasion_terms& t, const group_prediction& gp) {
  const double dm = static_cast<double>(t.m);
  const double value =
      gp.meany +
      (gp.slp * (t.sum_z - dm * gp.meanx) + gp.kappa * (t.history - gp.meanx * t.ones)) / dm;
  return checked(value, "the calibrated exposure of a record (mean of its predictions)");
}

double mean_prediction_direct(const View<double, 1>& z, int m, const prediction_moments& mom,
                              double icc, double tau, double slp) {
  Array<double, 2> matx("matx"), maty("maty"), r("r"), matxinv("matxinv"), matxy("matxy");
  matx.allocate(m, m);
  maty.allocate(m, m);
  r.allocate(m, m);
  matxinv.allocate(m, m);
  matxy.allocate(m, m);
  const auto where = [&] { return "a prediction over " + std::to_string(m) + " occasions"; };
  for (int l = 1; l <= m; ++l) {
    matx(l, l) = mom.varx;
    maty(l, l) = mom.covxy;
    for (int lp = 1; lp < l; ++lp) {
      const double w = checked_correlation_weight(icc, tau, l - lp, where);
      matx(l, lp) = mom.varx * w;
      matx(lp, l) = matx(l, lp);
      maty(l, lp) = (slp * mom.varx) * w;
      maty(lp, l) = maty(l, lp);
    }
  }
  for (int lp = 1; lp <= m; ++lp)
    for (int l = 1; l <= lp; ++l) r(l, lp) = matx(l, lp);
  std::string stage;
  const int info = cholesky_inverse_upper(m, r, stage);
  if (info != 0)
    fail("the within-person covariance matrix of occasions 1 to " + std::to_string(m) +
         " under " + structure_text(icc, tau) + " with surrogate variance " +
         format_real(mom.varx) + " is not positive definite (Cholesky " + stage +
         " stopped at order " + std::to_string(info) + ")");
  for (int lp = 1; lp <= m; ++lp)
    for (int l = 1; l <= lp; ++l) {
      matxinv(l, lp) = r(l, lp);
      matxinv(lp, l) = r(l, lp);
    }
  for (int lp = 1; lp <= m; ++lp)
    for (int l = 1; l <= m; ++l) {
      double s = 0.0;
      for (int k = 1; k <= m; ++k) s = s + maty(l, k) * matxinv(k, lp);
      matxy(l, lp) = s;
    }
  double stemp = 0.0;
  for (int l = 1; l <= m; ++l) {
    double c = 0.0, s = 0.0;
    for (int lp = 1; lp <= m; ++lp) c = c + matxy(l, lp) * z(lp);
    for (int lp = 1; lp <= m; ++lp) s = s + matxy(l, lp) * mom.meanx;
    stemp = stemp + ((mom.meany - s) + c);
  }
  return checked(stemp / static_cast<double>(m), "the mean of the best linear predictions");
}

failure_time_predictor::failure_time_predictor(const variable& v) : ngrp_(v.ngrp), nex_(v.nex) {
  if (v.nfa < 1 || v.ngrp < 1) return;  // no failure time, no group: nothing is calibrated
  const group_lookup groups(v);
  std::vector<double> tf;
  for (int k = 1; k <= v.nfa; ++k) tf.push_back(v.tf(k));
  // The failure time whose value the age equals exactly (failure times are distinct), or 0.
  const auto failure_time_of = [&](double age) {
    const auto it = std::lower_bound(tf.begin(), tf.end(), age);
    return it != tf.end() && *it == age ? static_cast<int>(it - tf.begin()) + 1 : 0;
  };
  // The group that calibrates record m of subject s, or 0 when the record is not calibrated.
  const auto group_of = [&](int s, int m, int& k) {
    k = failure_time_of(v.age_main(s, m));
    if (k == 0 || s < v.ry_main(k)) return 0;
    return groups.group_of_failure_time(k);
  };
  const auto subject_text = [&](int s) {
    return "subject " + std::to_string(v.sub_id_main(s)) + " (number " + std::to_string(s) +
           " in exit-time order)";
  };

  // First pass: how many records, and the longest history any of them needs.
  std::int64_t count = 0;
  int longest = 0;
  for (int s = 1; s <= v.nmain; ++s)
    for (int m = 1; m <= v.j_main(s); ++m) {
      int k = 0;
      if (group_of(s, m, k) == 0) continue;
      if (m > v.nageobs)
        fail(subject_text(s) + " has " + std::to_string(m) + " occasions up to its record at " +
             "failure time " + format_real(v.tf(k)) + ", more than nageobs = " +
             std::to_string(v.nageobs) + ", which bounds the occasions of one prediction");
      ++count;
      longest = std::max(longest, m);
    }
  subject_.allocate(count);
  occasion_.allocate(count);
  group_.allocate(count);
  sum_z_.allocate(count);
  history_.allocate(count);
  ones_.allocate(count);

  // Second pass, subject by subject: one solve of the history up to its last calibrated record
  // serves every calibrated record of the subject.
  occasion_solver solver(v.icc, v.tau, longest);
  Array<double, 1> z("surrogate_history"), zsum("surrogate_sums"), a("history_forms"),
      work("history_solve");
  z.allocate(longest);
  zsum.allocate(longest);
  a.allocate(longest);
  work.allocate(longest);
  std::int64_t n = 0;
  for (int s = 1; s <= v.nmain; ++s) {
    int last = 0, last_k = 0, last_g = 0;
    for (int m = 1; m <= v.j_main(s); ++m) {
      int k = 0;
      const int g = group_of(s, m, k);
      if (g != 0) {
        last = m;
        last_k = k;
        last_g = g;
      }
    }
    if (last == 0) continue;
    solver.extend(last, [&] {
      return subject_text(s) + ", whose record " + std::to_string(last) +
             " is calibrated at failure time " + format_real(v.tf(last_k)) +
             " in risk-set group " + std::to_string(last_g);
    });
    double sum = 0.0;
    for (int l = 1; l <= last; ++l) {
      z(l) = v.zs_depmain(s, l, 1);
      sum = sum + z(l);
      zsum(l) = sum;
    }
    solver.history_forms(z.view(), last, a.view(), work.view());
    for (int m = 1; m <= last; ++m) {
      int k = 0;
      const int g = group_of(s, m, k);
      if (g == 0) continue;
      ++n;
      subject_(n) = s;
      occasion_(n) = m;
      group_(n) = g;
      sum_z_(n) = zsum(m);
      history_(n) = a(m);
      ones_(n) = solver.ones_form(m);
    }
  }
}

void failure_time_predictor::install(const Array<double, 2>& par, double slp,
                                     Array<double, 3>& out) const {
  if (par.extent(0) < ngrp_ || par.extent(1) < 5)
    fail("calibration: moments of " + std::to_string(par.extent(0)) + " groups given for " +
         std::to_string(ngrp_) + " risk-set groups");
  Array<group_prediction, 1> prepared("group_prediction");
  prepared.allocate(std::int64_t{ngrp_});
  for (int g = 1; g <= ngrp_; ++g) {
    prediction_moments mom;
    mom.meanx = par(g, 1);
    mom.meany = par(g, 2);
    mom.varx = par(g, 3);
    mom.covxy = par(g, 5);
    prepared(g) = prepare_group(mom, slp, g);
  }
  out.fill(kMissingExposureCode);
  for (std::int64_t n = 1; n <= records(); ++n) {
    const int s = subject_(n), m = occasion_(n);
    occasion_terms t;
    t.m = m;
    t.sum_z = sum_z_(n);
    t.history = history_(n);
    t.ones = ones_(n);
    out(s, m, 1) = mean_prediction(t, prepared(group_(n)));
    for (int e = 2; e <= nex_; ++e) out(s, m, e) = 0.0;
  }
}

}  // namespace zek::timevarying
