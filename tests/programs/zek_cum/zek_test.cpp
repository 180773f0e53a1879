// zek_cum's calibration on a run small enough to follow by hand: the risk-set groups and their
// observations, the error models with the squared correlation as fit quality, each record
// calibrated by the group of the latest failure time not after its age, and the cumulative
// summary of the calibrated values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/zek_cum/profile.hpp"
#include "programs/zek_cum/zek_cum.hpp"
#include "tests/calibration/calib_support.hpp"

namespace zek::cum {
namespace {

using test::run_params;
using test::val_record;

struct main_rec {
  double age, sur, cov;
};

// Failure times 50, 52, 54, 56 and groupnum 3. Main-study surrogates of -1 and -100 are values
// like any other: zek_cum has no missing code for main-study records. Validation records at 50, 50,
// 52 close group 1 at 52 (the record at 51 lies inside its window and is gathered too; the one at
// 53 lies between the groups and is not); records at 54, 54, 56, 56 close group 2 at 56 (the one at
// 57 lies after the last failure time). Each group's references lie exactly on a plane in the
// surrogate and the error-model covariate: group 1 ref = 1 + 2 sur - cov, group 2 ref = -2 + 3 sur
// + 0.5 cov.
struct small_cum_run {
  test::data_model m;
  explicit small_cum_run(int istype, std::vector<val_record> validation = default_validation())
      : m(params(istype, static_cast<int>(validation.size())), profile()) {
    auto& v = m.v;
    const std::vector<std::vector<main_rec>> subjects = {
        {{48, 1, 0}, {50, 2, 1}},
        {{45, 1, 0}, {50, 2, 1}, {51, 3, 0}, {52, 0.5, 1}},
        {{52.5, 4, 0}, {54, 1, 1}},
        {{55, 2, 0}, {56, -1, 1}},
        {{54, 1, 2}, {56, 2, 0}, {58, -100, 1}},
    };
    const double events[] = {1, 1, 1, 1, 0};
    for (int i = 1; i <= v.nmain; ++i) {
      const auto& s = subjects[static_cast<std::size_t>(i - 1)];
      v.sub_id_main(i) = 20 + i;
      v.j_main(i) = static_cast<int>(s.size());
      for (int j = 1; j <= v.j_main(i); ++j) {
        const auto& r = s[static_cast<std::size_t>(j - 1)];
        v.age_main(i, j) = r.age;
        v.zs_depmain(i, j, 1) = r.sur;
        v.covar_main(i, j, 1) = r.cov;
      }
      v.t_main(i) = s.back().age;
      v.del_main(i) = events[i - 1];
    }
    test::put_failure_times(v, {50, 52, 54, 56});
    test::put_validation(v, validation);
    v.count4.fill(-1);
  }
  static run_params params(int istype, int valobs) {
    return {.nmain = 5,
            .nval = 4,
            .nageobs = 4,
            .nage_val = 3,
            .nage_main = 4,
            .istype = istype,
            .mainobs = 13,
            .valobs = valobs,
            .groupnum = 3,
            .ncove = 1};
  }
  // Subjects in ascending exit time: reference, surrogate, covariate.
  static std::vector<val_record> default_validation() {
    return {{901, 50, {1}, {0}, {0}}, {901, 51, {3}, {1}, {0}}, {902, 50, {0}, {0}, {1}},
            {902, 52, {2}, {1}, {1}}, {902, 53, {9}, {9}, {9}}, {903, 54, {-2}, {0}, {0}},
            {903, 56, {1}, {1}, {0}}, {904, 54, {0}, {0}, {4}}, {904, 56, {5}, {2}, {2}},
            {904, 57, {7}, {7}, {7}}};
  }
};

// The squared correlation of x and y over n observations, means and moments with divisor n.
double squared_correlation(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double mx = 0, my = 0;
  for (std::size_t k = 0; k < x.size(); ++k) mx += x[k] / n, my += y[k] / n;
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    sxy += (x[k] - mx) * (y[k] - my);
    sxx += (x[k] - mx) * (x[k] - mx);
    syy += (y[k] - my) * (y[k] - my);
  }
  return sxy * sxy / (sxx * syy);
}

TEST(ZekCumCalibration, SmallRunByHand) {
  for (int istype : {3, 1}) {
    SCOPED_TRACE("istype " + std::to_string(istype));
    small_cum_run run(istype);
    auto& v = run.m.v;
    cumulative_zek(v, program());

    const int ry[] = {1, 2, 3, 4};
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(v.ry_main(j), ry[j - 1]);
    // Validation subjects 901..904 leave at 51, 53, 56 and 57.
    const int ry_val[] = {1, 2, 3, 3};
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(v.ry_val(j), ry_val[j - 1]);
    ASSERT_EQ(v.ngrp, 2);
    EXPECT_EQ(v.age_low(1), 50);
    EXPECT_EQ(v.age_up(1), 52);
    EXPECT_EQ(v.age_low(2), 54);
    EXPECT_EQ(v.age_up(2), 56);
    EXPECT_EQ(v.count4(1), 4);
    EXPECT_EQ(v.count4(2), 4);
    EXPECT_EQ(v.count4(3), -1);
    const int ids[2][4] = {{901, 901, 902, 902}, {903, 903, 904, 904}};
    for (int g = 1; g <= 2; ++g)
      for (int k = 1; k <= 4; ++k) EXPECT_EQ(v.id_val(k, g), ids[g - 1][k - 1]);
    const double plane[2][3] = {{1, 2, -1}, {-2, 3, 0.5}};
    for (int g = 1; g <= 2; ++g)
      for (int l = 1; l <= 3; ++l) EXPECT_NEAR(v.acom(g, l, 1), plane[g - 1][l - 1], 1e-12);
    // The fit quality is the squared correlation of surrogate and reference, not the R^2 of the
    // exact fits (which is 1).
    EXPECT_NEAR(v.rsquare(1, 1), squared_correlation({0, 1, 0, 1}, {1, 3, 0, 2}), 1e-14);
    EXPECT_NEAR(v.rsquare(1, 1), 0.8, 1e-14);
    EXPECT_NEAR(v.rsquare(2, 1), squared_correlation({0, 1, 0, 2}, {-2, 1, 0, 5}), 1e-14);
    EXPECT_EQ(v.rsquare_set(2, 1), 1);

    // The group of each record: before the first failure time 1; at or between failure times the
    // group of the latest one not after it (52.5 lies between 52 and 54, which opens group 2);
    // after the last failure time the last group.
    const std::vector<std::vector<int>> group = {{1, 1}, {1, 1, 1, 1}, {1, 2}, {2, 2}, {2, 2, 2}};
    for (int i = 1; i <= v.nmain; ++i) {
      double sum = 0.0;
      for (int j = 1; j <= v.j_main(i); ++j) {
        const int g = group[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)];
        const double po =
            ((0.0 + v.acom(g, 1, 1) * 1.0) + v.acom(g, 2, 1) * v.zs_depmain(i, j, 1)) +
            v.acom(g, 3, 1) * v.covar_main(i, j, 1);
        EXPECT_EQ(v.zshat_depmain_po(i, j, 1), po) << "subject " << i << " record " << j;
        sum += po;
        EXPECT_EQ(v.zshat_depmain(i, j, 1), istype == 3 ? sum : sum / j)
            << "subject " << i << " record " << j;
      }
      for (int j = v.j_main(i) + 1; j <= v.nage_main; ++j)
        EXPECT_EQ(v.zshat_depmain_po(i, j, 1), 0.0);
    }
    // The third subject's record at 52.5, by the exact planes: 1 + 2 * 4 = 9 through group 1, where
    // group 2 would give 10.
    EXPECT_NEAR(v.zshat_depmain_po(3, 1, 1), 9.0, 1e-12);
  }
}

