#include "cox/propagated_likelihood.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "data_model/bucket_offsets.hpp"
#include "data_model/error.hpp"
#include "data_model/threads.hpp"
#include "data_model/writer.hpp"
#include "cox/failure_time_index.hpp"
#include "cox/partial_likelihood.hpp"

namespace zek::propagated {

namespace {
// Records of a risk table taken a block at a time: their relative risks are formed in a loop of
// their own, apart from the sums that take them.
//
// The routines that loop over the records are flattened: every checked accessor and helper they
// call is compiled into their loops, where the compiler's own limits left some of them calls.
constexpr int kTableBlock = 256;

// What one thread's chunk of failure times needs while it adds a table's blocks: the block's
// relative risks, a failure time's running sums (second order), a record's derivatives.
struct block_scratch {
  Array<double, 1> rr{"block_relative_risk"}, acc{"block_sums"}, g__temp{"g__temp"};
  explicit block_scratch(int m) {
    rr.allocate(kTableBlock);
    acc.allocate(1 + std::int64_t{m} + std::int64_t{m} * m);
    g__temp.allocate(m);
  }
};
}  // namespace

context::value_storage& context::value(int nfa) {
  nfa = std::max(nfa, 0);
  if (nfa != value_nfa_) {
    value_.s0.allocate(nfa);
    value_nfa_ = nfa;
  }
  return value_;
}

context::first_order_storage& context::first_order(int g_pmax_, int nfa) {
  nfa = std::max(nfa, 0);
  if (g_pmax_ != first_m_ || nfa != first_nfa_) {
    first_.s0.allocate(nfa);
    first_.g_temp.allocate(g_pmax_);
    first_.g_d1_w.allocate(g_pmax_);
    first_.g_s0.allocate(g_pmax_, nfa);
    first_m_ = g_pmax_;
    first_nfa_ = nfa;
  }
  return first_;
}

context::second_order_storage& context::second_order(int g_pmax_, int nfa) {
  nfa = std::max(nfa, 0);
  if (g_pmax_ != second_m_ || nfa != second_nfa_) {
    second_order_storage& s = second_;
    s.s0.allocate(nfa);
    s.g_temp.allocate(g_pmax_);
    s.g__temp.allocate(g_pmax_);
    s.g_s0.allocate(g_pmax_, nfa);
    s.g__s0.allocate(g_pmax_, nfa);
    s.g_g_s0.allocate(g_pmax_, g_pmax_, nfa);
    s.g_w.allocate(g_pmax_);
    s.g__w.allocate(g_pmax_);
    s.g__c.allocate(g_pmax_);
    s.g_g_w.allocate(g_pmax_, g_pmax_);
    second_m_ = g_pmax_;
    second_nfa_ = nfa;
  }
  return second_;
}

Array<double, 2>& context::gradient_derivatives(int g_pmax_, int m) {
  if (g_g_fcn_ran_.extent(0) != g_pmax_ || g_g_fcn_ran_.extent(1) != m)
    g_g_fcn_ran_.allocate(g_pmax_, m);
  return g_g_fcn_ran_;
}

namespace {

constexpr double kEps = kRiskSumFloor;

// Where a record's Cox regressors stand: exposures 1..nex of zs_common, then the covariates in
// columns cov0+1..cov0+ncox of covar_common; m = nex + ncox.
struct cox_columns {
  int nex = 0, cov0 = 0, m = 0;
  bool skips = false;
};

cox_columns columns_of(const variable& v, const cox_variant& var) {
  cox_columns c;
  c.nex = v.nex;
  c.cov0 = var.covariates_from_first_column ? 0 : v.ncove;
  c.m = cox_dimension(v, var);
  c.skips = var.skips_missing_code;
  return c;
}

double regressor(const variable& v, const cox_columns& c, int i, int k, int l) {
  return l <= c.nex ? v.zs_common(i, k, l) : v.covar_common(i, k, c.cov0 + (l - c.nex));
}

bool skipped(const variable& v, const cox_columns& c, int i, int k) {
  return left_out_of_likelihood(c.skips, v.zs_common(i, k, 1));
}

std::string str(double x) {
  return format_real(x);
}

[[noreturn]] void direction_limit(const char* text, const char* routine, int count, int limit) {
  fail(std::string(text) + " (" + routine + " carries " + std::to_string(count) +
       " directions, at most " + std::to_string(limit) + ")");
}

// The data the streaming relies on: the subjects exist, and each record's failure time is found by
// a search, which needs the failure times in strictly ascending order.
void require_risk_set_data(const variable& v, int nmax) {
  if (nmax < 0 || nmax > v.j_main.extent())
    fail("partial likelihood over " + std::to_string(nmax) + " subjects, but the main study has " +
         std::to_string(v.j_main.extent()));
  require_ascending_failure_times(v, "partial likelihood");
}

void require_length(int nd, int m) {
  if (nd < m)
    fail("partial likelihood: " + std::to_string(nd) + " coefficients given, the model has " +
         std::to_string(m));
}

void require_coefficients(const cox_columns& c, const View<double, 1>& betval) {
  if (betval.size() < c.m)
    fail("partial likelihood: " + std::to_string(betval.size()) +
         " coefficients given, the model has " + std::to_string(c.m));
}

// The directions of a derivative array: `count` rows of `columns` entries must fit.
void require_directions(const char* name, int count, std::int64_t rows, std::int64_t columns,
                        std::int64_t need_columns) {
  if (count > 0 && (rows < count || columns < need_columns))
    fail(std::string("partial likelihood: ") + name + " holds " + std::to_string(rows) + " by " +
         std::to_string(columns) + " values, " + std::to_string(count) + " by " +
         std::to_string(need_columns) + " are needed");
}

[[noreturn]] __attribute__((noinline, cold)) void overflow_at(const variable& v, int i, int k,
                                                              double eta) {
  throw cox_overflow("relative risk exp(" + str(eta) + ") is not a finite number at record " +
                     std::to_string(k) + " (age " + str(v.age_main(i, k)) +
                     ") of main-study subject " + std::to_string(v.sub_id_main(i)) +
                     " (coefficients too large for the exposures)");
}

double relative_risk(const variable& v, int i, int k, double eta) {
  const double r = std::exp(eta);
  if (!std::isfinite(r)) overflow_at(v, i, k, eta);
  return r;
}

// The failure time of tie group g, which has events.
int failure_time_of_group(const variable& v, int g) {
  const double exit = v.t_main(v.ilow(g));
  const int t = failure_time_index(v, exit);
  if (t == 0)
    fail("tie group " + std::to_string(g) + " (exit time " + str(exit) + ") has " +
         str(v.evcnt(g)) +
         " events but no failure time equals its exit time; the tie groups and failure times "
         "were not formed over these subjects");
  return t;
}

// The event count of a tie group with evcnt events, `out` of them left out.
double group_events(double evcnt, int out) {
  return evcnt - out;
}

// The records and tie groups of the Cox input, walked anew at each evaluation. records(add) calls
// add(t, x, i, k) for every record k of subject i = 1..nmax that is at failure time t and not left
// out, in (subject, record) order, x(l) being its regressor l; groups(add) calls add(t, evcnt,
// cases) for every tie group with events in order, where cases(f) calls f(x) for the last record
// of each of its cases that is not left out, in subject order, and returns the number of cases it
// left out. Every source keeps this protocol: the group's event count is evcnt less that number
// (group_events), so the count and the cases come from the one test.
class cox_input_source {
 public:
  cox_input_source(const variable& v, const cox_columns& c, int nmax) : v_(v), c_(c), nmax_(nmax) {}

