#include "cox/incremental_gradient.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "data_model/bucket_offsets.hpp"
#include "data_model/error.hpp"
#include "data_model/threads.hpp"
#include "cox/propagated_internal.hpp"

namespace zek::propagated {

namespace {

void require_finite(double x) {
  if (!std::isfinite(x))
    throw cox_overflow(
        "the log partial likelihood or one of its derivatives is not a finite number");
}

}  // namespace

// The tie groups of an incremental gradient, with the current regressors of their cases, or a
// branch's changes to some (the last of each exposure) read in their place: the changes in
// ascending order of case, read as the groups ask for the cases in ascending order.
struct incremental_source {
  const incremental_gradient& ig;
  const std::vector<incremental_gradient::branch::change>& cases;

  template <class F>
  void groups(F&& add) const {
    std::size_t c = 0;
    for (int q = 1; q <= ig.grp_time_.extent(); ++q)
      add(ig.grp_time_(q), ig.grp_evcnt_(q), [&](auto&& f) {
        // Whether a case is left out follows its exposure as it stands now.
        int out = 0;
        for (int e = ig.grp_first_(q); e < ig.grp_first_(q + 1); ++e) {
          while (c < cases.size() && cases[c].at < e) ++c;
          if (c == cases.size() || cases[c].at != e) {
            // Most cases are unchanged: their regressors are read where they stand, column e of
            // ev_z_, which holds m_ of them (its first is found through the checked accessor).
            const double* const ze = &ig.ev_z_(1, e);
            if (ig.case_out_(e) != 0) {
              ++out;
            } else {
              f([ze](int l) { return ze[l - 1]; });
            }
            continue;
          }
          bool left_out = ig.case_out_(e) != 0;
          for (std::size_t k = c; k < cases.size() && cases[k].at == e; ++k)
            if (cases[k].l == 1) left_out = left_out_of_likelihood(ig.skips_, cases[k].x);
          if (left_out) {
            ++out;
            continue;
          }
          f([&](int l) {
            double z = ig.ev_z_(l, e);
            for (std::size_t k = c; k < cases.size() && cases[k].at == e; ++k)
              if (cases[k].l == l) z = ig.centred(l, cases[k].x);
            return z;
          });
        }
        return out;
      });
  }
};

incremental_gradient::incremental_gradient(const variable& v, const View<double, 1>& betval,
                                           const cox_variant& var) {
  const cox_columns c = columns_of(v, var);
  const int nmax = cox_subjects(v, var);
  require_risk_set_data(v, nmax);
  require_coefficients(c, betval);
  m_ = c.m;
  nex_ = c.nex;
  nfa_ = v.nfa;
  skips_ = c.skips;
  betval_.allocate(m_);
  for (int l = 1; l <= m_; ++l) betval_(l) = betval(l);
  seed_.allocate(m_, m_);
  for (int l = 1; l <= m_; ++l) seed_(l, l) = 1.0;

  // The centre of the records the sums take now; every record at a failure time, whatever its
  // first exposure holds now, about it.
  centre_ = input_centre(v, c, nmax);
  cox_columns all = c;
  all.skips = false;
  const cox_input_source input(v, all, nmax, centre_);
  time_first_.allocate(std::int64_t{nfa_} + 1);
  subject_first_.allocate(std::int64_t{nmax} + 1);
  std::int64_t n = 0;
  input.records([&](int t, const auto&, int, int) {
    ++time_first_(t);
    ++n;
  });
  Array<int, 1> cursor = bucket_offsets(time_first_, "time_cursor");
  z_.allocate(std::int64_t{m_}, n);
  out_.allocate(n);
  subject_records_.allocate(n);
  subject_places_.allocate(n);
  int q = 0;
  for (int i = 1; i <= nmax; ++i) subject_first_(i) = 0;
  input.records([&](int t, const auto& x, int i, int k) {
    const int p = cursor(t)++;
    for (int l = 1; l <= m_; ++l) z_(l, p) = x(l);
    out_(p) = skipped(v, c, i, k) ? 1 : 0;
    ++q;
    if (subject_first_(i) == 0) subject_first_(i) = q;
    subject_records_(q) = k;
    subject_places_(q) = p;
  });
  // Subjects without a record at a failure time start where the next one does.
  subject_first_(nmax + 1) = q + 1;
  for (int i = nmax; i >= 1; --i)
    if (subject_first_(i) == 0) subject_first_(i) = subject_first_(i + 1);

  // Every case of a tie group with events, coded or not.
  int ng = 0;
  std::int64_t ncases = 0;
  for (int g = 1; g <= v.ndist; ++g) {
    if (v.evcnt(g) == 0.0) continue;
    ++ng;
    for (int s = v.ilow(g); s <= v.iup(g); ++s) ncases += v.del_main(s) == 1.0 ? 1 : 0;
  }
  grp_time_.allocate(ng);
  grp_evcnt_.allocate(ng);
  grp_first_.allocate(std::int64_t{ng} + 1);
  ev_z_.allocate(std::int64_t{m_}, ncases);
  case_out_.allocate(ncases);
  case_place_.allocate(ncases);
  int g_at = 0, e = 0, placed = 0;
  for (int g = 1; g <= v.ndist; ++g) {
    if (v.evcnt(g) == 0.0) continue;
    ++g_at;
    grp_time_(g_at) = failure_time_of_group(v, g);
    grp_evcnt_(g_at) = v.evcnt(g);
    grp_first_(g_at) = e + 1;
    for (int s = v.ilow(g); s <= v.iup(g); ++s) {
      if (v.del_main(s) != 1.0) continue;
      ++e;
      const int last = v.j_main(s);
      for (int l = 1; l <= m_; ++l) ev_z_(l, e) = centred(l, regressor(v, c, s, last, l));
      case_out_(e) = skipped(v, c, s, last) ? 1 : 0;
      const int p = s <= nmax ? place(s, last) : 0;
      case_place_(e) = p;
      if (p != 0) ++placed;
    }
  }
  grp_first_(ng + 1) = e + 1;
  // The cases at a place, by place: a record's case is found by a search among the few cases.
  std::vector<std::pair<int, int>> by_place;
  by_place.reserve(static_cast<std::size_t>(placed));
  for (int c2 = 1; c2 <= e; ++c2)
    if (case_place_(c2) != 0) by_place.emplace_back(case_place_(c2), c2);
  std::sort(by_place.begin(), by_place.end());
  placed_case_place_.allocate(std::int64_t{placed});
  placed_case_.allocate(std::int64_t{placed});
  for (int r = 1; r <= placed; ++r) {
    placed_case_place_(r) = by_place[static_cast<std::size_t>(r - 1)].first;
    placed_case_(r) = by_place[static_cast<std::size_t>(r - 1)].second;
  }
  // Few places hold a case: a bit per place answers most lookups without the search.
  has_case_.assign(placed == 0 ? 0 : static_cast<std::size_t>(by_place.back().first) / 64 + 1, 0);
  for (const auto& [place_of_case, c2] : by_place)
    has_case_.at(static_cast<std::size_t>(place_of_case) / 64) |= std::uint64_t{1}
                                                                  << (place_of_case % 64);
  dirty_.allocate(std::int64_t{nfa_});
  touched_.allocate(std::int64_t{nfa_});
  place_times_.build(time_first_, nfa_, time_first_(nfa_ + 1) - 1);
}

int incremental_gradient::time_of(int p) const {
  if (p < 1 || p >= time_first_(nfa_ + 1))
    fail("incremental score: no place " + std::to_string(p) + " among the " +
         std::to_string(time_first_(nfa_ + 1) - 1) + " records at failure times");
  return place_times_.time_of(time_first_, nfa_, p);
}

int incremental_gradient::case_at(int p) const {
  if (p < 1) return 0;
  const auto word = static_cast<std::size_t>(p) / 64;
  if (word >= has_case_.size() || ((has_case_[word] >> (p % 64)) & 1U) == 0) return 0;
  int lo = 1, hi = static_cast<int>(placed_case_place_.extent());
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    if (placed_case_place_(mid) < p) {
      lo = mid + 1;
    } else if (placed_case_place_(mid) > p) {
      hi = mid - 1;
    } else {
      return placed_case_(mid);
    }
  }
  return 0;
}

