// The diagnosis of an evaluation of the partial likelihood that is not a finite number, direct,
// packed or propagated: which record, tie group or failure time makes it overflow, for the
// messages of the run. Cold code: it runs once, when a run or a fit is about to stop.
#include <cmath>
#include <string>
#include <vector>

#include "cox/partial_likelihood.hpp"
#include "cox/propagated_internal.hpp"
#include "cox/risk_set_terms.hpp"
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

template <class Z>
std::string risk_sets::largest_covariate_text(const Z& z, const char* exposure) const {
  if (m_ < 1) return "model has no covariate";
  int largest = 1;
  for (int l = 2; l <= m_; ++l)
    if (std::fabs(z(l)) > std::fabs(z(largest))) largest = l;
  const std::string name = largest <= nex_ ? std::string(exposure) + " " + std::to_string(largest)
                                           : "covariate " + std::to_string(largest - nex_);
  return name + " is " + format_real(z(largest));
}

void risk_sets::overflow_at(int i, int k, double eta) const {
  throw cox_overflow("relative risk exp(" + format_real(eta) + ") is not a finite number at " +
                     record_text(i, k) + " (coefficients too large for the exposures)");
}

void risk_sets::overflow_at_packed(int r, double eta) const {
  // The subject of packed record r: the last whose first packed record is at or before r; its
  // record: the (r - first + 1)-th of its records at a failure time.
  int lo = 1, hi = static_cast<int>(next_.extent()) - 1;
  while (lo < hi) {
    const int mid = lo + (hi - lo + 1) / 2;
    if (next_(mid) <= r) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  int k = 0;
  for (int seen = next_(lo) - 1; seen < r;) {
    ++k;
    if (at_failure_time(*data_, lo, k) != 0) ++seen;
  }
  overflow_at(lo, k, eta);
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

std::string risk_sets::overflow_cause(const View<double, 1>& beta, int order,
                                      const char* exposure) const {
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
  const auto add = [&](int i, int k, int t, const auto& z) {
    const double eta = linear_predictor(b, m, z);
    const double rr = std::exp(eta);
    if (!std::isfinite(rr)) {
      cause = "relative risk exp(" + format_real(eta) + ") is not a finite number at " +
              record_text(i, k) + ", whose " + largest_covariate_text(z, exposure);
      return false;
    }
    add_record(s, order, m, t, rr, z);
    if (sums_finite(t)) return true;
    cause = "the risk-set sums of failure time " + format_real(v.tf(t)) + " overflow at " +
            record_text(i, k) + ", whose " + largest_covariate_text(z, exposure) +
            " (relative risk " + format_real(rr) + ")";
    return false;
  };
  if (packed_) {
    for (int i = 1; i <= nmax_; ++i)
      for (int r = next_(i); r < next_(i + 1); ++r) {
        const int p = place_of_rec_(r);
        // The failure time of place p: the last whose places begin at p or before.
        int lo = 1, hi = nfa_;
        while (lo < hi) {
          const int mid = lo + (hi - lo + 1) / 2;
          if (time_first_(mid) <= p) {
            lo = mid;
          } else {
            hi = mid - 1;
          }
        }
        if (!add(i, rec_record_(r), lo, [&](int l) { return z_(l, p); })) return cause;
      }
  } else {
    for (int i = 1; i <= nmax_; ++i)
      for (int k = 1; k <= v.j_main(i); ++k) {
        const int t = at_failure_time(v, i, k);
        if (t != 0 && !add(i, k, t, [&](int l) { return covariate(i, k, l); })) return cause;
      }
  }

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
      const auto z = [&](int l) { return ev_z_(l, e); };
      const double eta = linear_predictor(b, m, z);
      const int j = ev_subject_(e);
      if (!std::isfinite(eta))
        return "the linear predictor " + format_real(eta) + " of the event at " +
               record_text(j, v.j_main(j)) + " is not a finite number; its " +
               largest_covariate_text(z, exposure);
      term[0] = term[0] + eta;
      for (int l = 1; l <= n1; ++l) term[static_cast<std::size_t>(l)] += z(l);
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
               format_real(v.tf(t)) + " are not finite numbers";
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
      std::to_string(v.sub_id_main(i)) + " (coefficients too large for the exposures)");
}

}  // namespace propagated

}  // namespace zek