  template <class F>
  void records(F&& add) const {
    for (int i = 1; i <= nmax_; ++i) {
      failure_time_cursor time_of;
      for (int k = 1; k <= v_.j_main(i); ++k) {
        if (skipped(v_, c_, i, k)) continue;
        const int t = time_of(v_, v_.age_main(i, k));
        if (t == 0) continue;
        add(
            t, [&](int l) { return regressor(v_, c_, i, k, l); }, i, k);
      }
    }
  }

  template <class F>
  void groups(F&& add) const {
    for (int g = 1; g <= v_.ndist; ++g) {
      if (v_.evcnt(g) == 0.0) continue;
      add(failure_time_of_group(v_, g), v_.evcnt(g), [&](auto&& f) {
        int out = 0;
        for (int s = v_.ilow(g); s <= v_.iup(g); ++s) {
          if (v_.del_main(s) != 1.0) continue;
          const int last = v_.j_main(s);
          if (skipped(v_, c_, s, last)) {
            ++out;
          } else {
            f([&](int l) { return regressor(v_, c_, s, last, l); });
          }
        }
        return out;
      });
    }
  }

 private:
  const variable& v_;
  const cox_columns c_;
  const int nmax_;
};

}  // namespace

// The same records and groups from a risk table: failure time by failure time, each time's records
// in (subject, record) order, which is the order of the terms of its sums.
struct table_source {
  const risk_table& rt;

  template <class F>
  void records(F&& add) const {
    for (int t = 1; t <= rt.nfa_; ++t)
      for (int p = rt.time_first_(t); p < rt.time_first_(t + 1); ++p)
        add(
            t, [&](int l) { return rt.z_(l, p); }, rt.subject_(p), rt.record_(p));
  }

  // f(t, first, n) for every block of n <= kTableBlock consecutive places first..first+n-1 of
  // the records of failure times t_first..t_last, in order.
  template <class F>
  void blocks(int t_first, int t_last, F&& f) const {
    for (int t = t_first; t <= t_last; ++t)
      for (int first = rt.time_first_(t); first < rt.time_first_(t + 1); first += kTableBlock)
        f(t, first, std::min(kTableBlock, rt.time_first_(t + 1) - first));
  }
  double z(int l, int p) const { return rt.z_(l, p); }
  int subject(int p) const { return rt.subject_(p); }
  int record(int p) const { return rt.record_(p); }
  bool finite() const { return rt.finite_; }