std::pair<int, int> incremental_gradient::record_at(int p) const {
  // Only for a message: the subjects' places are searched for p.
  const int nq = subject_first_(subject_first_.extent()) - 1;
  for (int q = 1; q <= nq; ++q) {
    if (subject_places_(q) != p) continue;
    return {bucket_of(subject_first_, static_cast<int>(subject_first_.extent()) - 1, q),
            subject_records_(q)};
  }
  fail("incremental score: no record at place " + std::to_string(p));
}

int incremental_gradient::place(int i, int k) const {
  if (i < 1 || i >= subject_first_.extent())
    fail("incremental score: subject " + std::to_string(i) + " is not one of the " +
         std::to_string(subject_first_.extent() - 1) + " in the risk sets");
  int lo = subject_first_(i), hi = subject_first_(i + 1) - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    if (subject_records_(mid) < k) {
      lo = mid + 1;
    } else if (subject_records_(mid) > k) {
      hi = mid - 1;
    } else {
      return subject_places_(mid);
    }
  }
  return 0;
}

void incremental_gradient::set_exposure(int p, int l, double x) {
  if (l < 1 || l > nex_)
    fail("incremental score: exposure " + std::to_string(l) + " of " + std::to_string(nex_));
  const std::uint8_t out = l == 1 ? (left_out_of_likelihood(skips_, x) ? 1 : 0) : out_(p);
  z_(l, p) = centred(l, x);
  out_(p) = out;
  ++changes_;
  dirty_(time_of(p)) = 1;
  if (const int e = case_at(p); e != 0) {
    ev_z_(l, e) = centred(l, x);
    case_out_(e) = out;
  }
}

