#pragma once
// The blocks of a covariance clustered by validation subject, group against group: block (ga, gb)
// is T(ga) M(ga, gb) T(gb)', with M(ga, gb) the sum, over the pairs of an observation of ga and
// one of gb of the same subject identifier, of the first's estimating functions times the
// second's, transposed.
#include <functional>
#include <vector>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"

namespace zek {

// Groups 1..nd, `width` estimating functions an observation: group g's count(g) observations are
// the first count(g) columns of u[g - 1] (width by count), their subjects id_val(1..count(g), g),
// and its factor is t[g - 1] (width by width). Block (ga, gb), ga <= gb, goes to rows
// (ga - 1) width + 1.. and columns (gb - 1) width + 1.. of st_erpsi, its transpose to block
// (gb, ga). The pairs of a block come in the order of a scan over gb's observations and, within
// it, over ga's with that identifier; each product sums from 0.0 in order. `checked_what`: when not
// null, every element is checked(element, checked_what), and the lowest row of blocks that meets
// one that is not a number stops the run, as a walk over the rows in order meets it first.
//
// The rows of blocks go to the run's threads (v.nthreads) when there are at least
// kSandwichObservationsPerThread observations for each: each row's blocks and their transposes
// are written by one thread.
inline constexpr std::int64_t kSandwichObservationsPerThread = 2000;
void clustered_sandwich(const variable& v, int nd, int width, const std::function<int(int)>& count,
                        const std::vector<Array<double, 2>>& u,
                        const std::vector<Array<double, 2>>& t, const char* checked_what,
                        const View<double, 2>& st_erpsi);

}  // namespace zek
