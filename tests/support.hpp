#pragma once
// Shared test support: temporary run directories, input files, running a program as a subprocess.
#include <sys/wait.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data_model/error.hpp"
#include "data_model/writer.hpp"

namespace zek::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zek_test_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
  }
  std::string read(const std::string& name) const { return slurp(file(name)); }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
  }

 private:
  std::string path_;
};

struct ProcessResult {
  int status = -1;
  std::string out, err;
};

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a program with the given arguments, capturing standard output and standard error.
inline ProcessResult run_process(const std::string& exe, const std::vector<std::string>& args) {
  TempDir capture;
  std::string cmd = shell_quote(exe);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  cmd += " >" + shell_quote(capture.file("out")) + " 2>" + shell_quote(capture.file("err"));
  const int raw = std::system(cmd.c_str());
  ProcessResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = capture.read("out");
  r.err = capture.read("err");
  return r;
}

// The message of the error of the run that f raises; empty when it raises none.
inline std::string run_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RunError& e) {
    return e.what();
  }
  return "";
}

// The warning lines that f writes, each with its "warning: "; f's errors pass through.
inline std::vector<std::string> warnings_of(const std::function<void()>& f) {
  std::ostringstream os;
  struct restore {
    ~restore() { set_warnings(nullptr); }
  } r;
  set_warnings(&os);
  f();
  std::vector<std::string> lines;
  std::istringstream in(os.str());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The same double to the bit: tells 0.0 from -0.0, and one NaN from another.
inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A double written with all its digits (17 significant), as an edited study file must hold it: a
// value that the edit moves by a constant reads back as exactly that value.
inline std::string exact(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// A study file's record as its fields (split on blanks), in, and as it is to be written, out: an
// empty result drops the record.
using record_edit = std::function<std::vector<std::string>(std::vector<std::string>)>;

// Rewrites the file `name` in d record by record through edit; the numbers of records before and
// after.
inline std::pair<int, int> edit_records(const TempDir& d, const std::string& name,
                                        const record_edit& edit) {
  std::string kept;
  int before = 0, after = 0;
  for (const std::string& line : lines_of(d.read(name))) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.empty()) continue;
    ++before;
    fields = edit(fields);
    if (fields.empty()) continue;
    ++after;
    for (const std::string& f : fields) kept += " " + f;
    kept += "\n";
  }
  d.write(name, kept);
  return {before, after};
}

// Rewrites the main-study file `main.<run>.dat` in d record by record: each record's fields (split
// on blanks) go through edit, and an empty result drops the record; the run parameter that
// counted the records (mainobs, the line that held their number) is set to the records kept.
inline void edit_main_study(const TempDir& d, const std::string& run, const record_edit& edit) {
  const auto [before, after] = edit_records(d, "main." + run + ".dat", edit);
  std::string params;
  for (const std::string& line : lines_of(d.read("runparams." + run + ".dat"))) {
    std::istringstream in(line);
    int value = 0;
    params += (in >> value && value == before ? " " + std::to_string(after) : line) + "\n";
  }
  d.write("runparams." + run + ".dat", params);
}

// Rewrites the validation file `validation.<run>.dat` in d record by record: each record's fields
// go through edit, which keeps every record.
inline void edit_validation_study(const TempDir& d, const std::string& run,
                                  const record_edit& edit) {
  const auto [before, after] = edit_records(d, "validation." + run + ".dat", edit);
  if (after != before) throw std::runtime_error("edit_validation_study drops no record");
}

// The numbers of the console line that begins with `label` (after its leading blank), in order of
// the lines: every estimate and standard error the fits echo in full precision.
inline std::vector<double> echoed_numbers(const std::string& out, const std::string& label) {
  std::vector<double> x;
  for (const std::string& line : lines_of(out)) {
    if (line.rfind(" " + label, 0) != 0) continue;
    std::istringstream in(line.substr(label.size() + 1));
    for (double y; in >> y;) x.push_back(y);
  }
  return x;
}

}  // namespace zek::test
