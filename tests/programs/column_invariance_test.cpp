// A Cox column changed in a way that leaves the model the same, in every program's shipped example
// (one exposure, expo1, and one covariate, cov1, in the Cox model and the error model), judged
// against the run of the example as shipped, not against a second evaluation of one formula:
//   - a constant added to the covariate or to the exposure (a calendar year, a date in days since
//     1900): the partial likelihood and the error models do not depend on a column's origin, so
//     every estimate and standard error stays;
//   - the covariate in a unit 10^6, 10^5 times larger or 10^4 times smaller (its values
//     multiplied by 10^-6, 10^-5, 10^4), or in days since 1900 from years (x 365.25 + 40000),
//     its bounds scaled alike where the program reads them:
//     its coefficient and standard errors scale by the inverse, the exposure's stay; where the
//     coefficient then lies beyond a bound (the shipped bounds, or the fixed ones), it ends on that
//     bound with the bound warning;
//   - the covariate replaced by a function of the age (the age, floor(age / 5)): it takes one
//     value within every risk set, and the warning names it.
// A changed exposure changes both values of the validation file, but not the missing codes (-1,
// -100); a changed covariate changes both files, but for the functions of the age, which change
// the main study alone: in the error model, whose risk-set groups span a few ages, floor(age / 5)
// is constant within a group and stops the run at its error-model fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "cox/fit_end.hpp"
#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::shipped_example;
using test::TempDir;

constexpr double kRelative = 2.0e-4;
// 1 January 2023, in days since 1 January 1900.
constexpr double kDate = 44925.0;
// The fits' tolerance for a coefficient on its bound (cox/cox_fit.hpp).
constexpr double kOnBound = 1.0e-4;

const char* const kFits[] = {"uncorrected fit (naive cox)", "corrected fit (ZEK)"};

// Fields of a record: main study identifier, age, event, expo1, cov1, then the program's flags;
// validation study identifier, age, expo1's reference and surrogate, cov1.
constexpr std::size_t kMainExposure = 3, kMainCovariate = 4;
constexpr std::size_t kValidationReference = 2, kValidationSurrogate = 3, kValidationCovariate = 4;

using test::exact;

bool missing_code(const std::string& field) {
  const double x = std::stod(field);
  return x == -1.0 || x == -100.0;
}

struct change {
  enum class kind { covariate_origin, exposure_origin, covariate_unit, age_function };
  const char* name;
  kind what;
  double value;         // the constant added, or the covariate's factor
  bool widened = true;  // a factor: the bounds read scale with the coefficient
  bool age_in_fives = false;
  double then_added = 0.0;  // a factor: a constant added after it
  // Where the optimizer's search takes another path, it may stop elsewhere within the fits' test
  // of an end (a Newton step under kMaximumStepFraction of a standard error): its estimates are
  // then judged within that fraction of their standard errors as well.
  bool search_moves = false;
};

const change kChanges[] = {
    {"covariate + 200", change::kind::covariate_origin, 200.0},
    {"covariate + 1200", change::kind::covariate_origin, 1200.0},
    {"covariate + 2600", change::kind::covariate_origin, 2600.0},
    {"covariate + a date in days", change::kind::covariate_origin, kDate},
    {"exposure + 200", change::kind::exposure_origin, 200.0},
    {"exposure + 1200", change::kind::exposure_origin, 1200.0},
    {"exposure + 2600", change::kind::exposure_origin, 2600.0},
    {"exposure + a date in days", change::kind::exposure_origin, kDate},
    {"covariate x 1e-6", change::kind::covariate_unit, 1.0e-6},
    {"covariate x 1e-5", change::kind::covariate_unit, 1.0e-5},
    {"covariate x 1e4", change::kind::covariate_unit, 1.0e4},
    {"covariate x 1e-6, bounds as shipped", change::kind::covariate_unit, 1.0e-6, false},
    // Years to days since 1900: a unit and an origin at once.
    {"covariate x 365.25 + 40000", change::kind::covariate_unit, 365.25, true, false, 40000.0,
     true},
    {"covariate = age", change::kind::age_function, 0.0},
    {"covariate = floor(age / 5)", change::kind::age_function, 0.0, true, true},
};

