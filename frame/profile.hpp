#pragma once
// What makes one program of the family differ from the others in the code they share: the layout
// of its input files, the variant of its error-model fits, of its Cox routines (which its
// variance takes too), of its variance and of its report. Each program assembles its profile once
// and passes it down.
#include <vector>

#include "data_model/input_layout.hpp"
#include "frame/program.hpp"
#include "frame/report.hpp"
#include "calibration/calibration_variant.hpp"
#include "cox/cox_variant.hpp"
#include "variance/variance_variant.hpp"

namespace zek {

struct program_profile {
  // The files a run writes: those of its run identifier that an earlier run left are removed when
  // the run starts, and every one of them when it stops on an error (run_program), so that a run
  // that stops leaves none that read as its results.
  std::vector<output_name> outputs = {{"Output", ".txt"}, {"Output", ".csv"}};
  input_layout input;
  calibration_variant calibration;
  cox_variant cox;
  variance_variant variance;
  report_variant report;
};

}  // namespace zek
