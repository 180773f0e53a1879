#include "variance/score2zek.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "data_model/threads.hpp"
#include "data_model/writer.hpp"
#include "cox/column_centre.hpp"
#include "cox/partial_likelihood.hpp"

namespace zek {

namespace {

// Index j in 1..nfa with tf(j) == x exactly, or 0; tf(1..nfa) ascends strictly.
int failure_time_of(const std::vector<double>& tf, double x) {
  const auto it = std::lower_bound(tf.begin(), tf.end(), x);
  return it != tf.end() && *it == x ? static_cast<int>(it - tf.begin()) + 1 : 0;
}

}  // namespace

void score2zek(const variable& v, const View<double, 1>& bval, const View<double, 2>& fval,
               const cox_variant& cox, const variance_variant& var, int subjects_per_thread) {
  const int nex = v.nex;
  const int nd = cox_dimension(v, cox);
  const int ncox = nd - nex;
  const int cov0 = cox.covariates_from_first_column ? 0 : v.ncove;
  const int nsub = cox_subjects(v, cox);
  const int nfa = v.nfa;
  if (var.diagnostics) {
    say(FreeLine() << "IN score2zek");
    say(FreeLine() << "nd=" << nd);
    say(FreeLine() << "nex=" << nex);
    say(FreeLine() << "ncovm=" << ncox);
  }
  if (bval.extent(0) < nd || fval.extent(0) < nd || fval.extent(1) < nd)
    fail("robust middle term: the coefficients or the matrix do not fit the " + std::to_string(nd) +
         " Cox coefficients");
  if (nfa < 0 || nfa > v.tf.extent())
    fail("robust middle term: " + std::to_string(nfa) + " failure times do not fit tf");
  std::vector<double> tf;
  for (int j = 1; j <= nfa; ++j) tf.push_back(v.tf(j));
  for (int j = 2; j <= nfa; ++j)
    if (!(tf[static_cast<std::size_t>(j - 2)] < tf[static_cast<std::size_t>(j - 1)]))
      fail("robust middle term: the failure times are not strictly ascending");

  // The cases' failure times (the lowest tie group that has none stopping the run), and each
  // failure time's events. A case whose last record carries the code is out of the risk sets here,
  // and so out of its group's events: it is no case, and its residual is a censored subject's. A
  // failure time left without an event is no failure time: no record is at risk there, so it adds
  // no compensator.
  Array<int, 1> case_time("case_time");
  case_time.allocate(std::int64_t{nsub});
  Array<double, 1> events("failure_time_events");
  events.allocate(std::int64_t{nfa});
  const auto coded_case = [&](int i) {
    return v.del_main(i) == 1.0 && carries_missing_code(v.zshat_depmain(i, v.j_main(i), 1));
  };
  for (int g = 1; g <= v.ndist; ++g) {
    if (v.evcnt(g) == 0.0) continue;
    const double exit = v.t_main(v.ilow(g));
    const int indk = failure_time_of(tf, exit);
    if (indk == 0)
      fail("robust middle term: tie group " + std::to_string(g) + " (exit time " +
           format_real(exit) + ") has events but no failure time equals its exit time");
    int out = 0;
    for (int i = v.ilow(g); i <= v.iup(g); ++i) {
      if (i <= nsub && coded_case(i)) {
        ++out;
      } else if (i <= nsub && v.del_main(i) == 1.0) {
        case_time(i) = indk;
      }
    }
    events(indk) = v.evcnt(g) - out;
  }

  // Every subject's at-risk records: for each failure time at which it has one, the last such
  // record, kept as its relative risk rrf1 and its record, from which rrf2 = rrf1 Z is formed
  // where it is used (the same product each time, so the same bits as a stored one); subjects in
  // order, failure times ascending within a subject. Relative risks of exactly 0.0 count as no
  // record. One entry per record: storage of the size of the large arrays, which they share.
  // The columns are taken about their centre: the mean of each over the subjects' last records
  // that do not carry the code, in subject order. The residuals and the compensators do not depend
  // on it, so any constant of the column near its values serves, and one record a subject finds it
  // in a small share of a pass over the records; the exponentials see only the columns' spread.
  const auto column = [&](int i, int r, int k) {
    return k <= nex ? v.zshat_depmain(i, r, k) : v.covar_main(i, r, cov0 + (k - nex));
  };
  const Array<double, 1> centre = column_centre(nd, [&](auto&& f) {
    for (int i = 1; i <= nsub; ++i) {
      const int r = v.j_main(i);
      if (r >= 1 && !carries_missing_code(v.zshat_depmain(i, r, 1)))
        f([&](int k) { return column(i, r, k); });
    }
  });
  std::vector<std::int64_t, array_allocator<std::int64_t>> first(static_cast<std::size_t>(nsub) + 2,
                                                                 0);
  std::vector<int, array_allocator<int>> ent_time, ent_rec;
  std::vector<double, array_allocator<double>> ent_rr;
  std::int64_t records = 0;
  for (int i = 1; i <= nsub; ++i) records += v.j_main(i);
  ent_time.reserve(static_cast<std::size_t>(records));
  ent_rec.reserve(static_cast<std::size_t>(records));
  ent_rr.reserve(static_cast<std::size_t>(records));
  // Subject i's entries appended to times, recs and rrs; `at` and `z` are its scratch.
  using pairs = std::vector<std::pair<int, int>>;  // (failure time, record) of the subject in hand
  const auto subject_entries = [&](int i, pairs& at, std::vector<double>& z, auto& times,
                                   auto& recs, auto& rrs) {
    at.clear();
    for (int r = 1; r <= v.j_main(i); ++r) {
      const int j = failure_time_of(tf, v.age_main(i, r));
      if (j == 0 || events(j) == 0.0 || i < v.ry_main(j) ||
          carries_missing_code(v.zshat_depmain(i, r, 1)))
        continue;
      at.emplace_back(j, r);
    }
    // Stable: records of one failure time stay in record order, and the last one counts. Records
    // in age order are in that order already.
    const auto by_time = [](const auto& x, const auto& y) { return x.first < y.first; };
    if (!std::is_sorted(at.begin(), at.end(), by_time))
      std::stable_sort(at.begin(), at.end(), by_time);
    for (std::size_t p = 0; p < at.size(); ++p) {
      if (p + 1 < at.size() && at[p + 1].first == at[p].first) continue;
      const int j = at[p].first, r = at[p].second;
      for (int k = 1; k <= nd; ++k) z.at(static_cast<std::size_t>(k - 1)) = column(i, r, k) - centre(k);
      double temp = 0.0;
      for (int k = 1; k <= nd; ++k) temp = temp + bval(k) * z[static_cast<std::size_t>(k - 1)];
      const double rr = checked_exp(temp, "the relative risk of the robust middle term");
      if (rr == 0.0) continue;
      times.push_back(j);
      recs.push_back(r);
      rrs.push_back(rr);
    }
  };
  const int per = std::max(subjects_per_thread, 1);
  const int threads = threads_for(v.nthreads, nsub, per);
  if (threads <= 1) {
    pairs at;
    std::vector<double> z(static_cast<std::size_t>(nd));
    for (int i = 1; i <= nsub; ++i) {
      first[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(ent_time.size());
      subject_entries(i, at, z, ent_time, ent_rec, ent_rr);
    }
  } else {
    // Rounds of a part of `per` subjects for each thread, each part's entries gathered apart and
    // then appended in subject order: the entries of one thread's walk, in memory that does not
    // grow with the cohort.
    struct part {
      std::vector<int> time, rec, count;
      std::vector<double> rr;
    };
    std::vector<part> parts(static_cast<std::size_t>(threads));
    const std::int64_t round = std::int64_t{threads} * per;
    for (std::int64_t i0 = 1; i0 <= nsub; i0 += round) {
      const std::int64_t i1 = std::min<std::int64_t>(nsub, i0 + round - 1);
      const int nparts = static_cast<int>((i1 - i0 + per) / per);
      parallel_for(threads, 1, nparts, [&](int p_first, int p_last) {
        pairs at;
        std::vector<double> z(static_cast<std::size_t>(nd));
        for (int p = p_first; p <= p_last; ++p) {
          part& q = parts.at(static_cast<std::size_t>(p - 1));
          q.time.clear();
          q.rec.clear();
          q.rr.clear();
          q.count.clear();
          const std::int64_t from = i0 + std::int64_t{p - 1} * per;
          const std::int64_t to = std::min(i1, from + per - 1);
          for (std::int64_t i = from; i <= to; ++i) {
            const std::size_t before = q.time.size();
            subject_entries(static_cast<int>(i), at, z, q.time, q.rec, q.rr);
            q.count.push_back(static_cast<int>(q.time.size() - before));
          }
        }
      });
      // Each part's entries go to their places after the parts before it, and its subjects'
      // first entries with them: the parts copy at once.
      std::vector<std::int64_t> at_entry(static_cast<std::size_t>(nparts) + 1);
      at_entry[0] = static_cast<std::int64_t>(ent_time.size());
      for (int p = 1; p <= nparts; ++p)
        at_entry[static_cast<std::size_t>(p)] =
            at_entry[static_cast<std::size_t>(p - 1)] +
            static_cast<std::int64_t>(parts.at(static_cast<std::size_t>(p - 1)).time.size());
      const auto total = static_cast<std::size_t>(at_entry[static_cast<std::size_t>(nparts)]);
      ent_time.resize(total);
      ent_rec.resize(total);
      ent_rr.resize(total);
      parallel_for(threads, 1, nparts, [&](int p_first, int p_last) {
        for (int p = p_first; p <= p_last; ++p) {
          const part& q = parts.at(static_cast<std::size_t>(p - 1));
          const auto to = static_cast<std::size_t>(at_entry[static_cast<std::size_t>(p - 1)]);
          std::copy(q.time.begin(), q.time.end(), ent_time.begin() + to);
          std::copy(q.rec.begin(), q.rec.end(), ent_rec.begin() + to);
          std::copy(q.rr.begin(), q.rr.end(), ent_rr.begin() + to);
          std::int64_t e = at_entry[static_cast<std::size_t>(p - 1)];
          std::int64_t i = i0 + std::int64_t{p - 1} * per;
          for (const int n : q.count) {
            first.at(static_cast<std::size_t>(i++)) = e;
            e += n;
          }
        }
      });
    }
  }
  first[static_cast<std::size_t>(nsub) + 1] = static_cast<std::int64_t>(ent_time.size());
  // rrf2(k) of entry e of subject i, as z above holds Z(k) about the centre.
  const double* const cz = centre.data();  // nd values, read at k - 1 for k = 1..nd
  auto rz = [&](int i, std::int64_t e, int k) {
    const int r = ent_rec[static_cast<std::size_t>(e)];
    return ent_rr[static_cast<std::size_t>(e)] * (column(i, r, k) - cz[k - 1]);
  };

  // Risk-set sums, each over its subjects in order.
  Array<double, 1> s0("s0"), s0a("s0a");
  Array<double, 2> s1("s1");
  s0.allocate(nfa);
  s0a.allocate(nfa);
  s1.allocate(nfa, nd);
  // Each thread takes the sums of a range of failure times, walking every entry and adding those
  // of its own times: one range a thread, since every range costs a walk. A range's sums are
  // kept apart until its walk ends: neighbouring ranges' sums share cache lines, and the few
  // failure times of a cohort make every line of them a boundary one.
  parallel_for(threads, 1, threads, [&](int t_first, int t_last) {
    const auto bound = [&](int t) { return static_cast<int>(std::int64_t{nfa} * t / threads); };
    const int j_first = bound(t_first - 1) + 1, j_last = bound(t_last);
    if (j_first > j_last) return;
    Array<double, 1> r0("s0_range");
    Array<double, 2> r1("s1_range");
    r0.allocate(Dim(j_first, j_last));
    r1.allocate(Dim(j_first, j_last), nd);
    for (int i = 1; i <= nsub; ++i)
      for (std::int64_t e = first[static_cast<std::size_t>(i)];
           e < first[static_cast<std::size_t>(i) + 1]; ++e) {
        const int j = ent_time[static_cast<std::size_t>(e)];
        if (j < j_first || j > j_last) continue;
        r0(j) = r0(j) + ent_rr[static_cast<std::size_t>(e)];
        for (int k = 1; k <= nd; ++k) r1(j, k) = r1(j, k) + rz(i, e, k);
      }
    for (int j = j_first; j <= j_last; ++j) {
      s0(j) = r0(j);
      for (int k = 1; k <= nd; ++k) s1(j, k) = r1(j, k);
    }
  });
  // The floor acts on the sums about the centre, as the partial likelihood's does.
  for (int j = 1; j <= nfa; ++j) s0a(j) = s0(j) > kMiddleTermFloor ? s0(j) : kMiddleTermFloor;

  // Compensators, failure times ascending within each subject.
  const double dnmain = static_cast<double>(v.nmain);
  Array<double, 2> ss2("ss2");
  ss2.allocate(nsub, nd);
  // Each subject's by one thread, into its own row.
  parallel_for(threads, 1, nsub, [&](int i_first, int i_last) {
    for (int i = i_first; i <= i_last; ++i)
      for (std::int64_t e = first[static_cast<std::size_t>(i)];
           e < first[static_cast<std::size_t>(i) + 1]; ++e) {
        const int j = ent_time[static_cast<std::size_t>(e)];
        if (!(v.t_main(i) >= v.tf(j))) continue;
        const double rr = ent_rr[static_cast<std::size_t>(e)];
        for (int k = 1; k <= nd; ++k) {
          const double q = rz(i, e, k) / rr - s1(j, k) / s0a(j);
          ss2(i, k) = ss2(i, k) + (rr * q) / (dnmain * s0a(j));
        }
      }
  });

  for (int b = 1; b <= nd; ++b)
    for (int a = 1; a <= nd; ++a) fval(a, b) = 0.0;
  Array<double, 1> ftmp("ftmp");
  ftmp.allocate(nd);
  auto add_outer_product = [&] {
    for (int a = 1; a <= nd; ++a)
      for (int b = 1; b <= nd; ++b) fval(a, b) = fval(a, b) + ftmp(a) * ftmp(b);
  };

  // Cases, by tie group and then by subject; then the censored subjects and the cases that are
  // none, by subject. Each subject's residual is its own: they are formed on the threads, each
  // case's with its group's failure time, and added up here in that order.
  //
  // A case without an entry at its failure time has no residual: it is not marked in `has`.
  Array<int, 1> has("has_residual");
  has.allocate(std::int64_t{nsub});
  Array<double, 2> w("residuals");
  w.allocate(nd, std::int64_t{nsub});
  parallel_for(threads, 1, nsub, [&](int i_first, int i_last) {
    for (int i = i_first; i <= i_last; ++i) {
      const int indk = case_time(i);
      if (indk == 0) continue;
      const auto lo = ent_time.begin() + first[static_cast<std::size_t>(i)];
      const auto hi = ent_time.begin() + first[static_cast<std::size_t>(i) + 1];
      const auto it = std::lower_bound(lo, hi, indk);
      if (it == hi || *it != indk) continue;
      const std::int64_t e = it - ent_time.begin();
      const double rr = ent_rr[static_cast<std::size_t>(e)];
      for (int k = 1; k <= nd; ++k)
        w(k, i) = (rz(i, e, k) / rr - ss2(i, k)) - s1(indk, k) / s0a(indk);
      has(i) = 1;
    }
  });
  for (int g = 1; g <= v.ndist; ++g) {
    if (v.evcnt(g) == 0.0) continue;
    for (int i = v.ilow(g); i <= v.iup(g); ++i) {
      if (has(i) == 0) continue;
      for (int k = 1; k <= nd; ++k) ftmp(k) = w(k, i);
      add_outer_product();
    }
  }
  for (int i = 1; i <= nsub; ++i) {
    if (v.del_main(i) != 0.0 && !coded_case(i)) continue;
    for (int k = 1; k <= nd; ++k) ftmp(k) = -ss2(i, k);
    add_outer_product();
  }
  for (int b = 1; b <= nd; ++b)
    for (int a = 1; a <= nd; ++a) checked(fval(a, b), "the robust middle term");

  if (var.diagnostics) {
    FreeLine line;
    line << "ftmp=";
    for (int k = 1; k <= nd; ++k) line << ftmp(k);
    say(line);
    say(FreeLine() << "End score2zek");
  }
}

}  // namespace zek
