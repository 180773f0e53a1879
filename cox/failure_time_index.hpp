#pragma once
// Which failure time a record's age is. A record is at a failure time only when its age equals it
// exactly, and the failure times tf(1..nfa) are distinct and ascending, so an age is at most one of
// them: found by a search, in place of a scan of every failure time.
#include <string>

#include "data_model/error.hpp"
#include "data_model/variable.hpp"
#include "data_model/writer.hpp"

namespace zek {

// The failure times as the searches need them: nfa of them in tf, strictly ascending. `what` names
// the computation for the message.
inline void require_ascending_failure_times(const variable& v, const std::string& what) {
  if (v.nfa < 0 || v.nfa > v.tf.extent())
    fail(what + ": " + std::to_string(v.nfa) + " failure times do not fit tf");
  for (int t = 2; t <= v.nfa; ++t)
    if (!(v.tf(t - 1) < v.tf(t)))
      fail(what + ": the failure times are not strictly ascending (tf(" + std::to_string(t - 1) +
           ") = " + format_real(v.tf(t - 1)) + ", tf(" + std::to_string(t) +
           ") = " + format_real(v.tf(t)) + ")");
}

// The index t in 1..nfa with tf(t) == age exactly, or 0 when the age is none of them. tf(1..nfa)
// must be strictly ascending.
inline int failure_time_index(const variable& v, double age) {
  int lo = 1, hi = v.nfa;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const double t = v.tf(mid);
    if (t < age) {
      lo = mid + 1;
    } else if (age < t) {
      hi = mid - 1;
    } else {
      return t == age ? mid : 0;  // neither below nor above: equal, unless one is not a number
    }
  }
  return 0;
}

// The same for the records of one subject taken in record order: they usually follow the failure
// times one by one, so the time after the last one found is tried before a search. One cursor per
// subject, starting after failure time `last` (0: before the first).
class failure_time_cursor {
 public:
  explicit failure_time_cursor(int last = 0) : last_(last) {}
  int operator()(const variable& v, double age) {
    const int t = last_ < v.nfa && v.tf(last_ + 1) == age ? last_ + 1 : failure_time_index(v, age);
    if (t != 0) last_ = t;
    return t;
  }

 private:
  int last_ = 0;
};

}  // namespace zek
