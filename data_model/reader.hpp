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
//
// The reads are inline for the spelling that nearly every value of a large file has: blanks, then
// an integer or a plain decimal of a few digits, ended by a separator within the window. They
// follow the text byte by byte: where a value ends, and so where the next one begins, is then a
// branch that the processor predicts rather than a result that it waits for. Every other spelling
// is taken by the general reading out of line, which reads or refuses it as it always has.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zek {

namespace free_format {

// The separators that end a value where it lies: blank, tab, line end, vertical tab, form feed,
// carriage return, comma. The NUL that ends the window is none: the value may go on in the next
// chunk.
inline constexpr std::uint64_t kSeparators =
    (std::uint64_t{1} << ' ') | (std::uint64_t{1} << '\t') | (std::uint64_t{1} << '\n') |
    (std::uint64_t{1} << '\v') | (std::uint64_t{1} << '\f') | (std::uint64_t{1} << '\r') |
    (std::uint64_t{1} << ',');
inline bool ends_value(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u <= ',') & static_cast<bool>((kSeparators >> (u & 63)) & 1);
}

// Passes the decimal digits from p on, appending each to w (which wraps past its digits: the
// reads count the digits and refuse too many); returns where they end.
template <class Unsigned>
inline char* take_digits(char* p, Unsigned& w) {
  for (unsigned d; (d = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'}) <= 9;
       ++p)
    w = static_cast<Unsigned>(w * 10 + d);
  return p;
}

// 10^0 .. 10^22, every one an exact double.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// Digits of a decimal that the inline read converts: w below 10^15 is an exact double.
inline constexpr std::ptrdiff_t kInlineRealDigits = 15;

// -x when `negative`, by the sign bit alone as a negation flips it, without a branch.
inline double negated_if(double x, bool negative) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^
                               (static_cast<std::uint64_t>(negative) << 63));
}

}  // namespace free_format

inline constexpr std::size_t kNameWidth = 10;

// A name as the data model keeps it: its first `width` characters, padded with blanks to `width`.
std::string kept_name(std::string_view text, std::size_t width = kNameWidth);

