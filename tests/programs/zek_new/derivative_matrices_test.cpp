/*
 * Checks a matrix product and a transpose that carry directional derivatives beside their values,
 * against sums worked out from the formulas that fill the operands. The derivative arrays take the
 * direction as their first index, and the results start at 7 so that an entry left unwritten can
 * be told from a computed one. A small data model supplies the limit on directions, and the second
 * test drives the calls past that limit and through disagreeing extents, expecting a run error
 * each time.
 */
#include "programs/zek_new/derivative_matrices.hpp"

#include <gtest/gtest.h>

#include "tests/cox/cox_support.hpp"

namespace zek {
namespace {

// A data model with nex = 1 and ncov = 1: at most 1 (1 + 1 + 1) = 3 directions.
struct small_model {
  test::cox_data c;
  // The design must come from a static function, since it is needed to construct c before the body
  // of this constructor runs.
  small_model() : c(design(), {{1, {1.0}, {{0.5, 1.0}}, 1.0}}) {}
  static test::test_design design() {
    test::test_design d;
    d.ncovm = 1;
    return d;
  }
};

// Entries with integer values, so that every product and sum is exact.
struct operands {
  Array<double, 2> a{"a"}, b{"b"}, c{"c"}, at{"at"};
  Array<double, 3> g_a{"g_a"}, g_c{"g_c"}, g_at{"g_at"};
  operands() {
    a.allocate(2, 3);
    b.allocate(3, 2);
    c.allocate(2, 2);
    at.allocate(3, 2);
    g_a.allocate(4, 2, 3);  // room for one direction more than the two carried
    g_c.allocate(4, 2, 2);
    g_at.allocate(4, 3, 2);
    for (int i = 1; i <= 2; ++i)
      for (int l = 1; l <= 3; ++l) {
        // The six entries are 3 to 8, all different, so a swapped row and column cannot pass
        // unnoticed.
        a(i, l) = i + 2 * l;
        // The term in k sets the directions apart: entry (1, 1) is 10 in direction 1 and 20 in
        // direction 2.
        for (int k = 1; k <= 4; ++k) g_a(k, i, l) = k * 10 + i - l;
      }
    for (int l = 1; l <= 3; ++l)
      for (int j = 1; j <= 2; ++j) b(l, j) = l - 3 * j;
    g_c.fill(7.0);
    g_at.fill(7.0);
  }
};

TEST(DerivativeMatrices, ProductAndTransposeCarryTheDerivativesOfTheirFirstFactor) {
  small_model m;
  operands o;
  new_::g_matrixprod1(m.c.v, 2, 2, 3, o.a.view(), o.g_a.view(), 3, 2, o.b.view(), 2, 2, o.c.view(),
                      o.g_c.view());
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) {
      double c = 0.0;
      // For i = j = 1 this is 3(-2) + 5(-1) + 7(0) = -11.
      for (int l = 1; l <= 3; ++l) c += (i + 2 * l) * (l - 3 * j);
      EXPECT_EQ(o.c(i, j), c);
      for (int k = 1; k <= 2; ++k) {
        // The second factor has no derivative array and counts as constant, so the product rule
        // leaves one term, the derivative of a times b. In direction 1 at i = j = 1 that is 10(-2)
        // + 9(-1) + 8(0) = -29.
        double g = 0.0;
        for (int l = 1; l <= 3; ++l) g += (k * 10 + i - l) * (l - 3 * j);
        EXPECT_EQ(o.g_c(k, i, j), g);
      }
      EXPECT_EQ(o.g_c(3, i, j), 7.0);  // directions beyond the count keep their contents
    }
  new_::g_matrixtranspose1(m.c.v, 2, 2, 3, o.a.view(), o.g_a.view(), o.at.view(), o.g_at.view());
  for (int i = 1; i <= 2; ++i)
    for (int l = 1; l <= 3; ++l) {
      EXPECT_EQ(o.at(l, i), o.a(i, l));
      for (int k = 1; k <= 2; ++k) EXPECT_EQ(o.g_at(k, l, i), o.g_a(k, i, l));
      EXPECT_EQ(o.g_at(3, l, i), 7.0);
    }
  // No directions: the values alone, no derivative entry touched.
  operands z;
  // Fresh operands are needed because the first product has already overwritten the 7s in o.g_c.
  // The value at (2, 2) must still be 4(-5) + 6(-4) + 8(-3) = -68.
  new_::g_matrixprod1(m.c.v, 0, 2, 3, z.a.view(), z.g_a.view(), 3, 2, z.b.view(), 2, 2, z.c.view(),
                      z.g_c.view());
  EXPECT_EQ(z.c(2, 2), o.c(2, 2));
  EXPECT_EQ(z.g_c(1, 1, 1), 7.0);
}

TEST(DerivativeMatrices, GuardsStopTheRun) {
  small_model m;
  operands o;
  const variable& v = m.c.v;
  // The calls are stored and run later in the loop, and all of them share o by reference.
  const struct {
    const char* name;
    const char* text;
    std::function<void()> call;
  } cases[] = {
      {"product, four directions", "Parameter g_p_ is greater than g_pmax_",
       [&] {
         new_::g_matrixprod1(v, 4, 2, 3, o.a.view(), o.g_a.view(), 3, 2, o.b.view(), 2, 2,
                             o.c.view(), o.g_c.view());
       }},
      {"product, four directions and extents that disagree",
       "Parameter g_p_ is greater than g_pmax_",
       [&] {
         // Both guards apply here, so the expected text fixes their order: the direction count is
         // tested before the extents.
         new_::g_matrixprod1(v, 4, 2, 3, o.a.view(), o.g_a.view(), 2, 2, o.b.view(), 2, 2,
                             o.c.view(), o.g_c.view());
       }},
      {"transpose, four directions", "Parameter g_p_ is greater than g_pmax_",
       [&] { new_::g_matrixtranspose1(v, 4, 2, 3, o.a.view(), o.g_a.view(), o.at.view(), o.g_at.view()); }},
      {"inner extents", "Dimension does not match",
       [&] {
         // Three directions pass the first guard, which leaves the extents to stop the run: a has
         // 3 columns but b is declared with 2 rows.
         new_::g_matrixprod1(v, 3, 2, 3, o.a.view(), o.g_a.view(), 2, 2, o.b.view(), 2, 2,
                             o.c.view(), o.g_c.view());
       }},
      {"rows", "Dimension does not match",
       [&] {
         new_::g_matrixprod1(v, 3, 2, 3, o.a.view(), o.g_a.view(), 3, 2, o.b.view(), 1, 2,
                             o.c.view(), o.g_c.view());
       }},
      {"columns", "Dimension does not match",
       [&] {
         new_::g_matrixprod1(v, 3, 2, 3, o.a.view(), o.g_a.view(), 3, 2, o.b.view(), 2, 1,
                             o.c.view(), o.g_c.view());
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string message = test::run_error_of(k.call);
    // Only the beginning of the message is compared, so further text may follow it.
    EXPECT_EQ(message.rfind(k.text, 0), 0u) << message;
    EXPECT_EQ(o.g_c(1, 1, 1), 7.0);  // nothing written before the stop
  }
  // Three directions are the limit.
  EXPECT_EQ(test::run_error_of([&] {
              new_::g_matrixprod1(v, 3, 2, 3, o.a.view(), o.g_a.view(), 3, 2, o.b.view(), 2, 2,
                                  o.c.view(), o.g_c.view());
            }),
            "");
}

}  // namespace
}  // namespace zek
