/*
 * Passes the command line, the profile's outputs and run to run_program.
 */
#include "programs/zek_new/profile.hpp"
#include "programs/zek_new/zek_new.hpp"

int main(int argc, char** argv) {
  return zek::run_program("zek_new", zek::new_::profile().outputs, argc, argv, zek::new_::run);
}
