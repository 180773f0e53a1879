#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "analysis/error.hpp"
#include "analysis/reader.hpp"
#include "analysis/writer.hpp"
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
            "cannot open input file " + d.file("absent.dat"));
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
            "cannot create output file " + d.file("absent/x.txt"));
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
  // The free format of a real reads back to the same double.
  for (double x : {0.1, 1.0 / 3.0, 6.02214076e23, -2.2250738585072014e-308}) {
    EXPECT_EQ(std::stod(format_real(x)), x);
  }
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
