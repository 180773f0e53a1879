// The score derivative with its evaluations taken as branches of the first, against the same
// derivative with every evaluation in order, on a score of closed form: the derivative, what each
// evaluation shows and in which order, the coefficients every evaluation is taken at, and what the
// last one leaves, for any number of workers; with a parameter that does not come back to its bits
// when the step is subtracted again, and with branches that cannot tell.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/error.hpp"
#include "tests/variance/variance_support.hpp"
#include "variance/score_derivative.hpp"

namespace zek {
namespace {

constexpr int kGroups = 4, kL = 3, kE = 2, kNdm = 3;

std::vector<double> values_of(const Array<double, 3>& a) {
  return std::vector<double>(a.data(), a.data() + a.size());
}

// A score of every coefficient at once, so that any coefficient taken wrong shows.
void closed_form(const Array<double, 3>& a, const View<double, 1>& f) {
  for (int m = 1; m <= kNdm; ++m) {
    double s = 0.0;
    for (int e = 1; e <= kE; ++e)
      for (int l = 1; l <= kL; ++l)
        for (int k = 1; k <= kGroups; ++k) s = s + std::sin(m * a(k, l, e) * (k + 2 * l + 3 * e));
    f(m) = s;
  }
}

Array<double, 3> coefficients() {
  Array<double, 3> a("a");
  a.allocate(kGroups, kL, kE);
  for (int e = 1; e <= kE; ++e)
    for (int l = 1; l <= kL; ++l)
      for (int k = 1; k <= kGroups; ++k) a(k, l, e) = 0.1 * k - 0.07 * l + 0.33 * e;
  return a;
}

struct outcome {
  std::vector<double> g;
  std::vector<std::string> shown;       // each evaluation's result, in the order shown
  std::vector<std::vector<double>> at;  // the coefficients of each evaluation in order
  std::vector<double> left;             // the coefficients of what the last evaluation left
  std::vector<double> a_after;          // `a` when the derivative returns
};

std::string text_of(const View<double, 1>& f) {
  std::string s;
  for (int m = 1; m <= kNdm; ++m) s += std::to_string(std::bit_cast<std::uint64_t>(f(m))) + " ";
  return s;
}

outcome in_order(Array<double, 3> a) {
  outcome o;
  Array<double, 2> g("g");
  g.allocate(kGroups * kL * kE, kNdm);
  gzekscore_para(
      kGroups, kNdm, a,
      [&](const Array<double, 3>& c, const View<double, 1>& f) {
        closed_form(c, f);
        o.shown.push_back(text_of(f));
        o.at.push_back(values_of(c));
        o.left = values_of(c);
      },
      g.view());
  o.g = std::vector<double>(g.data(), g.data() + g.size());
  o.a_after = values_of(a);
  return o;
}

// fails(r): the branch of row r cannot tell (1), throws (2) or tells (0).
outcome as_branches(Array<double, 3> a, int workers, int (*fails)(int k, int l, int e) = nullptr) {
  outcome o;
  Array<double, 2> g("g");
  g.allocate(kGroups * kL * kE, kNdm);
  std::vector<double> state;  // the coefficients of the last in-order evaluation
  std::mutex mu;
  std::vector<std::vector<double>> branch_at(static_cast<std::size_t>(kGroups * kL * kE) + 1);
  std::atomic<int> wrong_worker{0}, moved_elsewhere{0};
  score_branches br;
  br.workers = workers;
  br.evaluate = [&](int w, const Array<double, 3>& c, int k, int e, const View<double, 1>& f) {
    if (w < 0 || w >= workers) ++wrong_worker;
    // Only group k, exposure e differ from the state the in-order evaluations left.
    const std::vector<double> now = values_of(c);
    int l_moved = 0;
    for (int ee = 1; ee <= kE; ++ee)
      for (int l = 1; l <= kL; ++l)
        for (int kk = 1; kk <= kGroups; ++kk) {
          const std::size_t q =
              static_cast<std::size_t>((ee - 1) * kL * kGroups + (l - 1) * kGroups + kk - 1);
          if (std::bit_cast<std::uint64_t>(now[q]) == std::bit_cast<std::uint64_t>(state[q]))
            continue;
          if (kk != k || ee != e) ++moved_elsewhere;
          l_moved = l;
        }
    const int how = fails != nullptr && l_moved != 0 ? fails(k, l_moved, e) : 0;
    if (how == 1) return false;
    if (how == 2) throw std::runtime_error("a branch that breaks");
    closed_form(c, f);
    const std::lock_guard<std::mutex> lock(mu);
    branch_at.at(static_cast<std::size_t>((k - 1) * kL * kE + (l_moved - 1) * kE + e)) = now;
    return true;
  };
  br.show = [&](const View<double, 1>& f) { o.shown.push_back(text_of(f)); };
  br.install = [&](const Array<double, 3>& c) { o.left = values_of(c); };
  gzekscore_para(
      kGroups, kNdm, a,
      [&](const Array<double, 3>& c, const View<double, 1>& f) {
        closed_form(c, f);
        o.shown.push_back(text_of(f));
        state = values_of(c);
        o.left = state;
        o.at.push_back(state);
      },
      br, g.view());
  EXPECT_EQ(wrong_worker.load(), 0);
  EXPECT_EQ(moved_elsewhere.load(), 0);
  // The coefficients of every evaluation in row order: the first, then each row's, from a branch
  // or in order (the last rows, once a branch could not tell).
  const std::size_t rows = branch_at.size() - 1, told = rows - (o.at.size() - 1);
  std::vector<std::vector<double>> at{o.at.front()};
  for (std::size_t r = 1; r <= told; ++r) at.push_back(branch_at[r]);
  for (std::size_t q = 1; q < o.at.size(); ++q) at.push_back(o.at[q]);
  o.at = at;
  o.g = std::vector<double>(g.data(), g.data() + g.size());
  o.a_after = values_of(a);
  return o;
}

void expect_same(const outcome& got, const outcome& want) {
  EXPECT_EQ(
      test::differing_bits(got.g.data(), want.g.data(), static_cast<std::int64_t>(want.g.size())),
      0);
  EXPECT_EQ(got.shown, want.shown);
  ASSERT_EQ(got.at.size(), want.at.size());
  for (std::size_t r = 0; r < want.at.size(); ++r)
    EXPECT_EQ(test::differing_bits(got.at[r].data(), want.at[r].data(),
                                   static_cast<std::int64_t>(want.at[r].size())),
              0)
        << "evaluation " << r;
  EXPECT_EQ(test::differing_bits(got.left.data(), want.left.data(),
                                 static_cast<std::int64_t>(want.left.size())),
            0);
  EXPECT_EQ(test::differing_bits(got.a_after.data(), want.a_after.data(),
                                 static_cast<std::int64_t>(want.a_after.size())),
            0);
}

TEST(ScoreBranches, TheDerivativeOfTheEvaluationsInOrder) {
  const outcome want = in_order(coefficients());
  ASSERT_EQ(want.shown.size(), 1u + kGroups * kL * kE);
  for (const int workers : {1, 2, 3, 8}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    expect_same(as_branches(coefficients(), workers), want);
  }
}

TEST(ScoreBranches, FromAParameterThatDoesNotComeBackInOrder) {
  // 1e-7 + 1e-4 - 1e-4 is not 1e-7: the evaluations after that parameter's start from another
  // point than `a`, which only the evaluations in order reach.
  Array<double, 3> a = coefficients();
  const double da = kScoreDifferenceStep;
  a(2, 3, 1) = 1.0e-7;
  ASSERT_NE((a(2, 3, 1) + da) - da, a(2, 3, 1));
  for (int e = 1; e <= kE; ++e)
    for (int l = 1; l <= kL; ++l)
      for (int k = 1; k <= kGroups; ++k)
        if (k != 2 || l != 3 || e != 1) {
          ASSERT_EQ((a(k, l, e) + da) - da, a(k, l, e));
        }
  const outcome want = in_order(a);
  for (const int workers : {1, 4}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    const outcome got = as_branches(a, workers);
    expect_same(got, want);
  }
}

TEST(ScoreBranches, BranchesThatCannotTellHandOverToTheEvaluationsInOrder) {
  const outcome want = in_order(coefficients());
  const struct {
    const char* name;
    int (*fails)(int, int, int);
  } cases[] = {
      {"one row cannot tell",
       [](int k, int l, int e) { return k == 3 && l == 1 && e == 2 ? 1 : 0; }},
      {"one row throws", [](int k, int l, int e) { return k == 2 && l == 2 && e == 1 ? 2 : 0; }},
      {"every row cannot tell", [](int, int, int) { return 1; }},
      {"the last row throws",
       [](int k, int l, int e) { return k == kGroups && l == kL && e == kE ? 2 : 0; }},
  };
  for (const auto& c : cases)
    for (const int workers : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      expect_same(as_branches(coefficients(), workers, c.fails), want);
    }
}

}  // namespace
}  // namespace zek
