#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "data_model/error.hpp"
#include "data_model/reader.hpp"
#include "data_model/writer.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::TempDir;

TEST(FreeFormatReader, RecordsSpanLinesAndSkipTheRestOfTheirLastLine) {
  TempDir d;
  d.write("f.dat",
          "7, 1.5\n  2.5e1 ignored text\n-3 8 9\n\n\n+4\n'quoted, name' 1\nBareNameOf12 x\n");
  FreeFormatReader in(d.file("f.dat"));
  in.begin_read();  // one record over two lines: its last line's trailing text is skipped
  EXPECT_EQ(in.read_int("id"), 7);
  EXPECT_EQ(in.read_real("age"), 1.5);
  EXPECT_EQ(in.read_real("x"), 25.0);
  in.begin_read();  // takes one value of a line holding three
  EXPECT_EQ(in.read_int("a"), -3);
  in.begin_read();  // empty lines are only separators
  EXPECT_EQ(in.read_int("b"), 4);
  in.begin_read();
  EXPECT_EQ(in.read_name("name"), "quoted, na");
  in.begin_read();
  EXPECT_EQ(in.read_name("name"), "BareNameOf");
  EXPECT_EQ(in.read_number(), 5);
}

TEST(FreeFormatReader, NamesArePaddedAndQuotesDoubled) {
  TempDir d;
  d.write("n.dat", "ab\n\"it\"\"s\"\n'a b'\n");
  FreeFormatReader in(d.file("n.dat"));
  in.begin_read();
  EXPECT_EQ(in.read_name("n"), "ab        ");
  in.begin_read();
  EXPECT_EQ(in.read_name("n"), "it\"s      ");
  in.begin_read();
  EXPECT_EQ(in.read_name("n"), "a b       ");
}

TEST(FreeFormatReader, RealsInEveryFortranSpelling) {
  TempDir d;
  d.write("r.dat", "5. .5 -2.5D-1 1E2 +3 1e-400 -0.0\n");
  FreeFormatReader in(d.file("r.dat"));
  in.begin_read();
  for (double expect : {5.0, 0.5, -0.25, 100.0, 3.0, 0.0}) EXPECT_EQ(in.read_real("v"), expect);
  EXPECT_TRUE(std::signbit(in.read_real("v")));
}

TEST(FreeFormatReader, ErrorsNameFileRecordAndWhatWasExpected) {
  TempDir d;
  const struct {
    const char* content;
    bool as_int;
    const char* message_part;
  } cases[] = {
      {"1.0\n", true, "record 1 (line 1): expected an integer for flag, found '1.0'"},
      {"1e3\n", true, "expected an integer for flag, found '1e3'"},
      {"+-1\n", true, "expected an integer for flag, found '+-1'"},
      {"-+1\n", true, "expected an integer for flag, found '-+1'"},
      {"+-1\n", false, "expected a real number for flag, found '+-1'"},
      {"3000000000\n", true, "expected a 32-bit integer for flag"},
      {"abc\n", false, "expected a real number for flag, found 'abc'"},
      {"1e400\n", false, "expected a finite real number for flag"},
      {"nan\n", false, "expected a finite real number for flag"},
      {"1,,2\n", false, "empty value where flag was expected"},
      {"", true, "record 1 (line 1): end of file where flag was expected"},
  };
  for (const auto& c : cases) {
    d.write("e.dat", c.content);
    const std::string msg = test::run_error_of([&] {
      FreeFormatReader in(d.file("e.dat"));
      in.begin_read();
      if (c.as_int) {
        in.read_int("flag");
      } else {
        in.read_real("flag");
        in.read_real("flag");
      }
    });
    EXPECT_NE(msg.find("file " + d.file("e.dat")), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.message_part), std::string::npos) << c.content << " -> " << msg;
  }
  EXPECT_EQ(test::run_error_of([&] { FreeFormatReader in(d.file("absent.dat")); }),
            "cannot open input file " + d.file("absent.dat") + ": No such file or directory");
}

