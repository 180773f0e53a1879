#include "cox/ordering.hpp"

#include <gtest/gtest.h>

#include "data_model/error.hpp"
#include "cox/quicksort.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_cum/profile.hpp"
#include "programs/zek_new/profile.hpp"
#include "programs/zek_timevarying/profile.hpp"
#include "tests/cox/cox_support.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::ConsoleCapture;
using test::cox_data;
using test::test_subject;

// Subjects with exit times 5, 3, 3, 1: the new order is 4, 3, 2, 1, and every array of a subject
// moves with it, the room beyond its record count included.
TEST(SortMainSimple, MovesEverySubjectArrayWithTheKey) {
  test::test_design d;
  d.nex = 2;
  d.ncovm = 1;
  d.ncove = 1;
  std::vector<test_subject> s;
  const double exits[] = {5, 3, 3, 1};
  for (int i = 1; i <= 4; ++i) {
    test_subject t;
    t.id = 10 * i;
    t.age = {exits[i - 1] - 1.0, exits[i - 1]};
    if (i == 3) t.age = {exits[i - 1]};
    for (std::size_t k = 0; k < t.age.size(); ++k)
      t.x.push_back({i + 0.1, i + 0.2, i + 0.3, i + 0.4});
    t.event = i % 2;
    s.push_back(t);
  }
  cox_data c(d, s);
  variable& v = c.v;
  v.zs_depmain(3, 2, 1) = 99.0;  // beyond subject 3's one record: moves along
  for (int i = 1; i <= 4; ++i) {
    v.pd_main(i) = 10 + i;
    v.mis_main(i) = 20 + i;
    v.period(i, 1) = 30 + i;
    v.missing(i, 2) = 40 + i;
    v.zs_depmain_res(i, 1, 2) = 50 + i;
    v.bc_main(i, 1) = 60 + i;  // moves into the storage the ages left
  }
  sort_main_simple(v, 4, v.nage_main, abmon::profile().cox);
  const int order[] = {4, 3, 2, 1};
  for (int p = 1; p <= 4; ++p) {
    const int o = order[p - 1];
    EXPECT_EQ(v.t_main(p), exits[o - 1]);
    EXPECT_EQ(v.sub_id_main(p), 10 * o);
    EXPECT_EQ(v.j_main(p), o == 3 ? 1 : 2);
    EXPECT_EQ(v.del_main(p), o % 2);
    EXPECT_EQ(v.pd_main(p), 10 + o);
    EXPECT_EQ(v.mis_main(p), 20 + o);
    EXPECT_EQ(v.period(p, 1), 30 + o);
    EXPECT_EQ(v.missing(p, 2), 40 + o);
    EXPECT_EQ(v.zs_depmain_res(p, 1, 2), 50 + o);
    EXPECT_EQ(v.bc_main(p, 1), 60 + o);
    EXPECT_EQ(v.age_main(p, 1), o == 3 ? exits[o - 1] : exits[o - 1] - 1.0);
    EXPECT_EQ(v.zs_depmain(p, 1, 2), o + 0.2);
    EXPECT_EQ(v.covar_main(p, 1, 1), o + 0.3);
    EXPECT_EQ(v.covar_main(p, 1, 2), o + 0.4);
  }
  EXPECT_EQ(v.zs_depmain(2, 2, 1), 99.0);

  // Ascending distinct exit times: nothing moves; nmax 0 or 1 changes nothing.
  v.t_main(2) = 2.5;
  const auto before = v.sub_id_main;
  sort_main_simple(v, 4, v.nage_main, abmon::profile().cox);
  for (int p = 1; p <= 4; ++p) EXPECT_EQ(v.sub_id_main(p), before(p));
  v.t_main(1) = 9.0;
  sort_main_simple(v, 1, v.nage_main, abmon::profile().cox);
  sort_main_simple(v, 0, v.nage_main, abmon::profile().cox);
  EXPECT_EQ(v.t_main(1), 9.0);
  EXPECT_EQ(v.sub_id_main(1), 40);

  EXPECT_THROW(sort_main_simple(v, 4, v.nage_main - 1, abmon::profile().cox), RunError);
}

