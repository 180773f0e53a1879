#pragma once
// zek_cum: the exposure at a record is the cumulative total (istype 3) or average of the
// subject's exposure over its records up to it, with a general linear measurement-error model.
// The uncorrected fit takes the summary of the surrogates; the calibration calibrates each record
// from its own surrogates and summarises the calibrated values the same way.
#include "frame/cumulative_stages.hpp"
#include "frame/program.hpp"

namespace zek::cum {

// zek_cum's analysis: the stages of frame/cumulative_stages.hpp with its profile, every record
// calibrated and no exposure files written.
cumulative_program program();

// One run of zek_cum on the files of `id`, from the set-up of the data model to the report.
void run(const run_identity& id);

}  // namespace zek::cum
