/*
 * Builds a clustered covariance one row of group blocks at a time. clustered_sandwich shares the
 * rows out among threads, and sandwich_row fills each block from the diagonal rightwards: it sums
 * the products of observations of the same subject, multiplies by the two groups' factors and
 * stores the result with its transpose. Threads share only the inputs, the output matrix and a
 * list of exceptions with one slot a row.
 */
#include "variance/clustered_sandwich.hpp"

#include <cstdint>
#include <exception>
#include <unordered_map>

#include "data_model/threads.hpp"

namespace zek {

namespace {

// Row ga of the blocks, (ga, gb) for gb >= ga, and their transposes, with meat and tm to work in.
void sandwich_row(const variable& v, int nd, int width, const std::function<int(int)>& count,
                  int ga, const std::vector<Array<double, 2>>& u,
                  const std::vector<Array<double, 2>>& t, const char* checked_what,
                  Array<double, 2>& meat, Array<double, 2>& tm, const View<double, 2>& st_erpsi) {
  // The observations of group ga by subject identifier, each list in ascending order; a subject
  // is told by its identifier, so an identifier 0 is a subject like any other.
  std::unordered_map<int, std::vector<int>> of_subject;
  // Indexing group ga once per row lets each later block find a subject's observations by lookup
  // instead of scanning ga again for every observation of gb.
  for (int k2 = 1; k2 <= count(ga); ++k2) of_subject[v.id_val(k2, ga)].push_back(k2);
  const auto& ua = u[static_cast<std::size_t>(ga - 1)];
  const auto& ta = t[static_cast<std::size_t>(ga - 1)];
  for (int gb = ga; gb <= nd; ++gb) {
    const auto& ub = u[static_cast<std::size_t>(gb - 1)];
    const auto& tb = t[static_cast<std::size_t>(gb - 1)];
    meat.fill(0.0);
    for (int k1 = 1; k1 <= count(gb); ++k1) {
      const auto it = of_subject.find(v.id_val(k1, gb));
      // A subject seen only in gb adds nothing, so groups with no common subject give a block of
      // zeros.
      if (it == of_subject.end()) continue;
      for (const int k2 : it->second)
        for (int c = 1; c <= width; ++c)
          for (int r = 1; r <= width; ++r) meat(r, c) = meat(r, c) + ua(r, k2) * ub(c, k1);
    }
    for (int c = 1; c <= width; ++c)
      for (int r = 1; r <= width; ++r) {
        double s = 0.0;
        for (int l = 1; l <= width; ++l) s = s + ta(r, l) * meat(l, c);
        tm(r, c) = s;
      }
    // Zero-based offsets of the block: with width 3, ga = 2 and gb = 3 they are 3 and 6, so it
    // fills rows 4 to 6 and columns 7 to 9.
    const std::int64_t r0 = std::int64_t{ga - 1} * width, c0 = std::int64_t{gb - 1} * width;
    for (int c = 1; c <= width; ++c)
      for (int r = 1; r <= width; ++r) {
        double s = 0.0;
        // Reading tb as (c, l) multiplies by its transpose without forming it.
        for (int l = 1; l <= width; ++l) s = s + tm(r, l) * tb(c, l);
        if (checked_what != nullptr) s = checked(s, checked_what);
        st_erpsi(r0 + r, c0 + c) = s;
        // A diagonal block is its own mirror position, so it is stored once, as computed.
        if (gb != ga) st_erpsi(c0 + c, r0 + r) = s;
      }
  }
}

}  // namespace

void clustered_sandwich(const variable& v, int nd, int width, const std::function<int(int)>& count,
                        const std::vector<Array<double, 2>>& u,
                        const std::vector<Array<double, 2>>& t, const char* checked_what,
                        const View<double, 2>& st_erpsi) {
  if (nd < 1) return;
  std::int64_t observations = 0;
  for (int g = 1; g <= nd; ++g) observations += count(g);
  std::vector<std::exception_ptr> failed(static_cast<std::size_t>(nd));
  parallel_for(threads_for(v.nthreads, observations, kSandwichObservationsPerThread), 1, nd,
               [&](int ga_first, int ga_last) {
                 // Scratch matrices belong to one thread's range of rows and are reused from row
                 // to row.
                 Array<double, 2> meat("meat"), tm("uwork");
                 meat.allocate(std::int64_t{width}, std::int64_t{width});
                 tm.allocate(std::int64_t{width}, std::int64_t{width});
                 for (int ga = ga_first; ga <= ga_last; ++ga) {
                   try {
                     sandwich_row(v, nd, width, count, ga, u, t, checked_what, meat, tm, st_erpsi);
                   } catch (...) {
                     // The exception is held so that the remaining rows still run; the scan after
                     // the loop rethrows the lowest row's, whichever thread failed first.
                     failed[static_cast<std::size_t>(ga - 1)] = std::current_exception();
                   }
                 }
               });
  for (const std::exception_ptr& f : failed)
    if (f) std::rethrow_exception(f);
}

}  // namespace zek
