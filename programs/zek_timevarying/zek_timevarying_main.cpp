#include "programs/zek_timevarying/zek_timevarying.hpp"

int main(int argc, char** argv) {
  return zek::run_program("zek_timevarying", argc, argv, zek::timevarying::run);
}
