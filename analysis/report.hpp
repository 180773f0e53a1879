#pragma once
// The report files of a run: the text report Output.<run>.txt (design, study counts, failure
// times, the error-model table per risk-set group, both fits' results) and the table
// Output.<run>.csv (one row per coefficient and fit).
#include "analysis/variable.hpp"

namespace zek {

// Hazard ratio exp(esti), its 95 % limits exp(esti -/+ 1.96 serror) and the Wald p-value, the
// upper chi-square tail with one degree of freedom at (esti/serror)^2. serror must be positive.
// A hazard ratio or limit too large for a double is +infinity (the report shows it as asterisks),
// and a statistic beyond a double's range has the p-value 0. Returns false when the chi-square
// distribution could not give the p-value (pval then holds nothing usable); the other results are
// set either way.
bool ci_95_alco(double esti, double serror, double& oddr, double& in_left, double& in_right,
                double& pval);

// Writes both report files. A fit that has not run shows every field of its rows as not
// available; a fit that failed, or a coefficient whose standard error is 0 or was never set,
// shows its standard error, p-value and limits as not available: "NA" in the text report, an
// empty field in the table. A name holding a comma or a quote is a quoted field of the table.
void data_summary(const variable& v);

}  // namespace zek
