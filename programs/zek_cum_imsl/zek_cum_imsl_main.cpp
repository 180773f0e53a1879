/*
 * Passes the command line, the profile's output list and this program's run function to
 * run_program and returns its status.
 */
#include "programs/zek_cum_imsl/profile.hpp"
#include "programs/zek_cum_imsl/zek_cum_imsl.hpp"

int main(int argc, char** argv) {
  return zek::run_program("zek_cum_imsl", zek::cum_imsl::profile().outputs, argc, argv,
                          zek::cum_imsl::run);
}
