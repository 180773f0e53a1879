/*
 * Applies this program's missing code to the shared gathering, then keeps exposure 1 apart for the
 * moment calculations.
 */
#include "programs/zek_timevarying/risk_set_groups.hpp"

#include "data_model/writer.hpp"
#include "calibration/risk_set_groups.hpp"

namespace zek::timevarying {

void set_cross_covariance_switch(variable& v) {
  if (v.ismodel == 2) v.slp = 1.0;
}

void gather_observations(variable& v) {
  gather_validation_observations(v, kValidationMissingCode);
  for (int g = 1; g <= v.ngrp; ++g)
    for (int m = 1; m <= v.count4(g); ++m) {
      // Slots beyond count4(g) are not written here, so readers must stop at cntcom(g).
      v.xcom(m, g) = v.xxcom(m, g, 1);
      v.ycom(m, g) = v.yycom(m, g, 1);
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
