/*
 * Turns the command line into one call of the body and its outcome into an exit status, flushing
 * the console before each error message or return.
 */
#include "analysis/program.hpp"

#include <iostream>
#include <new>

#include "analysis/error.hpp"
#include "analysis/writer.hpp"

namespace zek {

run_identity take_arguments(const std::string& directory, const std::string& run_id) {
  if (directory.size() > 255)
    fail("the data directory has " + std::to_string(directory.size()) +
         " characters; at most 255 are allowed");
  // A shorter identifier stays whole; one of 25 characters loses its last five.
  return run_identity{directory, run_id.substr(0, 20)};
}

int run_program(const char* program, int argc, char** argv,
                const std::function<void(const run_identity&)>& body) {
  if (argc != 3) {
    say(FreeLine() << "usage: fitrun < path > < pid >");
    console().flush();
    return kExitUsage;
  }
  try {
    // Called inside the try, so a refused directory ends like an error of the body.
    body(take_arguments(argv[1], argv[2]));
    console().flush();
    return kExitOk;
  } catch (const RunError& e) {
    console().flush();
    std::cerr << program << ": error: " << e.what() << std::endl;
  } catch (const std::bad_alloc&) {
    console().flush();
    std::cerr << program << ": error: not enough memory for the sizes of this run" << std::endl;
  } catch (const std::length_error&) {
    console().flush();
    std::cerr << program << ": error: the sizes of this run exceed what this machine can hold"
              << std::endl;
  }
  // Reached only from the three handlers; other exception types pass on to the caller.
  return kExitError;
}

}  // namespace zek
