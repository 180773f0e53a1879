// The incremental score against the full evaluation of risk sets built anew from the Cox input
// (about the centre the incremental score keeps), while the exposures of random records (events
// among them) change between evaluations, the coefficients stay or move, and a relative risk
// overflows, or would have before its exposure was set back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cox/incremental_score.hpp"
#include "cox/partial_likelihood.hpp"
#include "programs/zek_abmon/profile.hpp"
#include "programs/zek_new/profile.hpp"
#include "tests/cox/cox_support.hpp"
#include "tests/support.hpp"

namespace zek {
namespace {

using test::cox_data;

using test::same_bits;

std::string overflow_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const cox_overflow& e) {
    return e.what();
  }
  return "no overflow";
}

TEST(IncrementalScore, BitIdenticalToTheFullEvaluationAsExposuresChange) {
  std::mt19937_64 rng(77);
  auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  const struct {
    bool first_column;  // Cox covariates from column 1 (zek_timevarying's layout)
    int nex, ncovm, ncove, ncovem, subjects;
  } designs[] = {{false, 1, 0, 0, 0, 60}, {false, 2, 1, 1, 1, 300}, {true, 1, 1, 1, 0, 120}};
  int compared = 0, partial = 0;
  for (const auto& d : designs) {
    cox_variant var = abmon::profile().cox;
    var.covariates_from_first_column = d.first_column;
    test::test_design td;
    td.nex = d.nex;
    td.ncovm = d.ncovm;
    td.ncove = d.ncove;
    td.ncovem = d.ncovem;
    cox_data c(td, test::random_cohort(rng, d.subjects, d.nex + d.ncovm + d.ncove + d.ncovem));
    c.prepare(var);
    variable& v = c.v;
    const int nmax = cox_subjects(v, var) - 1;  // a leading subset of the subjects
    const int m = cox_dimension(v, var);
    incremental_score is(v, nmax, v.nage_main, var);
    Array<double, 1> beta("beta"), u("u"), want("want");
    for (auto* x : {&beta, &u, &want}) x->allocate(m);
    for (int round = 0; round < 40; ++round) {
      // New coefficients now and then; otherwise a handful of records take new exposures.
      if (round % 10 == 0)
        for (int l = 1; l <= m; ++l) beta(l) = (uniform() - 0.5) * 1.5;
      const int changes = round % 10 == 5 ? 0 : 1 + static_cast<int>(rng() % 12);
      for (int q = 0; q < changes; ++q) {
        const int i = 1 + static_cast<int>(rng() % static_cast<unsigned>(nmax));
        // The exit record (an event's, when the subject has one) every third change.
        const int k = q % 3 == 0 ? v.j_main(i)
                                 : 1 + static_cast<int>(rng() % static_cast<unsigned>(v.j_main(i)));
        const int e = 1 + static_cast<int>(rng() % static_cast<unsigned>(v.nex));
        const double x =
            std::ldexp(std::floor(uniform() * 4096.0) - 2048.0, -10) + uniform() * 1e-3;
        v.zs_common(i, k, e) = x;
        if (is.place(i, k) != 0) is.set_exposure(is.place(i, k), e, x);
        if (is.event(v, i, k) != 0) is.set_event_exposure(is.event(v, i, k), e, x);
      }
      is.score(m, beta.view(), u.view());
      risk_sets(v, nmax, v.nage_main, var, risk_sets::storage::direct, &is.centre())
          .score(m, beta.view(), want.view());
      for (int l = 1; l <= m; ++l) ASSERT_TRUE(same_bits(u(l), want(l))) << "round " << round;
      ++compared;
      if (round % 10 != 0) ++partial;
    }

    // A relative risk that overflows names the record the full evaluation names; once the
    // exposure is back, the evaluations go on with the full one's bits.
    int i = nmax / 2, k = 1;
    while (is.place(i, k) == 0) {
      if (k < v.j_main(i)) {
        ++k;
      } else {
        ASSERT_LT(i, nmax);
        ++i;
        k = 1;
      }
    }
    const double before = v.zs_common(i, k, 1);
    beta(1) = 1.0;
    is.score(m, beta.view(), u.view());
    v.zs_common(i, k, 1) = 1.0e6;
    is.set_exposure(is.place(i, k), 1, 1.0e6);
    const std::string full = overflow_text(
        [&] { risk_sets(v, nmax, v.nage_main, var, risk_sets::storage::packed, &is.centre()).score(m, beta.view(), want.view()); });
    EXPECT_NE(full, "no overflow");
    EXPECT_EQ(overflow_text([&] { is.score(m, beta.view(), u.view()); }), full);
    v.zs_common(i, k, 1) = before;
    is.set_exposure(is.place(i, k), 1, before);
    is.score(m, beta.view(), u.view());
    risk_sets(v, nmax, v.nage_main, var, risk_sets::storage::packed, &is.centre()).score(m, beta.view(), want.view());
    for (int l = 1; l <= m; ++l) EXPECT_TRUE(same_bits(u(l), want(l)));
    // An exposure that would overflow, set back before the evaluation, stops nothing.
    is.set_exposure(is.place(i, k), 1, 1.0e6);
    is.set_exposure(is.place(i, k), 1, before);
    EXPECT_EQ(overflow_text([&] { is.score(m, beta.view(), u.view()); }), "no overflow");
    for (int l = 1; l <= m; ++l) EXPECT_TRUE(same_bits(u(l), want(l)));
  }
  EXPECT_EQ(compared, 3 * 40);
  EXPECT_EQ(partial, 3 * 36);
}

