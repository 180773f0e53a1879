#pragma once
// The one writer of the report formats.
//
// Free-format lines begin with one blank; literal texts are written unchanged and two literals in a
// row join into one text; a number is separated by one blank from whatever precedes it on the line
// (and a literal by one blank from a number before it). Integers are written in decimal, reals in
// the shortest form that reads back to the same double, so every value written can be trusted to
// its last digit.
//
// Formatted records consist exactly of their fields: numbers right-aligned in a field of fixed
// width (an F field with fixed decimals, an I field without), texts right-aligned in wider fields,
// and a field of asterisks for a number that does not fit.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zek {

std::string format_real(double x);  // the free-format representation of a real

class FreeLine {
 public:
  FreeLine() = default;
  FreeLine& lit(std::string_view text);
  FreeLine& num(std::int64_t value);
  FreeLine& num(int value) { return num(static_cast<std::int64_t>(value)); }
  FreeLine& num(double value);
  // A real that shows as a real number even where it is whole: "595.0" where num gives "595". For
  // a value held as a real that a reader must not take for a count.
  FreeLine& real(double value);
  FreeLine& operator<<(std::string_view text) { return lit(text); }
  FreeLine& operator<<(const char* text) { return lit(text); }
  FreeLine& operator<<(const std::string& text) { return lit(text); }
  FreeLine& operator<<(int value) { return num(value); }
  FreeLine& operator<<(std::int64_t value) { return num(value); }
  FreeLine& operator<<(double value) { return num(value); }
  const std::string& str() const { return text_; }
  // Empties the line for reuse, keeping its storage.
  void clear() {
    text_.assign(1, ' ');
    last_was_number_ = false;
    empty_ = true;
  }

 private:
  FreeLine& real_item(double value, bool point_when_whole);

  std::string text_ = " ";
  bool last_was_number_ = false;
  bool empty_ = true;
};

// Free-format lines of numbers only, formatted one after another into one block of text: each
// line the very bytes that FreeLine gives for its numbers (a blank, then the numbers separated by
// one blank). For files of a line per record, which are written a block at a time.
class FreeLineBlock {
 public:
  explicit FreeLineBlock(std::size_t capacity) : text_(capacity) {}
  FreeLineBlock& num(std::int64_t value);
  FreeLineBlock& num(int value) { return num(static_cast<std::int64_t>(value)); }
  FreeLineBlock& num(double value);
  void end_line();
  std::string_view text() const { return {text_.data(), line_end_}; }  // the lines ended so far
  std::size_t size() const { return line_end_; }
  // Empties the block (a line begun included) for reuse, keeping its storage.
  void clear() { used_ = line_end_ = 0; }

 private:
  char* room(std::size_t n);

  std::vector<char> text_;  // [0, used_) written, of which [0, line_end_) ended lines
  std::size_t used_ = 0;
  std::size_t line_end_ = 0;
};

// Fortran-style edit descriptors.
std::string fmt_i(std::int64_t value, int width);          // Iw
std::string fmt_f(double value, int width, int decimals);  // Fw.d
std::string fmt_a(std::string_view text, int width);       // Aw: right-aligned, cut on the right

// Standard output of the programs; tests may redirect it.
std::ostream& console();
void set_console(std::ostream* os);  // nullptr restores standard output
void say(const FreeLine& line);      // writes one free-format line on the console

// Doubtful results and silent cuts: one line each on standard error, beginning "warning: ", so
// that they stand apart from the console's progress lines while the report keeps its layout.
// Tests may redirect the stream.
std::ostream& warnings();
void set_warnings(std::ostream* os);  // nullptr restores standard error
void warn(std::string_view text);     // one line: "warning: " and the text

// An output file of a run. It is written under a temporary name beside its own (created anew, never
// through an existing file or link) and takes its name, replacing any file of that name, only when
// close() finds it complete: a run that stops leaves no part of it. A file that cannot be created,
// written or renamed is an error of the run naming the file and the system's reason.
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  ~OutputFile();  // removes the temporary file unless close() completed it
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  void line(std::string_view text);  // one line, a newline appended
  void line(const FreeLine& l) { line(l.str()); }
  void lines(const FreeLineBlock& block);  // its ended lines, as they are
  void close();
  const std::string& path() const { return path_; }

 private:
  void flush();
  void write_all(std::string_view text);
  // An error of the run: `what`, the file and the system's reason (an errno value).
  [[noreturn]] void system_error(const char* what, int reason) const;
  [[noreturn]] void write_error(int reason);

  std::string path_;
  std::string temp_;  // the name it is written under until complete
  std::vector<char> buffer_;
  int fd_ = -1;
};

}  // namespace zek
