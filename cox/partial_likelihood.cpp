#include "cox/partial_likelihood.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "data_model/bucket_offsets.hpp"
#include "data_model/threads.hpp"
#include "data_model/writer.hpp"
#include "cox/cox_workspace.hpp"
#include "cox/propagated_likelihood.hpp"

namespace zek {

namespace {

// max(x, floor) as the floors are defined: x when x > floor, else the floor.
double floored(double x) {
  return x > kRiskSumFloor ? x : kRiskSumFloor;
}

// Index t in 1..nfa with tf(t) == x exactly, or 0. tf(1..nfa) is strictly ascending.
int failure_time_index(const Array<double, 1>& tf, int nfa, double x) {
  int lo = 1, hi = nfa;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const double t = tf(mid);
    if (t < x) {
      lo = mid + 1;
    } else if (x < t) {
      hi = mid - 1;
    } else {
      return t == x ? mid : 0;  // neither below nor above: equal, unless one is not a number
    }
  }
  return 0;
}

std::string str(double x) {
  return format_real(x);
}

}  // namespace

int cox_dimension(const variable& v, const cox_variant& var) {
  return v.nex + (var.covariates_from_first_column ? v.ncov : v.ncovm);
}

int cox_subjects(const variable& v, const cox_variant& var) {
  return var.subjects_after_filter ? v.nmain_new : v.nmain;
}

double likelihood_event_count(const variable& v, const cox_variant& var, int g) {
  int out = 0;
  for (int j = v.ilow(g); j <= v.iup(g); ++j)
    if (v.del_main(j) == 1.0 &&
        left_out_of_likelihood(var.skips_missing_code, v.zs_common(j, v.j_main(j), 1)))
      ++out;
  return v.evcnt(g) - out;
}

bool has_event_in_likelihood(const variable& v, const cox_variant& var) {
  for (int g = 1; g <= v.ndist; ++g)
    if (v.evcnt(g) != 0.0 && likelihood_event_count(v, var, g) != 0.0) return true;
  return false;
}

risk_sets::risk_sets(const variable& v, int nmax, int ntm, const cox_variant& var, storage st) {
  data_ = &v;
  threads_ = v.nthreads;
  packed_ = st == storage::packed;
  nex_ = v.nex;
  const int ncox = var.covariates_from_first_column ? v.ncov : v.ncovm;
  cov0_ = var.covariates_from_first_column ? 0 : v.ncove;  // column of covariate m is cov0+m
  m_ = nex_ + ncox;
  nfa_ = v.nfa;
  if (nmax < 0) nmax = 0;
  nmax_ = nmax;
  if (nmax > v.j_main.extent())
    fail("partial likelihood over " + std::to_string(nmax) + " subjects, but the main study has " +
         std::to_string(v.j_main.extent()));
  if (nfa_ < 0 || nfa_ > v.tf.extent())
    fail("partial likelihood: " + std::to_string(nfa_) + " failure times do not fit tf");
  for (int t = 2; t <= nfa_; ++t)
    if (!(v.tf(t - 1) < v.tf(t)))
      fail("partial likelihood: the failure times are not strictly ascending (tf(" +
           std::to_string(t - 1) + ") = " + str(v.tf(t - 1)) + ", tf(" + std::to_string(t) +
           ") = " + str(v.tf(t)) + ")");

  skips_code_ = var.skips_missing_code;
  auto out = [&](int i, int k) {
    return left_out_of_likelihood(skips_code_, v.zs_common(i, k, 1));
  };

  for (int i = 1; i <= nmax; ++i)
    if (v.j_main(i) > ntm)
      fail("subject " + std::to_string(i) + " has " + std::to_string(v.j_main(i)) +
           " records, more than the record capacity " + std::to_string(ntm));

  // The records at failure times, with their covariate vectors, copied into a table that holds
  // each failure time's records side by side in (subject, record) order, the order of the terms
  // of its risk-set sums. Packed record r (the r-th record at a failure time in (subject, record)
  // order) is at place place_of_rec_(r) of the table.
  if (packed_) {
    std::int64_t total = 0;
    for (int i = 1; i <= nmax; ++i) total += v.j_main(i);
    next_.allocate(std::int64_t{nmax} + 1);
    time_first_.allocate(std::int64_t{nfa_} + 1);
    // The failure time of record k of subject i, 0 when it is at none (or its exposure is coded).
    // A subject's records usually follow the failure times one by one: the time after the last
    // one found is tried first.
    const auto times_of = [&](int i, auto&& at) {
      int hint = 0;
      for (int k = 1; k <= v.j_main(i); ++k) {
        const double age = v.age_main(i, k);
        int t =
            hint < nfa_ && v.tf(hint + 1) == age ? hint + 1 : failure_time_index(v.tf, nfa_, age);
        if (t != 0) hint = t;
        if (t != 0 && out(i, k)) t = 0;
        if (t != 0) at(k, t);
      }
    };
    // Each subject's records are its own: the subjects go to the threads in ranges, each range
    // counting its records of each failure time; the places of a range's records of time t follow
    // those of the ranges before it, as a walk of the subjects in order gives them.
    const int ranges = threads_for(threads_, total, kRiskRecordsPerThread);
    const auto range_first = [&](int q) {
      return static_cast<int>(std::int64_t{nmax} * q / ranges) + 1;
    };
    Array<int, 2> range_times("range_time_counts");
    range_times.allocate(std::int64_t{nfa_} + 1, std::int64_t{ranges});
    parallel_for(ranges, 1, ranges, [&](int q_first, int q_last) {
      for (int q = q_first; q <= q_last; ++q)
        for (int i = range_first(q - 1); i < range_first(q); ++i) {
          int n = 0;
          times_of(i, [&](int, int t) {
            ++n;
            ++range_times(t, q);
          });
          next_(i) = n;  // for now: the subject's records at failure times
        }
    });
    int r = 0;
    for (int i = 1; i <= nmax; ++i) {
      const int n = next_(i);
      next_(i) = r + 1;
      r += n;
    }
    next_(nmax + 1) = r + 1;
    nrec_ = r;
    for (int q = 1; q <= ranges; ++q)
      for (int t = 1; t <= nfa_; ++t) time_first_(t) += range_times(t, q);  // for now: counts
    // Where each range's records of each time begin.
    Array<int, 1> cursor = bucket_offsets(time_first_, "time_cursor");
    for (int q = 1; q <= ranges; ++q)
      for (int t = 1; t <= nfa_; ++t) {
        const int n = range_times(t, q);
        range_times(t, q) = cursor(t);
        cursor(t) += n;
      }
    rec_record_.allocate(std::int64_t{nrec_});
    place_of_rec_.allocate(std::int64_t{nrec_});
    z_.allocate(std::int64_t{m_}, std::int64_t{nrec_});
    parallel_for(ranges, 1, ranges, [&](int q_first, int q_last) {
      for (int q = q_first; q <= q_last; ++q)
        for (int i = range_first(q - 1); i < range_first(q); ++i) {
          int rq = next_(i);
          times_of(i, [&](int k, int t) {
            const int p = range_times(t, q)++;
            rec_record_(rq) = k;
            place_of_rec_(rq) = p;
            for (int l = 1; l <= m_; ++l) z_(l, p) = covariate(i, k, l);
            ++rq;
          });
        }
    });
  }

  // Tie groups with events that the likelihood takes, their failure times, event counts and
  // events: a group's count leaves out the events it leaves out, and a group left without one
  // adds nothing and has no place here.
  int ng = 0, nev = 0;
  for (int g = 1; g <= v.ndist; ++g) {
    if (v.evcnt(g) == 0.0) continue;
    const double exit = v.t_main(v.ilow(g));
    if (failure_time_index(v.tf, nfa_, exit) == 0)
      fail("tie group " + std::to_string(g) + " (exit time " + str(exit) + ") has " +
           str(v.evcnt(g)) +
           " events but no failure time equals its exit time; the tie groups and failure times "
           "were not formed over these subjects");
    if (likelihood_event_count(v, var, g) == 0.0) continue;
    ++ng;
    for (int j = v.ilow(g); j <= v.iup(g); ++j)
      if (v.del_main(j) == 1.0 && !out(j, v.j_main(j))) ++nev;
  }
  ngroups_ = ng;
  grp_time_.allocate(std::int64_t{ng});
  grp_evcnt_.allocate(std::int64_t{ng});
  grp_first_.allocate(std::int64_t{ng} + 1);
  ev_z_.allocate(std::int64_t{m_}, std::int64_t{nev});
  ev_subject_.allocate(std::int64_t{nev});
  int q = 0, e = 0;
  for (int g = 1; g <= v.ndist; ++g) {
    if (v.evcnt(g) == 0.0) continue;
    const double count = likelihood_event_count(v, var, g);
    if (count == 0.0) continue;
    ++q;
    grp_time_(q) = failure_time_index(v.tf, nfa_, v.t_main(v.ilow(g)));
    grp_evcnt_(q) = count;
    grp_first_(q) = e + 1;
    for (int j = v.ilow(g); j <= v.iup(g); ++j) {
      if (v.del_main(j) != 1.0 || out(j, v.j_main(j))) continue;
      ++e;
      ev_subject_(e) = j;
      for (int l = 1; l <= m_; ++l) ev_z_(l, e) = covariate(j, v.j_main(j), l);
    }
  }
  grp_first_(ng + 1) = e + 1;
}

