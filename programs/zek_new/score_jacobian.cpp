/*
 * Computes the partial score of a risk-set group and, in the same pass, its exact derivatives
 * along given directions of that group's calibration coefficients. zekscore_para walks the groups,
 * seeds the directions and stacks what g_scorezekpara returns into one matrix. Within a call the
 * coefficients are unpacked and transposed and a column centre is fixed; then a failure time in
 * the window gathers its risk sums before its cases and quotient enter the score. Values and their
 * g_ counterparts advance side by side, the latter in a workspace that calls reuse, so two calls
 * must not share one at the same time.
 */
#include "programs/zek_new/score_jacobian.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "data_model/error.hpp"
#include "data_model/writer.hpp"
#include "cox/column_centre.hpp"
#include "cox/failure_time_index.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_new/derivative_matrices.hpp"
#include "programs/zek_new/failure_time_calibration.hpp"

namespace zek::new_ {

// Compares nd and nex as well as the coefficient count, since different shapes can share a count:
// nex = 1 with ncov = 4 and nex = 2 with ncov = 0 both give 6. If nothing changed the arrays keep
// their old contents, so the caller must clear what it accumulates.
void jacobian_workspace::size_for(const variable& v, int g_pmax) {
  const int nd = v.nex + v.ncov;
  if (g_pmax != g_pmax_ || nd != nd_ || v.nex != nex_) {
    g_a.allocate(g_pmax, nd + 1, v.nex);
    g_atran.allocate(g_pmax, v.nex, nd + 1);
    g_s0.allocate(g_pmax);
    g_s0a.allocate(g_pmax);
    g_s1.allocate(g_pmax, nd);
    g_temp1.allocate(g_pmax, v.nex, 1);
    g_temp2.allocate(g_pmax);
    g_pmax_ = g_pmax;
    nd_ = nd;
    nex_ = v.nex;
  }
}

namespace {

// Least denominator for S1 / S0. The derivative's weight compares with the same constant, so value
// and derivative switch at one point.
constexpr double kDidl = kRiskSumFloor;

// The views may be larger than needed, not smaller: nex = 2 and ncov = 1 need 8 coefficients and 3
// score components. The derivative views are checked only when there are directions to carry.
void require_arguments(const variable& v, int g_p_, int kk, int g_pmax_, const View<double, 1>& aa,
                       const View<double, 2>& g_aa, const View<double, 1>& fval,
                       const View<double, 2>& g_fval, const View<double, 1>& bval) {
  const int nd = v.nex + v.ncov;
  if (kk < 1 || kk > v.ngrp)
    fail("score Jacobian: group " + std::to_string(kk) + " of " + std::to_string(v.ngrp));
  const bool fits = aa.size() >= g_pmax_ && fval.size() >= nd && bval.size() >= nd &&
                    (g_p_ <= 0 || (g_aa.extent(0) >= g_p_ && g_aa.extent(1) >= g_pmax_ &&
                                   g_fval.extent(0) >= g_p_ && g_fval.extent(1) >= nd));
  if (!fits)
    fail("score Jacobian: the arguments cannot hold " + std::to_string(g_pmax_) +
         " coefficients, " + std::to_string(nd) + " score components and " + std::to_string(g_p_) +
         " directions");
}

}  // namespace

void g_scorezekpara(const variable& v, jacobian_workspace& ws, int g_p_, int kk,
                    const View<double, 1>& aa, const View<double, 2>& g_aa,
                    const View<double, 1>& fval, const View<double, 2>& g_fval,
                    const View<double, 1>& bval) {
  const int nex = v.nex, nd = v.nex + v.ncov, g_pmax_ = nex * (nd + 1);
  ws.size_for(v, g_pmax_);
  if (g_p_ > g_pmax_)
    fail("Parameter g_p_ is greater than g_pmax_ (g_scorezekpara carries " + std::to_string(g_p_) +
         " directions, at most " + std::to_string(g_pmax_) + ")");
  require_arguments(v, g_p_, kk, g_pmax_, aa, g_aa, fval, g_fval, bval);
  require_ascending_failure_times(v, "score Jacobian");
  // A count of zero or less gives the score alone.
  const int np = std::max(g_p_, 0);

  Array<double, 2> a("a"), atran("atran"), temp("temp"), temp1("temp1");
  a.allocate(nd + 1, nex);
  atran.allocate(nex, nd + 1);
  temp.allocate(nd + 1, 1);
  temp1.allocate(nex, 1);
  Array<double, 1> s1("s1");
  s1.allocate(nd);

  for (int c = 1; c <= nd; ++c) {
    fval(c) = 0.0;
    for (int k = 1; k <= np; ++k) g_fval(k, c) = 0.0;
  }
  // Exposures run fastest in aa: with nex = 2, row l = 3 and exposure e = 1 sit at place 5.
  for (int l = 1; l <= nd + 1; ++l)
    for (int e = 1; e <= nex; ++e) {
      a(l, e) = aa((l - 1) * nex + e);
      for (int k = 1; k <= np; ++k) ws.g_a(k, l, e) = g_aa(k, (l - 1) * nex + e);
    }
  g_matrixtranspose1(v, np, nd + 1, nex, a.view(), ws.g_a.view(), atran.view(), ws.g_atran.view());

  // The design vector of record j of subject i, and its calibrated exposures with their
  // derivatives.
  auto calibrate = [&](int i, int j) {
    // The leading 1 meets the intercept in row 1 of a. The design is data, so derivatives enter
    // the product through the coefficients alone.
    temp(1, 1) = 1.0;
    for (int e = 1; e <= nex; ++e) temp(1 + e, 1) = v.zs_depmain(i, j, e);
    for (int c = 1; c <= v.ncov; ++c) temp(nex + 1 + c, 1) = v.covar_main(i, j, c);
    g_matrixprod1(v, np, nex, nd + 1, atran.view(), ws.g_atran.view(), nd + 1, 1, temp.view(), nex,
                  1, temp1.view(), ws.g_temp1.view());
  };

  // The record of subject i at risk at failure time k: its first record at tf(k), unless the
  // calibration leaves it without a value (a coded surrogate); 0 for none.
  const auto at_risk = [&](int k, int i) {
    int j = 0;
    for (int r = 1; r <= v.j_main(i) && j == 0; ++r)
      if (v.age_main(i, r) == v.tf(k)) j = r;
    // A first record without a value leaves the subject out; a later record at the same age is not
    // tried.
    return j != 0 && calibrated_at(v, k, i, j) ? j : 0;
  };
  // Both ends are included, so a failure time on a bound shared by two windows counts in both
  // groups.
  const auto in_group = [&](int k) { return v.tf(k) >= v.age_low(kk) && v.tf(k) <= v.age_up(kk); };
  // The Cox columns are taken about a centre: the covariates' means over the group's records at
  // risk, and the calibrated exposures' as the calibration maps the means of the surrogates and
  // covariates. A constant, with no derivative in the calibration coefficients: the score does not
  // depend on it, and neither do its derivatives.
  const Array<double, 1> design_centre = column_centre(nd, [&](auto&& f) {
    // Visits the same records as the risk sums below, so a subject enters the mean once for each
    // failure time of the group where it is at risk.
    for (int k = 1; k <= v.nfa; ++k) {
      if (!in_group(k)) continue;
      for (int i = v.ry_main(k); i <= v.nmain; ++i)
        if (const int j = at_risk(k, i); j != 0)
          f([&](int c) { return c <= nex ? v.zs_depmain(i, j, c) : v.covar_main(i, j, c - nex); });
    }
  });
  Array<double, 1> centre("column_centre");
  centre.allocate(nd);
  // The prediction is linear, so mapping the mean design gives the mean prediction: intercept 1,
  // slope 2 and mean 3 give a centre of 7.
  for (int e = 1; e <= nex; ++e) {
    double c = a(1, e);
    for (int l = 1; l <= nd; ++l) c = c + a(l + 1, e) * design_centre(l);
    centre(e) = c;
  }
  for (int c = 1; c <= v.ncov; ++c) centre(nex + c) = design_centre(nex + c);

  for (int k = 1; k <= v.nfa; ++k) {
    double s0 = 0.0;
    for (int q = 1; q <= np; ++q) ws.g_s0(q) = 0.0;
    for (int c = 1; c <= nd; ++c) {
      s1(c) = 0.0;
      for (int q = 1; q <= np; ++q) ws.g_s1(q, c) = 0.0;
    }
    if (!in_group(k)) continue;

    // Risk sums: each subject at risk through its first record at tf(k), unless the calibration
    // leaves that record without a value (a coded surrogate).
    for (int i = v.ry_main(k); i <= v.nmain; ++i) {
      const int j = at_risk(k, i);
      if (j == 0) continue;
      calibrate(i, j);
      // Centred in place; ws.g_temp1 stays as it is because the centre is held constant.
      for (int e = 1; e <= nex; ++e) temp1(e, 1) = temp1(e, 1) - centre(e);
      double temp2 = 0.0;
      for (int e = 1; e <= nex; ++e) temp2 = temp2 + bval(e) * temp1(e, 1);
      for (int c = 1; c <= v.ncov; ++c)
        temp2 = temp2 + bval(nex + c) * (v.covar_main(i, j, c) - centre(nex + c));
      for (int q = 1; q <= np; ++q) {
        ws.g_temp2(q) = 0.0;
        for (int e = 1; e <= nex; ++e)
          ws.g_temp2(q) = ws.g_temp2(q) + bval(e) * ws.g_temp1(q, e, 1);
      }
      const double r = std::exp(temp2);
      // exp overflows a double once eta passes about 709.8, and an infinite risk would spoil the
      // sums of the whole risk set. An underflow to 0 passes.
      if (!std::isfinite(r))
        fail("score Jacobian: relative risk exp(" + format_real(temp2) +
             ") is not a finite number at record " + std::to_string(j) + " (age " +
             format_real(v.age_main(i, j)) + ") of main-study subject " +
             std::to_string(v.sub_id_main(i)));
      s0 = s0 + r;
      for (int q = 1; q <= np; ++q) ws.g_s0(q) = ws.g_s0(q) + r * ws.g_temp2(q);
      for (int e = 1; e <= nex; ++e) {
        s1(e) = s1(e) + temp1(e, 1) * r;
        // Product rule for Z r: with Z = 2, r = 3, eta' = 0.5 and Z' = 1 the record adds 3 + 3 =
        // 6.
        for (int q = 1; q <= np; ++q)
          ws.g_s1(q, e) =
              ws.g_s1(q, e) + (temp1(e, 1) * r * ws.g_temp2(q) + r * ws.g_temp1(q, e, 1));
      }
      for (int c = 1; c <= v.ncov; ++c) {
        const double x = v.covar_main(i, j, c) - centre(nex + c);
        s1(nex + c) = s1(nex + c) + x * r;
        for (int q = 1; q <= np; ++q)
          ws.g_s1(q, nex + c) = ws.g_s1(q, nex + c) + x * r * ws.g_temp2(q);
      }
    }

    // Cases: every calibrated record of a case at tf(k); a case whose last record the calibration
    // leaves without a value is no event of the corrected fit and does not count.
    int cnttmp = 0;
    // If the first index is 0, the test i >= 1 ends the loop at once and the failure time has no
    // cases.
    for (int i = v.fsub(k, 1); i >= 1 && i <= v.fsub(k, 2); ++i) {
      if (v.del_main(i) != 1.0 || !calibrated_at(v, k, i, v.j_main(i))) continue;
      ++cnttmp;
      for (int j = 1; j <= v.j_main(i); ++j) {
        if (v.age_main(i, j) != v.tf(k) || !calibrated_at(v, k, i, j)) continue;
        // Computed afresh, since temp1 still holds the centred exposures of the last subject at
        // risk.
        calibrate(i, j);
        for (int e = 1; e <= nex; ++e) {
          fval(e) = fval(e) + (temp1(e, 1) - centre(e));
          for (int q = 1; q <= np; ++q) g_fval(q, e) = g_fval(q, e) + ws.g_temp1(q, e, 1);
        }
        for (int c = 1; c <= v.ncov; ++c)
          fval(nex + c) = fval(nex + c) + (v.covar_main(i, j, c) - centre(nex + c));
      }
    }

    // The floor of the sum about the centre, with the weight 1, 0 or one half of the sum's
    // derivative.
    const double s0a = s0 > kDidl ? s0 : kDidl;
    const double w = s0 > kDidl ? 1.0 : (s0 < kDidl ? 0.0 : 0.5);
    for (int q = 1; q <= np; ++q) ws.g_s0a(q) = w * ws.g_s0(q);
    const double cases = cnttmp;
    // Quotient rule on minus cases s1 / s0a: with cases = 2, s1 = 6, s0a = 4, s0' = 1 and s1' = 2,
    // the score falls by 3 and its derivative changes by 0.75 - 1 = -0.25.
    for (int c = 1; c <= nd; ++c) {
      fval(c) = fval(c) - cases * s1(c) / s0a;
      for (int q = 1; q <= np; ++q)
        g_fval(q, c) = g_fval(q, c) + ((cases * s1(c) / (s0a * s0a)) * ws.g_s0a(q) -
                                       (cases / s0a) * ws.g_s1(q, c));
    }
  }
  const auto require_finite = [&](double x, const char* what) {
    if (!std::isfinite(x))
      checked(x, (std::string(what) + " of risk-set group " + std::to_string(kk) +
                  " (failure times " + format_real(v.age_low(kk)) + " to " +
                  format_real(v.age_up(kk)) + ")")
                     .c_str());
  };
  for (int c = 1; c <= nd; ++c) {
    require_finite(fval(c), "the partial score");
    for (int q = 1; q <= np; ++q) require_finite(g_fval(q, c), "the derivative of the partial score");
  }
}

// Here nd counts groups, not score components as in the functions above; 0 gives a matrix without
// rows.
Array<double, 2> zekscore_para(const variable& v, jacobian_workspace& ws, int nd,
                               const View<double, 1>& bval) {
  if (nd < 0 || nd > v.ngrp)
    fail("score Jacobian: " + std::to_string(nd) + " groups asked of " + std::to_string(v.ngrp));
  const int nex = v.nex, ncomp = v.nex + v.ncov;
  const int npa = nex * (nex + v.ncov + 1);
  Array<double, 1> aa("aa"), fval("fval");
  aa.allocate(npa);
  fval.allocate(ncomp);
  Array<double, 2> g_aa("g_aa"), g_ftemp("g_ftemp");
  g_aa.allocate(npa, npa);
  g_ftemp.allocate(npa, ncomp);
  // Direction d moves coefficient d alone, so row d of g_ftemp is the derivative in that
  // coefficient. These npa directions are exactly the most that g_scorezekpara accepts.
  for (int d = 1; d <= npa; ++d) g_aa(d, d) = 1.0;
  Array<double, 2> g_fval("g_fval");
  g_fval.allocate(std::int64_t{npa} * nd, ncomp);
  for (int g = 1; g <= nd; ++g) {
    // A skipped group keeps its block of rows, so the rows of later groups do not shift.
    if (v.count4(g) < 2) continue;
    for (int l = 1; l <= nex + v.ncov + 1; ++l)
      for (int e = 1; e <= nex; ++e) aa((l - 1) * nex + e) = v.acom(g, l, e);
    g_scorezekpara(v, ws, npa, g, aa.view(), g_aa.view(), fval.view(), g_ftemp.view(), bval);
    // With npa = 8, coefficient 5 of group 3 lands in row 21.
    for (int c = 1; c <= ncomp; ++c)
      for (int d = 1; d <= npa; ++d) g_fval(std::int64_t{g - 1} * npa + d, c) = g_ftemp(d, c);
  }
  return g_fval;
}

}  // namespace zek::new_
