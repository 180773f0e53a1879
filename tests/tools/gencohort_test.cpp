/*
 * Checks the cohort generator from both sides: in process through write_cohort, and as the built
 * command-line program run by run_process. Each test writes one or more cohorts into temporary
 * directories that vanish with their TempDir objects, then judges the files themselves, either by
 * reading them back with the study readers or by comparing their text with that of a second
 * cohort. The knobs are the only input, so where two cohorts are compared, any difference in their
 * files has to come from the knobs that differ.
 */
#include "tools/gencohort.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "data_model/study_files.hpp"
#include "data_model/variable.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

// The generator's files read back with exactly the counts it declared, in every layout.
TEST(CohortGenerator, WritesASetThatReadsBackWithTheDeclaredCounts) {
  // The three rows vary the number of exposures, the covariate counts, isres and the unit
  // together, so a column that is written and read in different positions shows up in at least the
  // wider layouts.
  const struct {
    int nex, ncovm, ncove, ncovem, isres;
    double unit;
  } layouts[] = {{1, 0, 0, 0, 0, 1.0}, {2, 2, 1, 1, 0, 2.0}, {1, 1, 2, 0, 1, 0.5}};
  for (const auto& l : layouts) {
    test::TempDir d;
    gen::cohort_knobs k;
    k.nmain = 60;
    k.nval = 15;
    k.nex = l.nex;
    k.ncovm = l.ncovm;
    k.ncove = l.ncove;
    k.ncovem = l.ncovem;
    k.isres = l.isres;
    k.unit = l.unit;
    const auto c = gen::write_cohort(d.path(), "g", k);
    // The readers take no path of their own: pathname and procid must be set in v before they are
    // called.
    variable v;
    v.pathname = d.path();
    v.procid = "g";
    allocvar(v, abmon::profile().input);
    study_buffers b;
    read_small_files(v, abmon::profile().input);
    read_main_study(v, b, abmon::profile().input);
    read_validation_study(v, b, abmon::profile().input);
    EXPECT_EQ(v.nmain, c.nmain);
    EXPECT_EQ(v.mainobs, c.mainobs);
    EXPECT_EQ(v.valobs, c.valobs);
    int records = 0, max_j = 0;
    double events = 0.0;
    std::set<double> ages;
    // Subjects and records are counted from 1, and j_main(i) bounds the records of subject i.
    for (int i = 1; i <= v.nmain; ++i) {
      records += v.j_main(i);
      max_j = std::max(max_j, v.j_main(i));
      events += v.del_main(i);
      for (int j = 1; j <= v.j_main(i); ++j) {
        ages.insert(v.age_main(i, j));
        EXPECT_EQ(v.age_main(i, j), std::floor(v.age_main(i, j)));  // ages on an integer grid
      }
    }
    EXPECT_EQ(records, c.mainobs);
    EXPECT_EQ(max_j, c.nage_main);
    EXPECT_EQ(static_cast<int>(events), c.events);
    // The set merges ages shared between records, so ages 40, 41, 40 count as two; nageobs is a
    // ceiling on the distinct ages, not their exact number.
    EXPECT_LE(static_cast<int>(ages.size()), v.nageobs);
    // Without this, a cohort with no events would pass the event comparison as 0 equal to 0.
    EXPECT_GT(c.events, 0);
  }
}

// Equality is of the text to the byte, in two separate directories, so a file that held its own
// path or state left over from the first call would fail.
TEST(CohortGenerator, SameKnobsSameFiles) {
  test::TempDir a, b;
  gen::cohort_knobs k;
  k.nmain = 30;
  gen::write_cohort(a.path(), "s", k);
  gen::write_cohort(b.path(), "s", k);
  EXPECT_EQ(a.read("main.s.dat"), b.read("main.s.dat"));
  EXPECT_EQ(a.read("validation.s.dat"), b.read("validation.s.dat"));
}

