#include "programs/zek_timevarying/calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "calibration/risk_set_groups.hpp"
#include "programs/zek_timevarying/best_linear_prediction.hpp"
#include "programs/zek_timevarying/risk_set_groups.hpp"
#include "tests/programs/zek_timevarying/timevarying_support.hpp"
#include "tests/variance/variance_support.hpp"

namespace zek::timevarying {
namespace {

using test::ConsoleCapture;
using test::run_error_of;
using test::val_record;
using test::tv::counts;
using test::tv::main_record;
using test::tv::main_subject;

// A validation study for hand-set failure times: one exposure pair per record (and a second
// exposure with reference 9 and surrogate 8 where nex = 2), covariates as given.
struct validation_model {
  variable v;
  validation_model(const std::vector<val_record>& recs, const std::vector<double>& tf, int groupnum,
                   int nex = 1, int ncov = 0) {
    counts c;
    c.nex = nex;
    c.ncov = ncov;
    c.nageobs = 6;
    c.groupnum = groupnum;
    c.valobs = static_cast<int>(recs.size());
    c.nval = 0;
    int run = 0;
    for (std::size_t k = 0; k < recs.size(); ++k) {
      if (k == 0 || recs[k].id != recs[k - 1].id) {
        ++c.nval;
        run = 0;
      }
      c.nage_val = std::max(c.nage_val, ++run);
    }
    test::tv::allocate(v, c);
    v.exunit.fill(1.0);
    test::tv::put_validation_study(v, recs);
    test::put_failure_times(v, tf);
  }
  // Groups, gathering and the count line, as the calibration runs them.
  std::string group() {
    ConsoleCapture console;
    form_risk_set_groups(v);
    gather_observations(v);
    print_group_counts(v);
    return console.text();
  }
};

val_record rec(int id, double age, double ref, double sur, double ref2 = 9.0, double sur2 = 8.0) {
  return {id, age, {ref, ref2}, {sur, sur2}, {}};
}

// The missing code of this program is -100.0 on the first exposure's reference or surrogate: such
// a record counts toward closing its group but is not gathered. -1.0 is an ordinary value here,
// and so is -100.0 on the second exposure.
TEST(TimevaryingGroups, GatheringAndCountLine) {
  validation_model m(
      {rec(1, 10, 1.0, 2.0), rec(2, 10, -100.0, 2.0), rec(3, 20, -1.0, -1.0),
       rec(4, 20, 3.0, -100.0), rec(5, 25, 4.0, 5.0, -100.0, -100.0), rec(6, 30, 6.0, 7.0)},
      {10, 20, 30}, 2, 2);
  const std::string line = m.group();
  auto& v = m.v;
  ASSERT_EQ(v.ngrp, 2);
  EXPECT_EQ(line, " count4= 1 3\n");
  EXPECT_EQ(v.count4(1), 1);
  EXPECT_EQ(v.count4(2), 3);
  for (int g = 3; g <= v.nageobs; ++g) EXPECT_EQ(v.count4(g), -1);
  for (int g = 1; g <= v.nageobs; ++g) EXPECT_EQ(v.cntcom(g), v.count4(g));
  const std::vector<std::vector<int>> ids = {{1}, {3, 5, 6}};
  for (int g = 1; g <= 2; ++g)
    for (int o = 1; o <= v.count4(g); ++o) {
      EXPECT_EQ(v.id_val(o, g),
                ids[static_cast<std::size_t>(g - 1)][static_cast<std::size_t>(o - 1)]);
      EXPECT_EQ(v.xcom(o, g), v.xxcom(o, g, 1));
      EXPECT_EQ(v.ycom(o, g), v.yycom(o, g, 1));
    }
  EXPECT_EQ(v.xcom(1, 2), -1.0);
  EXPECT_EQ(v.yycom(2, 2, 2), -100.0);
  for (int o = v.count4(2) + 1; o <= v.valobs; ++o) EXPECT_EQ(v.id_val(o, 2), 0);
}

TEST(TimevaryingGroups, CrossCovarianceSwitch) {
  for (const int ismodel : {0, 1, 2, 3, -2}) {
    variable v;
    v.ismodel = ismodel;
    set_cross_covariance_switch(v);
    EXPECT_EQ(v.slp, ismodel == 2 ? 1.0 : 0.0) << "ismodel " << ismodel;
  }
}

TEST(TimevaryingMoments, DivisorNInObservationOrder) {
  validation_model m({rec(1, 10, 2.0, 1.0), rec(2, 10, 3.0, 2.0), rec(3, 10, 7.0, 3.0),
                      rec(4, 20, 1.0, 4.0), rec(5, 20, 4.0, 6.0)},
                     {10, 20}, 2);
  m.group();
  auto& v = m.v;
  estimate_moments(v);
  EXPECT_NEAR(v.meanx(1), 2.0, 1e-15);
  EXPECT_NEAR(v.meany(1), 4.0, 1e-15);
  EXPECT_NEAR(v.varx(1), 2.0 / 3.0, 1e-15);
  EXPECT_NEAR(v.vary(1), 14.0 / 3.0, 1e-14);
  EXPECT_NEAR(v.covxy(1), 5.0 / 3.0, 1e-15);
  // Two observations: divisor 2.
  EXPECT_EQ(v.meanx(2), 5.0);
  EXPECT_EQ(v.varx(2), 1.0);
  EXPECT_EQ(v.vary(2), 2.25);
  EXPECT_EQ(v.covxy(2), 1.5);
}

TEST(TimevaryingMoments, GroupThatCannotCarryMomentsStopsTheRun) {
  struct stop_case {
    const char* what;
    std::vector<val_record> recs;
    std::string named;
  };
  // Group 2 of three, at failure time 20; group 3 holds two regular observations, so that pooling
  // more failure times could help group 2.
  const stop_case cases[] = {
      {"one observation",
       {rec(1, 10, 1.0, 2.0), rec(2, 10, 2.0, 3.0), rec(3, 20, 1.0, 2.0), rec(4, 20, -100.0, 1.0)},
       "has 1 usable validation record: its moments need at least 2."},
      {"no observation",
       {rec(1, 10, 1.0, 2.0), rec(2, 10, 2.0, 3.0), rec(3, 20, -100.0, 2.0),
        rec(4, 20, 1.0, -100.0)},
       "has 0 usable validation records: its moments need at least 2."},
      {"surrogates that do not vary",
       {rec(1, 10, 1.0, 2.0), rec(2, 10, 2.0, 3.0), rec(3, 20, 1.0, 4.0), rec(4, 20, 2.0, 4.0)},
       "their surrogate values of exposure 1 do not vary (all 4)."},
      {"references that do not vary",
       {rec(1, 10, 1.0, 2.0), rec(2, 10, 2.0, 3.0), rec(3, 20, 5.0, 4.0), rec(4, 20, 5.0, 1.0)},
       "their reference values of exposure 1 do not vary (all 5)."},
      {"surrogates that vary by a part in 1e12",
       {rec(1, 10, 1.0, 2.0), rec(2, 10, 2.0, 3.0), rec(3, 20, 1.0, 4.0),
        rec(4, 20, 2.0, 4.000000000004)},
       "their surrogate values of exposure 1 vary only from 4 to 4.000000000004, within 1e-07 of "
       "their values."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<val_record> recs = c.recs;
    recs.push_back(rec(5, 30, 1.0, 2.0));
    recs.push_back(rec(6, 30, 3.0, 5.0));
    validation_model m(recs, {10, 20, 30}, 2);
    m.group();
    const std::string msg = run_error_of([&] { estimate_moments(m.v); });
    EXPECT_NE(msg.find("risk-set group 2 (failure times 20 to 20)"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.named + " A larger groupnum (now 2) pools more failure times into each "
                                 "group."),
              std::string::npos)
        << msg;
  }
  // The last group, as any other, may gain records from a larger groupnum; surrogates that do not
  // vary in any group leave the validation study short of what it needs.
  {
    validation_model m({rec(1, 10, 1.0, 2.0), rec(2, 10, 2.0, 3.0), rec(3, 20, 1.0, 4.0),
                        rec(4, 20, 2.0, 4.0)},
                       {10, 20}, 2);
    m.group();
    EXPECT_EQ(run_error_of([&] { estimate_moments(m.v); }),
              "risk-set group 2 (failure times 20 to 20) has 2 usable validation records: their "
              "surrogate values of exposure 1 do not vary (all 4). A larger groupnum (now 2) "
              "pools more failure times into each group.");
  }
  {
    validation_model m({rec(1, 10, 1.0, 4.0), rec(2, 10, 2.0, 4.0), rec(3, 20, 1.0, 4.0),
                        rec(4, 20, 2.0, 4.0), rec(5, 30, 1.0, 4.0), rec(6, 30, 3.0, 4.0)},
                       {10, 20, 30}, 2);
    m.group();
    EXPECT_EQ(run_error_of([&] { estimate_moments(m.v); }),
              "risk-set group 1 (failure times 10 to 10) has 2 usable validation records: their "
              "surrogate values of exposure 1 do not vary (all 4). Over all the groups, the 6 "
              "usable validation records of the run are no better, so pooling more failure times "
              "into each group cannot help: the validation study needs records with other "
              "surrogate values of exposure 1.");
  }
  // A value so large that the moments overflow: the message names it, the largest in magnitude,
  // and its record (the second of its subject), whichever of the deviations about the mean it
  // pulls along overflows first.
  for (const bool surrogate : {true, false}) {
    SCOPED_TRACE(surrogate ? "surrogate" : "reference value");
    validation_model m({rec(1, 10, 1.0, 2.0), rec(2, 10, 2.0, 3.0), rec(3, 10, 4.0, 4.0),
                        rec(3, 20, surrogate ? 1.0 : -1e300, surrogate ? 1e300 : 1.0),
                        rec(4, 20, 2.0, 3.0)},
                       {10, 20}, 2);
    m.group();
    EXPECT_EQ(run_error_of([&] { estimate_moments(m.v); }),
              std::string("the moments of exposure 1 in risk-set group 2 (failure times 20 to 20) "
                          "are not finite numbers: the value largest in magnitude among its "
                          "validation records is the ") +
                  (surrogate ? "surrogate" : "reference value") +
                  " of exposure 1 at record 2 (age 20) of validation subject 3, " +
                  (surrogate ? "1e+300" : "-1e+300") +
                  ". Check this value and the exposure's unit.");
  }
}

// The error model feeds only the report: a group whose design is singular is marked not
// available and the run goes on; a regular group holds its least-squares fit.
TEST(TimevaryingReportFit, SingularGroupIsNotAvailable) {
  validation_model m({{1, 10, {1.0}, {0.0}, {0.0}},
                      {2, 10, {3.0}, {1.0}, {1.0}},
                      {3, 10, {5.0}, {2.0}, {0.0}},
                      {9, 10, {7.0}, {3.0}, {1.0}},
                      {4, 20, {1.0}, {0.0}, {1.0}},
                      {5, 20, {2.0}, {1.0}, {1.0}},
                      {6, 20, {4.0}, {2.0}, {1.0}},
                      {7, 30, {1.0}, {0.0}, {1.0}},
                      {8, 30, {2.0}, {1.0}, {0.0}},
                      {10, 40, {1.0}, {0.0}, {1.0}},
                      {11, 40, {2.0}, {1.0}, {1.0}},
                      {12, 40, {4.0}, {2.0}, {1.0}},
                      {13, 40, {3.0}, {3.0}, {2.0}},
                      {14, 50, {1.0}, {0.0}, {0.0}},
                      {15, 50, {2.0}, {1.0}, {1.0}},
                      {16, 50, {5.0}, {2.0}, {2.0}},
                      {17, 50, {3.0}, {3.0}, {3.0}}},
                     {10, 20, 30, 40, 50}, 2, 1, 1);
  m.group();
  auto& v = m.v;
  ASSERT_EQ(v.ngrp, 5);
  fit_report_models(v);
  // Group 1: reference = 1 + 2 surrogate exactly, covariate coefficient 0.
  EXPECT_EQ(v.acom_set(1), 1);
  EXPECT_NEAR(v.acom(1, 1, 1), 1.0, 1e-12);
  EXPECT_NEAR(v.acom(1, 2, 1), 2.0, 1e-12);
  EXPECT_NEAR(v.acom(1, 3, 1), 0.0, 1e-12);
  EXPECT_EQ(v.rsquare_set(1, 1), 1);
  EXPECT_NEAR(v.rsquare(1, 1), 1.0, 1e-12);
  // Group 2: a constant covariate makes the design singular; group 3: two observations for three
  // coefficients; group 4: a covariate constant but for one record, without which the design is
  // singular; group 5: the covariate equals the surrogate.
  for (int g : {2, 3, 4, 5}) {
    SCOPED_TRACE("group " + std::to_string(g));
    EXPECT_EQ(v.acom_set(g), 0);
    EXPECT_EQ(v.rsquare_set(g, 1), 0);
    for (int l = 1; l <= 3; ++l) EXPECT_EQ(v.acom(g, l, 1), 0.0);
  }
}

// A main study small enough to follow by hand, two exposures. Failure times 2 (subject 13) and 4
// (subject 11, surrogates 2, 4, 7, 3 at ages 1..4). Subject 12 is at risk at both; subject 15 has
// two records at age 4; subject 16's record at age 4 comes after it left (exit 3); subject 14 has
// no record at a failure time.
struct hand_cohort {
  variable v;
  explicit hand_cohort(int nageobs = 4, double icc = 0.4, double tau = 0.0) {
    counts c;
    c.nmain = 6;
    c.nage_main = 4;
    c.nex = 2;
    c.nageobs = nageobs;
    c.icc = icc;
    c.tau = tau;
    test::tv::allocate(v, c);
    auto r = [](double age, double z, double event = 0.0) {
      return main_record{age, event, {z, 50.0 + z}, {}};
    };
    test::tv::put_main(v, {{11, {r(1, 2), r(2, 4), r(3, 7), r(4, 3, 1.0)}},
                           {12, {r(2, 5), r(4, 1), r(6, 2)}},
                           {13, {r(1, 3), r(2, 3, 1.0)}},
                           {14, {r(3, 1)}},
                           {15, {r(4, 4), r(4, 6)}},
                           {16, {r(4, 8), r(3, 9)}}});
    // One group per failure time; group 2 has the moments of the closed forms.
    v.ngrp = 2;
    for (int g = 1; g <= 2; ++g) v.age_low(g) = v.age_up(g) = v.tf(g);
    first_at_risk(v.t_main, v.nmain, v.tf, v.nfa, v.ry_main);
  }
  Array<double, 2> par() const {
    Array<double, 2> p("par");
    p.allocate(2, 5);
    const double m[2][5] = {{4.0, 3.0, 1.5, 7.0, 0.9}, {3.0, 2.5, 2.0, 9.0, 1.2}};
    for (int g = 1; g <= 2; ++g)
      for (int j = 1; j <= 5; ++j) p(g, j) = m[g - 1][j - 1];
    return p;
  }
  int subject(int id) const {
    for (int s = 1; s <= v.nmain; ++s)
      if (v.sub_id_main(s) == id) return s;
    return 0;
  }
};

TEST(TimevaryingPrediction, RecordsAtFailureTimesOfSubjectsAtRisk) {
  hand_cohort h;
  auto& v = h.v;
  ASSERT_EQ(v.nfa, 2);
  ASSERT_EQ(v.tf(1), 2.0);
  ASSERT_EQ(v.tf(2), 4.0);
  const failure_time_predictor predictor(v);
  const Array<double, 2> par = h.par();
  predictor.install(par, 0.0, v.zshat_depmain);

  // (subject, occasion, group, history) of every calibrated record.
  struct calibrated {
    int id, m, g;
    std::vector<double> z;
  };
  const std::vector<calibrated> want = {
      {11, 2, 1, {2, 4}}, {11, 4, 2, {2, 4, 7, 3}}, {12, 1, 1, {5}},   {12, 2, 2, {5, 1}},
      {13, 2, 1, {3, 3}}, {15, 1, 2, {4}},          {15, 2, 2, {4, 6}}};
  EXPECT_EQ(predictor.records(), static_cast<std::int64_t>(want.size()));
  Array<int, 2> seen("seen");
  seen.allocate(v.nmain, v.nage_main);
  for (const auto& c : want) {
    SCOPED_TRACE("subject " + std::to_string(c.id) + " record " + std::to_string(c.m));
    const int s = h.subject(c.id);
    seen(s, c.m) = 1;
    Array<double, 1> z("z");
    z.allocate(static_cast<std::int64_t>(c.z.size()));
    for (std::size_t l = 0; l < c.z.size(); ++l) z(static_cast<int>(l) + 1) = c.z[l];
    const prediction_moments mom{par(c.g, 1), par(c.g, 2), par(c.g, 3), par(c.g, 5)};
    EXPECT_NEAR(v.zshat_depmain(s, c.m, 1),
                mean_prediction_direct(z.view(), c.m, mom, 0.4, 0.0, 0.0), 1e-13);
    EXPECT_EQ(v.zshat_depmain(s, c.m, 2), 0.0);
  }
  EXPECT_NEAR(v.zshat_depmain(h.subject(11), 4, 1), 2.5 + 3.0 / 11.0, 1e-14);
  for (int s = 1; s <= v.nmain; ++s)
    for (int j = 1; j <= v.nage_main; ++j)
      if (seen(s, j) == 0) {
        for (int e = 1; e <= 2; ++e) EXPECT_EQ(v.zshat_depmain(s, j, e), -100.0);
      }
}

// A record whose exposure in the uncorrected fit, the cumulative average of its first surrogates,
// is the missing code (every surrogate up to it coded) is out of that fit, and keeps the code as
// its calibrated value: out of the corrected fit too. Subject 12's first record coded (its second
// averages the code in as a number and is calibrated from that history), both of subject 15's.
TEST(TimevaryingPrediction, RecordsOutOfTheUncorrectedFitKeepTheCode) {
  hand_cohort h;
  auto& v = h.v;
  v.zs_depmain(h.subject(12), 1, 1) = -100.0;
  v.zs_depmain(h.subject(15), 1, 1) = -100.0;
  v.zs_depmain(h.subject(15), 2, 1) = -100.0;
  const failure_time_predictor predictor(v);
  const Array<double, 2> par = h.par();
  predictor.install(par, 0.0, v.zshat_depmain);
  EXPECT_EQ(predictor.records(), 4);
  for (const auto& [id, m] : {std::pair{12, 1}, std::pair{15, 1}, std::pair{15, 2}})
    for (int e = 1; e <= 2; ++e) EXPECT_EQ(v.zshat_depmain(h.subject(id), m, e), -100.0);
  Array<double, 1> z("z");
  z.allocate(2);
  z(1) = -100.0;
  z(2) = 1.0;
  const prediction_moments mom{par(2, 1), par(2, 2), par(2, 3), par(2, 5)};
  EXPECT_NEAR(v.zshat_depmain(h.subject(12), 2, 1),
              mean_prediction_direct(z.view(), 2, mom, 0.4, 0.0, 0.0), 1e-12);
}

TEST(TimevaryingPrediction, StopsNameTheSubject) {
  {
    hand_cohort h(3);
    const std::string msg = run_error_of([&] { failure_time_predictor p(h.v); });
    EXPECT_NE(msg.find("subject 11 (number"), std::string::npos) << msg;
    EXPECT_NE(msg.find("has 4 occasions up to its record at failure time 4, more than nageobs = 3"),
              std::string::npos)
        << msg;
  }
  {
    hand_cohort h(4, -0.4, 0.0);
    const std::string msg = run_error_of([&] { failure_time_predictor p(h.v); });
    for (const char* n :
         {"occasions 1 to 4 under compound symmetry (icc = -0.4, tau = 0) is not "
          "positive definite",
          "subject 11 (number", "record 4 is calibrated at failure time 4", "risk-set group 2"})
      EXPECT_NE(msg.find(n), std::string::npos) << msg;
  }
  {
    hand_cohort h;
    const failure_time_predictor p(h.v);
    Array<double, 2> par = h.par();
    par(2, 3) = -0.5;
    const std::string msg = run_error_of([&] { p.install(par, 1.0, h.v.zshat_depmain); });
    EXPECT_NE(msg.find("risk-set group 2 is not positive definite"), std::string::npos) << msg;
  }
}

// A prediction that is not a number stops the run as the first such record in record order (subject
// 13, 11, 15, 12 by exit) does, whichever group is installed first. Group 1's moments overflow at
// subject 12's record at age 2 alone (one occasion, above meanx, with a huge kappa on the largest
// meany); group 2's meany is not a number, which subject 11's record at age 4 meets first.
TEST(TimevaryingPrediction, ValueThatIsNotANumberStopsAsTheFirstRecordInRecordOrder) {
  hand_cohort h;
  const failure_time_predictor p(h.v);
  Array<double, 2> par = h.par();
  par(1, 1) = 3.5;
  par(1, 2) = std::numeric_limits<double>::max();
  par(1, 3) = 1.0;
  par(1, 5) = 1e300;
  const std::string overflow = run_error_of([&] { p.install(par, 0.0, h.v.zshat_depmain); });
  EXPECT_NE(overflow.find("invalid arithmetic result (overflow) in the calibrated exposure"),
            std::string::npos)
      << overflow;
  par(2, 2) = std::numeric_limits<double>::quiet_NaN();
  const std::string nan = run_error_of([&] { p.install(par, 0.0, h.v.zshat_depmain); });
  EXPECT_NE(nan.find("invalid arithmetic result (NaN) in the calibrated exposure"),
            std::string::npos)
      << nan;
}

// The calibration of a random cohort against its definition: for every failure time, every group
// whose window holds it, every subject from the first at risk on and every record at that age, the
// dense solve of the record's history with the group's moments; -100.0 everywhere else.
TEST(TimevaryingCalibration, EveryRecordAgreesWithTheDefinition) {
  struct structure {
    double icc, tau;
    int ismodel;
  };
  const structure cases[] = {{0.4, 0.0, 0}, {0.3, 1.0, 2}, {0.6, 0.5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("icc " + std::to_string(c.icc) + ", tau " + std::to_string(c.tau));
    test::tv::random_cohort rc(21, 40, 9, 30, 5, c.icc, c.tau, c.ismodel, 2, 1);
    auto& v = rc.v;
    ConsoleCapture console;
    zek(v);
    ASSERT_GE(v.ngrp, 2);
    EXPECT_EQ(v.slp, c.ismodel == 2 ? 1.0 : 0.0);
    Array<double, 3> want("want");
    want.allocate(v.nmain, v.nage_main, v.nex);
    want.fill(-100.0);
    for (int k = 1; k <= v.nfa; ++k)
      for (int g = 1; g <= v.ngrp; ++g) {
        if (!(v.age_low(g) <= v.tf(k) && v.tf(k) <= v.age_up(g))) continue;
        for (int s = v.ry_main(k); s <= v.nmain; ++s)
          for (int m = 1; m <= v.j_main(s); ++m) {
            if (v.age_main(s, m) != v.tf(k)) continue;
            Array<double, 1> z("z");
            z.allocate(m);
            for (int l = 1; l <= m; ++l) z(l) = v.zs_depmain(s, l, 1);
            want(s, m, 1) = mean_prediction_direct(
                z.view(), m, {v.meanx(g), v.meany(g), v.varx(g), v.covxy(g)}, c.icc, c.tau, v.slp);
            want(s, m, 2) = 0.0;
          }
      }
    int calibrated = 0;
    for (int e = 1; e <= v.nex; ++e)
      for (int j = 1; j <= v.nage_main; ++j)
        for (int s = 1; s <= v.nmain; ++s) {
          if (want(s, j, e) == -100.0) {
            EXPECT_EQ(v.zshat_depmain(s, j, e), -100.0);
          } else {
            calibrated += e == 1;
            EXPECT_NEAR(v.zshat_depmain(s, j, e), want(s, j, e), 1e-12);
          }
        }
    EXPECT_GT(calibrated, 20);
  }
}

TEST(TimevaryingCalibration, NoFailureTimeStopsTheRunBeforeCalibrating) {
  test::tv::random_cohort rc(21, 10, 3, 10, 2, 0.4, 0.0, 0);
  rc.v.nfa = 0;
  const std::string msg = run_error_of([&] { zek(rc.v); });
  EXPECT_EQ(msg, "no failure time in the main study: there is no risk set to calibrate in");
  EXPECT_EQ(rc.v.ngrp, 0);
  EXPECT_EXIT(test::exit_as_program([&] { zek(rc.v); }), testing::ExitedWithCode(1),
              "no failure time in the main study");
}

}  // namespace
}  // namespace zek::timevarying
