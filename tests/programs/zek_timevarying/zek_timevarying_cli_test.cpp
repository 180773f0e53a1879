#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace zek::timevarying {
namespace {

using test::run_process;
using test::TempDir;

TEST(ZekTimevaryingCommandLine, WrongArgumentCountPrintsUsageAndExits2) {
  TempDir d;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {d.path()}, {d.path(), "r", "extra"}}) {
    const auto r = run_process(ZEK_TIMEVARYING_EXE, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, " usage: fitrun < path > < pid >\n");
    EXPECT_EQ(r.out, "");
  }
}

// The shipped example, as the README runs it, on a copy: status 0 and both report files, the
// first-order autoregressive structure named, the corrected fit with its standard errors.
TEST(ZekTimevaryingExample, RunsOnTheShippedExample) {
  TempDir d;
  std::filesystem::copy(ZEK_TIMEVARYING_EXAMPLE, d.path(),
                        std::filesystem::copy_options::recursive);
  const auto r = run_process(ZEK_TIMEVARYING_EXE, {d.path(), "example"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(" non_sandwich variance + variability of estimator="), std::string::npos);
  const auto txt = test::lines_of(d.read("Output.example.txt"));
  ASSERT_GT(txt.size(), 10u);
  EXPECT_EQ(txt[1], " This analysis is for cumulatively average updated exposure");
  EXPECT_EQ(txt[8], " It used AR(1) covariance matrix with");
  EXPECT_EQ(txt[9], " ICC= 0.5 .");
  const auto csv = test::lines_of(d.read("Output.example.csv"));
  ASSERT_EQ(csv.size(), 1u + 2u * 2u);  // header, two coefficients of each fit
  EXPECT_EQ(csv.back().rfind("cov1,zek, ", 0), 0u);
  EXPECT_EQ(csv.back().find(",,"), std::string::npos);  // every field of the corrected fit
}

// A subject whose every record's surrogate carries the missing code has the code as its
// cumulative average throughout: its records are out of the uncorrected fit, and so is its event,
// which leaves that fit as the example with the event removed (the 0.403, not 0.385). Its
// records keep the code as calibrated values, so the corrected fit, too, is that of the example
// without the event: the same results to the bit. With every case's records coded no fit has an
// event, and the run stops before it fits.
TEST(ZekTimevaryingExample, SubjectWithEveryRecordCodedHasNoEvent) {
  TempDir coded, removed, all;
  for (const TempDir* d : {&coded, &removed, &all})
    std::filesystem::copy(ZEK_TIMEVARYING_EXAMPLE, d->path(),
                          std::filesystem::copy_options::recursive);
  test::edit_main_study(coded, "example", [](std::vector<std::string> f) {
    if (f[0] == "5") f[3] = "-100";
    return f;
  });
  test::edit_main_study(removed, "example", [](std::vector<std::string> f) {
    if (f[0] == "5") {
      f[3] = "-100";
      f[2] = "0";
    }
    return f;
  });
  const auto a = run_process(ZEK_TIMEVARYING_EXE, {coded.path(), "example"});
  const auto b = run_process(ZEK_TIMEVARYING_EXE, {removed.path(), "example"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  test::expect_same_echoed_results(a.out, b.out, 0.0);
  EXPECT_EQ(coded.read("Output.example.csv"), removed.read("Output.example.csv"));
  EXPECT_NEAR(test::echoed_numbers(a.out, "naivebeta=").at(0), 0.403, 5e-4);

  std::string cases;
  for (const std::string& line : test::lines_of(all.read("main.example.dat"))) {
    std::istringstream in(line);
    std::string id, age, event;
    if (in >> id >> age >> event && event == "1") cases += " " + id + " ";
  }
  test::edit_main_study(all, "example", [&](std::vector<std::string> f) {
    if (cases.find(" " + f[0] + " ") != std::string::npos) f[3] = "-100";
    return f;
  });
  const auto c = run_process(ZEK_TIMEVARYING_EXE, {all.path(), "example"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err,
            "zek_timevarying: error: no event in the uncorrected fit: the last record of every "
            "subject that ends with an event has the missing code -100.0 as its first surrogate "
            "exposure, so there is no risk set to fit\n");
  EXPECT_FALSE(all.exists("Output.example.csv"));
}

// The first two lines of standard output echo the main-study file's last record, "i=" with the
// count of records read plus one, then the record with its exposures divided by their units and
// its covariates as read.
TEST(ZekTimevaryingExample, EchoesTheLastMainStudyRecord) {
  TempDir d;
  gen::cohort_knobs k;
  for (const char* a : {"format=zek_timevarying", "nmain=120", "nex=2", "ncovm=2", "unit=2.5"})
    ASSERT_TRUE(gen::set_knob(k, a)) << a;
  const auto counts = gen::write_cohort(d.path(), "e", k);
  const auto main_lines = test::lines_of(d.read("main.e.dat"));
  ASSERT_EQ(static_cast<int>(main_lines.size()), counts.mainobs);
  std::istringstream last(main_lines.back());
  double id = 0, age = 0, event = 0, x1 = 0, x2 = 0, c1 = 0, c2 = 0;
  ASSERT_TRUE(last >> id >> age >> event >> x1 >> x2 >> c1 >> c2);

  const auto r = run_process(ZEK_TIMEVARYING_EXE, {d.path(), "e"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = test::lines_of(r.out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], " i= " + std::to_string(counts.mainobs + 1));
  std::istringstream echo(out[1]);
  double e[7];
  for (double& x : e) ASSERT_TRUE(echo >> x) << out[1];
  EXPECT_EQ(e[0], id);
  EXPECT_EQ(e[1], age);
  EXPECT_EQ(e[2], event);
  EXPECT_EQ(e[3], x1 / 2.5);
  EXPECT_EQ(e[4], x2 / 2.5);
  EXPECT_EQ(e[5], c1);
  EXPECT_EQ(e[6], c2);
}

// With two exposures the calibrated records hold 0.0 in exposure 2, so the corrected model's
// information is singular: the corrected fit fails its positive-definiteness test, the run says
// so, computes no variance and reports the fit as failed (estimates and hazard ratios as the fit
// left them, the rest not available), with status 0.
TEST(ZekTimevaryingExample, TwoExposuresGiveAFailedCorrectedFit) {
  TempDir d;
  gen::cohort_knobs k;
  for (const char* a : {"format=zek_timevarying", "nmain=300", "nex=2", "tau=0.5", "icc=0.5",
                        "ncovm=1", "groupnum=25"})
    ASSERT_TRUE(gen::set_knob(k, a)) << a;
  gen::write_cohort(d.path(), "g", k);
  const auto r = run_process(ZEK_TIMEVARYING_EXE, {d.path(), "g"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto zek = r.out.find(" The following results are for the ZEK method: ");
  ASSERT_NE(zek, std::string::npos);
  EXPECT_NE(r.out.find(" The method does not converge.", zek), std::string::npos);
  EXPECT_EQ(r.out.find("variance", zek), std::string::npos);
  const auto txt = test::lines_of(d.read("Output.g.txt"));
  const auto at = std::find(txt.begin(), txt.end(), " ZEK result:");
  ASSERT_GE(txt.end() - at, 5);
  for (int p = 2; p <= 4; ++p) {
    const std::string& row = *(at + p);
    EXPECT_NE(row.find("      NA     NA "), std::string::npos) << row;
    EXPECT_NE(row.find("[    NA,    NA]"), std::string::npos) << row;
  }
  for (const auto& row : test::lines_of(d.read("Output.g.csv"))) {
    if (row.find(",zek,") != std::string::npos) {
      EXPECT_NE(row.find(",,,"), std::string::npos);
    }
  }
}

// Each stop of the run through the program: status 1, the message on standard error naming what
// went wrong and where, no report. Stops in the calibration come after the uncorrected fit's
// lines.
TEST(ZekTimevaryingCommandLine, StopsOfTheRunWithTheirMessages) {
  const struct {
    const char* name;
    std::vector<std::string> knobs;
    const char* covpara;  // replaces the covariance-structure file; "" removes it; null keeps it
    std::vector<std::string> message;
    bool after_uncorrected_fit;
  } cases[] = {
      {"autoregressive_icc_beyond_one",
       {"icc=1.5", "tau=1"},
       nullptr,
       {"the within-person covariance matrix of occasions 1 to ",
        " under first-order autoregressive (icc = 1.5, tau = 1) is not positive definite",
        "It is needed for subject "},
       true},
      {"compound_symmetry_icc_below_its_bound",
       {"icc=-0.5", "tau=0"},
       nullptr,
       {" under compound symmetry (icc = -0.5, tau = 0) is not positive definite",
        "It is needed for subject "},
       true},
      {"negative_icc_with_a_power_that_is_no_integer",
       {"icc=-0.5", "tau=0.5"},
       nullptr,
       {"the within-person correlation icc^(lag^tau) of occasions 2 records apart is not a real "
        "number under damped exponential (icc = -0.5, tau = 0.5)",
        "It is needed for subject "},
       true},
      {"group_with_one_validation_observation",
       {"groupnum=1", "nval=6"},
       nullptr,
       {"risk-set group 1 (failure times 41 to 41) has 1 usable validation record: its moments "
        "need at least 2. A larger groupnum (now 1) pools more failure times into each group."},
       true},
      {"no_failure_time", {"base_hazard=0"}, nullptr, {"no failure time in the main study"}, false},
      {"covariance_structure_file_missing",
       {},
       "",
       {"cannot open input file ", "/covpara.t.dat"},
       false},
      {"covariance_structure_file_short",
       {},
       "0.5\n",
       {"/covpara.t.dat, record 1 (line 2): end of file where tau, the damping exponent was "
        "expected"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    gen::cohort_knobs k;
    ASSERT_TRUE(gen::set_knob(k, "format=zek_timevarying"));
    ASSERT_TRUE(gen::set_knob(k, "nmain=150"));
    for (const auto& knob : c.knobs) ASSERT_TRUE(gen::set_knob(k, knob)) << knob;
    gen::write_cohort(d.path(), "t", k);
    if (c.covpara != nullptr) {
      std::filesystem::remove(d.file("covpara.t.dat"));
      if (*c.covpara != '\0') d.write("covpara.t.dat", c.covpara);
    }
    const auto r = run_process(ZEK_TIMEVARYING_EXE, {d.path(), "t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("zek_timevarying: error: ", 0), 0u) << r.err;
    for (const auto& part : c.message) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    EXPECT_EQ(
        r.out.find(" The following results are for the naive cox method: ") != std::string::npos,
        c.after_uncorrected_fit)
        << r.out;
    EXPECT_FALSE(d.exists("Output.t.txt"));
    EXPECT_FALSE(d.exists("Output.t.csv"));
  }
}

// AddressSanitizer reserves terabytes of address space as a program starts: no limit of it that a
// test could set leaves such a program room to run.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The run checks the memory of its predictions once it has read the studies, before the fits: under
// an address-space limit of 128 MB, set by the shell before the program starts, the damped
// structure's factor over a history of 8000 records (245 MB) stops the run with a message that
// names it and the limit, where the program and its data fit well within the limit (one thread:
// its address space is theirs alone). Without the check the predictions would end the run for
// want of memory, after the uncorrected fit and with no word of why.
TEST(ZekTimevaryingCommandLine, PredictionsBeyondTheMemoryLimitStopTheRunBeforeTheFits) {
  if (kAddressSanitizer) GTEST_SKIP() << "no address-space limit leaves AddressSanitizer room";
  TempDir d;
  gen::cohort_knobs k;
  for (const char* a : {"format=zek_timevarying", "nmain=30", "rmin=8000", "rmax=8000", "tau=0.5",
                        "base_hazard=0.0001"})
    ASSERT_TRUE(gen::set_knob(k, a)) << a;
  gen::write_cohort(d.path(), "m", k);
  const auto r = run_process(
      "/bin/sh", {"-c", "ulimit -v 131072 && export ZEK_THREADS=1 && exec \"$0\" \"$@\"",
                  ZEK_TIMEVARYING_EXE, d.path(), "m"});
  EXPECT_EQ(r.status, 1);
  for (const char* part :
       {"zek_timevarying: error: the best linear prediction under damped exponential (icc = 0.5, "
        "tau = 0.5) over 8000 occasions (subject ",
        " has 8000 records, nageobs = ",
        ") needs 245 MB, more than the 128 MB this process can ever have: ",
        " and its address-space limit (128 MB)\n"})
    EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(" The following results are for the naive cox method: "), std::string::npos);
  EXPECT_FALSE(d.exists("Output.m.txt"));
}

}  // namespace
}  // namespace zek::timevarying
