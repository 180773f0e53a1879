#include "cox/incremental_score.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "data_model/error.hpp"
#include "data_model/threads.hpp"
#include "cox/risk_set_terms.hpp"

namespace zek {

namespace {

using risk_set_terms::linear_predictor;

}  // namespace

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
  rs_.ev_z_(l, e) = rs_.centred(l, x);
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
  // The changes' exposures were checked to lie within 1..nex_ (advance), and the centre holds
  // m_ >= nex_ values: a change's subtraction is that of centred().
  const double* const centre = rs_.centre_.data();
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
    for (; q < nchange && change[q].at == p; ++q)
      zc[change[q].l - 1] = change[q].x - centre[change[q].l - 1];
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
          if (ev[k].l == l) x = rs_.centred(l, ev[k].x);
        return x;
      },
      u, nullptr);  // the table does not hold the branch's changes
  return true;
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

}  // namespace zek
