#pragma once
// Test support for the risk-set and Cox routines: small main studies built in memory (through the
// real set-up of the data model), console capture, random cohorts with ties, gaps, duplicate ages
// and late entrants, and the partial likelihood, score and information evaluated literally as
// defined (a double loop over failure times and records) to check the fast evaluation against.
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data_model/variable.hpp"
#include "data_model/writer.hpp"
#include "cox/cox_variant.hpp"
#include "cox/ordering.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/data_model.hpp"

namespace zek::test {

// Standard output of the routines, captured for the life of the object.
class ConsoleCapture {
 public:
  ConsoleCapture() { set_console(&os_); }
  ~ConsoleCapture() { set_console(nullptr); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  std::string text() const { return os_.str(); }
  std::vector<std::string> lines() const { return lines_of(os_.str()); }
  void clear() { os_.str(""); }

 private:
  std::ostringstream os_;
};

struct test_subject {
  int id = 0;
  std::vector<double> age;  // one per record
  std::vector<std::vector<double>>
      x;               // per record: nex exposures, then covariate columns 1..ncovvm
  double event = 0.0;  // event indicator of the last record
};

struct test_design {
  int nex = 1, ncovm = 0, ncove = 0, ncovem = 0;
  int nageobs = 0;             // 0: room for every distinct age
  int nage_main = 0;           // 0: the most records of a subject
  int nval = 1, nage_val = 1;  // validation study: subjects and record slots
};

// A main study of the given subjects in file order: data model set up by allocvar from a
// run-parameter file, records stored as read (all in the analysis: nmain_new = nmain), exit times
// and event indicators from the last records.
class cox_data : public data_model {
 public:
  cox_data(const test_design& d, const std::vector<test_subject>& subjects)
      : data_model(params_of(d, subjects), abmon::profile()) {
    for (int i = 1; i <= v.nmain; ++i) {
      const auto& s = subjects[static_cast<std::size_t>(i - 1)];
      v.sub_id_main(i) = s.id;
      v.j_main(i) = static_cast<int>(s.age.size());
      for (int k = 1; k <= v.j_main(i); ++k) {
        const auto& x = s.x[static_cast<std::size_t>(k - 1)];
        v.age_main(i, k) = s.age[static_cast<std::size_t>(k - 1)];
        v.bc_main(i, k) = k == v.j_main(i) ? s.event : 0.0;
        v.period(i, k) = 1;
        for (int e = 1; e <= v.nex; ++e)
          v.zs_depmain(i, k, e) = x.at(static_cast<std::size_t>(e - 1));
        for (int c = 1; c <= v.ncovvm; ++c)
          v.covar_main(i, k, c) = x.at(static_cast<std::size_t>(v.nex + c - 1));
      }
      v.t_main(i) = v.age_main(i, v.j_main(i));
      v.del_main(i) = s.event;
      v.pd_main(i) = 1;
    }
    v.nmain_new = v.nmain;
  }

  // Orders the subjects, forms the tie groups (console captured) and loads the Cox input.
  void prepare(const cox_variant& var = abmon::profile().cox) {
    ConsoleCapture quiet;
    sort_main_simple(v, v.nmain, v.nage_main, var);
    sort_main(v, v.nmain, v.nage_main, var);
    load();
  }
  void load() {
    v.zs_common.copy_from(v.zs_depmain);
    v.covar_common.copy_from(v.covar_main);
  }

