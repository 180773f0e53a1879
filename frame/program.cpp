#include "frame/program.hpp"

#include <filesystem>
#include <iostream>
#include <new>
#include <system_error>

#include "data_model/error.hpp"
#include "data_model/memory.hpp"
#include "data_model/reader.hpp"
#include "data_model/writer.hpp"

namespace zek {

run_identity take_arguments(const std::string& directory, const std::string& run_id) {
  if (directory.size() > 255)
    fail("the data directory has " + std::to_string(directory.size()) +
         " characters; at most 255 are allowed");
  return run_identity{directory, run_id.substr(0, 20)};
}

void remove_earlier_outputs(const run_identity& id, const std::vector<output_name>& outputs) {
  for (const auto& o : outputs) {
    const std::string name = run_file_name(id.pathname, id.procid, o.stem, o.ext);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(name, ec);
    if (ec || !std::filesystem::exists(status)) continue;
    if (std::filesystem::is_directory(status))
      fail("cannot replace output file " + name + ": it is a directory");
    std::filesystem::remove(name, ec);
    if (ec) fail("cannot remove the earlier output file " + name + ": " + ec.message());
  }
}

int run_program(const char* program, int argc, char** argv,
                const std::function<void(const run_identity&)>& body) {
  if (argc != 3) {
    // A usage error: standard error, as every command line reports one.
    std::cerr << (FreeLine() << "usage: fitrun < path > < pid >").str() << std::endl;
    return kExitUsage;
  }
  return_released_memory();
  try {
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
  return kExitError;
}

}  // namespace zek
