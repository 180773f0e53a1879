#include "data_model/exposure_summaries.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "data_model/error.hpp"
#include "data_model/variable.hpp"

namespace zek {
namespace {

constexpr double kUntouched = -777.0;

// A main study of `subjects` subjects with the given per-record values of each exposure, each with
// room for `slots` records; zs starts filled with a sentinel so that every element the routines
// leave alone can be seen.
struct Study {
  variable v;
  RecordArray<double, 3> zp{"zp"}, zs{"zs"};
  Study(int subjects, int slots, int nex) {
    v.nmain = subjects;
    v.nage_main = slots;
    v.nex = nex;
    v.j_main.allocate(subjects);
    const auto room = RecordLayout::uniform(subjects, slots);
    v.missing.allocate(room);
    zp.allocate(room, Dim(1, nex));
    zs.allocate(room, Dim(1, nex));
    zs.fill(kUntouched);
  }
  void subject(int i, const std::vector<double>& values, const std::vector<int>& flags = {},
               int k = 1) {
    v.j_main(i) = static_cast<int>(values.size());
    for (int j = 1; j <= v.j_main(i); ++j) {
      zp(i, j, k) = values[static_cast<std::size_t>(j - 1)];
      v.missing(i, j) = flags.empty() ? 0 : flags[static_cast<std::size_t>(j - 1)];
    }
  }
  std::vector<double> summary(int i, int k = 1) const {
    std::vector<double> out;
    for (int j = 1; j <= v.nage_main; ++j) out.push_back(zs(i, j, k));
    return out;
  }
};

// With each window, whether a record has an exposure at all (window_holds_exposure): false
// exactly where its average is the 0.0 of a window without a record whose exposure is present.
TEST(WindowAverage, TableOfWindows) {
  const double u = kUntouched;
  const struct {
    int month1, month;
    std::vector<double> values;
    std::vector<int> flags;
    std::vector<double> expect;  // over all 5 record slots; the fifth is beyond the subject
    std::vector<bool> exposure;  // per record
  } cases[] = {
      // The window ends at the current record and holds the last three.
      {1,
       3,
       {1, 2, 4, 8},
       {},
       {1, (1.0 + 2.0) / 2.0, (1.0 + 2.0 + 4.0) / 3.0, (2.0 + 4.0 + 8.0) / 3.0, u},
       {true, true, true, true}},
      // It ends one record back: record 1 keeps its value, record 2 takes record 1's.
      {2,
       3,
       {1, 2, 4, 8},
       {},
       {1, 1, (1.0 + 2.0) / 2.0, (2.0 + 4.0) / 2.0, u},
       {true, true, true, true}},
      // month1 = month: the previous record alone, 0.0 when it is flagged.
      {2, 2, {1, 2, 4, 8}, {0, 1, 0, 0}, {1, 1, 0.0, 4, u}, {true, true, false, true}},
      // month1 > month: the window is empty from record month1 on.
      {3, 2, {1, 2, 4, 8}, {}, {1, 2, 0.0, 0.0, u}, {true, true, false, false}},
      // A window whose records are all flagged gives 0.0 whatever their values.
      {1, 2, {5, 6, 7}, {0, 1, 1}, {5, 5, 0.0, u, u}, {true, true, false}},
      // A flagged record stays out of the sum as well as the count: 6.0 flagged beside 2.0 gives
      // 2.0, not (6.0 + 2.0) / 1; alone in its window it gives 0.0.
      {1, 2, {6, 2}, {1, 0}, {0.0, 2.0, u, u, u}, {false, true}},
      // A flagged record before month1 keeps its own value, and later windows skip it.
      {2, 3, {9, 3, 5, 7}, {1, 0, 0, 0}, {9, 0.0, 3, (3.0 + 5.0) / 2.0, u},
       {true, false, true, true}},
      // A subject without records: nothing is written.
      {1, 3, {}, {}, {u, u, u, u, u}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("month1=" + std::to_string(c.month1) + " month=" + std::to_string(c.month));
    Study s(1, 5, 1);
    s.subject(1, c.values, c.flags);
    cal_abmon_ave(s.v, c.month1, c.month, s.zp, s.zs, s.v.j_main);
    EXPECT_EQ(s.summary(1), c.expect);
    std::vector<bool> exposure;
    for (int j = 1; j <= s.v.j_main(1); ++j)
      exposure.push_back(window_holds_exposure(c.month1, c.month, j,
                                               [&](int m) { return s.v.missing(1, m) != 0; }));
    EXPECT_EQ(exposure, c.exposure);
  }
}

TEST(WindowAverage, EveryExposureAndSubjectUsesItsOwnRecordsAndCount) {
  Study s(3, 4, 2);
  s.subject(1, {1, 2, 3, 4}, {0, 0, 1, 0});
  s.subject(1, {10, 20, 30, 40}, {0, 0, 1, 0}, 2);
  s.subject(2, {}, {});
  s.subject(3, {5, 7}, {0, 0});
  s.subject(3, {50, 70}, {0, 0}, 2);
  // jlim may differ from j_main (the calibration passes the counts before the filter).
  Array<int, 1> jlim{"jlim"};
  jlim.allocate(3);
  jlim(1) = 4;
  jlim(2) = 0;
  jlim(3) = 1;
  cal_abmon_ave(s.v, 1, 2, s.zp, s.zs, jlim);
  const double u = kUntouched;
  EXPECT_EQ(s.summary(1, 1), (std::vector<double>{1, 1.5, 2, 4}));
  EXPECT_EQ(s.summary(1, 2), (std::vector<double>{10, 15, 20, 40}));
  EXPECT_EQ(s.summary(2, 1), (std::vector<double>{u, u, u, u}));
  EXPECT_EQ(s.summary(3, 1), (std::vector<double>{5, u, u, u}));
  EXPECT_EQ(s.summary(3, 2), (std::vector<double>{50, u, u, u}));
}

TEST(WindowAverage, NothingIsWrittenWithoutSubjectsOrExposures) {
  Study none(0, 3, 1);
  cal_abmon_ave(none.v, 1, 3, none.zp, none.zs, none.v.j_main);
  Study noexp(2, 3, 1);
  noexp.subject(1, {1, 2});
  noexp.subject(2, {3});
  noexp.v.nex = 0;
  cal_abmon_ave(noexp.v, 1, 3, noexp.zp, noexp.zs, noexp.v.j_main);
  cal_cum_ave(noexp.v, noexp.zp, noexp.zs);
  cal_cum_tot(noexp.v, noexp.zp, noexp.zs);
  for (int i = 1; i <= 2; ++i)
    EXPECT_EQ(noexp.summary(i), (std::vector<double>{kUntouched, kUntouched, kUntouched}));
}

TEST(WindowAverage, RefusesAWindowEndingAfterTheCurrentRecordAndAnAliasedOutput) {
  Study s(1, 3, 1);
  s.subject(1, {1, 2, 3});
  EXPECT_THROW(cal_abmon_ave(s.v, 0, 3, s.zp, s.zs, s.v.j_main), RunError);
  EXPECT_THROW(cal_abmon_ave(s.v, 1, 3, s.zp, s.zp, s.v.j_main), RunError);
  EXPECT_THROW(cal_cum_ave(s.v, s.zp, s.zp), RunError);
  // Two arrays that read one storage are one array.
  RecordArray<double, 3> alias("alias");
  alias.share(s.zp);
  EXPECT_THROW(cal_cum_ave(s.v, s.zp, alias), RunError);
}

TEST(WindowAverage, OverflowingSumIsAnError) {
  Study s(1, 2, 1);
  s.subject(1, {1e308, 1e308});
  EXPECT_THROW(cal_abmon_ave(s.v, 1, 2, s.zp, s.zs, s.v.j_main), RunError);
  EXPECT_THROW(cal_cum_tot(s.v, s.zp, s.zs), RunError);
}

TEST(CumulativeSummaries, AverageAndTotal) {
  Study s(1, 4, 1);
  s.subject(1, {2, 4, 9});
  cal_cum_ave(s.v, s.zp, s.zs);
  EXPECT_EQ(s.summary(1), (std::vector<double>{2, 3, 5, kUntouched}));
  s.zs.fill(kUntouched);
  cal_cum_tot(s.v, s.zp, s.zs);
  EXPECT_EQ(s.summary(1), (std::vector<double>{2, 6, 15, kUntouched}));
}

// The running sums must give the very bits of a fresh sum per record in record order.
TEST(CumulativeSummaries, BitIdenticalToAFreshSumPerRecord) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> val(-1e3, 1e3);
  std::uniform_int_distribution<int> len(0, 40);
  const int n = 30, slots = 40, nex = 2;
  Study ave(n, slots, nex), tot(n, slots, nex);
  for (int i = 1; i <= n; ++i) {
    const int r = len(rng);
    ave.v.j_main(i) = tot.v.j_main(i) = r;
    for (int k = 1; k <= nex; ++k)
      for (int j = 1; j <= r; ++j) ave.zp(i, j, k) = tot.zp(i, j, k) = val(rng);
  }
  cal_cum_ave(ave.v, ave.zp, ave.zs);
  cal_cum_tot(tot.v, tot.zp, tot.zs);
  for (int k = 1; k <= nex; ++k)
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= ave.v.j_main(i); ++j) {
        double s = 0.0;
        for (int m = 1; m <= j; ++m) s += ave.zp(i, m, k);
        ASSERT_EQ(tot.zs(i, j, k), s);
        ASSERT_EQ(ave.zs(i, j, k), s / j);
      }
}

// The mean over at most twelve records ending at the record: the cumulative average up to record
// 11, then a window that slides by records. Values 1..20 make every window's mean exact.
TEST(TwelveRecordMean, WindowsOfAtMostTwelveRecords) {
  Study s(2, 21, 2);
  s.subject(1, {2, 4, 9});
  std::vector<double> one_to_twenty, down;
  for (int j = 1; j <= 20; ++j) {
    one_to_twenty.push_back(j);
    down.push_back(100 - 2 * j);
  }
  s.subject(2, one_to_twenty);
  s.subject(2, down, {}, 2);
  cal_12mon_ave(s.v, s.zp, s.zs);
  const auto first = s.summary(1);
  EXPECT_EQ(std::vector<double>(first.begin(), first.begin() + 4),
            (std::vector<double>{2, 3, 5, kUntouched}));
  const struct {
    int record;
    double mean;  // of records max(1, record - 11)..record
  } table[] = {{1, 1}, {11, 6}, {12, 6.5}, {13, 7.5}, {14, 8.5}, {20, 14.5}};
  for (const auto& row : table) {
    EXPECT_EQ(s.zs(2, row.record, 1), row.mean) << "record " << row.record;
    EXPECT_EQ(s.zs(2, row.record, 2), 100 - 2 * row.mean) << "record " << row.record;
  }
  EXPECT_EQ(s.zs(2, 21, 1), kUntouched);
  EXPECT_THROW(cal_12mon_ave(s.v, s.zp, s.zp), RunError);
}

}  // namespace
}  // namespace zek