  // The table holds the cases that are not left out, and their groups' counts without the rest.
  template <class F>
  void groups(F&& add) const {
    for (int q = 1; q <= rt.grp_time_.extent(); ++q)
      add(rt.grp_time_(q), rt.grp_evcnt_(q), [&](auto&& f) {
        for (int e = rt.grp_first_(q); e < rt.grp_first_(q + 1); ++e)
          f([&](int l) { return rt.ev_z_(l, e); });
        return 0;
      });
  }
};

risk_table::risk_table(const variable& v, int nmax, const cox_variant& var) {
  require_risk_set_data(v, nmax);
  m_ = cox_dimension(v, var);
  nfa_ = v.nfa;
  nmax_ = nmax;
  take_records(v, var);
  take_groups(v, var);
}

risk_table::risk_table(const risk_sets& rs, const variable& v, int nmax, const cox_variant& var) {
  require_risk_set_data(v, nmax);
  const cox_columns c = columns_of(v, var);
  m_ = c.m;
  nfa_ = v.nfa;
  nmax_ = nmax;
  copied_ = rs.packed_ && rs.data_ == &v && rs.nmax_ == nmax && rs.m_ == c.m && rs.nex_ == c.nex &&
            rs.cov0_ == c.cov0 && rs.nfa_ == nfa_ && rs.skips_code_ == c.skips &&
            rs.time_first_.extent() == std::int64_t{nfa_} + 1 && rs.next_.extent() == nmax + 1;
  if (!copied_) {
    take_records(v, var);
    take_groups(v, var);
    return;
  }
  time_first_.allocate(std::int64_t{nfa_} + 1);
  for (int t = 1; t <= nfa_ + 1; ++t) time_first_(t) = rs.time_first_(t);
  const std::int64_t n = rs.nrec_;
  subject_.allocate(n);
  record_.allocate(n);
  z_.allocate(std::int64_t{m_}, n);
  // Each subject's packed records name their places: the subjects go to the threads in ranges,
  // every place being written once.
  const int threads = threads_for(v.nthreads, n, kRiskRecordsPerThread);
  std::atomic<bool> not_finite{false};
  parallel_for(threads, 1, nmax, [&](int i_first, int i_last) {
    bool all_finite = true;
    for (int i = i_first; i <= i_last; ++i)
      for (int r = rs.next_(i); r < rs.next_(i + 1); ++r) {
        const int p = rs.place_of_rec_(r);
        subject_(p) = i;
        record_(p) = rs.rec_record_(r);
        for (int l = 1; l <= m_; ++l) {
          z_(l, p) = rs.z_(l, p);
          all_finite = all_finite && std::isfinite(z_(l, p));
        }
      }
    if (!all_finite) not_finite.store(true, std::memory_order_relaxed);
  });
  finite_ = !not_finite.load();
  take_groups(v, var);
}

void risk_table::take_records(const variable& v, const cox_variant& var) {
  const cox_columns c = columns_of(v, var);
  const cox_input_source input(v, c, nmax_);
  // Count each failure time's records, then place them.
  time_first_.allocate(std::int64_t{nfa_} + 1);
  std::int64_t n = 0;
  input.records([&](int t, const auto&, int, int) {
    ++time_first_(t);
    ++n;
  });
  Array<int, 1> cursor = bucket_offsets(time_first_, "time_cursor");
  subject_.allocate(n);
  record_.allocate(n);
  z_.allocate(std::int64_t{m_}, n);
  input.records([&](int t, const auto& x, int i, int k) {
    const int p = cursor(t)++;
    subject_(p) = i;
    record_(p) = k;
    for (int l = 1; l <= m_; ++l) {
      z_(l, p) = x(l);
      finite_ = finite_ && std::isfinite(z_(l, p));
    }
  });
}

void risk_table::take_groups(const variable& v, const cox_variant& var) {
  const cox_input_source input(v, columns_of(v, var), nmax_);
  // A group whose every case is left out adds nothing to any evaluation: it has no place here.
  int ng = 0;
  std::int64_t ncases = 0;
  input.groups([&](int, double evcnt, const auto& cases) {
    if (group_events(evcnt, cases([&](const auto&) { ++ncases; })) != 0.0) ++ng;
  });
  grp_time_.allocate(ng);
  grp_evcnt_.allocate(ng);
  grp_first_.allocate(std::int64_t{ng} + 1);
  ev_z_.allocate(std::int64_t{m_}, ncases);
  int q = 0, e = 0;
  input.groups([&](int t, double evcnt, const auto& cases) {
    const int first = e + 1;
    const int out = cases([&](const auto& x) {
      ++e;
      for (int l = 1; l <= m_; ++l) ev_z_(l, e) = x(l);
    });
    const double count = group_events(evcnt, out);
    if (count == 0.0) {
      e = first - 1;
      return;
    }
    ++q;
    grp_time_(q) = t;
    grp_evcnt_(q) = count;
    grp_first_(q) = first;
  });
  grp_first_(ng + 1) = e + 1;
}

namespace {

// The table of a call, checked to describe these subjects and this model.
void require_table(const variable& v, const cox_columns& c, int nmax, const risk_table& rt) {
  if (rt.dimension() != c.m || rt.nfa() != v.nfa || rt.subjects() != nmax)
    fail("partial likelihood: a risk table of " + std::to_string(rt.subjects()) + " subjects, " +
         std::to_string(rt.nfa()) + " failure times and " + std::to_string(rt.dimension()) +
         " coefficients for " + std::to_string(nmax) + ", " + std::to_string(v.nfa) + " and " +
         std::to_string(c.m));
}

// Runs body(source) on the table, or on the Cox input when there is none.
template <class Body>
void with_source(const variable& v, const cox_columns& c, int nmax, const risk_table* table,
                 Body&& body) {
  if (table) {
    require_table(v, c, nmax, *table);
    body(table_source{*table});
  } else {
    body(cox_input_source(v, c, nmax));
  }
}

// The floored risk sum w and the weight p of the derivatives of the sum in those of w: 1 above the
// floor, 0 below, and one half at the floor exactly.
struct floored_sum {
  double w, p;
};
floored_sum floor_of(double s) {
  if (s > kEps) return {s, 1.0};
  return {kEps, s < kEps ? 0.0 : 0.5};
}

void require_finite(double x) {
  if (!std::isfinite(x))
    throw cox_overflow(
        "the log partial likelihood or one of its derivatives is not a finite number");
}

// The same for a result on the Cox input over subjects 1..nmax at betval, up to derivatives of
// `order`: the message names the record whose values make it overflow, as the risk sets of that
// input find it.
void require_finite(double x, const variable& v, int nmax, const View<double, 1>& betval,
                    const cox_variant& var, int order) {
  if (std::isfinite(x)) return;
  const std::string cause = risk_sets(v, nmax, v.nage_main, var, risk_sets::storage::direct)
                                .overflow_cause(betval, order, "exposure");
  throw cox_overflow("the log partial likelihood or one of its derivatives is not a finite number" +
                     (cause.empty() ? "" : ": " + cause));
}

// Whether directions 1..n of `seed` are the unit vectors of the m coefficients (n = m), as the
// entry routines seed them. Along unit vector d the derivative of a record's linear predictor, the
// sum from 0.0 over l of seed(d, l) x(l), is 0.0 + x(d) to the bit when the regressors are finite
// numbers: every other term is a zero, which leaves a sum unchanged except that it turns -0.0 into
// +0.0 (as does the first term 0.0 + x(d)). The evaluation then takes 0.0 + x(d) in place of the
// sum, at O(m) per record instead of O(m^2).
bool unit_directions(const View<double, 2>& seed, int n, int m) {
  if (n != m) return false;
  for (int l = 1; l <= m; ++l)
    for (int d = 1; d <= n; ++d)
      if (seed(d, l) != (d == l ? 1.0 : 0.0)) return false;
  return true;
}

template <class Source>
__attribute__((flatten)) void value_part(const variable& v, const Source& src, int m,
                                         const View<double, 1>& betval, Array<double, 1>& s0,
                                         double& fcn_ran) {
  s0.fill(0.0);
  src.records([&](int t, const auto& x, int i, int k) {
    double eta = 0.0;
    for (int l = 1; l <= m; ++l) eta = eta + betval(l) * x(l);
    s0(t) = s0(t) + relative_risk(v, i, k, eta);
  });
  fcn_ran = 0.0;
  src.groups([&](int indk, double evcnt, const auto& cases) {
    const int out = cases([&](const auto& x) {
      for (int l = 1; l <= m; ++l) fcn_ran = fcn_ran + betval(l) * x(l);
    });
    const double e = group_events(evcnt, out);
    if (e == 0.0) return;
    fcn_ran = fcn_ran - e * std::log(floor_of(s0(indk)).w);
  });
}

// The relative risks rr(1..n) of table places first..first+n-1, their linear predictors formed
// as a record's are; an overflow names its record.
__attribute__((flatten)) void block_relative_risks(const variable& v, const table_source& src,
                                                   int m, const View<double, 1>& betval, int first,
                                                   int n, Array<double, 1>& rr) {
  for (int j = 1; j <= n; ++j) {
    double eta = 0.0;
    for (int l = 1; l <= m; ++l) eta = eta + betval(l) * src.z(l, first + j - 1);
    rr(j) = eta;
  }
  bool finite = true;
  for (int j = 1; j <= n; ++j) {
    rr(j) = std::exp(rr(j));
    finite = finite && std::isfinite(rr(j));
  }
  if (finite) return;
  for (int j = 1; j <= n; ++j) {
    double eta = 0.0;
    for (int l = 1; l <= m; ++l) eta = eta + betval(l) * src.z(l, first + j - 1);
    relative_risk(v, src.subject(first + j - 1), src.record(first + j - 1), eta);
  }
}

// Whether the risk sums can be taken block by block from a table along unit directions.
template <class Source>
bool blockwise(const Source& src, bool unit) {
  if constexpr (std::is_same_v<Source, table_source>) {
    return unit && src.finite();
  } else {
    return false;
  }
}

// The failure times of a table to threads in chunks, each chunk with block scratch of its own:
// every time's sums are written by one thread alone, taking their terms in the order one thread
// gives them, and an overflow reports the record that one thread, walking the times in order,
// meets first.
template <class Body>
void by_failure_time_chunks(const variable& v, const table_source& src, int m, Body&& body) {
  const int threads = threads_for(v.nthreads, src.rt.records(), kRiskRecordsPerThread);
  parallel_for(threads, 1, src.rt.nfa(), [&](int t_first, int t_last) {
    block_scratch scratch(m);
    body(t_first, t_last, scratch);
  });
}

// The first-order risk sums along unit directions from a table: each sum takes a block's terms,
// r and r (0.0 + x(d)), in place order, which is its records' order, in a running sum of its own.
__attribute__((flatten)) void first_order_sums_by_block(const variable& v, const table_source& src,
                                                        int m, const View<double, 1>& betval,
                                                        context::first_order_storage& w) {
  by_failure_time_chunks(v, src, m, [&](int t_first, int t_last, block_scratch& k) {
    src.blocks(t_first, t_last, [&](int t, int first, int n) {
      block_relative_risks(v, src, m, betval, first, n, k.rr);
      double s0 = w.s0(t);
      for (int j = 1; j <= n; ++j) s0 = s0 + k.rr(j);
      w.s0(t) = s0;
      for (int d = 1; d <= m; ++d) {
        double g = w.g_s0(d, t);
        for (int j = 1; j <= n; ++j) g = g + k.rr(j) * (0.0 + src.z(d, first + j - 1));
        w.g_s0(d, t) = g;
      }
    });
  });
}

// The second-order risk sums along unit directions from a table. Within a block the running sums
// of a failure time stand side by side in acc, so that the additions of one record overlap: S0, its
// derivatives, its mixed derivatives (b, a) at 1 + m + (a - 1) m + b. The two sets of directions
// are the same unit vectors, so a record's derivatives r (0.0 + x(a)) along either set are the same
// numbers, formed once, and so are the two first-derivative sums.
__attribute__((flatten)) void second_order_sums_by_block(const variable& v, const table_source& src,
                                                         int m, const View<double, 1>& betval,
                                                         context::second_order_storage& w) {
  by_failure_time_chunks(v, src, m, [&](int t_first, int t_last, block_scratch& k) {
    src.blocks(t_first, t_last, [&](int t, int first, int n) {
      block_relative_risks(v, src, m, betval, first, n, k.rr);
      k.acc(1) = w.s0(t);
      for (int a = 1; a <= m; ++a) {
        k.acc(1 + a) = w.g_s0(a, t);
        for (int b = 1; b <= m; ++b) k.acc(1 + m + (a - 1) * m + b) = w.g_g_s0(b, a, t);
      }
      for (int j = 1; j <= n; ++j) {
        const int p = first + j - 1;
        const double r = k.rr(j);
        k.acc(1) = k.acc(1) + r;
        for (int b = 1; b <= m; ++b) {
          k.g__temp(b) = r * (0.0 + src.z(b, p));
          k.acc(1 + b) = k.acc(1 + b) + k.g__temp(b);
        }
        for (int a = 1; a <= m; ++a) {
          const double xa = 0.0 + src.z(a, p);
          const int q = 1 + m + (a - 1) * m;
          for (int b = 1; b <= m; ++b) k.acc(q + b) = k.acc(q + b) + xa * k.g__temp(b);
        }
      }
      w.s0(t) = k.acc(1);
      for (int a = 1; a <= m; ++a) {
        w.g_s0(a, t) = k.acc(1 + a);
        w.g__s0(a, t) = k.acc(1 + a);
        for (int b = 1; b <= m; ++b) w.g_g_s0(b, a, t) = k.acc(1 + m + (a - 1) * m + b);
      }
    });
  });
}

// The linear predictor's derivatives along directions 1..n of g_dir at the regressors x(1..m) into
// out(1..n): each the sum of x(l) g_dir(d, l) over l in order, from 0.0.
template <class X>
void predictor_derivatives(int m, int n, const View<double, 2>& g_dir, const X& x,
                           Array<double, 1>& out) {
  for (int d = 1; d <= n; ++d) out(d) = 0.0;
  for (int l = 1; l <= m; ++l) {
    const double xl = x(l);
    for (int d = 1; d <= n; ++d) out(d) = out(d) + xl * g_dir(d, l);
  }
}

// One record's terms of the first-order sums of its failure time t: x(l) its regressors, record()
// the record (subject, record) for a message, asked for only when there is one to give; g_temp
// receives the derivatives of its linear predictor.
template <class X, class Record>
void add_first_order_record(const variable& v, int m, int np, bool unit,
                            const View<double, 1>& betval, const View<double, 2>& g_betval,
                            context::first_order_storage& w, Array<double, 1>& g_temp, int t,
                            const X& x, const Record& record) {
  double eta = 0.0;
  bool finite = true;
  for (int l = 1; l <= m; ++l) {
    const double xl = x(l);
    eta = eta + betval(l) * xl;
    if (unit) g_temp(l) = 0.0 + xl;
    finite = finite && std::isfinite(xl);
  }
  if (!unit || !finite) predictor_derivatives(m, np, g_betval, x, g_temp);
  const double r = std::exp(eta);
  if (!std::isfinite(r)) {
    const auto [i, k] = record();
    overflow_at(v, i, k, eta);
  }
  w.s0(t) = w.s0(t) + r;
  for (int d = 1; d <= np; ++d) w.g_s0(d, t) = w.g_s0(d, t) + r * g_temp(d);
}

// A case's linear predictor's derivatives x(1..m) g_betval(d, .) added to g(d), term by term. Along
// unit directions every term but x(d) 1.0 is a zero, which leaves a sum that starts at +0.0 where
// it is (such a sum never holds -0.0): the sum takes x(d) alone, given finite regressors.
template <class X>
void add_case_derivatives(int m, int np, bool unit_and_finite, const View<double, 2>& g_betval,
                          const X& x, const View<double, 1>& g) {
  if (unit_and_finite) {
    for (int d = 1; d <= np; ++d) g(d) = g(d) + x(d);
    return;
  }
  for (int l = 1; l <= m; ++l) {
    const double xl = x(l);
    for (int d = 1; d <= np; ++d) g(d) = g(d) + xl * g_betval(d, l);
  }
}

// A case's linear predictor x(1..m) betval added to fcn_ran term by term, and its derivatives
// along the np directions of g_betval to g_fcn_ran (`unit`: they are unit directions).
template <class X>
void add_case(int m, int np, bool unit, const View<double, 1>& betval,
              const View<double, 2>& g_betval, const X& x, double& fcn_ran,
              const View<double, 1>& g_fcn_ran) {
  bool finite = true;
  for (int l = 1; l <= m; ++l) {
    const double xl = x(l);
    fcn_ran = fcn_ran + betval(l) * xl;
    finite = finite && std::isfinite(xl);
  }
  add_case_derivatives(m, np, unit && finite, g_betval, x, g_fcn_ran);
}

// log L and its first derivatives from the risk sums in w: the tie groups' terms in order.
template <class Source>
void first_order_groups(const Source& src, int m, int np, bool unit, const View<double, 1>& betval,
                        const View<double, 2>& g_betval, context::first_order_storage& w,
                        double& fcn_ran, const View<double, 1>& g_fcn_ran) {
  fcn_ran = 0.0;
  for (int d = 1; d <= np; ++d) g_fcn_ran(d) = 0.0;
  src.groups([&](int indk, double evcnt, const auto& cases) {
    const int out = cases(
        [&](const auto& x) { add_case(m, np, unit, betval, g_betval, x, fcn_ran, g_fcn_ran); });
    const double e = group_events(evcnt, out);
    if (e == 0.0) return;
    const floored_sum f = floor_of(w.s0(indk));
    for (int d = 1; d <= np; ++d) w.g_d1_w(d) = f.p * w.g_s0(d, indk);
    fcn_ran = fcn_ran - e * std::log(f.w);
    for (int d = 1; d <= np; ++d) g_fcn_ran(d) = g_fcn_ran(d) + (-e / f.w) * w.g_d1_w(d);
  });
}

// The sums of an evaluation at the same coefficients over the same records, where they hold one
// per failure time and coefficient.
bool take_sums(const risk_moments* sums, int m, context::first_order_storage& w) {
  const std::int64_t nfa = w.s0.extent();
  if (!sums || sums->s0.extent() != nfa || sums->s1.extent() != nfa * m) return false;
  for (int t = 1; t <= nfa; ++t) {
    w.s0(t) = sums->s0(t);
    for (int d = 1; d <= m; ++d) w.g_s0(d, t) = sums->s1(risk_moments::at1(m, d, t));
  }
  return true;
}

template <class Source>
__attribute__((flatten)) void first_order_part(const variable& v, const Source& src, int m, int np,
                                               const View<double, 1>& betval,
                                               const View<double, 2>& g_betval,
                                               context::first_order_storage& w, double& fcn_ran,
                                               const View<double, 1>& g_fcn_ran,
                                               const risk_moments* sums) {
  w.s0.fill(0.0);
  w.g_s0.fill(0.0);
  const bool unit = unit_directions(g_betval, np, m);
  if constexpr (std::is_same_v<Source, table_source>) {
    if (blockwise(src, unit) && !take_sums(sums, m, w))
      first_order_sums_by_block(v, src, m, betval, w);
  }
  if (!blockwise(src, unit))
    src.records([&](int t, const auto& x, int i, int k) {
      add_first_order_record(v, m, np, unit, betval, g_betval, w, w.g_temp, t, x,
                             [&] { return std::pair<int, int>(i, k); });
    });
  first_order_groups(src, m, np, unit, betval, g_betval, w, fcn_ran, g_fcn_ran);
}

template <class Source>
__attribute__((flatten)) void second_order_part(const variable& v, const Source& src, int m, int na,
                                                int nb, const View<double, 1>& betval,
                                                const View<double, 2>& g__betval,
                                                const View<double, 2>& g_betval,
                                                context::second_order_storage& w, double& fcn_ran,
                                                const View<double, 1>& g_fcn_ran,
                                                const View<double, 2>& g_g_fcn_ran) {
  w.s0.fill(0.0);
  w.g_s0.fill(0.0);
  w.g__s0.fill(0.0);
  w.g_g_s0.fill(0.0);
  const bool unit_a = unit_directions(g_betval, na, m), unit_b = unit_directions(g__betval, nb, m);
  if constexpr (std::is_same_v<Source, table_source>) {
    if (blockwise(src, unit_a && unit_b)) second_order_sums_by_block(v, src, m, betval, w);
  }
  if (!blockwise(src, unit_a && unit_b))
    src.records([&](int t, const auto& x, int i, int k) {
      // eta is linear in the coefficients: it has no mixed derivative.
      double eta = 0.0;
      bool finite = true;
      for (int l = 1; l <= m; ++l) {
        const double xl = x(l);
        eta = eta + betval(l) * xl;
        if (unit_a) w.g_temp(l) = 0.0 + xl;
        if (unit_b) w.g__temp(l) = 0.0 + xl;
        finite = finite && std::isfinite(xl);
      }
      // A product rounds the same whichever factor comes first.
      if (!unit_a || !finite) predictor_derivatives(m, na, g_betval, x, w.g_temp);
      if (!unit_b || !finite) predictor_derivatives(m, nb, g__betval, x, w.g__temp);
      const double r = relative_risk(v, i, k, eta);
      w.s0(t) = w.s0(t) + r;
      for (int a = 1; a <= na; ++a) w.g_s0(a, t) = w.g_s0(a, t) + r * w.g_temp(a);
      // From here g__temp holds the record's r eta[b], the derivative of its relative risk, which
      // is also the factor of its mixed derivative eta[a] (r eta[b]).
      for (int b = 1; b <= nb; ++b) {
        w.g__temp(b) = r * w.g__temp(b);
        w.g__s0(b, t) = w.g__s0(b, t) + w.g__temp(b);
      }
      for (int a = 1; a <= na; ++a) {
        const double ea = w.g_temp(a);
        for (int b = 1; b <= nb; ++b) w.g_g_s0(b, a, t) = w.g_g_s0(b, a, t) + ea * w.g__temp(b);
      }
    });

  fcn_ran = 0.0;
  for (int a = 1; a <= na; ++a) {
    g_fcn_ran(a) = 0.0;
    for (int b = 1; b <= nb; ++b) g_g_fcn_ran(b, a) = 0.0;
  }
  src.groups([&](int indk, double evcnt, const auto& cases) {
    // The event terms are linear in the coefficients: no second derivative.
    const int out = cases(
        [&](const auto& x) { add_case(m, na, unit_a, betval, g_betval, x, fcn_ran, g_fcn_ran); });
    const double e = group_events(evcnt, out);
    if (e == 0.0) return;
    const floored_sum f = floor_of(w.s0(indk));
    for (int a = 1; a <= na; ++a) w.g_w(a) = f.p * w.g_s0(a, indk);
    for (int b = 1; b <= nb; ++b) w.g__w(b) = f.p * w.g__s0(b, indk);
    for (int a = 1; a <= na; ++a)
      for (int b = 1; b <= nb; ++b) w.g_g_w(b, a) = f.p * w.g_g_s0(b, a, indk);
    // The logarithmic term -E ln w: its derivative along a is C w[a] with C = -E (1/w), whose
    // derivative along b is -E (-(1/w)/w w[b]).
    const double inv = 1.0 / f.w;
    const double cf = -e * inv;
    const double dinv = -inv / f.w;
    for (int b = 1; b <= nb; ++b) w.g__c(b) = -e * (dinv * w.g__w(b));
    for (int a = 1; a <= na; ++a)
      for (int b = 1; b <= nb; ++b)
        g_g_fcn_ran(b, a) = g_g_fcn_ran(b, a) + cf * w.g_g_w(b, a) + w.g_w(a) * w.g__c(b);
    for (int a = 1; a <= na; ++a) g_fcn_ran(a) = g_fcn_ran(a) + cf * w.g_w(a);
    fcn_ran = fcn_ran - e * std::log(f.w);
  });
}

}  // namespace

void zek_cum_cox(const variable& v, context& ctx, int nmax, int /*ntm*/,
                 const View<double, 1>& betval, double& fcn_ran, const cox_variant& var,
                 const risk_table* table) {
  const cox_columns c = columns_of(v, var);
  require_risk_set_data(v, nmax);
  require_coefficients(c, betval);
  Array<double, 1>& s0 = ctx.value(v.nfa).s0;
  with_source(v, c, nmax, table,
              [&](const auto& src) { value_part(v, src, c.m, betval, s0, fcn_ran); });
  require_finite(fcn_ran, v, nmax, betval, var, 0);
}

void g_zek_cum_cox(const variable& v, context& ctx, int g_p_, int nmax, int /*ntm*/,
                   const View<double, 1>& betval, const View<double, 2>& g_betval, double& fcn_ran,
                   const View<double, 1>& g_fcn_ran, const cox_variant& var,
                   const risk_table* table, const risk_moments* sums) {
  const cox_columns c = columns_of(v, var);
  const int g_pmax_ = c.m;
  context::first_order_storage& w = ctx.first_order(g_pmax_, v.nfa);
  if (g_p_ > g_pmax_)
    direction_limit("Parameter g_p_ is greater than g_pmax_", "g_zek_cum_cox", g_p_, g_pmax_);
  require_risk_set_data(v, nmax);
  require_coefficients(c, betval);
  require_directions("g_betval", g_p_, g_betval.extent(0), g_betval.extent(1), c.m);
  require_directions("g_fcn_ran", g_p_, g_fcn_ran.extent(0), 1, 1);
  const int np = std::max(g_p_, 0);
  with_source(v, c, nmax, table, [&](const auto& src) {
    first_order_part(v, src, c.m, np, betval, g_betval, w, fcn_ran, g_fcn_ran, sums);
  });
  require_finite(fcn_ran, v, nmax, betval, var, 1);
  for (int d = 1; d <= np; ++d) require_finite(g_fcn_ran(d), v, nmax, betval, var, 1);
}

void g_g_zek_cum_cox(const variable& v, context& ctx, int g__p_, int g_p_, int nmax, int /*ntm*/,
                     const View<double, 1>& betval, const View<double, 2>& g__betval,
                     const View<double, 2>& g_betval, double& fcn_ran,
                     const View<double, 1>& g_fcn_ran, const View<double, 2>& g_g_fcn_ran,
                     const cox_variant& var, const risk_table* table) {
  const cox_columns c = columns_of(v, var);
  const int g_pmax_ = c.m, g__pmax_ = c.m;
  context::second_order_storage& w = ctx.second_order(g_pmax_, v.nfa);
  if (g__p_ > g__pmax_)
    direction_limit("Parameter g__p_ is greater than g__pmax_", "g_g_zek_cum_cox", g__p_, g__pmax_);
  if (g_p_ > g_pmax_)
    direction_limit("Parameter g_p_ is greater than g_pmax_", "g_g_zek_cum_cox", g_p_, g_pmax_);
  require_risk_set_data(v, nmax);
  require_coefficients(c, betval);
  require_directions("g_betval", g_p_, g_betval.extent(0), g_betval.extent(1), c.m);
  require_directions("g__betval", g__p_, g__betval.extent(0), g__betval.extent(1), c.m);
  require_directions("g_fcn_ran", g_p_, g_fcn_ran.extent(0), 1, 1);
  if (g__p_ > 0)
    require_directions("g_g_fcn_ran", g__p_, g_g_fcn_ran.extent(0), g_g_fcn_ran.extent(1),
                       std::max(g_p_, 0));
  const int na = std::max(g_p_, 0), nb = std::max(g__p_, 0);
  with_source(v, c, nmax, table, [&](const auto& src) {
    second_order_part(v, src, c.m, na, nb, betval, g__betval, g_betval, w, fcn_ran, g_fcn_ran,
                      g_g_fcn_ran);
  });
  require_finite(fcn_ran, v, nmax, betval, var, 2);
  for (int a = 1; a <= na; ++a) {
    require_finite(g_fcn_ran(a), v, nmax, betval, var, 2);
    for (int b = 1; b <= nb; ++b) require_finite(g_g_fcn_ran(b, a), v, nmax, betval, var, 2);
  }
}

void g_zekcox_likelihood(const variable& v, context& ctx, int g_p_, int nd,
                         const View<double, 1>& betval, const View<double, 2>& g_betval,
                         double& fcn_ran, const View<double, 1>& g_fcn_ran, const cox_variant& var,
                         const risk_table* table, const risk_moments* sums) {
  const int g_pmax_ = cox_dimension(v, var);
  if (g_p_ > g_pmax_)
    direction_limit("Parameter g_p_ is greater than g_pmax_", "g_zekcox_likelihood", g_p_, g_pmax_);
  require_length(nd, g_pmax_);
  g_zek_cum_cox(v, ctx, g_p_, cox_subjects(v, var), v.nage_main, betval, g_betval, fcn_ran,
                g_fcn_ran, var, table, sums);
  for (int k = 1; k <= g_p_; ++k) g_fcn_ran(k) = -g_fcn_ran(k);
  fcn_ran = -fcn_ran;
}

void g_g_zekcox_likelihood(const variable& v, context& ctx, int g__p_, int g_p_, int nd,
                           const View<double, 1>& betval, const View<double, 2>& g__betval,
                           const View<double, 2>& g_betval, double& fcn_ran,
                           const View<double, 1>& g_fcn_ran, const View<double, 2>& g_g_fcn_ran,
                           const cox_variant& var, const risk_table* table) {
  const int g_pmax_ = cox_dimension(v, var), g__pmax_ = g_pmax_;
  if (g__p_ > g__pmax_)
    direction_limit("Parameter g__p_ is greater than g__pmax_", "g_g_zekcox_likelihood", g__p_,
                    g__pmax_);
  if (g_p_ > g_pmax_)
    direction_limit("Parameter g_p_ is greater than g_pmax_", "g_g_zekcox_likelihood", g_p_,
                    g_pmax_);
  require_length(nd, g_pmax_);
  g_g_zek_cum_cox(v, ctx, g__p_, g_p_, cox_subjects(v, var), v.nage_main, betval, g__betval,
                  g_betval, fcn_ran, g_fcn_ran, g_g_fcn_ran, var, table);
  for (int i = 1; i <= g_p_; ++i) {
    for (int k = 1; k <= g__p_; ++k) g_g_fcn_ran(k, i) = -g_g_fcn_ran(k, i);
    g_fcn_ran(i) = -g_fcn_ran(i);
  }
  fcn_ran = -fcn_ran;
}

namespace {

// The identity seed of m directions over nd coefficients.
Array<double, 2> identity_seed(const char* name, int m, int nd) {
  Array<double, 2> seed(name);
  seed.allocate(m, nd);
  for (int i = 1; i <= std::min(m, nd); ++i) seed(i, i) = 1.0;
  return seed;
}

void require_model_dimension(const variable& v, const cox_variant& var, int nd,
                             const View<double, 1>& betval, const char* what) {
  const int m = cox_dimension(v, var);
  if (nd != m || betval.size() < m)
    fail(std::string(what) + ": " + std::to_string(nd) + " coefficients (" +
         std::to_string(betval.size()) + " given) for a model of " + std::to_string(m));
}

}  // namespace

void g_zekgradient_cox(const variable& v, context& ctx, int g__p_, int nd,
                       const View<double, 1>& betval, const View<double, 2>& g__betval,
                       const View<double, 1>& g_fval, const View<double, 2>& g_g_fval,
                       const cox_variant& var, const risk_table* table) {
  const int m = cox_dimension(v, var);
  const int g_p_ = m, g_pmax_ = m;
  Array<double, 2>& g_g_fcn_ran = ctx.gradient_derivatives(g_pmax_, m);
  if (g__p_ > g_pmax_)
    direction_limit("Parameter g__p_ is greater than g_pmax_", "g_zekgradient_cox", g__p_, g_pmax_);
  if (g_fval.size() < g_p_ ||
      (g__p_ > 0 && (g_g_fval.extent(0) < g__p_ || g_g_fval.extent(1) < g_p_)))
    fail("score derivatives by propagation: the results hold " + std::to_string(g_fval.size()) +
         " and " + std::to_string(g_g_fval.extent(0)) + " by " +
         std::to_string(g_g_fval.extent(1)) + " values for " + std::to_string(g__p_) +
         " directions of " + std::to_string(m) + " coefficients");
  Array<double, 1> g_fcn_ran("g_fcn_ran");
  g_fcn_ran.allocate(m);
  Array<double, 2> g_betval = identity_seed("g_betval", m, m);
  double fcn_ran = 0.0;
  g_g_zekcox_likelihood(v, ctx, g__p_, g_p_, nd, betval, g__betval, g_betval.view(), fcn_ran,
                        g_fcn_ran.view(), g_g_fcn_ran.view(), var, table);
  for (int i = 1; i <= g_p_; ++i) {
    for (int k = 1; k <= g__p_; ++k) g_g_fval(k, i) = g_g_fcn_ran(k, i);
    g_fval(i) = g_fcn_ran(i);
  }
}

void zekcox_likelihood(const variable& v, context& ctx, int nd, const View<double, 1>& betval,
                       double& fcn_ran, const cox_variant& var, const risk_table* table) {
  require_model_dimension(v, var, nd, betval, "partial likelihood");
  zek_cum_cox(v, ctx, cox_subjects(v, var), v.nage_main, betval, fcn_ran, var, table);
  fcn_ran = -fcn_ran;
}

void zekgradient_cox(const variable& v, context& ctx, int nd, const View<double, 1>& betval,
                     const View<double, 1>& g_fval, const cox_variant& var, const risk_table* table,
                     const risk_moments* sums) {
  require_model_dimension(v, var, nd, betval, "score");
  if (g_fval.size() < nd)
    fail("score: room for " + std::to_string(g_fval.size()) + " of " + std::to_string(nd) +
         " values");
  const int m = nd;
  Array<double, 2> g_betval = identity_seed("g_betval", m, nd);
  Array<double, 1> g_fcn_ran("g_fcn_ran");
  g_fcn_ran.allocate(m);
  double fcn_ran = 0.0;
  g_zekcox_likelihood(v, ctx, m, nd, betval, g_betval.view(), fcn_ran, g_fcn_ran.view(), var, table,
                      sums);
  for (int i = 1; i <= nd; ++i) g_fval(i) = g_fcn_ran(i);
}

void zekhessian_cox(const variable& v, context& ctx, int nd, const View<double, 1>& betval,
                    const View<double, 2>& hess_fval, int ldh, const cox_variant& var,
                    const risk_table* table) {
  require_model_dimension(v, var, nd, betval, "information matrix");
  if (ldh != nd || hess_fval.extent(0) < ldh || hess_fval.extent(1) < nd)
    fail("information matrix: leading dimension " + std::to_string(ldh) +
         " or the matrix does not match the " + std::to_string(nd) + " coefficients");
  const int m = nd;
  Array<double, 2> g__betval = identity_seed("g__betval", m, nd);
  Array<double, 1> g_fval("g_fval");
  g_fval.allocate(nd);
  Array<double, 2> g_g_fval("g_g_fval");
  g_g_fval.allocate(m, nd);
  g_zekgradient_cox(v, ctx, m, nd, betval, g__betval.view(), g_fval.view(), g_g_fval.view(), var,
                    table);
  for (int i = 1; i <= nd; ++i)
    for (int k = 1; k <= ldh; ++k) hess_fval(k, i) = g_g_fval(k, i);
}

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
          const auto add_case = [&](const auto& x) {
            if (left_out_of_likelihood(ig.skips_, x(1))) {
              ++out;
            } else {
              f(x);
            }
          };
          if (c == cases.size() || cases[c].at != e) {
            // Most cases are unchanged: their regressors are read where they stand, column e of
            // ev_z_, which holds m_ of them (its first is found through the checked accessor).
            const double* const ze = &ig.ev_z_(1, e);
            add_case([ze](int l) { return ze[l - 1]; });
          } else {
            add_case([&](int l) {
              double z = ig.ev_z_(l, e);
              for (std::size_t k = c; k < cases.size() && cases[k].at == e; ++k)
                if (cases[k].l == l) z = cases[k].x;
              return z;
            });
          }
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

