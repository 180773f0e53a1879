/*
 * These tests build a small validation study, let a callback spoil chosen columns of one or both
 * risk-set groups, and run the error-model fit to see whether it refuses, warns or succeeds. The
 * constructor of the fixture does the whole set-up, so a test only supplies the callback and then
 * fits. Refusals are compared as whole message texts, which pins the column names, units,
 * coefficients and advice that a user reads. A fit that throws nothing gives an empty text, and
 * the group's acom_set then shows that it was fitted.
 */
#include "calibration/error_model_design.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "calibration/error_model.hpp"
#include "calibration/risk_set_groups.hpp"
#include "tests/calibration/calib_support.hpp"

namespace zek {
namespace {

using test::model;
using test::val_record;

// Two exposures (the first in a unit of 10: the file's values are ten times those stored), one
// covariate of the error model alone and one of both models ("age"); failure times 50 and 52,
// eight validation subjects with one record at each, so that each time closes a group of eight.
// Record k of a group (0..7) carries values that vary independently, unless `edit` (taking the
// group, k and the record's values in the file's unit) changes them.
struct design_run {
  model m;
  using edit_fn = std::function<void(int g, int k, val_record& r)>;
  // The sizes must agree with the loop below: 2 groups of 8 subjects with one record each give
  // nval = valobs = 16, and groupnum = 8 lets the records at one failure time fill a group.
  explicit design_run(const edit_fn& edit)
      : m({.nmain = 2,
           .nval = 16,
           .nageobs = 2,
           .nage_val = 1,
           .nex = 2,
           .valobs = 16,
           .groupnum = 8,
           .ncovm = 1,
           .ncove = 1}) {
    auto& v = m.v;
    // Set before the records are built, because the loop divides by these units.
    v.exunit(1) = 10.0;
    v.exunit(2) = 1.0;
    v.expname(1) = "expo1";
    v.expname(2) = "expo2";
    // Names the second covariate of a record, cov[1]. The one belonging to the error model alone,
    // cov[0], comes first and has no name, so messages call it plain "covariate 1".
    v.covname(1) = "age";
    std::vector<val_record> recs;
    for (int g = 1; g <= 2; ++g)
      for (int k = 0; k < 8; ++k) {
        // For g = 1 and k = 3 this gives subject 103 at age 50 with references 4 and 5, surrogates
        // 1 and 0, and covariates 2 and 43. The remainders shuffle the order of the values so that
        // no column is a linear function of the others.
        val_record r{100 * g + k,
                     g == 1 ? 50.0 : 52.0,
                     {1.0 + k, 2.0 + k},
                     {static_cast<double>((3 * k) % 8), static_cast<double>((5 * k + 1) % 8)},
                     {static_cast<double>(k * k % 7), static_cast<double>(40 + (7 * k) % 9)}};
        // Runs before the scaling, so a callback writes values as the file would hold them.
        edit(g, k, r);
        // Only exposures have units; covariates are stored as written. The units count from 1 and
        // the record's arrays from 0, hence e + 1.
        for (int e = 0; e < 2; ++e) {
          r.ref[e] /= v.exunit(e + 1);
          r.sur[e] /= v.exunit(e + 1);
        }
        recs.push_back(r);
      }
    // Failure times and records go in before the groups are formed from them, and the observations
    // are gathered once the groups exist.
    test::put_failure_times(v, {50, 52});
    test::put_validation(v, recs);
    form_risk_set_groups(v);
    gather_validation_observations(v, kValidationMissingCode);
  }
  // Fits with the default variant, which refuses a design resting on one record. The fit writes
  // into m.
  std::string message() {
    return test::run_error_of(
        [&] { fit_error_models(m.v, fit_quality::r_square, false, calibration_variant{}); });
  }
};

TEST(ErrorModelDesign, TheCauseInTheUsersTerms) {
  const struct {
    const char* name;
    design_run::edit_fn edit;
    std::string message;
  } cases[] = {
      {"a constant surrogate, in the file's unit",
       [](int g, int, val_record& r) {
         // Stored as 0.005 after division by 10; the message has to give back 0.05.
         if (g == 1) r.sur[0] = 0.05;
       },
       "risk-set group 1 (failure times 50 to 50) has 8 usable validation records: the surrogate "
       "of exposure 1 (expo1) is 0.05 on every one of them: its error model cannot tell that "
       "column's coefficient from the intercept. A larger groupnum (now 8) pools more failure "
       "times into each group."},
      {"a surrogate three times a covariate, in the file's unit",
       [](int g, int, val_record& r) {
         // Stored, the ratio is 0.3, so a message built from stored values without their unit
         // would report the wrong coefficient.
         if (g == 1) r.sur[0] = 3.0 * r.cov[1];
       },
       "risk-set group 1 (failure times 50 to 50) has 8 usable validation records: the surrogate "
       "of exposure 1 (expo1) is 3 × covariate 2 (age) on every one of them: its error model "
       "cannot tell their coefficients apart. A larger groupnum (now 8) pools more failure times "
       "into each group."},
      {"a combination of three columns",
       [](int g, int, val_record& r) {
         // Solved for the first column in design order, surrogate 2, this is 0.5 × covariate 1 +
         // 0.5 × covariate 2 - 2.5, the form the message prints.
         if (g == 1) r.cov[0] = 2.0 * r.sur[1] - r.cov[1] + 5.0;
       },
       "risk-set group 1 (failure times 50 to 50) has 8 usable validation records: the surrogate "
       "of exposure 2 (expo2) is a combination of covariate 1 and covariate 2 (age) on every one "
       "of them (surrogate 2 = 0.5 × covariate 1 + 0.5 × covariate 2 - 2.5): its error model "
       "cannot tell their coefficients apart. A larger groupnum (now 8) pools more failure times "
       "into each group."},
      {"a surrogate that varies by less than the tolerance",
       [](int g, int k, val_record& r) {
         // The values differ by 1e-4 around 1e6, a relative 1e-10, well inside the 1e-7 tolerance
         // though not exactly constant.
         if (g == 1) r.sur[1] = 1e6 + (k % 2) * 1e-4;
       },
       "risk-set group 1 (failure times 50 to 50) has 8 usable validation records: the surrogate "
       "of exposure 2 (expo2) varies only from 1000000 to 1000000.0001, within 1e-07 of its "
       "values, on every one of them: its error model cannot tell that column's coefficient from "
       "the intercept. A larger groupnum (now 8) pools more failure times into each group."},
      {"a covariate constant but for one record",
       [](int g, int k, val_record& r) {
         // The design is regular with its eight records. Dropping k = 5, subject 100 + 5, leaves
         // the column at 2.
         if (g == 1) r.cov[0] = k == 5 ? 3.0 : 2.0;
       },
       "risk-set group 1 (failure times 50 to 50) has 8 usable validation records: without its "
       "record 1 (age 50) of validation subject 105, covariate 1 is 2 on every other one: the "
       "coefficient of that column rests on that one record alone, and the error of an estimate "
       "resting on one record cannot be measured. A larger groupnum (now 8) pools more failure "
       "times into each group."},
      {"the last group, which a larger groupnum partitions anew as any other",
       [](int g, int, val_record& r) {
         if (g == 2) r.sur[0] = 20.0;
       },
       "risk-set group 2 (failure times 52 to 52) has 8 usable validation records: the surrogate "
       "of exposure 1 (expo1) is 20 on every one of them: its error model cannot tell that "
       "column's coefficient from the intercept. A larger groupnum (now 8) pools more failure "
       "times into each group."},
      {"two equal surrogates in every group",
       [](int, int, val_record& r) { r.sur[1] = r.sur[0] / 10.0; },
       "risk-set group 1 (failure times 50 to 50) has 8 usable validation records: the surrogate "
       "of exposure 1 (expo1) is 10 × the surrogate of exposure 2 (expo2) on every one of them: "
       "its error model cannot tell their coefficients apart. Over all the groups, the 16 usable "
       "validation records of the run are no better, so pooling more failure times into each "
       "group cannot help: the validation study needs records on which that relation does not "
       "hold."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own model, since a fit leaves results in it.
    design_run run(c.edit);
    EXPECT_EQ(run.message(), c.message);
  }
}

// Where the variant fits a design resting on one record, the group is fitted and a warning names
// the group, the record and the column; a design that is singular with every record stays refused.
TEST(ErrorModelDesign, ADesignRestingOnOneRecordIsFittedWhereTheVariantSaysSo) {
  calibration_variant fits;
  fits.fits_coefficient_resting_on_one_record = true;
  {
    // The same data that the default variant refuses in the test above.
    design_run run([](int g, int k, val_record& r) {
      if (g == 1) r.cov[0] = k == 5 ? 3.0 : 2.0;
    });
    std::vector<std::string> warnings;
    // The warning capture sits inside the error capture, so an unexpected refusal shows up as its
    // text instead of ending the test.
    EXPECT_EQ(test::run_error_of([&] {
                warnings = test::warnings_of(
                    [&] { fit_error_models(run.m.v, fit_quality::r_square, false, fits); });
              }),
              "");
    // Comparing the whole list also proves that group 2, left unedited, gives no warning.
    EXPECT_EQ(warnings,
              std::vector<std::string>{
                  "warning: risk-set group 1 (failure times 50 to 50) has 8 usable validation "
                  "records: without its record 1 (age 50) of validation subject 105, covariate 1 "
                  "is 2 on every other one: the coefficient of that column rests on that one "
                  "record alone, and its error is not in the standard errors of the corrected "
                  "fit. A larger groupnum (now 8) pools more failure times into each group."});
    EXPECT_EQ(run.m.v.acom_set(1), 1);
    EXPECT_EQ(run.m.v.acom_set(2), 1);
  }
  // Without the odd record the column is 2 throughout group 1, so no record identifies its
  // coefficient and the variant's flag must not help.
  design_run run([](int g, int, val_record& r) {
    if (g == 1) r.cov[0] = 2.0;
  });
  EXPECT_NE(test::run_error_of(
                [&] { fit_error_models(run.m.v, fit_quality::r_square, false, fits); }),
            "");
}

// A regular design, and one whose refits without each record all stay regular, is fitted.
TEST(ErrorModelDesign, RegularDesignsAreFitted) {
  design_run run([](int, int, val_record&) {});
  // Has to come before the loop: this call does the fit that sets acom_set.
  EXPECT_EQ(run.message(), "");
  for (int g = 1; g <= 2; ++g) {
    EXPECT_TRUE(test_error_model_design(run.m.v, g).regular);
    EXPECT_EQ(run.m.v.acom_set(g), 1);
  }
}

}  // namespace
}  // namespace zek