// Line 2 (the covariate's) of a bound file times `factor`.
void scale_covariate_bound(const TempDir& d, const std::string& file, double factor) {
  if (!d.exists(file)) return;
  auto lines = test::lines_of(d.read(file));
  lines.at(1) = " " + exact(std::stod(lines.at(1)) * factor);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  d.write(file, text);
}

void apply(const change& c, const TempDir& d) {
  const auto shift = [&](std::string& field) {
    if (!missing_code(field)) field = exact(std::stod(field) + c.value);
  };
  switch (c.what) {
    case change::kind::covariate_origin:
    case change::kind::covariate_unit: {
      const auto edit = [&](std::size_t at) {
        return [&c, at](std::vector<std::string> f) {
          const double x = std::stod(f.at(at));
          f.at(at) = exact(c.what == change::kind::covariate_unit ? x * c.value + c.then_added
                                                                  : x + c.value);
          return f;
        };
      };
      test::edit_main_study(d, "example", edit(kMainCovariate));
      test::edit_validation_study(d, "example", edit(kValidationCovariate));
      if (c.what == change::kind::covariate_unit && c.widened)
        for (const char* b : {"xlowbound.example.dat", "xupbound.example.dat"})
          scale_covariate_bound(d, b, 1.0 / c.value);
      return;
    }
    case change::kind::exposure_origin:
      test::edit_main_study(d, "example", [&](std::vector<std::string> f) {
        shift(f.at(kMainExposure));
        return f;
      });
      test::edit_validation_study(d, "example", [&](std::vector<std::string> f) {
        shift(f.at(kValidationReference));
        shift(f.at(kValidationSurrogate));
        return f;
      });
      return;
    case change::kind::age_function:
      test::edit_main_study(d, "example", [&](std::vector<std::string> f) {
        const double age = std::stod(f.at(1));
        f.at(kMainCovariate) = c.age_in_fives ? exact(std::floor(age / 5.0)) : f.at(1);
        return f;
      });
      d.write("covnames.example.dat", c.age_in_fives ? " 'age5'\n" : " 'age'\n");
      return;
  }
}

test::ProcessResult run(const shipped_example& p, const change* c) {
  TempDir d;
  std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
  if (c) apply(*c, d);
  return test::run_process(p.exe, {d.path(), "example"});
}

// The bound of the covariate's coefficient on the side of `beta`, as the changed run has it: the
// fixed one, or the shipped file's, scaled with the coefficient where the change widens it.
double covariate_bound(const shipped_example& p, const change& c, double beta) {
  const double factor = c.what == change::kind::covariate_unit && c.widened ? 1.0 / c.value : 1.0;
  if (p.built_in_upper) return std::copysign(std::stod(p.built_in_upper), beta);
  const std::string file =
      std::string(p.example) + (beta > 0.0 ? "/xupbound" : "/xlowbound") + ".example.dat";
  return std::stod(test::lines_of(TempDir::slurp(file)).at(1)) * factor;
}

// Every estimate and standard error the console echoes in full precision: those of the exposure as
// in the run as shipped, those of the covariate times `scale`, within kRelative (an estimate also
// within kMaximumStepFraction of its standard error where the search moves).
void expect_same_results(const std::string& out, const std::string& shipped, double scale,
                         bool search_moves) {
  // The console echoes each fit's estimates, then their standard errors.
  const auto se = test::echoed_numbers(shipped, "se=");
  ASSERT_EQ(se.size(), 4u);
  for (const char* label :
       {"naivebeta=", "zekbeta=", "se=", "Classical variance=", "Pure sandwich variance=",
        "non_sandwich variance + variability of estimator="}) {
    SCOPED_TRACE(label);
    const auto x = test::echoed_numbers(out, label), y = test::echoed_numbers(shipped, label);
    ASSERT_EQ(x.size(), y.size());
    ASSERT_FALSE(y.empty());
    const std::size_t fit = std::string(label) == "zekbeta=" ? 2 : 0;
    const bool estimates = std::string(label) == "naivebeta=" || fit == 2;
    for (std::size_t q = 0; q < y.size(); ++q) {
      const double expected = q % 2 == 1 ? y[q] * scale : y[q];
      double tolerance = kRelative * std::fabs(expected);
      if (estimates && search_moves)
        tolerance =
            std::max(tolerance, kMaximumStepFraction * se[fit + q] * (q % 2 == 1 ? scale : 1.0));
      EXPECT_NEAR(x[q], expected, tolerance) << q;
    }
  }
}