TEST(ZekCumCalibration, GroupWithoutAFitStopsTheRun) {
  auto one_usable = small_cum_run::default_validation();
  one_usable[6].sur = {-1.0};  // the missing code: counted for the group, not gathered
  one_usable[7].ref = {-1.0};
  one_usable[8].sur = {-1.0};
  auto two_usable = small_cum_run::default_validation();
  two_usable[7].ref = {-1.0};
  two_usable[8].ref = {-1.0};
  const struct {
    const char* what;
    std::vector<val_record> validation;
    std::string message;
  } cases[] = {
      // Group 2 is the last: a larger groupnum partitions the failure times anew, and may give it
      // more records.
      {"one usable record", one_usable,
       "risk-set group 2 (failure times 54 to 56) has 1 usable validation record: its error model "
       "needs at least 2. A larger groupnum (now 3) pools more failure times into each group."},
      {"fewer records than coefficients", two_usable,
       "risk-set group 2 (failure times 54 to 56) has 2 usable validation records: the design of "
       "its error model is singular, with fewer records than its 3 coefficients. A larger "
       "groupnum (now 3) pools more failure times into each group."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    small_cum_run run(1, c.validation);
    EXPECT_EQ(test::run_error_of([&] { cumulative_zek(run.m.v, program()); }), c.message);
  }
  small_cum_run none(1);
  none.m.v.nfa = 0;
  EXPECT_NE(
      test::run_error_of([&] { cumulative_zek(none.m.v, program()); }).find("no failure time"),
      std::string::npos);
}

}  // namespace
}  // namespace zek::cum
