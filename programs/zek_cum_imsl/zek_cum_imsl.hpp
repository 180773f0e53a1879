#pragma once
// zek_cum_imsl: zek_cum with four differences.
//   - Every main-study record ends with a calibration flag (useind): a record whose flag is 1 or
//     more is calibrated; one whose flag is 0 or less keeps its observed exposure. The cumulative
//     summary then runs over all records alike, in the calibration and in the variance's
//     recalibration.
//   - The summarised surrogates are written to "xsurrogate" before the uncorrected fit, and the
//     summarised exposures of the corrected fit to "xhat" at the end of the calibration.
//   - Two or more Cox coefficients are fitted by the bound-constrained Newton minimiser within
//     -2..2 (cox_bcoah.hpp); there are no bound files.
//   - A fit whose minimiser reports an error has no estimate, and the report shows none.
#include "frame/cumulative_stages.hpp"
#include "frame/program.hpp"

namespace zek::cum_imsl {

// zek_cum_imsl's analysis: the stages of frame/cumulative_stages.hpp with its profile (the
// flag read with the main study, the bound-constrained fit, no bound files) and the exposure
// files written.
cumulative_program program();

// One run of zek_cum_imsl on the files of `id`, from the set-up of the data model to the report.
void run(const run_identity& id);

}  // namespace zek::cum_imsl
