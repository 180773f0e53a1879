#pragma once
// The generated cohorts on which the incremental cumulative recalibration and score derivative are
// held to their full evaluation: both summaries, one and two exposures, covariates of either model
// or both, the residual method and calibration flags with every value the format allows.
#include <cstdint>
#include <string>
#include <vector>

#include "frame/profile.hpp"
#include "programs/zek_cum/profile.hpp"
#include "programs/zek_cum_imsl/profile.hpp"
#include "tests/calibration/cumulative_run.hpp"

namespace zek::test {

struct cumulative_design {
  const char* name;
  std::vector<std::string> knobs;
  const program_profile* profile;
  // Every record keeps its observed exposure: nothing depends on the calibration coefficients.
  bool nothing_calibrated = false;
};

// Small cohorts with many risk-set groups.
inline std::vector<cumulative_design> cumulative_designs() {
  const std::vector<std::string> common = {"nmain=220",   "rmin=2",          "rmax=14",
                                           "nval=60",     "vrmin=4",         "vrmax=12",
                                           "groupnum=25", "base_hazard=0.05"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> k = common;
    k.insert(k.end(), extra.begin(), extra.end());
    return k;
  };
  const program_profile* cum = &cum::profile();
  const program_profile* imsl = &cum_imsl::profile();
  return {
      {"cumulative total, two covariates in both models",
       with({"format=zek_cum", "istype=3", "ncovm=2"}), cum},
      {"cumulative average, two exposures, covariates of each model",
       with({"format=zek_cum", "istype=0", "nex=2", "ncove=1", "ncovm=1", "ncovem=1", "seed=11"}),
       cum},
      {"residual method, cumulative total",
       with({"format=zek_cum", "isres=1", "istype=3", "ncove=1", "ncovm=1", "ncovem=1", "seed=7"}),
       cum},
      {"calibration flags, cumulative average, two exposures",
       with({"format=zek_cum_imsl", "istype=2", "nex=2", "ncovm=1", "seed=5"}), imsl},
      {"calibration flags, cumulative total",
       with({"format=zek_cum_imsl", "istype=3", "ncovm=1", "p_observed=0.5", "seed=3"}), imsl},
      {"every record keeps its observed exposure",
       with({"format=zek_cum_imsl", "istype=3", "ncovm=1", "p_observed=1", "seed=13"}), imsl, true},
  };
}

inline std::unique_ptr<cumulative_run> make_run(const cumulative_design& d) {
  return std::make_unique<cumulative_run>(d.knobs, *d.profile);
}

}  // namespace zek::test