// zek_cum's and zek_cum_imsl's formats of one seed hold the same cohort: the same main records but
// for the flag that ends each record of zek_cum_imsl's (0 or -1 at about p_observed of them, 1 or
// 2 at the others), and the same validation study.
TEST(CohortGenerator, CalibrationFlagsAddNothingElse) {
  test::TempDir cum, imsl;
  gen::cohort_knobs k;
  k.nmain = 200;
  k.ncovm = 1;
  k.format = gen::input_format::zek_cum;
  gen::write_cohort(cum.path(), "s", k);
  // The same k is reused, so the seed and sizes carry over and only the format and p_observed
  // change between the two cohorts.
  k.format = gen::input_format::zek_cum_imsl;
  k.p_observed = 0.3;
  gen::write_cohort(imsl.path(), "s", k);
  EXPECT_EQ(cum.read("validation.s.dat"), imsl.read("validation.s.dat"));
  EXPECT_EQ(cum.read("runparams.s.dat"), imsl.read("runparams.s.dat"));
  const auto plain = test::lines_of(cum.read("main.s.dat"));
  const auto flagged = test::lines_of(imsl.read("main.s.dat"));
  ASSERT_EQ(plain.size(), flagged.size());
  std::map<int, int> flags;
  for (std::size_t r = 0; r < plain.size(); ++r) {
    // The last blank separates the flag from the record: "5 40 0 1.5 -1" splits into "5 40 0 1.5",
    // which must equal the plain line exactly, and the flag -1.
    const auto last = flagged[r].rfind(' ');
    ASSERT_EQ(flagged[r].substr(0, last), plain[r]);
    ++flags[std::stoi(flagged[r].substr(last + 1))];
  }
  // The count comes before the lookups below, because operator[] on a map would insert a missing
  // flag with a count of 0.
  ASSERT_EQ(flags.size(), 4u);
  for (int f : {-1, 0, 1, 2}) EXPECT_GT(flags[f], 0) << "flag " << f;
  const double observed = static_cast<double>(flags[0] + flags[-1]) / plain.size();
  EXPECT_NEAR(observed, 0.3, 0.05);
  EXPECT_FALSE(imsl.exists("xupbound.s.dat"));
  EXPECT_FALSE(imsl.exists("xlowbound.s.dat"));
}

// --help (or -h) lists every knob as knob=default on standard output: a cohort whose every knob
// was moved and then set by the help's lines is the default cohort, file for file.
TEST(CohortGenerator, HelpListsEveryKnobWithItsDefault) {
  const std::vector<std::string> moved = {
      "format=zek_timevarying", "seed=7",        "nmain=40",       "rmin=2",
      "rmax=5",                 "age_min=30",    "age_max=35",     "nex=2",
      "ncovm=1",                "ncove=1",       "ncovem=1",       "isres=1",
      "istype=3",               "month=4",       "month1=2",       "nval=20",
      "vrmin=3",                "vrmax=6",       "groupnum=11",    "unit=2.5",
      "beta=0.9",               "base_hazard=0.1", "error_sd=0.3", "p_period0=0.2",
      "p_missing=0.1",          "p_valmissing=0.1", "p_observed=0.6", "ismodel=2",
      "icc=0.3",                "tau=0"};
  for (const char* flag : {"--help", "-h"}) {
    const auto r = test::run_process(ZEK_GENCOHORT_EXE, {flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_NE(r.out.find("formats: zek_abmon zek_cum zek_cum_imsl zek_new zek_timevarying\n"),
              std::string::npos)
        << r.out;
    gen::cohort_knobs k;
    for (const auto& a : moved) ASSERT_TRUE(gen::set_knob(k, a)) << a;
    std::set<std::string> listed;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // Knob lines are told by their two leading blanks, which the formats line lacks. Only the
      // first word is used: "  nmain=40 text" sets nmain to 40 and lists "nmain".
      if (line.rfind("  ", 0) != 0) continue;
      std::istringstream words(line);
      std::string assignment;
      words >> assignment;
      ASSERT_TRUE(gen::set_knob(k, assignment)) << line;
      listed.insert(assignment.substr(0, assignment.find('=')));
    }
    // The two checks together make the listed names exactly those in moved, so a knob added to the
    // help needs an entry there too.
    for (const auto& a : moved)
      EXPECT_TRUE(listed.count(a.substr(0, a.find('=')))) << a << " is not listed";
    EXPECT_EQ(listed.size(), moved.size());
    test::TempDir from_help, from_defaults;
    gen::write_cohort(from_help.path(), "h", k);
    gen::write_cohort(from_defaults.path(), "h", gen::cohort_knobs());
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(from_defaults.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(from_help.read(name), from_defaults.read(name)) << name;
      ++files;
    }
    // The loop walks only the default cohort's directory; comparing the counts catches an extra
    // file in the other one. The empty braces make the end iterator.
    EXPECT_EQ(files, static_cast<int>(std::distance(
                         std::filesystem::directory_iterator(from_help.path()), {})));
  }
}

// The output directory is made with its parents; a path that is a file is refused by name.
TEST(CohortGenerator, CreatesTheOutputDirectory) {
  test::TempDir d;
  gen::cohort_knobs k;
  k.nmain = 20;
  const auto r = test::run_process(ZEK_GENCOHORT_EXE, {d.file("new/cohort"), "c", "nmain=20"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(d.exists("new/cohort/main.c.dat"));
  EXPECT_TRUE(d.exists("new/cohort/runparams.c.dat"));
  gen::write_cohort(d.file("a/b/c"), "c", k);
  EXPECT_TRUE(d.exists("a/b/c/validation.c.dat"));
  d.write("plain", "text");
  // run_error_of gives an empty string when nothing is raised, so a silent success fails the
  // search below.
  const auto message = test::run_error_of([&] { gen::write_cohort(d.file("plain"), "c", k); });
  EXPECT_NE(message.find("cannot create the directory " + d.file("plain")), std::string::npos)
      << message;
}

}  // namespace
}  // namespace zek
