#include "data_model/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "data_model/error.hpp"
#include "data_model/threads.hpp"

namespace zek {

namespace {

// What a byte is to the tokenizer; NUL marks the end of the window.
enum char_kind : unsigned char { kTokenChar = 0, kBlank, kComma, kNewline, kWindowEnd };
constexpr std::array<unsigned char, 256> make_char_kinds() {
  std::array<unsigned char, 256> kinds{};
  for (const char c : {' ', '\t', '\r', '\f', '\v'}) kinds[static_cast<unsigned char>(c)] = kBlank;
  kinds[','] = kComma;
  kinds['\n'] = kNewline;
  kinds[0] = kWindowEnd;
  return kinds;
}
constexpr std::array<unsigned char, 256> kCharKinds = make_char_kinds();
unsigned char kind_of(char c) {
  return kCharKinds[static_cast<unsigned char>(c)];
}

unsigned digit_value(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'};  // > 9: no digit
}

using free_format::ends_value;

// The common spellings of numbers, converted where they lie. Each parser takes text that is ended
// by a byte that is no part of a number (a separator, or the NUL that ends the window), so it
// needs no bounds of its own, and returns where the number ends, or no end for text that it
// leaves to the general reading, which reads or refuses it as it always has.
template <class T>
struct plain_number {
  const char* end = nullptr;
  T value{};
};

// An optional sign and one to nine digits: a 32-bit integer whatever the digits.
[[gnu::always_inline]] inline plain_number<std::int32_t> plain_int(const char* p) {
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  const char* const first = p;
  std::int32_t value = 0;
  for (unsigned d; (d = digit_value(*p)) <= 9 && p - first < 9; ++p)
    value = value * 10 + static_cast<std::int32_t>(d);
  if (p == first || digit_value(*p) <= 9) return {};
  return {p, negative ? -value : value};
}

using free_format::kExactPowersOfTen;
constexpr std::uint64_t kExactIntegers = std::uint64_t{1} << 53;

// [sign] digits [. digits] [exponent], with at most 19 digits. The number is w * 10^k with w its
// digits as an integer; when w is at most 2^53 and |k| at most 22, w and 10^|k| are exact
// doubles, so the one rounding of w * 10^k or w / 10^-k gives the double nearest the number: the
// very double of the general conversion, which rounds correctly.
[[gnu::always_inline]] inline plain_number<double> plain_decimal(const char* p) {
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  std::uint64_t w = 0;  // wraps past 19 digits, which are refused below
  const char* const first = p;
  for (unsigned d; (d = digit_value(*p)) <= 9; ++p) w = w * 10 + d;
  std::ptrdiff_t digits = p - first;
  std::ptrdiff_t scale = 0;  // digits after the point
  if (*p == '.') {
    const char* const point = ++p;
    for (unsigned d; (d = digit_value(*p)) <= 9; ++p) w = w * 10 + d;
    scale = p - point;
    digits += scale;
  }
  if (digits == 0 || digits > 19) return {};
  std::ptrdiff_t exponent = 0;
  if (*p == 'e' || *p == 'E' || *p == 'd' || *p == 'D') {
    ++p;
    const bool down = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    const char* const lead = p;
    for (unsigned d; (d = digit_value(*p)) <= 9 && p - lead < 4; ++p)
      exponent = exponent * 10 + static_cast<std::ptrdiff_t>(d);
    if (p == lead || digit_value(*p) <= 9) return {};
    if (down) exponent = -exponent;
  }
  const std::ptrdiff_t k = exponent - scale;
  if (w > kExactIntegers || k < -22 || k > 22) return {};
  double value = static_cast<double>(w);
  value = k < 0 ? value / kExactPowersOfTen[-k] : value * kExactPowersOfTen[k];
  return {p, negative ? -value : value};
}

struct open_file {
  int fd;
  explicit open_file(int d) : fd(d) {}
  open_file(const open_file&) = delete;
  open_file& operator=(const open_file&) = delete;
  ~open_file() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// A failed system call on an input file, as an error of the run: what could not be done, the file,
// and the system's reason (errno as the call left it), which tells a missing file from a path
// through a file or a file the user may not read.
[[noreturn]] void input_file_error(const char* what, const std::string& path) {
  const int reason = errno;
  fail(std::string(what) + " " + path + ": " + std::generic_category().message(reason));
}

// Opens `path` for reading into f, as every input file is opened, and returns its status: a file
// that cannot be opened, or that is not a regular file, is an error of the run naming it.
struct stat open_input(open_file& f, const std::string& path) {
  // Not blocking: a pipe in place of an input file is refused at once rather than waited on.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) input_file_error("cannot open input file", path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) input_file_error("cannot read input file", path);
  if (!S_ISREG(st.st_mode)) fail("input file " + path + " is not a regular file");
  return st;
}

// One read of at most n bytes at `at`; 0 at the end of the file.
std::size_t read_at(int fd, char* buf, std::size_t n, std::uint64_t at, const std::string& path) {
  for (;;) {
    const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(at));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) input_file_error("cannot read input file", path);
  }
}

}  // namespace

