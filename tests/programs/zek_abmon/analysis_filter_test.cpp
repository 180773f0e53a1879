#include "programs/zek_abmon/analysis_filter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "data_model/error.hpp"
#include "data_model/exposure_summaries.hpp"
#include "data_model/variable.hpp"
#include "data_model/writer.hpp"
#include "cox/risk_set_places.hpp"
#include "programs/zek_abmon/zek_abmon.hpp"
#include "tests/support.hpp"

namespace zek::abmon {
namespace {

struct Rec {
  double age, bc;
  int period, missing;
  double z1, z2, c1, c2;
};
struct Subj {
  int id;
  std::vector<Rec> recs;
};

// A main study as the reader leaves it (two exposures, two covariates), each subject with room for
// five records.
struct MainStudy {
  test::TempDir dir;
  variable v;
  explicit MainStudy(const std::vector<Subj>& subjects) {
    v.pathname = dir.path();
    v.procid = "f";
    v.nmain = static_cast<int>(subjects.size());
    v.nage_main = 5;
    v.nex = 2;
    v.ncovvm = 2;
    // A window of the record alone: its own flag decides whether it has an exposure.
    v.month = v.month1 = 1;
    const std::int64_t nm = v.nmain, na = v.nage_main;
    for (auto* a :
         {&v.sub_id_main, &v.j_main, &v.pd_main, &v.mis_main, &v.idmain_new, &v.jmain_new})
      a->allocate(nm);
    for (auto* a : {&v.t_main, &v.del_main}) a->allocate(nm);
    const auto room = RecordLayout::uniform(nm, na);
    for (auto* a : {&v.age_main, &v.bc_main}) a->allocate(room);
    for (auto* a : {&v.period, &v.missing}) a->allocate(room);
    for (auto* a : {&v.zs_depmain, &v.covar_main}) a->allocate(room, Dim(1, 2));
    for (int i = 1; i <= v.nmain; ++i) {
      const Subj& s = subjects[static_cast<std::size_t>(i - 1)];
      v.sub_id_main(i) = s.id;
      v.j_main(i) = static_cast<int>(s.recs.size());
      for (int j = 1; j <= v.j_main(i); ++j) {
        const Rec& r = s.recs[static_cast<std::size_t>(j - 1)];
        v.age_main(i, j) = r.age;
        v.bc_main(i, j) = r.bc;
        v.period(i, j) = r.period;
        v.missing(i, j) = r.missing;
        v.zs_depmain(i, j, 1) = r.z1;
        v.zs_depmain(i, j, 2) = r.z2;
        v.covar_main(i, j, 1) = r.c1;
        v.covar_main(i, j, 2) = r.c2;
      }
      const int last = v.j_main(i);
      v.t_main(i) = v.age_main(i, last);
      v.del_main(i) = v.bc_main(i, last);
      v.pd_main(i) = v.period(i, last);
      v.mis_main(i) = v.missing(i, last);
    }
  }
  // Runs copies and filter, returning the console lines.
  std::vector<std::string> filter() {
    std::ostringstream out;
    set_console(&out);
    keep_prefilter_copies(v);
    filter_main_study(v);
    set_console(nullptr);
    return test::lines_of(out.str());
  }
};

TEST(AnalysisFilter, SubjectsAndRecordsByTheRuleCompactedInOrder) {
  MainStudy s({
      // Kept: (0,0) and (1,1) are dropped, the third and fourth records become records 1 and 2.
      {11,
       {{50, 0, 0, 0, 1, 10, 0.1, 1},
        {51, 0, 1, 1, 2, 20, 0.2, 0},
        {52, 0, 1, 0, 3, 30, 0.3, 1},
        {53, 1, 2, 0, 4, 40, 0.4, 0}}},
      // Dropped by its last record's period, although its earlier records lie in the period.
      {12, {{54, 0, 1, 0, 5, 50, 0.5, 1}, {55, 1, 0, 0, 6, 60, 0.6, 1}}},
      // Dropped by its last record's missing flag.
      {13, {{55, 0, 1, 0, 7, 70, 0.7, 0}, {56, 1, 1, 1, 8, 80, 0.8, 0}}},
      // Kept without its flagged middle record.
      {14,
       {{55, 0, 3, 0, 9, 90, 0.9, 1}, {56, 0, 1, 2, 1, 11, 1.1, 0}, {57, 0, 1, 0, 2, 22, 1.2, 1}}},
  });
  RecordArray<int, 2> period_before{"period_before"};
  period_before.copy_from(s.v.period);
  const auto lines = s.filter();
  const variable& v = s.v;
  ASSERT_EQ(v.nmain_new, 2);
  EXPECT_EQ(v.sub_id_main(1), 11);
  EXPECT_EQ(v.sub_id_main(2), 14);
  EXPECT_EQ(v.j_main(1), 2);
  EXPECT_EQ(v.j_main(2), 2);
  const struct {
    int n, m;
    double age, bc, z1, z2, c1, c2;
  } kept[] = {{1, 1, 52, 0, 3, 30, 0.3, 1},
              {1, 2, 53, 1, 4, 40, 0.4, 0},
              {2, 1, 55, 0, 9, 90, 0.9, 1},
              {2, 2, 57, 0, 2, 22, 1.2, 1}};
  for (const auto& k : kept) {
    EXPECT_EQ(v.age_main(k.n, k.m), k.age);
    EXPECT_EQ(v.bc_main(k.n, k.m), k.bc);
    EXPECT_EQ(v.zs_depmain(k.n, k.m, 1), k.z1);
    EXPECT_EQ(v.zs_depmain(k.n, k.m, 2), k.z2);
    EXPECT_EQ(v.covar_main(k.n, k.m, 1), k.c1);
    EXPECT_EQ(v.covar_main(k.n, k.m, 2), k.c2);
  }
  EXPECT_EQ(v.t_main(1), 53);
  EXPECT_EQ(v.del_main(1), 1);
  EXPECT_EQ(v.t_main(2), 57);
  EXPECT_EQ(v.del_main(2), 0);
  EXPECT_EQ(v.nmain_newcp, 2);
  EXPECT_EQ(v.mainobscp, 4);
  EXPECT_EQ(lines, (std::vector<std::string>{" nmain_new= 2", " mainobs= 4", " nmain_new= 2 2",
                                             " mainobscp= 4", " # of cases= 1"}));
  // The records kept are read where the copies hold them: no second storage of their values.
  EXPECT_TRUE(v.age_main.mapped() && v.age_main.shares_with(v.agemain_new));
  EXPECT_TRUE(v.covar_main.mapped() && v.covar_main.shares_with(v.covmain_new));
  EXPECT_TRUE(v.zs_depmain.mapped() && v.zs_depmain.shares_with(v.zsdepmain_new));
  // The copies keep every subject as it was; the flags are never compacted.
  EXPECT_EQ(v.jmain_new(2), 2);
  EXPECT_EQ(v.idmain_new(3), 13);
  EXPECT_EQ(v.zsdepmain_new(4, 2, 2), 11);
  EXPECT_EQ(v.agemain_new(2, 2), 55);
  EXPECT_EQ(v.covmain_new(3, 1, 1), 0.7);
  EXPECT_EQ(v.bcmain_new(3, 2), 1);
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 5; ++j) EXPECT_EQ(v.period(i, j), period_before(i, j));
  EXPECT_EQ(v.pd_main(2), 0);
  EXPECT_EQ(v.mis_main(3), 1);
}

// Enough subjects for the threads: ranges of subjects counted and compacted on four threads give
// what one thread gives.
TEST(AnalysisFilter, ThreadsCompactAsOneThreadDoes) {
  std::vector<Subj> subjects;
  for (int i = 1; i <= 40000; ++i) {
    Subj s{i, {}};
    for (int j = 1; j <= 1 + i % 5; ++j) {
      const int period = (i * j) % 7 == 0 ? 0 : 1, missing = (i + j) % 11 == 0 ? 1 : 0;
      s.recs.push_back({40.0 + j, j == 1 + i % 5 ? double(i % 2) : 0.0, period, missing,
                        0.5 * i + j, -1.0 * j, 0.25 * j, double(i % 3)});
    }
    subjects.push_back(s);
  }
  MainStudy one(subjects), four(subjects);
  one.v.nthreads = 1;
  four.v.nthreads = 4;
  EXPECT_EQ(one.filter(), four.filter());
  ASSERT_EQ(one.v.nmain_new, four.v.nmain_new);
  ASSERT_GT(one.v.nmain_new, 20000);
  ASSERT_LT(one.v.nmain_new, 40000);
  for (int n = 1; n <= one.v.nmain_new; ++n) {
    ASSERT_EQ(one.v.sub_id_main(n), four.v.sub_id_main(n)) << n;
    ASSERT_EQ(one.v.j_main(n), four.v.j_main(n)) << n;
    EXPECT_EQ(one.v.t_main(n), four.v.t_main(n)) << n;
    EXPECT_EQ(one.v.del_main(n), four.v.del_main(n)) << n;
    for (int m = 1; m <= one.v.j_main(n); ++m) {
      ASSERT_EQ(one.v.age_main(n, m), four.v.age_main(n, m)) << n << "," << m;
      ASSERT_EQ(one.v.zs_depmain(n, m, 1), four.v.zs_depmain(n, m, 1)) << n << "," << m;
      ASSERT_EQ(one.v.covar_main(n, m, 2), four.v.covar_main(n, m, 2)) << n << "," << m;
    }
  }
  // The last subject is kept, in the last place.
  EXPECT_EQ(four.v.sub_id_main(four.v.nmain_new), 40000);
}

TEST(AnalysisFilter, CasesRoundHalvesAwayFromZero) {
  const struct {
    std::vector<double> events;
    const char* line;
  } cases[] = {{{1.0, 0.0, 1.0}, " # of cases= 2"},
               {{1.0, 0.75, 0.75}, " # of cases= 3"},
               {{0.5, 0.0, 0.0}, " # of cases= 1"},
               {{0.25, 0.0, 0.0}, " # of cases= 0"}};
  for (const auto& c : cases) {
    std::vector<Subj> subjects;
    for (std::size_t i = 0; i < c.events.size(); ++i)
      subjects.push_back({static_cast<int>(i + 1), {{40.0 + i, c.events[i], 1, 0, 1, 1, 0, 0}}});
    MainStudy s(subjects);
    EXPECT_EQ(s.filter().back(), c.line);
  }
}

TEST(AnalysisFilter, SurrogateFileHoldsOneLinePerKeptRecord) {
  MainStudy s({
      {7,
       {{40, 0, 1, 0, 1.5, -2, 0, 0},
        {41, 0, 0, 0, 2.5, -3, 0, 0},
        {42, 1, 1, 0, 0.1, 1e-7, 0, 0}}},
      {8, {{41, 0, 1, 0, 9, 9, 0, 0}, {43, 0, 1, 1, 9, 9, 0, 0}}},
      {9, {{44, 0, 1, 0, 4, 5, 0, 0}}},
  });
  s.filter();
  write_xsurrogate(s.v);
  const auto lines = test::lines_of(s.dir.read("xsurrogate.f.dat"));
  ASSERT_EQ(static_cast<int>(lines.size()), s.v.mainobscp);
  EXPECT_EQ(lines, (std::vector<std::string>{" 7 40 1.5 -2", " 7 42 0.1 1e-07", " 9 44 4 5"}));
}

TEST(AnalysisFilter, NoSubjectInTheAnalysisGivesZeroCountsAndAnEmptyFile) {
  MainStudy s({{1, {{40, 1, 0, 0, 1, 1, 0, 0}}}, {2, {{41, 1, 1, 3, 1, 1, 0, 0}}}});
  EXPECT_EQ(s.filter(), (std::vector<std::string>{" nmain_new= 0", " mainobs= 0", " nmain_new= 0 0",
                                                  " mainobscp= 0", " # of cases= 0"}));
  write_xsurrogate(s.v);
  EXPECT_EQ(s.dir.read("xsurrogate.f.dat"), "");
}

// The window average runs over every record before the filter: a dropped record still enters the
// averages of its subject's later records, and a kept record carries its average unchanged.
TEST(AnalysisFilter, KeptRecordsCarryAveragesTakenBeforeTheFilter) {
  MainStudy s(
      {{5, {{40, 0, 0, 0, 2, 0, 0, 0}, {41, 0, 1, 0, 4, 0, 0, 0}, {42, 1, 1, 0, 9, 0, 0, 0}}}});
  s.v.zs_depmain_po.copy_from(s.v.zs_depmain);
  cal_abmon_ave(s.v, 1, 2, s.v.zs_depmain_po, s.v.zs_depmain, s.v.j_main);
  s.filter();
  ASSERT_EQ(s.v.j_main(1), 2);
  EXPECT_EQ(s.v.zs_depmain(1, 1, 1), 3.0);
  EXPECT_EQ(s.v.zs_depmain(1, 2, 1), 6.5);
  EXPECT_EQ(s.v.zs_depmain_po(1, 1, 1), 2.0);
}

// The places of the risk sets are the kept subjects' spans, and a record that the filter left out
// fills its place: the shipped example flags some records inside its subjects' spans, which the
// fit's records alone would leave empty, and warns of nothing.
TEST(AnalysisFilter, RecordsLeftOutFillTheirPlacesInTheRiskSets) {
  test::TempDir d;
  std::filesystem::copy(ZEK_ABMON_EXAMPLE, d.path(), std::filesystem::copy_options::recursive);
  variable v;
  study_buffers buffers;
  std::ostringstream console;
  set_console(&console);
  set_up(v, buffers, {d.path(), "example"});
  prepare_main_study(v, buffers);
  const auto warnings = test::warnings_of([&] { form_risk_sets(v); });
  set_console(nullptr);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  const Array<int, 1> in_copies = subjects_in_analysis(v);
  for (int n = 1; n <= v.nmain_new; ++n) EXPECT_EQ(v.idmain_new(in_copies(n)), v.sub_id_main(n));
  const risk_set_places all =
      count_risk_set_places(v, v.nmain_new, v.agemain_new, v.jmain_new, &in_copies);
  const risk_set_places kept = count_risk_set_places(v, v.nmain_new);
  EXPECT_EQ(all.empty, 0);
  EXPECT_EQ(kept.places, all.places);
  EXPECT_GT(kept.empty, 0);
}

}  // namespace
}  // namespace zek::abmon
