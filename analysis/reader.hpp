#pragma once
// The one reader of the input files' free format: values are separated by blanks, commas or line
// ends; each read begins on a new line, takes as many values as it needs (continuing over lines)
// and leaves the rest of its last line unread. Integers take no decimal point or exponent; names
// are quoted ('...' or "...", a doubled quote stands for itself) or bare, and are kept to their
// first 10 characters, padded with blanks. Every error names the file, the read (record) and what
// was expected, and shows the token found cut short and with its non-printing bytes escaped.
#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/array.hpp"

namespace zek {

inline constexpr std::size_t kNameWidth = 10;

class FreeFormatReader {
 public:
  // Reads the whole file. A file that cannot be opened or read, that is not a regular file (a
  // directory, a pipe, a device) or that holds a NUL byte (no text does; a sparse file's holes
  // read as NUL bytes) is an error of the run naming it.
  explicit FreeFormatReader(std::string path);

  // Starts the next read at the beginning of the next line (the first read at the first line).
  void begin_read();
  std::int32_t read_int(std::string_view what);
  double read_real(std::string_view what);
  std::string read_name(std::string_view what, std::size_t width = kNameWidth);

  const std::string& path() const { return path_; }
  long read_number() const { return read_no_; }  // 1 for the first read of the file
  long line_number() const { return line_; }

  [[noreturn]] void error(std::string_view message) const;

 private:
  // Moves to the start of the next value of the current read; returns false at end of file.
  bool next_value(std::string_view what);
  std::string_view take_token(std::string_view what);
  [[noreturn]] void expected(std::string_view kind, std::string_view what,
                             std::string_view found) const;

  std::string path_;
  // The whole file, in storage that large arrays use (a main-study file runs to tens of MB).
  std::basic_string<char, std::char_traits<char>, array_allocator<char>> text_;
  std::size_t pos_ = 0;
  long line_ = 1;
  long read_no_ = 0;
  bool in_read_ = false;      // a value of the current read has been taken
  bool after_comma_ = false;  // the last separator seen was a comma
};

// Builds a file name of a run: directory (trailing blanks removed), "/", stem, ".", run identifier
// (trailing blanks removed), extension. A name over 255 characters is an error of the run.
std::string run_file_name(const std::string& pathname, const std::string& procid,
                          std::string_view stem, std::string_view ext);
std::string trim_right(std::string_view s);

}  // namespace zek