 private:
  static run_params params_of(const test_design& d, const std::vector<test_subject>& subjects) {
    int nrec = 0, most = 0;
    for (const auto& s : subjects) {
      nrec += static_cast<int>(s.age.size());
      most = std::max(most, static_cast<int>(s.age.size()));
    }
    run_params p;
    p.nmain = static_cast<int>(subjects.size());
    p.nval = d.nval;
    p.nageobs = d.nageobs > 0 ? d.nageobs : nrec + 1;
    p.nage_val = d.nage_val;
    p.nage_main = d.nage_main > 0 ? d.nage_main : most;
    p.nex = d.nex;
    p.mainobs = nrec;
    p.valobs = d.nval * d.nage_val;
    p.ncovm = d.ncovm;
    p.ncove = d.ncove;
    p.ncovem = d.ncovem;
    return p;
  }
};

// A coefficient vector of these values, named as the routine under test names its own.
inline Array<double, 1> vec(const std::vector<double>& x, const char* name = "beta") {
  Array<double, 1> a(name);
  a.allocate(static_cast<std::int64_t>(x.size()));
  for (std::size_t i = 0; i < x.size(); ++i) a(static_cast<int>(i) + 1) = x[i];
  return a;
}

// The three-subject example: A (ages 1, 2; exposures 1, 2; event at 2), B (age 1; exposure 0;
// event), C (ages 1, 2; exposures 1, 0; no event).
inline std::vector<test_subject> three_subjects() {
  return {{1, {1.0, 2.0}, {{1.0}, {2.0}}, 1.0},
          {2, {1.0}, {{0.0}}, 1.0},
          {3, {1.0, 2.0}, {{1.0}, {0.0}}, 0.0}};
}

// What a fit's warning of a column that does not vary says to do, after "...its coefficient", in a
// data model of zek_abmon's layout (cox_data, the reference fixture): for a covariate of both
// models (test_design::ncovm), which stays in the error model, and for an exposure.
inline constexpr const char* kLeaveCovariateOut =
    "; leave it out of the Cox model: remove its name from covnames, its line from xinitial, "
    "xlowbound and xupbound, and count it in ncove instead of ncovm in runparams, with its columns "
    "in the main-study and validation files placed last among the covariates of the error model "
    "alone (it stays in the error model)";
inline constexpr const char* kLeaveExposureOut =
    "; check its values, and where they are right, run the analysis without it (an exposure "
    "cannot leave the Cox model alone, for the error model calibrates it): lower nex in runparams "
    "by one and remove its line from exunit, expnames, xinitial, xlowbound and xupbound and its "
    "columns from the main-study and validation files";

// Random cohorts: integer and half-integer ages with ties of exit times, tied events, subjects
// with a gap in their records (no record at some failure time within their follow-up), duplicate
// ages within a subject, late entrants, fractional exposures and covariates.
inline std::vector<test_subject> random_cohort(std::mt19937_64& rng, int n, int nx) {
  auto u = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  std::vector<test_subject> s;
  for (int i = 1; i <= n; ++i) {
    test_subject t;
    t.id = 100 + i;
    double age = 50.0 + std::floor(u() * 8.0);  // late entrants up to 7 years after the first
    const int nr = 1 + static_cast<int>(u() * 6.0);
    for (int k = 0; k < nr; ++k) {
      if (k > 0) {
        const double w = u();
        age += w < 0.12 ? 0.0 : (w < 0.25 ? 2.0 : (w < 0.35 ? 0.5 : 1.0));  // duplicates, gaps
      }
      t.age.push_back(age);
      std::vector<double> x;
      for (int c = 0; c < nx; ++c)
        x.push_back(c % 2 == 0 ? std::ldexp(std::floor(u() * 4096.0) - 1024.0, -10) + u() * 1e-3
                               : (u() < 0.5 ? 1.0 : 0.0));
      t.x.push_back(x);
    }
    t.event = u() < 0.45 ? 1.0 : 0.0;
    s.push_back(t);
  }
  return s;
}

// Codes the last record of every event of the first tie group with two or more events (first
// exposure -100.0 in the Cox input): a failure time whose every event the programs that skip the
// code leave out. Returns the group, 0 when no group has two events.
inline int code_every_event_of_a_group(variable& v) {
  for (int g = 1; g <= v.ndist; ++g) {
    if (v.evcnt(g) < 2.0) continue;
    for (int j = v.ilow(g); j <= v.iup(g); ++j)
      if (v.del_main(j) == 1.0) v.zs_common(j, v.j_main(j), 1) = -100.0;
    return g;
  }
  return 0;
}

// The definitions, literally: relative risks of every record, then for each failure time a scan of
// every record of every subject; each column about its centre, the plain mean of its values over
// the records at failure times in (subject, record) order (or the centre given); the floor acts on
// the sums about the centre.
struct direct_cox {
  const variable& v;
  int nmax, m, nex, cov0;
  bool skip;
  std::vector<double> centre_;  // the centre, centre_[l - 1] of column l
  direct_cox(const variable& vv, int n, const cox_variant& var = abmon::profile().cox,
             const Array<double, 1>* centre = nullptr)
      : v(vv), nmax(n), nex(vv.nex), skip(var.skips_missing_code) {
    m = cox_dimension(vv, var);
    cov0 = var.covariates_from_first_column ? 0 : vv.ncove;
    centre_.assign(static_cast<std::size_t>(m), 0.0);
    if (centre) {
      for (int l = 1; l <= m; ++l) centre_[static_cast<std::size_t>(l - 1)] = (*centre)(l);
      return;
    }
    std::vector<double> sum(static_cast<std::size_t>(m), 0.0);
    double count = 0.0;
    for (int i = 1; i <= nmax; ++i)
      for (int k = 1; k <= v.j_main(i); ++k) {
        bool at = false;
        for (int t = 1; t <= v.nfa; ++t) at = at || v.age_main(i, k) == v.tf(t);
        if (!at || out(i, k)) continue;
        count = count + 1.0;
        for (int l = 1; l <= m; ++l) sum[static_cast<std::size_t>(l - 1)] += raw(i, k, l);
      }
    for (int l = 1; l <= m && count > 0.0; ++l)
      centre_[static_cast<std::size_t>(l - 1)] = sum[static_cast<std::size_t>(l - 1)] / count;
  }
  double raw(int i, int k, int l) const {
    return l <= nex ? v.zs_common(i, k, l) : v.covar_common(i, k, cov0 + l - nex);
  }
  double z(int i, int k, int l) const {
    return raw(i, k, l) - centre_[static_cast<std::size_t>(l - 1)];
  }
  bool out(int i, int k) const { return skip && v.zs_common(i, k, 1) == -100.0; }
  // A group's event count: its events less those whose last record is out (and with it the event).
  double events(int g) const {
    double n = v.evcnt(g);
    for (int j = v.ilow(g); j <= v.iup(g); ++j)
      if (v.del_main(j) == 1.0 && out(j, v.j_main(j))) n = n - 1.0;
    return n;
  }
  double rrf(const std::vector<double>& b, int i, int k) const {
    double eta = 0.0;
    for (int l = 1; l <= m; ++l) eta = eta + b[static_cast<std::size_t>(l - 1)] * z(i, k, l);
    return std::exp(eta);
  }
  int indk(int g) const {
    for (int t = 1; t <= v.nfa; ++t)
      if (v.tf(t) == v.t_main(v.ilow(g))) return t;
    return 0;
  }
  // The floor acts on the sums about the centre.
  static double fl(double x) { return x > 1.0e-8 ? x : 1.0e-8; }
  void sums(const std::vector<double>& b, std::vector<double>& s0,
            std::vector<std::vector<double>>& s1,
            std::vector<std::vector<std::vector<double>>>& s2) const {
    s0.assign(static_cast<std::size_t>(v.nfa + 1), 0.0);
    s1.assign(static_cast<std::size_t>(v.nfa + 1),
              std::vector<double>(static_cast<std::size_t>(m + 1), 0.0));
    s2.assign(static_cast<std::size_t>(v.nfa + 1),
              std::vector<std::vector<double>>(
                  static_cast<std::size_t>(m + 1),
                  std::vector<double>(static_cast<std::size_t>(m + 1), 0.0)));
    for (int t = 1; t <= v.nfa; ++t) {
      const auto T = static_cast<std::size_t>(t);
      for (int i = 1; i <= nmax; ++i)
        for (int k = 1; k <= v.j_main(i); ++k)
          if (!out(i, k) && v.age_main(i, k) == v.tf(t)) s0[T] += rrf(b, i, k);
      for (int l = 1; l <= m; ++l)
        for (int i = 1; i <= nmax; ++i)
          for (int k = 1; k <= v.j_main(i); ++k)
            if (!out(i, k) && v.age_main(i, k) == v.tf(t))
              s1[T][static_cast<std::size_t>(l)] += z(i, k, l) * rrf(b, i, k);
      for (int i = 1; i <= nmax; ++i)
        for (int k = 1; k <= v.j_main(i); ++k)
          if (!out(i, k) && v.age_main(i, k) == v.tf(t))
            for (int a = 1; a <= m; ++a)
              for (int c = 1; c <= m; ++c)
                s2[T][static_cast<std::size_t>(a)][static_cast<std::size_t>(c)] +=
                    z(i, k, a) * z(i, k, c) * rrf(b, i, k);
    }
  }

