/*
 * Evaluates the Cox log partial likelihood with its gradient, and in the second-order form its
 * mixed second derivatives too, along directions the caller supplies. Both forms fix the centre,
 * fill the relative risk exp(eta) and its derivatives for the records, sum them per failure time,
 * and then let each tie group that has events add its event terms and subtract its event count
 * times the log of its sum. The centre is shared state that must be set before a centred regressor
 * is read. Rounding is part of the result, so reordering additions or regrouping factors can
 * change it.
 */
#pragma once
// The derivative-propagating partial likelihood exactly as it is defined, statement by statement:
// first the relative risk of every record slot with its derivatives along every direction stored in
// per-record arrays, then each failure time's sums by a scan of every record of every subject, then
// the tie groups. Slow and memory-hungry (the mixed derivatives of every record); the streamed
// evaluation of cox/propagated_likelihood is held to it bit for bit. Every regressor is taken about
// its centre, the plain mean of the column over the records at failure times that are not skipped,
// in (subject, record) order; the floor acts on the sums about the centre.
#include <cmath>
#include <vector>

#include "data_model/variable.hpp"
#include "cox/cox_variant.hpp"
#include "cox/partial_likelihood.hpp"

namespace zek::test {

// Holds the study by reference, so the study must outlive it, while the regressor counts are
// copied once at construction.
struct literal_propagation {
  // Directions: seed[d - 1][m - 1] is component m of direction d.
  using seeds = std::vector<std::vector<double>>;

  const variable& v;
  int nex, ncox, cov0;
  bool skip;

  literal_propagation(const variable& vv, const cox_variant& var)
      : v(vv),
        nex(vv.nex),
        ncox(var.covariates_from_first_column ? vv.ncov : vv.ncovm),
        cov0(var.covariates_from_first_column ? 0 : vv.ncove),
        skip(var.skips_missing_code) {}

  // Regressors are numbered 1..m() with exposures first; coefficient vectors and seed rows follow
  // the same numbering.
  int m() const { return nex + ncox; }
  // Only the first exposure column is tested, by exact equality, and a hit drops the whole record
  // rather than one regressor.
  bool skipped(int i, int j) const { return skip && v.zs_common(i, j, 1) == -100.0; }
  // A group's event count: its events less those whose last record is skipped (with its event).
  double events(int g) const {
    // With evcnt 3 and one event whose last record is skipped this gives 2; at 0 the evaluations
    // pass over the group.
    double n = v.evcnt(g);
    for (int s = v.ilow(g); s <= v.iup(g); ++s)
      if (v.del_main(s) == 1.0 && skipped(s, v.j_main(s))) n = n - 1.0;
    return n;
  }
  // Regressor l of record (i, j) as it stands: the exposures, then the Cox covariates.
  double raw(int i, int j, int l) const {
    // With nex = 1 and cov0 = 2, regressor 2 reads covariate column 2 + 2 - 1 = 3.
    return l <= nex ? v.zs_common(i, j, l) : v.covar_common(i, j, cov0 + l - nex);
  }
  // The same about the centre of subjects 1..nmax (take_centre), or the centre given (about).
  mutable std::vector<double> centre_, given_;
  // Copies the first m() components, so the array must hold at least that many. The copy then
  // replaces the mean in later evaluations.
  void about(const Array<double, 1>& centre) {
    given_.clear();
    for (int l = 1; l <= m(); ++l) given_.push_back(centre(l));
  }
  // Shifting the regressors cancels in log L in exact arithmetic, as long as the floor is inactive
  // and events(g) matches the events summed: beta times the centre leaves both the event terms and
  // the log. It still changes rounding, and it changes the sum that the floor sees.
  void take_centre(int nmax) const {
    if (!given_.empty()) {
      centre_ = given_;
      return;
    }
    centre_.assign(static_cast<std::size_t>(m()), 0.0);
    double count = 0.0;
    for (int i = 1; i <= nmax; ++i)
      for (int j = 1; j <= v.j_main(i); ++j) {
        // A flag rather than a count, so a record enters the mean once however many failure times
        // equal its age.
        bool at_time = false;
        for (int k = 1; k <= v.nfa; ++k) at_time = at_time || v.age_main(i, j) == v.tf(k);
        if (!at_time || skipped(i, j)) continue;
        count = count + 1.0;
        for (int l = 1; l <= m(); ++l) centre_[static_cast<std::size_t>(l - 1)] += raw(i, j, l);
      }
    // With no record counted the division is skipped and the centre stays zero.
    for (int l = 1; l <= m() && count > 0.0; ++l) centre_[static_cast<std::size_t>(l - 1)] /= count;
  }
  double x(int i, int j, int l) const { return raw(i, j, l) - centre_[static_cast<std::size_t>(l - 1)]; }
  static double at(const std::vector<double>& a, int i) { return a[static_cast<std::size_t>(i - 1)]; }
  static double at(const seeds& s, int d, int l) {
    return s[static_cast<std::size_t>(d - 1)][static_cast<std::size_t>(l - 1)];
  }
  // Finds the failure time equal to the time of the group's first subject, the last one if several
  // match. Without a match it returns 0, an entry of the sums that is never filled, so the group
  // would see a sum of 0 and the floor.
  int indk(int g) const {
    int k0 = 0;
    for (int k = 1; k <= v.nfa; ++k)
      if (v.tf(k) == v.t_main(v.ilow(g))) k0 = k;
    return k0;
  }
  // The derivative of floored() with respect to its argument: 1 above the floor, 0 below it, and
  // the midpoint 0.5 exactly on it.
  static double weight(double s) { return s > 1.0e-8 ? 1.0 : (s < 1.0e-8 ? 0.0 : 0.5); }
  static double floored(double s) { return s > 1.0e-8 ? s : 1.0e-8; }