constexpr std::size_t kEchoWidth = 32;
std::string echo_token(std::string_view token) {
  static const char digits[] = "0123456789abcdef";
  std::string shown;
  std::size_t taken = 0;
  for (; taken < token.size(); ++taken) {
    const auto u = static_cast<unsigned char>(token[taken]);
    const std::size_t width = (u >= 0x20 && u < 0x7f) ? 1 : 4;
    if (shown.size() + width > kEchoWidth) break;
    if (width == 1) {
      shown += token[taken];
    } else {
      shown += "\\x";
      shown += digits[u >> 4];
      shown += digits[u & 0xf];
    }
  }
  if (taken < token.size())
    return "'" + shown + "...' (" + std::to_string(token.size()) + " characters)";
  return "'" + shown + "'";
}

std::string value_label::str() const {
  std::string s(text);
  if (indexed) s += " " + std::to_string(index);
  return s;
}

void check_input_file(const std::string& path) {
  open_file f(-1);
  open_input(f, path);
}

FreeFormatReader::FreeFormatReader(std::string path, std::size_t chunk_bytes)
    : path_(std::move(path)) {
  open_file f(-1);
  const struct stat st = open_input(f, path_);
  // The size that the file system reports only keeps the window of a small file small; it is not
  // trusted further: a sparse file claims terabytes of holes that read as NUL bytes.
  const auto claimed = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 4096));
  chunk_ = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(claimed, 1, std::max<std::size_t>(chunk_bytes, 1)));
  // The whole file is checked before any value is read: a NUL byte anywhere in it, which no text
  // file holds, is the error of the run whatever the reads before it would find. The window is
  // the buffer, in reads of a whole chunk (or more, when chunks are small: their size shapes only
  // the reading of values).
  const std::size_t check_bytes = std::max<std::size_t>(
      chunk_, static_cast<std::size_t>(std::min<std::uint64_t>(claimed, 1 << 16)));
  window_.resize(check_bytes);
  std::uint64_t at = 0;
  for (;;) {
    char* const buf = window_.data();
    const std::size_t got = read_at(f.fd, buf, check_bytes, at, path_);
    if (got == 0) break;
    if (const void* nul = std::memchr(buf, '\0', got))
      nul_byte(at + static_cast<std::uint64_t>(static_cast<const char*>(nul) - buf));
    at += got;
  }
  size_ = at;
  window_.resize(chunk_ + 1);
  pos_ = end_ = window_.data();
  *end_ = '\0';
  fd_ = f.release();
}

FreeFormatReader::FreeFormatReader(const FreeFormatReader& whole, std::uint64_t from)
    : path_(whole.path_), chunk_(whole.chunk_), size_(whole.size_), offset_(from) {
  open_file f(::fcntl(whole.fd_, F_DUPFD_CLOEXEC, 0));
  if (f.fd < 0) input_file_error("cannot read input file", path_);
  window_.resize(chunk_ + 1);
  pos_ = end_ = window_.data();
  *end_ = '\0';
  fd_ = f.release();
}

