#pragma once
#include "analysis/program.hpp"

namespace zek::abmon {

// One run of zek_abmon on the files of `id`, from the set-up of the data model to the report.
void run(const run_identity& id);

}  // namespace zek::abmon