void risk_sets::reload_exposures(const variable& v) {
  if (skips_code_)
    fail("risk sets: exposures that may carry the missing code need the risk sets built anew");
  for (int i = 1; i <= nmax_ && packed_; ++i)
    for (int r = next_(i); r < next_(i + 1); ++r) {
      const int k = rec_record_(r);
      const int p = place_of_rec_(r);
      for (int l = 1; l <= nex_; ++l) z_(l, p) = v.zs_common(i, k, l);
    }
  for (int e = 1; e <= ev_subject_.extent(); ++e) {
    const int j = ev_subject_(e);
    for (int l = 1; l <= nex_; ++l) ev_z_(l, e) = v.zs_common(j, v.j_main(j), l);
  }
}

std::vector<risk_sets::place_range> risk_sets::likelihood_places() const {
  if (!packed_) fail("risk sets: the places of the records at risk belong to a packed table");
  std::vector<bool> counts(static_cast<std::size_t>(nfa_) + 1, false);
  for (int q = 1; q <= ngroups_; ++q) counts[static_cast<std::size_t>(grp_time_(q))] = true;
  std::vector<place_range> ranges;
  for (int t = 1; t <= nfa_; ++t) {
    const int first = time_first_(t), last = time_first_(t + 1) - 1;
    if (!counts[static_cast<std::size_t>(t)] || last < first) continue;
    if (!ranges.empty() && ranges.back().last + 1 == first) {
      ranges.back().last = last;
    } else {
      ranges.push_back({first, last});
    }
  }
  return ranges;
}

void risk_sets::require_length(int nd, const View<double, 1>& beta, const char* what) const {
  if (nd < m_ || beta.size() < m_)
    fail(std::string(what) + ": " + std::to_string(nd) + " coefficients given, the model has " +
         std::to_string(m_));
}

void risk_sets::require_square(int nd, const View<double, 1>& beta) const {
  require_length(nd, beta, "information matrix");
  if (nd != m_)
    fail("information matrix of " + std::to_string(nd) + " coefficients asked for a model of " +
         std::to_string(m_));
}

int risk_sets::at_failure_time(const variable& v, int i, int k) const {
  const int t = failure_time_index(v.tf, nfa_, v.age_main(i, k));
  if (t == 0 || left_out_of_likelihood(skips_code_, v.zs_common(i, k, 1))) return 0;
  return t;
}

double risk_sets::covariate(int i, int k, int l) const {
  const variable& v = *data_;
  return l <= nex_ ? v.zs_common(i, k, l) : v.covar_common(i, k, cov0_ + (l - nex_));
}

std::string risk_sets::record_text(int i, int k) const {
  const variable& v = *data_;
  return "record " + std::to_string(k) + " (age " + str(v.age_main(i, k)) +
         ") of main-study subject " + std::to_string(v.sub_id_main(i));
}

template <class Z>
std::string risk_sets::largest_covariate_text(const Z& z, const char* exposure) const {
  if (m_ < 1) return "model has no covariate";
  int largest = 1;
  for (int l = 2; l <= m_; ++l)
    if (std::fabs(z(l)) > std::fabs(z(largest))) largest = l;
  const std::string name = largest <= nex_
                               ? std::string(exposure) + " " + std::to_string(largest)
                               : "covariate " + std::to_string(largest - nex_);
  return name + " is " + str(z(largest));
}

