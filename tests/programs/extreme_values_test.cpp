// One extreme value planted in each program's shipped example: every program stops with status 1
// and a message that names the record, or the risk-set group and its validation record, whose value
// makes the computation overflow, and says what to check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::TempDir;

// Field `field` (1-based, blank-separated) of line `line` of file `name` in d becomes `value`.
void plant(const TempDir& d, const std::string& name, int line, int field,
           const std::string& value) {
  std::istringstream in(d.read(name));
  std::ostringstream out;
  int n = 0;
  for (std::string l; std::getline(in, l);) {
    if (++n == line) {
      std::istringstream words(l);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      w.at(static_cast<std::size_t>(field - 1)) = value;
      l.clear();
      for (const auto& x : w) l += " " + x;
    }
    out << l << "\n";
  }
  d.write(name, out.str());
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Line 3 of every example's main study is record 3 (age 61) of subject 1, its field 4 the first
// exposure; line 3 of every validation study is record 3 (age 42) of subject 1001, its field 3
// the reference and field 4 the surrogate value of the first exposure.
TEST(ExtremeValues, EveryProgramStopsNamingTheRecordOrTheGroup) {
  const struct {
    const char* name;
    std::function<void(const TempDir&)> plant;
    // What the message of program p must say.
    std::function<void(const std::string& p, const std::string& message)> expect;
  } cases[] = {
      {"one main-study exposure of 1e300",
       [](const TempDir& d) { plant(d, "main.example.dat", 3, 4, "1e300"); },
       [](const std::string&, const std::string& m) {
         EXPECT_TRUE(has(m, "record 3 (age 61) of main-study subject 1,")) << m;
         EXPECT_TRUE(has(m, "whose exposure 1 is ")) << m;
         EXPECT_TRUE(has(m, "from which the fit starts")) << m;
         EXPECT_TRUE(has(m, "Check this value and the exposure's unit.")) << m;
       }},
      // Finite at the start (0) of every fit but zek_timevarying's (0.02), and an overflow at
      // every step away from it: the search cannot move, which is the data's fault as much.
      {"the exposure of the first case of 1e88",
       [](const TempDir& d) {
         // The first record with an event: its subject is in a risk set.
         test::edit_main_study(d, "example", [found = false](std::vector<std::string> f) mutable {
           if (!found && f.at(2) == "1") {
             f.at(3) = "1e88";
             found = true;
           }
           return f;
         });
       },
       [](const std::string& p, const std::string& m) {
         EXPECT_TRUE(has(m, "(age 54) of main-study subject ")) << m;
         EXPECT_TRUE(has(m, "whose exposure 1 is ")) << m;
         EXPECT_TRUE(has(m, p == "zek_timevarying"
                                ? "from which the fit starts"
                                : "the fit cannot move from the coefficients (0, 0): the partial "
                                  "likelihood overflows at every step"))
             << m;
         EXPECT_TRUE(has(m, "Check this value and the exposure's unit.")) << m;
       }},
      {"one validation surrogate of 1e300",
       [](const TempDir& d) { plant(d, "validation.example.dat", 3, 4, "1e300"); },
       [](const std::string&, const std::string& m) {
         EXPECT_TRUE(has(m, "risk-set group ")) << m;
         EXPECT_TRUE(has(m, "(failure times ")) << m;
         EXPECT_TRUE(has(m, "record 3 (age 42) of validation subject 1001")) << m;
         EXPECT_TRUE(has(m, "1e+300")) << m;
         EXPECT_TRUE(has(m, "Check this value and the exposure's unit.")) << m;
       }},
      {"an exposure unit of 1e-300",
       [](const TempDir& d) { d.write("exunit.example.dat", " 1e-300\n"); },
       [](const std::string&, const std::string& m) {
         EXPECT_TRUE(has(m, "of main-study subject ")) << m;
         EXPECT_TRUE(has(m, "whose exposure 1 is ")) << m;
         EXPECT_TRUE(has(m, "the exposure's unit")) << m;
       }},
      // Finite error models with a huge intercept: the corrected fit's calibrated exposures
      // overflow at its start, where zek_timevarying's moments already do. Either way the message
      // names the validation value, not a main-study record whose calibrated exposure it made.
      {"one validation reference value of 1e300",
       [](const TempDir& d) { plant(d, "validation.example.dat", 3, 3, "1e300"); },
       [](const std::string& p, const std::string& m) {
         EXPECT_FALSE(has(m, "main-study")) << m;
         if (p == "zek_timevarying") {
           EXPECT_TRUE(has(m, "risk-set group ")) << m;
           EXPECT_TRUE(has(m, "record 3 (age 42) of validation subject 1001")) << m;
           return;
         }
         // zek_abmon's failure times, and so its groups, are those of the subjects of its analysis.
         const std::string group = p == "zek_abmon" ? "risk-set group 2 (failure times 42 to 43)"
                                                    : "risk-set group 1 (failure times 41 to 42)";
         EXPECT_EQ(m, "the partial likelihood cannot be evaluated at the coefficients (0, 0) from "
                      "which the fit starts: the calibrated exposures come from the error models "
                      "of the risk-set groups: the value largest in magnitude among their "
                      "validation records is the reference value of exposure 1 at record 3 (age "
                      "42) of validation subject 1001, in " +
                          group + ", 1e+300. Check this value and the exposure's unit.");
       }},
  };
  for (const auto& k : cases) {
    for (const auto& p : test::kShippedExamples) {
      SCOPED_TRACE(std::string(k.name) + ", " + p.name);
      TempDir d;
      std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
      k.plant(d);
      const auto r = test::run_process(p.exe, {d.path(), "example"});
      EXPECT_EQ(r.status, 1) << r.err;
      const std::string head = std::string(p.name) + ": error: ";
      std::string message;
      for (const auto& l : test::lines_of(r.err))
        if (l.rfind(head, 0) == 0) message = l.substr(head.size());
      if (message.empty()) {
        ADD_FAILURE() << "no error message: " << r.err;
        continue;
      }
      k.expect(p.name, message);
    }
  }
}

}  // namespace
}  // namespace zek