// A token that is not a number is echoed in the message cut to a few dozen characters, with its
// length, and with every byte that does not print written as an escape.
TEST(FreeFormatReader, EchoOfABadTokenIsShortAndPrintable) {
  TempDir d;
  const struct {
    const char* name;
    std::string content;
    bool as_int;
    std::string echo;
  } cases[] = {
      {"a token of a megabyte", std::string(1 << 20, 'x') + "\n", true,
       "found '" + std::string(32, 'x') + "...' (1048576 characters)"},
      {"binary bytes", std::string("ab\x01\x7f\xff\x1b[2J") + "\n", false,
       "found 'ab\\x01\\x7f\\xff\\x1b[2J'"},
      {"a long real", "1." + std::string(200, '5') + "x\n", false,
       "found '1." + std::string(30, '5') + "...' (203 characters)"},
      {"a long binary token, cut by what it shows", std::string(50, '\xff') + "1474\n", true,
       "found '\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff...' (54 characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.write("t.dat", c.content);
    const std::string msg = test::run_error_of([&] {
      FreeFormatReader in(d.file("t.dat"));
      in.begin_read();
      if (c.as_int) {
        in.read_int("flag");
      } else {
        in.read_real("flag");
      }
    });
    EXPECT_NE(msg.find(c.echo), std::string::npos) << msg;
    EXPECT_LT(msg.size(), d.file("t.dat").size() + 160) << msg;
    for (char ch : msg) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << static_cast<int>(ch);
  }
}

// Only regular files are read: a directory, a pipe or a sparse file that claims a huge size in
// place of an input file stops the run with a message naming the file, at once and without
// reserving what the file system claims.
TEST(FreeFormatReader, OnlyRegularTextFilesAreRead) {
  TempDir d;
  std::filesystem::create_directory(d.file("dir.dat"));
  ASSERT_EQ(mkfifo(d.file("fifo.dat").c_str(), 0600), 0);
  d.write("sparse.dat", "5\n");
  std::filesystem::resize_file(d.file("sparse.dat"), std::uintmax_t{1} << 40);
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"dir.dat", "input file " + d.file("dir.dat") + " is not a regular file"},
      {"fifo.dat", "input file " + d.file("fifo.dat") + " is not a regular file"},
      {"sparse.dat", "input file " + d.file("sparse.dat") + " is not a text file: byte 3 is NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::run_error_of([&] {
                FreeFormatReader in(d.file(c.name));
                in.begin_read();
                in.read_int("n");
              }),
              c.message);
  }
}

