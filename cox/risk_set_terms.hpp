#pragma once
// The terms of the risk sets' evaluations, for the files that evaluate the risk sets, diagnose
// what overflows in them and keep their score incrementally: one expression for a record's linear
// predictor and for its terms of a failure time's sums, one floor of the risk-set sum, and the
// score from the sums, so that every evaluation that takes them has the bits of the others.
#include <cmath>

#include "data_model/array.hpp"
#include "cox/partial_likelihood.hpp"

namespace zek {

namespace risk_set_terms {

// max(x, floor) as the floors are defined: x when x > floor, else the floor.
inline double floored(double x) {
  return x > kRiskSumFloor ? x : kRiskSumFloor;
}

// Adds one record's terms to the sums of its failure time t: rr to S0(t), Z_l rr to S1(l, t),
// Z_a Z_b rr to S2(a, b, t). z(l) is the record's covariate vector about the centre.
template <class Z>
void add_record(risk_moments& s, int order, int m, int t, double rr, const Z& z) {
  double& s0 = s.s0(t);
  s0 = s0 + rr;
  if (order < 1) return;
  for (int l = 1; l <= m; ++l) {
    double& s1 = s.s1(risk_moments::at1(m, l, t));
    s1 = s1 + z(l) * rr;
  }
  if (order < 2) return;
  for (int c = 1; c <= m; ++c) {
    const double zc = z(c);
    for (int a = 1; a <= m; ++a) {
      double& s2 = s.s2(risk_moments::at2(m, a, c, t));
      s2 = s2 + z(a) * zc * rr;
    }
  }
}

template <class Z>
double linear_predictor(const Array<double, 1>& b, int m, const Z& z) {
  double eta = 0.0;
  for (int l = 1; l <= m; ++l) eta = eta + b(l) * z(l);
  return eta;
}

}  // namespace risk_set_terms

template <class EvZ>
void risk_sets::score_from(int nd, const risk_moments& s, const EvZ& ev_z,
                           const View<double, 1>& u, const View<double, 1>* beta) const {
  for (int l = 1; l <= nd; ++l) u(l) = 0.0;
  for (int q = 1; q <= ngroups_; ++q) {
    for (int e = grp_first_(q); e < grp_first_(q + 1); ++e)
      for (int l = 1; l <= m_; ++l) u(l) = u(l) + ev_z(l, e);
    const int t = grp_time_(q);
    const double ev = grp_evcnt_(q);
    const double den = risk_set_terms::floored(s.s0(t));
    for (int l = 1; l <= nd; ++l) {
      const double s1 = l <= m_ ? s.s1(s.at1(m_, l, t)) : 0.0;
      u(l) = u(l) - ev * s1 / den;
    }
  }
  for (int l = 1; l <= nd; ++l)
    if (!std::isfinite(u(l)))
      not_finite("the score of the partial likelihood is not a finite number", beta, 1);
}

}  // namespace zek
