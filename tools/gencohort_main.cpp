// zek_gencohort <directory> <run-id> [knob=value ...]: writes a synthetic zek_abmon input set.
#include <iostream>

#include "data_model/error.hpp"
#include "tools/gencohort.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: zek_gencohort <directory> <run-id> [knob=value ...]\n";
    return 2;
  }
  zek::gen::cohort_knobs k;
  for (int a = 3; a < argc; ++a)
    if (!zek::gen::set_knob(k, argv[a])) {
      std::cerr << "zek_gencohort: unknown knob or bad value: " << argv[a] << "\n";
      return 2;
    }
  try {
    const auto c = zek::gen::write_cohort(argv[1], argv[2], k);
    std::cout << "main: " << c.nmain << " subjects, " << c.mainobs << " records, " << c.events
              << " events; validation: " << c.nval << " subjects, " << c.valobs << " records\n";
  } catch (const zek::RunError& e) {
    std::cerr << "zek_gencohort: error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
