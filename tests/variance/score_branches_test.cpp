// The score derivative with its evaluations taken as branches of the first, against the same
// derivative with every evaluation in order, on a score of closed form: the derivative, what each
// evaluation shows and in which order, the coefficients every evaluation is taken at, and what the
// last one leaves, for any number of workers, along unit and scaled directions; with parameters
// that do not come back to their bits when what the step added is subtracted again, and with
// branches that cannot tell; the rows one at a time and in lanes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_model/error.hpp"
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

difference_directions scaled() { return test::made_up_directions(kGroups, kL, kE); }

const struct {
  const char* name;
  difference_directions directions;
} kDirections[] = {{"unit directions", unit_directions()}, {"scaled directions", scaled()}};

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

outcome in_order(Array<double, 3> a, const difference_directions& d = unit_directions()) {
  outcome o;
  Array<double, 2> g("g");
  g.allocate(kGroups * kL * kE, kNdm);
  gzekscore_para(
      kGroups, kNdm, a, d,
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

// How the state is moved for the rows after a parameter that does not come back to its bits: not
// at all (the rows are evaluated in order), by a rebase that does, or by one that cannot.
enum class rebasing { none, moves, cannot };

// fails(r): the branch of row r cannot tell (1), throws (2) or tells (0).
// lanes > 1: the rows of a group and exposure up to that many at once.
outcome as_branches(Array<double, 3> a, int workers, int (*fails)(int k, int l, int e) = nullptr,
                    rebasing how = rebasing::moves,
                    std::vector<std::vector<double>>* rebased = nullptr, int lanes = 1,
                    const difference_directions& d = unit_directions()) {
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
    // Only group k, exposure e differ from the state the in-order evaluations left: the row's
    // own parameter, the last that differs (and the intercept, along a scaled direction).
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
    const int fate = fails != nullptr && l_moved != 0 ? fails(k, l_moved, e) : 0;
    if (fate == 1) return false;
    if (fate == 2) throw std::runtime_error("a branch that breaks");
    closed_form(c, f);
    const std::lock_guard<std::mutex> lock(mu);
    branch_at.at(static_cast<std::size_t>((k - 1) * kL * kE + (l_moved - 1) * kE + e)) = now;
    return true;
  };
  std::atomic<int> several{0}, too_many{0};
  if (lanes > 1) {
    br.lanes = lanes;
    br.evaluate_lanes = [&](int w, const std::vector<const Array<double, 3>*>& c, int k, int e,
                            const std::vector<View<double, 1>>& f) {
      if (c.size() != f.size() || c.empty() || static_cast<int>(c.size()) > lanes) ++too_many;
      if (c.size() > 1) ++several;
      bool told = true;
      for (std::size_t q = 0; q < c.size(); ++q) told = br.evaluate(w, *c[q], k, e, f[q]) && told;
      return told;
    };
  }
  br.show = [&](const View<double, 1>& f) { o.shown.push_back(text_of(f)); };
  br.install = [&](const Array<double, 3>& c) { o.left = values_of(c); };
  if (how != rebasing::none)
    br.rebase = [&](const Array<double, 3>& c) {
      if (rebased != nullptr) rebased->push_back(values_of(c));
      if (how == rebasing::cannot) return false;
      state = values_of(c);
      o.left = state;
      return true;
    };
  gzekscore_para(
      kGroups, kNdm, a, d,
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
  EXPECT_EQ(too_many.load(), 0);
  if (lanes > 1 && fails == nullptr) {
    EXPECT_GT(several.load(), 0);
  }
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
  for (const auto& dir : kDirections) {
    const outcome want = in_order(coefficients(), dir.directions);
    ASSERT_EQ(want.shown.size(), 1u + kGroups * kL * kE);
    for (const int workers : {1, 2, 3, 8})
      for (const int lanes : {1, 2, 3}) {
        SCOPED_TRACE(std::string(dir.name) + ", workers " + std::to_string(workers) + ", lanes " +
                     std::to_string(lanes));
        expect_same(as_branches(coefficients(), workers, nullptr, rebasing::moves, nullptr, lanes,
                                dir.directions),
                    want);
      }
  }
}

// Along scaled directions a row moves the intercept too: intercepts that do not come back to their
// bits (small beside the intercept's step, which a far centre makes large) start later rows from
// another point, as above, also where the row's own parameter comes back.
TEST(ScoreBranches, FromInterceptsThatDoNotComeBackTheStateMoves) {
  difference_directions d = scaled();
  d.centre(2, 3) = 150.0;
  d.centre(4, 2) = -90.0;
  Array<double, 3> a = coefficients();
  a(2, 1, 1) = 3.0e-7;
  a(4, 1, 2) = -1.0e-7;
  // The rows in order, counting those whose intercept alone does not come back.
  int intercept_alone = 0;
  {
    Array<double, 3> c = a;
    for (int k = 1; k <= kGroups; ++k)
      for (int l = 1; l <= kL; ++l)
        for (int e = 1; e <= kE; ++e) {
          const difference_move m = move_of(d, k, l, e);
          ASSERT_EQ(m.moves_intercept, l > 1);
          const double x = c(k, l, e);
          c(k, l, e) = (c(k, l, e) + m.by) - m.by;
          if (l == 1) continue;
          const double y = c(k, 1, e);
          c(k, 1, e) = (c(k, 1, e) + m.intercept_by) - m.intercept_by;
          if (c(k, l, e) == x && c(k, 1, e) != y) ++intercept_alone;
        }
  }
  ASSERT_GE(intercept_alone, 2);
  const outcome want = in_order(a, d);
  for (const rebasing how : {rebasing::moves, rebasing::none, rebasing::cannot})
    for (const int workers : {1, 4})
      for (const int lanes : {1, 3}) {
        SCOPED_TRACE("rebase " + std::to_string(static_cast<int>(how)) + ", workers " +
                     std::to_string(workers) + ", lanes " + std::to_string(lanes));
        expect_same(as_branches(a, workers, nullptr, how, nullptr, lanes, d), want);
      }
}

TEST(ScoreBranches, FromParametersThatDoNotComeBackTheStateMoves) {
  // 1e-7 + 1e-4 - 1e-4 is not 1e-7: the evaluations after such a parameter's start from another
  // point than `a`. Two of them (rows 6 and 17 of 24), and one in the last row.
  const double da = kScoreDifferenceStep;
  const auto drifting = [&](std::vector<std::array<int, 3>> at) {
    Array<double, 3> a = coefficients();
    for (const auto& [k, l, e] : at) a(k, l, e) = 1.0e-7 * (k + l + e);
    for (int e = 1; e <= kE; ++e)
      for (int l = 1; l <= kL; ++l)
        for (int k = 1; k <= kGroups; ++k) {
          const bool drifts = (a(k, l, e) + da) - da != a(k, l, e);
          EXPECT_EQ(drifts,
                    std::find(at.begin(), at.end(), std::array<int, 3>{k, l, e}) != at.end());
        }
    return a;
  };
  // The coefficients each rebase moves to: `a` with the drifts of the rows before applied.
  const auto with_drifts = [&](Array<double, 3> a, std::vector<std::array<int, 3>> upto) {
    for (const auto& [k, l, e] : upto) a(k, l, e) = (a(k, l, e) + da) - da;
    return values_of(a);
  };
  const struct {
    const char* name;
    std::vector<std::array<int, 3>> drifts;
  } cases[] = {{"two", {{1, 3, 2}, {3, 3, 1}}}, {"the last row", {{kGroups, kL, kE}}}};
  for (const auto& c : cases) {
    const Array<double, 3> a = drifting(c.drifts);
    const outcome want = in_order(a);
    for (const int workers : {1, 4})
      for (const int lanes : {1, 3}) {
        SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers) + ", lanes " +
                     std::to_string(lanes));
        std::vector<std::vector<double>> rebased;
        expect_same(as_branches(a, workers, nullptr, rebasing::moves, &rebased, lanes), want);
        // No rebase after the last row.
        std::vector<std::vector<double>> expected;
        std::vector<std::array<int, 3>> upto;
        for (const auto& d : c.drifts) {
          upto.push_back(d);
          if (d != std::array<int, 3>{kGroups, kL, kE}) expected.push_back(with_drifts(a, upto));
        }
        ASSERT_EQ(rebased.size(), expected.size());
        for (std::size_t q = 0; q < expected.size(); ++q)
          EXPECT_EQ(test::differing_bits(rebased[q].data(), expected[q].data(),
                                         static_cast<std::int64_t>(expected[q].size())),
                    0);
        // Without a rebase, or with one that cannot, the rows after the first drift in order.
        expect_same(as_branches(a, workers, nullptr, rebasing::none, nullptr, lanes), want);
        expect_same(as_branches(a, workers, nullptr, rebasing::cannot, nullptr, lanes), want);
      }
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
    for (const int workers : {1, 3})
      for (const int lanes : {1, 2, 3}) {
        SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers) + ", lanes " +
                     std::to_string(lanes));
        expect_same(as_branches(coefficients(), workers, c.fails, rebasing::moves, nullptr, lanes),
                    want);
      }
}

}  // namespace
}  // namespace zek