std::uint64_t FreeFormatReader::line_start_from(std::uint64_t at) const {
  if (at == 0) return 0;
  // The byte before `at` ends a line, or the next line end does.
  std::vector<char> buf(std::size_t{1} << 16);
  for (std::uint64_t q = at - 1; q < size_;) {
    const std::size_t got = read_at(fd_, buf.data(), buf.size(), q, path_);
    if (got == 0) break;
    if (const void* nl = std::memchr(buf.data(), '\n', got))
      return q + static_cast<std::uint64_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    q += got;
  }
  return size_;
}

std::int64_t FreeFormatReader::line_ends(std::uint64_t from, std::uint64_t to) const {
  std::vector<char> buf(std::size_t{1} << 18);
  std::int64_t n = 0;
  for (std::uint64_t q = from; q < to;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), to - q));
    const std::size_t got = read_at(fd_, buf.data(), want, q, path_);
    if (got == 0) break;
    n += std::count(buf.data(), buf.data() + got, '\n');
    q += got;
  }
  return n;
}

bool FreeFormatReader::values_after_line_of(std::uint64_t at) const {
  std::vector<char> buf(std::size_t{1} << 16);
  for (std::uint64_t q = line_start_from(at + 1); q < size_;) {
    const std::size_t got = read_at(fd_, buf.data(), buf.size(), q, path_);
    if (got == 0) break;
    for (std::size_t b = 0; b < got; ++b)
      if (kind_of(buf[b]) == kTokenChar) return true;
    q += got;
  }
  return false;
}

FreeFormatReader::~FreeFormatReader() {
  if (fd_ >= 0) ::close(fd_);
}

void FreeFormatReader::nul_byte(std::uint64_t at) const {
  fail("input file " + path_ + " is not a text file: byte " + std::to_string(at + 1) + " is NUL");
}

bool FreeFormatReader::refill(char*& keep) {
  if (at_end_) return false;
  const auto kept = static_cast<std::size_t>(end_ - keep);
  const auto ahead = static_cast<std::size_t>(pos_ - keep);
  std::memmove(window_.data(), keep, kept);
  // The part kept is one token at most: the window outgrows a chunk only for a token that does.
  if (window_.size() < kept + chunk_ + 1) {
    try {
      window_.resize(std::max(kept + chunk_ + 1, 2 * window_.size()));
    } catch (const std::exception&) {  // std::bad_alloc, std::length_error
      fail("input file " + path_ + " is too large to hold in memory");
    }
  }
  char* const base = window_.data();
  const std::size_t got = read_at(fd_, base + kept, window_.size() - kept - 1, offset_, path_);
  // Checked again: the file may have changed since it was opened, and the window holds no NUL.
  if (const void* nul = std::memchr(base + kept, '\0', got))
    nul_byte(offset_ + static_cast<std::uint64_t>(static_cast<const char*>(nul) - (base + kept)));
  offset_ += got;
  at_end_ = got == 0;
  keep = base;
  pos_ = base + ahead;
  end_ = base + kept + got;
  *end_ = '\0';
  return got > 0;
}

void FreeFormatReader::error(std::string_view message) const {
  fail("file " + path_ + ", record " + std::to_string(read_no_) + " (line " +
       std::to_string(line_) + "): " + std::string(message));
}

void FreeFormatReader::expected(std::string_view kind, const value_label& what,
                                std::string_view found) const {
  error("expected " + std::string(kind) + " for " + what.str() + ", found " + echo_token(found));
}

void FreeFormatReader::begin_read_general() {
  // A read starts on a new line: skip what the previous read left of its last line.
  if (read_no_ > 0 && in_read_) skip_line();
  ++read_no_;
  in_read_ = false;
}

void FreeFormatReader::skip_line() {
  for (;;) {
    if (auto* nl =
            static_cast<char*>(std::memchr(pos_, '\n', static_cast<std::size_t>(end_ - pos_)))) {
      pos_ = nl + 1;
      ++line_;
      return;
    }
    pos_ = end_;
    if (!refill(pos_)) return;
  }
}

bool FreeFormatReader::next_value(const value_label& what) {
  // After a value, at most one comma (with blanks and line ends around it) separates it from the
  // next; a second comma would stand for an empty value, which the input files never need.
  bool comma = false;
  for (;;) {
    switch (kind_of(*pos_)) {  // pos_ <= end_, and *end_ is the NUL that ends the window
      case kBlank:
        ++pos_;
        break;
      case kNewline:
        ++line_;
        ++pos_;
        break;
      case kComma:
        if (comma || !in_read_) error("empty value where " + what.str() + " was expected");
        comma = true;
        ++pos_;
        break;
      case kWindowEnd:
        if (!refill(pos_)) return false;
        break;
      default:
        return true;
    }
  }
}

