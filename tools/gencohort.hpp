#pragma once
// Synthetic cohorts for tests, benchmarks and the shipped example: a main study of subjects
// followed at integer ages (so risk sets are exact), with true exposures, error-prone surrogates,
// covariates, record flags and events drawn from a Cox model on the true exposure, and a
// validation study of reference and surrogate values at the same ages. Fixed seed, portable
// random numbers: one set of knobs gives the same files on every platform.
#include <cstdint>
#include <string>

namespace zek::gen {

// The input format of one program of the family.
enum class input_format { zek_abmon, zek_cum, zek_cum_imsl, zek_new, zek_timevarying };

struct cohort_knobs {
  input_format format = input_format::zek_abmon;  // knob "format=zek_cum", ...
  std::uint64_t seed = 20261216;
  int nmain = 200;          // main-study subjects
  int rmin = 3, rmax = 10;  // records per main-study subject
  int nex = 1;              // exposures
  int ncovm = 0;            // covariates in both models (as the run-parameter file gives them;
                            // zek_timevarying's one count ncov)
  int ncove = 0;            // covariates in the error model only
  int ncovem = 0;           // covariates in the Cox model only
  int isres = 0;
  int istype = 0;
  int month = 3, month1 = 1;
  int nval = 60;              // validation subjects
  int vrmin = 4, vrmax = 12;  // records per validation subject
  int groupnum = 20;
  double unit = 1.0;               // unit of every exposure; values in the files are in these units
  double p_period0 = 0.05;         // chance that a record lies outside the analysis period
  double p_missing = 0.05;         // chance that a record's exposure is flagged missing
  double p_valmissing = 0.02;      // chance that a validation record carries the missing code
  double p_observed = 0.3;         // zek_cum_imsl: chance that a record keeps its observed exposure
  int ismodel = 0;                 // zek_timevarying: its run parameter ismodel
  double icc = 0.5, tau = 1.0;     // zek_timevarying: its covariance-structure file
  double beta = 0.4;               // log hazard ratio per unit of true exposure 1
  double base_hazard = 0.02;       // yearly hazard at exposure 0
  double error_sd = 0.6;           // measurement error of the surrogate
  int age_min = 40, age_max = 60;  // entry ages
};

struct cohort_counts {
  int nmain = 0, nval = 0, mainobs = 0, valobs = 0, nage_main = 0, nage_val = 0, nageobs = 0,
      events = 0;
};

// Writes the input files of run `run_id` in the knobs' format into `dir`, created with its
// parents when missing: runparams, exunit, expnames, covnames, the starting values and bounds the program reads, main and
// validation; returns the counts it declared.
cohort_counts write_cohort(const std::string& dir, const std::string& run_id,
                           const cohort_knobs& k);

// Sets a knob from "name=value"; false when the name is unknown or the value malformed.
bool set_knob(cohort_knobs& k, const std::string& assignment);

// Every knob that set_knob takes, one a line with its default and meaning, then the formats.
std::string knob_help();

// How write_cohort draws a cohort: its records, exposures, covariates, events and validation
// study, as the help states them (no line begins with two blanks, which mark a knob's line).
std::string cohort_help();

}  // namespace zek::gen
