/*
 * Turns a linear relation between stored design columns into text in the files' units.
 * write_relation rescales each coefficient by its columns' units, drops a negligible offset and
 * joins the signed terms. Its numbers pass through six_digits, so rounding noise does not reach
 * the reader.
 */
#include "calibration/written_relation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "data_model/writer.hpp"

namespace zek {

double column_unit(const variable& v, int c) {
  return c <= v.nex ? v.exunit(c) : 1.0;
}

std::string six_digits(double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%.6g", x);
  const double rounded = std::strtod(text, nullptr);
  // Negative zero compares equal to 0.0, so it is replaced by plain 0.0 before formatting.
  return format_real(rounded == 0.0 ? 0.0 : rounded);
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t t = 0; t < names.size(); ++t)
    text += (t == 0 ? "" : (t + 1 == names.size() ? " and " : ", ")) + names[t];
  return text;
}

written_relation write_relation(const variable& v, const design_defect& d,
                                const std::function<std::string(int)>& name,
                                const std::function<double(int)>& largest) {
  // X = x unit in the files: X(column) = sum of coefficient unit(column) / unit(term) X(term) +
  // offset unit(column).
  const double u = column_unit(v, d.column);
  const double offset = d.offset * u;
  double top = largest(d.column);
  for (const design_term& t : d.terms) top = std::max(top, largest(t.column));
  const bool has_offset = std::fabs(offset) > 1.0e-6 * top;

  written_relation out;
  for (const design_term& t : d.terms) {
    // With stored coefficient 1.5, column unit 10 and term unit 5, k is 1.5 * 10 / 5 = 3.
    const double k = t.coefficient * u / column_unit(v, t.column);
    const std::string size = six_digits(std::fabs(k));
    out.sum += out.sum.empty() ? (k < 0.0 ? "-" : "") : (k < 0.0 ? " - " : " + ");
    out.sum += (size == "1" ? "" : size + " × ") + name(t.column);
  }
  if (has_offset) out.sum += (offset < 0.0 ? " - " : " + ") + six_digits(std::fabs(offset));
  // Tested on the rounded text, so a rescaled coefficient of 0.9999999 still reads as equality.
  out.equal =
      d.terms.size() == 1 && !has_offset && d.terms.front().coefficient > 0.0 &&
      six_digits(d.terms.front().coefficient * u / column_unit(v, d.terms.front().column)) == "1";
  return out;
}

}  // namespace zek
