#include "calibration/written_relation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/calibration/calib_support.hpp"

namespace zek {
namespace {

using test::model;

// Relations among two exposures (columns 1 and 2) and one covariate (column 3), as the rank test
// gives them in the values stored (the files' divided by the units), written in the files' units.
// The columns' largest values in the files' units are 10, 20 and 3: an offset is written where it
// exceeds a millionth of the largest of the relation's columns.
TEST(WrittenRelation, TheFilesUnitsSixDigitsAndTheOffsetThreshold) {
  const struct {
    const char* name;
    double unit1, unit2;
    int column;
    std::vector<design_term> terms;
    double offset;  // stored
    std::string sum;
    bool equal;
  } cases[] = {
      {"three times the covariate", 1, 1, 1, {{3, 3.0}}, 0.0, "3 × c3", false},
      {"an offset of 1e-4 in the file's unit", 1, 1, 1, {{3, 3.0}}, 1e-4, "3 × c3 + 1e-04", false},
      {"the same in a unit 1e-3: stored 3000 × covariate + 0.1", 1e-3, 1, 1, {{3, 3000.0}}, 0.1,
       "3 × c3 + 1e-04", false},
      {"an offset above a millionth of the largest column, 10", 1, 1, 1, {{3, 3.0}}, 2e-5,
       "3 × c3 + 2e-05", false},
      {"an offset below it, rounding", 1, 1, 1, {{3, 3.0}}, 5e-6, "3 × c3", false},
      {"the threshold takes the largest column of the relation, 20", 1, 1, 1, {{2, 3.0}}, 1.5e-5,
       "3 × c2", false},
      {"negative coefficient and offset", 1, 1, 1, {{3, -2.0}}, -5.0, "-2 × c3 - 5", false},
      {"equal columns, in the files' units", 2, 4, 1, {{2, 2.0}}, 0.0, "c2", true},
      {"equal but for an offset", 1, 1, 1, {{2, 1.0}}, 2.0, "c2 + 2", false},
      {"the negative of a column", 1, 1, 1, {{2, -1.0}}, 0.0, "-c2", false},
      {"a combination, the coefficients to six digits", 1, 1, 1, {{2, 0.5}, {3, -1.0 / 3.0}},
       -2.5, "0.5 × c2 - 0.333333 × c3 - 2.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model m({.nmain = 1, .nval = 1, .nex = 2, .ncovm = 1});
    m.v.exunit(1) = c.unit1;
    m.v.exunit(2) = c.unit2;
    design_defect d;
    d.what = design_defect::kind::dependent;
    d.column = c.column;
    d.terms = c.terms;
    d.offset = c.offset;
    const auto name = [](int col) { return "c" + std::to_string(col); };
    const auto largest = [](int col) { return col == 1 ? 10.0 : col == 2 ? 20.0 : 3.0; };
    const written_relation got = write_relation(m.v, d, name, largest);
    EXPECT_EQ(got.sum, c.sum);
    EXPECT_EQ(got.equal, c.equal);
  }
}

}  // namespace
}  // namespace zek