void risk_sets::overflow_at(int i, int k, double eta) const {
  throw cox_overflow("relative risk exp(" + str(eta) + ") is not a finite number at " +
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

namespace {

// Adds one record's terms to the sums of its failure time t: rr to S0(t), Z_l rr to S1(l, t),
// Z_a Z_b rr to S2(a, b, t). z(l) is the record's covariate vector.
template <class Z>
void add_record(risk_moments& s, int order, int m, int t, double rr, const Z& z) {
  double& s0 = s.s0(t);
  s0 = s0 + rr;
  if (order < 1) return;
  for (int l = 1; l <= m; ++l) {
    double& s1 = s.s1(risk_moments::at1(m, l, t));
    s1 = s1 + z(l) * rr;
  }
  if (order < 2) return;
  for (int c = 1; c <= m; ++c) {
    const double zc = z(c);
    for (int a = 1; a <= m; ++a) {
      double& s2 = s.s2(risk_moments::at2(m, a, c, t));
      s2 = s2 + z(a) * zc * rr;
    }
  }
}

template <class Z>
double linear_predictor(const Array<double, 1>& b, int m, const Z& z) {
  double eta = 0.0;
  for (int l = 1; l <= m; ++l) eta = eta + b(l) * z(l);
  return eta;
}

}  // namespace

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
      cause = "relative risk exp(" + str(eta) + ") is not a finite number at " + record_text(i, k) +
              ", whose " + largest_covariate_text(z, exposure);
      return false;
    }
    add_record(s, order, m, t, rr, z);
    if (sums_finite(t)) return true;
    cause = "the risk-set sums of failure time " + str(v.tf(t)) + " overflow at " +
            record_text(i, k) + ", whose " + largest_covariate_text(z, exposure) +
            " (relative risk " + str(rr) + ")";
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
        return "the linear predictor " + str(eta) + " of the event at " +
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
        return "the terms of the " + str(ev) + " events at failure time " + str(v.tf(t)) +
               " are not finite numbers";
      total[x] = total[x] + term[x];
      if (!std::isfinite(total[x]))
        return "the sum of the terms over the failure times overflows at failure time " +
               str(v.tf(t));
    }
  }
  return "";
}

void risk_sets::not_finite(const char* text, const View<double, 1>* beta, int order) const {
  const std::string cause = beta ? overflow_cause(*beta, order, "exposure") : "";
  throw cox_overflow(std::string(text) + (cause.empty() ? "" : ": " + cause));
}

void risk_sets::sums(const View<double, 1>& beta, int order, risk_moments& s) const {
  const std::int64_t m = m_;
  s.s0.allocate(std::int64_t{nfa_});
  if (order >= 1) s.s1.allocate(m * nfa_);
  if (order >= 2) s.s2.allocate(m * m * nfa_);
  Array<double, 1> b("beta");
  b.allocate(m);
  for (int l = 1; l <= m_; ++l) b(l) = beta(l);
  if (packed_) {
    packed_sums(b, order, s);
    return;
  }
  const variable& v = *data_;
  for (int i = 1; i <= nmax_; ++i)
    for (int k = 1; k <= v.j_main(i); ++k) {
      const int t = at_failure_time(v, i, k);
      if (t == 0) continue;
      const auto z = [&](int l) { return covariate(i, k, l); };
      const double eta = linear_predictor(b, m_, z);
      const double rr = std::exp(eta);
      if (!std::isfinite(rr)) overflow_at(i, k, eta);
      add_record(s, order, m_, t, rr, z);
    }
}

namespace {

constexpr int kPackedBlock = 256;

// The sums of one failure time while a block of its records is added, all in registers: S0, then
// S1(1..M) (Order >= 1), then S2(a, c) for a <= c column by column (Order >= 2). Each record's
// terms go to every sum before the next record's, so the additions of the different sums overlap
// with each other and with the next records' exp; each sum still takes its terms in record order.
template <int M, int Order>
struct block_sums {
  static constexpr int kS1 = Order >= 1 ? M : 0;
  static constexpr int kS2 = Order >= 2 ? M * (M + 1) / 2 : 0;
  static constexpr int kSize = 1 + kS1 + kS2;

  // Adds records 0..n-1 of the block whose covariate vectors are z[j M .. j M + M - 1] at the
  // coefficients beta[0..M-1] to acc[0..kSize-1]; false when a relative risk is not a finite
  // number, the sums then being of no use.
  static bool add(const double* beta, const double* z, int n, double* acc) {
    double s0 = acc[0];
    std::array<double, kS1> s1{};
    std::array<double, kS2> s2{};
    for (int q = 0; q < kS1; ++q) s1[q] = acc[1 + q];
    for (int q = 0; q < kS2; ++q) s2[q] = acc[1 + kS1 + q];
    bool finite = true;
    for (int j = 0; j < n; ++j) {
      const double* zj = z + std::int64_t{j} * M;
      double eta = 0.0;
      for (int l = 0; l < M; ++l) eta = eta + beta[l] * zj[l];
      const double rr = std::exp(eta);
      finite = finite & std::isfinite(rr);
      s0 = s0 + rr;
      if constexpr (Order >= 1)
        for (int l = 0; l < M; ++l) s1[l] = s1[l] + zj[l] * rr;
      if constexpr (Order >= 2) {
        int q = 0;
        for (int c = 0; c < M; ++c)
          for (int a = 0; a <= c; ++a, ++q) s2[q] = s2[q] + zj[a] * zj[c] * rr;
      }
    }
    acc[0] = s0;
    for (int q = 0; q < kS1; ++q) acc[1 + q] = s1[q];
    for (int q = 0; q < kS2; ++q) acc[1 + kS1 + q] = s2[q];
    return finite;
  }
};

using block_adder = bool (*)(const double*, const double*, int, double*);

template <int M>
block_adder adder_of_order(int order) {
  if (order <= 0) return &block_sums<M, 0>::add;
  if (order == 1) return &block_sums<M, 1>::add;
  return &block_sums<M, 2>::add;
}

// The kernel for m coefficients, or nullptr beyond the dimensions that have one.
block_adder adder_of(int m, int order) {
  switch (m) {
    case 1:
      return adder_of_order<1>(order);
    case 2:
      return adder_of_order<2>(order);
    case 3:
      return adder_of_order<3>(order);
    case 4:
      return adder_of_order<4>(order);
    default:
      return nullptr;
  }
}

}  // namespace

void risk_sets::packed_sums(const Array<double, 1>& b, int order, risk_moments& s) const {
  // The failure times are independent of each other: each writes only its own sums, which take
  // their terms in the same order on any thread. An overflow on any of them reports the first one
  // a walk over all records meets (overflow_first), whichever thread finds it.
  parallel_for(threads_for(threads_, nrec_, kRiskRecordsPerThread), 1, nfa_,
               [&](int t_first, int t_last) { packed_time_sums(b, order, t_first, t_last, s); });
}