  // First order: log L in f, its derivatives along the g_p_ directions of g_betval in g.
  void first(int g_p_, int nmax, const std::vector<double>& betval, const seeds& g_betval,
             double& f, std::vector<double>& g) const {
    // Must come first, since x() subtracts whatever centre_ holds.
    take_centre(nmax);
    const int ns = v.nmain, nt = v.nage_main, nf = v.nfa;
    // Subjects vary fastest: with ns = 4, record (2, 3) lands in slot 2 * 4 + 1 = 9.
    auto slot = [&](int i, int j) { return static_cast<std::size_t>((j - 1) * ns + (i - 1)); };
    std::vector<double> rrf(static_cast<std::size_t>(ns * nt), 0.0);
    // Row 0 is unused so that directions count from 1; the output g counts from 0, hence the d - 1
    // below.
    std::vector<std::vector<double>> g_rrf(static_cast<std::size_t>(g_p_ + 1),
                                           std::vector<double>(rrf.size(), 0.0));
    std::vector<double> g_temp(static_cast<std::size_t>(g_p_ + 1), 0.0);
    for (int i = 1; i <= nmax; ++i)
      for (int j = 1; j <= v.j_main(i); ++j) {
        if (skipped(i, j)) continue;
        // One running sum over exposures and then covariates; adding two separate subtotals could
        // round differently.
        double eta = 0.0;
        for (int e = 1; e <= nex; ++e) eta = eta + at(betval, e) * x(i, j, e);
        for (int c = 1; c <= ncox; ++c)
          eta = eta + at(betval, nex + c) * x(i, j, nex + c);
        // eta is linear in the coefficients, so its derivative along direction d is the regressor
        // row times that seed. A unit seed on component 2 gives x(i, j, 2).
        for (int d = 1; d <= g_p_; ++d) {
          double gt = 0.0;
          for (int e = 1; e <= nex; ++e) gt = gt + x(i, j, e) * at(g_betval, d, e);
          for (int c = 1; c <= ncox; ++c)
            gt = gt + x(i, j, nex + c) * at(g_betval, d, nex + c);
          g_temp[static_cast<std::size_t>(d)] = gt;
        }
        rrf[slot(i, j)] = std::exp(eta);
        for (int d = 1; d <= g_p_; ++d)
          g_rrf[static_cast<std::size_t>(d)][slot(i, j)] =
              rrf[slot(i, j)] * g_temp[static_cast<std::size_t>(d)];
      }
    std::vector<double> s0(static_cast<std::size_t>(nf + 1), 0.0);
    std::vector<std::vector<double>> g_s0(static_cast<std::size_t>(g_p_ + 1),
                                          std::vector<double>(s0.size(), 0.0));
    // Adds in (subject, record) order, which fixes the rounding. A subject with two records at the
    // same failure time contributes twice.
    for (int k = 1; k <= nf; ++k) {
      const auto K = static_cast<std::size_t>(k);
      for (int i = 1; i <= nmax; ++i)
        for (int j = 1; j <= v.j_main(i); ++j)
          if (v.age_main(i, j) == v.tf(k) && !skipped(i, j)) {
            s0[K] = s0[K] + rrf[slot(i, j)];
            for (int d = 1; d <= g_p_; ++d)
              g_s0[static_cast<std::size_t>(d)][K] =
                  g_s0[static_cast<std::size_t>(d)][K] + g_rrf[static_cast<std::size_t>(d)][slot(i, j)];
          }
    }
    f = 0.0;
    g.assign(static_cast<std::size_t>(g_p_), 0.0);
    for (int gr = 1; gr <= v.ndist; ++gr) {
      if (events(gr) == 0.0) continue;
      const auto K = static_cast<std::size_t>(indk(gr));
      for (int s = v.ilow(gr); s <= v.iup(gr); ++s) {
        if (v.del_main(s) != 1.0) continue;
        const int J = v.j_main(s);
        if (skipped(s, J)) continue;
        // Event terms go straight into f, one regressor at a time, not through a subtotal per
        // event.
        for (int l = 1; l <= m(); ++l) f = f + at(betval, l) * x(s, J, l);
        for (int d = 1; d <= g_p_; ++d)
          for (int l = 1; l <= m(); ++l)
            g[static_cast<std::size_t>(d - 1)] =
                g[static_cast<std::size_t>(d - 1)] + x(s, J, l) * at(g_betval, d, l);
      }
      // Below the floor p is 0, so the group's log term becomes the constant -events * log(1e-8),
      // about 18.42 per event, and adds nothing to the gradient.
      const double w = floored(s0[K]), p = weight(s0[K]);
      std::vector<double> g_d1_w(static_cast<std::size_t>(g_p_ + 1), 0.0);
      for (int d = 1; d <= g_p_; ++d)
        g_d1_w[static_cast<std::size_t>(d)] = p * g_s0[static_cast<std::size_t>(d)][K];
      f = f - events(gr) * std::log(w);
      // With 2 events, w = 4, p = 1 and a derivative sum of 6, the gradient component changes by
      // (-2 / 4) * 6 = -3.
      for (int d = 1; d <= g_p_; ++d)
        g[static_cast<std::size_t>(d - 1)] =
            g[static_cast<std::size_t>(d - 1)] +
            (-events(gr) / w) * g_d1_w[static_cast<std::size_t>(d)];
    }
  }

