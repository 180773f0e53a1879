// Validation studies whose error-model design is singular in one risk-set group, built as a user
// might come by them (a batch measured by a broken instrument, a surrogate derived from a
// covariate, an exposure entered twice, a covariate recorded once), in each program's shipped
// example or a generated cohort: the four programs whose calibration solves the error model stop
// at its fit, naming the group and the column; zek_timevarying, whose calibration does not solve
// it, shows the group's error model as not available. Designs that are merely collinear are fitted
// as before.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/programs/golden_outputs.hpp"
#include "tests/programs/program_runs.hpp"
#include "tests/support.hpp"
#include "tools/gencohort.hpp"

namespace zek {
namespace {

using test::kShippedExamples;
using test::run_process;
using test::shipped_example;
using test::TempDir;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool is_timevarying(const shipped_example& p) {
  return std::string(p.name) == "zek_timevarying";
}

// The inputs of one run in a directory of their own: a program's shipped example (run "example")
// or a cohort the generator makes for it (run "g").
struct run_inputs {
  TempDir d;
  std::string run;
  run_inputs(const shipped_example& p, const std::vector<std::string>& knobs) {
    if (knobs.empty()) {
      std::filesystem::copy(p.example, d.path(), std::filesystem::copy_options::recursive);
      run = "example";
      return;
    }
    gen::cohort_knobs k;
    EXPECT_TRUE(gen::set_knob(k, std::string("format=") + p.name));
    for (const auto& knob : knobs) EXPECT_TRUE(gen::set_knob(k, knob)) << knob;
    gen::write_cohort(d.path(), "g", k);
    run = "g";
  }
  test::ProcessResult run_with(const shipped_example& p) const {
    return run_process(p.exe, {d.path(), run});
  }
};

// The age windows of the risk-set groups, from the error-model table of a report.
std::vector<std::pair<double, double>> windows_of(const std::string& report) {
  std::vector<std::pair<double, double>> w;
  const std::regex row(R"(^ +(\d+) +(\d+\.\d) +(\d+\.\d) +\d+ )");
  for (const std::string& line : test::lines_of(report)) {
    std::smatch m;
    if (std::regex_search(line, m, row)) w.emplace_back(std::stod(m[2]), std::stod(m[3]));
  }
  return w;
}

// A validation record's fields: identifier, age, then the reference and the surrogate of each
// exposure, then the covariates.
struct val_fields {
  std::vector<std::string>& f;
  int nex;
  double age() const { return std::stod(f.at(1)); }
  std::string& surrogate(int e) { return f.at(static_cast<std::size_t>(1 + 2 * e)); }
  std::string& covariate(int c) { return f.at(static_cast<std::size_t>(1 + 2 * nex + c)); }
};

using test::exact;

// Rewrites the validation file record by record, each through edit.
void edit_validation(const run_inputs& in, int nex, const std::function<void(val_fields)>& edit) {
  test::edit_validation_study(in.d, in.run, [&](std::vector<std::string> f) {
    edit(val_fields{f, nex});
    return f;
  });
}

// The files of the directory, by name.
std::vector<std::string> files_in(const TempDir& d) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The outputs a run of the family may write, for these inputs' run.
std::vector<std::string> family_outputs_of(const run_inputs& in) {
  return test::family_outputs(in.run);
}

// Sets the run parameter groupnum, the line after valobs.
void set_groupnum(const run_inputs& in, const shipped_example& p, int groupnum) {
  const std::string name = "runparams." + in.run + ".dat";
  std::vector<std::string> lines = test::lines_of(in.d.read(name));
  lines.at(static_cast<std::size_t>(p.valobs_line)) = " " + std::to_string(groupnum);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  in.d.write(name, out);
}

// What a degenerate shape does to the records of an age window.
struct shape {
  const char* name;
  std::vector<std::string> knobs;  // empty: the shipped example
  int nex;
  std::function<void(val_fields&, int k)> change;  // k counts the window's records from 0
  std::string names;                               // what the message must say of the columns
  const char* exunit = nullptr;                    // the exposure's unit, where not the file's
  // The design is regular but singular without one record: zek_new fits it, with a warning.
  bool rests_on_one_record = false;
};

std::vector<shape> singular_shapes() {
  std::vector<shape> s;
  for (const char* value : {"0", "0.5", "30", "1e6"})
    s.push_back({"a constant surrogate",
                 {},
                 1,
                 [value](val_fields& r, int) { r.surrogate(1) = value; },
                 std::string("the surrogate of exposure 1 (expo1) is ") +
                     (std::string(value) == "1e6" ? "1000000" : value) + " on every one of them"});
  s.push_back({"a constant surrogate without covariates",
               {"nmain=300", "nval=60", "groupnum=20"},
               1,
               [](val_fields& r, int) { r.surrogate(1) = "0.5"; },
               "the surrogate of exposure 1 (expo1) is 0.5 on every one of them"});
  s.push_back({"a surrogate three times a covariate",
               {},
               1,
               [](val_fields& r, int) { r.surrogate(1) = exact(3.0 * std::stod(r.covariate(1))); },
               "the surrogate of exposure 1 (expo1) is 3 × covariate 1 (cov1) on every one of "
               "them"});
  // An offset far below the columns' values, but far above their rounding, is part of the
  // relation, in the file's unit whatever the exposure's.
  for (const char* unit : {"1", "1e-3"})
    s.push_back({"a surrogate three times a covariate plus 0.0001",
                 {},
                 1,
                 [](val_fields& r, int) {
                   r.surrogate(1) = exact(3.0 * std::stod(r.covariate(1)) + 0.0001);
                 },
                 "the surrogate of exposure 1 (expo1) is 3 × covariate 1 (cov1) + 1e-04 on every "
                 "one of them",
                 unit});
  s.push_back({"two equal surrogates",
               {"nmain=300", "nval=60", "groupnum=20", "nex=2", "ncovm=1"},
               2,
               [](val_fields& r, int) { r.surrogate(2) = r.surrogate(1); },
               "the surrogate of exposure 1 (expo1) and the surrogate of exposure 2 (expo2) are "
               "equal on every one of them"});
  s.push_back({"a covariate constant but for one record",
               {},
               1,
               [](val_fields& r, int k) { r.covariate(1) = k == 0 ? "3" : "2"; },
               "covariate 1 (cov1) is 2 on every other one",
               nullptr,
               true});
  return s;
}

TEST(DegenerateCalibration, ASingularGroupStopsTheRunAtItsErrorModelNamingTheColumn) {
  for (const shape& sh : singular_shapes())
    for (const auto& p : kShippedExamples) {
      SCOPED_TRACE(std::string(sh.name) + (sh.exunit ? std::string(", unit ") + sh.exunit : "") +
                   ", " + p.name);
      const run_inputs in(p, sh.knobs);
      if (sh.exunit) in.d.write("exunit." + in.run + ".dat", std::string(" ") + sh.exunit + "\n");
      const auto clean = in.run_with(p);
      ASSERT_EQ(clean.status, 0) << clean.err;
      const auto windows = windows_of(in.d.read("Output." + in.run + ".txt"));
      ASSERT_GE(windows.size(), 3u);
      for (const auto& f : family_outputs_of(in)) std::filesystem::remove(in.d.file(f));
      const auto inputs = files_in(in.d);

      // Group 2 of several.
      const auto [low, high] = windows[1];
      int k = 0;
      edit_validation(in, sh.nex, [&](val_fields r) {
        if (r.age() >= low && r.age() <= high) sh.change(r, k++);
      });
      const auto got = in.run_with(p);
      char window[64];
      std::snprintf(window, sizeof window, "risk-set group 2 (failure times %g to %g)", low, high);
      if (is_timevarying(p)) {
        // Its calibration takes the moments of the first exposure alone: a surrogate that does
        // not vary stops it there; any other defect leaves the group's error model, which only
        // the report shows, not available, and a warning says why.
        if (has(sh.name, "constant surrogate")) {
          EXPECT_EQ(got.status, 1);
          EXPECT_TRUE(has(got.err, window)) << got.err;
          EXPECT_TRUE(has(got.err, "their surrogate values of exposure 1 do not vary")) << got.err;
          continue;
        }
        EXPECT_EQ(got.status, 0) << got.err;
        const std::string report = in.d.read("Output." + in.run + ".txt");
        EXPECT_TRUE(
            std::regex_search(report, std::regex(R"(\n +2 +\d+\.\d +\d+\.\d +\d+ +NA +NA)")))
            << report;
        EXPECT_TRUE(has(got.err, std::string("warning: ") + window + " has ")) << got.err;
        EXPECT_TRUE(has(got.err, sh.names)) << got.err;
        EXPECT_TRUE(has(got.err,
                        ". The report shows its error model as not available (NA); the "
                        "calibration, from the moments of exposure 1, does not use it. A larger "
                        "groupnum"))
            << got.err;
        continue;
      }
      if (sh.rests_on_one_record && std::string(p.name) == "zek_new") {
        // Its variance never refits the group without the record: the next test.
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(has(got.err, std::string("warning: ") + window + " has ")) << got.err;
        continue;
      }
      EXPECT_EQ(got.status, 1);
      EXPECT_TRUE(has(got.err, window)) << got.err;
      EXPECT_TRUE(has(got.err, sh.names)) << got.err;
      if (sh.rests_on_one_record) {
        EXPECT_TRUE(has(got.err, "the error of an estimate resting on one record cannot be "
                                 "measured"))
            << got.err;
      }
      EXPECT_TRUE(has(got.err, "A larger groupnum")) << got.err;
      EXPECT_FALSE(has(got.err, "information")) << got.err;
      EXPECT_EQ(files_in(in.d), inputs);
    }
}

// A binary covariate with one record of its rarer level in a group: zek_new, whose variance takes
// each record's estimating function at the group's own fit, fits it and says that the coefficient
// rests on that record, with a finite standard error; the other programs refuse it, since their
// variance refits the group without each record in turn. A group of exactly as many records as
// coefficients is refused by every program.
TEST(DegenerateCalibration, ACoefficientRestingOnOneRecordIsFittedOnlyWithoutRefits) {
  for (const auto& p : kShippedExamples) {
    SCOPED_TRACE(p.name);
    const bool fits = std::string(p.name) == "zek_new";
    {
      const run_inputs in(p, {});
      ASSERT_EQ(in.run_with(p).status, 0);
      const auto [low, high] = windows_of(in.d.read("Output.example.txt")).at(1);
      int k = 0;
      edit_validation(in, 1, [&](val_fields r) {
        if (r.age() >= low && r.age() <= high) r.covariate(1) = k++ == 0 ? "1" : "0";
      });
      const auto got = in.run_with(p);
      char window[96];
      std::snprintf(window, sizeof window, "risk-set group 2 (failure times %g to %g) has ", low,
                    high);
      EXPECT_TRUE(has(got.err, window)) << got.err;
      EXPECT_TRUE(has(got.err, " usable validation records: without its record ")) << got.err;
      EXPECT_TRUE(has(got.err,
                      ", covariate 1 (cov1) is 0 on every other one: the coefficient of that "
                      "column rests on that one record alone, and "))
          << got.err;
      if (is_timevarying(p)) {
        EXPECT_EQ(got.status, 0) << got.err;  // only its report's error model is not available
        continue;
      }
      if (!fits) {
        EXPECT_EQ(got.status, 1);
        EXPECT_TRUE(has(got.err, "the error of an estimate resting on one record cannot be "
                                 "measured"))
            << got.err;
        continue;
      }
      ASSERT_EQ(got.status, 0) << got.err;
      EXPECT_TRUE(has(got.err, std::string("warning: ") + window)) << got.err;
      EXPECT_TRUE(has(got.err, "and its error is not in the standard errors of the corrected "
                               "fit. A larger groupnum (now 30) pools more failure times into "
                               "each group."))
          << got.err;
      // The corrected fit's standard errors, echoed in full, are finite and positive.
      const auto se = test::echoed_numbers(got.out, "non_sandwich variance + variability of "
                                                    "estimator=");
      ASSERT_EQ(se.size(), 2u) << got.out;
      for (const double x : se) EXPECT_TRUE(std::isfinite(x) && x > 0.0) << x;
      EXPECT_TRUE(std::regex_search(in.d.read("Output.example.txt"),
                                    std::regex(R"(ZEK result:\n.*\n expo1 +\d+\.\d{3} +\d\.\d{3} )")));
    }
    {
      // Three usable records in group 2 for the intercept, the surrogate and the covariate: the
      // others carry the missing code.
      const run_inputs in(p, {});
      ASSERT_EQ(in.run_with(p).status, 0);
      const auto [low, high] = windows_of(in.d.read("Output.example.txt")).at(1);
      const char* code = is_timevarying(p) ? "-100" : "-1";
      int k = 0;
      edit_validation(in, 1, [&](val_fields r) {
        if (r.age() >= low && r.age() <= high && k++ >= 3) r.surrogate(1) = code;
      });
      const auto got = in.run_with(p);
      EXPECT_EQ(got.status, is_timevarying(p) ? 0 : 1) << got.err;
      EXPECT_TRUE(has(got.err, "has 3 usable validation records: its error model of 3 coefficients "
                               "needs at least 4"))
          << got.err;
    }
  }
}

// What ends the message of a group that cannot be fitted follows what the whole validation study
// shows: where its records pooled have the defect too, or have it without one record, pooling
// cannot help, and the message says what the study needs; elsewhere, the last group included, a
// larger groupnum partitions the failure times anew, and the advice lets the run through.
TEST(DegenerateCalibration, TheAdviceFollowsWhatTheRecordsPooledShow) {
  for (const auto& p : kShippedExamples) {
    if (is_timevarying(p)) continue;  // its moments test the first exposure's values alone
    SCOPED_TRACE(p.name);
    {
      const run_inputs in(p, {});
      edit_validation(in, 1, [](val_fields r) { r.covariate(1) = "2"; });
      const auto got = in.run_with(p);
      EXPECT_EQ(got.status, 1);
      EXPECT_TRUE(has(got.err, "risk-set group 1 (")) << got.err;
      EXPECT_TRUE(has(got.err, "covariate 1 (cov1) is 2 on every one of them")) << got.err;
      EXPECT_TRUE(has(got.err,
                      "are no better, so pooling more failure times into each group cannot help: "
                      "the validation study needs records in which covariate 1 (cov1) takes other "
                      "values."))
          << got.err;
      EXPECT_FALSE(has(got.err, "groupnum")) << got.err;
    }
    {
      // Group 1's surrogate does not vary; over every group's records pooled, the covariate does
      // not vary but for one record, of the last group.
      const run_inputs in(p, {});
      ASSERT_EQ(in.run_with(p).status, 0);
      const auto windows = windows_of(in.d.read("Output.example.txt"));
      const auto first = windows.front(), last = windows.back();
      bool once = false;
      edit_validation(in, 1, [&](val_fields r) {
        if (r.age() >= first.first && r.age() <= first.second) r.surrogate(1) = "0.5";
        const bool rare = !once && r.age() >= last.first && r.age() <= last.second;
        r.covariate(1) = rare ? "3" : "2";
        once = once || rare;
      });
      const auto got = in.run_with(p);
      EXPECT_EQ(got.status, 1);
      char window[96];
      std::snprintf(window, sizeof window, "risk-set group 1 (failure times %g to %g) has ",
                    first.first, first.second);
      EXPECT_TRUE(has(got.err, window)) << got.err;
      EXPECT_TRUE(has(got.err,
                      "the surrogate of exposure 1 (expo1) is 0.5 on every one of them: its error "
                      "model cannot tell that column's coefficient from the intercept. Over all "
                      "the groups, the "))
          << got.err;
      EXPECT_TRUE(has(got.err,
                      " usable validation records of the run are no better (covariate 1 (cov1) is "
                      "2 on all but one), so pooling more failure times into each group cannot "
                      "help: the validation study needs more records in which covariate 1 (cov1) "
                      "takes other values."))
          << got.err;
      EXPECT_FALSE(has(got.err, "groupnum")) << got.err;
    }
  }
  for (const auto& p : kShippedExamples) {
    SCOPED_TRACE(std::string(p.name) + ", the last group");
    const run_inputs in(p, {});
    ASSERT_EQ(in.run_with(p).status, 0);
    const auto windows = windows_of(in.d.read("Output.example.txt"));
    const auto [low, high] = windows.back();
    edit_validation(in, 1, [&](val_fields r) {
      if (r.age() >= low && r.age() <= high) r.surrogate(1) = "0.5";
    });
    const auto got = in.run_with(p);
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(has(got.err, "risk-set group " + std::to_string(windows.size()) + " (")) << got.err;
    EXPECT_TRUE(has(got.err, ". A larger groupnum (now 30) pools more failure times into each "
                             "group."))
        << got.err;
    EXPECT_FALSE(has(got.err, "cannot help")) << got.err;
    set_groupnum(in, p, 60);
    const auto pooled = in.run_with(p);
    EXPECT_EQ(pooled.status, 0) << pooled.err;
  }
}

// The rank test's tolerance of 1e-7 from both sides, in group 2 of zek_cum's example, whose
// reference values are made the surrogate's so that its fit is exact: a covariate whose relative
// spread lies below it is refused as not varying, one above it is fitted; so are the surrogate
// and the covariate with singular values in a ratio below or above it.
TEST(DegenerateCalibration, EachToleranceOfTheRankTestFromBothSides) {
  const shipped_example& p = kShippedExamples[1];
  ASSERT_EQ(std::string(p.name), "zek_cum");
  const struct {
    const char* what;
    double spread, separation;  // of the covariate, and of the surrogate from the covariate
    bool refused;
  } cases[] = {
      {"relative spread 5e-9", 5e-9, 0.0, true},
      {"relative spread 5e-8", 5e-8, 0.0, true},
      {"relative spread 2e-7", 2e-7, 0.0, false},
      {"singular values in the ratio 5e-8", 0.0, 1.2e-7, true},
      {"singular values in the ratio 2.8e-7", 0.0, 6.7e-7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const run_inputs in(p, {});
    ASSERT_EQ(in.run_with(p).status, 0);
    const auto [low, high] = windows_of(in.d.read("Output.example.txt")).at(1);
    int k = 0;
    std::vector<double> sur, cov;  // as written
    edit_validation(in, 1, [&](val_fields r) {
      if (r.age() < low || r.age() > high) return;
      const double z = k++ % 2 == 0 ? 1.0 : -1.0;
      if (c.spread > 0.0) r.covariate(1) = exact(1.0 + c.spread * z);
      if (c.separation > 0.0)
        r.surrogate(1) = exact(std::stod(r.covariate(1)) + c.separation * z);
      r.f.at(2) = r.surrogate(1);  // the reference value
      sur.push_back(std::stod(r.surrogate(1)));
      cov.push_back(std::stod(r.covariate(1)));
    });
    if (c.separation > 0.0) {
      // The ratio of the singular values of the two columns centred and scaled to unit length,
      // tan(theta / 2) at their angle theta, from the residual of the surrogate on the covariate.
      const auto centred = [](std::vector<double> x) {
        double m = 0.0;
        for (const double y : x) m += y / static_cast<double>(x.size());
        for (double& y : x) y -= m;
        return x;
      };
      const std::vector<double> a = centred(cov), b = centred(sur);
      double aa = 0.0, ab = 0.0, bb = 0.0;
      for (std::size_t i = 0; i < a.size(); ++i) {
        aa += a[i] * a[i];
        ab += a[i] * b[i];
        bb += b[i] * b[i];
      }
      double rr = 0.0;
      for (std::size_t i = 0; i < a.size(); ++i) rr += std::pow(b[i] - ab / aa * a[i], 2);
      const double ratio = std::tan(std::asin(std::sqrt(rr / bb)) / 2.0);
      EXPECT_GT(ratio, c.refused ? 1e-8 : 1.5e-7) << ratio;
      EXPECT_LT(ratio, c.refused ? 0.7e-7 : 5e-7) << ratio;
    }
    const auto got = in.run_with(p);
    if (!c.refused) {
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_FALSE(has(got.err, "risk-set group")) << got.err;
      continue;
    }
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(has(got.err, "risk-set group 2 (")) << got.err;
    EXPECT_TRUE(has(got.err, c.spread > 0.0 ? "covariate 1 (cov1) varies only from "
                                            : "cannot tell their coefficients apart"))
        << got.err;
  }
}

// A surrogate correlated 0.999 or 0.99999 with the covariate, in one group or in every record, is
// fitted: each program's outputs are those it gave on such a study before the rank test was
// there (its fingerprints then, recorded from that build). The consoles are those of the score
// derivative's scaled directions, whose full-precision standard errors differ; so is zek_cum_imsl's
// table at 0.99999 in group 2, whose corrected upper confidence limit lies within 1e-6 of
// 61.2255: it is 61.226, as the differences give it with every smaller step.
TEST(DegenerateCalibration, CollinearDesignsAreFittedAsBefore) {
  struct collinear {
    double correlation;
    bool every_group;
    std::vector<const char*> fingerprints;  // per program, in the order of kShippedExamples
  };
  const collinear cases[] = {
      {0.999,
       false,
       {"console=0d4ec9118da33b05 Output.example.txt=183042afe4691506 "
        "Output.example.csv=6eda31f3280999c8 xsurrogate.example.dat=5e299f67944f3227 "
        "xhat.example.dat=d222ecef26166cdf",
        "console=49ae4ed845e33bae Output.example.txt=a962d4b05ca3ff74 "
        "Output.example.csv=c8ae748d9fbe4288 xsurrogate.example.dat=missing "
        "xhat.example.dat=missing",
        "console=d03cf9d7e2490f50 Output.example.txt=99149dd8542fb182 "
        "Output.example.csv=dd4bc70cb29f59e3 xsurrogate.example.dat=9d0ec99b2ad24b44 "
        "xhat.example.dat=d8f100c21f5aab17",
        "console=e2ad3cefb549ae9b Output.example.txt=27a6856fa04f380d "
        "Output.example.csv=0027dced50a1398d xsurrogate.example.dat=missing "
        "xhat.example.dat=missing",
        "console=ce074d7eeb0c02fc Output.example.txt=979c26b6d1001c46 "
        "Output.example.csv=522255c6e8f3b1b3 xsurrogate.example.dat=missing "
        "xhat.example.dat=missing"}},
      {0.99999,
       false,
       {"console=7f3c298c0370e101 Output.example.txt=fb0b8aeb45ff6187 "
        "Output.example.csv=0ff0b25abc38b730 xsurrogate.example.dat=5e299f67944f3227 "
        "xhat.example.dat=18f34f8da350060b",
        "console=a4071a02f78e6f7b Output.example.txt=fbcdde585d4162ce "
        "Output.example.csv=2aa3b0813ad9cff4 xsurrogate.example.dat=missing "
        "xhat.example.dat=missing",
        "console=b5be487982bbefe7 Output.example.txt=779ea580254e6534 "
        "Output.example.csv=09ec6fa837d0cdec xsurrogate.example.dat=9d0ec99b2ad24b44 "
        "xhat.example.dat=f937194530f9bb75",
        "console=12b088935a78e83d Output.example.txt=78af824178dae8a7 "
        "Output.example.csv=e5d854dcd843bbe8 xsurrogate.example.dat=missing "
        "xhat.example.dat=missing",
        "console=bc8b12669d126018 Output.example.txt=2b66c09283fbb79b "
        "Output.example.csv=700686a1eba4879c xsurrogate.example.dat=missing "
        "xhat.example.dat=missing"}},
      {0.999,
       true,
       {"console=f795500c91b30f72 Output.example.txt=ceb6b626fd725153 "
        "Output.example.csv=825a181e1571ee9b xsurrogate.example.dat=5e299f67944f3227 "
        "xhat.example.dat=6007ab290bf1383a",
        "console=4a366469003cbc76 Output.example.txt=8c571802bc940e85 "
        "Output.example.csv=6cc19e835cebbd89 xsurrogate.example.dat=missing "
        "xhat.example.dat=missing",
        "console=10a5a692b9d07758 Output.example.txt=dc62ada0ec606a99 "
        "Output.example.csv=6256acbd49ba5470 xsurrogate.example.dat=9d0ec99b2ad24b44 "
        "xhat.example.dat=09d6a38d6cb31ac8",
        "console=05be46e210a23b17 Output.example.txt=c138ce9044a203a9 "
        "Output.example.csv=8746331df78b7432 xsurrogate.example.dat=missing "
        "xhat.example.dat=missing",
        "console=129a29a3740e1969 Output.example.txt=5fe9c983360cdaaf "
        "Output.example.csv=a4a5bb389a8a73af xsurrogate.example.dat=missing "
        "xhat.example.dat=missing"}},
      {0.99999,
       true,
       {"console=2e95e413c888e175 Output.example.txt=80835fdb9419094d "
        "Output.example.csv=d10d16efabb505bd xsurrogate.example.dat=5e299f67944f3227 "
        "xhat.example.dat=885cf6cdc3308c8c",
        "console=bdbf084e9ec09a42 Output.example.txt=2339cbfe13ece4d4 "
        "Output.example.csv=65ec3613583e0325 xsurrogate.example.dat=missing "
        "xhat.example.dat=missing",
        "console=82b5d3877e96f5ba Output.example.txt=d9ce0cb98a044b7a "
        "Output.example.csv=1e3bd5e52608862f xsurrogate.example.dat=9d0ec99b2ad24b44 "
        "xhat.example.dat=e534b0447358f5db",
        "console=37b83ff96217f142 Output.example.txt=9ddb222c8c32a7aa "
        "Output.example.csv=53c6c6f787ae477f xsurrogate.example.dat=missing "
        "xhat.example.dat=missing",
        "console=c2de6fae40a59616 Output.example.txt=de9ff8625e6f9614 "
        "Output.example.csv=04b2fd3c284ab0bf xsurrogate.example.dat=missing "
        "xhat.example.dat=missing"}},
  };
  for (const auto& c : cases)
    for (std::size_t q = 0; q < std::size(kShippedExamples); ++q) {
      const shipped_example& p = kShippedExamples[q];
      SCOPED_TRACE(std::string(p.name) + ", correlation " + exact(c.correlation) +
                   (c.every_group ? " in every group" : " in group 2"));
      const run_inputs in(p, {});
      ASSERT_EQ(in.run_with(p).status, 0);
      const auto windows = windows_of(in.d.read("Output.example.txt"));
      ASSERT_GE(windows.size(), 3u);
      for (const auto& f : family_outputs_of(in)) std::filesystem::remove(in.d.file(f));
      const auto [low, high] = c.every_group ? std::make_pair(0.0, 1e9) : windows[1];
      const auto inside = [&](val_fields& r) { return r.age() >= low && r.age() <= high; };

      // Surrogate = covariate + d z, z a fixed sequence of integers (the same bits everywhere),
      // d set for the correlation asked: corr = 1 / sqrt(1 + d^2 var z / var cov).
      std::vector<double> cov, z;
      std::uint32_t state = 12345;
      edit_validation(in, 1, [&](val_fields r) {
        if (!inside(r)) return;
        cov.push_back(std::stod(r.covariate(1)));
        state = state * 1103515245u + 12345u;
        z.push_back(static_cast<double>(static_cast<int>(state >> 16) % 2001 - 1000));
      });
      const auto variance = [](const std::vector<double>& x) {
        double m = 0.0, s = 0.0;
        for (const double y : x) m += y;
        m /= static_cast<double>(x.size());
        for (const double y : x) s += (y - m) * (y - m);
        return s / static_cast<double>(x.size());
      };
      const double r = c.correlation;
      const double d = std::sqrt(variance(cov) / variance(z) * (1.0 / (r * r) - 1.0));
      std::size_t k = 0;
      edit_validation(in, 1, [&](val_fields f) {
        if (!inside(f)) return;
        f.surrogate(1) = exact(cov[k] + d * z[k]);
        ++k;
      });
      int status = -1;
      std::string err;
      const std::string got = test::run_fingerprints(p.exe, in.d.path(), in.run,
                                                     test::family_outputs(in.run), status, &err);
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(got, c.fingerprints[q]);
      // zek_timevarying's corrected fit ends on a bound where every surrogate nearly equals the
      // covariate, as it did before; nothing else is said.
      for (const std::string& line : test::lines_of(err))
        EXPECT_TRUE(line.rfind("warning: corrected fit (ZEK): expo1 ends on its lower bound", 0) ==
                    0)
            << line;
    }
}

}  // namespace
}  // namespace zek