// Enough records for the threads: each subject's records copied to its new rooms by ranges of
// subjects give what one thread gives, subjects beyond nmax staying in place.
TEST(SortMainSimple, ThreadsMoveTheRecordsAsOneThreadDoes) {
  test::test_design d;
  d.nex = 1;
  d.ncovm = 1;
  std::vector<test_subject> s;
  const int n = 40000;
  for (int i = 1; i <= n; ++i) {
    test_subject t;
    t.id = i;
    const double exit = 10.0 + (i * 7919 % 1000) / 10.0;
    const int records = 1 + i % 7;
    for (int k = records; k >= 1; --k) {
      t.age.push_back(exit - k + 1);
      t.x.push_back({i + 0.25 * k, -i - 0.5 * k});
    }
    t.event = i % 3 == 0;
    s.push_back(t);
  }
  cox_data one(d, s), four(d, s);
  one.v.nthreads = 1;
  four.v.nthreads = 4;
  const int nmax = n - 5;
  sort_main_simple(one.v, nmax, one.v.nage_main, abmon::profile().cox);
  sort_main_simple(four.v, nmax, four.v.nage_main, abmon::profile().cox);
  for (int p = 1; p <= n; ++p) {
    ASSERT_EQ(one.v.sub_id_main(p), four.v.sub_id_main(p)) << p;
    ASSERT_EQ(one.v.j_main(p), four.v.j_main(p)) << p;
    for (int r = 1; r <= one.v.j_main(p); ++r) {
      ASSERT_EQ(one.v.age_main(p, r), four.v.age_main(p, r)) << p << "," << r;
      ASSERT_EQ(one.v.zs_depmain(p, r, 1), four.v.zs_depmain(p, r, 1)) << p << "," << r;
      ASSERT_EQ(one.v.covar_main(p, r, 1), four.v.covar_main(p, r, 1)) << p << "," << r;
    }
  }
  // The records went with their subjects: each subject's ages end at its exit time.
  for (int p = 1; p <= n; ++p)
    ASSERT_EQ(four.v.age_main(p, four.v.j_main(p)), four.v.t_main(p)) << p;
  EXPECT_EQ(four.v.sub_id_main(n), n);
}

// Validation subjects with exit times 65.5, 65.25, 65.5, 60: the keys move with their exact values
// (65.25 and 65.5 stay apart), the tie of 65.5 comes out as quicksort leaves it, and every
// validation array moves with its subject; covariate column 0 is not touched.
TEST(SortVal, OrdersValidationSubjectsAndTheirRecords) {
  test::test_design d;
  d.ncovm = 1;
  d.ncove = 1;
  d.nval = 4;
  d.nage_val = 2;
  cox_data c(d, {{1, {1.0}, {{0.5, 0.0, 1.0}}, 1.0}});
  variable& v = c.v;
  ASSERT_EQ(v.ncov, 2);
  const double exits[] = {65.5, 65.25, 65.5, 60.0};
  for (int i = 1; i <= 4; ++i) {
    v.t_val(i) = exits[i - 1];
    v.sub_id_val(i) = 100 + i;
    v.j_val(i) = 1 + i % 2;
    for (int k = 1; k <= 2; ++k) {
      v.age_val(i, k) = exits[i - 1] - 2 + k;
      v.dtcalc_val(i, k, 1) = i + 0.1 * k;
      v.ffqcalc_val(i, k, 1) = i + 0.2 * k;
      v.covar_val(i, k, 0) = -1.0;
      v.covar_val(i, k, 1) = i + 0.3 * k;
      v.covar_val(i, k, 2) = i + 0.4 * k;
    }
  }
  Array<double, 1> keys("keys");
  Array<int, 1> ind("ind");
  keys.allocate(4);
  ind.allocate(4);
  for (int i = 1; i <= 4; ++i) keys(i) = exits[i - 1];
  quicksort(4, keys, ind);
  sort_val(v, 4, v.nage_val, abmon::profile().cox);
  for (int p = 1; p <= 4; ++p) {
    const int o = ind(p);
    EXPECT_EQ(v.t_val(p), exits[o - 1]);
    EXPECT_EQ(v.sub_id_val(p), 100 + o);
    EXPECT_EQ(v.j_val(p), 1 + o % 2);
    for (int k = 1; k <= 2; ++k) {
      EXPECT_EQ(v.age_val(p, k), exits[o - 1] - 2 + k);
      EXPECT_EQ(v.dtcalc_val(p, k, 1), o + 0.1 * k);
      EXPECT_EQ(v.ffqcalc_val(p, k, 1), o + 0.2 * k);
      EXPECT_EQ(v.covar_val(p, k, 0), -1.0);
      EXPECT_EQ(v.covar_val(p, k, 1), o + 0.3 * k);
      EXPECT_EQ(v.covar_val(p, k, 2), o + 0.4 * k);
    }
  }
  EXPECT_EQ(v.sub_id_val(1), 104);
  EXPECT_EQ(v.t_val(2), 65.25);
  EXPECT_THROW(sort_val(v, 5, v.nage_val, abmon::profile().cox),
               RunError);  // only four validation subjects
}