void risk_sets::packed_time_sums(const Array<double, 1>& b, int order, int t_first, int t_last,
                                 risk_moments& s) const {
  // Each failure time's records in (subject, record) order, in blocks. Every sum receives its
  // terms in record order, as record-by-record accumulation adds them.
  //
  // The loops over a block read the packed table through raw pointers, the one place where they
  // do: the constructor allocates z_ with m_ values for each place 1..nrec_, and time_first_ rises
  // from 1 to nrec_ + 1 over the failure times (the places were counted out so), so a block's
  // places first..first+n-1 lie within 1..nrec_ and their values at offsets (first-1) m_ ..
  // (first+n-1) m_ - 1 of z_'s storage. b holds m_ values, rr and acc the sizes they are given.
  const int m = m_;
  const double* beta = b.data();
  const double* table = z_.data();
  const block_adder adder = adder_of(m, order);
  const int ns1 = order >= 1 ? m : 0, ns2 = order >= 2 ? m * (m + 1) / 2 : 0;
  Array<double, 1> acc("block_sums");
  acc.allocate(1 + ns1 + ns2);
  std::array<double, kPackedBlock> rr{};
  for (int t = t_first; t <= t_last; ++t) {
    const int end = time_first_(t + 1);
    if (end == time_first_(t)) continue;
    acc.fill(0.0);
    for (int first = time_first_(t); first < end; first += kPackedBlock) {
      const int n = std::min(kPackedBlock, end - first);
      const double* z = table + std::int64_t{first - 1} * m;
      if (adder) {
        if (!adder(beta, z, n, acc.data())) overflow_first(b);
        continue;
      }
      // Beyond the kernels' dimensions: the relative risks first, then each sum takes the block's
      // terms in a running sum of its own, one sum after the other.
      bool finite = true;
      for (int j = 0; j < n; ++j) {
        const double* zj = z + std::int64_t{j} * m;
        double eta = 0.0;
        for (int l = 0; l < m; ++l) eta = eta + beta[l] * zj[l];
        rr[static_cast<std::size_t>(j)] = std::exp(eta);
        finite = finite && std::isfinite(rr[static_cast<std::size_t>(j)]);
      }
      if (!finite) overflow_first(b);
      double s0 = acc(1);
      for (int j = 0; j < n; ++j) s0 = s0 + rr[static_cast<std::size_t>(j)];
      acc(1) = s0;
      for (int l = 0; l < ns1; ++l) {
        double s1 = acc(2 + l);
        for (int j = 0; j < n; ++j)
          s1 = s1 + z[std::int64_t{j} * m + l] * rr[static_cast<std::size_t>(j)];
        acc(2 + l) = s1;
      }
      int q = 0;
      for (int c = 0; c < m && ns2 > 0; ++c)
        for (int a = 0; a <= c; ++a, ++q) {
          double s2 = acc(2 + ns1 + q);
          for (int j = 0; j < n; ++j) {
            const double* zj = z + std::int64_t{j} * m;
            s2 = s2 + zj[a] * zj[c] * rr[static_cast<std::size_t>(j)];
          }
          acc(2 + ns1 + q) = s2;
        }
    }
    // S2(a, c) and S2(c, a) take the same products (z_a z_c = z_c z_a exactly): the upper
    // triangle was summed, the lower is its mirror.
    s.s0(t) = acc(1);
    for (int l = 1; l <= ns1; ++l) s.s1(risk_moments::at1(m, l, t)) = acc(1 + l);
    int q = 0;
    for (int c = 1; c <= m && ns2 > 0; ++c)
      for (int a = 1; a <= c; ++a, ++q) {
        const double x = acc(2 + ns1 + q);
        s.s2(risk_moments::at2(m, a, c, t)) = x;
        s.s2(risk_moments::at2(m, c, a, t)) = x;
      }
  }
}

double risk_sets::log_likelihood(int nd, const View<double, 1>& beta) const {
  require_length(nd, beta, "partial likelihood");
  risk_moments s;
  sums(beta, 0, s);
  return log_likelihood_from(beta, s);
}

double risk_sets::log_likelihood_from(const View<double, 1>& beta, const risk_moments& s) const {
  double f = 0.0;
  for (int q = 1; q <= ngroups_; ++q) {
    for (int e = grp_first_(q); e < grp_first_(q + 1); ++e)
      for (int l = 1; l <= m_; ++l) f = f + beta(l) * ev_z_(l, e);
    f = f - grp_evcnt_(q) * std::log(floored(s.s0(grp_time_(q))));
  }
  if (!std::isfinite(f)) not_finite("the log partial likelihood is not a finite number", &beta, 0);
  return f;
}

void risk_sets::score(int nd, const View<double, 1>& beta, const View<double, 1>& u) const {
  require_length(nd, beta, "score");
  risk_moments s;
  sums(beta, 1, s);
  score_from(nd, s, u, &beta);
}

void risk_sets::score_from(int nd, const risk_moments& s, const View<double, 1>& u,
                           const View<double, 1>* beta) const {
  score_from(
      nd, s, [&](int l, int e) { return ev_z_(l, e); }, u, beta);
}

template <class EvZ>
void risk_sets::score_from(int nd, const risk_moments& s, const EvZ& ev_z,
                           const View<double, 1>& u, const View<double, 1>* beta) const {
  for (int l = 1; l <= nd; ++l) u(l) = 0.0;
  for (int q = 1; q <= ngroups_; ++q) {
    for (int e = grp_first_(q); e < grp_first_(q + 1); ++e)
      for (int l = 1; l <= m_; ++l) u(l) = u(l) + ev_z(l, e);
    const int t = grp_time_(q);
    const double ev = grp_evcnt_(q);
    const double den = floored(s.s0(t));
    for (int l = 1; l <= nd; ++l) {
      const double s1 = l <= m_ ? s.s1(s.at1(m_, l, t)) : 0.0;
      u(l) = u(l) - ev * s1 / den;
    }
  }
  for (int l = 1; l <= nd; ++l)
    if (!std::isfinite(u(l)))
      not_finite("the score of the partial likelihood is not a finite number", beta, 1);
}

void risk_sets::information(int nd, const View<double, 1>& beta,
                            const View<double, 2>& info) const {
  require_square(nd, beta);
  risk_moments s;
  sums(beta, 2, s);
  information_from(nd, s, info, &beta);
}

void risk_sets::information_from(int nd, const risk_moments& s, const View<double, 2>& info,
                                 const View<double, 1>* beta) const {
  for (int b = 1; b <= nd; ++b)
    for (int a = 1; a <= nd; ++a) info(a, b) = 0.0;
  for (int q = 1; q <= ngroups_; ++q) {
    const int t = grp_time_(q);
    const double ev = grp_evcnt_(q);
    const double den = floored(s.s0(t));
    const double den2 = floored(s.s0(t) * s.s0(t));
    for (int b = 1; b <= nd; ++b)
      for (int a = 1; a <= nd; ++a)
        info(a, b) = info(a, b) + ev * s.s2(s.at2(m_, a, b, t)) / den -
                     ev * (s.s1(s.at1(m_, a, t)) * s.s1(s.at1(m_, b, t)) / den2);
  }
  for (int b = 1; b <= nd; ++b)
    for (int a = 1; a <= nd; ++a)
      if (!std::isfinite(info(a, b))) not_finite("the information matrix is not finite", beta, 2);
}