void incremental_gradient::gradient(const variable& v, const View<double, 1>& g_fval) {
  if (g_fval.size() < m_)
    fail("incremental score: room for " + std::to_string(g_fval.size()) + " of " +
         std::to_string(m_) + " values");
  context::first_order_storage& w = ctx_.first_order(m_, nfa_);
  // Until the sums are complete, no later evaluation may start from them.
  const bool all = !valid_;
  valid_ = false;
  ++changes_;
  sums_ = &w;
  const View<double, 1> b = betval_.view();
  const View<double, 2> seed = seed_.view();
  // The failure times whose sums are taken afresh, and the records those take: the run's threads
  // share them in chunks, each time's sums added by one thread in place order. An overflow names
  // the record that one thread, walking the times in order, meets first.
  int ntouched = 0;
  std::int64_t work = 0;
  for (int t = 1; t <= nfa_; ++t)
    if (all || dirty_(t) != 0) {
      touched_(++ntouched) = t;
      work += time_first_(t + 1) - time_first_(t);
    }
  //
  // Each thread adds a time's records into sums of its own and stores them once the time is done:
  // neighbouring times' sums share cache lines, which threads adding into them record by record
  // would pass back and forth between them.
  parallel_for(threads_for(v.nthreads, work, kRiskRecordsPerThread), 1, ntouched,
               [&](int first, int last) {
                 Array<double, 1> g_temp("g_temp");
                 g_temp.allocate(m_);
                 context::first_order_storage sums;
                 sums.s0.allocate(1);
                 sums.g_s0.allocate(m_, 1);
                 for (int q = first; q <= last; ++q) {
                   const int t = touched_(q);
                   sums.s0(1) = 0.0;
                   for (int d = 1; d <= m_; ++d) sums.g_s0(d, 1) = 0.0;
                   for (int p = time_first_(t); p < time_first_(t + 1); ++p) {
                     if (out_(p) != 0) continue;
                     add_first_order_record(
                         v, m_, m_, true, b, seed, sums, g_temp, 1, [&](int l) { return z_(l, p); },
                         [&] { return record_at(p); });
                   }
                   w.s0(t) = sums.s0(1);
                   for (int d = 1; d <= m_; ++d) w.g_s0(d, t) = sums.g_s0(d, 1);
                   dirty_(t) = 0;
                 }
               });
  valid_ = true;
  double fcn_ran = 0.0;
  Array<double, 1> g("g_fcn_ran");
  g.allocate(m_);
  first_order_groups(incremental_source{*this, {}}, m_, m_, true, b, seed, w, fcn_ran, g.view());
  require_finite(fcn_ran);
  for (int d = 1; d <= m_; ++d) {
    require_finite(g(d));
    g_fval(d) = -g(d);
  }
}

