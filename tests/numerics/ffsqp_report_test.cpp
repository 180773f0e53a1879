// The optimizer's output formats and its report routine.
#include <gtest/gtest.h>

#include <sstream>

#include "numerics/ffsqp_internal.hpp"
#include "tests/numerics/ffsqp_fixture.hpp"

namespace zek::fsqp {
namespace {

TEST(FsqpFormat, ExponentFieldOfTwentyTwoWithFourteenDigits) {
  struct Case {
    double value;
    const char* text;
  };
  // The mantissa lies in [0.1, 1), so the printed exponent is one above that of scientific
  // notation: 1.0e99 is 0.1 times 10^100 and already loses its E, although 99 has two digits.
  const Case cases[] = {
      {0.0, "  0.00000000000000E+00"},
      {1.0, "  0.10000000000000E+01"},
      {-1.0, " -0.10000000000000E+01"},
      {-0.15, " -0.15000000000000E+00"},
      {123456.789, "  0.12345678900000E+06"},
      {4.440892098500626e-16, "  0.44408920985006E-15"},  // epsmac as the input test prints it
      // Rounding to 14 digits carries into the exponent.
      {0.999999999999999, "  0.10000000000000E+01"},
      {-9.999999999999996e-5, " -0.10000000000000E-03"},
      {0.123456789012345, "  0.12345678901234E+00"},  // ...345 rounds to even in binary
      // Three-digit exponents drop the E.
      {1.0e-300, "  0.10000000000000-299"},
      {-2.5e150, " -0.25000000000000+151"},
      {1.0e99, "  0.10000000000000+100"},
      {4.9406564584124654e-324, "  0.49406564584125-323"},
  };
  // The comparison covers the whole string, so the leading blanks that right-align the number in
  // its 22 columns are checked too.
  for (const Case& c : cases) EXPECT_EQ(fmt_e(c.value, 22, 14), c.text) << c.value;
  EXPECT_EQ(fmt_e(-1.0, 20, 14), "********************");  // one short of the sign
  // Two characters for "0.", fourteen digits and four for the exponent fill the 20 columns
  // exactly; a positive number needs no column for its sign.
  EXPECT_EQ(fmt_e(1.0, 20, 14), "0.10000000000000E+01");
  EXPECT_EQ(fmt_e(2.0, 10, 3), " 0.200E+01");
}

TEST(FsqpFormat, LabelledLinesOfBothLevelsAndIndexedVectors) {
  Array<double, 1> v("v");
  v.allocate(3);
  v(1) = 1.0;
  v(2) = -2.0;
  v(3) = 0.5;
  std::ostringstream os;
  // The last argument is the print level, which sets the layout: a level-1 value ends in column
  // 43, a level-2 value in column 66.
  sbout1_vector(os, 3, "x", v.view(), 1);
  sbout1_scalar(os, "d0norm", 0.25, 2);
  // The count of 2 is below the length of v, so 0.5 must not appear in this block.
  sbout2(os, 2, 7, "gradg(j,", ")", v.view());
  sbout1_vector(os, 0, "nothing", v.view(), 1);  // an empty vector prints nothing
  const std::string expect =
      " x                     0.10000000000000E+01\n"
      "                      -0.20000000000000E+01\n"
      "                       0.50000000000000E+00\n"
      "                d0norm                        0.25000000000000E+00\n"
      "                gradg(j,    7)                0.10000000000000E+01\n"
      "                                             -0.20000000000000E+01\n";
  EXPECT_EQ(os.str(), expect);
  // Columns: level-2 label from 17, value ending in 66.
  const auto lines = testing::lines_of(os.str());
  // find counts from 0, so 16 is column 17. Index 3 is the d0norm line because the three elements
  // of x take indices 0 to 2.
  EXPECT_EQ(lines[3].find("d0norm"), 16u);
  EXPECT_EQ(lines[3].size(), 66u);
  EXPECT_EQ(lines[4].size(), 66u);
}

TEST(FsqpFormat, ErrorLineIsFortyOneCharactersAndSetsSeven) {
  std::ostringstream os;
  int inform = 0;
  error("nparam should be positive!", inform, os);
  EXPECT_EQ(inform, 7);
  // The message has 26 characters and is padded to 40; with the leading blank and the newline that
  // makes 42.
  EXPECT_EQ(os.str(), " nparam should be positive!              \n");
  EXPECT_EQ(os.str().size(), 42u);
}

// The report at the end of a pass, for each termination code.
struct OutFixture {
  FsqpSettings us;
  FsqpFunctions fn;
  std::ostringstream os;
  // Members are initialised in declaration order, so os, us and fn must stay above st, which is
  // built from them.
  State st{os, us, fn};
  Array<double, 1> x{"x"}, f{"f"};
  Pass p;
  Iterate it;
  OutFixture() {
    x.allocate(2);
    f.allocate(1);
    x(1) = 1.0;
    x(2) = 2.0;
    f(1) = 3.0;
    p.nparam = 2;
    p.nob = 1;
    p.nobl = 1;
    p.miter = 500;
    // The views are taken only after the arrays have been allocated and filled; x and f own the
    // storage that p points to.
    p.x = x.view();
    p.f = f.view();
    st.ipp = 3;
    st.ipsp = 1;
    st.initvl = 0;
    st.iter = 5;
    st.ncallf = 9;
    it.steps = 0.5;
    it.d0nm = 1.0e-5;
  }
  std::string final_report(int info, double sktnom) {
    st.info = info;
    // Zero marks the pass as ended, which makes out print the closing block with inform and its
    // message. The stream accumulates, so each case needs a fresh fixture.
    st.nstop = 0;
    it.sktnom = sktnom;
    out(st, p, it);
    return os.str();
  }
};

TEST(FsqpReport, FinalBlockAndMessageOfEveryCode) {
  const std::string head =
      " x                     0.10000000000000E+01\n"
      "                       0.20000000000000E+01\n"
      " objectives            0.30000000000000E+01\n"
      " step                  0.50000000000000E+00\n"
      " d0norm                0.10000000000000E-04\n";
  struct Case {
    int info;
    double sktnom;
    const char* message;
  };
  // Code 0 appears twice to bracket the limit on the Kuhn-Tucker norm: 0.1 gives no warning, 0.2
  // does.
  const Case cases[] = {
      {0, 0.1, " Normal termination: You have obtained a solution !!\n"},
      {0, 0.2,
       " Normal termination: You have obtained a solution !!\n"
       " Warning: Norm of Kuhn-Tucker vector is large !!\n"},
      {3, 0.0, " Warning : Maximum iterations have been reached before obtaining a solution !!\n"},
      {4, 0.0, " Error : Step size has been smaller than the computed machine precision !!\n"},
      {5, 0.0,
       " Error : Failure of the QP solver in constructing d0 !!\n"
       "         A more robust QP solver may succeed.\n"},
      {6, 0.0,
       " Error : Failure of the QP solver in constructing d1 !!\n"
       "         A more robust QP solver may succeed.\n"},
      {8, 0.0,
       " Error : The new iterate is numerically equivalent to \n"
       " the current iterate, though the stopping criterion\n"
       " is not satisfied.\n"},
      {9, 0.0,
       " Error : Could not satisfy nonlinear equality\n"
       " constraints - penalty parameter too large.\n"},
  };
  for (const Case& c : cases) {
    OutFixture fx;
    const std::string got = fx.final_report(c.info, c.sktnom);
    // The count of blanks after inform is 14 to fill the label to 20 columns plus 21 to
    // right-align a one-digit code in 22, so the digit ends in column 43 like the values above it.
    const std::string expect = head + " " + text_field("ktnorm", 20) + fmt_e(c.sktnom, 22, 14) +
                               "\n ncallf                                   9\n"
                               "\n\n"
                               " inform" +
                               std::string(14 + 21, ' ') + std::to_string(c.info) + "\n" +
                               c.message + "\n\n\n";
    EXPECT_EQ(got, expect) << "info " << c.info;
    // The counter goes from 5 to 6 even on the call that ends the run.
    EXPECT_EQ(fx.st.iter, 6);
  }
}

TEST(FsqpReport, IterationLimitEndsTheRunEvenWhenSilent) {
  OutFixture fx;
  fx.st.ipp = 0;
  // The pass enters as still running and without an error, so the code 3 and the cleared nstop
  // below can come only from the limit test in out.
  fx.st.nstop = 1;
  fx.st.info = 0;
  fx.p.miter = 5;  // iter is 5: the call that would start iteration 6
  out(fx.st, fx.p, fx.it);
  EXPECT_EQ(fx.st.info, 3);
  EXPECT_EQ(fx.st.nstop, 0);
  EXPECT_EQ(fx.st.iter, 6);
  EXPECT_EQ(fx.os.str(), "");
}

TEST(FsqpReport, SpanOfTenReportsEveryTenthIteration) {
  OutFixture fx;
  fx.st.ipsp = 10;
  // With nstop at 1 and miter at 500 the run continues, so no closing block can mix with the
  // periodic report.
  fx.st.nstop = 1;
  fx.st.iter = 13;
  fx.st.ipyes = 3;  // not reported: only counted
  out(fx.st, fx.p, fx.it);
  EXPECT_EQ(fx.os.str(), "");
  // The new iteration number is 14, and 4 is its remainder by the span of 10.
  EXPECT_EQ(fx.st.ipyes, 4);
  fx.st.iter = 19;
  // Set by hand to let this call print; the first call left 4, which would have kept it silent.
  // Afterwards iter is 20, whose remainder is 0 again.
  fx.st.ipyes = 0;
  out(fx.st, fx.p, fx.it);
  // The stream was still empty after the first call, so this text comes from the second one.
  EXPECT_NE(fx.os.str().find(" x "), std::string::npos);
  EXPECT_EQ(fx.os.str().find("iteration"), std::string::npos);  // printed by the pass instead
  EXPECT_EQ(fx.st.ipyes, 0);
}

}  // namespace
}  // namespace zek::fsqp