// A file that does not open says why, as the system gives it, in the read and in the check at
// set-up alike: a missing file, a path that goes through a file as if it were a directory, and a
// file the user may not read are three different mistakes.
TEST(FreeFormatReader, AFileThatDoesNotOpenSaysWhy) {
  TempDir d;
  d.write("plain.dat", "1\n");
  d.write("locked.dat", "1\n");
  std::filesystem::permissions(d.file("locked.dat"), std::filesystem::perms::none);
  const struct {
    const char* name;
    std::string path;
    const char* reason;
  } cases[] = {
      {"a missing file", d.file("absent.dat"), "No such file or directory"},
      {"a missing directory", d.file("absent/runparams.dat"), "No such file or directory"},
      {"a path through a file", d.file("plain.dat/runparams.dat"), "Not a directory"},
      {"a file without read permission", d.file("locked.dat"), "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Permissions do not bind root, which may read any file.
    if (std::string(c.reason) == "Permission denied" && ::access(c.path.c_str(), R_OK) == 0) {
      std::cout << "skipped (permissions do not bind this user): " << c.name << "\n";
      continue;
    }
    const std::string message = "cannot open input file " + c.path + ": " + c.reason;
    EXPECT_EQ(test::run_error_of([&] { FreeFormatReader in(c.path); }), message);
    EXPECT_EQ(test::run_error_of([&] { check_input_file(c.path); }), message);
  }
}

TEST(FreeFormatReader, EndOfFileOnALaterRecordNamesIt) {
  TempDir d;
  d.write("m.dat", "1 2\n3 4\n5\n");
  const std::string msg = test::run_error_of([&] {
    FreeFormatReader in(d.file("m.dat"));
    for (int r = 0; r < 3; ++r) {
      in.begin_read();
      in.read_int("a");
      in.read_int("b");
    }
  });
  EXPECT_NE(msg.find("record 3 (line 4): end of file where b was expected"), std::string::npos)
      << msg;
}

// A random file of records in every spelling the free format takes, and what reading it must give:
// the values, each as the C library converts its token on its own, and the line of each record's
// last value.
struct spelled_file {
  std::string text;
  std::string layout;  // per record, one letter a value: 'i' integer, 'r' real, 'n' name
  struct field {
    std::int64_t integer = 0;
    double real = 0.0;
    std::string name;
  };
  std::vector<std::vector<field>> records;
  std::vector<long> last_lines;
};

spelled_file random_spelled_file(std::mt19937_64& rng, int records) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto digits = [&](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += static_cast<char>('0' + pick(10));
    return s;
  };
  const auto one_of = [&](std::initializer_list<const char*> options) {
    return std::string(options.begin()[pick(static_cast<int>(options.size()))]);
  };
  // A real: sign, leading zeros, digits on either side of the point or none after it, exponent
  // letters of both languages with their own signs and zeros, from subnormal to large.
  const auto real_token = [&] {
    for (;;) {
      std::string t = one_of({"", "", "-", "+"});
      if (pick(4) == 0) t += std::string(static_cast<std::size_t>(1 + pick(3)), '0');
      const int whole = pick(3) == 0 ? 0 : 1 + pick(pick(2) ? 6 : 22);
      t += digits(whole);
      int form = pick(3);  // no point, a point and digits, a point alone
      if (whole == 0 && form == 0) form = 1;
      if (form == 1) t += "." + digits((whole == 0 ? 1 : 0) + pick(pick(2) ? 6 : 22));
      if (form == 2) t += whole == 0 ? "0." : ".";
      if (pick(3) == 0) {
        t += one_of({"e", "E", "d", "D"}) + one_of({"", "+", "-"});
        if (pick(4) == 0) t += "0";
        t += std::to_string(pick(4) == 0 ? pick(330) : pick(30));
      }
      std::string c_spelling = t;
      for (char& ch : c_spelling)
        if (ch == 'd' || ch == 'D') ch = 'e';
      const double x = std::strtod(c_spelling.c_str(), nullptr);
      if (std::isfinite(x)) return std::make_pair(t, x);
    }
  };
  const auto int_token = [&] {
    const std::int64_t x = pick(3) == 0 ? static_cast<std::int32_t>(rng())
                                        : static_cast<std::int64_t>(pick(2000)) - 1000;
    std::string t = x < 0 ? "-" : one_of({"", "", "+"});
    if (pick(4) == 0) t += std::string(static_cast<std::size_t>(1 + pick(3)), '0');
    t += std::to_string(x < 0 ? -x : x);
    return std::make_pair(t, x);
  };
  // A name: quoted with blanks, commas and doubled quotes inside, or bare.
  const auto name_token = [&] {
    const char q = pick(2) ? '\'' : '"';
    std::string t, name;
    if (pick(3) == 0) {
      for (int k = pick(14); k > 0; --k) name += static_cast<char>('a' + pick(26));
      if (name.empty()) name = "x";
      t = name;
    } else {
      t += q;
      for (int k = pick(14); k > 0; --k) {
        const std::string c = pick(5) ? std::string(1, static_cast<char>('A' + pick(26)))
                                      : one_of({" ", ",", "'", "\""});
        name += c;
        t += c == std::string(1, q) ? c + c : c;
      }
      t += q;
    }
    name.resize(kNameWidth, ' ');
    return std::make_pair(t, name);
  };

  spelled_file f;
  for (int k = 1 + pick(10); k > 0; --k) f.layout += one_of({"i", "r", "r", "r", "n"});
  long line = 1;
  const auto add = [&](const std::string& s) {
    f.text += s;
    line += std::count(s.begin(), s.end(), '\n');
  };
  for (int r = 0; r < records; ++r) {
    add(one_of({"", " ", "  ", "\t"}));
    std::vector<spelled_file::field> values;
    for (std::size_t k = 0; k < f.layout.size(); ++k) {
      if (k > 0)
        add(one_of({" ", " ", "  ", "\t", ",", ", ", " , ", "\n", "\r\n", " \r\n\n  ", ",\n", "\n,",
                    "\t,\t"}));
      spelled_file::field v;
      if (f.layout[k] == 'i') {
        const auto [t, x] = int_token();
        add(t);
        v.integer = x;
      } else if (f.layout[k] == 'r') {
        const auto [t, x] = real_token();
        add(t);
        v.real = x;
      } else {
        const auto [t, name] = name_token();
        add(t);
        v.name = name;
      }
      values.push_back(v);
    }
    f.records.push_back(values);
    f.last_lines.push_back(line);
    add(one_of({"", "", " trailing words", ", 7 8 text", "\t'x'", " 1.5e"}));
    add(one_of({"\n", "\n", "\r\n", "\n\n", "\n \n\t\n"}));
  }
  return f;
}

