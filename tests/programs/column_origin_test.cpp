// A column's origin or unit does not change the corrected standard errors of the programs that
// difference the corrected score in the calibration's regression coefficients: each shipped
// example, run as shipped and with its covariate or its exposure moved to another origin, or its
// covariate to another unit, in the main and the validation study alike (an exposure's -1 codes
// left as they are; the covariate's starting value and bounds taken to its unit where the program
// reads them). The differences move the coefficients along directions scaled to each group's
// columns, so the corrected standard errors agree within 2e-4 (the rescaled covariate's own
// rescaled); a step of one size for every coefficient moved them by as much as 11%.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::TempDir;

constexpr double kAgreement = 2.0e-4;

std::string exact(double x) {
  std::ostringstream s;
  s.precision(17);
  s << x;
  return s.str();
}

// Rewrites file `name` of d line by line, the fields of each non-empty line through edit.
void edit_fields(const TempDir& d, const std::string& name,
                 const std::function<void(std::vector<std::string>&, int line)>& edit) {
  std::string out;
  int n = 0;
  for (const std::string& line : test::lines_of(d.read(name))) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string x; in >> x;) f.push_back(x);
    if (f.empty()) continue;
    edit(f, ++n);
    for (const std::string& x : f) out += " " + x;
    out += "\n";
  }
  d.write(name, out);
}

// Field `at` (0-based) to what `to` makes of its value.
void move_field(std::vector<std::string>& f, std::size_t at,
                const std::function<double(double)>& to) {
  f.at(at) = exact(to(std::stod(f.at(at))));
}

// The examples have one exposure and one covariate in both models: a main record is identifier,
// age, event, exposure, covariate (and the program's flags), a validation record identifier, age,
// reference, surrogate, covariate.
constexpr std::size_t kMainExposure = 3, kMainCovariate = 4, kReference = 2, kSurrogate = 3,
                      kValidationCovariate = 4;

struct change {
  const char* name;
  std::function<void(const TempDir&)> apply;
  double covariate_unit;  // the covariate's coefficient and standard error are divided by it
};

change covariate_moved_by(double shift) {
  return {nullptr,
          [shift](const TempDir& d) {
            const auto to = [shift](double x) { return x + shift; };
            edit_fields(d, "main.example.dat",
                        [&](std::vector<std::string>& f, int) { move_field(f, kMainCovariate, to); });
            edit_fields(d, "validation.example.dat", [&](std::vector<std::string>& f, int) {
              move_field(f, kValidationCovariate, to);
            });
          },
          1.0};
}

change exposure_moved_by(double shift) {
  return {nullptr,
          [shift](const TempDir& d) {
            // The missing code (-1, zek_timevarying's -100) stays a code.
            const auto to = [shift](double x) { return x == -1.0 || x == -100.0 ? x : x + shift; };
            edit_fields(d, "main.example.dat",
                        [&](std::vector<std::string>& f, int) { move_field(f, kMainExposure, to); });
            edit_fields(d, "validation.example.dat", [&](std::vector<std::string>& f, int) {
              move_field(f, kReference, to);
              move_field(f, kSurrogate, to);
            });
          },
          1.0};
}

change covariate_in_unit(double unit) {
  return {nullptr,
          [unit](const TempDir& d) {
            const auto to = [unit](double x) { return x * unit; };
            edit_fields(d, "main.example.dat",
                        [&](std::vector<std::string>& f, int) { move_field(f, kMainCovariate, to); });
            edit_fields(d, "validation.example.dat", [&](std::vector<std::string>& f, int) {
              move_field(f, kValidationCovariate, to);
            });
            // Line 2 of the starting values and bounds: the covariate's coefficient.
            for (const char* stem : {"xinitial", "xlowbound", "xupbound"}) {
              const std::string name = std::string(stem) + ".example.dat";
              if (!std::filesystem::exists(d.file(name))) continue;
              edit_fields(d, name, [&](std::vector<std::string>& f, int line) {
                if (line == 2) move_field(f, 0, [unit](double b) { return b / unit; });
              });
            }
          },
          unit};
}

// The covariate as unit x + shift: a date in days from a year, say.
change covariate_as(double unit, double shift) {
  const change scaled = covariate_in_unit(unit), moved = covariate_moved_by(shift);
  return {nullptr,
          [scaled, moved](const TempDir& d) {
            scaled.apply(d);
            moved.apply(d);
          },
          unit};
}

change named(const char* name, change c) {
  c.name = name;
  return c;
}

