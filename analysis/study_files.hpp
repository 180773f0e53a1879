#pragma once
// The input files of a run after its run parameters: the six small files (units, names, starting
// values, bounds), the main-study file and the validation-study file. Exposures are divided by
// their units as they are read; consecutive records with one identifier form a subject, whose exit
// time, event indicator and flags come from its last record.
#include "analysis/array.hpp"
#include "analysis/variable.hpp"

namespace zek {

// Whole records of the study files as read (exposures scaled), owned by the driver for the run.
struct study_buffers {
  Array<int, 1> sub_id_maintmp{"sub_id_maintmp"};
  Array<double, 1> age_maintmp{"age_maintmp"}, bc_maintmp{"bc_maintmp"};
  Array<double, 2> ffqcalc_maintmp{"ffqcalc_maintmp"}, covar_maintmp{"covar_maintmp"};
  Array<int, 1> periodtmp{"periodtmp"}, missingtmp{"missingtmp"}, useind_tmp{"useind_tmp"};
  Array<int, 1> sub_id_valtmp{"sub_id_valtmp"};
  Array<double, 1> age_valtmp{"age_valtmp"};
  Array<double, 2> dtcalc_valtmp{"dtcalc_valtmp"}, ffqcalc_valtmp{"ffqcalc_valtmp"},
      covar_valtmp{"covar_valtmp"};

  void allocate(const variable& v, const input_layout& layout);
  void release();
};

// The units, the names and, where the layout has them, the starting values and the bounds.
void read_small_files(variable& v, const input_layout& layout);
// The main-study file, its records laid out as the layout says: identifier, age, event indicator,
// the nex surrogates, the residual-method block (with isres = 1, where the layout has one), the
// ncovvm covariates, then the period and missing flags or the calibration flag where the layout
// has them.
void read_main_study(variable& v, study_buffers& b, const input_layout& layout);
void read_validation_study(variable& v, study_buffers& b);

}  // namespace zek
