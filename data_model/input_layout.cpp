/*
 * Gives the orders in which run parameters are read and turns the values read into the model's
 * covariate counts. Each list pairs a name with the member of variable that a position in the file
 * sets; a derivation then works on the filled variable in place. It checks first and assigns last,
 * so a rejected run leaves the counts as read. Derivations overwrite some of their own inputs, so
 * each belongs once after a reading.
 */
#include "data_model/input_layout.hpp"

#include <cstdint>

#include "data_model/error.hpp"
#include "data_model/variable.hpp"

namespace zek {

namespace {

[[noreturn]] void bad_parameter(const std::string& file, const std::string& why) {
  fail("run parameters in " + file + ": " + why);
}

// What every derivation requires of the values read.
void check_common(const variable& v, const std::string& file) {
  // ncov is tested even where the parameter list does not read it, so variable must hold a
  // non-negative value there beforehand.
  const struct {
    const char* name;
    int value;
  } counts[] = {{"nmain", v.nmain},
                {"nval", v.nval},
                {"nageobs", v.nageobs},
                {"nage_val", v.nage_val},
                {"nage_main", v.nage_main},
                {"mainobs", v.mainobs},
                {"valobs", v.valobs},
                {"ncovm", v.ncovm},
                {"ncove", v.ncove},
                {"ncovem", v.ncovem},
                {"ncov", v.ncov}};
  // Runs before the comparisons with mainobs and valobs, so mainobs = -1 is reported as negative,
  // not as nmain being too large.
  for (const auto& c : counts)
    if (c.value < 0)
      bad_parameter(file, std::string(c.name) + " = " + std::to_string(c.value) + " is negative");
  if (v.nex < 1)
    bad_parameter(file, "nex = " + std::to_string(v.nex) + ", at least one exposure is needed");
  // The derivations compare isres only with 1, so a 2 would otherwise pass silently as 0.
  if (v.isres != 0 && v.isres != 1)
    bad_parameter(file, "isres = " + std::to_string(v.isres) + ", it must be 0 or 1");
  // Below 1 every failure time would close a group of its own, whatever its validation records.
  if (v.groupnum < 1)
    bad_parameter(file, "groupnum = " + std::to_string(v.groupnum) +
                            ", it must be at least 1 (the least number of validation records "
                            "at a risk-set group's failure times)");
  // Every subject has at least one record, and no subject more records than its file holds: a
  // capacity beyond the file's records can only be a mistake, and would be created before the
  // file is read.
  const struct {
    const char* name;
    int value;
    const char* limit_name;
    int limit;
  } fits[] = {{"nmain", v.nmain, "mainobs", v.mainobs},
              {"nage_main", v.nage_main, "mainobs", v.mainobs},
              {"nval", v.nval, "valobs", v.valobs},
              {"nage_val", v.nage_val, "valobs", v.valobs}};
  // Equality passes: nmain = mainobs = 500 means one record per subject, while nmain = 501 stops.
  for (const auto& f : fits)
    if (f.value > f.limit)
      bad_parameter(file, std::string(f.name) + " = " + std::to_string(f.value) +
                              " is more than the " + f.limit_name + " = " +
                              std::to_string(f.limit) + " records of its study file");
}

// The model's terms, summed in 64 bits: the derived counts must fit the data model's integers and
// describe a model that can be fitted.
void check_terms(const std::string& file, const char* what, std::int64_t terms) {
  if (terms > kMostModelTerms)
    bad_parameter(file, std::string(what) + " = " + std::to_string(terms) + " is more than the " +
                            std::to_string(kMostModelTerms) +
                            " terms a model of this system can take");
}

// Needs the counts as read: once ncovm has taken in ncovem, these sums would count ncovem twice.
void check_covariate_sums(const variable& v, const std::string& file) {
  // Widened before adding, since two counts of 2,000,000,000 already overflow an int. Once the
  // sums pass, the derivations can add in int.
  const std::int64_t nex = v.nex, ncovm = v.ncovm, ncove = v.ncove, ncovem = v.ncovem;
  check_terms(file, "nex", nex);
  // This is the largest value ncovvm can take.
  check_terms(file, "ncove + ncovm + ncovem", ncove + ncovm + ncovem);
  check_terms(file, "nex + ncovm + ncovem", nex + ncovm + ncovem);
  check_terms(file, "nex + ncove + ncovm + 1", nex + ncove + ncovm + 1);
}

}  // namespace

// Order is the only link between a line and its member: all are ints, so a swapped pair would
// compile and misassign values.
std::vector<run_parameter> run_parameters_with_window() {
  return {{"nmain", &variable::nmain},         {"nval", &variable::nval},
          {"nageobs", &variable::nageobs},     {"nage_val", &variable::nage_val},
          {"nage_main", &variable::nage_main}, {"nex", &variable::nex},
          {"isres", &variable::isres},         {"istype", &variable::istype},
          {"mainobs", &variable::mainobs},     {"valobs", &variable::valobs},
          {"groupnum", &variable::groupnum},   {"month", &variable::month},
          {"month1", &variable::month1},       {"ncovm", &variable::ncovm},
          {"ncove", &variable::ncove},         {"ncovem", &variable::ncovem}};
}

std::vector<run_parameter> run_parameters_without_window() {
  return {{"nmain", &variable::nmain},         {"nval", &variable::nval},
          {"nageobs", &variable::nageobs},     {"nage_val", &variable::nage_val},
          {"nage_main", &variable::nage_main}, {"nex", &variable::nex},
          {"isres", &variable::isres},         {"istype", &variable::istype},
          {"mainobs", &variable::mainobs},     {"valobs", &variable::valobs},
          {"groupnum", &variable::groupnum},   {"ncovm", &variable::ncovm},
          {"ncove", &variable::ncove},         {"ncovem", &variable::ncovem}};
}

// ncov stands seventh, where the other two lists have isres.
std::vector<run_parameter> run_parameters_one_covariate_count() {
  return {{"nmain", &variable::nmain},         {"nval", &variable::nval},
          {"nageobs", &variable::nageobs},     {"nage_val", &variable::nage_val},
          {"nage_main", &variable::nage_main}, {"nex", &variable::nex},
          {"ncov", &variable::ncov},           {"isres", &variable::isres},
          {"ismodel", &variable::ismodel},     {"mainobs", &variable::mainobs},
          {"valobs", &variable::valobs},       {"groupnum", &variable::groupnum}};
}

void derive_counts_keeping_shared_covariates(variable& v, const std::string& file) {
  check_common(v, file);
  check_covariate_sums(v, file);
  // With month1 = 0 the averaging window of record j would end at j + 1, past the record itself.
  if (v.month1 < 1)
    bad_parameter(file, "month1 = " + std::to_string(v.month1) + ", it must be at least 1");
  // month = 2 with month1 = 4 would give record 10 the window 9..7, which is empty and averages to
  // 0.0.
  if (v.month < v.month1)
    bad_parameter(file, "month = " + std::to_string(v.month) +
                            " is less than month1 = " + std::to_string(v.month1));
  // Must precede the next line, which replaces the ncovm used here. Reading ncove = 2, ncovm = 3,
  // ncovem = 1 gives ncov 2 (isres = 1) or 5, then ncovm 4 and ncovvm 6.
  v.ncov = v.isres == 1 ? v.ncove : v.ncove + v.ncovm;
  v.ncovm = v.ncovm + v.ncovem;
  v.ncovvm = v.ncove + v.ncovm;
}

void derive_counts_dropping_shared_covariates(variable& v, const std::string& file) {
  check_common(v, file);
  // The ncovm read counts towards the limit even when isres = 1 discards it below.
  check_covariate_sums(v, file);
  // With the counts 2, 3 and 1 for ncove, ncovm and ncovem, isres = 1 gives ncov 2, ncovm 1 and
  // ncovvm 3.
  if (v.isres == 1) {
    v.ncov = v.ncove;
    v.ncovm = v.ncovem;
  } else {
    v.ncov = v.ncove + v.ncovm;
    v.ncovm = v.ncovm + v.ncovem;
  }
  v.ncovvm = v.ncove + v.ncovm;
}

void derive_counts_one_covariate_count(variable& v, const std::string& file) {
  check_common(v, file);
  // Widening the first operand makes the whole sum 64-bit. With nex = 1, ncov = 9998 passes and
  // 9999 stops.
  check_terms(file, "nex + ncov + 1", std::int64_t{v.nex} + v.ncov + 1);
  v.ncove = 0;
  v.ncovem = 0;
  v.ncovm = v.ncov;
  v.ncovvm = v.ncov;
}

}  // namespace zek
