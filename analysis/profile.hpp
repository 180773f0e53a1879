#pragma once
// What makes one program of the family differ from the others in the code they share: the layout
// of its input files, the variant of its Cox routines (which its variance takes too), the variant
// of its variance and of its report. Each program assembles its profile once and passes it down.
#include "analysis/input_layout.hpp"
#include "analysis/report.hpp"
#include "cox/cox_variant.hpp"
#include "variance/variance_variant.hpp"

namespace zek {

struct program_profile {
  input_layout input;
  cox_variant cox;
  variance_variant variance;
  report_variant report;
};

}  // namespace zek
