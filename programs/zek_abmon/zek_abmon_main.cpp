/*
 * Passes the command line, the profile's output list and this program's run function to the shared
 * run_program, whose result is the exit status.
 */
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_abmon/zek_abmon.hpp"

int main(int argc, char** argv) {
  return zek::run_program("zek_abmon", zek::abmon::profile().outputs, argc, argv, zek::abmon::run);
}
