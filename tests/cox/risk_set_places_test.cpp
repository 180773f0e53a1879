// The places of the risk sets and the empty ones: a table of small cohorts with the cases that
// decide a place (gaps, ages off the failure times, late entry, exit before a failure time,
// duplicate ages, records out of age order), random cohorts against the count by its definition
// (every subject against every failure time) on one thread and on several, the records that fill
// places apart from the fit's, and the warning.
#include "cox/risk_set_places.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/cox/cox_support.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::cox_data;
using test::test_subject;

// A subject with exposure 0 at every record.
test_subject subject(int id, const std::vector<double>& ages, double event) {
  test_subject s;
  s.id = id;
  s.age = ages;
  s.x.assign(ages.size(), std::vector<double>{0.0});
  s.event = event;
  return s;
}

// The count by its definition: every subject against every failure time.
risk_set_places by_definition(const variable& v, int nmax) {
  risk_set_places p;
  for (int i = 1; i <= nmax; ++i)
    for (int t = 1; t <= v.nfa; ++t) {
      if (!(v.age_main(i, 1) <= v.tf(t) && v.tf(t) <= v.t_main(i))) continue;
      ++p.places;
      bool found = false;
      for (int k = 1; k <= v.j_main(i); ++k) found = found || v.age_main(i, k) == v.tf(t);
      if (found) continue;
      ++p.empty;
      if (p.first_subject == 0) {
        p.first_subject = i;
        p.first_time = v.tf(t);
      }
    }
  return p;
}

void expect_same(const risk_set_places& got, const risk_set_places& want) {
  EXPECT_EQ(got.places, want.places);
  EXPECT_EQ(got.empty, want.empty);
  EXPECT_EQ(got.first_subject, want.first_subject);
  EXPECT_EQ(got.first_time, want.first_time);
}

// Subjects A (id 1: ages 1, 2, 3, event) and B (id 2: ages 1, 2, event) make the failure times 2
// and 3 with their places filled (3 of them); subject C, without an event, varies.
TEST(RiskSetPlaces, WhichPlacesThereAreAndWhichAreEmpty) {
  const struct {
    const char* name;
    std::vector<test_subject> more;
    std::int64_t places, empty;
    int first_id;  // 0: no empty place
    double first_time;
  } cases[] = {
      {"a record at every failure time", {subject(3, {1, 2, 3}, 0)}, 5, 0, 0, 0.0},
      {"a gap at a failure time", {subject(3, {1, 3}, 0)}, 5, 1, 3, 2.0},
      {"ages half a year off the failure times", {subject(3, {1.5, 2.5, 3.5}, 0)}, 5, 2, 3, 2.0},
      {"entry after a failure time", {subject(3, {2.5, 3}, 0)}, 4, 0, 0, 0.0},
      {"entry after a failure time, then off the grid", {subject(3, {2.5, 3.5}, 0)}, 4, 1, 3, 3.0},
      {"exit before the first failure time", {subject(3, {0, 1}, 0)}, 3, 0, 0, 0.0},
      {"two records at one failure time fill one place",
       {subject(3, {1, 2, 2, 3}, 0)},
       5,
       0,
       0,
       0.0},
      // Its first record is at 3 and its exit at 1: never under observation, though its record at
      // 3 is in that risk set. (The study files refuse ages that do not rise within a subject,
      // and two records of one age; the count does not rely on it.)
      {"records out of age order", {subject(3, {3, 1}, 0)}, 3, 0, 0, 0.0},
      // The first empty place in exit order: D (exit 2.5) before C (exit 3.5).
      {"the first subject in exit order",
       {subject(3, {1.5, 3.5}, 0), subject(4, {0.5, 2.5}, 0)},
       6,
       3,
       4,
       2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<test_subject> s = {subject(1, {1, 2, 3}, 1), subject(2, {1, 2}, 1)};
    s.insert(s.end(), c.more.begin(), c.more.end());
    cox_data d({}, s);
    d.prepare();
    const variable& v = d.v;
    ASSERT_EQ(v.nfa, 2);
    const risk_set_places p = count_risk_set_places(v, v.nmain);
    EXPECT_EQ(p.places, c.places);
    EXPECT_EQ(p.empty, c.empty);
    EXPECT_EQ(p.first_subject == 0 ? 0 : v.sub_id_main(p.first_subject), c.first_id);
    EXPECT_EQ(p.first_time, c.first_time);
    expect_same(p, by_definition(v, v.nmain));
  }
}

// Random cohorts with ties, gaps, duplicate ages, half-year ages and late entrants: the count of
// one pass over the records is the count by definition, on one thread and on several.
TEST(RiskSetPlaces, RandomCohortsAsByDefinitionOnAnyThreads) {
  for (const int n : {40, 60000}) {
    SCOPED_TRACE(n);
    std::mt19937_64 rng(static_cast<std::uint64_t>(n));
    cox_data d({}, test::random_cohort(rng, n, 1));
    d.prepare();
    variable& v = d.v;
    const risk_set_places want = by_definition(v, v.nmain);
    ASSERT_GT(want.empty, 0);
    ASSERT_GT(want.places, want.empty);
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      v.nthreads = threads;
      expect_same(count_risk_set_places(v, v.nmain), want);
    }
  }
}

