/*
 * Decides whether a group's observations can determine its error model, and words the reason when
 * they cannot. error_model_refusal_of settles small groups by counting and passes the others to
 * test_error_model_design, which runs the rank test on a copy of the rows, with all of them and
 * with single rows left out. A defect becomes text through defect_clause, in the file's units.
 * pooled_error_model_design then applies the same test to all groups together, to tell whether
 * larger groups could help; it keeps its first result, so one object must serve only one unchanged
 * set of gathered observations.
 */
#include "calibration/error_model_design.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "calibration/design_rank.hpp"
#include "calibration/risk_set_groups.hpp"
#include "calibration/written_relation.hpp"
#include "data_model/reader.hpp"

namespace zek {

namespace {

// What a design resting on one record means to a program whose variance refits without it.
constexpr const char* kUnmeasured =
    ", and the error of an estimate resting on one record cannot be measured";

// The column's short name, for a relation written out: "surrogate 1", "covariate 2".
std::string label(const variable& v, int c) {
  return c <= v.nex ? "surrogate " + std::to_string(c) : "covariate " + std::to_string(c - v.nex);
}

// One design's rows: the observations of one group, or of all of them, with their values copied
// side by side (the test reads each several times).
struct design_rows {
  std::vector<std::pair<int, int>> at;  // (group, observation)
  std::vector<double> x;                // row i's q values at (i - 1) q
  int q = 0;
  design_rows(const variable& v, int first, int last) : q(v.nex + v.ncov) {
    // Both group bounds are inclusive. `at` gains one entry for each q values added to x, and
    // size() and value() depend on the two staying in step.
    for (int g = first; g <= last; ++g)
      for (int m = 1; m <= v.count4(g); ++m) {
        at.emplace_back(g, m);
        for (int c = 1; c <= q; ++c) x.push_back(v.xxcom(m, g, c));
      }
  }
  // Rows count from 1: with q = 3, erase(2) removes x[3] to x[5] and the second entry of `at`.
  // Later rows move up by one, so row numbers found earlier no longer apply.
  void erase(std::int64_t row) {
    at.erase(at.begin() + (row - 1));
    x.erase(x.begin() + (row - 1) * q, x.begin() + row * q);
  }
  double value(std::int64_t i, int c) const {
    return x[static_cast<std::size_t>((i - 1) * q + (c - 1))];
  }
  // The returned function holds a pointer to this object, not a copy of the rows. The object must
  // outlive it and stay in place, and an erase would change what it reads.
  design_blocks values() const {
    return [this](std::int64_t first, int count, double* rows) {
      const auto from = x.begin() + (first - 1) * q;
      std::copy(from, from + std::int64_t{count} * q, rows);
    };
  }
  std::int64_t size() const { return static_cast<std::int64_t>(at.size()); }
};

design_rows group_rows(const variable& v, int g) {
  return design_rows(v, g, g);
}
design_rows study_rows(const variable& v) {
  return design_rows(v, 1, v.ngrp);
}

// The largest magnitude of column c over the rows, in the file's unit.
double largest(const variable& v, const design_rows& rows, int c) {
  double top = 0.0;
  for (std::int64_t i = 1; i <= rows.size(); ++i) top = std::max(top, std::fabs(rows.value(i, c)));
  // The unit may be negative, so its magnitude is used; otherwise the result would not be a size.
  return top * std::fabs(column_unit(v, c));
}

// The defect over `rows` as a clause: "<column> is 0.5 on every one of them", where `every` is
// "on every one of them" or "on every other one".
std::string defect_clause(const variable& v, const design_defect& d, const design_rows& rows,
                          const std::string& every) {
  const std::string a = error_model_column_text(v, d.column);
  if (d.what == design_defect::kind::no_variation) {
    if (d.exact) return a + " is " + file_value_text(v, d.column, d.low) + " " + every;
    // The stored values are the file's divided by a positive or negative unit.
    const std::string low = file_value_text(v, d.column, d.low),
                      high = file_value_text(v, d.column, d.high);
    // A negative unit reverses the order: stored values 0.2 to 0.4 with unit -10 are -2 and -4 in
    // the file, so the text must run from `high` to `low` to read upwards.
    const bool ascending = column_unit(v, d.column) > 0.0;
    return a + " varies only from " + (ascending ? low : high) + " to " + (ascending ? high : low) +
           ", within " + six_digits(kDesignRankTolerance) + " of its values, " + every;
  }
  const auto big = [&](int c) { return largest(v, rows, c); };
  const auto full = [&](int c) { return error_model_column_text(v, c); };
  // The relation takes one of three forms: two equal columns, one column as a function of a single
  // other, or a combination of several. The last lists the columns by full name and then repeats
  // the relation with short labels, since full names inside a long sum would be hard to read.
  const written_relation r = write_relation(v, d, full, big);
  if (r.equal) return a + " and " + full(d.terms.front().column) + " are equal " + every;
  if (d.terms.size() == 1) return a + " is " + r.sum + " " + every;
  std::vector<std::string> others;
  for (const design_term& t : d.terms) others.push_back(full(t.column));
  // The relation itself in the columns' short names.
  const auto short_name = [&](int c) { return label(v, c); };
  return a + " is a combination of " + listed(others) + " " + every + " (" + label(v, d.column) +
         " = " + write_relation(v, d, short_name, big).sum + ")";
}

// What the study needs so that the defect does not hold.
std::string needs(const variable& v, const design_defect& d) {
  if (d.what == design_defect::kind::no_variation)
    return "records in which " + error_model_column_text(v, d.column) + " takes other values";
  return "records on which that relation does not hold";
}

// Whether two defects are one: the same kind, in the same columns.
bool same_defect(const design_defect& a, const design_defect& b) {
  // Terms come in design order, so comparing them position by position is enough. Coefficients and
  // offset are left out: the same columns tied by different numbers in the group and in the study
  // still count as one defect.
  if (a.what != b.what || a.column != b.column || a.terms.size() != b.terms.size()) return false;
  for (std::size_t t = 0; t < a.terms.size(); ++t)
    if (a.terms[t].column != b.terms[t].column) return false;
  return true;
}

}  // namespace

std::string file_value_text(const variable& v, int c, double stored) {
  char buf[40];
  // Fifteen significant digits hide the rounding of the division by the unit, so a value written
  // as 0.1 is shown as 0.1. The longest result, with sign, point and exponent, is 22 characters
  // and fits the buffer.
  std::snprintf(buf, sizeof buf, "%.15g",
                c <= v.nex ? validation_file_value(v, c, stored) : stored);
  return buf;
}

std::string error_model_column_text(const variable& v, int c) {
  if (c <= v.nex) {
    const std::string name = trim_right(v.expname(c));
    return "the surrogate of exposure " + std::to_string(c) +
           (name.empty() ? "" : " (" + name + ")");
  }
  const int k = c - v.nex;
  // With ncove = 1, covariate 3 is Cox covariate 2 and takes its name from covname(2). The error
  // model's own covariates give cox below 1 and are shown by number alone, as is an index past the
  // names held.
  const int cox = k - v.ncove;  // the Cox model's covariates follow the error model's own
  std::string name;
  if (cox >= 1 && cox <= v.ncovm && cox <= v.covname.extent()) name = trim_right(v.covname(cox));
  return "covariate " + std::to_string(k) + (name.empty() ? "" : " (" + name + ")");
}

error_model_design test_error_model_design(const variable& v, int g) {
  const int q = v.nex + v.ncov;
  const design_rows rows = group_rows(v, g);
  const design_blocks x = rows.values();
  error_model_design out;
  const design_test t = test_design_and_rows(rows.size(), q, x);
  // A defect of the full design is reported first, because the search for a single decisive row
  // presumes a regular design.
  if (const design_defect& d = t.defect) {
    out.regular = false;
    std::string why = defect_clause(v, d, rows, "on every one of them");
    why += d.what == design_defect::kind::no_variation
               ? ": its error model cannot tell that column's coefficient from the intercept"
               : ": its error model cannot tell their coefficients apart";
    // Only one relation is written out, so the reader is told when removing it would not be
    // enough: three identical columns have rank 1 and fall short by 2.
    if (d.deficiency > 1)
      why += " (and its design falls short of full rank by " + std::to_string(d.deficiency) +
             " in all)";
    out.why = why;
    out.defect = d;
    return out;
  }

  const row_defect& r = t.row;
  if (r.row == 0) return out;
  out.regular = false;
  // The clause must describe the records that remain. For a column with values 0, 0, 0, 1 the
  // decisive row is the fourth, and only without it is the column 0 on every other one.
  design_rows others = rows;
  others.erase(r.row);
  out.why = "without its " + validation_observation_text(v, g, static_cast<int>(r.row)) + ", " +
            defect_clause(v, r.defect, others, "on every other one") + ": " +
            (r.defect.what == design_defect::kind::no_variation
                 ? "the coefficient of that column rests on that one record alone"
                 : "the separation of their coefficients rests on that one record alone");
  out.resting_on = static_cast<int>(r.row);
  out.defect = r.defect;
  return out;
}

std::string pooled_error_model_design::study_lacks(const variable& v,
                                                   const design_defect& group) {
  const design_rows all = study_rows(v);
  // The rows are gathered again on each call because the message needs their values and number,
  // while the costly rank test is kept from the first call.
  if (!tested_) {
    test_ = test_design_and_rows(all.size(), v.nex + v.ncov, all.values());
    tested_ = true;
  }
  const design_defect& whole = test_.defect;
  // An empty answer means that the pooled design is regular, even without any one record, so there
  // is no shortage in the study as a whole to report.
  if (!whole && test_.row.row == 0) return "";
  const design_defect& d = whole ? whole : test_.row.defect;
  // When the defect appears only without one record, the study already has a record that breaks
  // it, so the advice asks for more of them.
  const std::string more = whole ? "" : "more ";
  // The pooled defect is spelled out only where it differs from the group's, which the message has
  // already described.
  const std::string pooled =
      same_defect(d, group)
          ? ""
          : " (" +
                defect_clause(v, d, all, more.empty() ? "on every one of them" : "on all but one") +
                ")";
  return "Over all the groups, the " + std::to_string(all.size()) +
         " usable validation records of the run are no better" + pooled +
         ", so pooling more failure times into each group cannot help: the validation study "
         "needs " +
         more + needs(v, d) + ".";
}

error_model_refusal error_model_refusal_of(const variable& v, int g,
                                           pooled_error_model_design& pooled) {
  const int n = v.count4(g), q1 = v.nex + v.ncov + 1;
  error_model_refusal out;
  // Set in advance for the branches below; a regular design leaves by returning a fresh value
  // instead.
  out.refused = true;
  // The counts are tested from the smallest up, so each message gives the nearest cause. With 1
  // exposure and 2 covariates there are 4 coefficients: 1 record stops here, 2 or 3 are fewer than
  // the coefficients, 4 fit exactly and leave no residual, and 5 or more go to the rank test.
  if (n < 2) {
    out.why = "its error model needs at least 2";
    out.study_lacks = study_lacks_records(v, 2);
  } else if (n < q1) {
    out.why = "the design of its error model is singular, with fewer records than its " +
              std::to_string(q1) + " coefficients";
    out.study_lacks = study_lacks_records(v, q1);
  } else if (n == q1) {
    out.why = "its error model of " + std::to_string(q1) + " coefficients needs at least " +
              std::to_string(q1 + 1) +
              ": with as many records as coefficients it passes through every record, each "
              "coefficient rests on them all, and the error of its estimates cannot be measured";
    out.study_lacks = study_lacks_records(v, q1 + 1);
  } else {
    const error_model_design d = test_error_model_design(v, g);
    if (d.regular) return {};
    // Passed on so that fit_error_models can tell a design resting on one record, which some
    // variants fit, from one that is singular outright.
    out.resting_on = d.resting_on;
    out.why = d.why;
    out.study_lacks = pooled.study_lacks(v, d.defect);
  }
  return out;
}

std::string error_model_refusal::cause() const {
  // The added clause applies only to a design resting on one record. fit_error_models builds its
  // warning from `why` itself, since it ends that sentence differently when the group is fitted
  // after all.
  return resting_on == 0 ? why : why + kUnmeasured;
}

std::string error_model_refusal::text(const variable& v, int g) const {
  return group_fit_text(v, g, cause()) + pooling_advice(v, study_lacks);
}

}  // namespace zek
