#pragma once
// How a program's input files are laid out: the run parameters in their file order, the program's
// rule for the counts derived from them, which members of the data model the program has, which
// small files it reads and which fields a main-study record carries. Each program's profile
// holds one; setting up the data model and reading the files take it as a value.
#include <optional>
#include <string>
#include <vector>

namespace zek {

struct variable;

// Most coefficients of a model (Cox or error model) and most covariates of a record: far beyond
// any cohort study, and far below the counts whose sums or matrices would overflow.
inline constexpr int kMostModelTerms = 10000;

// One line of the run-parameter file: its name in messages and the member it sets.
struct run_parameter {
  const char* name;
  int variable::*member;
};

struct input_layout {
  // The run-parameter file, one integer per line in this order; surplus lines are not read.
  std::vector<run_parameter> parameters;
  // Checks the values read (the file's name for the messages) and derives ncov, ncovm and ncovvm.
  void (*derive_counts)(variable& v, const std::string& file) = nullptr;

  // A main-study record ends with two integer flags, its period and its missing flag, and the
  // analysis filter's members exist (zek_abmon).
  bool record_flags = false;
  // With isres = 1 a main-study record carries a second block of nex exposures, the residual
  // method's (zek_abmon).
  bool residual_block = false;
  // A main-study record ends with an integer calibration flag, and useind exists (zek_cum_imsl).
  bool calibration_flag = false;
  // The calibration's parameters are five moments of the first exposure per risk-set group, and
  // their members exist (zek_timevarying).
  bool moment_calibration = false;
  // The copies taken before an exposure summary exist: zs_depmain_po, zshat_depmain_po (every
  // program but zek_new).
  bool summary_copies = true;
  // The first and last subject of the tie group of each failure time, fsub, exists (every program
  // but zek_abmon).
  bool failure_time_tie_groups = true;
  // The exit time of each tie group, ageobs, and fnum exist (zek_timevarying).
  bool tie_group_exit_times = false;
  // The first validation subject still under observation at each failure time, ry_val, exists
  // (zek_cum, zek_cum_imsl, zek_new).
  bool validation_first_at_risk = true;
  // The starting values of the Cox coefficients are read from xinitial (every program but
  // zek_timevarying), and their bounds from xupbound and xlowbound (zek_abmon, zek_cum, zek_new).
  bool starting_values = true;
  bool coefficient_bounds = true;
  // The covariance-structure file covpara is read after the run parameters (zek_timevarying).
  bool covariance_structure_file = false;

  // The missing codes of the study files, which the program compares with the first exposure's
  // values once they are divided by its unit: the validation study's on the reference and the
  // surrogate value (-1; zek_timevarying -100), the main study's on the exposure where the
  // program has one (-100 in zek_new). The programs' calibrations and Cox fits hold the same
  // values; reading the files needs them only to warn of a code left as it was under another
  // unit.
  double validation_missing_code = -1.0;
  std::optional<double> main_missing_code;
};

// The run-parameter files of the family: sixteen values with the averaging window month, month1
// (nmain, nval, nageobs, nage_val, nage_main, nex, isres, istype, mainobs, valobs, groupnum,
// month, month1, ncovm, ncove, ncovem); fourteen without it; twelve with one covariate count for
// both models and the switch ismodel (nmain, nval, nageobs, nage_val, nage_main, nex, ncov,
// isres, ismodel, mainobs, valobs, groupnum).
std::vector<run_parameter> run_parameters_with_window();
std::vector<run_parameter> run_parameters_without_window();
std::vector<run_parameter> run_parameters_one_covariate_count();

// The derivations of the counts. Each first checks the values it reads and stops the run, naming
// the file and the parameter, where they cannot describe a run: a negative count, no exposure,
// groupnum below 1, isres other than 0 or 1, more subjects or records of one subject than the study file's
// records, or more model terms than kMostModelTerms (sums taken in 64 bits).
//   keeping_shared_covariates: ncov = ncove with isres = 1, else ncove + ncovm; ncovm = ncovm +
//     ncovem: the covariates of both models stay in the Cox model under the residual method.
//   dropping_shared_covariates: with isres = 1, ncov = ncove and ncovm = ncovem (the value read
//     for ncovm is dropped); otherwise as above.
//   one_covariate_count: ncov is read; the Cox covariates are the same ncov columns (ncovm =
//     ncovvm = ncov, ncove = ncovem = 0).
void derive_counts_keeping_shared_covariates(variable& v, const std::string& file);
void derive_counts_dropping_shared_covariates(variable& v, const std::string& file);
void derive_counts_one_covariate_count(variable& v, const std::string& file);

}  // namespace zek