void risk_sets::information_magnitude(int nd, const View<double, 1>& beta,
                                      const View<double, 2>& mag) const {
  require_square(nd, beta);
  risk_moments s;
  sums(beta, 2, s);
  magnitude_from(nd, s, mag);
}

void risk_sets::magnitude_from(int nd, const risk_moments& s, const View<double, 2>& mag) const {
  for (int b = 1; b <= nd; ++b)
    for (int a = 1; a <= nd; ++a) mag(a, b) = 0.0;
  for (int q = 1; q <= ngroups_; ++q) {
    const int t = grp_time_(q);
    const double ev = std::fabs(grp_evcnt_(q));
    const double den = floored(s.s0(t));
    const double den2 = floored(s.s0(t) * s.s0(t));
    for (int b = 1; b <= nd; ++b)
      for (int a = 1; a <= nd; ++a)
        mag(a, b) = mag(a, b) + ev * std::fabs(s.s2(s.at2(m_, a, b, t))) / den +
                    ev * std::fabs(s.s1(s.at1(m_, a, t)) * s.s1(s.at1(m_, b, t))) / den2;
  }
}

incremental_score::incremental_score(const variable& v, int nmax, int ntm, const cox_variant& var)
    : rs_(v, nmax, ntm, var, risk_sets::storage::packed) {
  set_up();
}

incremental_score::incremental_score(const variable& v, risk_sets table) : rs_(std::move(table)) {
  if (!rs_.packed_) fail("incremental score: the risk sets handed over keep no table of records");
  if (!rs_.skips_code_) rs_.reload_exposures(v);
  set_up();
}

void incremental_score::set_up() {
  if (rs_.skips_code_)
    fail("incremental score: exposures that may carry the missing code decide who is at risk");
  // The events are those of the tie groups, whose subjects may lie beyond nmax.
  int last_subject = rs_.nmax_;
  for (int e = 1; e <= rs_.ev_subject_.extent(); ++e)
    last_subject = std::max(last_subject, rs_.ev_subject_(e));
  ev_of_subject_.allocate(std::int64_t{last_subject});
  for (int e = 1; e <= rs_.ev_subject_.extent(); ++e) ev_of_subject_(rs_.ev_subject_(e)) = e;

  beta_.allocate(std::int64_t{rs_.m_});
  rr_.allocate(std::int64_t{rs_.nrec_});
  marked_.allocate((std::int64_t{rs_.nrec_} + 63) / 64);
  touched_.allocate(std::int64_t{rs_.nfa_});
  s_.s0.allocate(std::int64_t{rs_.nfa_});
  s_.s1.allocate(std::int64_t{rs_.m_} * rs_.nfa_);
  place_times_.build(rs_.time_first_, rs_.nfa_, rs_.nrec_);
}

int incremental_score::place(int i, int k) const {
  if (i < 1 || i > rs_.nmax_)
    fail("incremental score: subject " + std::to_string(i) + " is not one of the " +
         std::to_string(rs_.nmax_) + " in the risk sets");
  // The packed records of subject i are in record order.
  int lo = rs_.next_(i), hi = rs_.next_(i + 1) - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int km = rs_.rec_record_(mid);
    if (km < k) {
      lo = mid + 1;
    } else if (km > k) {
      hi = mid - 1;
    } else {
      return rs_.place_of_rec_(mid);
    }
  }
  return 0;
}

int incremental_score::event(const variable& v, int i, int k) const {
  if (i < 1 || i > ev_of_subject_.extent()) return 0;
  return k == v.j_main(i) ? ev_of_subject_(i) : 0;
}

void incremental_score::no_exposure(int l) const {
  fail("incremental score: exposure " + std::to_string(l) + " of " + std::to_string(rs_.nex_));
}

void incremental_score::set_event_exposure(int e, int l, double x) {
  if (l < 1 || l > rs_.nex_) no_exposure(l);
  rs_.ev_z_(l, e) = x;
  ++changes_;
}

void incremental_score::add_time(int t) {
  // Each sum over the time's records in their order, from 0.0: S0 and the S1 in passes of up to
  // four running sums side by side, each taking its own terms in the same order.
  const int m = rs_.m_, first = rs_.time_first_(t), last = rs_.time_first_(t + 1) - 1;
  if (last < first) {
    s_.s0(t) = 0.0;
    for (int d = 1; d <= m; ++d) s_.s1(risk_moments::at1(m, d, t)) = 0.0;
    return;
  }
  // Every score evaluation after a change walks whole failure times, so the walk reads through
  // pointers to the time's first place: its places first..last lie within 1..nrec_ (time_first_
  // rises from 1 to nrec_ + 1), whose covariates z_ holds m_ to a place, side by side, and whose
  // relative risks rr_ holds; both first and last are checked here.
  const double* const z = &rs_.z_(1, first);
  const double* const rr_first = &rr_(first);
  (void)rs_.z_(m, last);
  (void)rr_(last);
  const auto term = [&](int c, int p, double rr) {
    return c == 0 ? rr : z[std::int64_t{p - first} * m + (c - 1)] * rr;
  };
  for (int c = 0; c <= m; c += 4) {
    const int n = std::min(4, m + 1 - c);
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    if (n == 4) {
      for (int p = first; p <= last; ++p) {
        const double rr = rr_first[p - first];
        a0 = a0 + term(c, p, rr);
        a1 = a1 + term(c + 1, p, rr);
        a2 = a2 + term(c + 2, p, rr);
        a3 = a3 + term(c + 3, p, rr);
      }
    } else {
      for (int p = first; p <= last; ++p) {
        const double rr = rr_(p);
        a0 = a0 + term(c, p, rr);
        if (n > 1) a1 = a1 + term(c + 1, p, rr);
        if (n > 2) a2 = a2 + term(c + 2, p, rr);
      }
    }
    const auto put = [&](int d, double x) {
      if (d == 0) {
        s_.s0(t) = x;
      } else {
        s_.s1(risk_moments::at1(m, d, t)) = x;
      }
    };
    put(c, a0);
    if (n > 1) put(c + 1, a1);
    if (n > 2) put(c + 2, a2);
    if (n > 3) put(c + 3, a3);
  }
}

