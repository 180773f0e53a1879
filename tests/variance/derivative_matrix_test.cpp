/*
 * Checks three matrix routines that carry derivatives along with their values: product,
 * subtraction and transposition. Each call gives the number of directions after the model object,
 * then the extents and views of its matrices, and every derivative array has the direction as its
 * first index. Products are compared with finite differences and with sums formed by hand, the
 * other two with exact formulas for each element. The model object sets the upper limit on
 * directions, noted as g_pmax where it is made. The last test covers the refusals: too many
 * directions, extents that disagree and a derivative array that is too small.
 */
#include "variance/derivative_matrix.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "tests/variance/variance_support.hpp"

namespace zek {
namespace {

using test::counts_only;
using test::exit_as_program;
using test::uniform;

// A(t) = A0 + sum_d t_d A_d and B(t) likewise: the product's derivative along direction d is
// A_d B0 + A0 B_d. Compared with central differences of the product itself.
TEST(GMatrixProd, DerivativeMatchesFiniteDifferencesOfTheProduct) {
  std::mt19937_64 rng(7);
  const variable v = counts_only(2, 1);  // g_pmax = 8
  // Five directions are used in arrays that hold eight, so the number in use and the extent of the
  // first index differ.
  const int p = 5, nar = 3, nac = 4, nbc = 2;
  Array<double, 2> a("a"), b("b"), c("c"), ap("ap"), bp("bp"), cp("cp"), cm("cm");
  Array<double, 3> ga("ga"), gb("gb"), gc("gc"), gz("gz");
  a.allocate(nar, nac);
  b.allocate(nac, nbc);
  c.allocate(nar, nbc);
  ap.allocate(nar, nac);
  bp.allocate(nac, nbc);
  cp.allocate(nar, nbc);
  cm.allocate(nar, nbc);
  ga.allocate(8, nar, nac);
  gb.allocate(8, nac, nbc);
  gc.allocate(8, nar, nbc);
  gz.allocate(8, nac, nbc);
  for (int j = 1; j <= nac; ++j)
    for (int i = 1; i <= nar; ++i) {
      a(i, j) = uniform(rng, -2, 2);
      for (int d = 1; d <= p; ++d) ga(d, i, j) = uniform(rng, -1, 1);
    }
  for (int j = 1; j <= nbc; ++j)
    for (int i = 1; i <= nac; ++i) {
      b(i, j) = uniform(rng, -2, 2);
      for (int d = 1; d <= p; ++d) gb(d, i, j) = uniform(rng, -1, 1);
    }
  g_matrixprod(v, p, nar, nac, a.view(), ga.view(), nac, nbc, b.view(), gb.view(), nar, nbc,
               c.view(), gc.view());
  // The product is bilinear, so its value at +h minus its value at -h is exactly 2h (A_d B0 + A0
  // B_d): the terms in h squared cancel. What remains is rounding, roughly 1e-15 in an entry over
  // 2h = 2e-5, or about 1e-10, which leaves room below the tolerance of 1e-8.
  const double h = 1e-5;
  for (int d = 1; d <= p; ++d) {
    for (int s : {1, -1}) {
      for (int j = 1; j <= nac; ++j)
        for (int i = 1; i <= nar; ++i) ap(i, j) = a(i, j) + s * h * ga(d, i, j);
      for (int j = 1; j <= nbc; ++j)
        for (int i = 1; i <= nac; ++i) bp(i, j) = b(i, j) + s * h * gb(d, i, j);
      // With 0 directions this call forms values only. The gc passed here must come back
      // unchanged, because the comparison below still reads from it the derivatives of the first
      // call.
      g_matrixprod(v, 0, nar, nac, ap.view(), ga.view(), nac, nbc, bp.view(), gz.view(), nar, nbc,
                   (s == 1 ? cp : cm).view(), gc.view());
    }
    for (int j = 1; j <= nbc; ++j)
      for (int i = 1; i <= nar; ++i) {
        const double fd = (cp(i, j) - cm(i, j)) / (2 * h);
        EXPECT_NEAR(gc(d, i, j), fd, 1e-8) << d << " " << i << " " << j;
      }
  }
  // The values are the plain product, summed in ascending inner index.
  for (int j = 1; j <= nbc; ++j)
    for (int i = 1; i <= nar; ++i) {
      double s = 0.0;
      for (int k = 1; k <= nac; ++k) s = s + a(i, k) * b(k, j);
      // Exact equality can be asked for only because both sums add the same terms in the same
      // order; floating-point addition is not associative.
      EXPECT_EQ(c(i, j), s);
    }
}

TEST(GMatrixProd, OuterProductAndEdges) {
  // The limit equals the two directions used below, so the third layer of each derivative array
  // lies beyond both.
  const variable v = counts_only(1, 0);  // g_pmax = 2
  Array<double, 2> col("col"), row("row"), c("c");
  Array<double, 3> gcol("gcol"), grow("grow"), gc("gc");
  col.allocate(2, 1);
  row.allocate(1, 2);
  c.allocate(2, 2);
  gcol.allocate(3, 2, 1);  // one spare direction, which must keep its contents
  grow.allocate(3, 1, 2);
  gc.allocate(3, 2, 2);
  gc.fill(99.0);
  col(1, 1) = 2.0;
  col(2, 1) = -3.0;
  row(1, 1) = 5.0;
  row(1, 2) = 0.5;
  for (int d = 1; d <= 2; ++d) {
    gcol(d, 1, 1) = d;
    gcol(d, 2, 1) = -d;
    grow(d, 1, 1) = 10.0 * d;
    grow(d, 1, 2) = 0.25 * d;
  }
  g_matrixprod(v, 2, 2, 1, col.view(), gcol.view(), 1, 2, row.view(), grow.view(), 2, 2, c.view(),
               gc.view());
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) {
      EXPECT_EQ(c(i, j), col(i, 1) * row(1, j));
      // The product rule with a single inner index. For d = 1, i = 2, j = 1 it gives -3 * 10 + 5 *
      // -1 = -35. These inputs are exact in binary, so no tolerance is needed.
      for (int d = 1; d <= 2; ++d)
        EXPECT_EQ(gc(d, i, j), col(i, 1) * grow(d, 1, j) + row(1, j) * gcol(d, i, 1));
      EXPECT_EQ(gc(3, i, j), 99.0);
    }