std::string_view FreeFormatReader::take_token(const value_label& what) {
  if (!next_value(what)) error("end of file where " + what.str() + " was expected");
  char* start = pos_;
  for (;;) {
    // Stops at a separator or at the NUL that ends the window; a token that reaches the end of
    // the window is kept whole while the next chunk is read after it.
    char* p = pos_;
    while (kind_of(*p) == kTokenChar) ++p;
    pos_ = p;
    if (p != end_ || !refill(start)) break;
  }
  in_read_ = true;
  return {start, static_cast<std::size_t>(pos_ - start)};
}

// The inline reads leave here every value that is not of their common spelling, from its first
// byte after blanks (a comma or a line end before it, the end of the window, another spelling, no
// number at all): it is taken token by token as the free format says; passing blanks changes
// nothing that that way would see.
std::int32_t FreeFormatReader::read_int_general(char* p, const value_label& what) {
  pos_ = p;
  const std::string_view token = take_token(what);
  if (const auto n = plain_int(token.data()); n.end == token.data() + token.size()) return n.value;
  return convert_int(token, what);
}

std::int32_t FreeFormatReader::convert_int(std::string_view tok, const value_label& what) const {
  std::string_view digits = tok;
  // One sign at most: from_chars takes a '-' of its own, so a '+' before it would pass as "+-1".
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  std::int32_t value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits.front() == '+' || (plus && digits.front() == '-') ||
      ec == std::errc::invalid_argument || p != digits.data() + digits.size())
    expected("an integer", what, tok);
  if (ec == std::errc::result_out_of_range) expected("a 32-bit integer", what, tok);
  return value;
}

double FreeFormatReader::read_real_general(char* p, const value_label& what) {
  if (const auto n = plain_decimal(p); n.end && ends_value(*n.end)) {
    pos_ = p + (n.end - p);
    in_read_ = true;
    return n.value;
  }
  pos_ = p;
  const std::string_view token = take_token(what);
  if (const auto n = plain_decimal(token.data()); n.end == token.data() + token.size())
    return n.value;
  return convert_real(token, what);
}

double FreeFormatReader::convert_real(std::string_view tok, const value_label& what) const {
  // Fortran writes exponents with D as well as E.
  char buf[128];
  if (tok.size() >= sizeof buf) expected("a real number", what, tok);
  std::size_t n = 0;
  for (char c : tok) buf[n++] = (c == 'd' || c == 'D') ? 'e' : c;
  buf[n] = '\0';
  const char* b = buf;
  const char* e = buf + n;
  if (b != e && *b == '+') ++b;
  if (b == e || *b == '+' || (*b == '-' && buf[0] == '+')) expected("a real number", what, tok);
  double value = 0.0;
  auto [p, ec] = std::from_chars(b, e, value, std::chars_format::general);
  if (ec == std::errc::invalid_argument || p != e) expected("a real number", what, tok);
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error; too small for a double reads as the nearest double (0 or subnormal).
    value = std::strtod(b, nullptr);
  }
  if (!std::isfinite(value)) expected("a finite real number", what, tok);
  return value;
}

char FreeFormatReader::peek_next() {
  // pos_ < end_; a byte past the window is read first. At the end of the file this is the NUL
  // that ends the window.
  if (pos_ + 1 == end_) refill(pos_);
  return pos_[1];
}

std::string kept_name(std::string_view text, std::size_t width) {
  std::string name(text.substr(0, width));
  name.resize(width, ' ');
  return name;
}

std::string FreeFormatReader::read_name(const value_label& what, std::size_t width) {
  return kept_name(take_text(what, width), width);
}

std::string FreeFormatReader::read_text(const value_label& what) {
  return take_text(what, std::string::npos);
}