// Exit times 60, 61, 61, 62 with events 1, 0, 1, 0.
TEST(SortMain, TieGroupsFailureTimesAndConsoleLines) {
  std::vector<test_subject> s;
  const double exits[] = {60, 61, 61, 62};
  const double events[] = {1, 0, 1, 0};
  for (int i = 0; i < 4; ++i) s.push_back({i + 1, {exits[i]}, {{0.5}}, events[i]});
  test::test_design d;
  d.nageobs = 4;
  cox_data c(d, s);
  variable& v = c.v;
  v.tf(4) = 123.0;  // cleared
  ConsoleCapture out;
  sort_main(v, 4, v.nage_main, abmon::profile().cox);
  EXPECT_EQ(v.ndist, 3);
  EXPECT_EQ((std::vector<int>{v.ilow(1), v.iup(1), v.ilow(2), v.iup(2), v.ilow(3), v.iup(3)}),
            (std::vector<int>{1, 1, 2, 3, 4, 4}));
  EXPECT_EQ(v.evcnt(1), 1.0);
  EXPECT_EQ(v.evcnt(2), 1.0);
  EXPECT_EQ(v.evcnt(3), 0.0);
  EXPECT_EQ(v.nfa, 2);
  EXPECT_EQ(v.tf(1), 60.0);
  EXPECT_EQ(v.tf(2), 61.0);
  EXPECT_EQ(v.tf(3), 0.0);
  EXPECT_EQ(v.tf(4), 0.0);
  EXPECT_EQ(out.text(), " # of unique failure time = 2\n The unique failure times are 60 61\n");
}

TEST(SortMain, EdgeCasesOfTieGroups) {
  ConsoleCapture out;
  // One subject; all with one exit time and two events; exit times that differ after the decimal
  // point; no events at all.
  {
    cox_data c({}, {{1, {65.0}, {{1.0}}, 1.0}});
    sort_main(c.v, 1, c.v.nage_main, abmon::profile().cox);
    EXPECT_EQ(c.v.ndist, 1);
    EXPECT_EQ(c.v.ilow(1), 1);
    EXPECT_EQ(c.v.iup(1), 1);
    EXPECT_EQ(c.v.evcnt(1), 1.0);
  }
  {
    cox_data c({},
               {{1, {65.0}, {{1.0}}, 1.0}, {2, {65.0}, {{1.0}}, 1.0}, {3, {65.0}, {{1.0}}, 0.0}});
    sort_main(c.v, 3, c.v.nage_main, abmon::profile().cox);
    EXPECT_EQ(c.v.ndist, 1);
    EXPECT_EQ(c.v.iup(1), 3);
    EXPECT_EQ(c.v.evcnt(1), 2.0);
    EXPECT_EQ(c.v.nfa, 1);
  }
  {
    cox_data c({}, {{1, {65.0}, {{1.0}}, 1.0}, {2, {65.0000001}, {{1.0}}, 1.0}});
    sort_main(c.v, 2, c.v.nage_main, abmon::profile().cox);
    EXPECT_EQ(c.v.ndist, 2);
    EXPECT_EQ(c.v.tf(2), 65.0000001);
  }
  {
    cox_data c({}, {{1, {65.25}, {{1.0}}, 0.0}, {2, {65.5}, {{1.0}}, 0.0}});
    out.clear();
    sort_main(c.v, 2, c.v.nage_main, abmon::profile().cox);
    EXPECT_EQ(c.v.nfa, 0);
    EXPECT_EQ(out.text(), " # of unique failure time = 0\n The unique failure times are\n");
  }
}

TEST(SortMain, RunErrors) {
  ConsoleCapture out;
  std::vector<test_subject> s;
  for (int i = 1; i <= 3; ++i) s.push_back({i, {60.0 + i}, {{0.0}}, 1.0});
  test::test_design d;
  d.nageobs = 2;
  cox_data c(d, s);
  EXPECT_EQ(test::run_error_of([&] { sort_main(c.v, 3, c.v.nage_main, abmon::profile().cox); }),
            "the main study has 3 distinct failure times, more than nageobs = 2 in the run "
            "parameters");
  EXPECT_EQ(out.text(), "");  // stopped before any line
  EXPECT_THROW(sort_main(c.v, 0, c.v.nage_main, abmon::profile().cox), RunError);
}

