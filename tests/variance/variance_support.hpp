#pragma once
// Test support for the variance routines: a data model that carries only the counts the
// derivative-carrying operations read, random numbers, and running a routine in a child process
// the way a program runs it, to see its message and exit status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "analysis/program.hpp"
#include "analysis/variable.hpp"

namespace zek::test {

inline variable counts_only(int nex, int ncov) {
  variable v;
  v.nex = nex;
  v.ncov = ncov;
  return v;
}

inline double uniform(std::mt19937_64& rng, double lo, double hi) {
  return lo + (hi - lo) * (static_cast<double>(rng() >> 11) * 0x1.0p-53);
}

// Runs `body` as zek_abmon's entry point runs a run, and exits with the status it would return.
[[noreturn]] inline void exit_as_program(const std::function<void()>& body) {
  char prog[] = "zek_abmon", dir[] = ".", id[] = "t";
  char* argv[] = {prog, dir, id, nullptr};
  std::exit(run_program("zek_abmon", 3, argv, [&](const run_identity&) { body(); }));
}

}  // namespace zek::test
