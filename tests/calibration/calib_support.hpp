#pragma once
// Small data models for the calibration tests: a run directory, the run parameters written there
// and the data model set up from them, ready to be filled by hand; and a generated validation
// study made exact, for the tests that know what the corrected fit must then give.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "data_model/variable.hpp"
#include "data_model/writer.hpp"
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

// Stores the subject and record layout of validation records in file order: consecutive equal
// identifiers form a subject whose exit time is the age of its last record; `put(s, r, record)`
// stores the values of each. Works on the data model of every program.
template <class Variable, class Put>
void put_validation_records(Variable& v, const std::vector<val_record>& recs, Put put) {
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
    put(s, r, recs[k]);
  }
}

// Stores records in file order, as above. The records must already be in the subjects' exit-time
// order.
inline void put_validation(variable& v, const std::vector<val_record>& recs) {
  put_validation_records(v, recs, [&](int s, int r, const val_record& rec) {
    for (int e = 1; e <= v.nex; ++e) {
      v.zt_depval(s, r, e) = rec.ref[static_cast<std::size_t>(e - 1)];
      v.zs_depval(s, r, e) = rec.sur[static_cast<std::size_t>(e - 1)];
    }
    for (int c = 1; c <= v.ncov; ++c)
      v.zs_depval(s, r, v.nex + c) = rec.cov[static_cast<std::size_t>(c - 1)];
  });
}

inline void put_failure_times(variable& v, const std::vector<double>& tf) {
  v.nfa = static_cast<int>(tf.size());
  for (std::size_t j = 0; j < tf.size(); ++j) v.tf(static_cast<int>(j) + 1) = tf[j];
}

// Rewrites the validation file of run `run_id` in `d` (identifier, age, reference and surrogate of
// each of `nex` exposures, covariates) with every reference value b times its surrogate, in full
// precision.
inline void make_validation_exact(const TempDir& d, const std::string& run_id, int nex, double b) {
  const std::string name = "validation." + run_id + ".dat";
  std::istringstream in(d.read(name));
  std::string rewritten;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    int id;
    double age;
    ls >> id >> age;
    FreeLine out;
    out << id << age;
    for (int e = 1; e <= nex; ++e) {
      double ref, sur;
      ls >> ref >> sur;
      out << b * sur << sur;
    }
    for (double x; ls >> x;) out << x;
    rewritten += out.str() + "\n";
  }
  d.write(name, rewritten);
}

// After both fits on such a validation study: each group's error model is the line through the
// origin of slope b, and the corrected exposure coefficients are the uncorrected ones divided by
// b, the covariates' unchanged.
inline void expect_exact_calibration(const variable& v, double b) {
  for (int g = 1; g <= v.ngrp; ++g)
    for (int e = 1; e <= v.nex; ++e)
      for (int l = 1; l <= v.nex + v.ncov + 1; ++l)
        EXPECT_NEAR(v.acom(g, l, e), l == 1 + e ? b : 0.0, 1e-12);
  for (int i = 1; i <= v.nex; ++i)
    EXPECT_NEAR(v.betaes_zek(i), v.betaes_naiv(i) / b, 2e-4) << "exposure " << i;
  for (int i = v.nex + 1; i <= v.nd(); ++i)
    EXPECT_NEAR(v.betaes_zek(i), v.betaes_naiv(i), 2e-4) << "covariate " << i;
}

}  // namespace zek::test
