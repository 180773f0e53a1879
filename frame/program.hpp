#pragma once
// What every program's entry point shares: the command line (data directory and run identifier),
// the usage line, and turning errors of the run into a message and an exit status.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zek {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

// Characters of the run identifier that name the run's files.
inline constexpr std::size_t kRunIdentifierWidth = 20;

struct run_identity {
  std::string pathname;  // data directory
  std::string procid;    // run identifier, its first 20 characters
};

// Takes the two arguments. A directory of more than 255 characters is an error of the run: cut,
// it would name another directory. A run identifier of more than 20 characters is cut to its first
// 20, with a warning naming both: the run's files are those of the identifier as cut.
run_identity take_arguments(const std::string& directory, const std::string& run_id);

// An output file of a program: its stem and extension (the name is built by run_file_name).
struct output_name {
  std::string_view stem, ext;
};

// Runs `body` for a program started with argc/argv: prints the usage line on standard error and
// returns 2, touching no file, unless there are exactly two arguments; checks the data directory
// (check_data_directory) before body runs; returns 1 after an error of the run (message on
// standard error naming the program), 0 when body returns. A run that ends
// with 1 leaves none of `outputs` (the program's output files) under its run identifier: what it
// wrote before it stopped would read as the results of a run that did not end.
int run_program(const char* program, const std::vector<output_name>& outputs, int argc, char** argv,
                const std::function<void(const run_identity&)>& body);

// The data directory checked before any work: it must exist, be a directory and let the run write
// into it (its outputs go there). Each failure is an error of the run naming the directory and the
// system's reason.
void check_data_directory(const std::string& directory);

// Removes the files that an earlier run of this run identifier left under the names of a
// program's outputs, so that a run that stops leaves none of them beside its own, where they would
// read as its results. Names that do not exist are skipped; a link is removed, not what it points
// to; a directory under such a name, or a file that cannot be removed, is an error of the run.
void remove_earlier_outputs(const run_identity& id, const std::vector<output_name>& outputs);

}  // namespace zek