std::uint64_t incremental_score::marks(int t, std::int64_t w) const {
  // Bits first - 1 .. last - 1 of the time's places that word w holds; a word may hold the ends
  // of two times, which may be on two threads: the marks are only read while the times are done,
  // and cleared after.
  const std::int64_t first = rs_.time_first_(t), last = rs_.time_first_(t + 1) - 1;
  const std::int64_t lo = std::max(first - 1, (w - 1) * 64), hi = std::min(last - 1, w * 64 - 1);
  if (hi < lo) return 0;
  const int width = static_cast<int>(hi - lo + 1);
  const std::uint64_t mask = (width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1)
                             << (lo - (w - 1) * 64);
  return marked_(w) & mask;
}

bool incremental_score::has_marks(int t) const {
  const std::int64_t first = rs_.time_first_(t), last = rs_.time_first_(t + 1) - 1;
  for (std::int64_t w = (first - 1) / 64 + 1; w <= (last - 1) / 64 + 1 && first <= last; ++w)
    if (marks(t, w) != 0) return true;
  return false;
}

bool incremental_score::refresh_marked(int t) {
  const std::int64_t first = rs_.time_first_(t), last = rs_.time_first_(t + 1) - 1;
  bool finite = true;
  for (std::int64_t w = (first - 1) / 64 + 1; w <= (last - 1) / 64 + 1 && first <= last; ++w)
    for (std::uint64_t bits = marks(t, w); bits != 0; bits &= bits - 1) {
      const int p = static_cast<int>((w - 1) * 64 + std::countr_zero(bits) + 1);
      rr_(p) = std::exp(linear_predictor(beta_, rs_.m_, [&](int l) { return rs_.z_(l, p); }));
      finite = finite && std::isfinite(rr_(p));
    }
  return finite;
}

bool incremental_score::refresh_all(int t) {
  bool finite = true;
  for (int p = rs_.time_first_(t); p < rs_.time_first_(t + 1); ++p) {
    rr_(p) = std::exp(linear_predictor(beta_, rs_.m_, [&](int l) { return rs_.z_(l, p); }));
    finite = finite && std::isfinite(rr_(p));
  }
  return finite;
}

void incremental_score::score(int nd, const View<double, 1>& beta, const View<double, 1>& u) {
  rs_.require_length(nd, beta, "score");
  ++changes_;
  const int m = rs_.m_;
  bool same = valid_;
  for (int l = 1; l <= m && same; ++l)
    same = std::bit_cast<std::uint64_t>(beta(l)) == std::bit_cast<std::uint64_t>(beta_(l));
  // Until the sums are complete, no later evaluation may start from them.
  valid_ = false;
  // Each failure time writes the relative risks of its own places and its own sums alone, so the
  // times go to threads in chunks; every sum takes its terms in the order one thread gives them.
  if (same) {
    // The times that hold a marked place (a few groups' worth), whose sums are taken afresh: the
    // threads share those alone, by the records their sums take.
    int ntouched = 0;
    std::int64_t work = 0;
    for (int t = 1; t <= rs_.nfa_; ++t)
      if (has_marks(t)) {
        touched_(++ntouched) = t;
        work += rs_.time_first_(t + 1) - rs_.time_first_(t);
      }
    // The marked places' relative risks at the cached coefficients, then their times' sums.
    std::atomic<bool> finite{true};
    parallel_for(threads_for(rs_.threads_, work, kRiskRecordsPerThread), 1, ntouched,
                 [&](int first, int last) {
                   for (int q = first; q <= last; ++q) {
                     const int t = touched_(q);
                     if (!refresh_marked(t)) {
                       finite.store(false);
                       return;
                     }
                     add_time(t);
                   }
                 });
    // A relative risk that is not a finite number: the full evaluation names the record.
    same = finite.load();
  }
  for (std::int64_t w = 1; w <= marked_.extent(); ++w) marked_(w) = 0;
  if (!same) {
    for (int l = 1; l <= m; ++l) beta_(l) = beta(l);
    parallel_for(threads_for(rs_.threads_, rs_.nrec_, kRiskRecordsPerThread), 1, rs_.nfa_,
                 [&](int t_first, int t_last) {
                   for (int t = t_first; t <= t_last; ++t) {
                     if (!refresh_all(t)) rs_.overflow_first(beta_);
                     add_time(t);
                   }
                 });
  }
  valid_ = true;
  rs_.score_from(nd, s_, u, &beta);
}

void incremental_score::no_place(int p) const {
  fail("incremental score: no place " + std::to_string(p) + " of " + std::to_string(rs_.nrec_));
}

incremental_score::branch::branch(const incremental_score& is) : is_(&is), state_(is.changes_) {
  const int m = is.rs_.m_, nfa = is.rs_.nfa_;
  pending_.resize(static_cast<std::size_t>(nfa));
  next_place_.assign(static_cast<std::size_t>(nfa), 0);
  acc_.assign(static_cast<std::size_t>(nfa) * (static_cast<std::size_t>(m) + 1), 0.0);
  z_.assign(static_cast<std::size_t>(m), 0.0);
  s_.s0.allocate(std::int64_t{nfa});
  s_.s1.allocate(std::int64_t{m} * nfa);
  for (std::int64_t q = 1; q <= is.s_.s0.extent() && q <= s_.s0.extent(); ++q)
    s_.s0(q) = is.s_.s0(q);
  for (std::int64_t q = 1; q <= is.s_.s1.extent() && q <= s_.s1.extent(); ++q)
    s_.s1(q) = is.s_.s1(q);
}

void incremental_score::branch::drop() {
  // The state's sums and event covariates back where the branch changed them.
  const int m = is_->rs_.m_;
  for (const int t : times_) {
    s_.s0(t) = is_->s_.s0(t);
    for (int d = 1; d <= m; ++d) {
      const std::int64_t q = risk_moments::at1(m, d, t);
      s_.s1(q) = is_->s_.s1(q);
    }
    // Its room goes back: kept, each time's would hold the most changes any branch ever had
    // pending at it, which over many failure times adds up.
    std::vector<change>().swap(pending_.at(static_cast<std::size_t>(t - 1)));
    next_place_.at(static_cast<std::size_t>(t - 1)) = 0;
  }
  times_.clear();
  events_.clear();
  npending_ = 0;
  in_order_ = true;
  finite_ = true;
}

void incremental_score::advance(branch& b) const {
  const auto by_place = [](const branch::change& x, const branch::change& y) {
    return x.at < y.at;
  };
  for (const int t : b.times_) {
    std::vector<branch::change>& at_t = b.pending_.at(static_cast<std::size_t>(t - 1));
    if (at_t.empty()) continue;
    for (const branch::change& c : at_t)
      if (c.l < 1 || c.l > rs_.nex_) no_exposure(c.l);
    int& next = b.next_place_.at(static_cast<std::size_t>(t - 1));
    if (next == 0) next = rs_.time_first_(t);
    // A change behind the walk (or out of order) has no place left in it.
    if (!b.in_order_ || at_t.front().at < next ||
        !std::is_sorted(at_t.begin(), at_t.end(), by_place)) {
      b.in_order_ = false;
      at_t.clear();
      continue;
    }
    walk_branch_time(t, b, at_t.back().at);
    at_t.clear();
  }
  b.npending_ = 0;
}