std::string FreeFormatReader::take_text(const value_label& what, std::size_t width) {
  if (!next_value(what)) error("end of file where " + what.str() + " was expected");
  std::string name;
  const char q = *pos_;
  if (q == '\'' || q == '"') {
    ++pos_;
    for (;;) {
      if (pos_ == end_ && !refill(pos_)) error("unterminated quoted text for " + what.str());
      const char c = *pos_;
      if (c == '\n') error("unterminated quoted text for " + what.str());
      if (c == q) {
        if (peek_next() == q) {
          if (name.size() < width) name += q;
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      if (name.size() < width) name += c;
      ++pos_;
    }
    in_read_ = true;
  } else {
    name = std::string(take_token(what).substr(0, width));
  }
  return name;
}

std::string trim_right(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

std::optional<std::uint64_t> read_records_by_lines(
    const FreeFormatReader& whole, std::int64_t n, int threads, std::uint64_t bytes_per_thread,
    const std::function<void(FreeFormatReader& part, std::int64_t i)>& read_record) {
  const std::uint64_t size = whole.size();
  const int workers =
      threads_for(threads, static_cast<std::int64_t>(size),
                  static_cast<std::int64_t>(std::max<std::uint64_t>(bytes_per_thread, 1)));
  if (workers <= 1 || n < 1) return std::nullopt;
  // Part p's bytes [start[p], start[p + 1]), each start a line start, and its lines: a few parts a
  // thread, so that a thread that drew short lines takes more.
  const auto parts = static_cast<std::size_t>(workers) * 4;
  std::vector<std::uint64_t> start(parts + 1, size);
  std::vector<std::int64_t> lines(parts, 0);
  start[0] = 0;
  parallel_for(workers, 1, static_cast<int>(parts) - 1, [&](int lo, int hi) {
    for (int p = lo; p <= hi; ++p)
      start[static_cast<std::size_t>(p)] =
          whole.line_start_from(size / parts * static_cast<std::uint64_t>(p));
  });
  for (std::size_t p = 1; p <= parts; ++p) start[p] = std::max(start[p], start[p - 1]);
  parallel_for(workers, 0, static_cast<int>(parts) - 1, [&](int lo, int hi) {
    for (int p = lo; p <= hi; ++p) {
      const auto q = static_cast<std::size_t>(p);
      lines[q] = whole.line_ends(start[q], start[q + 1]);
    }
  });
  // A last line without its line end is a line too, in the last part that holds bytes.
  if (size > 0 && whole.line_ends(size - 1, size) == 0) {
    std::size_t last = parts - 1;
    while (start[last] == start[last + 1]) --last;
    ++lines[last];
  }
  std::vector<std::int64_t> before(parts + 1, 0);  // the lines before each part
  for (std::size_t p = 0; p < parts; ++p) before[p + 1] = before[p] + lines[p];
  if (before[parts] < n) return std::nullopt;
  std::atomic<bool> by_lines{true};
  std::uint64_t records_end = 0;  // written by the one part that reads record n
  parallel_for(workers, 0, static_cast<int>(parts) - 1, [&](int lo, int hi) {
    for (int p = lo; p <= hi && by_lines.load(); ++p) {
      const auto q = static_cast<std::size_t>(p);
      const std::int64_t records = std::min(lines[q], n - before[q]);
      try {
        FreeFormatReader part(whole, start[q]);
        for (std::int64_t r = 1; r <= records; ++r) {
          part.begin_read();
          if (part.line_number() != r) throw std::runtime_error("a record that is not a line");
          read_record(part, before[q] + r);
          if (part.line_number() != r) throw std::runtime_error("a record that is not a line");
        }
        if (records > 0 && before[q] + records == n) records_end = part.position();
      } catch (const std::exception&) {
        by_lines = false;
      }
    }
  });
  if (!by_lines.load()) return std::nullopt;
  return records_end;
}

std::string run_file_name(const std::string& pathname, const std::string& procid,
                          std::string_view stem, std::string_view ext) {
  std::string name =
      trim_right(pathname) + "/" + std::string(stem) + "." + trim_right(procid) + std::string(ext);
  // A longer name would be cut to another file's name: refuse it rather than read or write there.
  if (name.size() > 255) fail("file name longer than 255 characters: " + name);
  return name;
}

}  // namespace zek