incremental_gradient::branch::branch(const incremental_gradient& ig, const variable& v)
    : ig_(&ig), v_(&v), state_(ig.changes_) {
  pending_.resize(static_cast<std::size_t>(ig.nfa_));
  next_place_.assign(static_cast<std::size_t>(ig.nfa_), 0);
  w_.s0.allocate(std::int64_t{ig.nfa_});
  w_.g_s0.allocate(std::int64_t{ig.m_}, std::int64_t{ig.nfa_});
  w_.g_d1_w.allocate(std::int64_t{ig.m_});
  w_.g_temp.allocate(std::int64_t{ig.m_});
  z_.allocate(std::int64_t{ig.m_});
  g_.allocate(std::int64_t{ig.m_});
  beta_.allocate(std::int64_t{ig.m_});
  seed_.allocate(std::int64_t{ig.m_}, std::int64_t{ig.m_});
  beta_.copy_from(ig.betval_);
  seed_.copy_from(ig.seed_);
}

void incremental_gradient::branch::set_exposure(int p, int l, double x) {
  if (l < 1 || l > ig_->nex_)
    fail("incremental score: exposure " + std::to_string(l) + " of " + std::to_string(ig_->nex_));
  const int t = ig_->time_of(p);
  std::vector<change>& at_t = pending_.at(static_cast<std::size_t>(t - 1));
  if (at_t.empty() && next_place_.at(static_cast<std::size_t>(t - 1)) == 0) times_.push_back(t);
  at_t.push_back({p, l, x});
  if (++npending_ >= kPending) advance(false);
}

void incremental_gradient::branch::drop() {
  for (const int t : times_) {
    // Its room goes back: kept, each time's would hold the most changes any branch ever had
    // pending at it, which over many failure times adds up.
    std::vector<change>().swap(pending_.at(static_cast<std::size_t>(t - 1)));
    next_place_.at(static_cast<std::size_t>(t - 1)) = 0;
  }
  times_.clear();
  cases_.clear();
  npending_ = 0;
  in_order_ = true;
}

void incremental_gradient::branch::advance(bool all) {
  const auto by_place = [](const change& x, const change& y) { return x.at < y.at; };
  for (const int t : times_) {
    std::vector<change>& at_t = pending_.at(static_cast<std::size_t>(t - 1));
    const int next = next_place_.at(static_cast<std::size_t>(t - 1));
    // A change behind the walk (or out of order) has no place left in it.
    if (!in_order_ || (!at_t.empty() && next != 0 && at_t.front().at < next) ||
        !std::is_sorted(at_t.begin(), at_t.end(), by_place)) {
      in_order_ = false;
      at_t.clear();
      continue;
    }
    if (all) {
      walk(t, ig_->time_first_(t + 1) - 1);
    } else if (!at_t.empty()) {
      walk(t, at_t.back().at - 1);
    }
  }
  npending_ = 0;
  for (const int t : times_)
    npending_ += static_cast<std::int64_t>(pending_.at(static_cast<std::size_t>(t - 1)).size());
}

