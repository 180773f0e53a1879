#pragma once
// Small data models for the calibration tests: a run directory, the run parameters written there
// and the data model set up from them, ready to be filled by hand.
#include <string>
#include <vector>

#include "analysis/variable.hpp"
#include "tests/data_model.hpp"

namespace zek::test {

// A data model of zek_abmon's layout, as the calibration tests build it.
struct model : data_model {
  explicit model(const run_params& p) : data_model(p, abmon::profile()) {}
};

// One validation record: subject identifier, age, reference and surrogate values of each
// exposure (exposure-major), covariates.
struct val_record {
  int id;
  double age;
  std::vector<double> ref, sur, cov;
};

// Stores records in file order; consecutive equal identifiers form a subject whose exit time is
// the age of its last record. The records must already be in the subjects' exit-time order.
inline void put_validation(variable& v, const std::vector<val_record>& recs) {
  int s = 0, r = 0;
  for (std::size_t k = 0; k < recs.size(); ++k) {
    if (k == 0 || recs[k].id != recs[k - 1].id) {
      ++s;
      r = 0;
    }
    ++r;
    v.sub_id_val(s) = recs[k].id;
    v.j_val(s) = r;
    v.age_val(s, r) = recs[k].age;
    v.t_val(s) = recs[k].age;
    for (int e = 1; e <= v.nex; ++e) {
      v.zt_depval(s, r, e) = recs[k].ref[static_cast<std::size_t>(e - 1)];
      v.zs_depval(s, r, e) = recs[k].sur[static_cast<std::size_t>(e - 1)];
    }
    for (int c = 1; c <= v.ncov; ++c)
      v.zs_depval(s, r, v.nex + c) = recs[k].cov[static_cast<std::size_t>(c - 1)];
  }
}

inline void put_failure_times(variable& v, const std::vector<double>& tf) {
  v.nfa = static_cast<int>(tf.size());
  for (std::size_t j = 0; j < tf.size(); ++j) v.tf(static_cast<int>(j) + 1) = tf[j];
}

}  // namespace zek::test
