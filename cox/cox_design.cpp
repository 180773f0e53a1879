#include "cox/cox_design.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "data_model/reader.hpp"
#include "data_model/writer.hpp"

namespace zek {

namespace {

// The rows of the design: the places of the table that the likelihood's risk-set sums take, in
// place order. Where every failure time counts they are one range, row i at place first + i - 1.
class likelihood_design {
 public:
  explicit likelihood_design(const risk_sets& rs) : rs_(rs), ranges_(rs.likelihood_places()) {
    for (const auto& r : ranges_) {
      before_.push_back(rows_);
      rows_ += std::int64_t{r.last} - r.first + 1;
    }
  }
  std::int64_t rows() const { return rows_; }
  int columns() const { return rs_.dimension(); }
  double value(std::int64_t i, int l) const { return rs_.place_covariate(l, place(i)); }
  // The rows by blocks: the test reads every value several times, and the one range, the usual
  // case, without a search.
  design_blocks values() const {
    return [this](std::int64_t first, int count, double* rows) {
      const int q = columns();
      const bool one_range = ranges_.size() == 1;
      const int before_first = one_range ? ranges_.front().first - 1 : 0;
      for (int r = 0; r < count; ++r) {
        const int p = one_range ? before_first + static_cast<int>(first + r) : place(first + r);
        for (int l = 1; l <= q; ++l)
          rows[static_cast<std::size_t>(r) * static_cast<std::size_t>(q) +
               static_cast<std::size_t>(l - 1)] = rs_.place_covariate(l, p);
      }
    };
  }

 private:
  int place(std::int64_t i) const {
    std::size_t r = 0;
    if (ranges_.size() > 1)
      r = static_cast<std::size_t>(std::upper_bound(before_.begin(), before_.end(), i - 1) -
                                   before_.begin()) -
          1;
    return ranges_[r].first + static_cast<int>(i - 1 - before_[r]);
  }

  const risk_sets& rs_;
  std::vector<risk_sets::place_range> ranges_;
  std::vector<std::int64_t> before_;  // the rows of the ranges before each
  std::int64_t rows_ = 0;
};

// The factor from the Cox input's values of column l to those of the files.
double file_unit(const variable& v, int l) {
  return l <= v.nex ? v.exunit(l) : 1.0;
}

std::string name_of(const variable& v, int l) {
  return trim_right(v.coefficient_name(l));
}

// x to six significant digits, written as the console writes numbers: 3 where rounding made
// it 2.9999999999999996.
std::string readable(double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%.6g", x);
  const double rounded = std::strtod(text, nullptr);
  return format_real(rounded == 0.0 ? 0.0 : rounded);
}

const char* const kOnEveryRecord = " on every record in the risk sets";

std::string no_variation_text(const variable& v, const design_defect& d) {
  const double u = file_unit(v, d.column);
  const std::string head = name_of(v, d.column) + " is ";
  const char* tail = ": the data do not determine its coefficient";
  // Values within the tolerance of each other (a constant computed with rounding) are one value
  // to six digits, or else the range they span.
  const std::string low = readable(std::min(d.low * u, d.high * u)),
                    high = readable(std::max(d.low * u, d.high * u));
  if (low == high) return head + low + kOnEveryRecord + tail;
  return head + "between " + low + " and " + high + kOnEveryRecord + tail;
}

std::string relation_text(const variable& v, const likelihood_design& x, const design_defect& d) {
  // x(column) = sum of coefficient x(term) + offset in the Cox input's values; in the files',
  // X = x unit: X(column) = sum of coefficient unit(column) / unit(term) X(term) + offset
  // unit(column).
  const double u = file_unit(v, d.column);
  double largest = 0.0;
  for (std::int64_t i = 1; i <= x.rows(); ++i)
    largest = std::max(largest, std::fabs(x.value(i, d.column) * u));
  const double offset = d.offset * u;
  // An offset below a millionth of the column's values is rounding: six digits do not show it.
  const bool has_offset = std::fabs(offset) > 1.0e-6 * largest;

  std::string sum;
  for (std::size_t t = 0; t < d.terms.size(); ++t) {
    const design_term& term = d.terms[t];
    const double c = term.coefficient * u / file_unit(v, term.column);
    const std::string size = readable(std::fabs(c));
    sum += t == 0 ? (c < 0.0 ? "-" : "") : (c < 0.0 ? " - " : " + ");
    if (size != "1") sum += size + " × ";
    sum += name_of(v, term.column);
  }
  if (has_offset) sum += (offset < 0.0 ? " - " : " + ") + readable(std::fabs(offset));

  const std::string name = name_of(v, d.column);
  const char* tail = ": the data do not determine their coefficients";
  if (d.terms.size() == 1) {
    const bool equal =
        !has_offset && d.terms[0].coefficient > 0.0 &&
        readable(d.terms[0].coefficient * u / file_unit(v, d.terms[0].column)) == "1";
    return name + (equal ? " equals " : " is ") + sum + kOnEveryRecord + tail;
  }
  std::string others;
  for (std::size_t t = 0; t < d.terms.size(); ++t)
    others +=
        (t == 0 ? "" : (t + 1 == d.terms.size() ? " and " : ", ")) + name_of(v, d.terms[t].column);
  return name + " is a combination of " + others + kOnEveryRecord + " (" + name + " = " + sum +
         ")" + tail;
}

}  // namespace

design_defect test_cox_design(const risk_sets& rs) {
  const likelihood_design x(rs);
  if (x.rows() == 0) return {};
  return test_design(x.rows(), x.columns(), x.values());
}

std::string design_defect_text(const variable& v, const risk_sets& rs, const design_defect& d) {
  if (d.what == design_defect::kind::no_variation) return no_variation_text(v, d);
  return relation_text(v, likelihood_design(rs), d);
}

}  // namespace zek