// Every value comes out as the C library converts its token on its own, bit for bit (signed zeros,
// subnormals, tokens of more digits than a double holds), whatever the spelling and the
// separators, and whatever the size of the chunks the file is read in.
TEST(FreeFormatReader, EverySpellingReadsAsTheLibraryConvertsIt) {
  TempDir d;
  std::mt19937_64 rng(20261217);
  for (int file = 0; file < 12; ++file) {
    const spelled_file f = random_spelled_file(rng, 250);
    d.write("s.dat", f.text);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                    std::size_t{64}, FreeFormatReader::kChunkBytes}) {
      SCOPED_TRACE("file " + std::to_string(file) + ", layout " + f.layout + ", chunks of " +
                   std::to_string(chunk));
      FreeFormatReader in(d.file("s.dat"), chunk);
      for (std::size_t r = 0; r < f.records.size(); ++r) {
        in.begin_read();
        for (std::size_t k = 0; k < f.layout.size(); ++k) {
          const auto& want = f.records[r][k];
          if (f.layout[k] == 'i') {
            ASSERT_EQ(in.read_int("i"), want.integer) << "record " << r + 1;
          } else if (f.layout[k] == 'r') {
            const double got = in.read_real("r");
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want.real))
                << "record " << r + 1 << ": " << got << " for " << want.real;
          } else {
            ASSERT_EQ(in.read_name("n"), want.name) << "record " << r + 1;
          }
        }
        ASSERT_EQ(in.line_number(), f.last_lines[r]) << "record " << r + 1;
      }
    }
  }
}

// Where the chunks of a file end changes nothing that a reading sees: values, the line and read
// counts, and every error message, also of a token far longer than a chunk.
TEST(FreeFormatReader, ChunkBoundariesChangeNothing) {
  TempDir d;
  const struct {
    const char* name;
    std::string content;
    const char* reads;  // as the fuzz target's: b begin, i integer, r real, n name
  } cases[] = {
      {"good values over lines", "7, 1.5\n  2.5e1 x\n-3 8 9\n\n'it''s a b' \"q\"\"\" bare\n",
       "birrbibnnn"},
      {"a doubled quote at every position", "'' 'a''b''c''d'\n", "bnn"},
      {"a token of a megabyte", "1 " + std::string(1 << 20, '7') + "\n", "bii"},
      {"a real of 200 digits", "1." + std::string(200, '5') + "\n", "br"},
      {"a long name, cut", "'" + std::string(5000, 'n') + "' " + std::string(3000, 'b') + "\n",
       "bnn"},
      {"two commas", "1,\n ,2\n", "bii"},
      {"a comma first", "\n ,2\n", "bi"},
      {"end of file in a record", "1 2\n3\n", "biibii"},
      {"an unterminated quote", "'abc\ndef'\n", "bn"},
      {"a quote at the end of the file", "'abc", "bn"},
      {"a NUL far into the file", std::string(5000, ' ') + "1\n" + '\0' + "\n", "bi"},
      {"a bad real", "1 2 +-3\n", "brrr"},
      {"an integer too large", "12 2147483648\n", "bii"},
      {"no line end at the end", "5 6.25", "bir"},
  };
  const auto trace = [&](std::size_t chunk, const char* reads) {
    std::string t;
    try {
      FreeFormatReader in(d.file("c.dat"), chunk);
      for (const char* c = reads; *c; ++c) {
        if (*c == 'b') in.begin_read();
        if (*c == 'i') t += std::to_string(in.read_int("i")) + ";";
        if (*c == 'r') t += std::to_string(std::bit_cast<std::uint64_t>(in.read_real("r"))) + ";";
        if (*c == 'n') t += in.read_name("n") + ";";
        t += std::to_string(in.line_number()) + "/" + std::to_string(in.read_number()) + " ";
      }
    } catch (const RunError& e) {
      t += e.what();
    }
    return t;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.write("c.dat", c.content);
    const std::string whole = trace(FreeFormatReader::kChunkBytes, c.reads);
    for (std::size_t chunk = 1; chunk <= 9; ++chunk)
      EXPECT_EQ(trace(chunk, c.reads), whole) << "chunks of " << chunk;
  }
}

