/*
 * Keeps a private copy of the coefficients and compares incoming arrays with it by bit pattern, so
 * 0.0 and -0.0 differ while a NaN with unchanged bits does not. After allocate sets the sizes,
 * take_all or begin_update opens a pass and finish closes it. In between, begin_update and
 * require_branch both fail.
 */
#include "calibration/recalibration_coefficients.hpp"

#include <bit>
#include <cstdint>
#include <string>

#include "data_model/error.hpp"

namespace zek {

void recalibration_coefficients::allocate(int ngrp, int nl, int nex) {
  ngrp_ = ngrp;
  nl_ = nl;
  nex_ = nex;
  complete_ = false;
  a_.allocate(std::int64_t{ngrp_}, std::int64_t{nl_}, std::int64_t{nex_});
}

void recalibration_coefficients::require_shape(const Array<double, 3>& a) const {
  // Larger arrays pass, since just the leading ngrp_ by nl_ by nex_ block is read.
  if (a.extent(0) < ngrp_ || a.extent(1) < nl_ || a.extent(2) < nex_)
    fail("recalibration: calibration coefficients of " + std::to_string(a.extent(0)) +
         " groups by " + std::to_string(a.extent(1)) + " by " + std::to_string(a.extent(2)) +
         " for " + std::to_string(ngrp_) + " groups by " + std::to_string(nl_) + " by " +
         std::to_string(nex_));
}

void recalibration_coefficients::take_all(const Array<double, 3>& a) {
  require_shape(a);
  complete_ = false;
  for (int e = 1; e <= nex_; ++e)
    for (int l = 1; l <= nl_; ++l)
      for (int k = 1; k <= ngrp_; ++k) a_(k, l, e) = a(k, l, e);
}

// Copies nothing: the old coefficients stay until take replaces them, one group and exposure at a
// time.
void recalibration_coefficients::begin_update(const Array<double, 3>& a) {
  if (!complete_) fail("recalibration: an update needs a completed full calibration to start from");
  require_shape(a);
  // A failure part way leaves a state no later update may start from.
  complete_ = false;
}

void recalibration_coefficients::require_branch(const Array<double, 3>& a, int k, int e) const {
  if (!complete_) fail("recalibration: a branch needs a calibration or update that ran to its end");
  if (k < 1 || k > ngrp_ || e < 1 || e > nex_)
    fail("recalibration: no group " + std::to_string(k) + " of exposure " + std::to_string(e) +
         " to branch on");
  require_shape(a);
  // With k = 2 and e = 1, a difference in a(3, l, 1) or a(2, l, 2) fails; an array with no
  // difference passes.
  for (int ee = 1; ee <= nex_; ++ee)
    for (int l = 1; l <= nl_; ++l)
      for (int kk = 1; kk <= ngrp_; ++kk)
        if ((kk != k || ee != e) && std::bit_cast<std::uint64_t>(a(kk, l, ee)) !=
                                        std::bit_cast<std::uint64_t>(a_(kk, l, ee)))
          fail("recalibration: a branch moves the coefficients of more than one group");
}

bool recalibration_coefficients::take(const Array<double, 3>& a, int k, int e) {
  bool moved = false;
  // No early exit at the first difference, or later coefficients would stay stale and count as
  // moved next time.
  for (int l = 1; l <= nl_; ++l)
    if (std::bit_cast<std::uint64_t>(a(k, l, e)) != std::bit_cast<std::uint64_t>(a_(k, l, e))) {
      moved = true;
      a_(k, l, e) = a(k, l, e);
    }
  return moved;
}

}  // namespace zek
