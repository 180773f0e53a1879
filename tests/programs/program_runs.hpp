#pragma once
// What the tests that run the family's programs as a user would share: each program with its
// shipped example, and the comparison of the results two runs echo on their consoles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <sstream>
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

// What a fit's warning of a column that does not vary says to do in the program's files, after
// "...its coefficient": for a covariate of the Cox model alone (ncovem), one of both models (ncovm,
// kept in the error model; zek_timevarying's one count ncov takes it out of both), or an exposure.
// The files with a line per coefficient are the program's starting values (all but
// zek_timevarying) and bounds (where it reads them).
enum class undetermined_column { cox_covariate, shared_covariate, exposure };
inline std::string leave_out_remedy(const shipped_example& p, undetermined_column kind) {
  const std::string name = p.name;
  const bool one_count = name == "zek_timevarying", no_bounds = name == "zek_cum_imsl";
  if (kind == undetermined_column::exposure)
    return std::string(
               "; check its values, and where they are right, run the analysis without "
               "it (an exposure cannot leave the Cox model alone, for the error model "
               "calibrates it): lower nex in runparams by one and remove its line from ") +
           (one_count   ? "exunit and expnames"
            : no_bounds ? "exunit, expnames and xinitial"
                        : "exunit, expnames, xinitial, xlowbound and xupbound") +
           " and its columns from the main-study and validation files";
  if (one_count)
    return "; leave it out of the Cox model, and so of the error model, which takes the same "
           "covariates: remove its name from covnames and its columns from the main-study and "
           "validation files, and lower ncov in runparams by one";
  const std::string name_and_line = std::string("remove its name from covnames, its line from ") +
                                    (no_bounds ? "xinitial" : "xinitial, xlowbound and xupbound");
  if (kind == undetermined_column::shared_covariate)
    return "; leave it out of the Cox model: " + name_and_line +
           ", and count it in ncove instead of ncovm in runparams, with its columns in the "
           "main-study and validation files placed last among the covariates of the error model "
           "alone (it stays in the error model)";
  return "; leave it out of the Cox model: " + name_and_line +
         " and its column from the main-study file, and lower ncovem in runparams by one";
}

// The records of a study file, each its values as written.
inline std::vector<std::vector<std::string>> records_of(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : lines_of(text)) {
    std::istringstream in(line);
    std::vector<std::string> r;
    for (std::string x; in >> x;) r.push_back(x);
    if (!r.empty()) out.push_back(r);
  }
  return out;
}

// The text of a study file of these records, one line each.
inline std::string text_of(const std::vector<std::vector<std::string>>& records) {
  std::string out;
  for (const auto& r : records) {
    for (const auto& x : r) out += " " + x;
    out += "\n";
  }
  return out;
}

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
