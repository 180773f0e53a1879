#include "programs/zek_timevarying/risk_set_groups.hpp"

#include <algorithm>
#include <vector>

#include "analysis/writer.hpp"

namespace zek::timevarying {

void set_cross_covariance_switch(variable& v) {
  if (v.ismodel == 2) v.slp = 1.0;
}

void gather_observations(variable& v) {
  v.id_val.fill(0);
  v.count4.fill(-1);
  for (int g = 1; g <= v.ngrp; ++g) v.count4(g) = 0;
  if (v.ngrp > 0) {
    // The windows ascend and do not overlap, so a record lies in at most one of them: one pass
    // over the records, in subject and record order, appends each to its group in the order a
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
        if (age > v.age_up(g) || v.t_val(s) < v.age_low(g)) continue;
        if (v.zt_depval(s, r, 1) == kValidationMissingCode ||
            v.zs_depval(s, r, 1) == kValidationMissingCode)
          continue;
        const int m = ++v.count4(g);
        for (int c = 1; c <= nq; ++c) v.xxcom(m, g, c) = v.zs_depval(s, r, c);
        for (int e = 1; e <= v.nex; ++e) v.yycom(m, g, e) = v.zt_depval(s, r, e);
        v.xcom(m, g) = v.xxcom(m, g, 1);
        v.ycom(m, g) = v.yycom(m, g, 1);
        v.id_val(m, g) = v.sub_id_val(s);
      }
  }
  v.cntcom.copy_from(v.count4);
}

void print_group_counts(const variable& v) {
  FreeLine line;
  line << "count4=";
  for (int g = 1; g <= v.ngrp; ++g) line << v.count4(g);
  say(line);
}

}  // namespace zek::timevarying