  double loglik(const std::vector<double>& b) const {
    std::vector<double> s0;
    std::vector<std::vector<double>> s1;
    std::vector<std::vector<std::vector<double>>> s2;
    sums(b, s0, s1, s2);
    double f = 0.0;
    for (int g = 1; g <= v.ndist; ++g) {
      if (events(g) == 0.0) continue;
      const int t = indk(g);
      for (int j = v.ilow(g); j <= v.iup(g); ++j)
        if (v.del_main(j) == 1.0 && !out(j, v.j_main(j)))
          for (int l = 1; l <= m; ++l)
            f = f + b[static_cast<std::size_t>(l - 1)] * z(j, v.j_main(j), l);
      f = f - events(g) * std::log(fl(s0[static_cast<std::size_t>(t)]));
    }
    return f;
  }

  std::vector<double> score(const std::vector<double>& b) const {
    std::vector<double> s0;
    std::vector<std::vector<double>> s1;
    std::vector<std::vector<std::vector<double>>> s2;
    sums(b, s0, s1, s2);
    std::vector<double> u(static_cast<std::size_t>(m), 0.0);
    for (int g = 1; g <= v.ndist; ++g) {
      if (events(g) == 0.0) continue;
      const auto t = static_cast<std::size_t>(indk(g));
      for (int j = v.ilow(g); j <= v.iup(g); ++j)
        if (v.del_main(j) == 1.0 && !out(j, v.j_main(j)))
          for (int l = 1; l <= m; ++l) u[static_cast<std::size_t>(l - 1)] += z(j, v.j_main(j), l);
      for (int l = 1; l <= m; ++l)
        u[static_cast<std::size_t>(l - 1)] =
            u[static_cast<std::size_t>(l - 1)] -
            events(g) * s1[t][static_cast<std::size_t>(l)] / fl(s0[t]);
    }
    return u;
  }

  std::vector<double> information(const std::vector<double>& b) const {  // column-major m x m
    std::vector<double> s0;
    std::vector<std::vector<double>> s1;
    std::vector<std::vector<std::vector<double>>> s2;
    sums(b, s0, s1, s2);
    std::vector<double> h(static_cast<std::size_t>(m * m), 0.0);
    for (int g = 1; g <= v.ndist; ++g) {
      if (events(g) == 0.0) continue;
      const auto t = static_cast<std::size_t>(indk(g));
      for (int a = 1; a <= m; ++a)
        for (int c = 1; c <= m; ++c) {
          auto& x = h[static_cast<std::size_t>((c - 1) * m + (a - 1))];
          const auto A = static_cast<std::size_t>(a), C = static_cast<std::size_t>(c);
          x = x + events(g) * s2[t][A][C] / fl(s0[t]) -
              events(g) * (s1[t][A] * s1[t][C] / fl(s0[t] * s0[t]));
        }
    }
    return h;
  }
};

}  // namespace zek::test
