#include "programs/zek_abmon/zek_abmon.hpp"

int main(int argc, char** argv) {
  return zek::run_program("zek_abmon", argc, argv, zek::abmon::run);
}
