#pragma once
// The one builder of data models for the tests of every folder: a run directory, the run
// parameters written there in a program's layout, and the data model set up from them through the
// real set-up (allocvar), ready to be filled by hand or read from files written beside them. To be
// filled by hand, the main study's record arrays are created with room for nage_main records of
// every subject (reading the main study lays them out anew).
#include <algorithm>
#include <string>

#include "frame/profile.hpp"
#include "data_model/study_files.hpp"
#include "data_model/variable.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/support.hpp"

namespace zek::test {

// Every value a run-parameter file of the family may hold; a layout takes the ones it names.
struct run_params {
  int nmain = 1, nval = 1, nageobs = 1, nage_val = 1, nage_main = 1, nex = 1, isres = 0, istype = 0,
      mainobs = 1, valobs = 1, groupnum = 1, month = 1, month1 = 1, ncovm = 0, ncove = 0,
      ncovem = 0, ncov = 0, ismodel = 0;

  // The text of the run-parameter file in the layout's order, one value per line. A model built
  // in memory has no study files: their record counts are raised to what its capacities need.
  std::string text(const input_layout& layout) const {
    variable v;
    const int records_main = std::max({mainobs, nmain, nage_main});
    const int records_val = std::max({valobs, nval, nage_val});
    v.nmain = nmain, v.nval = nval, v.nageobs = nageobs, v.nage_val = nage_val;
    v.nage_main = nage_main, v.nex = nex, v.isres = isres, v.istype = istype;
    v.mainobs = records_main, v.valobs = records_val, v.groupnum = groupnum, v.month = month;
    v.month1 = month1, v.ncovm = ncovm, v.ncove = ncove, v.ncovem = ncovem, v.ncov = ncov;
    v.ismodel = ismodel;
    std::string s;
    for (const auto& p : layout.parameters) s += " " + std::to_string(v.*p.member) + "\n";
    return s;
  }
};

class data_model {
 public:
  // A run directory with the run-parameter file `runparams` (any text) of run "t"; nothing set up.
  explicit data_model(const std::string& runparams) {
    dir.write("runparams.t.dat", runparams);
    v.pathname = dir.path();
    v.procid = "t";
  }
  // The data model of `profile`'s program set up from the parameters p.
  data_model(const run_params& p, const program_profile& profile)
      : data_model(p.text(profile.input)) {
    set_up(profile);
  }

  void set_up(const program_profile& profile) {
    allocvar(v, profile.input);
    size_main_records(v, profile.input, RecordLayout::uniform(v.nmain, v.nage_main));
    v.exunit.fill(1.0);  // values stored as a unit file of ones leaves them
  }
  // Writes file `stem` of the run.
  void file(const std::string& stem, const std::string& content) const {
    dir.write(stem + ".t.dat", content);
  }

  TempDir dir;
  variable v;
  study_buffers buffers;
};

}  // namespace zek::test
