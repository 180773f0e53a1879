#include "cox/partial_likelihood.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "cox/column_centre.hpp"
#include "cox/cox_workspace.hpp"
#include "cox/failure_time_index.hpp"
#include "cox/propagated_likelihood.hpp"
#include "cox/risk_set_terms.hpp"
#include "data_model/bucket_offsets.hpp"
#include "data_model/threads.hpp"
#include "data_model/writer.hpp"

namespace zek {

namespace {

using risk_set_terms::add_record;
using risk_set_terms::floored;
using risk_set_terms::linear_predictor;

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

risk_sets::risk_sets(const variable& v, int nmax, int ntm, const cox_variant& var, storage st,
                     const Array<double, 1>* centre) {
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
  require_ascending_failure_times(v, "partial likelihood");

  skips_code_ = var.skips_missing_code;
  auto out = [&](int i, int k) {
    return left_out_of_likelihood(skips_code_, v.zs_common(i, k, 1));
  };

  for (int i = 1; i <= nmax; ++i)
    if (v.j_main(i) > ntm)
      fail("subject " + std::to_string(i) + " has " + std::to_string(v.j_main(i)) +
           " records, more than the record capacity " + std::to_string(ntm));

  // The centre first, so that every value goes into the table and the events' vectors about it
  // at once, by the subtraction the direct walk makes as it reads the Cox input.
  centre_ = given_or_input_centre(centre, m_, "risk sets", [&] {
    return cox_input_centre(v, nmax_, nex_, cov0_, m_, skips_code_);
  });

  // The records at failure times, with their covariate vectors, copied into a table that holds
  // each failure time's records side by side in (subject, record) order, the order of the terms
  // of its risk-set sums. Packed record r (the r-th record at a failure time in (subject, record)
  // order) is at place place_of_rec_(r) of the table.
  if (packed_) {
    std::int64_t total = 0;
    for (int i = 1; i <= nmax; ++i) total += v.j_main(i);
    next_.allocate(std::int64_t{nmax} + 1);
    time_first_.allocate(std::int64_t{nfa_} + 1);
    // at(k, t) for each record k of subject i at a failure time t whose exposure is not coded.
    const auto times_of = [&](int i, auto&& at) {
      failure_time_cursor time_of;
      for (int k = 1; k <= v.j_main(i); ++k) {
        const int t = time_of(v, v.age_main(i, k));
        if (t != 0 && !out(i, k)) at(k, t);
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
    // The centre holds m_ values, read at 0..m_-1 (each value's subtraction that of centred()).
    const double* const c = centre_.data();
    parallel_for(ranges, 1, ranges, [&](int q_first, int q_last) {
      for (int q = q_first; q <= q_last; ++q)
        for (int i = range_first(q - 1); i < range_first(q); ++i) {
          int rq = next_(i);
          times_of(i, [&](int k, int t) {
            const int p = range_times(t, q)++;
            rec_record_(rq) = k;
            place_of_rec_(rq) = p;
            for (int l = 1; l <= m_; ++l) z_(l, p) = covariate(i, k, l) - c[l - 1];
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
    if (failure_time_index(v, exit) == 0)
      fail("tie group " + std::to_string(g) + " (exit time " + format_real(exit) + ") has " +
           format_real(v.evcnt(g)) +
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
    grp_time_(q) = failure_time_index(v, v.t_main(v.ilow(g)));
    grp_evcnt_(q) = count;
    grp_first_(q) = e + 1;
    for (int j = v.ilow(g); j <= v.iup(g); ++j) {
      if (v.del_main(j) != 1.0 || out(j, v.j_main(j))) continue;
      ++e;
      ev_subject_(e) = j;
      for (int l = 1; l <= m_; ++l) ev_z_(l, e) = centred(l, covariate(j, v.j_main(j), l));
    }
  }
  grp_first_(ng + 1) = e + 1;
}

void risk_sets::reload_exposures(const variable& v, exposure_centre which) {
  if (skips_code_)
    fail("risk sets: exposures that may carry the missing code need the risk sets built anew");
  if (which == exposure_centre::anew) {
    // The exposures' centre over the same records, in (subject, record) order: the packed records
    // are those a walk of the Cox input takes. The covariates' centres stay: their values have not
    // changed, and each column's centre is its own sum.
    const Array<double, 1> c =
        packed_ ? column_centre(nex_, centre_blocks(nmax_), threads_,
                                [&](int b, auto&& f) {
                                  const subject_block s = centre_block(b, nmax_);
                                  for (int i = s.first; i <= s.last; ++i)
                                    for (int r = next_(i); r < next_(i + 1); ++r) {
                                      const int k = rec_record_(r);
                                      f([&](int l) { return v.zs_common(i, k, l); });
                                    }
                                })
                : cox_input_centre(v, nmax_, nex_, cov0_, nex_, skips_code_);
    for (int l = 1; l <= nex_; ++l) centre_(l) = c(l);
  }
  for (int e = 1; e <= ev_subject_.extent(); ++e) {
    const int j = ev_subject_(e);
    for (int l = 1; l <= nex_; ++l) ev_z_(l, e) = centred(l, v.zs_common(j, v.j_main(j), l));
  }
  // The centre holds m_ >= nex_ values, read at 0..nex_-1 (each value's subtraction that of
  // centred()).
  const double* const c = centre_.data();
  for (int i = 1; i <= nmax_ && packed_; ++i)
    for (int r = next_(i); r < next_(i + 1); ++r) {
      const int k = rec_record_(r);
      const int p = place_of_rec_(r);
      for (int l = 1; l <= nex_; ++l) z_(l, p) = v.zs_common(i, k, l) - c[l - 1];
    }
}

std::vector<risk_sets::place_range> risk_sets::likelihood_risk_sets() const {
  if (!packed_) fail("risk sets: the places of the records at risk belong to a packed table");
  std::vector<bool> counts(static_cast<std::size_t>(nfa_) + 1, false);
  for (int q = 1; q <= ngroups_; ++q) counts[static_cast<std::size_t>(grp_time_(q))] = true;
  std::vector<place_range> ranges;
  for (int t = 1; t <= nfa_; ++t) {
    const int first = time_first_(t), last = time_first_(t + 1) - 1;
    if (counts[static_cast<std::size_t>(t)] && last >= first) ranges.push_back({first, last});
  }
  return ranges;
}

void risk_sets::copy_place_covariates(int first, int count, double* rows) const {
  if (count < 1 || m_ < 1) return;
  // Both ends through the checked accessor: every place between lies in the table, whose values
  // follow each other m_ to a place; the centre holds m_ values.
  (void)z_(m_, first + count - 1);
  const double* const z = &z_(1, first);
  const double* const c = centre_.data();
  const std::int64_t n = std::int64_t{count} * m_;
  for (std::int64_t q = 0; q < n; q += m_)
    for (int l = 0; l < m_; ++l) rows[q + l] = z[q + l] + c[l];
}

std::vector<risk_sets::place_range> risk_sets::likelihood_places() const {
  std::vector<place_range> ranges;
  for (const place_range& r : likelihood_risk_sets()) {
    if (!ranges.empty() && ranges.back().last + 1 == r.first) {
      ranges.back().last = r.last;
    } else {
      ranges.push_back(r);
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
  const int t = failure_time_index(v, v.age_main(i, k));
  if (t == 0 || left_out_of_likelihood(skips_code_, v.zs_common(i, k, 1))) return 0;
  return t;
}

double risk_sets::covariate(int i, int k, int l) const {
  const variable& v = *data_;
  return l <= nex_ ? v.zs_common(i, k, l) : v.covar_common(i, k, cov0_ + (l - nex_));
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
      const auto z = [&](int l) { return centred(l, covariate(i, k, l)); };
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

void risk_sets::score_magnitude_from(int nd, const risk_moments& s,
                                     const View<double, 1>& mag) const {
  for (int l = 1; l <= nd; ++l) mag(l) = 0.0;
  for (int q = 1; q <= ngroups_; ++q) {
    for (int e = grp_first_(q); e < grp_first_(q + 1); ++e)
      for (int l = 1; l <= m_; ++l) mag(l) = mag(l) + std::fabs(ev_z_(l, e));
    const int t = grp_time_(q);
    const double ev = std::fabs(grp_evcnt_(q));
    const double den = floored(s.s0(t));
    for (int l = 1; l <= nd && l <= m_; ++l)
      mag(l) = mag(l) + ev * std::fabs(s.s1(s.at1(m_, l, t))) / den;
  }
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

void finish_gradient(int nd, const View<double, 1>& g_fval, const cox_variant& var) {
  for (int l = 1; l <= nd; ++l) g_fval(l) = -g_fval(l);
  echo_gradient(nd, g_fval, var);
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