void incremental_score::walk_branch_time(int t, branch& b, int to) const {
  // add_time's sums over the time's places in their order, each changed place with its covariates
  // after all its changes and its relative risk by the expression of the full evaluation, each
  // sum running on from where the walk stopped: every sum takes its terms in place order, as
  // add_time adds them (whether four sums at a time, as there, or all at once, as here), so the
  // bits are add_time's.
  //
  // The walk reads through pointers as add_time does (the same proof): it runs from next to `to`,
  // both within the time's places first..last (checked), and the pending changes ascend within
  // them (the caller checked their order and exposures, and the last is at `to` or before). z_
  // holds m values, acc_ m + 1 for each time.
  const int m = rs_.m_, first = rs_.time_first_(t), last = rs_.time_first_(t + 1) - 1;
  int& next = b.next_place_.at(static_cast<std::size_t>(t - 1));
  if (next < first || to > last || to < next - 1)
    fail("incremental score: a branch's walk lies outside its failure time");
  const std::vector<branch::change>& at_t = b.pending_.at(static_cast<std::size_t>(t - 1));
  if (!at_t.empty() && (at_t.front().at < next || at_t.back().at > to))
    fail("incremental score: a branch's change lies outside its walk");
  const double* const z = &rs_.z_(1, first);
  const double* const rr_first = &rr_(first);
  (void)rs_.z_(m, last);
  (void)rr_(last);
  const branch::change* const change = at_t.data();
  const std::size_t nchange = at_t.size();
  double* const zc = b.z_.data();
  double* const acc =
      &b.acc_.at(static_cast<std::size_t>(t - 1) * (static_cast<std::size_t>(m) + 1));
  (void)b.acc_.at(static_cast<std::size_t>(t) * (static_cast<std::size_t>(m) + 1) - 1);
  if (next == first)
    for (int d = 0; d <= m; ++d) acc[d] = 0.0;
  bool finite = true;
  // The covariates and relative risk of place p, whose changes begin at change[q]; q moves past
  // them.
  const auto changed = [&](int p, std::size_t& q) {
    const double* const zp = z + std::int64_t{p - first} * m;
    for (int l = 0; l < m; ++l) zc[l] = zp[l];
    for (; q < nchange && change[q].at == p; ++q) zc[change[q].l - 1] = change[q].x;
    const double rr = std::exp(linear_predictor(beta_, m, [&](int l) { return zc[l - 1]; }));
    finite = finite && std::isfinite(rr);
    return rr;
  };
  const auto walk = [&](auto&& add) {
    int p = next;
    for (std::size_t q = 0;;) {
      const int stop = q < nchange ? change[q].at : to + 1;
      for (; p < stop; ++p) add(z + std::int64_t{p - first} * m, rr_first[p - first]);
      if (q >= nchange) break;
      const double rr = changed(p, q);
      add(zc, rr);
      ++p;
    }
    next = p;
  };
  if (m == 3) {
    double a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
    walk([&](const double* zp, double rr) {
      a0 = a0 + rr;
      a1 = a1 + zp[0] * rr;
      a2 = a2 + zp[1] * rr;
      a3 = a3 + zp[2] * rr;
    });
    acc[0] = a0;
    acc[1] = a1;
    acc[2] = a2;
    acc[3] = a3;
  } else {
    walk([&](const double* zp, double rr) {
      acc[0] = acc[0] + rr;
      for (int d = 1; d <= m; ++d) acc[d] = acc[d] + zp[d - 1] * rr;
    });
  }
  b.finite_ = b.finite_ && finite;
}

bool incremental_score::score(int nd, const View<double, 1>& beta, branch& b,
                              const View<double, 1>& u) const {
  // Whatever ends the evaluation, the branch drops its changes.
  struct dropping {
    branch& b;
    ~dropping() { b.drop(); }
  } guard{b};
  if (b.is_ != this) fail("incremental score: a branch evaluated by another score than its own");
  if (b.state_ != changes_)
    fail("incremental score: a branch made before the last evaluation changed the state");
  rs_.require_length(nd, beta, "score");
  const int m = rs_.m_;
  bool same = valid_;
  for (int l = 1; l <= m && same; ++l)
    same = std::bit_cast<std::uint64_t>(beta(l)) == std::bit_cast<std::uint64_t>(beta_(l));
  if (!same) return false;
  // Each time's walk to its end, and its sums.
  advance(b);
  for (const int t : b.times_) {
    if (!b.in_order_ || !b.finite_) return false;
    walk_branch_time(t, b, rs_.time_first_(t + 1) - 1);
    const double* const acc =
        &b.acc_.at(static_cast<std::size_t>(t - 1) * (static_cast<std::size_t>(m) + 1));
    b.s_.s0(t) = acc[0];
    for (int d = 1; d <= m; ++d) b.s_.s1(risk_moments::at1(m, d, t)) = acc[d];
  }
  if (!b.in_order_ || !b.finite_) return false;
  // The events' covariates with the branch's changes, the last change of each in its place: the
  // changes in ascending order of event (in the order they came within one), read as the score
  // asks for the events in ascending order.
  std::vector<branch::change>& ev = b.events_;
  for (const branch::change& e : ev) {
    if (e.l < 1 || e.l > rs_.nex_) no_exposure(e.l);
    (void)rs_.ev_z_(e.l, e.at);
  }
  const auto by_event = [](const branch::change& x, const branch::change& y) {
    return x.at < y.at;
  };
  if (!std::is_sorted(ev.begin(), ev.end(), by_event))
    std::stable_sort(ev.begin(), ev.end(), by_event);
  std::size_t c = 0;
  rs_.score_from(
      nd, b.s_,
      [&](int l, int e) {
        while (c < ev.size() && ev[c].at < e) ++c;
        double x = rs_.ev_z_(l, e);
        for (std::size_t k = c; k < ev.size() && ev[k].at == e; ++k)
          if (ev[k].l == l) x = ev[k].x;
        return x;
      },
      u, nullptr);  // the table does not hold the branch's changes
  return true;
}

void zek_cum_cox(const variable& v, int nmax, int ntm, int nd, const View<double, 1>& betval,
                 double& fcn_ran, const cox_variant& var) {
  fcn_ran = risk_sets(v, nmax, ntm, var, risk_sets::storage::direct).log_likelihood(nd, betval);
}

