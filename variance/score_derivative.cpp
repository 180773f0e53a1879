#include "variance/score_derivative.hpp"

#include <string>

namespace zek {

void gzekscore_para(int ng, int ndm, Array<double, 3>& a, const calibrated_score& score,
                    const View<double, 2>& g_fval) {
  const int nl = static_cast<int>(a.extent(1)), ne = static_cast<int>(a.extent(2));
  const std::int64_t npa = std::int64_t{nl} * ne;
  if (a.extent(0) < ng || g_fval.extent(0) < ng * npa || g_fval.extent(1) < ndm)
    fail("score derivative: " + std::to_string(ng) + " groups of " + std::to_string(npa) +
         " parameters do not fit the parameter array or the " + std::to_string(g_fval.extent(0)) +
         " by " + std::to_string(g_fval.extent(1)) + " derivative");
  const double da = kScoreDifferenceStep;
  Array<double, 1> fval("fval"), fval1("fval1");
  fval.allocate(ndm);
  fval1.allocate(ndm);
  score(a, fval.view());
  for (int k = 1; k <= ng; ++k)
    for (int l = 1; l <= nl; ++l)
      for (int e = 1; e <= ne; ++e) {
        a(k, l, e) = a(k, l, e) + da;
        score(a, fval1.view());
        const std::int64_t r = (k - 1) * npa + std::int64_t{l - 1} * ne + e;
        for (int m = 1; m <= ndm; ++m) g_fval(r, m) = (fval1(m) - fval(m)) / da;
        a(k, l, e) = a(k, l, e) - da;
      }
}

Array<double, 3> calibration_coefficients(const variable& v, int ng) {
  const int nl = v.nex + v.ncov + 1;
  Array<double, 3> a("a");
  a.allocate(ng, nl, v.nex);
  for (int e = 1; e <= v.nex; ++e)
    for (int l = 1; l <= nl; ++l)
      for (int k = 1; k <= ng; ++k) a(k, l, e) = v.acom(k, l, e);
  return a;
}

void require_risk_set_groups(const variable& v, int ng) {
  if (ng != v.ngrp)
    fail("recalibrated score: coefficients of " + std::to_string(ng) + " groups given for " +
         std::to_string(v.ngrp) + " risk-set groups");
}

}  // namespace zek
