#include "cox/cox_design.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "calibration/written_relation.hpp"
#include "data_model/reader.hpp"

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

std::string name_of(const variable& v, int l) {
  return trim_right(v.coefficient_name(l));
}

const char* const kOnEveryRecord = " on every record in the risk sets";

std::string no_variation_text(const variable& v, const design_defect& d) {
  const double u = column_unit(v, d.column);
  const std::string head = name_of(v, d.column) + " is ";
  const char* tail = ": the data do not determine its coefficient";
  // Values within the tolerance of each other (a constant computed with rounding) are one value
  // to six digits, or else the range they span.
  const std::string low = six_digits(std::min(d.low * u, d.high * u)),
                    high = six_digits(std::max(d.low * u, d.high * u));
  if (low == high) return head + low + kOnEveryRecord + tail;
  return head + "between " + low + " and " + high + kOnEveryRecord + tail;
}

std::string relation_text(const variable& v, const likelihood_design& x, const design_defect& d) {
  const auto name = [&](int l) { return name_of(v, l); };
  const written_relation r = write_relation(v, d, name, [&](int l) {
    double largest = 0.0;
    for (std::int64_t i = 1; i <= x.rows(); ++i)
      largest = std::max(largest, std::fabs(x.value(i, l)));
    return largest * std::fabs(column_unit(v, l));
  });
  const std::string lead = name(d.column);
  const char* tail = ": the data do not determine their coefficients";
  if (d.terms.size() == 1)
    return lead + (r.equal ? " equals " : " is ") + r.sum + kOnEveryRecord + tail;
  std::vector<std::string> others;
  for (const design_term& t : d.terms) others.push_back(name(t.column));
  return lead + " is a combination of " + listed(others) + kOnEveryRecord + " (" + lead + " = " +
         r.sum + ")" + tail;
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
