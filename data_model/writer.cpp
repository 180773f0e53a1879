#include "data_model/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "data_model/error.hpp"

namespace zek {

namespace {

// The shortest representation that reads back to x, into buf; returns its end.
char* real_chars(char* buf, char* end, double x) {
  // A whole number of at most five digits (an age, a count) is its digits: no shorter text reads
  // back to it, and the exponent form takes five characters at least, so the shortest form is
  // the plain one, which also wins a tie. Written as an integer, at a tenth of the cost.
  if (x > -1e5 && x < 1e5) {
    const auto n = static_cast<std::int32_t>(x);
    if (n == x && (n != 0 || !std::signbit(x))) return std::to_chars(buf, end, n).ptr;
  }
  auto [p, ec] = std::to_chars(buf, end, x);
  (void)ec;  // 64 characters hold every double
  return p;
}

// real_chars, with ".0" after a whole number written as its digits.
char* real_number_chars(char* buf, char* end, double x) {
  char* p = real_chars(buf, end - 2, x);
  if (std::all_of(buf, p, [](char c) { return c == '-' || (c >= '0' && c <= '9'); })) {
    *p++ = '.';
    *p++ = '0';
  }
  return p;
}

}  // namespace

std::string format_real(double x) {
  char buf[64];
  return std::string(buf, real_chars(buf, buf + sizeof buf, x));
}

FreeLine& FreeLine::lit(std::string_view text) {
  if (last_was_number_) text_ += ' ';
  text_ += text;
  last_was_number_ = false;
  empty_ = false;
  return *this;
}

FreeLine& FreeLine::num(std::int64_t value) {
  if (!empty_) text_ += ' ';
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 24 characters hold every 64-bit integer
  text_.append(buf, p);
  last_was_number_ = true;
  empty_ = false;
  return *this;
}

FreeLine& FreeLine::num(double value) {
  return real_item(value, false);
}

FreeLine& FreeLine::real(double value) {
  return real_item(value, true);
}

FreeLine& FreeLine::real_item(double value, bool point_when_whole) {
  if (!empty_) text_ += ' ';
  char buf[64];
  char* const end = buf + sizeof buf;
  text_.append(buf, point_when_whole ? real_number_chars(buf, end, value)
                                     : real_chars(buf, end, value));
  last_was_number_ = true;
  empty_ = false;
  return *this;
}

char* FreeLineBlock::room(std::size_t n) {
  if (text_.size() - used_ < n) text_.resize(std::max(2 * text_.size(), used_ + n));
  return text_.data() + used_;
}

// Every number after one blank, as FreeLine writes it after its leading blank or after the
// number before it.
FreeLineBlock& FreeLineBlock::num(std::int64_t value) {
  constexpr std::size_t width = 1 + 24;  // 24 characters hold every 64-bit integer
  char* p = room(width);
  *p = ' ';
  used_ = static_cast<std::size_t>(std::to_chars(p + 1, p + width, value).ptr - text_.data());
  return *this;
}

FreeLineBlock& FreeLineBlock::num(double value) {
  constexpr std::size_t width = 1 + 64;
  char* p = room(width);
  *p = ' ';
  used_ = static_cast<std::size_t>(real_chars(p + 1, p + width, value) - text_.data());
  return *this;
}

void FreeLineBlock::end_line() {
  char* p = room(2);
  if (used_ == line_end_) *p++ = ' ';  // a line without numbers is FreeLine's " "
  *p++ = '\n';
  used_ = line_end_ = static_cast<std::size_t>(p - text_.data());
}

std::string fmt_i(std::int64_t value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) > width) return std::string(static_cast<std::size_t>(width), '*');
  return std::string(static_cast<std::size_t>(width) - s.size(), ' ') + s;
}

