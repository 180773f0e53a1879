#include "calibration/design_rank.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zek {
namespace {

// A design held by columns: cols[c - 1][i - 1] is x(i, c).
struct design {
  std::vector<std::vector<double>> cols;
  std::int64_t rows() const { return static_cast<std::int64_t>(cols.front().size()); }
  int columns() const { return static_cast<int>(cols.size()); }
  design_values values() const {
    return [this](std::int64_t i, int c) {
      return cols.at(static_cast<std::size_t>(c - 1)).at(static_cast<std::size_t>(i - 1));
    };
  }
};

std::vector<double> normal_column(std::mt19937_64& rng, int n, double mean, double sd) {
  std::normal_distribution<double> z(mean, sd);
  std::vector<double> c(static_cast<std::size_t>(n));
  for (double& x : c) x = z(rng);
  return c;
}

// The columns as read from a file of six significant digits and divided by a unit, as the
// reader gives them.
std::vector<double> as_read(const std::vector<double>& c, double unit) {
  std::vector<double> out;
  for (const double x : c) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", x);
    out.push_back(std::strtod(text, nullptr) / unit);
  }
  return out;
}

TEST(DesignRank, ColumnsThatDoNotVaryAreNamedWithTheirValue) {
  std::mt19937_64 rng(7);
  for (const double value : {0.0, 0.5, 30.0, 1e6, -2.0, 0.05 / 7.0}) {
    SCOPED_TRACE(value);
    design d{{normal_column(rng, 40, 1, 1), std::vector<double>(40, value),
              normal_column(rng, 40, 5, 2)}};
    const design_defect got = test_design(d.rows(), d.columns(), d.values());
    ASSERT_EQ(got.what, design_defect::kind::no_variation);
    EXPECT_EQ(got.column, 2);
    EXPECT_TRUE(got.exact);
    EXPECT_EQ(got.low, value);
  }
  // Variation far below the values' size: 1e6 plus a thousandth.
  std::vector<double> nearly(40, 1e6);
  for (std::size_t i = 0; i < nearly.size(); i += 2) nearly[i] += 1e-3;
  design d{{normal_column(rng, 40, 1, 1), nearly}};
  const design_defect got = test_design(d.rows(), d.columns(), d.values());
  ASSERT_EQ(got.what, design_defect::kind::no_variation);
  EXPECT_EQ(got.column, 2);
  EXPECT_FALSE(got.exact);
  EXPECT_EQ(got.low, 1e6);
  EXPECT_EQ(got.high, 1e6 + 1e-3);
}

