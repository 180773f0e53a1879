#include "calibration/risk_set_groups.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "calibration/written_relation.hpp"
#include "data_model/writer.hpp"

namespace zek {

void first_at_risk(const Array<double, 1>& t, int n, const Array<double, 1>& tf, int nfa,
                   Array<int, 1>& ry) {
  ry.fill(0);
  // One forward scan: tf ascends, and so do the exit times.
  int i = 1;
  for (int j = 1; j <= nfa; ++j) {
    while (i <= n && t(i) < tf(j)) ++i;
    ry(j) = i;  // n + 1 once every subject has left before tf(j)
  }
}

void form_risk_set_groups(variable& v) {
  // Validation ages sorted once, so that counting the records at a failure time is a search.
  // Equality of ages is exact; sorting by < keeps equal values together.
  std::vector<double> ages;
  for (int s = 1; s <= v.nval; ++s)
    for (int r = 1; r <= v.j_val(s); ++r) ages.push_back(v.age_val(s, r));
  std::sort(ages.begin(), ages.end());
  auto records_at = [&](double time) {
    const auto range = std::equal_range(ages.begin(), ages.end(), time);
    return static_cast<long>(range.second - range.first);
  };

  long groupsize = 0;
  bool newgroup = true;
  v.ngrp = 0;
  for (int i = 1; i <= v.nfa; ++i) {
    if (newgroup) {
      v.age_low(v.ngrp + 1) = v.tf(i);
      groupsize = 0;
    }
    groupsize += records_at(v.tf(i));
    if (groupsize >= v.groupnum) {
      v.ngrp += 1;
      v.age_up(v.ngrp) = v.tf(i);
      newgroup = true;
    } else if (i < v.nfa) {
      newgroup = false;
    } else {
      // The tail joins the last closed group, or is the only group.
      newgroup = false;
      if (v.ngrp == 0) v.ngrp = 1;
      v.age_up(v.ngrp) = v.tf(v.nfa);
    }
  }
}

namespace {

// Whether record r of validation subject s is an observation of group g: its age in the group's
// window, its subject not gone before the window opens, and no missing code on its first exposure.
bool gathered_by(const variable& v, int s, int r, int g, double missing_code) {
  const double age = v.age_val(s, r);
  return age >= v.age_low(g) && age <= v.age_up(g) && v.t_val(s) >= v.age_low(g) &&
         v.zt_depval(s, r, 1) != missing_code && v.zs_depval(s, r, 1) != missing_code;
}

// The number of validation records whose age equals one of the failure times, as the groups count
// them (missing codes included).
long records_at_failure_times(const variable& v) {
  std::vector<double> times;
  for (int j = 1; j <= v.nfa; ++j) times.push_back(v.tf(j));
  long n = 0;
  for (int s = 1; s <= v.nval; ++s)
    for (int r = 1; r <= v.j_val(s); ++r)
      n += std::binary_search(times.begin(), times.end(), v.age_val(s, r)) ? 1 : 0;
  return n;
}

// "the failure time a", "the failure times a to b", for failure times first..last.
std::string failure_times_text(const variable& v, int first, int last) {
  if (first == last) return "the failure time " + format_real(v.tf(first));
  return "the failure times " + format_real(v.tf(first)) + " to " + format_real(v.tf(last));
}

}  // namespace

void gather_validation_observations(variable& v, double missing_code) {
  v.id_val.fill(0);
  v.count4.fill(-1);
  for (int g = 1; g <= v.ngrp; ++g) v.count4(g) = 0;
  if (v.ngrp == 0) return;
  // The windows ascend and do not overlap, so a record lies in at most one of them: one pass over
  // the records, in subject and record order, appends each to its group in the order a
  // group-by-group pass would gather it.
  std::vector<double> lows;
  for (int g = 1; g <= v.ngrp; ++g) lows.push_back(v.age_low(g));
  const int nq = v.nex + v.ncov;
  for (int s = 1; s <= v.nval; ++s)
    for (int r = 1; r <= v.j_val(s); ++r) {
      const double age = v.age_val(s, r);
      const auto it = std::upper_bound(lows.begin(), lows.end(), age);
      if (it == lows.begin()) continue;  // before the first window
      const int g = static_cast<int>(it - lows.begin());
      if (!gathered_by(v, s, r, g, missing_code)) continue;
      const int m = ++v.count4(g);
      for (int c = 1; c <= nq; ++c) v.xxcom(m, g, c) = v.zs_depval(s, r, c);
      for (int e = 1; e <= v.nex; ++e) v.yycom(m, g, e) = v.zt_depval(s, r, e);
      v.id_val(m, g) = v.sub_id_val(s);
    }
}

void warn_of_only_group(const variable& v, double missing_code) {
  // With groupnum 0 or less every failure time is a group; a group that closed is ordinary, also
  // where missing codes leave it below groupnum.
  if (v.ngrp != 1 || v.nfa < 1 || v.groupnum <= 0 || records_at_failure_times(v) >= v.groupnum)
    return;
  std::set<int> subjects;
  double youngest = 0.0, oldest = 0.0;
  bool any = false;
  for (int s = 1; s <= v.nval; ++s)
    for (int r = 1; r <= v.j_val(s); ++r) {
      if (!gathered_by(v, s, r, 1, missing_code)) continue;
      const double age = v.age_val(s, r);
      youngest = any ? std::min(youngest, age) : age;
      oldest = any ? std::max(oldest, age) : age;
      any = true;
      subjects.insert(v.sub_id_val(s));
    }
  if (!any) return;  // the group's fit has stopped the run
  const int n = v.count4(1), m = static_cast<int>(subjects.size());
  std::string text =
      risk_set_group_text(v, 1) +
      " is the only group: no run of failure times reaches groupnum (now " +
      std::to_string(v.groupnum) +
      ") validation records at its ages, so its error model is that of the whole validation "
      "study, " +
      std::to_string(n) + " usable record" + (n == 1 ? "" : "s") + " of " + std::to_string(m) +
      " subject" + (m == 1 ? "" : "s") + " at ages " + format_real(youngest) + " to " +
      format_real(oldest);
  // The failure times before the youngest record and after the oldest: tf ascends.
  int below = 0, above = 0;
  while (below < v.nfa && v.tf(below + 1) < youngest) ++below;
  while (above < v.nfa - below && v.tf(v.nfa - above) > oldest) ++above;
  std::vector<std::string> beyond;
  if (below > 0) beyond.push_back(failure_times_text(v, 1, below));
  if (above > 0) beyond.push_back(failure_times_text(v, v.nfa - above + 1, v.nfa));
  if (!beyond.empty())
    text += "; it calibrates " + listed(beyond) + ", " + std::to_string(below + above) +
            " of the " + std::to_string(v.nfa) + ", beyond the ages of its records";
  text += ", and the variance of the calibration is clustered over " +
          (m == 1 ? std::string("that 1 subject") : "those " + std::to_string(m) + " subjects") +
          ". The validation study needs records at the ages of the failure times.";
  warn(text);
}

std::string risk_set_group_text(const variable& v, int g) {
  return "risk-set group " + std::to_string(g) + " (failure times " + format_real(v.age_low(g)) +
         " to " + format_real(v.age_up(g)) + ")";
}

std::string validation_observation_text(const variable& v, int g, int m) {
  const int id = v.id_val(m, g), nq = v.nex + v.ncov;
  for (int s = 1; s <= v.nval; ++s) {
    if (v.sub_id_val(s) != id) continue;
    for (int r = 1; r <= v.j_val(s); ++r) {
      const double age = v.age_val(s, r);
      bool same = age >= v.age_low(g) && age <= v.age_up(g);
      for (int c = 1; c <= nq && same; ++c) same = v.zs_depval(s, r, c) == v.xxcom(m, g, c);
      for (int e = 1; e <= v.nex && same; ++e) same = v.zt_depval(s, r, e) == v.yycom(m, g, e);
      if (same)
        return "record " + std::to_string(r) + " (age " + format_real(age) +
               ") of validation subject " + std::to_string(id);
    }
  }
  return "validation subject " + std::to_string(id);
}

double validation_file_value(const variable& v, int e, double stored) {
  const double unit = v.exunit(e);
  const double product = stored * unit;
  // The product may miss the file's value by its last bit: of the doubles that divide to the
  // stored value, a file's is the one of the shortest text.
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  double value = product;
  bool divides = product / unit == stored;
  std::size_t shortest = format_real(product).size();
  for (const double x : {std::nextafter(product, -kInfinity), std::nextafter(product, kInfinity)}) {
    if (x / unit != stored) continue;
    const std::size_t n = format_real(x).size();
    if (!divides || n < shortest) {
      value = x;
      divides = true;
      shortest = n;
    }
  }
  return value;
}

observation_value largest_observation_value(const variable& v, int g, int m) {
  observation_value largest{"surrogate of exposure 1", v.xxcom(m, g, 1), 0.0};
  int exposure = 1;  // of the largest value; 0 for a covariate, which the reader does not scale
  const auto consider = [&](double x, std::string what, int e) {
    if (std::fabs(x) > std::fabs(largest.value)) {
      largest.value = x;
      largest.name = std::move(what);
      exposure = e;
    }
  };
  for (int c = 2; c <= v.nex; ++c)
    consider(v.xxcom(m, g, c), "surrogate of exposure " + std::to_string(c), c);
  for (int c = 1; c <= v.ncov; ++c)
    consider(v.xxcom(m, g, v.nex + c), "covariate " + std::to_string(c), 0);
  for (int e = 1; e <= v.nex; ++e)
    consider(v.yycom(m, g, e), "reference value of exposure " + std::to_string(e), e);
  largest.in_file =
      exposure == 0 ? largest.value : validation_file_value(v, exposure, largest.value);
  largest.covariate = exposure == 0;
  return largest;
}

std::string value_advice(bool covariate) {
  return covariate ? ". Check this value of the covariate."
                   : ". Check this value and the exposure's unit.";
}

std::string largest_observation_value_text(const variable& v, int g, int m) {
  const observation_value largest = largest_observation_value(v, g, m);
  return largest.name + " is " + format_real(largest.in_file);
}

std::string largest_validation_value_text(const variable& v, bool* covariate) {
  int at_group = 0, at = 0;
  observation_value largest;
  for (int g = 1; g <= v.ngrp; ++g)
    for (int m = 1; m <= v.count4(g); ++m) {
      observation_value x = largest_observation_value(v, g, m);
      if (at_group == 0 || std::fabs(x.value) > std::fabs(largest.value)) {
        largest = std::move(x);
        at_group = g;
        at = m;
      }
    }
  if (at_group == 0) return "";
  if (covariate) *covariate = largest.covariate;
  return "the " + largest.name + " at " + validation_observation_text(v, at_group, at) + ", in " +
         risk_set_group_text(v, at_group) + ", " + format_real(largest.in_file);
}

std::string study_lacks_records(const variable& v, int needed) {
  int all = 0;
  for (int g = 1; g <= v.ngrp; ++g) all += std::max(0, v.count4(g));
  if (all >= needed) return "";
  return "The validation study has " + std::to_string(all) +
         " usable records in all the groups, so pooling more failure times into each group "
         "cannot help: it needs more validation records at the ages of the failure times.";
}

std::string pooling_advice(const variable& v, const std::string& study_lacks) {
  if (!study_lacks.empty()) return " " + study_lacks;
  // The last group too: a larger groupnum partitions the failure times anew, so the records of
  // its tail reach other groups than they do now.
  return " A larger groupnum (now " + std::to_string(v.groupnum) +
         ") pools more failure times into each group.";
}

std::string group_fit_text(const variable& v, int g, const std::string& why) {
  const int n = v.count4(g);
  return risk_set_group_text(v, g) + " has " + std::to_string(n) + " usable validation record" +
         (n == 1 ? "" : "s") + ": " + why + ".";
}

void group_cannot_be_fitted(const variable& v, int g, const std::string& why,
                            const std::string& study_lacks) {
  fail(group_fit_text(v, g, why) + pooling_advice(v, study_lacks));
}

}  // namespace zek
