#include "programs/zek_new/zek_new.hpp"

int main(int argc, char** argv) {
  return zek::run_program("zek_new", argc, argv, zek::new_::run);
}
