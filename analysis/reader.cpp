#include "analysis/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "analysis/error.hpp"

namespace zek {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool ends_token(char c) { return is_blank(c) || c == ',' || c == '\n'; }
}  // namespace

FreeFormatReader::FreeFormatReader(std::string path) : path_(std::move(path)) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path_.c_str(), "rb"), &std::fclose);
  if (!f) fail("cannot open input file " + path_);
  // A main-study file runs to tens of megabytes: size the text once from the file's length when
  // it has one, rather than growing it block by block; whatever the length said, the file is read
  // to its end.
  if (std::fseek(f.get(), 0, SEEK_END) == 0) {
    const long size = std::ftell(f.get());
    if (size > 0) text_.reserve(static_cast<std::size_t>(size));
    std::rewind(f.get());
  }
  char buf[1 << 16];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f.get())) > 0) text_.append(buf, got);
  if (std::ferror(f.get())) fail("cannot read input file " + path_);
}

void FreeFormatReader::error(std::string_view message) const {
  fail("file " + path_ + ", record " + std::to_string(read_no_) + " (line " +
       std::to_string(line_) + "): " + std::string(message));
}

void FreeFormatReader::expected(std::string_view kind, std::string_view what,
                                std::string_view found) const {
  error("expected " + std::string(kind) + " for " + std::string(what) + ", found '" +
        std::string(found) + "'");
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
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int32_t value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits.front() == '+' || ec == std::errc::invalid_argument ||
      p != digits.data() + digits.size())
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
  std::string name = trim_right(pathname) + "/" + std::string(stem) + "." + trim_right(procid) +
                     std::string(ext);
  // A longer name would be cut to another file's name: refuse it rather than read or write there.
  if (name.size() > 255) fail("file name longer than 255 characters: " + name);
  return name;
}

}  // namespace zek
