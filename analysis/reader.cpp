#include "analysis/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "analysis/error.hpp"

namespace zek {

namespace {
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}
bool ends_token(char c) {
  return is_blank(c) || c == ',' || c == '\n';
}

// A token as a message shows it: quoted, every byte that does not print written as \xNN, and cut
// after kEchoWidth characters of that (with the token's length when cut). Whatever a file holds,
// the message stays one short line of text.
constexpr std::size_t kEchoWidth = 32;
std::string echo(std::string_view token) {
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

struct open_file {
  int fd;
  explicit open_file(int d) : fd(d) {}
  open_file(const open_file&) = delete;
  open_file& operator=(const open_file&) = delete;
  ~open_file() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

FreeFormatReader::FreeFormatReader(std::string path) : path_(std::move(path)) {
  // Not blocking: a pipe in place of an input file is refused at once rather than waited on.
  const open_file f(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) fail("cannot open input file " + path_);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) fail("cannot read input file " + path_);
  if (!S_ISREG(st.st_mode)) fail("input file " + path_ + " is not a regular file");
  // The size that the file system reports is not trusted: a sparse file claims terabytes of holes
  // that read as NUL bytes. The text grows with what is read, and the first NUL byte, which no
  // text file holds, ends the reading.
  char buf[1 << 16];
  std::size_t offset = 0;
  for (;;) {
    const ssize_t got = ::read(f.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("cannot read input file " + path_);
    if (got == 0) break;
    const std::size_t n = static_cast<std::size_t>(got);
    if (const char* nul = static_cast<const char*>(std::memchr(buf, '\0', n)))
      fail("input file " + path_ + " is not a text file: byte " +
           std::to_string(offset + static_cast<std::size_t>(nul - buf) + 1) + " is NUL");
    try {
      text_.append(buf, n);
    } catch (const std::exception&) {  // std::bad_alloc, std::length_error
      fail("input file " + path_ + " is too large to hold in memory");
    }
    offset += n;
  }
}

void FreeFormatReader::error(std::string_view message) const {
  fail("file " + path_ + ", record " + std::to_string(read_no_) + " (line " +
       std::to_string(line_) + "): " + std::string(message));
}

void FreeFormatReader::expected(std::string_view kind, std::string_view what,
                                std::string_view found) const {
  error("expected " + std::string(kind) + " for " + std::string(what) + ", found " + echo(found));
}

void FreeFormatReader::begin_read() {
  // A read starts on a new line: skip what the previous read left of its last line.
  if (read_no_ > 0 && in_read_) {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    if (pos_ < text_.size()) {
      ++pos_;
      ++line_;
    }
  }
  ++read_no_;
  in_read_ = false;
  after_comma_ = false;
}

bool FreeFormatReader::next_value(std::string_view what) {
  // After a value, at most one comma (with blanks and line ends around it) separates it from the
  // next; a second comma would stand for an empty value, which the input files never need.
  bool comma = in_read_ ? false : after_comma_;
  for (;;) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '\n') {
      ++line_;
      ++pos_;
    } else if (is_blank(c)) {
      ++pos_;
    } else if (c == ',') {
      if (comma || !in_read_) error("empty value where " + std::string(what) + " was expected");
      comma = true;
      ++pos_;
    } else {
      return true;
    }
  }
}

std::string_view FreeFormatReader::take_token(std::string_view what) {
  if (!next_value(what)) error("end of file where " + std::string(what) + " was expected");
  const std::size_t start = pos_;
  while (pos_ < text_.size() && !ends_token(text_[pos_])) ++pos_;
  in_read_ = true;
  return std::string_view(text_).substr(start, pos_ - start);
}

std::int32_t FreeFormatReader::read_int(std::string_view what) {
  std::string_view tok = take_token(what);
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

double FreeFormatReader::read_real(std::string_view what) {
  std::string_view tok = take_token(what);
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

std::string FreeFormatReader::read_name(std::string_view what, std::size_t width) {
  if (!next_value(what)) error("end of file where " + std::string(what) + " was expected");
  std::string name;
  const char q = text_[pos_];
  if (q == '\'' || q == '"') {
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size() || text_[pos_] == '\n')
        error("unterminated quoted text for " + std::string(what));
      if (text_[pos_] == q) {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == q) {
          name += q;
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      name += text_[pos_++];
    }
    in_read_ = true;
  } else {
    name = std::string(take_token(what));
  }
  if (name.size() > width) name.resize(width);
  name.append(width - name.size(), ' ');
  return name;
}

std::string trim_right(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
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
