#pragma once
// How the main study's records fill the risk sets. A subject is in the risk set of a failure time
// only through a record whose age equals that time exactly, so a subject under observation at a
// failure time without a record at that age is left out of its risk set: ages recorded on another
// grid than the exit times (shifted by a fraction of a year, say) leave most risk sets nearly empty
// while the run looks sound. The count of such places tells the user so.
#include <cstdint>

#include "data_model/array.hpp"
#include "data_model/record_array.hpp"
#include "data_model/variable.hpp"

namespace zek {

// The places of the risk sets: the pairs (subject, failure time) with the subject under
// observation at that time, from the age of its first record in the analysis to its exit time
// (both included), and those of them where the subject has no record at that age.
struct risk_set_places {
  std::int64_t places = 0;
  std::int64_t empty = 0;
  int first_subject = 0;    // the first subject in exit order with an empty place, 0 when none
  double first_time = 0.0;  // the first failure time at which its place is empty
};

// Over subjects 1..nmax of the analysis (in exit order, the failure times formed): subject i is
// under observation from age_main(i, 1) to t_main(i). A place is filled when the subject has a
// record of that age in `ages`: ages(s, 1..records(s)) with s = subject(i), or s = i where
// `subject` is null. The records the analysis filter leaves out fill their places there: the
// user's flags, not the ages, left them out. One pass over the records and the failure times
// (a search where a record's age is not the failure time after the subject's previous one, and
// one per subject for its first record), whatever the product of subjects and failure times.
risk_set_places count_risk_set_places(const variable& v, int nmax,
                                      const RecordArray<double, 2>& ages,
                                      const Array<int, 1>& records, const Array<int, 1>* subject);

// The same where the places are filled by the records the fit uses: age_main, j_main.
risk_set_places count_risk_set_places(const variable& v, int nmax);

// A warning line with the count of empty places, their share of the places, what they mean (the
// subjects left out of risk sets they belong to, and the share of places the estimates rest on),
// the first subject with one (its identifier and the failure time) and what to do, when there are
// any.
void warn_of_empty_risk_set_places(const variable& v, const risk_set_places& p);

}  // namespace zek
