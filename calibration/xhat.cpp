/*
 * Hands the compacted calibrated exposures to the shared exposure-file writer.
 */
#include "calibration/xhat.hpp"

#include "analysis/analysis_filter.hpp"

namespace zek {

void write_xhat(const variable& v) { write_exposure_file(v, "xhat", v.zshat_depmain); }

}  // namespace zek
