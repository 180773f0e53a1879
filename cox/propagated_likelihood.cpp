#include "cox/propagated_likelihood.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "data_model/bucket_offsets.hpp"
#include "data_model/error.hpp"
#include "data_model/threads.hpp"
#include "data_model/writer.hpp"
#include "cox/failure_time_index.hpp"
#include "cox/partial_likelihood.hpp"
#include "cox/propagated_internal.hpp"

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

std::string str(double x) {
  return format_real(x);
}

[[noreturn]] void direction_limit(const char* text, const char* routine, int count, int limit) {
  fail(std::string(text) + " (" + routine + " carries " + std::to_string(count) +
       " directions, at most " + std::to_string(limit) + ")");
}

void require_length(int nd, int m) {
  if (nd < m)
    fail("partial likelihood: " + std::to_string(nd) + " coefficients given, the model has " +
         std::to_string(m));
}

// The directions of a derivative array: `count` rows of `columns` entries must fit.
void require_directions(const char* name, int count, std::int64_t rows, std::int64_t columns,
                        std::int64_t need_columns) {
  if (count > 0 && (rows < count || columns < need_columns))
    fail(std::string("partial likelihood: ") + name + " holds " + std::to_string(rows) + " by " +
         std::to_string(columns) + " values, " + std::to_string(count) + " by " +
         std::to_string(need_columns) + " are needed");
}

}  // namespace

void require_risk_set_data(const variable& v, int nmax) {
  if (nmax < 0 || nmax > v.j_main.extent())
    fail("partial likelihood over " + std::to_string(nmax) + " subjects, but the main study has " +
         std::to_string(v.j_main.extent()));
  require_ascending_failure_times(v, "partial likelihood");
}

void require_coefficients(const cox_columns& c, const View<double, 1>& betval) {
  if (betval.size() < c.m)
    fail("partial likelihood: " + std::to_string(betval.size()) +
         " coefficients given, the model has " + std::to_string(c.m));
}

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

namespace {

double relative_risk(const variable& v, int i, int k, double eta) {
  const double r = std::exp(eta);
  if (!std::isfinite(r)) overflow_at(v, i, k, eta);
  return r;
}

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

risk_table::risk_table(const variable& v, int nmax, const cox_variant& var,
                       const Array<double, 1>* centre) {
  require_risk_set_data(v, nmax);
  m_ = cox_dimension(v, var);
  nfa_ = v.nfa;
  nmax_ = nmax;
  centre_ = given_or_input_centre(centre, m_, "partial likelihood",
                                  [&] { return input_centre(v, columns_of(v, var), nmax); });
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
    centre_ = input_centre(v, c, nmax);
    take_records(v, var);
    take_groups(v, var);
    return;
  }
  // The values are the risk sets', about their centre.
  centre_.allocate(std::int64_t{m_});
  centre_.copy_from(rs.centre_);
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
  const cox_input_source input(v, c, nmax_, centre_);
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
  const cox_input_source input(v, columns_of(v, var), nmax_, centre_);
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
    const Array<double, 1> centre = input_centre(v, c, nmax);
    body(cox_input_source(v, c, nmax, centre));
  }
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
    // Beyond a risk sum of about 1e154, (1/w)/w leaves the normal range, and past 1e162 it is 0:
    // the information would lose its term -E w[a] w[b] / w^2 without a sign of it. There the
    // product is taken as (1/w) (w[b] / w), whose factors stay in range.
    if (std::fabs(dinv) < std::numeric_limits<double>::min()) {
      for (int b = 1; b <= nb; ++b) w.g__c(b) = -e * -(inv * (w.g__w(b) / f.w));
    } else {
      for (int b = 1; b <= nb; ++b) w.g__c(b) = -e * (dinv * w.g__w(b));
    }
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

}  // namespace zek::propagated