  // No direction: values only, no derivative entry touched.
  gc.fill(99.0);
  g_matrixprod(v, 0, 2, 1, col.view(), gcol.view(), 1, 2, row.view(), grow.view(), 2, 2, c.view(),
               gc.view());
  EXPECT_EQ(c(2, 1), -15.0);
  for (int d = 1; d <= 3; ++d) EXPECT_EQ(gc(d, 2, 1), 99.0);

  // An empty inner extent gives zeros, values and derivatives.
  gc.fill(99.0);
  // A nonzero start shows that the zeros expected below are written by the call and not simply
  // left over.
  c.fill(7.0);
  // The inner extent is passed as 0 for both factors, so the two still agree and the call is
  // valid; each entry is then an empty sum.
  g_matrixprod(v, 2, 2, 0, col.view(), gcol.view(), 0, 2, row.view(), grow.view(), 2, 2, c.view(),
               gc.view());
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) {
      EXPECT_EQ(c(i, j), 0.0);
      EXPECT_EQ(gc(1, i, j), 0.0);
      EXPECT_EQ(gc(2, i, j), 0.0);
      EXPECT_EQ(gc(3, i, j), 99.0);
    }
}

TEST(GMatrixSubtractAndTranspose, ConstantMinuendAndCopiedDerivatives) {
  const variable v = counts_only(1, 1);  // g_pmax = 3
  Array<double, 2> a("a"), b("b"), c("c"), t("t");
  Array<double, 3> gb("gb"), gc("gc"), gt("gt");
  a.allocate(3, 1);
  b.allocate(3, 1);
  c.allocate(3, 1);
  t.allocate(1, 3);
  gb.allocate(3, 3, 1);
  gc.allocate(3, 3, 1);
  gt.allocate(3, 1, 3);
  for (int i = 1; i <= 3; ++i) {
    a(i, 1) = 10.0 * i;
    b(i, 1) = i;
    // Row 2 gets zero derivatives so that the sign of a negated zero can be checked; the other
    // rows get distinct nonzero values, such as 1.5 for d = 1, i = 1.
    for (int d = 1; d <= 3; ++d) gb(d, i, 1) = (i == 2) ? 0.0 : d + 0.5 * i;
  }
  // The minuend is passed without a derivative array, so it counts as constant and the derivative
  // of the difference is that of b negated.
  g_matrixsubtract(v, 3, 3, 1, a.view(), b.view(), gb.view(), c.view(), gc.view());
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(c(i, 1), 9.0 * i);
    for (int d = 1; d <= 3; ++d) EXPECT_EQ(gc(d, i, 1), -gb(d, i, 1));
  }
  // The equality above cannot tell -0.0 from 0.0, hence the separate look at the sign bit.
  EXPECT_TRUE(std::signbit(gc(1, 2, 1)));  // a zero derivative changes sign only

  g_matrixtranspose(v, 3, 3, 1, c.view(), gc.view(), t.view(), gt.view());
  for (int j = 1; j <= 3; ++j) {
    EXPECT_EQ(t(1, j), c(j, 1));
    for (int d = 1; d <= 3; ++d) EXPECT_EQ(gt(d, 1, j), gc(d, j, 1));
  }
}

