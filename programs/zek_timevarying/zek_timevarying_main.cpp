/*
 * Passes the command line, the profile's outputs and the run function to run_program.
 */
#include "programs/zek_timevarying/profile.hpp"
#include "programs/zek_timevarying/zek_timevarying.hpp"

int main(int argc, char** argv) {
  return zek::run_program("zek_timevarying", zek::timevarying::profile().outputs, argc, argv,
                          zek::timevarying::run);
}