// Numbers of every digit count on both sides of what the reads take inline (nine digits of an
// integer, fifteen of a decimal), with the point at every place, signs, leading zeros and every
// separator: each reads bit for bit as the library converts its token on its own, whether it lies
// whole in the window or across the ends of small chunks.
TEST(FreeFormatReader, NumbersAroundTheInlineLimitsReadAsTheLibraryConvertsThem) {
  TempDir d;
  std::mt19937_64 rng(17);
  const auto digits = [&](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  const char* const signs[] = {"", "-", "+"};
  const char* const separators[] = {" ", "  ", ",", " , ", "\n", "\t", "\r\n", "\v", "\f"};
  std::string text;
  std::vector<double> reals;
  for (int n = 1; n <= 20; ++n) {
    for (int point = -1; point <= n; ++point) {  // -1: no point
      for (int draw = 0; draw < 6; ++draw) {
        std::string mantissa = draw == 0   ? std::string(static_cast<std::size_t>(n), '9')
                               : draw == 1 ? "0" + digits(n - 1)
                                           : digits(n);
        if (point >= 0) mantissa.insert(static_cast<std::size_t>(point), ".");
        const std::string token = signs[rng() % 3] + mantissa;
        text += token + separators[rng() % std::size(separators)];
        reals.push_back(std::strtod(token.c_str(), nullptr));
      }
    }
  }
  text += "\n";
  std::vector<std::int64_t> ints;
  for (int n = 1; n <= 12; ++n) {
    for (int draw = 0; draw < 20; ++draw) {
      std::string t = draw == 0 ? std::string(static_cast<std::size_t>(n), '9') : digits(n);
      const char* sign = signs[rng() % 3];
      std::int64_t x = 0;
      std::from_chars(t.data(), t.data() + t.size(), x);
      if (*sign == '-') x = -x;
      if (x < INT32_MIN || x > INT32_MAX) continue;  // refused: the table of errors has these
      text += sign + t + separators[rng() % std::size(separators)];
      ints.push_back(x);
    }
  }
  text += "\n";
  d.write("limits.dat", text);
  for (const std::size_t chunk : {std::size_t{3}, std::size_t{16}, FreeFormatReader::kChunkBytes}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    FreeFormatReader in(d.file("limits.dat"), chunk);
    in.begin_read();
    for (std::size_t k = 0; k < reals.size(); ++k) {
      const double got = in.read_real("v");
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(reals[k]))
          << "value " << k + 1 << ": " << got << " for " << reals[k];
    }
    in.begin_read();
    for (std::size_t k = 0; k < ints.size(); ++k) ASSERT_EQ(in.read_int("i"), ints[k]) << k + 1;
  }
}

