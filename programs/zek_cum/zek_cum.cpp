/*
 * Joins this program's profile to the shared cumulative analysis with the exposure files switched
 * off; run() does nothing beyond starting that analysis.
 */
#include "programs/zek_cum/zek_cum.hpp"

#include "programs/zek_cum/profile.hpp"

namespace zek::cum {

cumulative_program program() {
  return {profile(), /*writes_exposure_files=*/false};
}

void run(const run_identity& id) {
  run_cumulative_analysis(id, program());
}

}  // namespace zek::cum