// The guards end the run like every error of the run: message on standard error, exit status 1.
TEST(GMatrixGuards, MessagesAndExitStatusInAChildProcess) {
  const variable v = counts_only(1, 0);  // g_pmax = 2
  Array<double, 2> a("a"), b("b"), c("c");
  Array<double, 3> ga("ga"), gb("gb"), gc("gc");
  a.allocate(2, 2);
  b.allocate(2, 2);
  c.allocate(2, 2);
  // Three directions fit in these arrays while the limit is 2, so the refusals of 3 below come
  // from the limit and not from the storage.
  ga.allocate(3, 2, 2);
  gb.allocate(3, 2, 2);
  gc.allocate(3, 2, 2);
  const auto too_many = "zek_abmon: error: Parameter g_p_ is greater than g_pmax_\n";
  const auto mismatch = "zek_abmon: error: Dimension does not match\n";
  EXPECT_EXIT(exit_as_program([&] {
                g_matrixprod(v, 3, 2, 2, a.view(), ga.view(), 2, 2, b.view(), gb.view(), 2, 2,
                             c.view(), gc.view());
              }),
              testing::ExitedWithCode(1), too_many);
  // The first guard comes first, also when the extents disagree.
  EXPECT_EXIT(exit_as_program([&] {
                g_matrixprod(v, 3, 2, 2, a.view(), ga.view(), 1, 2, b.view(), gb.view(), 2, 2,
                             c.view(), gc.view());
              }),
              testing::ExitedWithCode(1), too_many);
  EXPECT_EXIT(exit_as_program([&] {
                g_matrixsubtract(v, 3, 2, 2, a.view(), b.view(), gb.view(), c.view(), gc.view());
              }),
              testing::ExitedWithCode(1), too_many);
  EXPECT_EXIT(exit_as_program([&] {
                g_matrixtranspose(v, 3, 2, 2, a.view(), ga.view(), c.view(), gc.view());
              }),
              testing::ExitedWithCode(1), too_many);
  // Each set breaks one agreement: the inner extents (2 against 1), then the rows of the result,
  // then its columns. The direction count stays at 2, so the first guard passes.
  for (const auto& ext : {std::array<int, 4>{2, 1, 2, 2}, std::array<int, 4>{2, 2, 1, 2},
                          std::array<int, 4>{2, 2, 2, 1}})
    EXPECT_EXIT(exit_as_program([&] {
                  g_matrixprod(v, 2, 2, ext[0], a.view(), ga.view(), ext[1], 2, b.view(),
                               gb.view(), ext[2], ext[3], c.view(), gc.view());
                }),
                testing::ExitedWithCode(1), mismatch);

  // g_p_ = g_pmax passes, and nothing was written before a guard stopped a run.
  c.fill(5.0);
  // Called in this process, unlike the death tests, whose writes stay in the child: only so can c
  // be inspected afterwards.
  EXPECT_THROW(g_matrixprod(v, 2, 2, 2, a.view(), ga.view(), 1, 2, b.view(), gb.view(), 2, 2,
                            c.view(), gc.view()),
               RunError);
  EXPECT_EQ(c(1, 1), 5.0);
  EXPECT_NO_THROW(g_matrixprod(v, 2, 2, 2, a.view(), ga.view(), 2, 2, b.view(), gb.view(), 2, 2,
                               c.view(), gc.view()));
  // More directions than a derivative array holds is an error, not a write outside it.
  Array<double, 3> small("small");
  small.allocate(1, 2, 2);
  // Two directions are within the limit and ga holds them; the result array, with room for one, is
  // what fails.
  EXPECT_THROW(g_matrixtranspose(v, 2, 2, 2, a.view(), ga.view(), c.view(), small.view()),
               RunError);
}

}  // namespace
}  // namespace zek