  // Second order: log L, its derivatives along g_betval (g), and the derivatives of those along
  // g__betval (gg[b - 1][a - 1]).
  void second(int g__p_, int g_p_, int nmax, const std::vector<double>& betval,
              const seeds& g__betval, const seeds& g_betval, double& f, std::vector<double>& g,
              std::vector<std::vector<double>>& gg) const {
    take_centre(nmax);
    const int ns = v.nmain, nt = v.nage_main, nf = v.nfa;
    const auto nslot = static_cast<std::size_t>(ns * nt);
    auto slot = [&](int i, int j) { return static_cast<std::size_t>((j - 1) * ns + (i - 1)); };
    auto A = [](int a) { return static_cast<std::size_t>(a); };
    std::vector<double> rrf(nslot, 0.0);
    std::vector<std::vector<double>> g_rrf(A(g_p_ + 1), std::vector<double>(nslot, 0.0));
    std::vector<std::vector<double>> g__rrf(A(g__p_ + 1), std::vector<double>(nslot, 0.0));
    // Indexed by outer direction b, inner direction a, then slot; storage grows with the product
    // of both direction counts and the slots.
    std::vector<std::vector<std::vector<double>>> g_g_rrf(
        A(g__p_ + 1), std::vector<std::vector<double>>(A(g_p_ + 1), std::vector<double>(nslot, 0.0)));
    for (int i = 1; i <= nmax; ++i)
      for (int j = 1; j <= v.j_main(i); ++j) {
        if (skipped(i, j)) continue;
        double eta = 0.0;
        for (int l = 1; l <= m(); ++l) eta = eta + at(betval, l) * x(i, j, l);
        std::vector<double> g_temp(A(g_p_ + 1), 0.0), g__temp(A(g__p_ + 1), 0.0);
        for (int a = 1; a <= g_p_; ++a)
          for (int l = 1; l <= m(); ++l) g_temp[A(a)] = g_temp[A(a)] + at(g_betval, a, l) * x(i, j, l);
        for (int b = 1; b <= g__p_; ++b)
          for (int l = 1; l <= m(); ++l)
            g__temp[A(b)] = g__temp[A(b)] + at(g__betval, b, l) * x(i, j, l);
        const double r = std::exp(eta);
        rrf[slot(i, j)] = r;
        for (int a = 1; a <= g_p_; ++a) g_rrf[A(a)][slot(i, j)] = r * g_temp[A(a)];
        for (int b = 1; b <= g__p_; ++b) g__rrf[A(b)][slot(i, j)] = r * g__temp[A(b)];
        // Because eta has no second derivative in the coefficients, the mixed derivative of
        // exp(eta) is just r times both first derivatives. The brackets fix which product is
        // rounded first.
        for (int b = 1; b <= g__p_; ++b)
          for (int a = 1; a <= g_p_; ++a)
            g_g_rrf[A(b)][A(a)][slot(i, j)] = g_temp[A(a)] * (r * g__temp[A(b)]);
      }
    std::vector<double> s0(A(nf + 1), 0.0);
    // Copies s0 for its size and its zeros, so this has to stay ahead of the summing loop.
    std::vector<std::vector<double>> g_s0(A(g_p_ + 1), s0), g__s0(A(g__p_ + 1), s0);
    std::vector<std::vector<std::vector<double>>> g_g_s0(
        A(g__p_ + 1), std::vector<std::vector<double>>(A(g_p_ + 1), s0));
    for (int k = 1; k <= nf; ++k)
      for (int i = 1; i <= nmax; ++i)
        for (int j = 1; j <= v.j_main(i); ++j)
          if (v.age_main(i, j) == v.tf(k) && !skipped(i, j)) {
            s0[A(k)] = s0[A(k)] + rrf[slot(i, j)];
            for (int a = 1; a <= g_p_; ++a) g_s0[A(a)][A(k)] = g_s0[A(a)][A(k)] + g_rrf[A(a)][slot(i, j)];
            for (int b = 1; b <= g__p_; ++b)
              g__s0[A(b)][A(k)] = g__s0[A(b)][A(k)] + g__rrf[A(b)][slot(i, j)];
            for (int b = 1; b <= g__p_; ++b)
              for (int a = 1; a <= g_p_; ++a)
                g_g_s0[A(b)][A(a)][A(k)] = g_g_s0[A(b)][A(a)][A(k)] + g_g_rrf[A(b)][A(a)][slot(i, j)];
          }
    f = 0.0;
    g.assign(A(g_p_), 0.0);
    // Earlier contents of the outputs are discarded, so the caller need not size or clear them.
    gg.assign(A(g__p_), std::vector<double>(A(g_p_), 0.0));
    for (int gr = 1; gr <= v.ndist; ++gr) {
      if (events(gr) == 0.0) continue;
      const auto K = A(indk(gr));
      for (int s = v.ilow(gr); s <= v.iup(gr); ++s) {
        if (v.del_main(s) != 1.0) continue;
        const int J = v.j_main(s);
        if (skipped(s, J)) continue;
        // Although f and g share this loop, each still accumulates in ascending l, as in first().
        for (int l = 1; l <= m(); ++l) {
          f = f + at(betval, l) * x(s, J, l);
          for (int a = 1; a <= g_p_; ++a) g[A(a - 1)] = g[A(a - 1)] + at(g_betval, a, l) * x(s, J, l);
        }
      }
      const double S = s0[K];
      const double w = floored(S), p = weight(S);
      const double E = events(gr);
      // Multiplies by the reciprocal where first() divides by w directly, so the two gradients can
      // differ in the last bit.
      const double C = -E * (1.0 / w);
      for (int b = 1; b <= g__p_; ++b) {
        const double wb = p * g__s0[A(b)][K];
        // The derivative of C along b, equal to E * wb / w^2. With E = 1, w = 2 and wa = wb = wba
        // = 1, C is -0.5 and Cb is 0.25, so gg changes by -0.5 + 0.25 = -0.25, minus the variance
        // over the risk set.
        const double Cb = -E * ((-(1.0 / w) / w) * wb);
        for (int a = 1; a <= g_p_; ++a) {
          const double wa = p * g_s0[A(a)][K];
          const double wba = p * g_g_s0[A(b)][A(a)][K];
          gg[A(b - 1)][A(a - 1)] = gg[A(b - 1)][A(a - 1)] + C * wba + wa * Cb;
        }
      }
      for (int a = 1; a <= g_p_; ++a) g[A(a - 1)] = g[A(a - 1)] + C * (p * g_s0[A(a)][K]);
      f = f - E * std::log(w);
    }
  }
};

}  // namespace zek::test
