#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "data_model/writer.hpp"
#include "calibration/calibrate.hpp"
#include "calibration/error_model.hpp"
#include "programs/zek_abmon/calibration.hpp"
#include "tests/calibration/calib_support.hpp"

namespace zek::abmon {
namespace {

using test::model;
using test::run_params;
using test::val_record;

// Captures the console for the lifetime of the object.
struct console_capture {
  std::ostringstream out;
  console_capture() { set_console(&out); }
  ~console_capture() { set_console(nullptr); }
  std::vector<std::string> lines() const { return test::lines_of(out.str()); }
};

// One main-study record before the analysis filter.
struct main_rec {
  int id;
  double age;
  double sur;
  int period, missing;
  double event = 0.0;
};

// A small run, small enough to follow by hand. Failure times 50, 52, 54; three risk-set groups of
// four validation records each (one more than the two coefficients need, so that the fit stays
// determined without any one of them), fitted exactly: group 1 ref = 1 + 2 sur, group 2 ref =
// 3 sur, group 3 ref = -2 + 3 sur (surrogates 0, 1, 1 and 2 make every step of the solve exact). Subject 13 is
// dropped by its last record; subject 12's first record has its exposure missing; subject 11's
// second record lies outside the period.
struct small_run {
  model m;
  explicit small_run(int ncove = 0, std::vector<val_record> validation = default_validation())
      : m(params(ncove, static_cast<int>(validation.size()))) {
    auto& v = m.v;
    const std::vector<std::vector<main_rec>> subjects = {
        {{11, 48, 1, 1, 0}, {11, 49, 2, 0, 0}, {11, 50, 3, 1, 0, 1.0}},
        {{12, 50, 4, 1, 1}, {12, 51, 5, 1, 0}, {12, 52, 6, 1, 0, 1.0}},
        {{13, 51, 1, 1, 0}, {13, 53, 2, 0, 0, 1.0}},
        {{14, 53, 1, 1, 0}, {14, 54, 2, 1, 0, 1.0}},
        {{15, 54, 3, 1, 0}, {15, 55, 4, 1, 0}},
    };
    int n = 0;
    for (int i = 1; i <= v.nmain; ++i) {
      const auto& s = subjects[static_cast<std::size_t>(i - 1)];
      v.idmain_new(i) = s[0].id;
      v.jmain_new(i) = static_cast<int>(s.size());
      for (int j = 1; j <= v.jmain_new(i); ++j) {
        const auto& r = s[static_cast<std::size_t>(j - 1)];
        v.agemain_new(i, j) = r.age;
        v.zsdepmain_new(i, j, 1) = r.sur;
        v.zs_depmain_res(i, j, 1) = 100.0 + r.sur;
        if (v.ncovvm >= 1) v.covmain_new(i, j, 1) = 0.5 * j;
        v.period(i, j) = r.period;
        v.missing(i, j) = r.missing;
      }
      v.pd_main(i) = s.back().period;
      v.mis_main(i) = s.back().missing;
      // The analysis filter's compacted arrays, as the driver leaves them.
      if (v.pd_main(i) < 1 || v.mis_main(i) != 0) continue;
      ++n;
      v.sub_id_main(n) = s[0].id;
      int kept = 0;
      for (const auto& r : s)
        if (r.period >= 1 && r.missing == 0) {
          ++kept;
          v.age_main(n, kept) = r.age;
          v.bc_main(n, kept) = r.event;
        }
      v.j_main(n) = kept;
      v.t_main(n) = v.age_main(n, kept);
      v.del_main(n) = v.bc_main(n, kept);
    }
    v.nmain_new = n;
    test::put_failure_times(v, {50, 52, 54});
    test::put_validation(v, validation);
    v.count4.fill(-1);
  }
  static run_params params(int ncove, int valobs) {
    return {.nmain = 5,
            .nval = 11,
            .nageobs = 3,
            .nage_val = 2,
            .nage_main = 3,
            .mainobs = 12,
            .valobs = valobs,
            .groupnum = 2,
            .month = 2,
            .month1 = 1,
            .ncove = ncove};
  }
  static std::vector<val_record> default_validation() {
    return {{902, 50, {3}, {1}, {0.0}}, {906, 50, {3}, {1}, {0.0}}, {907, 50, {5}, {2}, {0.0}},
            {901, 50, {1}, {0}, {0.0}}, {901, 52, {0}, {0}, {0.0}}, {903, 52, {3}, {1}, {0.0}},
            {908, 52, {3}, {1}, {0.0}}, {909, 52, {6}, {2}, {0.0}}, {904, 54, {-2}, {0}, {0.0}},
            {905, 54, {1}, {1}, {0.0}}, {910, 54, {1}, {1}, {0.0}}, {911, 54, {4}, {2}, {0.0}}};
  }
};

TEST(Zek, SmallRunByHand) {
  small_run run;
  auto& v = run.m.v;
  console_capture console;
  zek(v);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{" j,age_low_up 1 50 50", " j,acom(j,k1)= 1 4 1 2",
                                      " j,age_low_up 2 52 52", " j,acom(j,k1)= 2 4 0 3",
                                      " j,age_low_up 3 54 54", " j,acom(j,k1)= 3 4 -2 3", " test2",
                                      " sum of count= 12.0", " nmain_new= 4", " nmainobs= 8"}));
  const int ry[] = {1, 2, 3};
  for (int j = 1; j <= 3; ++j) EXPECT_EQ(v.ry_main(j), ry[j - 1]);
  for (int g = 1; g <= 3; ++g) {
    EXPECT_EQ(v.rsquare(g, 1), 1.0);
    EXPECT_EQ(v.rsquare_set(g, 1), 1);
  }
  // Point values: ages 48..51 take group 1, 52 and 53 group 2, 54 and 55 group 3; the missing
  // record keeps 0. Window averages over the record and the one before it, without the missing.
  const double po[5][3] = {{3, 5, 7}, {0, 11, 18}, {3, 6, 0}, {3, 4, 0}, {7, 10, 0}};
  const double ave[5][3] = {{3, 4, 6}, {0, 11, 14.5}, {3, 4.5, 0}, {3, 3.5, 0}, {7, 8.5, 0}};
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= v.jmain_new(i); ++j) {
      EXPECT_EQ(v.zshat_depmain_po(i, j, 1), po[i - 1][j - 1]) << i << "," << j;
      EXPECT_EQ(v.zshat_depmainnew(i, j, 1), ave[i - 1][j - 1]) << i << "," << j;
    }
  EXPECT_EQ(v.nmain_new, 4);
  const int j_main[] = {2, 2, 2, 2};
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(v.j_main(n), j_main[n - 1]);
  // xhat: exactly the analysed records, in the layout of the surrogate-exposure file.
  EXPECT_EQ(run.m.dir.read("xhat.t.dat"),
            " 11 48 3\n 11 50 6\n 12 51 11\n 12 52 14.5\n 14 53 3\n 14 54 3.5\n 15 54 7\n"
            " 15 55 8.5\n");
}

