#pragma once
// The words of a design's defect (design_rank.hpp) as a user reads them: values in the files'
// units, which hold an exposure's values times its unit in exunit, and numbers to six significant
// digits. The error model's messages and the Cox fits' warnings both write them so.
#include <functional>
#include <string>
#include <vector>

#include "calibration/design_rank.hpp"
#include "data_model/variable.hpp"

namespace zek {

// The unit by which the files' values of column c were divided when read, for a design whose
// first nex columns are the exposures: exunit(c) for an exposure, 1.0 for a covariate.
double column_unit(const variable& v, int c);

// x to six significant digits, written as the writer writes numbers: 3 where rounding made it
// 2.9999999999999996.
std::string six_digits(double x);

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names);

// A relation (d of kind dependent), column = sum of coefficient times term + offset in the values
// the design holds, written in the files' values: `sum` the right side ("3 × b + 2", "-b + c"),
// its columns named by `name`, coefficients of 1 left out. `largest(c)` is the largest magnitude
// of column c's values in the files' unit: an offset below a millionth of the relation's columns
// is rounding and left out. `equal` where the relation reads as its column equal to its one term.
struct written_relation {
  std::string sum;
  bool equal = false;
};
written_relation write_relation(const variable& v, const design_defect& d,
                                const std::function<std::string(int)>& name,
                                const std::function<double(int)>& largest);

}  // namespace zek
