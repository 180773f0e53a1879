// The diagnosis of an evaluation of the partial likelihood that is not a finite number, direct,
// packed or propagated: which record, tie group or failure time makes it overflow, for the
// messages of the run. Cold code: it runs once, when a run or a fit is about to stop.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cox/partial_likelihood.hpp"
#include "cox/propagated_internal.hpp"
#include "cox/risk_set_terms.hpp"
#include "data_model/bucket_offsets.hpp"
#include "data_model/reader.hpp"
#include "data_model/writer.hpp"

namespace zek {

namespace {

using risk_set_terms::add_record;
using risk_set_terms::floored;
using risk_set_terms::linear_predictor;

}  // namespace

std::string risk_sets::record_text(int i, int k) const {
  const variable& v = *data_;
  return "record " + std::to_string(k) + " (age " + format_real(v.age_main(i, k)) +
         ") of main-study subject " + std::to_string(v.sub_id_main(i));
}

template <class Z, class Raw>
std::string risk_sets::largest_covariate_text(const Z& zc, const Raw& z, const char* exposure,
                                              bool* names_covariate) const {
  if (m_ < 1) return "model has no covariate";
  // The evaluations see each value about its column's centre: the one farthest from it is the
  // one whose terms overflow first.
  int largest = 1;
  for (int l = 2; l <= m_; ++l)
    if (std::fabs(zc(l)) > std::fabs(zc(largest))) largest = l;
  if (names_covariate) *names_covariate = largest > nex_;
  std::string name = std::string(exposure) + " " + std::to_string(largest);
  if (largest > nex_) {
    name = "covariate " + std::to_string(largest - nex_);
    const std::string given = std::int64_t{largest - nex_} <= data_->covname.extent()
                                  ? trim_right(data_->coefficient_name(largest))
                                  : std::string();
    if (!given.empty()) name += " (" + given + ")";
  }
  return name + " is " + format_real(z(largest));
}

void risk_sets::overflow_at(int i, int k, double eta) const {
  throw cox_overflow("relative risk exp(" + format_real(eta) + ") is not a finite number at " +
                     record_text(i, k) + " (coefficients too large for the record's values)");
}

void risk_sets::overflow_at_packed(int r, double eta) const {
  // The subject of packed record r: the last whose first packed record is at or before r; its
  // record: the (r - first + 1)-th of its records at a failure time.
  const int i = bucket_of(next_, static_cast<int>(next_.extent()) - 1, r);
  int k = 0;
  for (int seen = next_(i) - 1; seen < r;) {
    ++k;
    if (at_failure_time(*data_, i, k) != 0) ++seen;
  }
  overflow_at(i, k, eta);
}

void risk_sets::overflow_first(const Array<double, 1>& b) const {
  // The record a walk in (subject, record) order stops at.
  for (int r = 1; r <= nrec_; ++r) {
    const int p = place_of_rec_(r);
    const double eta = linear_predictor(b, m_, [&](int l) { return z_(l, p); });
    if (!std::isfinite(std::exp(eta))) overflow_at_packed(r, eta);
  }
  throw cox_overflow("a relative risk is not a finite number");
}

std::string risk_sets::overflow_cause(const View<double, 1>& beta, int order, const char* exposure,
                                      bool* names_covariate) const {
  const variable& v = *data_;
  const int m = m_;
  Array<double, 1> b("beta");
  b.allocate(std::int64_t{m});
  for (int l = 1; l <= m; ++l) b(l) = beta(l);
  // Each failure time's sums taken as an evaluation takes them, record by record in (subject,
  // record) order, until one of them leaves the range of a double.
  risk_moments s;
  s.s0.allocate(std::int64_t{nfa_});
  s.s1.allocate(std::int64_t{m} * nfa_);
  s.s2.allocate(std::int64_t{m} * m * nfa_);
  const auto sums_finite = [&](int t) {
    bool finite = std::isfinite(s.s0(t));
    for (int a = 1; a <= m && order >= 1; ++a) {
      finite = finite && std::isfinite(s.s1(risk_moments::at1(m, a, t)));
      for (int c = 1; c <= m && order >= 2; ++c)
        finite = finite && std::isfinite(s.s2(risk_moments::at2(m, a, c, t)));
    }
    return finite;
  };
  std::string cause;
  if (names_covariate) *names_covariate = false;
  // zc(l): a record's covariates about the centre, as the sums take them; z(l): as the Cox input
  // holds them, named so.
  const auto add = [&](int i, int k, int t, const auto& zc, const auto& z) {
    const double eta = linear_predictor(b, m, zc);
    const double rr = std::exp(eta);
    if (!std::isfinite(rr)) {
      cause = "relative risk exp(" + format_real(eta) + ") is not a finite number at " +
              record_text(i, k) + ", whose " +
              largest_covariate_text(zc, z, exposure, names_covariate);
      return false;
    }
    add_record(s, order, m, t, rr, zc);
    if (sums_finite(t)) return true;
    cause = "the risk-set sums of failure time " + format_real(v.tf(t)) + " overflow at " +
            record_text(i, k) + ", whose " +
            largest_covariate_text(zc, z, exposure, names_covariate) + " (relative risk " +
            format_real(rr) + ")";
    return false;
  };
  // Each record at a failure time, in (subject, record) order: f(i, k, t, zc, z) until it returns
  // false; whether every record was taken. The table holds the values about the centre; the value
  // of the Cox input is that plus the centre, to the rounding of the two operations.
  const auto each_record = [&](auto&& f) {
    if (packed_) {
      for (int i = 1; i <= nmax_; ++i)
        for (int r = next_(i); r < next_(i + 1); ++r) {
          const int p = place_of_rec_(r);
          // The failure time of place p: the last whose places begin at p or before.
          const int t = bucket_of(time_first_, nfa_, p);
          if (!f(
                  i, rec_record_(r), t, [&](int l) { return z_(l, p); },
                  [&](int l) { return z_(l, p) + centre_(l); }))
            return false;
        }
      return true;
    }
    for (int i = 1; i <= nmax_; ++i)
      for (int k = 1; k <= v.j_main(i); ++k) {
        const int t = at_failure_time(v, i, k);
        if (t == 0) continue;
        const auto z = [&](int l) { return covariate(i, k, l); };
        if (!f(
                i, k, t, [&](int l) { return centred(l, z(l)); }, z))
          return false;
      }
    return true;
  };
  // A record whose own terms are not finite numbers comes first: of those, the one farthest from
  // the centre. An extreme value pulls the centre towards itself, so that every other record's
  // terms may overflow as well, first among them those of records walked before it; the extreme
  // one is the value to name.
  int far_i = 0, far_k = 0;
  double farthest = -1.0;
  each_record([&](int i, int k, int, const auto& zc, const auto&) {
    const double rr = std::exp(linear_predictor(b, m, zc));
    bool finite = std::isfinite(rr);
    double distance = 0.0;
    for (int a = 1; a <= m; ++a) {
      distance = std::max(distance, std::fabs(zc(a)));
      finite = finite && (order < 1 || std::isfinite(zc(a) * rr));
      for (int c = 1; c <= m && order >= 2; ++c)
        finite = finite && std::isfinite(zc(a) * zc(c) * rr);
    }
    if (!finite && (distance > farthest || std::isnan(distance))) {
      far_i = i;
      far_k = k;
      farthest = std::isnan(distance) ? std::numeric_limits<double>::infinity() : distance;
    }
    return true;
  });
  if (far_i != 0) {
    each_record([&](int i, int k, int t, const auto& zc, const auto& z) {
      if (i != far_i || k != far_k) return true;
      s.s0.fill(0.0);
      s.s1.fill(0.0);
      s.s2.fill(0.0);
      add(i, k, t, zc, z);
      return false;
    });
    return cause;
  }
  if (!each_record(add)) return cause;

  // A failure time whose terms overflow where no record's own do: the values to name are those of
  // the record whose relative risk is the largest in its risk set, whose terms lead the sums.
  const auto largest_in_risk_set = [&](int t0) {
    std::string text;
    double largest = 0.0, lead_distance = 0.0;
    each_record([&](int i, int k, int t, const auto& zc, const auto& z) {
      if (t != t0) return true;
      const double eta = linear_predictor(b, m, zc);
      // Of equal relative risks, the record lead_distance from the centre.
      double distance = 0.0;
      for (int a = 1; a <= m; ++a) distance = std::max(distance, std::fabs(zc(a)));
      if (text.empty() || eta > largest || (eta == largest && distance > lead_distance)) {
        largest = eta;
        lead_distance = distance;
        text = "; the largest relative risk of its risk set, exp(" + format_real(eta) +
               "), is at " + record_text(i, k) + ", whose " +
               largest_covariate_text(zc, z, exposure, names_covariate);
      }
      return true;
    });
    return text;
  };

  // Every sum is finite: the tie groups' terms, and their sums over the groups, as log L, the
  // score and the information add them.
  const std::int64_t n1 = order >= 1 ? m : 0, n2 = order >= 2 ? std::int64_t{m} * m : 0;
  std::vector<double> term(static_cast<std::size_t>(1 + n1 + n2)), total(term.size(), 0.0);
  for (int q = 1; q <= ngroups_; ++q) {
    const int t = grp_time_(q);
    const double ev = grp_evcnt_(q);
    const double den = floored(s.s0(t)), den2 = floored(s.s0(t) * s.s0(t));
    std::fill(term.begin(), term.end(), 0.0);
    for (int e = grp_first_(q); e < grp_first_(q + 1); ++e) {
      const auto zc = [&](int l) { return ev_z_(l, e); };
      const auto z = [&](int l) { return ev_z_(l, e) + centre_(l); };
      const double eta = linear_predictor(b, m, zc);
      const int j = ev_subject_(e);
      if (!std::isfinite(eta))
        return "the linear predictor " + format_real(eta) + " of the event at " +
               record_text(j, v.j_main(j)) + " is not a finite number; its " +
               largest_covariate_text(zc, z, exposure, names_covariate);
      term[0] = term[0] + eta;
      for (int l = 1; l <= n1; ++l) term[static_cast<std::size_t>(l)] += zc(l);
    }
    term[0] = term[0] - ev * std::log(den);
    for (int l = 1; l <= n1; ++l)
      term[static_cast<std::size_t>(l)] -= ev * s.s1(risk_moments::at1(m, l, t)) / den;
    for (int c = 1; c <= m && n2 > 0; ++c)
      for (int a = 1; a <= m; ++a)
        term[static_cast<std::size_t>(n1 + (c - 1) * m + a)] =
            ev * s.s2(risk_moments::at2(m, a, c, t)) / den -
            ev * (s.s1(risk_moments::at1(m, a, t)) * s.s1(risk_moments::at1(m, c, t)) / den2);
    for (std::size_t x = 0; x < term.size(); ++x) {
      if (!std::isfinite(term[x]))
        return "the terms of the " + format_real(ev) + " events at failure time " +
               format_real(v.tf(t)) + " are not finite numbers" + largest_in_risk_set(t);
      total[x] = total[x] + term[x];
      if (!std::isfinite(total[x]))
        return "the sum of the terms over the failure times overflows at failure time " +
               format_real(v.tf(t));
    }
  }
  return "";
}

void risk_sets::not_finite(const char* text, const View<double, 1>* beta, int order) const {
  const std::string cause = beta ? overflow_cause(*beta, order, "exposure") : "";
  throw cox_overflow(std::string(text) + (cause.empty() ? "" : ": " + cause));
}

namespace propagated {

void overflow_at(const variable& v, int i, int k, double eta) {
  throw cox_overflow(
      "relative risk exp(" + format_real(eta) + ") is not a finite number at record " +
      std::to_string(k) + " (age " + format_real(v.age_main(i, k)) + ") of main-study subject " +
      std::to_string(v.sub_id_main(i)) + " (coefficients too large for the record's values)");
}

}  // namespace propagated

}  // namespace zek
