#pragma once
// What the tests that run the family's programs as a user would share: each program with its
// shipped example, and the comparison of the results two runs echo on their consoles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/support.hpp"

namespace zek::test {

struct shipped_example {
  const char* name;
  const char* exe;
  const char* example;  // the directory of its example run, run identifier "example"
  int valobs_line;      // the line of valobs in its run parameters
  // The upper bound of the first coefficient where the program has its bounds built in; nullptr
  // where it reads them from its bound files.
  const char* built_in_upper;
};

inline constexpr shipped_example kShippedExamples[] = {
    {"zek_abmon", ZEK_ABMON_EXE, ZEK_ABMON_EXAMPLE, 10, nullptr},
    {"zek_cum", ZEK_CUM_EXE, ZEK_CUM_EXAMPLE, 10, nullptr},
    {"zek_cum_imsl", ZEK_CUM_IMSL_EXE, ZEK_CUM_IMSL_EXAMPLE, 10, "2"},
    {"zek_new", ZEK_NEW_EXE, ZEK_NEW_EXAMPLE, 10, nullptr},
    {"zek_timevarying", ZEK_TIMEVARYING_EXE, ZEK_TIMEVARYING_EXAMPLE, 11, "1"},
};

// Every estimate and standard error that the console of run `out` echoes in full precision (both
// fits and the three variance lines) equals that of run `expected` within `relative` of the
// latter (0: the same numbers), line for line; each line must hold some.
inline void expect_same_echoed_results(const std::string& out, const std::string& expected,
                                       double relative) {
  for (const char* label :
       {"naivebeta=", "zekbeta=", "se=", "Classical variance=", "Pure sandwich variance=",
        "non_sandwich variance + variability of estimator="}) {
    SCOPED_TRACE(label);
    const std::vector<double> x = echoed_numbers(out, label), y = echoed_numbers(expected, label);
    ASSERT_EQ(x.size(), y.size());
    ASSERT_FALSE(x.empty());
    for (std::size_t q = 0; q < x.size(); ++q)
      EXPECT_NEAR(x[q], y[q], relative * std::fabs(y[q])) << q;
  }
}

}  // namespace zek::test