// The other programs: sort_main orders first; zek_new lists the times in 6-column fields, ten on
// the first line and sixteen on each further line; zek_timevarying prints only the count.
TEST(SortMain, VariantsOfTheOtherPrograms) {
  std::vector<test_subject> s;
  for (int i = 25; i >= 1; --i) s.push_back({i, {60.0 + i}, {{0.0}}, 1.0});
  cox_data c({}, s);
  ConsoleCapture out;
  sort_main(c.v, 25, c.v.nage_main, new_::profile().cox);
  EXPECT_EQ(c.v.sub_id_main(1), 1);
  EXPECT_EQ(c.v.tf(25), 85.0);
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "# of unique failure time =    25");
  EXPECT_EQ(lines[1],
            "The unique failure times are  61.00 62.00 63.00 64.00 65.00 66.00 67.00 "
            "68.00 69.00 70.00");
  EXPECT_EQ(lines[2].size(), 15u * 6u);

  cox_data few({}, {{1, {61.0}, {{0.0}}, 1.0}, {2, {62.0}, {{0.0}}, 1.0}});
  out.clear();
  sort_main(few.v, 2, few.v.nage_main, new_::profile().cox);
  EXPECT_EQ(out.text(),
            "# of unique failure time =     2\nThe unique failure times are  61.00 62.00\n\n");
  out.clear();
  sort_main(few.v, 2, few.v.nage_main, timevarying::profile().cox);
  EXPECT_EQ(out.text(), " # of unique failure time= 2\n");
}

// The tie group of each failure time (fsub) and the exit time of each tie group (ageobs, with fnum
// cleared), in the programs whose data model has them: subjects in file order with exit times 62,
// 60, 61, 61, 63, 63 and events 0, 1, 0, 1, 1, 1 form the tie groups 60, 61, 62 (no event) and 63.
TEST(SortMain, TieGroupOfEachFailureTimeAndExitTimeOfEachTieGroup) {
  const struct {
    const char* name;
    const program_profile& profile;
    bool has_fsub, has_ageobs;
  } programs[] = {{"zek_timevarying", timevarying::profile(), true, true},
                  {"zek_cum", cum::profile(), true, false},
                  {"zek_abmon", abmon::profile(), false, false}};
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    test::data_model m(test::run_params{.nmain = 6, .nageobs = 6, .mainobs = 6}, p.profile);
    variable& v = m.v;
    const double exits[] = {62, 60, 61, 61, 63, 63};
    const double events[] = {0, 1, 0, 1, 1, 1};
    for (int i = 1; i <= 6; ++i) {
      v.sub_id_main(i) = i;
      v.j_main(i) = 1;
      v.age_main(i, 1) = exits[i - 1];
      v.t_main(i) = exits[i - 1];
      v.del_main(i) = events[i - 1];
    }
    ASSERT_EQ(v.fsub.size(), p.has_fsub ? 12 : 0);
    ASSERT_EQ(v.ageobs.size(), p.has_ageobs ? 6 : 0);
    ASSERT_EQ(v.fnum.size(), p.has_ageobs ? 6 : 0);
    v.fsub.fill(9);
    v.fnum.fill(9);
    {
      ConsoleCapture quiet;
      sort_main_simple(v, 6, v.nage_main, p.profile.cox);
      sort_main(v, 6, v.nage_main, p.profile.cox);
    }
    ASSERT_EQ(v.ndist, 4);
    ASSERT_EQ(v.nfa, 3);
    if (p.has_fsub) {
      const int first[] = {1, 2, 5, 0, 0, 0}, last[] = {1, 3, 6, 0, 0, 0};
      for (int k = 1; k <= 6; ++k) {
        EXPECT_EQ(v.fsub(k, 1), first[k - 1]) << "failure time " << k;
        EXPECT_EQ(v.fsub(k, 2), last[k - 1]) << "failure time " << k;
      }
    }
    if (p.has_ageobs) {
      const double ageobs[] = {60, 61, 62, 63, 0, 0};
      for (int t = 1; t <= 6; ++t) {
        EXPECT_EQ(v.ageobs(t), ageobs[t - 1]) << "tie group " << t;
        EXPECT_EQ(v.fnum(t), 0);
      }
    }
  }
}

}  // namespace
}  // namespace zek
