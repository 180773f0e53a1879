/*
 * Builds the joint covariance of the group moments from two pieces per risk-set group: each
 * observation's estimating functions, and the inverse of their summed derivative. Both are
 * evaluated at the moments already stored in v, so those must be estimated first. The pieces of
 * all nd groups are gathered before clustered_sandwich combines them into st_erpsi.
 */
#include "programs/zek_timevarying/moment_covariance.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "data_model/writer.hpp"
#include "calibration/lapack.hpp"
#include "variance/clustered_sandwich.hpp"

namespace zek::timevarying {

namespace {

// The order is meanx, meany, varx, vary, covxy, as in moments_of; the rows of u and both
// dimensions of the derivative follow it.
constexpr int kMoments = 5;

int observations(const variable& v, int g) {
  return v.cntcom(g) > 0 ? v.cntcom(g) : 0;
}

// u(1..5, k): the estimating functions of observation k of group g at the group's moments.
Array<double, 2> estimating_functions(const variable& v, int g) {
  const int n = observations(v, g);
  Array<double, 2> u("uall");
  u.allocate(std::int64_t{kMoments}, std::int64_t{n});
  const double mx = v.meanx(g), my = v.meany(g);
  for (int k = 1; k <= n; ++k) {
    const double x = v.xcom(k, g), y = v.ycom(k, g);
    u(1, k) = x - mx;
    u(2, k) = y - my;
    // The second-moment functions use raw products, not deviations, so they also depend on the
    // means; this gives the derivative its off-diagonal terms.
    u(3, k) = (x * x - mx * mx) - v.varx(g);
    u(4, k) = (y * y - my * my) - v.vary(g);
    u(5, k) = (y * x - my * mx) - v.covxy(g);
  }
  return u;
}

// B_g: the inverse of the derivative of group g's summed estimating functions in its moments
// (row: function, column: moment), solved against the identity.
Array<double, 2> inverse_derivative(const variable& v, int g) {
  const double n = static_cast<double>(observations(v, g));
  Array<double, 2> j("tempj"), b("g_tempj");
  j.allocate(std::int64_t{kMoments}, std::int64_t{kMoments});
  b.allocate(std::int64_t{kMoments}, std::int64_t{kMoments});
  // Only nonzero elements are assigned, so the solve relies on allocate leaving the rest zero.
  for (int l = 1; l <= kMoments; ++l) {
    j(l, l) = -n;
    b(l, l) = 1.0;
  }
  // Differentiating -mx * mx gives -2 mx per observation: with n = 4 and meanx = 2 the element is
  // -16.
  j(3, 1) = -((2.0 * n) * v.meanx(g));
  j(4, 2) = -((2.0 * n) * v.meany(g));
  j(5, 1) = -(n * v.meany(g));
  j(5, 2) = -(n * v.meanx(g));
  Array<int, 1> ipiv("ipiv");
  ipiv.allocate(std::int64_t{kMoments});
  const int order = kMoments;
  int info = 0;
  // dgesv overwrites j with its factors and b with the inverse. A group without observations has a
  // zero diagonal and ends in the failure below.
  lapack::dgesv_(&order, &order, j.data(), &order, ipiv.data(), b.data(), &order, &info);
  if (info != 0)
    fail("covariance of the moments: the moment equations of risk-set group " + std::to_string(g) +
         " (failure times " + format_real(v.age_low(g)) + " to " + format_real(v.age_up(g)) + ", " +
         std::to_string(observations(v, g)) + " validation records) are singular (zero pivot " +
         std::to_string(info) + ")");
  return b;
}

}  // namespace

void parascore_grad(const variable& v, int nd, const View<double, 2>& st_erpsi) {
  // A negative nd counts as no groups; a matrix larger than needed is accepted.
  const std::int64_t n_all = std::int64_t{kMoments} * (nd < 0 ? 0 : nd);
  if (st_erpsi.extent(0) < n_all || st_erpsi.extent(1) < n_all)
    fail("covariance of the moments: a " + std::to_string(st_erpsi.extent(0)) + " by " +
         std::to_string(st_erpsi.extent(1)) + " matrix given for " + std::to_string(n_all) +
         " moments");
  std::vector<Array<double, 2>> u, b;
  // Group g lands at index g - 1 of both vectors.
  for (int g = 1; g <= nd; ++g) {
    u.push_back(estimating_functions(v, g));
    b.push_back(inverse_derivative(v, g));
  }

  clustered_sandwich(
      v, nd, kMoments, [&](int g) { return observations(v, g); }, u, b,
      "the covariance of the moments", st_erpsi);
}

}  // namespace zek::timevarying
