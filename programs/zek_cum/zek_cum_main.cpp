/*
 * Passes the command line, the profile's output list and this program's run function to
 * run_program and returns its status.
 */
#include "programs/zek_cum/profile.hpp"
#include "programs/zek_cum/zek_cum.hpp"

int main(int argc, char** argv) {
  return zek::run_program("zek_cum", zek::cum::profile().outputs, argc, argv, zek::cum::run);
}
