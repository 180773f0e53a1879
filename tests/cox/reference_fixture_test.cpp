/*
 * Loads the reference study once and compares log L, score and information with independently
 * computed values at four coefficient points. Failure times are matched first, exactly, since the
 * risk sets depend on them.
 */
#include "tests/cox/reference_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "cox/partial_likelihood.hpp"
#include "programs/zek_abmon/profile.hpp"

namespace zek {
namespace {

// The tolerance is absolute for targets up to 1 in size and relative beyond: at 1e-10, a target of
// 250 allows 2.5e-8, a target of 0 allows 1e-10. A NaN result fails.
void expect_close(double got, double want, double rel, const std::string& what) {
  EXPECT_LE(std::fabs(got - want), rel * std::max(1.0, std::fabs(want)))
      << what << ": got " << got << ", want " << want;
}

// log L, score and information at fixed coefficients against the independent computation.
TEST(CoxReferenceFixture, LikelihoodScoreAndInformationAtFixedCoefficients) {
  test::fixture_run run;
  const auto ex = test::fixture_expected();
  // A name absent from the expected values makes at() throw, which fails the test instead of
  // comparing against nothing.
  const auto& tf = ex.at("failure_times");
  ASSERT_EQ(run.v.nfa, static_cast<int>(tf.size()));
  for (int t = 1; t <= run.v.nfa; ++t) EXPECT_EQ(run.v.tf(t), tf[static_cast<std::size_t>(t - 1)]);
  const int m = 3;
  for (const std::string point : {"zero", "fixed", "hat", "fitpoint"}) {
    const auto& b = ex.at("beta_" + point);
    ASSERT_EQ(b.size(), 3u);
    Array<double, 1> beta("beta"), u("u");
    beta.allocate(m);
    u.allocate(m);
    for (int l = 1; l <= m; ++l) beta(l) = b[static_cast<std::size_t>(l - 1)];
    Array<double, 2> h("h");
    h.allocate(m, m);
    const risk_sets rs(run.v, run.v.nmain_new, run.v.nage_main, abmon::profile().cox);
    expect_close(rs.log_likelihood(m, beta.view()), ex.at("loglik_" + point)[0], 1e-10,
                 "log L at " + point);
    rs.score(m, beta.view(), u.view());
    rs.information(m, beta.view(), h.view());
    for (int l = 1; l <= m; ++l)
      expect_close(u(l), ex.at("score_" + point)[static_cast<std::size_t>(l - 1)], 1e-10,
                   "score at " + point);
    // The expected matrix is stored by columns: h(2, 3) is compared with entry (3 - 1) * 3 + 2 - 1
    // = 7.
    for (int a = 1; a <= m; ++a)
      for (int c = 1; c <= m; ++c)
        expect_close(h(a, c),
                     ex.at("information_" + point)[static_cast<std::size_t>((c - 1) * m + a - 1)],
                     1e-10, "information at " + point);
  }
}

}  // namespace
}  // namespace zek