TEST(Zek, ResidualMethodCalibratesFromItsOwnExposureBlock) {
  small_run run;
  auto& v = run.m.v;
  v.isres = 1;
  console_capture console;
  zek(v);
  // Subject 11, record 1: surrogate 101 in group 1 gives 1 + 2 * 101.
  EXPECT_EQ(v.zshat_depmain_po(1, 1, 1), 203.0);
  EXPECT_EQ(v.zshat_depmain_po(4, 2, 1), -2.0 + 3.0 * 102.0);
}

TEST(Zek, GroupWithoutAFitStopsTheRun) {
  struct failing {
    const char* what;
    int ncove;
    std::vector<val_record> validation;
    std::string message;
  };
  // Groups 1, 2 and 3 are records 0-3, 4-7 and 8-11 of the default validation study.
  auto val = small_run::default_validation();
  const auto with = [&](std::vector<int> records, std::vector<double> sur) {
    auto recs = val;
    for (const int k : records) recs[static_cast<std::size_t>(k)].sur = sur;
    return recs;
  };
  const std::vector<failing> cases = {
      // The missing code: counted for the group, not gathered. The last group too may gain records
      // from a larger groupnum, which partitions the failure times anew.
      {"one usable record", 0, with({9, 10, 11}, {-1.0}),
       "risk-set group 3 (failure times 54 to 54) has 1 usable validation record: its error model "
       "needs at least 2. A larger groupnum (now 2) pools more failure times into each group."},
      {"a surrogate without spread", 0, with({4, 5, 6, 7}, {0.0}),
       "risk-set group 2 (failure times 52 to 52) has 4 usable validation records: the surrogate "
       "of exposure 1 is 0 on every one of them: its error model cannot tell that column's "
       "coefficient from the intercept. A larger groupnum (now 2) pools more failure times into "
       "each group."},
      {"fewer records than coefficients", 1, with({1, 2}, {-1.0}),
       "risk-set group 1 (failure times 50 to 50) has 2 usable validation records: the design of "
       "its error model is singular, with fewer records than its 3 coefficients. A larger groupnum "
       "(now 2) pools more failure times into each group."},
      {"as many records as coefficients", 1, with({2}, {-1.0}),
       "risk-set group 1 (failure times 50 to 50) has 3 usable validation records: its error "
       "model of 3 coefficients needs at least 4: with as many records as coefficients it passes "
       "through every record, each coefficient rests on them all, and the error of its estimates "
       "cannot be measured. A larger groupnum (now 2) pools more failure times into each group."},
      {"a surrogate whose square overflows", 0, with({4}, {1e300}),
       "the intercept in the error model of exposure 1 of risk-set group 2 (failure times 52 to "
       "52) is not a finite number (NaN): the cross products of its least squares overflow at "
       "record 2 (age 52) of validation subject 901, whose surrogate of exposure 1 is 1e+300. "
       "Check this value and the exposure's unit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<val_record> recs = c.validation;
    for (std::size_t k = 0; k < recs.size(); ++k) recs[k].cov = {static_cast<double>(k)};
    small_run run(c.ncove, recs);
    console_capture console;
    try {
      zek(run.m.v);
      ADD_FAILURE() << "no error";
    } catch (const RunError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(run.m.dir.exists("xhat.t.dat"));
  }
}

TEST(Zek, FitQualityOfResponsesThatDoNotVaryIsNotAvailable) {
  auto val = small_run::default_validation();
  for (const std::size_t k : {4, 5, 6, 7}) val[k].ref = {3};  // group 2: every reference value 3
  small_run run(0, val);
  auto& v = run.m.v;
  console_capture console;
  zek(v);
  EXPECT_EQ(v.rsquare_set(1, 1), 1);
  EXPECT_EQ(v.rsquare_set(2, 1), 0);
  EXPECT_EQ(v.rsquare(2, 1), 0.0);
  EXPECT_EQ(v.acom(2, 1, 1), 3.0);
  EXPECT_EQ(v.acom(2, 2, 1), 0.0);
  EXPECT_TRUE(run.m.dir.exists("xhat.t.dat"));
}

TEST(Zek, NoFailureTimeStopsTheRun) {
  small_run run;
  run.m.v.nfa = 0;
  EXPECT_THROW(zek(run.m.v), RunError);
}

TEST(Zek, ErrorModelArraysFromTheValidationStudy) {
  run_params p;
  p.nval = 2;
  p.nage_val = 2;
  p.nex = 2;
  p.ncove = 1;
  p.ncovm = 1;  // with isres = 0 both covariates enter the error model
  model m(p);
  auto& v = m.v;
  ASSERT_EQ(v.ncov, 2);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) {
      for (int e = 1; e <= 2; ++e) {
        v.dtcalc_val(i, j, e) = 100 * i + 10 * j + e;
        v.ffqcalc_val(i, j, e) = -(100 * i + 10 * j + e);
      }
      for (int c = 1; c <= 2; ++c) v.covar_val(i, j, c) = 1000 * c + 10 * i + j;
    }
  build_error_model_arrays(v);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) {
      for (int e = 1; e <= 2; ++e) {
        EXPECT_EQ(v.zt_depval(i, j, e), 100 * i + 10 * j + e);
        EXPECT_EQ(v.zs_depval(i, j, e), -(100 * i + 10 * j + e));
      }
      for (int c = 1; c <= 2; ++c) EXPECT_EQ(v.zs_depval(i, j, 2 + c), 1000 * c + 10 * i + j);
    }
}

}  // namespace
}  // namespace zek::abmon