std::string fmt_f(double value, int width, int decimals) {
  const std::size_t w = static_cast<std::size_t>(width);
  if (!std::isfinite(value)) {
    std::string s = std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
    if (s.size() > w) return std::string(w, '*');
    return std::string(w - s.size(), ' ') + s;
  }
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string s(buf);
  if (s.size() > w) {
    // The leading zero of a magnitude below 1 is optional and is dropped when room is short.
    const bool neg = s[0] == '-';
    const std::size_t z = neg ? 1 : 0;
    if (s.size() == w + 1 && s[z] == '0' && s.size() > z + 1 && s[z + 1] == '.') s.erase(z, 1);
  }
  if (s.size() > w) return std::string(w, '*');
  return std::string(w - s.size(), ' ') + s;
}

std::string fmt_a(std::string_view text, int width) {
  const std::size_t w = static_cast<std::size_t>(width);
  if (text.size() >= w) return std::string(text.substr(0, w));
  return std::string(w - text.size(), ' ') + std::string(text);
}

namespace {
std::ostream* g_console = nullptr;
std::ostream* g_warnings = nullptr;
}

std::ostream& console() {
  return g_console ? *g_console : std::cout;
}
void set_console(std::ostream* os) {
  g_console = os;
}
void say(const FreeLine& line) {
  console() << line.str() << '\n';
}

std::ostream& warnings() {
  return g_warnings ? *g_warnings : std::cerr;
}
void set_warnings(std::ostream* os) {
  g_warnings = os;
}
void warn(std::string_view text) {
  // The progress lines before it come first, where both streams go to one terminal.
  console().flush();
  warnings() << "warning: " << text << std::endl;
}

namespace {
constexpr std::size_t kBlock = std::size_t{1} << 20;
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  // Files of a line per record run to tens of megabytes: write them in large blocks.
  buffer_.reserve(kBlock + 4096);
  // A name of this process not yet in the directory: O_EXCL never opens an existing file, nor
  // writes through a link planted under the name.
  const std::string stem = path_ + ".tmp" + std::to_string(::getpid()) + ".";
  for (int k = 0; fd_ < 0; ++k) {
    temp_ = stem + std::to_string(k);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && (errno != EEXIST || k == 99)) system_error("cannot create output file", errno);
  }
}

OutputFile::~OutputFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temp_.c_str());
}

void OutputFile::system_error(const char* what, int reason) const {
  fail(std::string(what) + " " + path_ + ": " + std::generic_category().message(reason));
}

void OutputFile::write_error(int reason) {
  ::close(fd_);
  ::unlink(temp_.c_str());
  fd_ = -1;
  system_error("cannot write output file", reason);
}

void OutputFile::write_all(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing leaves no reason of its own: the device is full.
    if (n <= 0) write_error(n < 0 ? errno : ENOSPC);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void OutputFile::flush() {
  write_all({buffer_.data(), buffer_.size()});
  buffer_.clear();
}

void OutputFile::line(std::string_view text) {
  if (fd_ < 0) fail("output file " + path_ + " written after it was closed");
  buffer_.insert(buffer_.end(), text.begin(), text.end());
  buffer_.push_back('\n');
  if (buffer_.size() >= kBlock) flush();
}

void OutputFile::lines(const FreeLineBlock& block) {
  if (fd_ < 0) fail("output file " + path_ + " written after it was closed");
  // A large block goes out as it is, after what is buffered before it.
  if (block.size() < kBlock) {
    buffer_.insert(buffer_.end(), block.text().begin(), block.text().end());
    if (buffer_.size() >= kBlock) flush();
    return;
  }
  flush();
  write_all(block.text());
}

void OutputFile::close() {
  if (fd_ < 0) fail("output file " + path_ + " closed twice");
  flush();
  if (::close(fd_) != 0) {
    const int reason = errno;
    fd_ = -1;
    ::unlink(temp_.c_str());
    system_error("cannot write output file", reason);
  }
  fd_ = -1;
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int reason = errno;
    ::unlink(temp_.c_str());
    system_error("cannot write output file", reason);
  }
}

}  // namespace zek
