#pragma once
// A generated cohort taken through zek_abmon's steps up to the corrected fit, for the tests that
// hold the incremental recalibration and score to their direct evaluation: the cohort's knobs as
// "name=value" texts, and the designs that matter to them (record flags, the residual method,
// windows of several lengths and lags, several exposures and covariates).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/cox/cox_support.hpp"
#include "tests/programs/zek_abmon/prepared_run.hpp"
#include "tools/gencohort.hpp"

namespace zek::test {

struct generated_run {
  TempDir dir;
  std::unique_ptr<prepared_run> run;
  variable* v = nullptr;

  explicit generated_run(const std::vector<std::string>& knobs) {
    gen::cohort_knobs k;
    for (const auto& a : knobs)
      if (!gen::set_knob(k, a)) throw std::runtime_error("unknown knob " + a);
    gen::write_cohort(dir.path(), "g", k);
    ConsoleCapture quiet;
    run = std::make_unique<prepared_run>(dir.path(), "g");
    run->calibrate();
    run->load_corrected_input();
    v = &run->v;
  }
};

struct cohort_design {
  const char* name;
  std::vector<std::string> knobs;
};

// Small cohorts with many risk-set groups, a tenth or more of the records flagged missing or
// outside the analysis period, and windows that reach across the groups' age ranges.
inline std::vector<cohort_design> recalibration_designs() {
  const std::vector<std::string> common = {
      "nmain=220", "rmin=2",      "rmax=14",        "nval=60",        "vrmin=4",
      "vrmax=12",  "groupnum=25", "p_missing=0.12", "p_period0=0.12", "base_hazard=0.05"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> k = common;
    k.insert(k.end(), extra.begin(), extra.end());
    return k;
  };
  return {
      {"three-record window with a covariate", with({"ncovm=1", "month=3", "month1=1"})},
      {"residual method, window ending a record back",
       with({"isres=1", "ncove=1", "ncovm=1", "month=4", "month1=2", "seed=7"})},
      {"two exposures, a long window",
       with({"nex=2", "ncove=1", "ncovem=1", "month=9", "month1=1", "seed=11"})},
      {"the previous record alone", with({"month=2", "month1=2", "seed=5"})},
      {"no averaging", with({"ncovm=2", "month=1", "month1=1", "seed=3"})},
  };
}

}  // namespace zek::test
