#pragma once
// Which risk-set group's error model calibrates a record at a given age: the group whose window
// holds the latest failure time not after the age; group 1 before the first failure time and the
// last group after the last one. Built once per run from the failure times and the groups, then
// asked once per record.
#include <vector>

#include "data_model/variable.hpp"

namespace zek {

class group_lookup {
 public:
  // Takes tf(1..nfa), ngrp and the windows age_low/age_up of the data model as they stand; needs
  // at least one failure time and one group.
  explicit group_lookup(const variable& v);

  // The group of a record at age t; 0 only if no window held the failure time found, which
  // groups formed from these failure times never leave.
  int group_of(double t) const;

  // The group whose window holds failure time j (1..nfa); 0 when none does.
  int group_of_failure_time(int j) const { return group_of_tf_[static_cast<std::size_t>(j - 1)]; }
  int nfa() const { return static_cast<int>(tf_.size()); }

 private:
  std::vector<double> tf_;
  std::vector<int> group_of_tf_;
  int ngrp_ = 0;
};

}  // namespace zek