// Exact relations, built in the values a file gives once read and scaled, are found, led by their
// first column in design order, with the coefficients that build them.
TEST(DesignRank, RelationsAreFoundWithTheirCoefficients) {
  std::mt19937_64 rng(11);
  const std::vector<double> a = normal_column(rng, 60, 2, 1), b = normal_column(rng, 60, -1, 3),
                            c = normal_column(rng, 60, 10, 4);
  const auto map = [](const std::vector<double>& x, auto f) {
    std::vector<double> out;
    for (std::size_t i = 0; i < x.size(); ++i) out.push_back(f(i));
    return out;
  };
  const struct {
    const char* name;
    design d;
    int column;
    std::vector<design_term> terms;
    double offset;
  } cases[] = {
      {"equal columns", {{as_read(a, 10), b, as_read(a, 10)}}, 1, {{3, 1.0}}, 0.0},
      {"three times a covariate",
       {{map(a, [&](std::size_t i) { return 3.0 * a[i]; }), b, a}},
       1,
       {{3, 3.0}},
       0.0},
      {"proportional up to a constant",
       {{b, map(a, [&](std::size_t i) { return 0.5 * a[i] + 4.0; }), a}},
       2,
       {{3, 0.5}},
       4.0},
      {"a combination of two others",
       {{a, b, map(a, [&](std::size_t i) { return 2.0 * a[i] - b[i] + 5.0; }), c}},
       1,
       {{2, 0.5}, {3, 0.5}},
       -2.5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const design_defect got = test_design(k.d.rows(), k.d.columns(), k.d.values());
    ASSERT_EQ(got.what, design_defect::kind::dependent);
    EXPECT_EQ(got.deficiency, 1);
    EXPECT_EQ(got.column, k.column);
    ASSERT_EQ(got.terms.size(), k.terms.size());
    for (std::size_t t = 0; t < k.terms.size(); ++t) {
      EXPECT_EQ(got.terms[t].column, k.terms[t].column);
      EXPECT_NEAR(got.terms[t].coefficient, k.terms[t].coefficient, 1e-9);
    }
    EXPECT_NEAR(got.offset, k.offset, 1e-8);
    // The relation holds on every row: a second check of what it says.
    for (std::int64_t i = 1; i <= k.d.rows(); ++i) {
      double rhs = got.offset;
      for (const design_term& t : got.terms) rhs += t.coefficient * k.d.values()(i, t.column);
      EXPECT_NEAR(k.d.values()(i, got.column), rhs, 1e-9 * (1.0 + std::fabs(rhs)));
    }
  }
}

// Collinear is not singular: columns correlated 0.999 or 0.99999, whatever their units, and
// columns of large mean and small spread are regular, in designs of a few rows or many (the
// factorisation takes them in blocks).
TEST(DesignRank, CollinearDesignsAreRegular) {
  std::mt19937_64 rng(3);
  for (const int n : {5, 64, 65, 3000})
    for (const double rho : {0.999, 0.99999})
      for (const double unit : {1.0, 1e-8, 1e8}) {
        SCOPED_TRACE(std::to_string(n) + " rows, correlation " + std::to_string(rho) + ", unit " +
                     std::to_string(unit));
        const std::vector<double> a = normal_column(rng, n, 0, 1), e = normal_column(rng, n, 0, 1);
        std::vector<double> b(a.size());
        // Built, not sampled: the sample correlation equals rho up to the sampling of e alone.
        for (std::size_t i = 0; i < a.size(); ++i)
          b[i] = (rho * a[i] + std::sqrt(1 - rho * rho) * e[i]) * unit + 1e6 * unit;
        design d{{a, b, normal_column(rng, n, 50, 10)}};
        EXPECT_FALSE(test_design(d.rows(), d.columns(), d.values()));
      }
}

// The tolerance from both sides, on designs whose relative spread and singular values are known in
// closed form. Over eight rows, a = (1, -1, ...) and w = (1, 1, -1, -1, ...) are centred and
// orthogonal: the column 1 + s w has the relative spread s / sqrt(1 + s^2); the columns a and
// a + d w meet at the angle atan(d), and their singular values, centred and scaled to unit length,
// are in the ratio tan(atan(d) / 2).
TEST(DesignRank, EachToleranceFromBothSides) {
  const std::vector<double> a = {1, -1, 1, -1, 1, -1, 1, -1}, w = {1, 1, -1, -1, 1, 1, -1, -1};
  const auto plus = [&](double base, const std::vector<double>& x, double k,
                        const std::vector<double>& y) {
    std::vector<double> out;
    for (std::size_t i = 0; i < x.size(); ++i) out.push_back(base * x[i] + k * y[i]);
    return out;
  };
  const std::vector<double> ones(8, 1.0);
  // d for a ratio r of the singular values: tan(2 atan(r)).
  const auto separation = [](double r) { return std::tan(2.0 * std::atan(r)); };
  const struct {
    const char* name;
    design d;
    design_defect::kind what;
  } cases[] = {
      {"relative spread 5e-9", {{a, plus(1.0, ones, 5e-9, w)}}, design_defect::kind::no_variation},
      {"relative spread 5e-8", {{a, plus(1.0, ones, 5e-8, w)}}, design_defect::kind::no_variation},
      {"relative spread 2e-7", {{a, plus(1.0, ones, 2e-7, w)}}, design_defect::kind::none},
      {"singular values in the ratio 5e-8",
       {{a, plus(1.0, a, separation(5e-8), w)}},
       design_defect::kind::dependent},
      {"singular values in the ratio 2.8e-7",
       {{a, plus(1.0, a, separation(2.8e-7), w)}},
       design_defect::kind::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const design_defect got = test_design(c.d.rows(), c.d.columns(), c.d.values());
    EXPECT_EQ(got.what, c.what);
    if (c.what == design_defect::kind::no_variation) {
      EXPECT_EQ(got.column, 2);
    }
  }
}

// Closed forms of the rows without which a design is singular: a column constant but for one
// row; n = q + 1 rows, each of leverage 1; a row alone off the line that two columns keep.
TEST(DesignRank, RowsWithoutWhichTheDesignIsSingular) {
  std::mt19937_64 rng(5);
  std::vector<double> constant_but_one(30, 2.0);
  constant_but_one[17] = 3.0;
  const std::vector<double> a = normal_column(rng, 30, 0, 1);
  std::vector<double> off_line(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) off_line[i] = 3.0 * a[i];
  off_line[22] += 1.0;
  {
    design d{{normal_column(rng, 30, 0, 1), constant_but_one}};
    ASSERT_FALSE(test_design(d.rows(), d.columns(), d.values()));
    const row_defect got = first_row_without_which_singular(d.rows(), d.columns(), d.values());
    EXPECT_EQ(got.row, 18);
    ASSERT_EQ(got.defect.what, design_defect::kind::no_variation);
    EXPECT_EQ(got.defect.column, 2);
    EXPECT_EQ(got.defect.low, 2.0);
  }
  {
    design d{{off_line, normal_column(rng, 30, 0, 1), a}};
    const row_defect got = first_row_without_which_singular(d.rows(), d.columns(), d.values());
    EXPECT_EQ(got.row, 23);
    ASSERT_EQ(got.defect.what, design_defect::kind::dependent);
    EXPECT_EQ(got.defect.column, 1);
  }
  {
    design d{
        {normal_column(rng, 4, 0, 1), normal_column(rng, 4, 0, 1), normal_column(rng, 4, 0, 1)}};
    EXPECT_EQ(first_row_without_which_singular(d.rows(), d.columns(), d.values()).row, 1);
  }
}

// The leverage screen passes over no row that the test itself would find: on designs with a few
// rows of high leverage planted, the first row found equals that of testing every design without
// one row.
TEST(DesignRank, TheScreenOfRowsAgreesWithTestingEveryRow) {
  std::mt19937_64 rng(9);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    const int n = 8 + trial % 7;
    design d{
        {normal_column(rng, n, 0, 1), normal_column(rng, n, 0, 1), normal_column(rng, n, 0, 1)}};
    // A planted relation that one row breaks, in some trials.
    if (trial % 2 == 0)
      for (int i = 0; i < n; ++i)
        d.cols[2][static_cast<std::size_t>(i)] =
            d.cols[0][static_cast<std::size_t>(i)] + (i == trial % n ? 1.0 : 0.0);
    if (test_design(d.rows(), d.columns(), d.values())) continue;
    std::int64_t expected = 0;
    for (std::int64_t m = 1; m <= d.rows() && expected == 0; ++m) {
      const design_values x = d.values();
      const design_values without = [&](std::int64_t i, int c) { return x(i < m ? i : i + 1, c); };
      if (test_design(d.rows() - 1, d.columns(), without)) expected = m;
    }
    EXPECT_EQ(first_row_without_which_singular(d.rows(), d.columns(), d.values()).row, expected);
  }
}

// Within strata, each with a constant of its own: a column of one value per stratum, exactly or
// to 1e-9 of its spread, does not vary; one that varies by 1e-6 of its spread does, and so does a
// column far from 0 whose variation is small beside its values but not beside its spread (the
// tolerance is relative to the spread over every row). A relation up to a constant per stratum is
// found with its coefficients. The strata cross the test's blocks of rows, and two hold no rows;
// every design here is regular pooled.
TEST(DesignRank, WithinStrataAColumnOfOneValuePerStratumDoesNotVary) {
  std::mt19937_64 rng(13);
  const std::vector<std::int64_t> strata = {0, 3, 300, 1, 97, 0, 40};
  const int n = 441;
  std::vector<double> effect;  // each row's stratum's constant
  for (const std::int64_t rows : strata) {
    const double e = normal_column(rng, 1, 0, 3).front();
    for (std::int64_t i = 0; i < rows; ++i) effect.push_back(e);
  }
  const std::vector<double> a = normal_column(rng, n, 0, 1), b = normal_column(rng, n, 0, 1),
                            z = normal_column(rng, n, 0, 1);
  const auto map = [&](auto f) {
    std::vector<double> out;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) out.push_back(f(i));
    return out;
  };
  const struct {
    const char* name;
    design d;
    design_defect::kind what;
    bool exact;
    std::vector<design_term> terms;
  } cases[] = {
      {"one value per stratum", {{a, effect, b}}, design_defect::kind::no_variation, true, {}},
      {"one value per stratum and a tenth",
       {{a, map([&](std::size_t i) { return 0.1 * effect[i] + 7.3; }), b}},
       design_defect::kind::no_variation,
       true,
       {}},
      {"1e-9 of its spread within strata",
       {{a, map([&](std::size_t i) { return effect[i] + 3e-9 * z[i]; }), b}},
       design_defect::kind::no_variation,
       false,
       {}},
      {"1e-6 of its spread within strata",
       {{a, map([&](std::size_t i) { return effect[i] + 3e-6 * z[i]; }), b}},
       design_defect::kind::none,
       false,
       {}},
      {"1e-4 within strata, far from 0",
       {{a, map([&](std::size_t i) { return 1e6 + effect[i] + 1e-4 * z[i]; }), b}},
       design_defect::kind::none,
       false,
       {}},
      {"a combination of two others up to a constant per stratum",
       {{a, b, map([&](std::size_t i) { return 2.0 * a[i] - b[i] + effect[i]; })}},
       design_defect::kind::dependent,
       false,
       {{2, 0.5}, {3, 0.5}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(test_design(k.d.rows(), k.d.columns(), k.d.values()));
    const design_defect got =
        test_design_within_strata(k.d.rows(), k.d.columns(), k.d.values(), strata);
    ASSERT_EQ(got.what, k.what);
    if (!got) continue;
    EXPECT_TRUE(got.within_strata);
    if (got.what == design_defect::kind::no_variation) {
      EXPECT_EQ(got.column, 2);
      EXPECT_EQ(got.exact, k.exact);
      continue;
    }
    EXPECT_EQ(got.column, 1);
    EXPECT_EQ(got.offset, 0.0);
    ASSERT_EQ(got.terms.size(), k.terms.size());
    for (std::size_t t = 0; t < k.terms.size(); ++t) {
      EXPECT_EQ(got.terms[t].column, k.terms[t].column);
      EXPECT_NEAR(got.terms[t].coefficient, k.terms[t].coefficient, 1e-9);
    }
    // What the relation leaves is one value in each stratum: a second check of what it says.
    std::int64_t row = 0;
    for (const std::int64_t rows : strata)
      for (std::int64_t i = 1; i <= rows; ++i) {
        ++row;
        double rest = k.d.values()(row, got.column);
        for (const design_term& t : got.terms) rest -= t.coefficient * k.d.values()(row, t.column);
        EXPECT_NEAR(rest, -0.5 * effect[static_cast<std::size_t>(row - 1)], 1e-9);
      }
  }
}

}  // namespace
}  // namespace zek
