/*
 * Turns numbers and text into output and sends it to the console or to a file. FreeLine builds a
 * line with automatic spacing, the fmt_ functions return fields of exactly the requested width,
 * and OutputFile writes finished lines through a large buffer, turning stream errors into fail.
 */
#include "analysis/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "analysis/error.hpp"

namespace zek {

namespace {

// The shortest representation that reads back to x, into buf; returns its end.
char* real_chars(char* buf, char* end, double x) {
  // to_chars writes no terminating zero, so callers must use the returned end.
  auto [p, ec] = std::to_chars(buf, end, x);
  (void)ec;  // 64 characters hold every double
  return p;
}

}  // namespace

std::string format_real(double x) {
  char buf[64];
  return std::string(buf, real_chars(buf, buf + sizeof buf, x));
}

// A space separates text from a number before it, but two texts join directly: after 5, adding
// "of" and then 7 gives "5 of 7".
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
  if (!empty_) text_ += ' ';
  char buf[64];
  text_.append(buf, real_chars(buf, buf + sizeof buf, value));
  last_was_number_ = true;
  empty_ = false;
  return *this;
}

// The width must not be negative. A value too long becomes asterisks, not cut digits: 12345 in
// width 4 gives "****".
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
  // The largest double has 309 digits before the point, so this leaves room for a sign, the point
  // and 88 decimals.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string s(buf);
  if (s.size() > w) {
    // The leading zero of a magnitude below 1 is optional and is dropped when room is short.
    const bool neg = s[0] == '-';
    const std::size_t z = neg ? 1 : 0;
    // Only one character can be gained: 0.25 with two decimals fits width 3 as ".25", and -0.5
    // with one decimal as "-.5".
    if (s.size() == w + 1 && s[z] == '0' && s.size() > z + 1 && s[z + 1] == '.') s.erase(z, 1);
  }
  if (s.size() > w) return std::string(w, '*');
  return std::string(w - s.size(), ' ') + s;
}

// Short text is padded on the left; long text keeps its first width characters.
std::string fmt_a(std::string_view text, int width) {
  const std::size_t w = static_cast<std::size_t>(width);
  if (text.size() >= w) return std::string(text.substr(0, w));
  return std::string(w - text.size(), ' ') + std::string(text);
}

namespace {
// Not owned: a stream set here must outlive its use, and null selects std::cout.
std::ostream* g_console = nullptr;
}

std::ostream& console() { return g_console ? *g_console : std::cout; }
void set_console(std::ostream* os) { g_console = os; }
void say(const FreeLine& line) { console() << line.str() << '\n'; }

OutputFile::OutputFile(std::string path) : path_(std::move(path)), buffer_(1 << 20) {
  // Files of a line per record run to tens of megabytes: write them in large blocks.
  out_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  out_.open(path_, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out_) fail("cannot create output file " + path_);
}

// Closes without reporting a failure; call close() to learn whether the last buffered block was
// written.
OutputFile::~OutputFile() {
  if (out_.is_open()) out_.close();
}

void OutputFile::line(std::string_view text) {
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.put('\n');
  if (!out_) fail("cannot write output file " + path_);
}

// Closing flushes the buffer, so a full disk may show only here. A second call fails, as the
// stream is no longer open.
void OutputFile::close() {
  out_.close();
  if (out_.fail()) fail("cannot write output file " + path_);
}

}  // namespace zek