// A token whose first bytes have the shape of a number is refused whole, as the token it is.
TEST(FreeFormatReader, ATokenThatOnlyBeginsAsANumberIsRefusedWhole) {
  TempDir d;
  const struct {
    const char* token;
    bool as_int;
    const char* expected;
  } cases[] = {
      {"1.5x", false, "a real number"},
      {"1.2.3", false, "a real number"},
      {"12-3", false, "a real number"},
      {"1..2", false, "a real number"},
      {".", false, "a real number"},
      {"-", false, "a real number"},
      {"+.", false, "a real number"},
      {"0x10", false, "a real number"},
      {"1.5e", false, "a real number"},
      {"12a", true, "an integer"},
      {"1.", true, "an integer"},
      {"-", true, "an integer"},
      {"1-2", true, "an integer"},
      {"2147483648", true, "a 32-bit integer"},
      {"-2147483649", true, "a 32-bit integer"},
      {"0000000002147483648", true, "a 32-bit integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    d.write("t.dat", std::string("5 ") + c.token + " 7\n");
    const std::string msg = test::run_error_of([&] {
      FreeFormatReader in(d.file("t.dat"));
      in.begin_read();
      if (c.as_int) {
        in.read_int("v");
        in.read_int("v");
      } else {
        in.read_real("v");
        in.read_real("v");
      }
    });
    EXPECT_NE(msg.find(std::string("expected ") + c.expected + " for v, found '" + c.token + "'"),
              std::string::npos)
        << msg;
  }
  // The largest and smallest 32-bit integers, and the largest decimal of fifteen digits.
  d.write("e.dat", "2147483647 -2147483648 -999999999 999999999999.999\n");
  FreeFormatReader in(d.file("e.dat"));
  in.begin_read();
  EXPECT_EQ(in.read_int("v"), INT32_MAX);
  EXPECT_EQ(in.read_int("v"), INT32_MIN);
  EXPECT_EQ(in.read_int("v"), -999999999);
  EXPECT_EQ(in.read_real("v"), 999999999999.999);
}

// Records of three values (an integer and two reals) read in parts by lines against one reader in
// order: the same values where every record is a line, and the file handed back to one reader
// wherever one is not.
TEST(ReadRecordsByLines, PartsReadWhatOneReaderReadsOrHandTheFileBack) {
  TempDir d;
  struct values {
    std::int32_t id = 0;
    double a = 0.0, b = 0.0;
    bool operator==(const values& o) const {
      return id == o.id && std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(o.a) &&
             std::bit_cast<std::uint64_t>(b) == std::bit_cast<std::uint64_t>(o.b);
    }
  };
  const auto read = [](FreeFormatReader& in, std::int64_t i, std::vector<values>& to) {
    values& x = to.at(static_cast<std::size_t>(i - 1));
    x.id = in.read_int("id");
    x.a = in.read_real("a");
    x.b = in.read_real("b");
  };
  std::mt19937_64 rng(5);
  std::string lines;
  const int kLines = 3000;
  for (int i = 1; i <= kLines; ++i)
    lines += std::to_string(i) + (i % 5 == 0 ? ", " : " ") + std::to_string(rng() % 100000) +
             ".25 " + std::to_string(static_cast<double>(rng() % 1000) / 7.0) +
             (i % 7 == 0 ? "  trailing text\n" : "\n");
  const std::string tail_line = std::to_string(kLines + 1) + " 1.5 2.5";
  // Where line 1000 begins and ends.
  const std::size_t line_start = [&] {
    std::size_t at = 0;
    for (int i = 1; i < 1000; ++i) at = lines.find('\n', at) + 1;
    return at;
  }();
  const std::size_t line_end = lines.find('\n', line_start);
  std::string crlf;
  for (const char ch : lines) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const struct {
    const char* name;
    std::string text;
    std::int64_t n;
    bool by_lines;
  } cases[] = {
      {"every record a line", lines, kLines, true},
      {"fewer records than lines", lines + "garbage that is never read\n", kLines, true},
      {"a last line without its end", lines + tail_line, kLines + 1, true},
      {"carriage returns", crlf, kLines, true},
      {"a record over two lines",
       lines.substr(0, line_end - 3) + "\n" + lines.substr(line_end - 3) + tail_line, kLines,
       false},
      {"a blank line", lines.substr(0, line_start) + "\n" + lines.substr(line_start), kLines,
       false},
      {"a value that is no number", lines.substr(0, line_start) + "x" + lines.substr(line_start),
       kLines, false},
      {"fewer lines than records", lines, kLines + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.write("r.dat", c.text);
    std::vector<values> one(static_cast<std::size_t>(c.n)), parts(one.size());
    bool sequential = true;
    std::uint64_t sequential_end = 0;
    try {
      FreeFormatReader in(d.file("r.dat"));
      for (std::int64_t i = 1; i <= c.n; ++i) {
        in.begin_read();
        read(in, i, one);
      }
      sequential_end = in.position();
    } catch (const RunError&) {
      sequential = false;
    }
    for (const int threads : {1, 4}) {
      FreeFormatReader whole(d.file("r.dat"));
      const auto told = read_records_by_lines(
          whole, c.n, threads, 1000,
          [&](FreeFormatReader& part, std::int64_t i) { read(part, i, parts); });
      EXPECT_EQ(told.has_value(), threads > 1 && c.by_lines) << threads << " threads";
      if (told) {
        ASSERT_TRUE(sequential);
        EXPECT_TRUE(parts == one);
        EXPECT_EQ(*told, sequential_end);  // where the last record ends, as one reader finds it
      }
    }
  }
}

TEST(RunFileName, JoinsTrimmedPartsAndRefusesOverlongNames) {
  EXPECT_EQ(run_file_name("/data/s1   ", "r7      ", "main", ".dat"), "/data/s1/main.r7.dat");
  EXPECT_EQ(run_file_name("/data/s1/", "r7", "Output", ".txt"), "/data/s1//Output.r7.txt");
  EXPECT_EQ(run_file_name("", "r7", "main", ".dat"), "/main.r7.dat");
  EXPECT_THROW(run_file_name(std::string(250, 'd'), "r7", "validation", ".dat"), RunError);
}

// An output file is written under a temporary name beside its own and takes its name only when it
// is complete: until then an earlier file of that name is untouched, and one that is never
// completed (the run stopped) leaves nothing behind.
TEST(OutputFile, TakesItsNameOnlyWhenComplete) {
  TempDir d;
  d.write("out.txt", "earlier\n");
  {
    OutputFile out(d.file("out.txt"));
    out.line("first");
    out.line(std::string(3 << 20, 'x'));  // past the buffer: on disk, but under the other name
    EXPECT_EQ(d.read("out.txt"), "earlier\n");
    out.close();
  }
  EXPECT_TRUE(d.read("out.txt") == "first\n" + std::string(3 << 20, 'x') + "\n");
  {
    OutputFile out(d.file("out.txt"));
    out.line(std::string(3 << 20, 'y'));
  }  // never closed
  EXPECT_EQ(d.read("out.txt").substr(0, 7), "first\nx");
  {
    OutputFile out(d.file("new.txt"));
    out.line("partial");
  }
  EXPECT_FALSE(d.exists("new.txt"));
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(d.path())) {
    EXPECT_EQ(e.path().filename(), "out.txt");
    ++files;
  }
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(test::run_error_of([&] { OutputFile out(d.file("absent/x.txt")); }),
            "cannot create output file " + d.file("absent/x.txt") + ": No such file or directory");
}

TEST(ReportWriter, FreeFormatLines) {
  EXPECT_EQ((FreeLine() << "# of person-time observations in the main"
                        << " study:" << 12)
                .str(),
            " # of person-time observations in the main study: 12");
  EXPECT_EQ((FreeLine() << "This analysis is for" << 1 << "-" << 3 << "month").str(),
            " This analysis is for 1 - 3 month");
  EXPECT_EQ((FreeLine() << 1.5 << 2.0 << 0.1 << -1e-5).str(), " 1.5 2 0.1 -1e-05");
  EXPECT_EQ(FreeLine().str(), " ");
  // A real shown as a real number: a whole one with ".0", every other as num writes it.
  EXPECT_EQ((FreeLine() << "sum of count=").real(595.0).real(0.0).real(-0.0).real(-12.0).str(),
            " sum of count= 595.0 0.0 -0.0 -12.0");
  EXPECT_EQ((FreeLine().real(2.5).real(1e5).real(123456.0).real(1e-7)).str(),
            " 2.5 1e+05 123456.0 1e-07");
  // The free format of a real reads back to the same double.
  for (double x : {0.1, 1.0 / 3.0, 6.02214076e23, -2.2250738585072014e-308}) {
    EXPECT_EQ(std::stod(format_real(x)), x);
  }
}

// Doubles of every kind: signed zeros, subnormals, the extremes, whole numbers on either side of
// the five digits that are written as integers, and random bit patterns (finite ones).
std::vector<double> doubles_of_every_kind(std::mt19937_64& rng, std::size_t count) {
  std::vector<double> x = {0.0,
                           -0.0,
                           5e-324,
                           -5e-324,
                           2.2250738585072009e-308,
                           2.2250738585072014e-308,
                           1.7976931348623157e308,
                           -1.7976931348623157e308,
                           99999.0,
                           -99999.0,
                           100000.0,
                           -100000.0,
                           99999.5,
                           1e15,
                           0.1,
                           1e21,
                           1e22,
                           1e23,
                           59.0,
                           -1.0};
  while (x.size() < count) {
    double d;
    switch (rng() % 3) {
      case 0:
        d = std::bit_cast<double>(rng());
        break;
      case 1:
        d = static_cast<double>(static_cast<std::int64_t>(rng() % 400000) - 200000);
        break;
      default:
        d = std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 120) - 60);
    }
    if (std::isfinite(d)) x.push_back(d);
  }
  return x;
}

