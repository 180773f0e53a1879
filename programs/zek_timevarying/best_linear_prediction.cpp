#include "programs/zek_timevarying/best_linear_prediction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "data_model/bucket_offsets.hpp"
#include "data_model/exposure_summaries.hpp"
#include "data_model/writer.hpp"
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

namespace {

double mean_prediction_unchecked(const occasion_terms& t, const group_prediction& gp) {
  const double dm = static_cast<double>(t.m);
  return gp.meany +
         (gp.slp * (t.sum_z - dm * gp.meanx) + gp.kappa * (t.history - gp.meanx * t.ones)) / dm;
}

}  // namespace

double mean_prediction(const occasion_terms& t, const group_prediction& gp) {
  return checked(mean_prediction_unchecked(t, gp),
                 "the calibrated exposure of a record (mean of its predictions)");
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
    fail("the within-person covariance matrix of occasions 1 to " + std::to_string(m) + " under " +
         structure_text(icc, tau) + " with surrogate variance " + format_real(mom.varx) +
         " is not positive definite (Cholesky " + stage + " stopped at order " +
         std::to_string(info) + ")");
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

void require_prediction_memory(const variable& v, const std::function<memory_limits()>& ask) {
  int longest = 0, subject = 0;
  for (int s = 1; s <= v.nmain; ++s)
    if (v.j_main(s) > longest) {
      longest = v.j_main(s);
      subject = s;
    }
  if (subject == 0) return;
  const int history = std::min(longest, v.nageobs);
  require_memory(occasion_solver::work_bytes(v.tau, history),
                 "the best linear prediction under " + structure_text(v.icc, v.tau) + " over " +
                     std::to_string(history) + " occasions (subject " +
                     std::to_string(v.sub_id_main(subject)) + " has " + std::to_string(longest) +
                     " records, nageobs = " + std::to_string(v.nageobs) + ")",
                 ask);
}

// Which records the calibration predicts at, and with which group.
class calibration_points {
 public:
  explicit calibration_points(const variable& v) : v_(v) {
    if (v.nfa < 1 || v.ngrp < 1) return;  // no failure time, no group: nothing is calibrated
    groups_.emplace(v);
    for (int k = 1; k <= v.nfa; ++k) tf_.push_back(v.tf(k));
  }

  struct point {
    int k = 0, g = 0;  // failure time and group; g = 0: the record is not calibrated
  };
  // The point of record m of subject s, before the test of its exposure in the uncorrected fit: it
  // is at failure time k when its age equals tf(k) exactly (failure times are distinct), and in a
  // group when its subject is one of ry_main(k)..nmain and a window holds tf(k). `last` is the
  // failure time found for the subject's record before (0 for none): a subject's records usually
  // follow the failure times one by one, so the next one is tried before a search.
  point time_point(int s, int m, int& last) const {
    point p;
    if (!groups_) return p;
    const double age = v_.age_main(s, m);
    const std::size_t next = static_cast<std::size_t>(last);
    if (next < tf_.size() && tf_[next] == age) {
      p.k = last + 1;
    } else {
      const auto it = std::lower_bound(tf_.begin(), tf_.end(), age);
      if (it == tf_.end() || *it != age) return p;
      p.k = static_cast<int>(it - tf_.begin()) + 1;
    }
    last = p.k;
    if (s >= v_.ry_main(p.k)) p.g = groups_->group_of_failure_time(p.k);
    return p;
  }

  // The points of subject s's records, at(m - 1) for record m: time_point for m = 1..j_main(s) in
  // order, every record whose exposure in the uncorrected fit carries the missing code left
  // without a group. That exposure is the cumulative average of the first surrogates, as
  // the uncorrected fit forms it: a record left out of that fit keeps the code as its calibrated
  // value, out of the corrected fit as well, and a case whose last record it is counts in neither
  // fit's events.
  void subject_points(int s, std::vector<point>& at) const {
    at.assign(static_cast<std::size_t>(v_.j_main(s)), point{});
    int last_time = 0;
    for (int m = 1; m <= v_.j_main(s); ++m)
      at[static_cast<std::size_t>(m - 1)] = time_point(s, m, last_time);
    cumulative_records(
        false, 1, v_.j_main(s), [&](int m) { return v_.zs_depmain(s, m, 1); },
        [&](int m, double x) {
          if (carries_missing_code(x)) at[static_cast<std::size_t>(m - 1)].g = 0;
        });
  }

  std::string subject_text(int s) const {
    return "subject " + std::to_string(v_.sub_id_main(s)) + " (number " + std::to_string(s) +
           " in exit-time order)";
  }

 private:
  const variable& v_;
  std::optional<group_lookup> groups_;
  std::vector<double> tf_;
};

failure_time_predictor::failure_time_predictor(const variable& v)
    : ngrp_(v.ngrp), nex_(v.nex), layout_(v.age_main.layout()) {
  const calibration_points points(v);
  group_first_.allocate(std::int64_t{ngrp_} + 1);
  const record_count count = count_records(v, points);
  // Where the next record of each group goes.
  Array<std::int64_t, 1> cursor = bucket_offsets(group_first_, "group_cursor");
  subject_.allocate(count.records);
  occasion_.allocate(count.records);
  sum_z_.allocate(count.records);
  history_.allocate(count.records);
  ones_.allocate(count.records);
  record_.allocate(count.records);
  solve_histories(v, points, count.longest, cursor);
}

failure_time_predictor::record_count failure_time_predictor::count_records(
    const variable& v, const calibration_points& points) {
  record_count count;
  std::vector<calibration_points::point> at;  // the subject's records'
  for (int s = 1; s <= v.nmain; ++s) {
    points.subject_points(s, at);
    for (int m = 1; m <= v.j_main(s); ++m) {
      const auto p = at[static_cast<std::size_t>(m - 1)];
      if (p.g == 0) continue;
      if (m > v.nageobs)
        fail(points.subject_text(s) + " has " + std::to_string(m) +
             " occasions up to its record at failure time " + format_real(v.tf(p.k)) +
             ", more than nageobs = " + std::to_string(v.nageobs) +
             ", which bounds the occasions of one prediction");
      ++count.records;
      count.longest = std::max(count.longest, m);
      ++group_first_(p.g);  // for now: the group's records
    }
  }
  if (count.records > std::numeric_limits<int>::max())
    fail("calibration: " + std::to_string(count.records) +
         " records at failure times, more than a 32-bit count holds");
  return count;
}

void failure_time_predictor::solve_histories(const variable& v, const calibration_points& points,
                                             int longest, Array<std::int64_t, 1>& cursor) {
  // One factorisation, as long as the longest history; each subject's history is solved once, up
  // to its last calibrated record, and serves every calibrated record of the subject.
  occasion_solver solver(v.icc, v.tau, longest);
  Array<double, 1> z("surrogate_history"), zsum("surrogate_sums"), a("history_forms"),
      work("history_solve");
  z.allocate(longest);
  zsum.allocate(longest);
  a.allocate(longest);
  work.allocate(longest);
  int n = 0;
  std::vector<calibration_points::point> at;  // the subject's records'
  for (int s = 1; s <= v.nmain; ++s) {
    int last = 0;
    points.subject_points(s, at);
    for (int m = 1; m <= v.j_main(s); ++m)
      if (at[static_cast<std::size_t>(m - 1)].g != 0) last = m;
    if (last == 0) continue;
    solver.extend(last, [&] {
      return points.subject_text(s) + ", whose record " + std::to_string(last) +
             " is calibrated at failure time " +
             format_real(v.tf(at[static_cast<std::size_t>(last - 1)].k)) + " in risk-set group " +
             std::to_string(at[static_cast<std::size_t>(last - 1)].g);
    });
    double sum = 0.0;
    for (int l = 1; l <= last; ++l) {
      z(l) = v.zs_depmain(s, l, 1);
      sum = sum + z(l);
      zsum(l) = sum;
    }
    solver.history_forms(z.view(), last, a.view(), work.view());
    for (int m = 1; m <= last; ++m) {
      const auto p = at[static_cast<std::size_t>(m - 1)];
      if (p.g == 0) continue;
      const std::int64_t q = cursor(p.g)++;
      subject_(q) = s;
      occasion_(q) = m;
      sum_z_(q) = zsum(m);
      history_(q) = a(m);
      ones_(q) = solver.ones_form(m);
      record_(q) = ++n;
    }
  }
}

namespace {

void require_moments(const Array<double, 2>& par, int ngrp) {
  if (par.extent(0) < ngrp || par.extent(1) < 5)
    fail("calibration: moments of " + std::to_string(par.extent(0)) + " groups given for " +
         std::to_string(ngrp) + " risk-set groups");
}

group_prediction prepared_group(const Array<double, 2>& par, double slp, int g) {
  prediction_moments mom;
  mom.meanx = par(g, 1);
  mom.meany = par(g, 2);
  mom.varx = par(g, 3);
  mom.covxy = par(g, 5);
  return prepare_group(mom, slp, g);
}

}  // namespace

void failure_time_predictor::install(const Array<double, 2>& par, double slp,
                                     RecordArray<double, 3>& out) const {
  require_moments(par, ngrp_);
  Array<group_prediction, 1> prepared("group_prediction");
  prepared.allocate(std::int64_t{ngrp_});
  for (int g = 1; g <= ngrp_; ++g) prepared(g) = prepared_group(par, slp, g);
  out.allocate(layout_, Dim(1, nex_));
  out.fill(kMissingExposureCode);
  // Group by group: every record's value is its own expression, whatever the order they are
  // written in. A value that is not a number stops the run as the first such record in record
  // order does.
  int g = 1;
  try {
    for (g = 1; g <= ngrp_; ++g)
      for (std::int64_t q = group_first_(g); q < group_first_(g + 1); ++q) {
        const int s = subject_(q), m = occasion_(q);
        out(s, m, 1) = predicted(q, prepared(g));
        for (int e = 2; e <= nex_; ++e) out(s, m, e) = 0.0;
      }
  } catch (const RunError&) {
    // The groups before g predicted every record.
    std::int64_t first = 0;
    int first_group = 0;
    for (int h = g; h <= ngrp_; ++h)
      for (std::int64_t q = group_first_(h); q < group_first_(h + 1); ++q)
        if (!std::isfinite(mean_prediction_unchecked(terms(q), prepared(h))) &&
            (first == 0 || record_(q) < record_(first))) {
          first = q;
          first_group = h;
        }
    if (first != 0) predicted(first, prepared(first_group));
    throw;
  }
}

void failure_time_predictor::reinstall_group(
    const Array<double, 2>& par, double slp, int g, RecordArray<double, 3>& out,
    const std::function<void(int s, int m)>& installed) const {
  predict_group(par, slp, g, [&](int s, int m, double x) {
    out(s, m, 1) = x;
    installed(s, m);
  });
}

occasion_terms failure_time_predictor::terms(std::int64_t q) const {
  occasion_terms t;
  t.m = occasion_(q);
  t.sum_z = sum_z_(q);
  t.history = history_(q);
  t.ones = ones_(q);
  return t;
}

double failure_time_predictor::predicted(std::int64_t q, const group_prediction& gp) const {
  return mean_prediction(terms(q), gp);
}

void failure_time_predictor::predict_group(
    const Array<double, 2>& par, double slp, int g,
    const std::function<void(int s, int m, double x)>& value) const {
  require_moments(par, ngrp_);
  const group_prediction gp = prepared_group(par, slp, g);
  for (std::int64_t q = group_first_(g); q < group_first_(g + 1); ++q)
    value(subject_(q), occasion_(q), predicted(q, gp));
}

}  // namespace zek::timevarying
