#include "programs/zek_cum_imsl/cox_bcoah.hpp"

#include <cmath>

#include "data_model/writer.hpp"
#include "cox/cox_fit.hpp"
#include "cox/cox_workspace.hpp"
#include "cox/fit_end.hpp"
#include "cox/partial_likelihood.hpp"
#include "numerics/bound_newton.hpp"

namespace zek::cum_imsl {

bool cox_bcoah(variable& v, int nd, const View<double, 1>& betaes, const View<double, 1>& st_error,
               int& ifail, coefficient_box& box, cox_workspace& ws, const cox_variant& var) {
  Array<double, 1> x("x"), xlb("xlb"), xub("xub"), xscale("xscale"), rparam("rparam");
  Array<int, 1> iparam("iparam");
  x.allocate(std::int64_t{nd});
  xlb.allocate(std::int64_t{nd});
  xub.allocate(std::int64_t{nd});
  xscale.allocate(std::int64_t{nd});
  iparam.allocate(kBcoahOptions);
  rparam.allocate(kBcoahOptions);
  for (int i = 1; i <= nd; ++i) {
    x(i) = v.xguess(i);
    xlb(i) = kLowerBound;
    xub(i) = kUpperBound;
    xscale(i) = 1.0;
  }
  box.lower.allocate(std::int64_t{nd});
  box.upper.allocate(std::int64_t{nd});
  box.lower.copy_from(xlb);
  box.upper.copy_from(xub);
  box.fixed_by_fit = true;
  const int ibtype = 0;
  const double fscale = 1.0;
  iparam(1) = 0;  // every option at the minimiser's default

  // The records are mapped to their failure times once for the whole minimisation, and for the
  // whole run where a later fit changes the exposures alone.
  ws.begin_fit(v, var);
  // A fresh minimiser per fit: the corrected fit never sees the uncorrected fit's error state.
  BoundNewton minimiser;
  double fvalue = 0.0;
  minimiser.dbcoah<cox_overflow>(
      [&](int n, View<double, 1> b, double& f) { zekcox_likelihood(v, n, b, f, var, ws); },
      [&](int n, View<double, 1> b, View<double, 1> g) { zekgradient_cox(v, n, b, g, var, ws); },
      [&](int n, View<double, 1> b, View<double, 2> h, int ldh) {
        zekhessian_cox(v, n, b, h, ldh, var, ws);
      },
      nd, x.view(), ibtype, xlb.view(), xub.view(), xscale.view(), fscale, iparam.view(),
      rparam.view(), x.view(), fvalue);
  const int isev = minimiser.n1rty(1);
  if (minimiser.iercd() == kBcoahNoProgress) ws.fail_if_stuck_at_start(x.view());

  ifail = 1;
  say(FreeLine() << "isev=" << isev);
  if (isev != 0) return false;

  for (int i = 1; i <= nd; ++i) betaes(i) = x(i);
  Array<double, 2> hes_fval("hes_fval"), inv("hesinv");
  hes_fval.allocate(std::int64_t{nd}, std::int64_t{nd});
  inv.allocate(std::int64_t{nd}, std::int64_t{nd});
  // The minimiser, not the data, chose these coefficients: an information that overflows there is
  // no positive definite matrix, and the fit fails.
  try {
    zekhessian_cox(v, nd, betaes, hes_fval.view(), nd, var, ws);
  } catch (const cox_overflow&) {
    return true;
  }
  // The minimiser's stopping test weighs the gradient against log L and the coefficients' size,
  // not against their standard errors: its end, too, is the estimate only where the exact score and
  // information confirm the maximum. Its tolerance is no step in the coefficients' units.
  if (!end_at_maximum(v, nd, betaes, hes_fval, inv.view(), box, 0.0, ws, var)) return true;
  ifail = 0;
  for (int i = 1; i <= nd; ++i) st_error(i) = std::sqrt(inv(i, i));
  return true;
}

}  // namespace zek::cum_imsl