  // Every record at a failure time, whatever its first exposure holds now.
  cox_columns all = c;
  all.skips = false;
  const cox_input_source input(v, all, nmax);
  time_first_.allocate(std::int64_t{nfa_} + 1);
  subject_first_.allocate(std::int64_t{nmax} + 1);
  std::int64_t n = 0;
  input.records([&](int t, const auto&, int, int) {
    ++time_first_(t);
    ++n;
  });
  Array<int, 1> cursor = bucket_offsets(time_first_, "time_cursor");
  z_.allocate(std::int64_t{m_}, n);
  subject_records_.allocate(n);
  subject_places_.allocate(n);
  int q = 0;
  for (int i = 1; i <= nmax; ++i) subject_first_(i) = 0;
  input.records([&](int t, const auto& x, int i, int k) {
    const int p = cursor(t)++;
    for (int l = 1; l <= m_; ++l) z_(l, p) = x(l);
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
      for (int l = 1; l <= m_; ++l) ev_z_(l, e) = regressor(v, c, s, last, l);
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
    int lo = 1, hi = static_cast<int>(subject_first_.extent()) - 1;
    while (lo < hi) {
      const int mid = lo + (hi - lo + 1) / 2;
      if (subject_first_(mid) <= q) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return {lo, subject_records_(q)};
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
  z_(l, p) = x;
  ++changes_;
  dirty_(time_of(p)) = 1;
  if (const int e = case_at(p); e != 0) ev_z_(l, e) = x;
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
                     if (left_out_of_likelihood(skips_, z_(1, p))) continue;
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
    if (changed) {
      for (int l = 1; l <= m; ++l) z_(l) = ig.z_(l, p);
      const int e = ig.case_at(p);
      for (; q < at_t.size() && at_t[q].at == p; ++q) {
        z_(at_t[q].l) = at_t[q].x;
        if (e != 0) cases_.push_back({e, at_t[q].l, at_t[q].x});
      }
    }
    const auto x = [&](int l) { return changed ? z_(l) : ig.z_(l, p); };
    if (left_out_of_likelihood(ig.skips_, x(1))) continue;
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
