/*
 * Pins down the storage order, bounds checks and size arithmetic of Array, which numerical code
 * relies on when it mixes indexed access with raw data() positions or windows. Each test allocates
 * its own arrays, and misuse must surface as a RunError.
 */
#include "data_model/array.hpp"

#include <gtest/gtest.h>

namespace zek {
namespace {

TEST(Array, ColumnMajorWithLowerBoundsAndZeroInit) {
  Array<double, 3> a("a");
  a.allocate(2, 3, Dim(0, 2));  // covariate-style last dimension 0..2
  EXPECT_EQ(a.size(), 18);
  EXPECT_EQ(a.lower(2), 0);
  EXPECT_EQ(a.upper(2), 2);
  for (int k = 0; k <= 2; ++k)
    for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 2; ++i) EXPECT_EQ(a(i, j, k), 0.0);
  a(2, 1, 0) = 5.0;  // storage position 1: the first index varies fastest
  a(1, 2, 0) = 7.0;  // position 2
  // Element (i, j, k) sits at (i - 1) + 2(j - 1) + 6k, so k = 1 starts after one full 2x3 plane.
  a(1, 1, 1) = 9.0;  // position 6
  EXPECT_EQ(a.data()[1], 5.0);
  EXPECT_EQ(a.data()[2], 7.0);
  EXPECT_EQ(a.data()[6], 9.0);
}

TEST(Array, EveryAccessIsChecked) {
  Array<int, 2> a("jtab");
  a.allocate(2, 3);
  EXPECT_THROW(a(0, 1), RunError);
  EXPECT_THROW(a(3, 1), RunError);
  EXPECT_THROW(a(1, 4), RunError);
  try {
    a(1, 4);
  } catch (const RunError& e) {
    EXPECT_STREQ(e.what(), "index out of bounds: jtab(1,4) outside (1:2,1:3)");
  }
}

TEST(Array, NegativeCountGivesEmptyDimension) {
  Array<double, 2> a("v");
  a.allocate(-2, 5);
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.extent(0), 0);
  EXPECT_THROW(a(1, 1), RunError);
  Array<double, 1> c("c");
  c.allocate(Dim(0, -1));  // 0..n with n negative: no element
  EXPECT_EQ(c.size(), 0);
}

TEST(Array, ExtentOverflowIsAnErrorNotAWrap) {
  Array<double, 3> a("huge");
  // The product is 2^70; wrapped to 64 bits it would be 0 and pass for an empty array.
  EXPECT_THROW(a.allocate(std::int64_t{1} << 40, std::int64_t{1} << 20, std::int64_t{1} << 10),
               RunError);
}

TEST(Array, WindowsAreCheckedAgainstTheStorage) {
  Array<double, 1> w("w");
  w.allocate(10);
  auto m = w.window(4, 2, 3);  // a 2x3 matrix in w(5..10)
  // Offset 4 + (2 - 1) + 2(3 - 1) = 9 from the start, hence w(10).
  m(2, 3) = 1.5;
  EXPECT_EQ(w(10), 1.5);
  // Row 3 would land on w(7), inside the storage, so the window's own bounds must refuse it.
  EXPECT_THROW(m(3, 1), RunError);
  // 5 + 6 elements exceed the 10 allocated.
  EXPECT_THROW(w.window(5, 2, 3), RunError);
}

TEST(Array, WholeArrayCopyNeedsTheSameShape) {
  Array<double, 2> a("a"), b("b"), c("c");
  a.allocate(2, 2);
  b.allocate(2, 2);
  c.allocate(2, 3);
  a(2, 2) = 3.0;
  b.copy_from(a);
  EXPECT_EQ(b(2, 2), 3.0);
  EXPECT_THROW(c.copy_from(a), RunError);
}

}  // namespace
}  // namespace zek
