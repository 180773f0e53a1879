#pragma once
// Test support for zek_timevarying's calibration and its variance pieces: the program's data
// model sized from counts in memory (until the program's set-up reads its run parameters), main
// and validation studies filled by hand, and a random cohort with shared ages, so that records
// meet failure times and validation subjects recur across groups.
#include <algorithm>
#include <random>
#include <vector>

#include "data_model/writer.hpp"
#include "cox/cox_variant.hpp"
#include "cox/ordering.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_timevarying/profile.hpp"
#include "programs/zek_timevarying/variable.hpp"
#include "tests/calibration/calib_support.hpp"
#include "tests/cox/cox_support.hpp"

namespace zek::test::tv {

using zek::timevarying::variable;

struct counts {
  int nmain = 1, nval = 1, nageobs = 1, nage_val = 1, nage_main = 1, nex = 1, ncov = 0, valobs = 1,
      groupnum = 1, ismodel = 0;
  double icc = 0.0, tau = 0.0;
};

// The program's data model set up from counts through its real set-up (the run parameters
// written in its layout to a directory of their own), then the covariance structure.
inline void allocate(variable& v, const counts& c) {
  run_params p;
  // No run has more failure times or groups than subjects; a test of the validation side alone
  // declares as many subjects as it has groups.
  p.nmain = std::max(c.nmain, c.nageobs);
  p.nval = c.nval;
  p.nageobs = c.nageobs;
  p.nage_val = c.nage_val;
  p.nage_main = c.nage_main;
  p.nex = c.nex;
  p.ncov = c.ncov;
  p.valobs = c.valobs;
  p.groupnum = c.groupnum;
  p.ismodel = c.ismodel;
  TempDir dir;
  dir.write("runparams.t.dat", p.text(timevarying::profile().input));
  v.pathname = dir.path();
  v.procid = "t";
  allocvar(v, timevarying::profile().input);
  size_main_records(v, timevarying::profile().input, RecordLayout::uniform(v.nmain, v.nage_main));
  v.exunit.fill(1.0);  // values stored as a unit file of ones leaves them
  v.icc = c.icc;
  v.tau = c.tau;
  v.count4.fill(-1);
}

inline const cox_variant& cox() {
  return timevarying::profile().cox;
}

// One main-study record: age, event indicator, the nex surrogates, the ncov covariates.
struct main_record {
  double age, event;
  std::vector<double> x, cov;
};
struct main_subject {
  int id;
  std::vector<main_record> records;
};

// Stores the subjects in file order with their exit times and event indicators from their last
// records, then orders them and forms the tie groups and failure times as the program does.
inline void put_main(variable& v, const std::vector<main_subject>& subjects) {
  for (int s = 1; s <= static_cast<int>(subjects.size()); ++s) {
    const auto& sub = subjects[static_cast<std::size_t>(s - 1)];
    v.sub_id_main(s) = sub.id;
    v.j_main(s) = static_cast<int>(sub.records.size());
    for (int j = 1; j <= v.j_main(s); ++j) {
      const auto& r = sub.records[static_cast<std::size_t>(j - 1)];
      v.age_main(s, j) = r.age;
      v.bc_main(s, j) = r.event;
      for (int e = 1; e <= v.nex; ++e) v.zs_depmain(s, j, e) = r.x[static_cast<std::size_t>(e - 1)];
      for (int c = 1; c <= v.ncov; ++c)
        v.covar_main(s, j, c) = r.cov[static_cast<std::size_t>(c - 1)];
    }
    v.t_main(s) = v.age_main(s, v.j_main(s));
    v.del_main(s) = v.bc_main(s, v.j_main(s));
  }
  ConsoleCapture quiet;
  sort_main(v, v.nmain, v.nage_main, cox());
}

// Stores validation records in file order (consecutive equal identifiers form a subject, its exit
// time the age of its last record), orders the subjects by exit time and lays out the error
// model's arrays, as the program's validation input leaves them.
inline void put_validation_study(variable& v, const std::vector<val_record>& recs) {
  put_validation_records(v, recs, [&](int s, int r, const val_record& rec) {
    for (int e = 1; e <= v.nex; ++e) {
      v.dtcalc_val(s, r, e) = rec.ref[static_cast<std::size_t>(e - 1)];
      v.ffqcalc_val(s, r, e) = rec.sur[static_cast<std::size_t>(e - 1)];
    }
    for (int c = 1; c <= v.ncov; ++c)
      v.covar_val(s, r, c) = rec.cov[static_cast<std::size_t>(c - 1)];
  });
  sort_val(v, v.nval, v.nage_val, cox());
  for (int i = 1; i <= v.nval; ++i)
    for (int j = 1; j <= v.nage_val; ++j) {
      for (int e = 1; e <= v.nex; ++e) {
        v.zt_depval(i, j, e) = v.dtcalc_val(i, j, e);
        v.zs_depval(i, j, e) = v.ffqcalc_val(i, j, e);
      }
      for (int c = 1; c <= v.ncov; ++c) v.zs_depval(i, j, v.nex + c) = v.covar_val(i, j, c);
    }
}

// A cohort drawn at random: subjects with 1..max_records records at consecutive integer ages
// from 50 on, an event at the last record of about half of them; validation subjects at the same
// ages, references 0.5 + 0.8 surrogate plus noise; ncov covariates; identifiers of validation
// subjects from a small pool, so that one identifier may stand for records in several groups.
struct random_cohort {
  variable v;
  random_cohort(unsigned seed, int nmain, int max_records, int nval, int groupnum, double icc,
                double tau, int ismodel, int nex = 1, int ncov = 1) {
    std::mt19937_64 rng(seed);
    auto unit = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
    auto pick = [&](int lo, int hi) {
      return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
    };
    std::vector<main_subject> subjects;
    for (int s = 1; s <= nmain; ++s) {
      main_subject sub{100 + s, {}};
      const int n = pick(1, max_records), start = pick(50, 58);
      for (int j = 0; j < n; ++j) {
        main_record r{static_cast<double>(start + j), 0.0, {}, {}};
        for (int e = 1; e <= nex; ++e) r.x.push_back(1.0 + 3.0 * unit());
        for (int c = 1; c <= ncov; ++c) r.cov.push_back(unit() < 0.5 ? 0.0 : 1.0);
        sub.records.push_back(r);
      }
      if (unit() < 0.5) sub.records.back().event = 1.0;
      subjects.push_back(sub);
    }
    subjects.front().records.back().event = 1.0;  // at least one failure time
    std::vector<val_record> val;
    for (int s = 1; s <= nval; ++s) {
      const int n = pick(1, 4), start = pick(50, 62), id = pick(1, nval / 2 + 1);
      if (!val.empty() && val.back().id == id) continue;  // keep subjects apart in the file
      for (int j = 0; j < n; ++j) {
        val_record r{id, static_cast<double>(start + j), {}, {}, {}};
        for (int e = 1; e <= nex; ++e) {
          const double x = 1.0 + 3.0 * unit();
          r.sur.push_back(x);
          r.ref.push_back(0.5 + 0.8 * x + 0.3 * (unit() - 0.5));
        }
        for (int c = 1; c <= ncov; ++c) r.cov.push_back(unit());
        val.push_back(r);
      }
    }
    int nv = 0, most_val = 0, run = 0;
    for (std::size_t k = 0; k < val.size(); ++k) {
      if (k == 0 || val[k].id != val[k - 1].id) {
        ++nv;
        run = 0;
      }
      most_val = std::max(most_val, ++run);
    }
    counts c;
    c.nmain = nmain;
    c.nage_main = max_records;
    c.nageobs = 40;
    c.nval = nv;
    c.nage_val = most_val;
    c.valobs = static_cast<int>(val.size());
    c.nex = nex;
    c.ncov = ncov;
    c.groupnum = groupnum;
    c.ismodel = ismodel;
    c.icc = icc;
    c.tau = tau;
    allocate(v, c);
    put_main(v, subjects);
    put_validation_study(v, val);
  }
};

}  // namespace zek::test::tv
