#pragma once
// What every program's entry point shares: the command line (data directory and run identifier),
// the usage line, and turning errors of the run into a message and an exit status.
#include <functional>
#include <string>

namespace zek {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

struct run_identity {
  std::string pathname;  // data directory
  std::string procid;    // run identifier, its first 20 characters
};

// Takes the two arguments. A directory of more than 255 characters is an error of the run: cut,
// it would name another directory.
run_identity take_arguments(const std::string& directory, const std::string& run_id);

// Runs `body` for a program started with argc/argv: prints the usage line and returns 2 unless
// there are exactly two arguments; returns 1 after an error of the run (message on standard error
// naming the program), 0 when body returns.
int run_program(const char* program, int argc, char** argv,
                const std::function<void(const run_identity&)>& body);

}  // namespace zek
