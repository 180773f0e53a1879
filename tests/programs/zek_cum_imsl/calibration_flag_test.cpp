// zek_cum_imsl's calibration flag through its driver's stages: a subject with flags 1, 2, 0 and -1
// against its summaries computed by hand; every flag 0 or below, where the corrected analysis is
// the uncorrected one; every flag 1 or above, where it is zek_cum's on the same cohort.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "frame/profile.hpp"
#include "frame/run_stages.hpp"
#include "programs/zek_cum/profile.hpp"
#include "programs/zek_cum/zek_cum.hpp"
#include "programs/zek_cum_imsl/profile.hpp"
#include "programs/zek_cum_imsl/zek_cum_imsl.hpp"
#include "tests/cox/cox_support.hpp"
#include "tools/gencohort.hpp"

namespace zek::cum_imsl {
namespace {

using test::ConsoleCapture;
using test::lines_of;
using test::TempDir;

// A run set up in this process from the files of run `run` in `dir`, taken through the stages
// the test calls.
struct staged_run {
  variable v;
  study_buffers buffers;
  cox_workspace cox;
  staged_run(const std::string& dir, const std::string& run, const program_profile& p) {
    run_identity id;
    id.pathname = dir;
    id.procid = run;
    set_up(v, buffers, id, p);
  }
  // The subject with identifier id (the first with it in exit-time order).
  int subject(int id) const {
    for (int i = 1; i <= v.nmain; ++i)
      if (v.sub_id_main(i) == id) return i;
    ADD_FAILURE() << "no subject " << id;
    return 1;
  }
};

struct exposure_record {
  int id = 0;
  double age = 0.0;
  std::vector<double> z;
};

// An exposure file read back: every value was written to read back to the same double.
std::vector<exposure_record> read_exposure_file(const std::string& path, int nex) {
  std::vector<exposure_record> records;
  for (const auto& line : lines_of(TempDir::slurp(path))) {
    std::istringstream in(line);
    exposure_record r;
    std::string age;
    in >> r.id >> age;
    r.age = std::stod(age);
    for (int e = 0; e < nex; ++e) {
      std::string x;
      in >> x;
      r.z.push_back(std::stod(x));
    }
    std::string rest;
    EXPECT_FALSE(in >> rest) << line;
    records.push_back(r);
  }
  return records;
}

// Four subjects with one exposure and no covariate, failure times 52 and 53 (subjects 7 and 10 tie
// at 53). Subject 7 comes first in the file, exits at 53 and carries the flags 1, 2, 0, -1 on its
// surrogates 1, 2, 3, 4. The validation study's reference values are 0.5 + 2 x surrogate exactly,
// all four records in one risk-set group.
void write_mixed_flag_run(const TempDir& d, int istype) {
  auto file = [&](const std::string& stem, const std::string& text) {
    d.write(stem + ".m.dat", text);
  };
  file("runparams", "4\n2\n10\n2\n5\n1\n0\n" + std::to_string(istype) + "\n15\n4\n100\n0\n0\n0\n");
  file("exunit", "1\n");
  file("expnames", "'expo1'\n");
  file("covnames", "");
  file("xinitial", "0\n");
  file("main",
       " 7 50 0 1 1\n 7 51 0 2 2\n 7 52 0 3 0\n 7 53 1 4 -1\n"
       " 8 50 0 0.5 1\n 8 51 0 1.5 1\n 8 52 1 2.5 1\n"
       " 9 50 0 2 1\n 9 51 0 1 1\n 9 52 0 0 1\n 9 53 0 1 1\n 9 54 0 2 1\n"
       " 10 51 0 1 0\n 10 52 0 1 0\n 10 53 1 1 0\n");
  file("validation", " 1001 52 1.0 0.25\n 1001 53 2.0 0.75\n 1002 52 2.5 1.0\n 1002 53 3.5 1.5\n");
}

TEST(ImslCalibrationFlag, MixedFlagsOnOneSubjectAgainstItsSummariesByHand) {
  const struct {
    const char* name;
    int istype;
    std::vector<double> surrogate, corrected;
  } cases[] = {
      // Calibrated 2.5, 4.5, observed 3, 4.
      {"cumulative average", 1, {1.0, 1.5, 2.0, 2.5}, {2.5, 3.5, 10.0 / 3.0, 3.5}},
      {"cumulative total", 3, {1.0, 3.0, 6.0, 10.0}, {2.5, 7.0, 10.0, 14.0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    write_mixed_flag_run(d, k.istype);
    staged_run r(d.path(), "m", profile());
    ConsoleCapture quiet;
    cumulative_uncorrected_analysis(r.v, r.buffers, r.cox, program());
    cumulative_calibration(r.v, program());
    ASSERT_EQ(r.v.ngrp, 1);
    ASSERT_EQ(r.v.count4(1), 4);

    const int s = r.subject(7);
    ASSERT_EQ(r.v.j_main(s), 4);
    for (int j = 1; j <= 4; ++j) {
      EXPECT_EQ(r.v.zs_depmain(s, j, 1), j) << "record " << j << ": restored after the fit";
      EXPECT_NEAR(r.v.zshat_depmain(s, j, 1), k.corrected[static_cast<std::size_t>(j - 1)], 1e-13)
          << "record " << j;
    }
    // Subject 10 keeps its observed 1.0 on every record.
    const int t = r.subject(10);
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(r.v.zshat_depmain(t, j, 1), k.istype == 3 ? j : 1.0);

    // Both files: a line per record, subjects in exit-time order (8 at 52; 7 and 10 at 53; 9 at
    // 54), each subject's records in file order, the values the fits see.
    const auto xs = read_exposure_file(d.file("xsurrogate.m.dat"), 1);
    const auto xh = read_exposure_file(d.file("xhat.m.dat"), 1);
    ASSERT_EQ(xs.size(), 15u);
    ASSERT_EQ(xh.size(), 15u);
    std::size_t line = 0;
    for (int i = 1; i <= r.v.nmain; ++i)
      for (int j = 1; j <= r.v.j_main(i); ++j, ++line) {
        SCOPED_TRACE("line " + std::to_string(line + 1));
        for (const auto* x : {&xs[line], &xh[line]}) {
          EXPECT_EQ(x->id, r.v.sub_id_main(i));
          EXPECT_EQ(x->age, r.v.age_main(i, j));
        }
        EXPECT_EQ(xh[line].z[0], r.v.zshat_depmain(i, j, 1));
        if (i == s) {
          EXPECT_EQ(xs[line].z[0], k.surrogate[static_cast<std::size_t>(j - 1)]);
        }
      }
    EXPECT_EQ(xs.front().id, 8);
    EXPECT_EQ(xs.back().id, 9);
  }
}

// A generated cohort in zek_cum_imsl's format and, from the same seed and knobs, in zek_cum's.
struct cohort_pair {
  TempDir imsl, cum;
  cohort_pair(std::vector<std::string> knobs, double p_observed) {
    gen::cohort_knobs k;
    for (const auto& a : knobs) EXPECT_TRUE(gen::set_knob(k, a)) << a;
    k.p_observed = p_observed;
    k.format = gen::input_format::zek_cum_imsl;
    gen::write_cohort(imsl.path(), "g", k);
    k.format = gen::input_format::zek_cum;
    gen::write_cohort(cum.path(), "g", k);
  }
};

const std::vector<std::string> kTwoCoefficients = {"nmain=300", "ncovm=1", "nval=70",
                                                   "groupnum=25"};

// Every flag 0 or -1: the corrected fit sees the uncorrected fit's exposures, so it gives the same
// estimates, xhat repeats xsurrogate byte for byte, no score depends on the calibration, and the
// corrected standard errors are the pure sandwich ones to the bit.
TEST(ImslCalibrationFlag, NoRecordCalibratedGivesTheUncorrectedAnalysis) {
  cohort_pair c(kTwoCoefficients, 1.0);
  staged_run r(c.imsl.path(), "g", profile());
  variable& v = r.v;
  ConsoleCapture quiet;
  cumulative_uncorrected_analysis(v, r.buffers, r.cox, program());
  cumulative_calibration(v, program());
  cumulative_corrected_fit(v, r.cox, program());
  ASSERT_EQ(v.ifail_naiv, 0);
  ASSERT_EQ(v.ifail_zek, 0);
  const int nd = v.nd();
  ASSERT_EQ(nd, 2);
  for (int i = 1; i <= nd; ++i) EXPECT_EQ(v.betaes_zek(i), v.betaes_naiv(i)) << i;
  EXPECT_EQ(c.imsl.read("xhat.g.dat"), c.imsl.read("xsurrogate.g.dat"));

  Array<double, 1> bval("bval"), st_error("st_error"), st_errors("st_errors"),
      st_errors1("st_errors1");
  Array<double, 2> cov("covmatrix"), g("g_fval");
  for (auto* a : {&bval, &st_error, &st_errors, &st_errors1}) a->allocate(nd);
  cov.allocate(nd, nd);
  for (int i = 1; i <= nd; ++i) bval(i) = v.betaes_zek(i);
  g.allocate(v.ngrp * v.nex * (v.nex + v.ncov + 1), nd);
  g.fill(1.0);
  cumulative_gzekscore_para(v, v.ngrp, bval.view(), g.view(), program());
  for (std::int64_t q = 1; q <= g.extent(0); ++q)
    for (int m = 1; m <= nd; ++m) ASSERT_EQ(g(q, m), 0.0) << "row " << q;

  v.zs_common.copy_from(v.zshat_depmain);  // the corrected fit's Cox input again
  cox_workspace no_fit;                    // no fit: nothing to hand over
  cumulative_zek_sderror(v, bval.view(), st_error.view(), st_errors.view(), st_errors1.view(),
                         cov.view(), no_fit, program());
  for (int i = 1; i <= nd; ++i) {
    EXPECT_EQ(st_errors(i), st_errors1(i)) << i;
    EXPECT_EQ(v.serror_zek(i), st_errors1(i)) << i;
  }
}

struct csv_row {
  std::string key;  // variable and model
  std::vector<double> values;
};

std::vector<csv_row> read_table(const std::string& path) {
  std::vector<csv_row> rows;
  const auto lines = lines_of(TempDir::slurp(path));
  for (std::size_t q = 1; q < lines.size(); ++q) {
    std::istringstream in(lines[q]);
    csv_row r;
    std::string name, model, field;
    std::getline(in, name, ',');
    std::getline(in, model, ',');
    r.key = name + "," + model;
    while (std::getline(in, field, ',')) r.values.push_back(std::stod(field));
    rows.push_back(r);
  }
  return rows;
}

// Every flag 1 or 2: the corrected exposures are zek_cum's to the bit, and both fits' results are
// zek_cum's to the fits' tolerance (zek_cum's optimizer stops at 1e-4), in the data model and in
// the table.
TEST(ImslCalibrationFlag, EveryRecordCalibratedGivesZekCumsTable) {
  const struct {
    const char* name;
    std::vector<std::string> knobs;
  } cases[] = {
      {"cumulative average, a covariate", kTwoCoefficients},
      {"cumulative total, two exposures, an error-model covariate",
       {"nmain=300", "nex=2", "ncove=1", "ncovem=1", "istype=3", "nval=70", "groupnum=25",
        "beta=0.2", "seed=3"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cohort_pair c(k.knobs, 0.0);
    staged_run imsl(c.imsl.path(), "g", profile());
    staged_run cum(c.cum.path(), "g", cum::profile());
    {
      ConsoleCapture quiet;
      cumulative_uncorrected_analysis(imsl.v, imsl.buffers, imsl.cox, program());
      cumulative_calibration(imsl.v, program());
      cumulative_corrected_fit(imsl.v, imsl.cox, program());
      data_summary(imsl.v, profile().report);
      cumulative_uncorrected_analysis(cum.v, cum.buffers, cum.cox, cum::program());
      cumulative_calibration(cum.v, cum::program());
      cumulative_corrected_fit(cum.v, cum.cox, cum::program());
      data_summary(cum.v, cum::profile().report);
    }
    const variable &a = imsl.v, &b = cum.v;
    ASSERT_EQ(a.ifail_naiv, 0);
    ASSERT_EQ(a.ifail_zek, 0);
    ASSERT_EQ(b.ifail_naiv, 0);
    ASSERT_EQ(b.ifail_zek, 0);

    const auto xhat = read_exposure_file(c.imsl.file("xhat.g.dat"), a.nex);
    std::size_t line = 0;
    for (int i = 1; i <= b.nmain; ++i)
      for (int j = 1; j <= b.j_main(i); ++j, ++line)
        for (int e = 1; e <= b.nex; ++e)
          ASSERT_EQ(xhat.at(line).z[static_cast<std::size_t>(e - 1)], b.zshat_depmain(i, j, e))
              << "subject " << i << " record " << j;
    EXPECT_EQ(line, xhat.size());

    for (int i = 1; i <= a.nd(); ++i) {
      SCOPED_TRACE("coefficient " + std::to_string(i));
      ASSERT_LT(std::fabs(a.betaes_naiv(i)), 1.9);
      ASSERT_LT(std::fabs(a.betaes_zek(i)), 1.9);
      EXPECT_NEAR(a.betaes_naiv(i), b.betaes_naiv(i), 1e-3);
      EXPECT_NEAR(a.betaes_zek(i), b.betaes_zek(i), 1e-3);
      EXPECT_NEAR(a.serror_naiv(i), b.serror_naiv(i), 1e-3 * b.serror_naiv(i));
      EXPECT_NEAR(a.serror_zek(i), b.serror_zek(i), 1e-3 * b.serror_zek(i));
    }
    const auto ta = read_table(c.imsl.file("Output.g.csv"));
    const auto tb = read_table(c.cum.file("Output.g.csv"));
    ASSERT_EQ(ta.size(), tb.size());
    for (std::size_t q = 0; q < ta.size(); ++q) {
      SCOPED_TRACE(ta[q].key);
      EXPECT_EQ(ta[q].key, tb[q].key);
      ASSERT_EQ(ta[q].values.size(), 8u);
      ASSERT_EQ(tb[q].values.size(), 8u);
      // Three decimals: a difference of 1e-3 may turn the last digit by one more.
      for (std::size_t f = 0; f < 8; ++f) EXPECT_NEAR(ta[q].values[f], tb[q].values[f], 2.001e-3);
    }
  }
}

}  // namespace
}  // namespace zek::cum_imsl