bool any_line_starts(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The run of change c of the program's example against its run as shipped (`shipped`, whose
// uncorrected estimate of the covariate's coefficient is `beta`).
void expect_the_same_model(const shipped_example& p, const test::ProcessResult& shipped,
                           double beta, const change& c) {
  SCOPED_TRACE(c.name);
  const auto r = run(p, &c);
  const auto warnings = test::lines_of(r.err);
  if (c.what == change::kind::age_function) {
    // Its fits may not converge: its coefficient is no coefficient of the partial likelihood.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string name = c.age_in_fives ? "age5" : "age";
    for (const char* fit : kFits)
      EXPECT_TRUE(any_line_starts(warnings, "warning: " + std::string(fit) + ": " + name +
                                                " takes one value within every risk set"))
          << r.err;
    return;
  }
  const double scale = c.what == change::kind::covariate_unit ? 1.0 / c.value : 1.0;
  // zek_timevarying starts every fit from 0.02: the covariate's values up to 3.5e4 put a
  // relative risk of exp(700) and more at a record there, and the run stops naming it.
  if (std::string(p.name) == "zek_timevarying" && scale < 1.0e-3) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("from which the fit starts"), std::string::npos) << r.err;
    return;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  // A covariate in another unit has a coefficient and standard error that the report's three
  // decimals may not show, which the report says; nothing else is said but the bounds'.
  const double bound = covariate_bound(p, c, beta);
  const bool on_bound = std::fabs(beta * scale) >= std::fabs(bound);
  for (const std::string& line : warnings)
    EXPECT_TRUE((scale != 1.0 && line.find(": the report shows cov1's ") != std::string::npos) ||
                (on_bound && line.find(": cov1 ends on its ") != std::string::npos))
        << line;
  if (!on_bound) {
    expect_same_results(r.out, shipped.out, scale, c.search_moves);
    return;
  }
  // The maximum lies beyond the bound: both fits end on it, and say so.
  for (const char* label : {"naivebeta=", "zekbeta="}) {
    const auto x = test::echoed_numbers(r.out, label);
    ASSERT_EQ(x.size(), 2u) << label;
    EXPECT_NEAR(x[1], bound, kOnBound) << label;
  }
  for (const char* fit : kFits)
    EXPECT_TRUE(any_line_starts(warnings, "warning: " + std::string(fit) + ": cov1 ends on its " +
                                              (bound > 0.0 ? "upper" : "lower") + " bound"))
        << r.err;
}

class ColumnInvariance : public ::testing::TestWithParam<shipped_example> {
 protected:
  void expect_the_same_model_under(const std::vector<change>& changes) {
    const shipped_example& p = GetParam();
    const auto shipped = run(p, nullptr);
    ASSERT_EQ(shipped.status, 0) << shipped.err;
    const double beta = test::echoed_numbers(shipped.out, "naivebeta=").at(1);
    for (const change& c : changes) expect_the_same_model(p, shipped, beta, c);
  }
};

TEST_P(ColumnInvariance, EveryChangeThatLeavesTheModelTheSame) {
  expect_the_same_model_under({std::begin(kChanges), std::end(kChanges)});
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, ColumnInvariance,
                         ::testing::ValuesIn(test::kShippedExamples),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace zek