void g_zek_cum_cox(const variable& v, int nmax, int ntm, int nd, const View<double, 1>& betval,
                   const View<double, 1>& fcn_ran, const cox_variant& var) {
  risk_sets(v, nmax, ntm, var, risk_sets::storage::direct).score(nd, betval, fcn_ran);
}

void g_g_zek_cum_cox(const variable& v, int nmax, int ntm, int nd, const View<double, 1>& betval,
                     const View<double, 2>& fcn_ran, const cox_variant& var) {
  risk_sets(v, nmax, ntm, var, risk_sets::storage::direct).information(nd, betval, fcn_ran);
}

namespace {

// Minus log L's console echo.
void echo_likelihood(int nd, const View<double, 1>& betval, double fcn_ran,
                     const cox_variant& var) {
  using ll = cox_variant::likelihood_lines;
  if (var.likelihood_echo == ll::none) return;
  say(FreeLine() << "-2Log L=" << 2.0 * fcn_ran);
  if (var.likelihood_echo == ll::value_only) return;
  FreeLine b;
  b << "betval=";
  for (int l = 1; l <= nd; ++l) b << betval(l);
  say(b);
  say(FreeLine());
}

// Minus the score, with its console echo.
void finish_gradient(int nd, const View<double, 1>& g_fval, const cox_variant& var) {
  for (int l = 1; l <= nd; ++l) g_fval(l) = -g_fval(l);
  echo_gradient(nd, g_fval, var);
}

void require_information_shape(int nd, const View<double, 2>& hess_fval, int ldh) {
  if (ldh != nd || hess_fval.extent(0) < nd || hess_fval.extent(1) < nd)
    fail("information matrix: leading dimension " + std::to_string(ldh) +
         " or the matrix does not match the " + std::to_string(nd) + " coefficients");
}

// The information's console echo (not for the variants that propagate derivatives).
void echo_information(int nd, const View<double, 2>& hess_fval, int ldh, const cox_variant& var) {
  if (!var.derivative_echo || var.propagates_derivatives) return;
  FreeLine line;
  line << "hessian=";
  for (int b = 1; b <= nd; ++b)
    for (int a = 1; a <= ldh; ++a) line << hess_fval(a, b);
  say(line);
}

}  // namespace

void zekcox_likelihood(const variable& v, int nd, const View<double, 1>& betval, double& fcn_ran,
                       const cox_variant& var, const risk_sets* rs) {
  if (rs) {
    fcn_ran = rs->log_likelihood(nd, betval);
  } else {
    zek_cum_cox(v, cox_subjects(v, var), v.nage_main, nd, betval, fcn_ran, var);
  }
  fcn_ran = -fcn_ran;
  echo_likelihood(nd, betval, fcn_ran, var);
}

void zekcox_likelihood(const variable& /*v*/, int nd, const View<double, 1>& betval,
                       double& fcn_ran, const cox_variant& var, cox_workspace& ws) {
  fcn_ran = -ws.log_likelihood(nd, betval);
  echo_likelihood(nd, betval, fcn_ran, var);
}

void zekgradient_cox(const variable& v, int nd, const View<double, 1>& betval,
                     const View<double, 1>& g_fval, const cox_variant& var, const risk_sets* rs) {
  if (var.propagates_derivatives) {
    propagated::context ctx;
    propagated::zekgradient_cox(v, ctx, nd, betval, g_fval, var, nullptr);
    return;
  }
  if (rs) {
    rs->score(nd, betval, g_fval);
  } else {
    g_zek_cum_cox(v, cox_subjects(v, var), v.nage_main, nd, betval, g_fval, var);
  }
  finish_gradient(nd, g_fval, var);
}

void zekgradient_cox(const variable& v, int nd, const View<double, 1>& betval,
                     const View<double, 1>& g_fval, const cox_variant& var, cox_workspace& ws) {
  if (var.propagates_derivatives) {
    ws.propagated_gradient(v, nd, betval, g_fval, var);
    return;
  }
  ws.score(nd, betval, g_fval);
  finish_gradient(nd, g_fval, var);
}

void zekgradient_cox(int nd, const View<double, 1>& betval, const View<double, 1>& g_fval,
                     const cox_variant& var, incremental_score& is) {
  is.score(nd, betval, g_fval);
  finish_gradient(nd, g_fval, var);
}

bool zekgradient_cox(int nd, const View<double, 1>& betval, const View<double, 1>& g_fval,
                     const incremental_score& is, incremental_score::branch& b) {
  if (!is.score(nd, betval, b, g_fval)) return false;
  for (int l = 1; l <= nd; ++l) g_fval(l) = -g_fval(l);
  return true;
}

void echo_gradient(int nd, const View<double, 1>& g_fval, const cox_variant& var) {
  if (!var.derivative_echo) return;
  FreeLine line;
  line << "Gradient=";
  for (int l = 1; l <= nd; ++l) line << g_fval(l);
  say(line);
}

void zekhessian_cox(const variable& v, int nd, const View<double, 1>& betval,
                    const View<double, 2>& hess_fval, int ldh, const cox_variant& var,
                    const risk_sets* rs) {
  require_information_shape(nd, hess_fval, ldh);
  if (var.propagates_derivatives) {
    propagated::context ctx;
    propagated::zekhessian_cox(v, ctx, nd, betval, hess_fval, ldh, var, nullptr);
    return;
  }
  if (rs) {
    rs->information(nd, betval, hess_fval);
  } else {
    g_g_zek_cum_cox(v, cox_subjects(v, var), v.nage_main, nd, betval, hess_fval, var);
  }
  echo_information(nd, hess_fval, ldh, var);
}

void zekhessian_cox(const variable& v, int nd, const View<double, 1>& betval,
                    const View<double, 2>& hess_fval, int ldh, const cox_variant& var,
                    cox_workspace& ws) {
  require_information_shape(nd, hess_fval, ldh);
  if (var.propagates_derivatives) {
    ws.propagated_information(v, nd, betval, hess_fval, ldh, var);
    return;
  }
  ws.information(nd, betval, hess_fval);
  echo_information(nd, hess_fval, ldh, var);
}

void zekhessian_cox_at_estimate(const variable& v, int nd, const View<double, 1>& betval,
                                const View<double, 2>& hess_fval, int ldh, const cox_variant& var,
                                const cox_workspace& fit) {
  require_information_shape(nd, hess_fval, ldh);
  if (fit.fit_information(nd, betval, hess_fval)) {
    echo_information(nd, hess_fval, ldh, var);
    return;
  }
  zekhessian_cox(v, nd, betval, hess_fval, ldh, var);
}

}  // namespace zek