// Branches of one state: random records of subjects in order (events among them, some records
// twice, enough for the walks to advance several times) take new exposures in a branch, whose
// score must be the full evaluation's with the same exposures; the state stays as it was. A branch
// with changes out of order, at other coefficients, or with a relative risk that overflows is not
// told; one made before the state changed stops the run.
TEST(IncrementalScoreBranch, BitsOfTheFullEvaluationWithTheSameChanges) {
  std::mt19937_64 rng(91);
  auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  const struct {
    bool first_column;
    int nex, ncovm, ncove, ncovem, subjects;
  } designs[] = {{false, 1, 0, 0, 0, 6000},
                 {false, 1, 1, 0, 1, 3000},
                 {false, 2, 1, 1, 1, 300},
                 {true, 1, 1, 1, 0, 120}};
  std::vector<int> dimensions;
  for (const auto& d : designs) {
    cox_variant var = abmon::profile().cox;
    var.covariates_from_first_column = d.first_column;
    test::test_design td;
    td.nex = d.nex;
    td.ncovm = d.ncovm;
    td.ncove = d.ncove;
    td.ncovem = d.ncovem;
    cox_data c(td, test::random_cohort(rng, d.subjects, d.nex + d.ncovm + d.ncove + d.ncovem));
    c.prepare(var);
    variable& v = c.v;
    const int nmax = cox_subjects(v, var);
    const int m = cox_dimension(v, var);
    dimensions.push_back(m);
    SCOPED_TRACE("m = " + std::to_string(m) + ", subjects " + std::to_string(d.subjects));
    incremental_score is(v, nmax, v.nage_main, var);
    Array<double, 1> beta("beta"), other("other"), u("u"), want("want"), base("base");
    for (auto* x : {&beta, &other, &u, &want, &base}) x->allocate(m);
    for (int l = 1; l <= m; ++l) beta(l) = (uniform() - 0.5) * 0.8;
    for (int l = 1; l <= m; ++l) other(l) = beta(l) + 0.25;
    is.score(m, beta.view(), base.view());
    incremental_score::branch b(is);

    struct change {
      int i, k, e;
      double x;
    };
    // Records of subjects in ascending order (as a walk hands them over), each record's exposures
    // at most twice in a row, a share `rate` of the subjects.
    const auto changes_in_order = [&](double rate) {
      std::vector<change> ch;
      for (int i = 1; i <= nmax; ++i) {
        if (uniform() >= rate) continue;
        for (int k = 1; k <= v.j_main(i); ++k) {
          if (uniform() < 0.3) continue;
          const int e = 1 + static_cast<int>(rng() % static_cast<unsigned>(v.nex));
          const int times = uniform() < 0.1 ? 2 : 1;
          for (int q = 0; q < times; ++q)
            ch.push_back({i, k, e, std::ldexp(std::floor(uniform() * 4096.0) - 2048.0, -10)});
        }
      }
      return ch;
    };
    // The branch's score with the changes, and the full evaluation's with them in the data model.
    const auto branch_score = [&](const std::vector<change>& ch, Array<double, 1>& at) {
      for (const change& q : ch) {
        if (is.place(q.i, q.k) != 0) b.set_exposure(is.place(q.i, q.k), q.e, q.x);
        if (is.event(v, q.i, q.k) != 0) b.set_event_exposure(is.event(v, q.i, q.k), q.e, q.x);
      }
      return is.score(m, at.view(), b, u.view());
    };
    const auto full_score = [&](const std::vector<change>& ch) {
      std::vector<double> kept;
      for (const change& q : ch) kept.push_back(v.zs_common(q.i, q.k, q.e));
      for (const change& q : ch) v.zs_common(q.i, q.k, q.e) = q.x;
      risk_sets(v, nmax, v.nage_main, var, risk_sets::storage::direct, &is.centre())
          .score(m, beta.view(), want.view());
      for (std::size_t q = ch.size(); q-- > 0;) v.zs_common(ch[q].i, ch[q].k, ch[q].e) = kept[q];
    };
    std::int64_t most = 0;
    for (const double rate : {0.0, 0.02, 0.3, 1.0}) {
      SCOPED_TRACE("rate " + std::to_string(rate));
      const std::vector<change> ch = changes_in_order(rate);
      most = std::max<std::int64_t>(most, static_cast<std::int64_t>(ch.size()));
      ASSERT_TRUE(branch_score(ch, beta));
      full_score(ch);
      for (int l = 1; l <= m; ++l) ASSERT_TRUE(same_bits(u(l), want(l))) << l;
    }
    if (d.subjects >= 3000) {
      EXPECT_GT(most, 4096);  // the walks advanced part way
    }
    // Not told: a time's changes out of order, other coefficients; then an overflow.
    std::vector<change> ch = changes_in_order(0.3);
    std::vector<change> reversed(ch.rbegin(), ch.rend());
    EXPECT_FALSE(branch_score(reversed, beta));
    EXPECT_FALSE(branch_score(ch, other));
    // The state is as it was.
    is.score(m, beta.view(), u.view());
    for (int l = 1; l <= m; ++l) EXPECT_TRUE(same_bits(u(l), base(l)));
    std::vector<change> overflow = ch;
    for (change& q : overflow)
      if (is.place(q.i, q.k) != 0 && q.e == 1) {
        q.x = 1.0e6;
        break;
      }
    beta(1) = 1.0;
    is.score(m, beta.view(), u.view());
    incremental_score::branch fresh(is);
    for (const change& q : overflow)
      if (is.place(q.i, q.k) != 0) fresh.set_exposure(is.place(q.i, q.k), q.e, q.x);
    EXPECT_FALSE(is.score(m, beta.view(), fresh, u.view()));
    // The branch told nothing, and told goes on: the same changes without the overflow.
    for (const change& q : ch)
      if (is.place(q.i, q.k) != 0) fresh.set_exposure(is.place(q.i, q.k), q.e, q.x);
    EXPECT_TRUE(is.score(m, beta.view(), fresh, u.view()));
    // b was made before the state moved to beta(1) = 1.
    EXPECT_THROW(is.score(m, beta.view(), b, u.view()), RunError);
  }
  EXPECT_NE(std::find(dimensions.begin(), dimensions.end(), 3), dimensions.end());
  EXPECT_NE(std::find(dimensions.begin(), dimensions.end(), 1), dimensions.end());
}

TEST(IncrementalScore, NotForProgramsWhereAnExposureDecidesWhoIsAtRisk) {
  std::mt19937_64 rng(5);
  cox_data c({}, test::random_cohort(rng, 20, 1));
  const cox_variant& var = new_::profile().cox;
  c.prepare(var);
  EXPECT_THROW(incremental_score(c.v, cox_subjects(c.v, var), c.v.nage_main, var), RunError);
}

}  // namespace
}  // namespace zek
