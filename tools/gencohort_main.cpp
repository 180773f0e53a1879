// zek_gencohort <directory> <run-id> [knob=value ...]: writes a synthetic input set of one program.
#include <iostream>
#include <string_view>

#include "data_model/error.hpp"
#include "tools/gencohort.hpp"

namespace {

constexpr const char* usage = "usage: zek_gencohort <directory> <run-id> [knob=value ...]\n";

}  // namespace

int main(int argc, char** argv) {
  // The flag is looked for in every argument before their number is tested, so a lone --help gets
  // the full text and status 0 and not the usage error.
  for (int a = 1; a < argc; ++a)
    if (std::string_view(argv[a]) == "--help" || std::string_view(argv[a]) == "-h") {
      std::cout << usage
                << "Writes the input files of one run, <stem>.<run-id>.dat, into <directory> "
                   "(created when missing).\n\n"
                << zek::gen::knob_help() << "\n"
                << zek::gen::cohort_help();
      return 0;
    }
  if (argc < 3) {
    std::cerr << usage << "zek_gencohort --help lists the knobs.\n";
    return 2;
  }
  zek::gen::cohort_knobs k;
  // Knobs start at the third argument and are all set before write_cohort is called, so a bad one
  // ends the run with status 2 before any file is written.
  for (int a = 3; a < argc; ++a)
    if (!zek::gen::set_knob(k, argv[a])) {
      std::cerr << "zek_gencohort: unknown knob or bad value: " << argv[a]
                << " (zek_gencohort --help lists the knobs)\n";
      return 2;
    }
  try {
    const auto c = zek::gen::write_cohort(argv[1], argv[2], k);
    // Status 1 marks a run that failed while writing, status 2 a command line that was refused.
    std::cout << "main: " << c.nmain << " subjects, " << c.mainobs << " records, " << c.events
              << " events; validation: " << c.nval << " subjects, " << c.valobs << " records\n";
  } catch (const zek::RunError& e) {
    std::cerr << "zek_gencohort: error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