// Records the fit does not use may fill places (zek_abmon's records left out by its analysis
// filter): the places are the fit's subjects' spans, the filling records those given, read through
// the subjects' positions among them.
TEST(RiskSetPlaces, RecordsBesideTheFitsFillPlaces) {
  // The fit's study: A and B as above, C (ages 1, 3). Beside it, C's records with the one at 2 and
  // an unused subject first.
  cox_data d({}, {subject(1, {1, 2, 3}, 1), subject(2, {1, 2}, 1), subject(3, {1, 3}, 0)});
  d.prepare();
  const variable& v = d.v;
  ASSERT_EQ(count_risk_set_places(v, v.nmain).empty, 1);
  cox_data file({}, {subject(9, {7}, 0), subject(1, {1, 2, 3}, 1), subject(2, {1, 2}, 1),
                     subject(3, {1, 2, 3}, 0)});
  Array<int, 1> in_file("subject_in_file");
  in_file.allocate(3);
  for (int i = 1; i <= 3; ++i) in_file(i) = v.sub_id_main(i) + 1;  // ids 1..3 are rows 2..4
  const risk_set_places p =
      count_risk_set_places(v, v.nmain, file.v.age_main, file.v.j_main, &in_file);
  EXPECT_EQ(p.places, 5);
  EXPECT_EQ(p.empty, 0);
}

// One warning line with the count, the share of the places, the share that remains, the first
// subject with its failure time and what to do; none when no place is empty.
TEST(RiskSetPlaces, EmptyPlacesAreOneWarning) {
  cox_data d({}, {subject(1, {1, 2, 3}, 1), subject(2, {1, 2}, 1), subject(3, {1.5, 2.5, 3.5}, 0),
                  subject(4, {1, 2, 3}, 0), subject(5, {1, 2, 3}, 0), subject(6, {1, 2, 3}, 0)});
  d.prepare();
  const variable& v = d.v;
  const auto lines = test::warnings_of(
      [&] { warn_of_empty_risk_set_places(v, count_risk_set_places(v, v.nmain)); });
  EXPECT_EQ(lines, std::vector<std::string>{
                       "warning: 2 of the 11 places in the risk sets (18.2 %) are empty: subjects "
                       "under observation at a failure time (their first record at or before it, "
                       "their exit at or after it) have no record at that age, and a subject "
                       "enters a risk set only through a record whose age equals the failure time "
                       "exactly. These subjects are missing from the risk sets they belong to, and "
                       "the estimates rest on the 81.8 % of places that remain; the first is "
                       "subject 3 at failure time 2. Put every record's age on the grid of the "
                       "failure times (whole years, for example)."});

  cox_data clean({}, {subject(1, {1, 2, 3}, 1), subject(2, {1, 2}, 1)});
  clean.prepare();
  EXPECT_TRUE(test::warnings_of([&] {
                warn_of_empty_risk_set_places(clean.v,
                                              count_risk_set_places(clean.v, clean.v.nmain));
              }).empty());
}

}  // namespace
}  // namespace zek
