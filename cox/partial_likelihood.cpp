#include "cox/partial_likelihood.hpp"

#include <cmath>
#include <string>

#include "analysis/writer.hpp"

namespace zek {

namespace {

// max(x, floor) as the floors are defined: x when x > floor, else the floor.
double floored(double x) { return x > kRiskSumFloor ? x : kRiskSumFloor; }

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

std::string str(double x) { return format_real(x); }

}  // namespace

int cox_dimension(const variable& v, const cox_variant& var) {
  return v.nex + (var.covariates_from_first_column ? v.ncov : v.ncovm);
}

int cox_subjects(const variable& v, const cox_variant& var) {
  return var.subjects_after_filter ? v.nmain_new : v.nmain;
}

risk_sets::risk_sets(const variable& v, int nmax, int ntm, const cox_variant& var) {
  nex_ = v.nex;
  const int ncox = var.covariates_from_first_column ? v.ncov : v.ncovm;
  const int cov0 = var.covariates_from_first_column ? 0 : v.ncove;  // column of covariate m is cov0+m
  m_ = nex_ + ncox;
  nfa_ = v.nfa;
  if (nmax < 0) nmax = 0;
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

  auto coded = [&](int i, int k) {
    return var.skips_missing_code && v.zs_common(i, k, 1) == kMissingExposureCode;
  };
  auto covariate = [&](int i, int k, int l) {
    return l <= nex_ ? v.zs_common(i, k, l) : v.covar_common(i, k, cov0 + (l - nex_));
  };

  // Records at failure times, in (subject, record) order.
  for (int pass = 0; pass < 2; ++pass) {
    int r = 0;
    for (int i = 1; i <= nmax; ++i) {
      const int nk = v.j_main(i);
      if (nk > ntm)
        fail("subject " + std::to_string(i) + " has " + std::to_string(nk) +
             " records, more than the record capacity " + std::to_string(ntm));
      for (int k = 1; k <= nk; ++k) {
        const int t = failure_time_index(v.tf, nfa_, v.age_main(i, k));
        if (t == 0 || coded(i, k)) continue;
        ++r;
        if (pass == 1) {
          rec_time_(r) = t;
          rec_subject_(r) = i;
          rec_record_(r) = k;
          for (int l = 1; l <= m_; ++l) rec_z_(l, r) = covariate(i, k, l);
        }
      }
    }
    if (pass == 0) {
      nrec_ = r;
      rec_time_.allocate(std::int64_t{r});
      rec_subject_.allocate(std::int64_t{r});
      rec_record_.allocate(std::int64_t{r});
      rec_z_.allocate(std::int64_t{m_}, std::int64_t{r});
    }
  }

  // Tie groups with events, their failure times and their events.
  int ng = 0, nev = 0;
  for (int g = 1; g <= v.ndist; ++g) {
    if (v.evcnt(g) == 0.0) continue;
    ++ng;
    for (int j = v.ilow(g); j <= v.iup(g); ++j)
      if (v.del_main(j) == 1.0 && !coded(j, v.j_main(j))) ++nev;
  }
  ngroups_ = ng;
  grp_time_.allocate(std::int64_t{ng});
  grp_evcnt_.allocate(std::int64_t{ng});
  grp_first_.allocate(std::int64_t{ng} + 1);
  ev_z_.allocate(std::int64_t{m_}, std::int64_t{nev});
  ev_subject_.allocate(std::int64_t{nev});
  skips_coded_ = var.skips_missing_code;
  int q = 0, e = 0;
  for (int g = 1; g <= v.ndist; ++g) {
    if (v.evcnt(g) == 0.0) continue;
    ++q;
    const double exit = v.t_main(v.ilow(g));
    const int t = failure_time_index(v.tf, nfa_, exit);
    if (t == 0)
      fail("tie group " + std::to_string(g) + " (exit time " + str(exit) + ") has " +
           str(v.evcnt(g)) +
           " events but no failure time equals its exit time; the tie groups and failure times "
           "were not formed over these subjects");
    grp_time_(q) = t;
    grp_evcnt_(q) = v.evcnt(g);
    grp_first_(q) = e + 1;
    for (int j = v.ilow(g); j <= v.iup(g); ++j) {
      if (v.del_main(j) != 1.0 || coded(j, v.j_main(j))) continue;
      ++e;
      ev_subject_(e) = j;
      for (int l = 1; l <= m_; ++l) ev_z_(l, e) = covariate(j, v.j_main(j), l);
    }
  }
  grp_first_(ng + 1) = e + 1;
}

void risk_sets::reload_exposures(const variable& v) {
  if (skips_coded_)
    fail("risk sets: exposures that may carry the missing code need the risk sets built anew");
  for (int r = 1; r <= nrec_; ++r) {
    const int i = rec_subject_(r), k = rec_record_(r);
    for (int l = 1; l <= nex_; ++l) rec_z_(l, r) = v.zs_common(i, k, l);
  }
  for (int e = 1; e <= ev_subject_.extent(); ++e) {
    const int j = ev_subject_(e);
    for (int l = 1; l <= nex_; ++l) ev_z_(l, e) = v.zs_common(j, v.j_main(j), l);
  }
}

void risk_sets::require_length(int nd, const View<double, 1>& beta, const char* what) const {
  if (nd < m_ || beta.size() < m_)
    fail(std::string(what) + ": " + std::to_string(nd) +
         " coefficients given, the model has " + std::to_string(m_));
}

void risk_sets::relative_risks(const View<double, 1>& beta, Array<double, 1>& rrf) const {
  rrf.allocate(std::int64_t{nrec_});
  for (int r = 1; r <= nrec_; ++r) {
    double eta = 0.0;
    for (int l = 1; l <= m_; ++l) eta = eta + beta(l) * rec_z_(l, r);
    const double rr = std::exp(eta);
    if (!std::isfinite(rr))
      throw cox_overflow("relative risk exp(" + str(eta) + ") is not a finite number at record " +
           std::to_string(rec_record_(r)) + " of main-study subject " +
           std::to_string(rec_subject_(r)) + " (coefficients too large for the exposures)");
    rrf(r) = rr;
  }
}

void risk_sets::risk_sums(const Array<double, 1>& rrf, Array<double, 1>& s0) const {
  s0.allocate(std::int64_t{nfa_});
  for (int r = 1; r <= nrec_; ++r) {
    const int t = rec_time_(r);
    s0(t) = s0(t) + rrf(r);
  }
}

void risk_sets::moment_sums(const Array<double, 1>& rrf, Array<double, 2>& s1,
                            Array<double, 3>& s2) const {
  s1.allocate(std::int64_t{m_}, std::int64_t{nfa_});
  s2.allocate(std::int64_t{m_}, std::int64_t{m_}, std::int64_t{nfa_});
  for (int r = 1; r <= nrec_; ++r) {
    const int t = rec_time_(r);
    const double rr = rrf(r);
    for (int l = 1; l <= m_; ++l) s1(l, t) = s1(l, t) + rec_z_(l, r) * rr;
    for (int b = 1; b <= m_; ++b) {
      const double zb = rec_z_(b, r);
      for (int a = 1; a <= m_; ++a) s2(a, b, t) = s2(a, b, t) + rec_z_(a, r) * zb * rr;
    }
  }
}

double risk_sets::log_likelihood(int nd, const View<double, 1>& beta) const {
  require_length(nd, beta, "partial likelihood");
  Array<double, 1> rrf("rrf"), s0("s0");
  relative_risks(beta, rrf);
  risk_sums(rrf, s0);
  double f = 0.0;
  for (int q = 1; q <= ngroups_; ++q) {
    for (int e = grp_first_(q); e < grp_first_(q + 1); ++e)
      for (int l = 1; l <= m_; ++l) f = f + beta(l) * ev_z_(l, e);
    f = f - grp_evcnt_(q) * std::log(floored(s0(grp_time_(q))));
  }
  if (!std::isfinite(f)) throw cox_overflow("the log partial likelihood is not a finite number");
  return f;
}

void risk_sets::score(int nd, const View<double, 1>& beta, const View<double, 1>& u) const {
  require_length(nd, beta, "score");
  Array<double, 1> rrf("rrf"), s0("s0");
  Array<double, 2> s1("s1");
  relative_risks(beta, rrf);
  risk_sums(rrf, s0);
  s1.allocate(std::int64_t{m_}, std::int64_t{nfa_});
  for (int r = 1; r <= nrec_; ++r) {
    const int t = rec_time_(r);
    const double rr = rrf(r);
    for (int l = 1; l <= m_; ++l) s1(l, t) = s1(l, t) + rec_z_(l, r) * rr;
  }
  for (int l = 1; l <= nd; ++l) u(l) = 0.0;
  for (int q = 1; q <= ngroups_; ++q) {
    for (int e = grp_first_(q); e < grp_first_(q + 1); ++e)
      for (int l = 1; l <= m_; ++l) u(l) = u(l) + ev_z_(l, e);
    const int t = grp_time_(q);
    const double ev = grp_evcnt_(q);
    const double den = floored(s0(t));
    for (int l = 1; l <= nd; ++l) {
      const double s = l <= m_ ? s1(l, t) : 0.0;
      u(l) = u(l) - ev * s / den;
    }
  }
  for (int l = 1; l <= nd; ++l)
    if (!std::isfinite(u(l))) throw cox_overflow("the score of the partial likelihood is not a finite number");
}

void risk_sets::information(int nd, const View<double, 1>& beta, const View<double, 2>& info) const {
  require_length(nd, beta, "information matrix");
  if (nd != m_)
    fail("information matrix of " + std::to_string(nd) + " coefficients asked for a model of " +
         std::to_string(m_));
  Array<double, 1> rrf("rrf"), s0("s0");
  Array<double, 2> s1("s1");
  Array<double, 3> s2("s2");
  relative_risks(beta, rrf);
  risk_sums(rrf, s0);
  moment_sums(rrf, s1, s2);
  for (int b = 1; b <= nd; ++b)
    for (int a = 1; a <= nd; ++a) info(a, b) = 0.0;
  for (int q = 1; q <= ngroups_; ++q) {
    const int t = grp_time_(q);
    const double ev = grp_evcnt_(q);
    const double den = floored(s0(t));
    const double den2 = floored(s0(t) * s0(t));
    for (int b = 1; b <= nd; ++b)
      for (int a = 1; a <= nd; ++a)
        info(a, b) = info(a, b) + ev * s2(a, b, t) / den - ev * (s1(a, t) * s1(b, t) / den2);
  }
  for (int b = 1; b <= nd; ++b)
    for (int a = 1; a <= nd; ++a)
      if (!std::isfinite(info(a, b))) throw cox_overflow("the information matrix is not finite");
}

void risk_sets::information_magnitude(int nd, const View<double, 1>& beta,
                                      const View<double, 2>& mag) const {
  require_length(nd, beta, "information matrix");
  if (nd != m_) fail("information matrix: " + std::to_string(nd) + " coefficients, model of " +
                     std::to_string(m_));
  Array<double, 1> rrf("rrf"), s0("s0");
  Array<double, 2> s1("s1");
  Array<double, 3> s2("s2");
  relative_risks(beta, rrf);
  risk_sums(rrf, s0);
  moment_sums(rrf, s1, s2);
  for (int b = 1; b <= nd; ++b)
    for (int a = 1; a <= nd; ++a) mag(a, b) = 0.0;
  for (int q = 1; q <= ngroups_; ++q) {
    const int t = grp_time_(q);
    const double ev = std::fabs(grp_evcnt_(q));
    const double den = floored(s0(t));
    const double den2 = floored(s0(t) * s0(t));
    for (int b = 1; b <= nd; ++b)
      for (int a = 1; a <= nd; ++a)
        mag(a, b) = mag(a, b) + ev * std::fabs(s2(a, b, t)) / den +
                    ev * std::fabs(s1(a, t) * s1(b, t)) / den2;
  }
}

void zek_cum_cox(const variable& v, int nmax, int ntm, int nd, const View<double, 1>& betval,
                 double& fcn_ran, const cox_variant& var) {
  fcn_ran = risk_sets(v, nmax, ntm, var).log_likelihood(nd, betval);
}

void g_zek_cum_cox(const variable& v, int nmax, int ntm, int nd, const View<double, 1>& betval,
                   const View<double, 1>& fcn_ran, const cox_variant& var) {
  risk_sets(v, nmax, ntm, var).score(nd, betval, fcn_ran);
}

void g_g_zek_cum_cox(const variable& v, int nmax, int ntm, int nd, const View<double, 1>& betval,
                     const View<double, 2>& fcn_ran, const cox_variant& var) {
  risk_sets(v, nmax, ntm, var).information(nd, betval, fcn_ran);
}

void zekcox_likelihood(const variable& v, int nd, const View<double, 1>& betval, double& fcn_ran,
                       const cox_variant& var, const risk_sets* rs) {
  if (rs) {
    fcn_ran = rs->log_likelihood(nd, betval);
  } else {
    zek_cum_cox(v, cox_subjects(v, var), v.nage_main, nd, betval, fcn_ran, var);
  }
  fcn_ran = -fcn_ran;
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

void zekgradient_cox(const variable& v, int nd, const View<double, 1>& betval,
                     const View<double, 1>& g_fval, const cox_variant& var, const risk_sets* rs) {
  if (rs) {
    rs->score(nd, betval, g_fval);
  } else {
    g_zek_cum_cox(v, cox_subjects(v, var), v.nage_main, nd, betval, g_fval, var);
  }
  for (int l = 1; l <= nd; ++l) g_fval(l) = -g_fval(l);
  if (!var.derivative_echo) return;
  FreeLine line;
  line << "Gradient=";
  for (int l = 1; l <= nd; ++l) line << g_fval(l);
  say(line);
}

void zekhessian_cox(const variable& v, int nd, const View<double, 1>& betval,
                    const View<double, 2>& hess_fval, int ldh, const cox_variant& var,
                    const risk_sets* rs) {
  if (ldh != nd || hess_fval.extent(0) < nd || hess_fval.extent(1) < nd)
    fail("information matrix: leading dimension " + std::to_string(ldh) +
         " or the matrix does not match the " + std::to_string(nd) + " coefficients");
  if (rs) {
    rs->information(nd, betval, hess_fval);
  } else {
    g_g_zek_cum_cox(v, cox_subjects(v, var), v.nage_main, nd, betval, hess_fval, var);
  }
  if (!var.derivative_echo) return;
  FreeLine line;
  line << "hessian=";
  for (int b = 1; b <= nd; ++b)
    for (int a = 1; a <= ldh; ++a) line << hess_fval(a, b);
  say(line);
}

}  // namespace zek
