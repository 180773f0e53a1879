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
  // The rows of each risk set, in row order: one failure time's places each.
  std::vector<std::int64_t> risk_set_rows() const {
    std::vector<std::int64_t> rows;
    for (const auto& r : rs_.likelihood_risk_sets())
      rows.push_back(std::int64_t{r.last} - r.first + 1);
    return rows;
  }
  double value(std::int64_t i, int l) const { return rs_.place_covariate(l, place(i)); }
  // The rows by blocks: the test reads every value several times, each block a copy of the
  // table's places in the ranges it spans (one range, the usual case, without a search).
  design_blocks values() const {
    return [this](std::int64_t first, int count, double* rows) {
      const std::size_t q = static_cast<std::size_t>(columns());
      std::size_t r = range_of(first);
      for (std::int64_t i = first, left = count; left > 0; ++r) {
        const int p = ranges_[r].first + static_cast<int>(i - 1 - before_[r]);
        const int n = static_cast<int>(std::min<std::int64_t>(left, ranges_[r].last - p + 1));
        rs_.copy_place_covariates(p, n, rows);
        rows += static_cast<std::size_t>(n) * q;
        i += n;
        left -= n;
      }
    };
  }

 private:
  // The range of row i.
  std::size_t range_of(std::int64_t i) const {
    if (ranges_.size() == 1) return 0;
    return static_cast<std::size_t>(std::upper_bound(before_.begin(), before_.end(), i - 1) -
                                    before_.begin()) -
           1;
  }
  int place(std::int64_t i) const {
    const std::size_t r = range_of(i);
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
// Every record of a risk set is at its failure time: what is the same within each is a function
// of the age there.
const char* const kPerRiskSet = " plus one value per risk set";
const char* const kFunctionOfAge = "a function of the age at the failure time";

// What to do about coefficient l, whose column does not vary over the records in the risk sets or
// within them: leave the column out of the model, in the files that give it. A covariate's count
// is the run parameter it belongs to: a covariate of the Cox model alone (ncovem, or ncovm where
// the residual method keeps the covariates of both models in the Cox model alone) is in the
// main-study file alone; one of both models stays in the error model counted in ncove; where one
// count serves both models (var.covariates_from_first_column) it leaves both. An exposure is
// calibrated by the error model, which no count leaves it in alone: the run goes without it.
// The files with a line per coefficient are those the run read (the starting values, the bounds).
std::string leave_out_remedy(const variable& v, int l, const cox_variant& var) {
  std::vector<std::string> per_coefficient;
  if (v.xguess.size() > 0) per_coefficient.push_back("xinitial");
  if (v.xlowbd.size() > 0) per_coefficient.insert(per_coefficient.end(), {"xlowbound", "xupbound"});
  const auto its_line = [&](std::vector<std::string> files) {
    files.insert(files.end(), per_coefficient.begin(), per_coefficient.end());
    return files.empty() ? std::string() : "its line from " + listed(files);
  };
  if (l <= v.nex)
    return "check its values, and where they are right, run the analysis without it (an "
           "exposure cannot leave the Cox model alone, for the error model calibrates it): lower "
           "nex in runparams by one and remove " +
           its_line({"exunit", "expnames"}) +
           " and its columns from the main-study and validation files";
  const std::string line = its_line({});
  const std::string name = "remove its name from covnames" + (line.empty() ? "" : ", " + line);
  if (var.covariates_from_first_column)
    return "leave it out of the Cox model, and so of the error model, which takes the same "
           "covariates: " +
           name +
           " and its columns from the main-study and validation files, and lower ncov in "
           "runparams by one";
  const int m = l - v.nex;
  if (v.ncove + m <= v.ncov)
    return "leave it out of the Cox model: " + name +
           ", and count it in ncove instead of ncovm in runparams, with its columns in the "
           "main-study and validation files placed last among the covariates of the error model "
           "alone (it stays in the error model)";
  const char* const count = m <= v.ncovm - v.ncovem ? "ncovm" : "ncovem";
  return "leave it out of the Cox model: " + name +
         " and its column from the main-study file, and lower " + count + " in runparams by one";
}

std::string no_variation_text(const variable& v, const design_defect& d) {
  if (d.within_strata)
    return name_of(v, d.column) + " takes one value within every risk set (" + kFunctionOfAge +
           "): the partial likelihood does not depend on its coefficient";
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
  const std::string where = d.within_strata ? std::string(kPerRiskSet) : kOnEveryRecord;
  if (d.terms.size() == 1) {
    const std::string relation = lead + (r.equal ? " equals " : " is ") + r.sum + where;
    return relation + (d.within_strata ? std::string(" (") + kFunctionOfAge + ")" : "") + tail;
  }
  std::vector<std::string> others;
  for (const design_term& t : d.terms) others.push_back(name(t.column));
  const std::string sum =
      lead + " = " + r.sum + (d.within_strata ? std::string(" + ") + kFunctionOfAge : "");
  return lead + " is a combination of " + listed(others) + where + " (" + sum + ")" + tail;
}

}  // namespace

design_defect test_cox_design(const risk_sets& rs) {
  const likelihood_design x(rs);
  if (x.rows() == 0) return {};
  // A column constant over every record keeps the words of the pooled test; only then is the
  // variation within the risk sets, all the partial likelihood sees, asked for.
  if (design_defect d = test_design(x.rows(), x.columns(), x.values())) return d;
  return test_design_within_strata(x.rows(), x.columns(), x.values(), x.risk_set_rows());
}

std::string design_defect_text(const variable& v, const risk_sets& rs, const design_defect& d,
                               const cox_variant& var) {
  if (d.what == design_defect::kind::no_variation)
    return no_variation_text(v, d) + "; " + leave_out_remedy(v, d.column, var);
  return relation_text(v, likelihood_design(rs), d);
}

}  // namespace zek