// A token as a message shows it: quoted, every byte that does not print written as \xNN, and cut
// after 32 characters of that (with the token's length when cut). Whatever a file holds, the
// message stays one short line of text.
std::string echo_token(std::string_view token);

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

  // Opens the file and reads it through once. A file that cannot be opened or read (the message
  // gives the system's reason), that is not a regular file (a directory, a pipe, a device) or that
  // holds a NUL byte anywhere (no text does; a sparse file's holes read as NUL bytes) is an error
  // of the run naming it, before any value is read. `chunk_bytes` (at least 1) changes only how the
  // file is cut into chunks, never what is read.
  explicit FreeFormatReader(std::string path, std::size_t chunk_bytes = kChunkBytes);
  // A reader of the same file from byte `from` on, which must begin a line: as if a read had just
  // ended before it, its reads and lines counted from there. For readers of parts of a file that
  // `whole` has checked whole; each has its own window and may read on a thread of its own.
  FreeFormatReader(const FreeFormatReader& whole, std::uint64_t from);
  ~FreeFormatReader();
  FreeFormatReader(const FreeFormatReader&) = delete;
  FreeFormatReader& operator=(const FreeFormatReader&) = delete;

  // Starts the next read at the beginning of the next line (the first read at the first line).
  void begin_read() {
    // Most often the previous read's last value ended its line.
    if (in_read_ && *pos_ == '\n' && read_no_ > 0) {
      ++pos_;
      ++line_;
      ++read_no_;
      in_read_ = false;
      return;
    }
    begin_read_general();
  }

  // Inline: an optional sign and one to nine digits (a 32-bit integer whatever they are).
  std::int32_t read_int(const value_label& what) {
    using namespace free_format;
    char* const p = skip_blanks();
    const bool negative = *p == '-';
    char* const first = p + (negative || *p == '+');
    std::uint32_t w = 0;
    char* const end = take_digits(first, w);
    if (end == first || end - first > 9 || !ends_value(*end)) [[unlikely]]
      return read_int_general(p, what);
    pos_ = end;
    in_read_ = true;
    const auto value = static_cast<std::int32_t>(w);
    return negative ? -value : value;
  }

  // Inline: an optional sign, digits, a point and digits (either side may be empty, not both),
  // fifteen digits at most. The number is w / 10^k, with w its digits as an integer and k those
  // after the point; both are exact doubles, so the one rounding of the division gives the double
  // nearest the number, which is what the general reading gives.
  double read_real(const value_label& what) {
    using namespace free_format;
    char* const p = skip_blanks();
    const bool negative = *p == '-';
    char* const first = p + (negative || *p == '+');
    std::uint64_t w = 0;
    char* end = take_digits(first, w);
    std::ptrdiff_t digits = end - first;
    std::ptrdiff_t scale = 0;
    if (*end == '.') {
      char* const point = end + 1;
      end = take_digits(point, w);
      scale = end - point;
      digits += scale;
    }
    if (digits == 0 || digits > kInlineRealDigits || !ends_value(*end)) [[unlikely]]
      return read_real_general(p, what);
    pos_ = end;
    in_read_ = true;
    return negated_if(static_cast<double>(w) / kExactPowersOfTen[scale], negative);
  }

  std::string read_name(const value_label& what, std::size_t width = kNameWidth);
  // A name as written, whatever its length (quotes taken off, a doubled quote as one): for a
  // caller that keeps its first kNameWidth characters and must know what the cut took away.
  std::string read_text(const value_label& what);

  const std::string& path() const { return path_; }
  long read_number() const { return read_no_; }  // 1 for the first read of the file
  long line_number() const { return line_; }
  // The bytes of the file when it was checked whole.
  std::uint64_t size() const { return size_; }
  // The byte of the file the reading has come to: after the last value taken.
  std::uint64_t position() const { return offset_ - static_cast<std::uint64_t>(end_ - pos_); }
  // Whether a line after the one that holds byte `at` holds a value, that is anything but blanks,
  // commas and line ends: a read from there on would find one. Safe on several threads at once.
  bool values_after_line_of(std::uint64_t at) const;
  // The first line start at or after byte `at` (size() when none), and the line ends in bytes
  // [from, to): what parts of the file read apart are cut by. Safe on several threads at once.
  std::uint64_t line_start_from(std::uint64_t at) const;
  std::int64_t line_ends(std::uint64_t from, std::uint64_t to) const;

  [[noreturn]] void error(std::string_view message) const;

 private:
  // Moves to the start of the next value of the current read; returns false at end of file.
  bool next_value(const value_label& what);
  std::string_view take_token(const value_label& what);
  // A name's text, its first `width` characters at most, not padded.
  std::string take_text(const value_label& what, std::size_t width);
  bool refill(char*& keep);
  void skip_line();
  char peek_next();
  void begin_read_general();
  char* skip_blanks() {
    char* p = pos_;
    while (*p == ' ') ++p;
    return p;
  }
  // The reads of every other spelling, from the first byte after the blanks passed.
  std::int32_t read_int_general(char* p, const value_label& what);
  double read_real_general(char* p, const value_label& what);
  std::int32_t convert_int(std::string_view token, const value_label& what) const;
  double convert_real(std::string_view token, const value_label& what) const;
  [[noreturn]] void expected(std::string_view kind, const value_label& what,
                             std::string_view found) const;
  [[noreturn]] void nul_byte(std::uint64_t at) const;

  std::string path_;
  int fd_ = -1;
  std::size_t chunk_ = kChunkBytes;
  std::uint64_t size_ = 0;    // bytes of the file when checked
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

// Checks, without reading it, that an input file opens for reading as FreeFormatReader opens it:
// the same errors of the run, so that a run can find a missing or unreadable file before it reads
// any other.
void check_input_file(const std::string& path);

// Reads records 1..n of the file `whole` opened (no read of it made yet) on up to `threads`
// threads, when every one of those records is one line: record i is then line i, and the file is
// cut at line starts into parts of about `bytes_per_thread` bytes or more, each read by a reader of
// its own (read_record(part, i) reads record i's values after part.begin_read()). Each part checks
// that each of its records begins and ends on its own line. When every part read its records so,
// the position (FreeFormatReader::position) after record n's last value; none, with whatever the
// parts read to be read again, when one found otherwise or met any error, or the file has fewer
// than n lines, or one thread is enough: one reader in order then reads every record and names the
// first error as it always has.
inline constexpr std::uint64_t kFileBytesPerThread = std::uint64_t{4} << 20;
std::optional<std::uint64_t> read_records_by_lines(
    const FreeFormatReader& whole, std::int64_t n, int threads, std::uint64_t bytes_per_thread,
    const std::function<void(FreeFormatReader& part, std::int64_t i)>& read_record);

// Builds a file name of a run: directory (trailing blanks removed), "/", stem, ".", run identifier
// (trailing blanks removed), extension. A name over 255 characters is an error of the run.
std::string run_file_name(const std::string& pathname, const std::string& procid,
                          std::string_view stem, std::string_view ext);
std::string trim_right(std::string_view s);

}  // namespace zek
