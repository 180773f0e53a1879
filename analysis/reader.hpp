#pragma once
// The one reader of the input files' free format: values are separated by blanks, commas or line
// ends; each read begins on a new line, takes as many values as it needs (continuing over lines)
// and leaves the rest of its last line unread. Integers take no decimal point or exponent; names
// are quoted ('...' or "...", a doubled quote stands for itself) or bare, and are kept to their
// first 10 characters, padded with blanks. Every error names the file, the read (record) and what
// was expected, and shows the token found cut short and with its non-printing bytes escaped.
//
// The file is read a chunk at a time into one window that is reused, and values are converted
// where they lie in it: a main-study file of hundreds of megabytes is never held whole, and a
// value costs no copy and no text of its label.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zek {

inline constexpr std::size_t kNameWidth = 10;

// What a value is, as an error message names it: `text`, or "text index" for one of a numbered
// series ("covariate 3"). It is spelled out only when a message needs it.
struct value_label {
  std::string_view text;
  std::int64_t index = 0;
  bool indexed = false;

  value_label(const char* t) : text(t) {}         // NOLINT: a label is most often a literal
  value_label(std::string_view t) : text(t) {}    // NOLINT
  value_label(const std::string& t) : text(t) {}  // NOLINT
  value_label(std::string_view t, std::int64_t i) : text(t), index(i), indexed(true) {}
  std::string str() const;
};

class FreeFormatReader {
 public:
  // Bytes asked of the file at a time: a window of this size stays in the processor's cache.
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 18;

  // Opens the file and reads it through once. A file that cannot be opened or read, that is not a
  // regular file (a directory, a pipe, a device) or that holds a NUL byte anywhere (no text does;
  // a sparse file's holes read as NUL bytes) is an error of the run naming it, before any value
  // is read. `chunk_bytes` (at least 1) changes only how the file is cut into chunks, never what
  // is read.
  explicit FreeFormatReader(std::string path, std::size_t chunk_bytes = kChunkBytes);
  ~FreeFormatReader();
  FreeFormatReader(const FreeFormatReader&) = delete;
  FreeFormatReader& operator=(const FreeFormatReader&) = delete;

  // Starts the next read at the beginning of the next line (the first read at the first line).
  void begin_read();
  std::int32_t read_int(const value_label& what);
  double read_real(const value_label& what);
  std::string read_name(const value_label& what, std::size_t width = kNameWidth);

  const std::string& path() const { return path_; }
  long read_number() const { return read_no_; }  // 1 for the first read of the file
  long line_number() const { return line_; }

  [[noreturn]] void error(std::string_view message) const;

 private:
  // Moves to the start of the next value of the current read; returns false at end of file.
  bool next_value(const value_label& what);
  std::string_view take_token(const value_label& what);
  bool refill(char*& keep);
  void skip_line();
  char peek_next();
  std::int32_t read_int_general(std::string_view token, const value_label& what) const;
  double read_real_general(std::string_view token, const value_label& what) const;
  [[noreturn]] void expected(std::string_view kind, const value_label& what,
                             std::string_view found) const;
  [[noreturn]] void nul_byte(std::uint64_t at) const;

  std::string path_;
  int fd_ = -1;
  std::size_t chunk_ = kChunkBytes;
  std::uint64_t offset_ = 0;  // bytes of the file read into the window so far
  bool at_end_ = false;       // the file has no bytes past offset_
  // The text read but not yet passed is [pos_, end_) of window_, and *end_ is a NUL byte. No NUL
  // lies before it (every chunk is checked as it is read), so scanning stops at end_ without a
  // bounds test of its own: a NUL is the end of the window, and only there is more read.
  std::vector<char> window_;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  long line_ = 1;
  long read_no_ = 0;
  bool in_read_ = false;  // a value of the current read has been taken
};

// Builds a file name of a run: directory (trailing blanks removed), "/", stem, ".", run identifier
// (trailing blanks removed), extension. A name over 255 characters is an error of the run.
std::string run_file_name(const std::string& pathname, const std::string& procid,
                          std::string_view stem, std::string_view ext);
std::string trim_right(std::string_view s);

}  // namespace zek
