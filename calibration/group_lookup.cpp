#include "calibration/group_lookup.hpp"

#include <algorithm>
#include <string>

namespace zek {

group_lookup::group_lookup(const variable& v) : ngrp_(v.ngrp) {
  if (v.nfa < 1 || v.ngrp < 1)
    fail("calibration needs at least one failure time and one risk-set group (nfa = " +
         std::to_string(v.nfa) + ", ngrp = " + std::to_string(v.ngrp) + ")");
  for (int j = 1; j <= v.nfa; ++j) tf_.push_back(v.tf(j));
  group_of_tf_.assign(tf_.size(), 0);
  // Every group in ascending order marks the failure times of its window; a later group's mark
  // stands where windows would overlap, as in a scan over all groups without early exit.
  for (int k = 1; k <= v.ngrp; ++k) {
    const auto first = std::lower_bound(tf_.begin(), tf_.end(), v.age_low(k));
    const auto last = std::upper_bound(tf_.begin(), tf_.end(), v.age_up(k));
    for (auto it = first; it < last; ++it)
      group_of_tf_[static_cast<std::size_t>(it - tf_.begin())] = k;
  }
}

int group_lookup::group_of(double t) const {
  if (t < tf_.front()) return 1;
  if (t > tf_.back()) return ngrp_;
  // The latest failure time that is not after t; tf_.front() <= t, so there is one.
  const auto after = std::upper_bound(tf_.begin(), tf_.end(), t);
  return group_of_tf_[static_cast<std::size_t>(after - tf_.begin() - 1)];
}

}  // namespace zek
