/*
 * Joins this program's profile to the shared cumulative analysis with the exposure files switched
 * on, which the profile's output list has entries for.
 */
#include "programs/zek_cum_imsl/zek_cum_imsl.hpp"

#include "programs/zek_cum_imsl/profile.hpp"

namespace zek::cum_imsl {

cumulative_program program() {
  return {profile(), /*writes_exposure_files=*/true};
}

void run(const run_identity& id) {
  run_cumulative_analysis(id, program());
}

}  // namespace zek::cum_imsl