void incremental_gradient::branch::walk(int t, int to) {
  // gradient()'s sums of time t over its places in order, each changed place with its regressors
  // after all its changes, each sum running on from where the walk stopped: every sum takes its
  // terms in place order, as gradient() adds them, so the bits are gradient()'s.
  const incremental_gradient& ig = *ig_;
  const int m = ig.m_, first = ig.time_first_(t), last = ig.time_first_(t + 1) - 1;
  int& next = next_place_.at(static_cast<std::size_t>(t - 1));
  if (next == 0) {
    next = first;
    w_.s0(t) = 0.0;
    for (int d = 1; d <= m; ++d) w_.g_s0(d, t) = 0.0;
  }
  if (to > last || to < next - 1)
    fail("incremental score: a branch's walk lies outside its failure time");
  std::vector<change>& at_t = pending_.at(static_cast<std::size_t>(t - 1));
  const View<double, 1> beta = beta_.view();
  const View<double, 2> seed = seed_.view();
  std::size_t q = 0;
  for (int p = next; p <= to; ++p) {
    const bool changed = q < at_t.size() && at_t[q].at == p;
    bool out = ig.out_(p) != 0;
    if (changed) {
      for (int l = 1; l <= m; ++l) z_(l) = ig.z_(l, p);
      const int e = ig.case_at(p);
      for (; q < at_t.size() && at_t[q].at == p; ++q) {
        const int l = at_t[q].l;
        z_(l) = ig.centred(l, at_t[q].x);
        if (l == 1) out = left_out_of_likelihood(ig.skips_, at_t[q].x);
        if (e != 0) cases_.push_back({e, l, at_t[q].x});
      }
    }
    const auto x = [&](int l) { return changed ? z_(l) : ig.z_(l, p); };
    if (out) continue;
    add_first_order_record(*v_, m, m, true, beta, seed, w_, w_.g_temp, t, x,
                           [&] { return ig.record_at(p); });
  }
  next = to + 1;
  at_t.erase(at_t.begin(), at_t.begin() + static_cast<std::ptrdiff_t>(q));
}

bool incremental_gradient::gradient(branch& b, const View<double, 1>& g_fval) const {
  // Whatever ends the evaluation, the branch drops its changes.
  struct dropping {
    branch& b;
    ~dropping() { b.drop(); }
  } guard{b};
  if (b.ig_ != this) fail("incremental score: a branch evaluated by another score than its own");
  if (b.state_ != changes_)
    fail("incremental score: a branch made before the last evaluation changed the state");
  if (g_fval.size() < m_)
    fail("incremental score: room for " + std::to_string(g_fval.size()) + " of " +
         std::to_string(m_) + " values");
  if (!valid_ || sums_ == nullptr) return false;
  for (int t = 1; t <= nfa_; ++t)
    if (dirty_(t) != 0) return false;
  // Each changed time's walk to its end; every other time's sums the state's.
  b.advance(true);
  if (!b.in_order_) return false;
  const context::first_order_storage& s = *sums_;
  for (int t = 1; t <= nfa_; ++t) {
    if (b.next_place_.at(static_cast<std::size_t>(t - 1)) != 0) continue;
    b.w_.s0(t) = s.s0(t);
    for (int d = 1; d <= m_; ++d) b.w_.g_s0(d, t) = s.g_s0(d, t);
  }
  const View<double, 1> beta = b.beta_.view();
  const View<double, 2> seed = b.seed_.view();
  const auto by_place = [](const branch::change& x, const branch::change& y) {
    return x.at < y.at;
  };
  // The changed cases' regressors, by case (one case at most a place, its changes in order).
  std::stable_sort(b.cases_.begin(), b.cases_.end(), by_place);
  double fcn_ran = 0.0;
  first_order_groups(incremental_source{*this, b.cases_}, m_, m_, true, beta, seed, b.w_, fcn_ran,
                     b.g_.view());
  require_finite(fcn_ran);
  for (int d = 1; d <= m_; ++d) {
    require_finite(b.g_(d));
    g_fval(d) = -b.g_(d);
  }
  return true;
}

}  // namespace zek::propagated