// The origins, nearer and farther, and the units of each program; the origins far from zero of
// every program are the next test's.
TEST(ColumnOrigin, CorrectedStandardErrorsDoNotMoveWithAColumnsOriginOrUnit) {
  const change covariate_200 = named("covariate + 200", covariate_moved_by(200.0));
  const change covariate_1200 = named("covariate + 1200", covariate_moved_by(1200.0));
  const change covariate_2600 = named("covariate + 2600", covariate_moved_by(2600.0));
  const change exposure_200 = named("exposure + 200", exposure_moved_by(200.0));
  const change exposure_1200 = named("exposure + 1200", exposure_moved_by(1200.0));
  const change covariate_1e4 = named("covariate x 1e4", covariate_in_unit(1.0e4));
  const change covariate_1e_5 = named("covariate x 1e-5", covariate_in_unit(1.0e-5));
  const struct {
    const char* program;
    std::vector<change> changes;
  } runs[] = {
      {"zek_abmon",
       {covariate_200, covariate_1200, covariate_2600, exposure_200, exposure_1200, covariate_1e4}},
      {"zek_cum", {covariate_200, covariate_1200, exposure_200, covariate_1e4, covariate_1e_5}},
      {"zek_cum_imsl", {covariate_200, covariate_1200, exposure_200, covariate_1e4}},
      {"zek_new", {covariate_200, covariate_1200, exposure_200, covariate_1e4, covariate_1e_5}},
  };
  for (const auto& r : runs) {
    const test::shipped_example* p = nullptr;
    for (const auto& e : test::kShippedExamples)
      if (std::string(e.name) == r.program) p = &e;
    ASSERT_NE(p, nullptr) << r.program;
    const auto run = [&](const change* c) {
      TempDir d;
      std::filesystem::copy(p->example, d.path(), std::filesystem::copy_options::recursive);
      if (c != nullptr) c->apply(d);
      return test::run_process(p->exe, {d.path(), "example"});
    };
    const auto shipped = run(nullptr);
    ASSERT_EQ(shipped.status, 0) << shipped.err;
    // The second "se=" line is the corrected fit's.
    const std::vector<double> se = test::echoed_numbers(shipped.out, "se=");
    ASSERT_EQ(se.size(), 4u);
    for (const change& c : r.changes) {
      SCOPED_TRACE(std::string(r.program) + ", " + c.name);
      const auto moved = run(&c);
      ASSERT_EQ(moved.status, 0) << moved.err;
      // A rescaled covariate's coefficient may lie beyond what the report's three decimals show,
      // which the report says; nothing else is said.
      if (c.covariate_unit == 1.0) {
        EXPECT_EQ(moved.err, "");
      }
      for (const std::string& line : test::lines_of(moved.err))
        EXPECT_NE(line.find(": the report shows cov1's estimate"), std::string::npos) << line;
      const std::vector<double> got = test::echoed_numbers(moved.out, "se=");
      ASSERT_EQ(got.size(), 4u);
      for (std::size_t q = 2; q < 4; ++q) {
        const double want = q == 3 ? se[q] / c.covariate_unit : se[q];
        EXPECT_NEAR(got[q], want, kAgreement * want) << "coefficient " << q - 1;
      }
    }
  }
}

// Every program fits its example with a covariate or the exposure far from zero, where the
// relative risks of the columns taken about 0 overflowed or the information's terms cancelled:
// quietly, with the example's estimates and standard errors of both fits within 2e-4. A covariate
// in days since 1900 (about 40000, a unit 365.25 times smaller than the example's) runs quietly
// too; its coefficient per day ends the fits' searches a little apart from where they end per
// unit, and the exposure's estimates stay within 5e-4.
TEST(ColumnOrigin, EveryProgramFitsAColumnFarFromZero) {
  const change far[] = {named("covariate + 1200", covariate_moved_by(1200.0)),
                        named("covariate + 2600", covariate_moved_by(2600.0)),
                        named("exposure + 1200", exposure_moved_by(1200.0))};
  const change days = named("covariate in days since 1900", covariate_as(365.25, 40000.0));
  for (const auto& p : test::kShippedExamples) {
    const auto run = [&](const change* c) {
      TempDir d;
      std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
      if (c != nullptr) c->apply(d);
      return test::run_process(p.exe, {d.path(), "example"});
    };
    const auto shipped = run(nullptr);
    ASSERT_EQ(shipped.status, 0) << shipped.err;
    const auto expect_near = [&](const std::string& out, const char* label, std::size_t count,
                                 double relative) {
      SCOPED_TRACE(label);
      const std::vector<double> got = test::echoed_numbers(out, label),
                                want = test::echoed_numbers(shipped.out, label);
      ASSERT_EQ(got.size(), want.size());
      ASSERT_GE(got.size(), count);
      for (std::size_t q = 0; q < count; ++q)
        EXPECT_NEAR(got[q], want[q], relative * std::fabs(want[q])) << q;
    };
    for (const change& c : far) {
      SCOPED_TRACE(std::string(p.name) + ", " + c.name);
      const auto moved = run(&c);
      ASSERT_EQ(moved.status, 0) << moved.err;
      EXPECT_EQ(moved.err, "");
      for (const char* label : {"naivebeta=", "zekbeta=", "se="})
        expect_near(moved.out, label, test::echoed_numbers(shipped.out, label).size(), kAgreement);
    }
    SCOPED_TRACE(std::string(p.name) + ", " + days.name);
    const auto moved = run(&days);
    ASSERT_EQ(moved.status, 0) << moved.err;
    // Its coefficient per day and standard error may lie beyond what the report's three decimals
    // show, which the report says; nothing else is said.
    for (const std::string& line : test::lines_of(moved.err))
      EXPECT_NE(line.find(": the report shows cov1's "), std::string::npos) << line;
    for (const char* label : {"naivebeta=", "zekbeta="}) expect_near(moved.out, label, 1, 5e-4);
  }
}

}  // namespace
}  // namespace zek
