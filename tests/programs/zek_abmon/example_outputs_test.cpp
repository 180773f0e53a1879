// The shipped example's report, table and surrogate-exposure file, byte for byte as the README's
// first command writes them: a change of any of them is a change of the results a user sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support.hpp"

namespace zek {
namespace {

TEST(ZekAbmonExample, OutputsAreUnchangedByteForByte) {
  test::TempDir d;
  std::filesystem::copy(ZEK_ABMON_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  const auto r = test::run_process(ZEK_ABMON_EXE, {d.path(), "example"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* f : {"Output.example.txt", "Output.example.csv", "xsurrogate.example.dat"}) {
    SCOPED_TRACE(f);
    const std::string golden = test::TempDir::slurp(std::string(ZEK_TEST_DATA) + "/example/" + f);
    ASSERT_FALSE(golden.empty());
    EXPECT_TRUE(d.read(f) == golden) << "written:\n" << d.read(f).substr(0, 4000);
  }
}

}  // namespace
}  // namespace zek
