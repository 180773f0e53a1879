#pragma once
// The input files of a run after its run parameters: the six small files (units, names, starting
// values, bounds), the main-study file and the validation-study file. Exposures are divided by
// their units as they are read; consecutive records with one identifier form a subject, whose exit
// time, event indicator and flags come from its last record. A subject's records stand together
// and its ages increase strictly in file order, in both studies: an identifier that comes back
// after other subjects' records, or a record at or before the age of the record above it, stops
// the run.
#include <string>
#include <string_view>
#include <vector>

#include "data_model/array.hpp"
#include "data_model/variable.hpp"

namespace zek {

// The validation study's records as read (exposures scaled), before they are grouped into
// subjects: created by read_validation_study and released once it has stored them. The main
// study is read straight into its record arrays.
struct study_buffers {
  Array<int, 1> sub_id_valtmp{"sub_id_valtmp"};
  Array<double, 1> age_valtmp{"age_valtmp"};
  Array<double, 2> dtcalc_valtmp{"dtcalc_valtmp"}, ffqcalc_valtmp{"ffqcalc_valtmp"},
      covar_valtmp{"covar_valtmp"};

  void allocate(const variable& v);
  void release();
};

// The stems of every input file of a run in the layout, in the order the run reads them: the run
// parameters, the covariance-structure file (where the layout has it), the small files, the main
// study and the validation study.
std::vector<std::string_view> input_file_stems(const input_layout& layout);
// Every input file of the run (pathname, procid) checked to exist, be a regular file and open for
// reading, in the order the run reads them, before any is read: a missing or unreadable file
// stops the run with the error its read would raise, but before anything is read or written.
void check_input_files(const variable& v, const input_layout& layout);

// The units, the names and, where the layout has them, the starting values and the bounds. Two
// names of exposures or covariates that are equal only as cut to their first 10 characters get a
// warning: the report and the table could not tell them apart.
void read_small_files(variable& v, const input_layout& layout);
// The main-study file, its records laid out as the layout says: identifier, age, event indicator,
// the nex surrogates, the residual-method block (with isres = 1, where the layout has one), the
// ncovvm covariates, then the period and missing flags or the calibration flag where the layout
// has them. The records are read straight into the record arrays age_main, bc_main, zs_depmain,
// zs_depmain_res (with isres = 1, where the layout has it), covar_main, period and missing or
// useind (where the layout has them), which it creates with each subject's room its records; the
// other record arrays are released. Sets sub_id_main, j_main, t_main, del_main (and pd_main,
// mis_main). Nothing else of the file is kept.
// Records after the mainobs-th are not read; a file that holds any gets a warning saying so. The
// same holds for the validation study and valobs. An event on a record before its subject's last
// is not counted (the last record gives the event) and gets a warning with the first such record
// and their count.
// Where the unit of exposure 1 is not 1, a value of exposure 1 that equals a missing code of the
// layout as written (the validation study's on the reference or surrogate value, the main study's
// where the layout has one) is a value, not the code, and gets a warning per file.
void read_main_study(variable& v, study_buffers& b, const input_layout& layout);
void read_validation_study(variable& v, study_buffers& b, const input_layout& layout);

// The clause that every advice to change an exposure's unit carries: the missing codes are compared
// after the division by the unit, so a code written for one unit is a value under another.
std::string missing_codes_follow_the_unit();

}  // namespace zek
