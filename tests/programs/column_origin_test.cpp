// A constant added to a column of the shipped examples (a calendar year, a date in days, a
// cumulative total in the thousands) leaves the model as it is: every program runs to the end, as
// quietly as on the example, with the estimates and standard errors of the example itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::TempDir;

// Field `field` (1-based) of every record of a study file as a + b x, where it is not a code.
test::record_edit moved(int field, double b, double a, std::vector<std::string> codes = {}) {
  return [=](std::vector<std::string> f) {
    std::string& x = f.at(static_cast<std::size_t>(field - 1));
    for (const std::string& c : codes)
      if (x == c) return f;
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", a + b * std::stod(x));
    x = text;
    return f;
  };
}

// Every record of every example's main study holds its first exposure in field 4 and its first
// Cox covariate in field 5; every validation record its reference value of the first exposure in
// field 3 (-1, or -100 in zek_timevarying, where it is missing), the surrogate in field 4 and the
// covariate in field 5.
TEST(ColumnOrigin, EveryProgramIgnoresAConstantAddedToAColumn) {
  const struct {
    const char* name;
    test::record_edit main, validation;
    bool unit_changes;  // and with it the covariate's coefficient
  } rows[] = {
      {"a covariate + 1200", moved(5, 1.0, 1200.0), moved(5, 1.0, 1200.0), false},
      {"a covariate + 2600", moved(5, 1.0, 2600.0), moved(5, 1.0, 2600.0), false},
      {"the exposure + 1200", moved(4, 1.0, 1200.0),
       [](std::vector<std::string> f) {
         return moved(4, 1.0, 1200.0)(moved(3, 1.0, 1200.0, {"-1", "-100"})(f));
       },
       false},
      // A date in days since 1900, which once overflowed at the start of zek_timevarying's fit.
      // Its unit changes too: the covariate's coefficient per day is 365.25 times smaller, and the
      // optimizer's tests end its search a little apart from where they end it per year; the
      // exposure's estimates stay within 5e-4 of the example's.
      {"a covariate in days since 1900", moved(5, 365.25, 40000.0), moved(5, 365.25, 40000.0),
       true},
  };
  for (const auto& p : test::kShippedExamples) {
    const std::string program = p.name;
    // The program on a copy of its example, after `edit`.
    const auto run = [&](const std::function<void(const TempDir&)>& edit) {
      TempDir d;
      std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
      edit(d);
      return test::run_process(p.exe, {d.path(), "example"});
    };
    const auto example = run([](const TempDir&) {});
    ASSERT_EQ(example.status, 0) << program;
    const std::size_t nd = test::echoed_numbers(example.out, "naivebeta=").size();
    ASSERT_GE(nd, 2u);
    // The corrected standard errors (the second "se=" line) of zek_abmon, zek_cum and zek_cum_imsl
    // come from forward differences in the calibration's parameters, whose step is fixed in the
    // file's units: they are not compared here.
    const bool corrected_se = program == "zek_new" || program == "zek_timevarying";
    for (const auto& row : rows) {
      SCOPED_TRACE(program + ", " + row.name);
      const auto r = run([&](const TempDir& d) {
        test::edit_records(d, "main.example.dat", row.main);
        test::edit_records(d, "validation.example.dat", row.validation);
      });
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      for (const char* label : {"naivebeta=", "zekbeta=", "se="}) {
        SCOPED_TRACE(label);
        const std::vector<double> got = test::echoed_numbers(r.out, label),
                                  want = test::echoed_numbers(example.out, label);
        ASSERT_EQ(got.size(), want.size());
        if (row.unit_changes) {
          if (std::string(label) == "se=") continue;
          EXPECT_NEAR(got[0], want[0], 5e-4 * std::fabs(want[0]));
          continue;
        }
        const std::size_t compared = std::string(label) == "se=" && !corrected_se ? nd : got.size();
        for (std::size_t q = 0; q < compared; ++q)
          EXPECT_NEAR(got[q], want[q], 2e-4 * std::fabs(want[q])) << q;
      }
    }
  }
}

}  // namespace
}  // namespace zek
