#pragma once
// What both fuzz targets share: a scratch directory of the process, writing a file, and reporting
// a finding (a broken promise that no sanitizer sees) as a crash that libFuzzer keeps.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zek::fuzz {

// The scratch directory of the process, made on first use and removed when the process exits.
inline const std::string& scratch_directory() {
  struct directory {
    std::string path;
    directory() {
      const char* tmp = std::getenv("TMPDIR");
      std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zek_fuzz_XXXXXX";
      std::vector<char> buf(tmpl.begin(), tmpl.end());
      buf.push_back('\0');
      if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
      path = buf.data();
    }
    ~directory() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const directory d;
  return d.path;
}

inline void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

[[noreturn]] inline void finding(const std::string& what) {
  std::fprintf(stderr, "zek fuzz finding: %s\n", what.c_str());
  std::abort();
}

}  // namespace zek::fuzz