// A block of lines holds the very bytes that FreeLine gives line by line.
TEST(ReportWriter, LineBlocksAreFreeLinesByteForByte) {
  std::mt19937_64 rng(11);
  const std::vector<double> x = doubles_of_every_kind(rng, 5000);
  FreeLineBlock block(16);  // grows as it needs
  std::string expected;
  std::size_t next = 0;
  for (int line = 0; line < 3000; ++line) {
    FreeLine l;
    for (int k = static_cast<int>(rng() % 5); k > 0; --k) {  // no number: the line " "
      if (rng() % 3 == 0) {
        const auto i = static_cast<std::int64_t>(rng());
        l << i;
        block.num(i);
      } else {
        l << x[next % x.size()];
        block.num(x[next++ % x.size()]);
      }
    }
    block.end_line();
    expected += l.str() + "\n";
  }
  EXPECT_TRUE(block.text() == expected);
  block.num(1.5);
  EXPECT_EQ(block.text().size(), expected.size());  // a line begun is not yet in the text
  block.clear();
  EXPECT_EQ(block.text(), "");
}

// A whole number of up to five digits is written as its digits, which is the shortest form of
// the double: checked against the library's shortest form for every one of them, and at the edges.
TEST(ReportWriter, WholeNumbersAsTheirShortestForm) {
  char buf[64];
  const auto shortest = [&](double x) {
    return std::string(buf, std::to_chars(buf, buf + 64, x).ptr);
  };
  for (int n = -99999; n <= 99999; ++n) ASSERT_EQ(format_real(n), shortest(n)) << n;
  for (double x : {-0.0, 1e5, -1e5, 99999.5, -99999.5, 0.5, -0.5, std::nextafter(1e5, 0.0)})
    EXPECT_EQ(format_real(x), shortest(x)) << x;
  EXPECT_EQ(format_real(-0.0), "-0");
  EXPECT_EQ(format_real(1e5), "1e+05");
}

