#include "frame/program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <system_error>

#include "data_model/error.hpp"
#include "data_model/memory.hpp"
#include "data_model/reader.hpp"
#include "data_model/writer.hpp"

namespace zek {

namespace {

// What stays under an output's name once it is removed: nothing (there was nothing, or it went;
// a link goes, never what it points to), a directory (which no run writes, so it is left alone),
// or a file the system would not remove, with the reason.
struct output_removal {
  bool directory = false;
  std::string error;
};

output_removal remove_output_file(const std::string& name) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(name, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  if (std::filesystem::is_directory(status)) return {true, ""};
  std::filesystem::remove(name, ec);
  return {false, ec ? ec.message() : ""};
}

// After an error of the run, every output of its run identifier goes, whichever run wrote it: a
// complete file of a run that did not end would read as its result. Only the output names in the
// data directory are touched. A file that stays although it should go is said on standard error
// after the run's own error.
void remove_outputs_of_stopped_run(const char* program, const run_identity& id,
                                   const std::vector<output_name>& outputs) {
  for (const auto& o : outputs) {
    try {
      const std::string name = run_file_name(id.pathname, id.procid, o.stem, o.ext);
      const output_removal r = remove_output_file(name);
      if (!r.error.empty())
        std::cerr << program << ": error: the output file " << name
                  << " of the stopped run could not be removed: " << r.error << std::endl;
    } catch (const std::exception&) {
      // A name that cannot be built (longer than 255 characters) names no file the run wrote.
    }
  }
}

}  // namespace

run_identity take_arguments(const std::string& directory, const std::string& run_id) {
  if (directory.size() > 255)
    fail("the data directory has " + std::to_string(directory.size()) +
         " characters; at most 255 are allowed");
  run_identity id{directory, run_id.substr(0, kRunIdentifierWidth)};
  // The files the user named are not the ones the run reads and writes.
  if (run_id.size() > kRunIdentifierWidth)
    warn("the run identifier \"" + run_id + "\" has " + std::to_string(run_id.size()) +
         " characters; only its first " + std::to_string(kRunIdentifierWidth) +
         " are used, so the run reads and writes the files of \"" + id.procid + "\"");
  return id;
}

void check_data_directory(const std::string& directory) {
  // Every name of the run is the directory, "/" and the file's: the directory as those names see
  // it (an empty argument is the root). Without this check a missing directory shows as a missing
  // input file, which reads like a misspelt run identifier, and one the run cannot write into
  // only once the analysis is done.
  const std::string named = directory + "/";
  const std::string shown = directory.empty() ? named : directory;
  struct stat st {};
  if (::stat(named.c_str(), &st) != 0) {
    const int reason = errno;
    fail("cannot use the data directory " + shown + ": " +
         std::generic_category().message(reason) +
         "; the run reads its input files from it and writes its outputs into it");
  }
  if (::access(named.c_str(), W_OK | X_OK) != 0) {
    const int reason = errno;
    fail("cannot write into the data directory " + shown + ": " +
         std::generic_category().message(reason) + "; the run writes its outputs there");
  }
}

void remove_earlier_outputs(const run_identity& id, const std::vector<output_name>& outputs) {
  for (const auto& o : outputs) {
    const std::string name = run_file_name(id.pathname, id.procid, o.stem, o.ext);
    const output_removal r = remove_output_file(name);
    if (r.directory) fail("cannot replace output file " + name + ": it is a directory");
    if (!r.error.empty()) fail("cannot remove the earlier output file " + name + ": " + r.error);
  }
}

int run_program(const char* program, const std::vector<output_name>& outputs, int argc, char** argv,
                const std::function<void(const run_identity&)>& body) {
  if (argc != 3) {
    // A usage error: standard error, as every command line reports one.
    std::cerr << (FreeLine() << "usage: fitrun < path > < pid >").str() << std::endl;
    return kExitUsage;
  }
  return_released_memory();
  std::optional<run_identity> id;
  try {
    id = take_arguments(argv[1], argv[2]);
    check_data_directory(id->pathname);
    body(*id);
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
  if (id) remove_outputs_of_stopped_run(program, *id, outputs);
  return kExitError;
}

}  // namespace zek
