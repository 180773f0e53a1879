// Fuzz target of the free-format reader. The input's first line lists the reads ('b' begins a
// read, 'i' reads an integer, 'r' a real, 'n' a name, 'm' a name of one character; every other
// character of it makes the chunks the file is read in one byte longer, from 1); the rest is the
// file. The reads are taken in turn, over and over, until the file gives out (an error of the
// run). Beside what the sanitizers see, it holds the reader to its promises: every failure is an
// error of the run whose message is one short printable line naming the file; a name comes at its
// width; a real is finite; the line count never goes back; and reading the file in those small
// chunks gives what reading it whole gives: the same values, counts and message.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "data_model/error.hpp"
#include "data_model/reader.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

constexpr std::size_t kMaxReads = 64;            // reads listed on the first line
constexpr long kMaxSteps = 100000;               // reads taken, in turn
constexpr std::size_t kMessageBeyondPath = 160;  // a message's length besides the file's name

void check_message(const std::string& msg, const std::string& path) {
  if (msg.find(path) == std::string::npos) zek::fuzz::finding("message without the file: " + msg);
  if (msg.size() > path.size() + kMessageBeyondPath)
    zek::fuzz::finding("message of " + std::to_string(msg.size()) + " characters");
  for (char c : msg)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
      zek::fuzz::finding("message with a byte that does not print");
}

// Takes the reads in turn; returns what they gave, each with the line count after it, and the
// message that ended them.
std::string read_all(const std::string& path, const std::string& reads, std::size_t chunk) {
  std::string seen;
  try {
    zek::FreeFormatReader r(path, chunk);
    long line = r.line_number();
    for (long k = 0; k < kMaxSteps; ++k) {
      switch (reads[static_cast<std::size_t>(k) % reads.size()]) {
        case 'b':
          r.begin_read();
          break;
        case 'i':
          seen += std::to_string(r.read_int("an integer"));
          break;
        case 'r': {
          const double x = r.read_real("a real");
          if (!std::isfinite(x)) zek::fuzz::finding("a real that is not finite");
          seen += std::to_string(std::bit_cast<std::uint64_t>(x));
          break;
        }
        case 'n': {
          const std::string name = r.read_name("a name");
          if (name.size() != zek::kNameWidth) zek::fuzz::finding("a name not of its width");
          seen += name;
          break;
        }
        default: {
          const std::string letter = r.read_name("a letter", 1);
          if (letter.size() != 1) zek::fuzz::finding("a name not of width 1");
          seen += letter;
          break;
        }
      }
      if (r.line_number() < line) zek::fuzz::finding("the line count went back");
      line = r.line_number();
      seen += "@" + std::to_string(line) + " ";
    }
  } catch (const zek::RunError& e) {
    check_message(e.what(), path);
    seen += e.what();
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = zek::fuzz::scratch_directory() + "/input.dat";
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = in.find('\n');
  if (eol == std::string_view::npos) return -1;
  std::string reads;
  std::size_t chunk = 1;
  for (char c : in.substr(0, std::min(eol, kMaxReads))) {
    if (std::string_view("birnm").find(c) != std::string_view::npos) {
      reads += c;
    } else {
      ++chunk;
    }
  }
  if (reads.empty()) return -1;
  zek::fuzz::write_file(path, in.substr(eol + 1));

  if (read_all(path, reads, zek::FreeFormatReader::kChunkBytes) != read_all(path, reads, chunk))
    zek::fuzz::finding("chunks of " + std::to_string(chunk) + " bytes read otherwise");
  return 0;
}