TEST(ReportWriter, FixedWidthFields) {
  const struct {
    double v;
    int w, d;
    const char* out;
  } f[] = {{0.5, 6, 3, " 0.500"},    {-0.5, 6, 3, "-0.500"}, {9.9996, 6, 3, "10.000"},
           {-10.0, 6, 3, "******"},  {-0.5, 5, 3, "-.500"},  {0.5, 5, 3, "0.500"},
           {12.345, 5, 3, "*****"},  {2.5, 6, 1, "   2.5"},  {0.0, 6, 2, "  0.00"},
           {-0.0001, 6, 3, "-0.000"}};
  for (const auto& c : f) EXPECT_EQ(fmt_f(c.v, c.w, c.d), c.out) << c.v;
  EXPECT_EQ(fmt_i(42, 4), "  42");
  EXPECT_EQ(fmt_i(-999, 4), "-999");
  EXPECT_EQ(fmt_i(12345, 4), "****");
  EXPECT_EQ(fmt_a("S.E.", 6), "  S.E.");
  EXPECT_EQ(fmt_a("toolongtext", 4), "tool");
}

}  // namespace
}  // namespace zek

namespace zek {
namespace {

TEST(Warnings, OneLineEachOnTheirOwnStreamAfterTheConsole) {
  std::ostringstream out;
  set_console(&out);
  say(FreeLine() << "progress");
  const auto lines = test::warnings_of([] {
    warn("first");
    warn("second, with more");
  });
  set_console(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"warning: first", "warning: second, with more"}));
  EXPECT_EQ(out.str(), " progress\n");
}

}  // namespace
}  // namespace zek
