#include "programs/zek_timevarying/moment_covariance.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/threads.hpp"
#include "analysis/writer.hpp"
#include "calibration/lapack.hpp"

namespace zek::timevarying {

namespace {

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
  for (int l = 1; l <= kMoments; ++l) {
    j(l, l) = -n;
    b(l, l) = 1.0;
  }
  j(3, 1) = -((2.0 * n) * v.meanx(g));
  j(4, 2) = -((2.0 * n) * v.meany(g));
  j(5, 1) = -(n * v.meany(g));
  j(5, 2) = -(n * v.meanx(g));
  Array<int, 1> ipiv("ipiv");
  ipiv.allocate(std::int64_t{kMoments});
  const int order = kMoments;
  int info = 0;
  lapack::dgesv_(&order, &order, j.data(), &order, ipiv.data(), b.data(), &order, &info);
  if (info != 0)
    fail("covariance of the moments: the moment equations of risk-set group " + std::to_string(g) +
         " (failure times " + format_real(v.age_low(g)) + " to " + format_real(v.age_up(g)) + ", " +
         std::to_string(observations(v, g)) + " validation records) are singular (zero pivot " +
         std::to_string(info) + ")");
  return b;
}

// Row ga of the covariance's blocks, (ga, gb) for gb >= ga, and their transposes, with meat and
// bu to work in.
void covariance_row(const variable& v, int nd, int ga, const std::vector<Array<double, 2>>& u,
                    const std::vector<Array<double, 2>>& b, Array<double, 2>& meat,
                    Array<double, 2>& bu, const View<double, 2>& st_erpsi) {
  // The observations of group a by subject identifier, each list in ascending slot order; a
  // subject is told by its identifier, and an observation by its slot below the count, so an
  // identifier 0 is a subject like any other.
  std::unordered_map<int, std::vector<int>> of_subject;
  for (int k2 = 1; k2 <= observations(v, ga); ++k2) of_subject[v.id_val(k2, ga)].push_back(k2);
  const auto& ua = u[static_cast<std::size_t>(ga - 1)];
  const auto& ba = b[static_cast<std::size_t>(ga - 1)];
  for (int gb = ga; gb <= nd; ++gb) {
    const auto& ub = u[static_cast<std::size_t>(gb - 1)];
    const auto& bb = b[static_cast<std::size_t>(gb - 1)];
    // Pairs in the order of a scan over group b's slots and, within it, group a's.
    meat.fill(0.0);
    for (int k1 = 1; k1 <= observations(v, gb); ++k1) {
      const auto it = of_subject.find(v.id_val(k1, gb));
      if (it == of_subject.end()) continue;
      for (const int k2 : it->second)
        for (int c = 1; c <= kMoments; ++c)
          for (int r = 1; r <= kMoments; ++r) meat(r, c) = meat(r, c) + ua(r, k2) * ub(c, k1);
    }
    for (int c = 1; c <= kMoments; ++c)
      for (int r = 1; r <= kMoments; ++r) {
        double s = 0.0;
        for (int l = 1; l <= kMoments; ++l) s = s + ba(r, l) * meat(l, c);
        bu(r, c) = s;
      }
    const std::int64_t r0 = std::int64_t{ga - 1} * kMoments, c0 = std::int64_t{gb - 1} * kMoments;
    for (int c = 1; c <= kMoments; ++c)
      for (int r = 1; r <= kMoments; ++r) {
        double s = 0.0;
        for (int l = 1; l <= kMoments; ++l) s = s + bu(r, l) * bb(c, l);
        s = checked(s, "the covariance of the moments");
        st_erpsi(r0 + r, c0 + c) = s;
        if (gb != ga) st_erpsi(c0 + c, r0 + r) = s;
      }
  }
}

}  // namespace

void parascore_grad(const variable& v, int nd, const View<double, 2>& st_erpsi) {
  const std::int64_t n_all = std::int64_t{kMoments} * (nd < 0 ? 0 : nd);
  if (st_erpsi.extent(0) < n_all || st_erpsi.extent(1) < n_all)
    fail("covariance of the moments: a " + std::to_string(st_erpsi.extent(0)) + " by " +
         std::to_string(st_erpsi.extent(1)) + " matrix given for " + std::to_string(n_all) +
         " moments");
  std::vector<Array<double, 2>> u, b;
  for (int g = 1; g <= nd; ++g) {
    u.push_back(estimating_functions(v, g));
    b.push_back(inverse_derivative(v, g));
  }

  // The blocks of row ga and their transposes are written by one thread, the rows going to the
  // run's threads; a sum that is not a number stops the run with the message of the lowest row
  // that meets one, which is the first a walk over the rows in order meets.
  std::int64_t validation = 0;
  for (int g = 1; g <= nd; ++g) validation += observations(v, g);
  constexpr std::int64_t kObservationsPerThread = 2000;
  std::vector<std::exception_ptr> failed(static_cast<std::size_t>(nd < 0 ? 0 : nd));
  parallel_for(threads_for(v.nthreads, validation, kObservationsPerThread), 1, nd,
               [&](int ga_first, int ga_last) {
                 Array<double, 2> meat("u2matrix"), bu("uwork");
                 meat.allocate(std::int64_t{kMoments}, std::int64_t{kMoments});
                 bu.allocate(std::int64_t{kMoments}, std::int64_t{kMoments});
                 for (int ga = ga_first; ga <= ga_last; ++ga) {
                   try {
                     covariance_row(v, nd, ga, u, b, meat, bu, st_erpsi);
                   } catch (...) {
                     failed[static_cast<std::size_t>(ga - 1)] = std::current_exception();
                   }
                 }
               });
  for (const std::exception_ptr& f : failed)
    if (f) std::rethrow_exception(f);
}

}  // namespace zek::timevarying
