#include "cox/cox_fit.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "calibration/written_relation.hpp"
#include "cox/cox_design.hpp"
#include "cox/cox_input.hpp"
#include "cox/fit_end.hpp"
#include "cox/lapack_symmetric.hpp"
#include "cox/partial_likelihood.hpp"
#include "data_model/reader.hpp"
#include "data_model/study_files.hpp"
#include "data_model/writer.hpp"
#include "numerics/ffsqp.hpp"
#include "numerics/fzero.hpp"

namespace zek {

namespace {

// The rounding error of a sum over `groups` tie groups of risk-set terms, per unit of the
// magnitudes they add up to: a few roundings per group.
double rounding_per_magnitude(int groups) {
  return (groups + 4) * std::numeric_limits<double>::epsilon();
}

template <class Evaluation>
double score_at(const variable& v, double bval, const cox_variant& var, Evaluation&& on) {
  Array<double, 1> b("bval"), g("g_fval");
  b.allocate(1);
  g.allocate(1);
  b(1) = bval;
  zekgradient_cox(v, 1, b.view(), g.view(), var, on);
  return g(1);
}

// The search of cox_zbren for a bracket of a sign change of minus the score, which is
// non-decreasing in the coefficient (log L is concave).
struct bracket_search {
  // [za, zb] holds a sign change (or ends whose product is not a number) when `bracketed`.
  bool bracketed = false;
  double za = 0.0, zb = 0.0;
  // Otherwise the search goes on, or ended, at `from`, the end nearest the root: the root lies
  // above it when `up` (minus the score is negative there), else below it. `overflow` is a
  // coefficient beyond it where a relative risk overflows, when the search met one.
  double from = 0.0;
  bool up = true;
  std::optional<double> overflow;
};

// The first bracket [abmx - 0.1, abmx + 0.1], widened by 0.1 at both ends at a time, both
// evaluated anew, up to kMaxBracketWidenings steps: every root found so keeps its bits. The
// evaluation at the lower end of the first bracket is the fit's first, whose overflow stops the
// run (cox_workspace); later ones the steps chose, and an overflow there ends the steps.
bracket_search bracket_by_steps(const std::function<double(double)>& f, double abmx) {
  const double dx = 0.1;
  double za = abmx - dx;
  double zb = abmx + dx;
  double fa = f(za);
  double fb = 0.0;
  bracket_search s;
  try {
    fb = f(zb);
  } catch (const cox_overflow&) {
    // Only za is known: the root lies below it, or between it and the overflow.
    s.from = za;
    s.up = !(fa > 0.0);
    if (s.up) s.overflow = zb;
    return s;
  }
  std::optional<double> overflow_below, overflow_above;
  int widenings = 0;
  while (fa * fb > 0.0 && widenings < kMaxBracketWidenings) {
    // The widening, not the data, chose these coefficients: an overflow there ends the steps, and
    // the side of the root decides whether it ends the search.
    double fa_next = 0.0, fb_next = 0.0;
    try {
      fa_next = f(za - dx);
    } catch (const cox_overflow&) {
      overflow_below = za - dx;
      break;
    }
    try {
      fb_next = f(zb + dx);
    } catch (const cox_overflow&) {
      overflow_above = zb + dx;
      break;
    }
    za = za - dx;
    zb = zb + dx;
    fa = fa_next;
    fb = fb_next;
    ++widenings;
  }
  if (!(fa * fb > 0.0)) {
    s.bracketed = true;
    s.za = za;
    s.zb = zb;
    return s;
  }
  // Both ends have one sign: the root lies above zb where minus the score is negative, below za
  // where it is positive. An overflow on the other side says nothing of it.
  s.up = fb < 0.0;
  s.from = s.up ? zb : za;
  s.overflow = s.up ? overflow_above : overflow_below;
  return s;
}

// Relative distance at which the search for the coefficient where the relative risks overflow
// stops: the zero finder's tolerance.
constexpr double kOverflowTolerance = 1.0e-5;

// Past the steps, on the side of the root alone: the distance from the centre doubles until minus
// the score changes sign or a relative risk overflows. Since the overflow may lie beyond a root,
// the interval between the last end without a change of sign and the end that overflowed is then
// halved until a change of sign appears in it, or its ends lie within kOverflowTolerance of each
// other: the score keeps its sign up to where the relative risks leave the range of a double.
// rounding(b) bounds the rounding error of minus the score at b, right after f(b). The bracket
// handed on runs from the last end where minus the score kept its sign beyond that error to the
// new end.
void bracket_beyond_steps(const std::function<double(double)>& f,
                          const std::function<double(double)>& rounding, double abmx,
                          bracket_search& s) {
  double distance = std::max(std::fabs(s.from - abmx), 0.1);
  double kept = s.from;
  for (;;) {
    double next = 0.0;
    if (s.overflow) {
      const double over = *s.overflow;
      next = s.from + 0.5 * (over - s.from);
      if (next == s.from || next == over ||
          std::fabs(over - s.from) <= kOverflowTolerance * std::fabs(over))
        return;
    } else {
      distance = 2.0 * distance;
      next = s.up ? abmx + distance : abmx - distance;
      // Coefficients without end and no overflow: exposures so small that no relative risk can.
      if (!std::isfinite(next)) return;
      if (next == s.from) continue;  // a step lost in the rounding of a centre far out
    }
    double f_next = 0.0, noise = 0.0;
    try {
      f_next = f(next);
      noise = rounding(next);
    } catch (const cox_overflow&) {
      s.overflow = next;
      continue;
    }
    // Far out on a likelihood without a finite maximum the relative risks concentrate on one record
    // per risk set long before they overflow, and the score becomes rounding noise of either
    // sign: no change of sign, while a root has the other sign beyond it. A value that is not a
    // number goes to the zero finder, as a product of the steps' ends that is not one does.
    if (std::fabs(f_next) <= noise) {
      s.from = next;
      continue;
    }
    const bool changed = s.up ? !(f_next < 0.0) : !(f_next > 0.0);
    if (!changed) {
      s.from = next;
      kept = next;
      continue;
    }
    s.bracketed = true;
    s.za = std::min(kept, next);
    s.zb = std::max(kept, next);
    return;
  }
}

void set_all(const View<double, 1>& a, int n, double value) {
  for (int i = 1; i <= n; ++i) a(i) = value;
}

void print_result_lines(const char* fit, int nd, const Array<double, 1>& beta,
                        const Array<double, 1>& se, const Array<double, 2>& cov, bool block) {
  FreeLine b;
  b << fit << "beta=";
  for (int i = 1; i <= nd; ++i) b << beta(i);
  say(b);
  FreeLine s;
  s << "se=";
  for (int i = 1; i <= nd; ++i) s << se(i);
  say(s);
  if (!block || nd < 2) return;
  say(FreeLine() << "This is for the cov(1,2)");
  say(FreeLine() << "Cov(1,2)=" << cov(1, 2));
  say(FreeLine() << std::string(25, '*'));
  say(FreeLine() << "The covariance matrix");
  for (int i = 1; i <= nd; ++i) {
    FreeLine row;
    for (int j = 1; j <= nd; ++j) row << cov(i, j);
    say(row);
    say(FreeLine() << " ");
  }
  say(FreeLine() << std::string(25, '*'));
}

// What a fit tells the report and the warnings beyond ifail and its box.
struct fit_outcome {
  bool estimate = true;  // whether betaes holds an estimate
  // A one-coefficient fit that failed because a relative risk overflowed before the score changed
  // sign: the coefficient where it did.
  std::optional<double> overflow_before_root;
};

// Runs the fit that the model dimension calls for; ifail keeps 0 when there is nothing to fit.
// `box` receives the fit's bounds, if it has any.
fit_outcome fit_by_dimension(variable& v, int nd, Array<double, 1>& betaes,
                             Array<double, 1>& st_error, int& ifail, Array<double, 2>& hesinv,
                             coefficient_box& box, cox_workspace& ws, const cox_variant& var) {
  fit_outcome out;
  if (nd >= 2 && var.several_coefficient_fit) {
    out.estimate =
        var.several_coefficient_fit(v, nd, betaes.view(), st_error.view(), ifail, box, ws, var);
  } else if (nd >= 2) {
    cox_bcoah(v, nd, betaes.view(), st_error.view(), ifail, hesinv.view(), box, ws, var);
  } else if (nd == 1) {
    out.overflow_before_root = cox_zbren(v, nd, betaes.view(), st_error.view(), ifail, ws, var);
  } else {
    say(FreeLine() << "The dimension of data is zero!");
  }
  return out;
}

// What the user can do about coefficient i on the lower (side < 0) or upper bound of the box: widen
// a bound read from a file; move a fixed one, relative to the coefficient, by the unit of what the
// coefficient multiplies (an exposure is divided by its unit in exunit, and so are the missing
// codes it is compared with; a covariate is taken as read).
std::string bound_remedy(const variable& v, int i, int side, const coefficient_box& box) {
  if (!box.fixed_by_fit)
    return "widen the bound in " +
           run_file_name(v.pathname, v.procid, side < 0 ? "xlowbound" : "xupbound", ".dat");
  const std::string per = "the bounds are fixed, but the coefficient is per unit of " +
                          trim_right(v.coefficient_name(i)) + ": ";
  if (i <= v.nex)
    return per + "dividing the unit in " + run_file_name(v.pathname, v.procid, "exunit", ".dat") +
           " by k divides it by k (" + missing_codes_follow_the_unit() + ")";
  return per + "multiplying its values in the study files by k divides it by k";
}

// The eigenvalues of hes (nd by nd, from its upper triangle) into eval, ascending; false when
// LAPACK fails.
bool eigenvalues(int nd, const Array<double, 2>& hes, Array<double, 1>& eval) {
  Array<double, 2> r("r");
  r.allocate(std::int64_t{nd}, std::int64_t{nd});
  for (int j = 1; j <= nd; ++j)
    for (int i = 1; i <= j; ++i) r(i, j) = hes(i, j);
  Array<double, 1> work("work");
  eval.allocate(std::int64_t{nd});
  const int lwork = std::max(1000, 3 * nd - 1);
  work.allocate(std::int64_t{lwork});
  int info = 0;
  lapack::dsyev_("N", "U", &nd, r.data(), &nd, eval.data(), work.data(), &lwork, &info, 1, 1);
  return info == 0;
}

// The warning of an information that failed its test only through the scale of its columns,
// after the fit's name. The information of a coefficient grows with the square of its column's
// values, so the values of the two columns differ by about the square root of the factor: the
// advice rescales the exposure of the two by that much with its unit, or else the covariate in
// the files (a covariate has no unit).
std::string scale_text(const variable& v, const information_scale& s) {
  const auto name = [&](int l) { return trim_right(v.coefficient_name(l)); };
  const auto power_of_ten = [](double decades) {
    return "1e" + std::to_string(std::lround(decades));
  };
  const std::string by = power_of_ten(s.decades / 2.0);
  std::string text =
      "its information matrix fails the test of positive definiteness only through the scale of "
      "its columns, whose information differs by a factor of " +
      power_of_ten(s.decades) + " (" + name(s.largest) + " against " + name(s.least) + "): ";
  if (s.largest <= v.nex)
    return text + "rescale " + name(s.largest) + " with its unit in exunit (a unit about " + by +
           " times larger; " + missing_codes_follow_the_unit() + ")";
  if (s.least <= v.nex)
    return text + "rescale " + name(s.least) + " with its unit in exunit (a unit about " + by +
           " times smaller; " + missing_codes_follow_the_unit() + ")";
  return text + "rescale " + name(s.largest) + " in the study files (values about " + by +
         " times smaller; a covariate has no unit)";
}

// The warning of a fit that ended short of the maximum (s), after the fit's name: the coefficient,
// how far, and the spread of its column over the records in the risk sets, in the files' unit
// (an exposure's values times its unit in exunit). Where that spread is a power of ten or more
// from 1, the advice brings it near 1: an exposure's unit that many times its present one (the
// Cox input holds the values divided by it), a covariate's values multiplied by its inverse.
std::string short_of_maximum_text(const variable& v, const risk_sets& rs,
                                  const short_of_maximum& s) {
  const int l = s.coefficient;
  const std::string name = trim_right(v.coefficient_name(l));
  const double spread = column_spread(rs, l);
  std::string text = "the search ended short of the maximum of the partial likelihood, and Newton "
                     "steps on the coefficients scaled to unit spread did not reach it: " +
                     name + " lies " + six_digits(s.steps) +
                     " standard errors from it by the Newton step there; " + name +
                     " spreads over " + six_digits(spread * column_unit(v, l)) +
                     " on the records in the risk sets (root mean square about its mean)";
  const long decades = spread > 0.0 && std::isfinite(spread) ? std::lround(std::log10(spread)) : 0;
  if (decades == 0) return text;
  if (l <= v.nex)
    return text + ": rescale it with its unit in " +
           run_file_name(v.pathname, v.procid, "exunit", ".dat") + " (a unit about 1e" +
           std::to_string(decades) + " times the present one; " + missing_codes_follow_the_unit() +
           ")";
  return text + ": multiply its values in the study files by about 1e" +
         std::to_string(-decades) + " (a covariate has no unit)";
}

// What the fit's risk sets say of its outcome, taken while the workspace holds them (end_fit
// releases them): a design that does not determine the coefficients, whatever the outcome; else,
// after a fit of two or more coefficients that ended short of the maximum, how far and where;
// else, after one that did not converge, an information computed last that failed its test only
// through the scale of its columns. The warnings' texts, each to follow the fit's name. The fit's
// own table serves: no second walk of the records.
std::vector<std::string> doubts_of_design(const variable& v, int nd, int ifail,
                                          const coefficient_box& box, cox_workspace& ws,
                                          const cox_variant& var) {
  if (nd < 1 || !ws.fit_table()) return {};
  const risk_sets& rs = *ws.fit_table();
  if (const design_defect d = test_cox_design(rs)) return {design_defect_text(v, rs, d, var)};
  if (box.short_of) return {short_of_maximum_text(v, rs, *box.short_of)};
  if (ifail == 0 || nd < 2) return {};
  Array<double, 1> beta("last_information_beta");
  Array<double, 2> info("last_information"), mag("last_information_magnitude");
  beta.allocate(std::int64_t{nd});
  info.allocate(std::int64_t{nd}, std::int64_t{nd});
  mag.allocate(std::int64_t{nd}, std::int64_t{nd});
  if (!ws.last_information(nd, beta.view(), info.view())) return {};
  // The fit's search, not the data, chose these coefficients: magnitudes that overflow there leave
  // the question open, and the fit's other warnings stand alone.
  try {
    ws.information_magnitude(nd, beta.view(), mag.view());
  } catch (const cox_overflow&) {
    return {};
  }
  const information_scale s = information_scale_failure(nd, info, mag, rs.event_groups());
  if (!s.only_scale) return {};
  return {scale_text(v, s)};
}

// The fit's doubts, one warning each. `fit` names the fit as the report does; `causes` are the
// doubts of its design (doubts_of_design), which follow the line of a fit that did not converge.
void warn_of_doubtful_fit(const variable& v, const char* fit, int nd,
                          const Array<double, 1>& betaes, const fit_outcome& outcome, int ifail,
                          const coefficient_box& box, const std::vector<std::string>& causes) {
  const std::string name = fit;
  const bool estimate = outcome.estimate;
  if (ifail != 0) {
    std::string text = name + " did not converge: " +
                       (estimate ? "the report gives the point where it stopped, with no standard "
                                   "errors, p-values or confidence limits"
                                 : "the report gives no estimates for it");
    if (outcome.overflow_before_root)
      text +=
          "; the partial likelihood has no finite maximum in the range of a double: its score "
          "keeps its sign as far as the coefficient " +
          format_real(*outcome.overflow_before_root) +
          ", where the relative risks overflow. " +
          // The one coefficient is exposure 1's, or a covariate's in a model without exposures.
          (v.nex >= 1 ? std::string("Check the exposure's unit.")
                      : "Check the values of covariate 1 (" + trim_right(v.coefficient_name(1)) +
                            ").");
    warn(text);
  }
  for (const std::string& cause : causes) warn(name + ": " + cause);
  if (!estimate || box.lower.size() == 0) return;
  for (int i = 1; i <= nd; ++i) {
    const int side = bound_side(betaes(i), box.lower(i), box.upper(i));
    if (side == 0) continue;
    std::string text = name + ": " + trim_right(v.coefficient_name(i)) + " ends on its " +
                       (side < 0 ? "lower" : "upper") + " bound " +
                       format_real(side < 0 ? box.lower(i) : box.upper(i));
    if (ifail == 0)
      text +=
          "; its standard error and confidence limits assume an interior maximum of the "
          "partial likelihood";
    warn(text + "; " + bound_remedy(v, i, side, box));
  }
}

// A fit whose partial likelihood leaves out every event (each case's last record coded) has no
// risk set to fit, as a study without failure times has none: the run stops.
void require_event(const variable& v, const cox_variant& var, const char* fit,
                   const char* exposures) {
  if (v.nfa > 0 && !has_event_in_likelihood(v, var))
    fail(std::string("no event in the ") + fit + ": the last record of every subject that ends " +
         "with an event has the missing code -100.0 as its first " + exposures +
         " exposure, so there is no risk set to fit");
}

// A bound on the rounding error of minus the score of one coefficient at b, as the risk-set sums of
// the fit that began last in `ws` form it: a sum over the failure times of differences whose
// terms' magnitudes score_magnitude adds up.
double score_rounding(cox_workspace& ws, double b) {
  Array<double, 1> beta("beta"), mag("magnitude");
  beta.allocate(1);
  mag.allocate(1);
  beta(1) = b;
  ws.score_magnitude(1, beta.view(), mag.view());
  return rounding_per_magnitude(ws.table().event_groups()) * mag(1);
}

}  // namespace

int bound_side(double beta, double lo, double up) {
  const auto on = [&](double bound) {
    return std::isfinite(bound) && std::fabs(bound) < kNoBound &&
           std::fabs(beta - bound) <= kOnBoundTolerance;
  };
  // Equal bounds fix the coefficient: it is on the upper one as well.
  if (on(up)) return 1;
  if (on(lo)) return -1;
  return 0;
}

double information_rounding(cox_workspace& ws, int nd, const View<double, 1>& beta) {
  Array<double, 2> mag("magnitude");
  mag.allocate(std::int64_t{nd}, std::int64_t{nd});
  ws.information_magnitude(nd, beta, mag.view());
  return information_rounding(nd, mag, ws.table().event_groups());
}

double information_rounding(int nd, const Array<double, 2>& mag, int groups) {
  double largest = 0.0;
  for (int j = 1; j <= nd; ++j)
    for (int i = 1; i <= nd; ++i) largest = std::max(largest, mag(i, j));
  double sum = 0.0;
  if (largest > 0.0)
    for (int j = 1; j <= nd; ++j)
      for (int i = 1; i <= nd; ++i) sum += (mag(i, j) / largest) * (mag(i, j) / largest);
  return rounding_per_magnitude(groups) * largest * std::sqrt(sum);
}

bool invert_information(int nd, const Array<double, 2>& hes, double rounding,
                        const View<double, 2>& inv) {
  Array<double, 1> eval("eval");
  if (!eigenvalues(nd, hes, eval)) return false;
  double largest = 0.0;
  for (int i = 1; i <= nd; ++i) {
    if (!std::isfinite(eval(i))) return false;
    largest = std::max(largest, std::fabs(eval(i)));
  }
  // The eigenvalues carry rounding errors of the order nd eps times the largest, and the matrix
  // those of its entries: an eigenvalue within either of 0 is no information, whatever its sign
  // came out as: a coefficient that the data do not determine, a column constant over every record.
  const double noise = std::max(rounding, nd * std::numeric_limits<double>::epsilon() * largest);
  for (int i = 1; i <= nd; ++i)
    if (!(eval(i) > noise)) return false;

  Array<double, 2> r("r");
  r.allocate(std::int64_t{nd}, std::int64_t{nd});
  r.copy_from(hes);
  int info = 0;
  lapack::dpotrf_("U", &nd, r.data(), &nd, &info, 1);
  if (info != 0) return false;
  lapack::dpotri_("U", &nd, r.data(), &nd, &info, 1);
  if (info != 0) return false;
  for (int i = 1; i <= nd; ++i)
    if (!(r(i, i) > 0.0) || !std::isfinite(r(i, i))) return false;
  for (int j = 1; j <= nd; ++j)
    for (int i = 1; i <= j; ++i) {
      inv(i, j) = r(i, j);
      inv(j, i) = r(i, j);
    }
  return true;
}

information_scale information_scale_failure(int nd, const Array<double, 2>& hes,
                                            const Array<double, 2>& mag, int groups) {
  information_scale s;
  Array<double, 2> inv("scaled_inverse");
  inv.allocate(std::int64_t{nd}, std::int64_t{nd});
  if (nd < 2 || invert_information(nd, hes, information_rounding(nd, mag, groups), inv.view()))
    return s;
  Array<double, 1> root("information_root");
  Array<double, 2> form("correlation_form"), form_mag("correlation_form_magnitude");
  if (!correlation_form(nd, hes, root, form)) return s;
  form_mag.allocate(std::int64_t{nd}, std::int64_t{nd});
  for (int j = 1; j <= nd; ++j)
    for (int i = 1; i <= nd; ++i) form_mag(i, j) = mag(i, j) / root(i) / root(j);
  if (!invert_information(nd, form, information_rounding(nd, form_mag, groups), inv.view()))
    return s;
  Array<double, 1> eval("correlation_form_eigenvalues");
  if (!eigenvalues(nd, form, eval) || !(eval(nd) <= kScaledInformationCondition * eval(1)))
    return s;
  s.only_scale = true;
  s.largest = s.least = 1;
  for (int i = 2; i <= nd; ++i) {
    if (hes(i, i) > hes(s.largest, s.largest)) s.largest = i;
    if (hes(i, i) < hes(s.least, s.least)) s.least = i;
  }
  s.decades = std::log10(hes(s.largest, s.largest)) - std::log10(hes(s.least, s.least));
  return s;
}

double coxscore(const variable& v, double bval, const cox_variant& var) {
  return score_at(v, bval, var, static_cast<const risk_sets*>(nullptr));
}

std::optional<double> cox_zbren(variable& v, int nd, const View<double, 1>& betaes,
                                const View<double, 1>& st_error, int& ifail, cox_workspace& ws,
                                const cox_variant& var) {
  ws.begin_fit(v, var);
  const std::function<double(double)> f = [&](double b) { return score_at(v, b, var, ws); };

  const double abmx = var.zbren_centre_on_guess ? v.xguess(1) : 0.1;
  bracket_search s = bracket_by_steps(f, abmx);
  if (!s.bracketed)
    bracket_beyond_steps(
        f, [&](double b) { return score_rounding(ws, b); }, abmx, s);

  ifail = 1;
  set_all(st_error, nd, 0.0);
  if (!s.bracketed) {
    // No sign change before a relative risk overflowed (or before the coefficients left the range
    // of a double): the likelihood has no maximum there. Hand back the last end reached, where
    // the score is smallest.
    set_all(betaes, nd, s.from);
    return s.overflow;
  }
  double za = s.za, zb = s.zb;

  // Inside the bracket no relative risk exceeds those at its ends, but the information's S0
  // squared may still overflow where the widening went far out: that, too, ends the fit as failed.
  try {
    int istat = 0;
    fzero(f, za, zb, 0.0, 1.0e-5, 0.0, istat);
    // The estimate is zb, the other end of the final interval than the better end za: once the
    // interval has collapsed the two lie within 2e-5 of each other relative to za. An exact zero
    // of the score at za may come before the collapse, and is the root itself.
    const bool solved = istat == kFzeroConverged || istat == kFzeroExactZero;
    set_all(betaes, nd, istat == kFzeroExactZero ? za : zb);
    if (!solved && !var.zbren_information_always) return std::nullopt;

    Array<double, 2> hess("hess");
    hess.allocate(std::int64_t{nd}, std::int64_t{nd});
    zekhessian_cox(v, nd, betaes, hess.view(), nd, var, ws);
    const double derv = hess(1, 1);
    if (!solved || !(derv > 0.0)) return std::nullopt;
    // Far out on a likelihood without a finite maximum the relative risks concentrate on one
    // record per risk set: the score rounds to exactly 0 and the information, a difference of two
    // nearly equal averages, to rounding noise that may be positive. An information within its
    // rounding error of 0 is not positive.
    if (!(derv > information_rounding(ws, nd, betaes))) return std::nullopt;
    const double se = std::sqrt(1.0 / derv);
    if (!std::isfinite(se)) return std::nullopt;
    ifail = 0;
    set_all(st_error, nd, se);
  } catch (const cox_overflow&) {
    ifail = 1;
    set_all(st_error, nd, 0.0);
  }
  return std::nullopt;
}

void cox_bcoah(variable& v, int nd, const View<double, 1>& betaes, const View<double, 1>& st_error,
               int& ifail, const View<double, 2>& hesinv, coefficient_box& box, cox_workspace& ws,
               const cox_variant& var) {
  const bool fixed = var.fixed_start_and_bounds;
  const int iwsize = fixed ? 5000 : ffsqp_iwsize_bounds_only(nd);
  const int nwsize = fixed ? 5000 : ffsqp_nwsize_bounds_only(nd);
  Array<double, 1> x("x"), xlb("xlb"), xub("xub"), fval("fval"), gval("gval"), wrkf("wrkf");
  Array<int, 1> iwrkf("iwrkf");
  Array<double, 2> hes_fval("hes_fval");
  x.allocate(std::int64_t{nd});
  xlb.allocate(std::int64_t{nd});
  xub.allocate(std::int64_t{nd});
  fval.allocate(1);
  gval.allocate(1);
  iwrkf.allocate(std::int64_t{iwsize});
  wrkf.allocate(std::int64_t{nwsize});
  hes_fval.allocate(std::int64_t{nd}, std::int64_t{nd});

  for (int i = 1; i <= nd; ++i) {
    if (fixed) {
      x(i) = 0.02;
      xlb(i) = i <= 2 ? -1.0 : -2.0;
      xub(i) = i <= 2 ? 1.0 : 2.0;
    } else {
      x(i) = v.xguess(i);
      xlb(i) = v.xlowbd(i);
      xub(i) = v.xupbd(i);
    }
  }
  box.lower.allocate(std::int64_t{nd});
  box.upper.allocate(std::int64_t{nd});
  box.lower.copy_from(xlb);
  box.upper.copy_from(xub);
  box.fixed_by_fit = fixed;
  int iprint = 0;
  if (!fixed) {
    FreeLine guess;
    guess << "initial guess=";
    for (int i = 1; i <= nd; ++i) guess << v.xguess(i);
    say(guess);
    iprint = 3;
    say(FreeLine() << "Calling ffsqp");
  }

  // The records are mapped to their failure times once for the whole optimisation, and for the
  // whole run where a later fit changes the exposures alone.
  ws.begin_fit(v, var);
  FsqpFunctions fn;
  fn.obj = [&](int nparam, int, View<double, 1> xx, double& fj) {
    // Past the start (whose overflow the workspace reports as the data's), the arc search chose
    // this point: a relative risk that overflows here fails the trial, as an objective of +infinity
    // does, and the search shortens the step.
    try {
      zekcox_likelihood(v, nparam, xx, fj, var, ws);
    } catch (const cox_overflow&) {
      fj = std::numeric_limits<double>::infinity();
    }
  };
  fn.constr = [](int, int, View<double, 1>, double&) {};  // the fit has no constraints
  fn.gradob = [&](int nparam, int, View<double, 1> xx, View<double, 1> gradfj) {
    zekgradient_cox(v, nparam, xx, gradfj, var, ws);
  };
  int mode = 100;
  const int info = ffsqp(nd, 1, 0, 0, 0, 0, mode, iprint, 500, 1.0e10, kOptimizerStepTolerance, 0.0,
                         0.0, xlb.view(), xub.view(), x.view(), fval.view(), gval.view(),
                         iwrkf.view(), iwsize, wrkf.view(), nwsize, fn, console());
  if (info == kFsqpStepTooSmall) ws.fail_if_stuck_at_start(x.view());

  ifail = 1;
  set_all(st_error, nd, 0.0);
  for (int i = 1; i <= nd; ++i) betaes(i) = x(i);
  if (info != kFsqpNormal && !var.information_always) return;
  zekhessian_cox(v, nd, betaes, hes_fval.view(), nd, var, ws);
  if (info != kFsqpNormal) return;

  Array<double, 2> inv("hesinv");
  inv.allocate(std::int64_t{nd}, std::int64_t{nd});
  if (!end_at_maximum(v, nd, betaes, hes_fval, inv.view(), box, kOptimizerStepTolerance, ws, var))
    return;
  ifail = 0;
  for (int i = 1; i <= nd; ++i) st_error(i) = std::sqrt(inv(i, i));
  if (var.returns_covariance)
    for (int j = 1; j <= nd; ++j)
      for (int i = 1; i <= nd; ++i) hesinv(i, j) = inv(i, j);
}

void naivecoxmethod(variable& v, cox_workspace& ws, const cox_variant& var) {
  const int nd = cox_dimension(v, var);
  const std::int64_t n = nd < 0 ? 0 : nd;
  load_cox_input(v, v.zs_depmain);
  require_event(v, var, "uncorrected fit", "surrogate");
  ws.fit_on(cox_workspace::exposures::surrogate);
  Array<double, 1> betaes("betaes"), st_error("st_error");
  Array<double, 2> hesinv("hesinv");
  betaes.allocate(n);
  st_error.allocate(n);
  hesinv.allocate(n, n);
  int ifail = 0;
  coefficient_box box;
  const fit_outcome outcome =
      fit_by_dimension(v, nd, betaes, st_error, ifail, hesinv, box, ws, var);
  const std::vector<std::string> causes = doubts_of_design(v, nd, ifail, box, ws, var);
  ws.end_fit(var);
  for (int i = 1; i <= nd; ++i) {
    v.betaes_naiv(i) = betaes(i);
    v.serror_naiv(i) = st_error(i);
  }
  v.ifail_naiv = ifail;
  v.betaes_naiv_absent = !outcome.estimate;
  v.serror_naiv_set = ifail == 0;
  if (ifail == 0) {
    print_result_lines("naive", nd, betaes, st_error, hesinv, var.returns_covariance);
  } else {
    say(FreeLine() << "The method does not converge.");
  }
  warn_of_doubtful_fit(v, kUncorrectedFit, nd, betaes, outcome, ifail, box, causes);
}

void zekcoxmethod(variable& v, cox_workspace& ws, const sderror_step& zek_sderror,
                  const cox_variant& var) {
  const int nd = cox_dimension(v, var);
  const std::int64_t n = nd < 0 ? 0 : nd;
  load_cox_input(v, v.zshat_depmain);
  require_event(v, var, "corrected fit", "calibrated");
  ws.fit_on(cox_workspace::exposures::calibrated);
  Array<double, 1> betaes("betaes"), st_error("st_error"), st_errors("st_errors"),
      st_errors1("st_errors1");
  Array<double, 2> hesinv("hesinv");
  betaes.allocate(n);
  st_error.allocate(n);
  st_errors.allocate(n);
  st_errors1.allocate(n);
  hesinv.allocate(n, n);
  int ifail = 0;
  coefficient_box box;
  const fit_outcome outcome =
      fit_by_dimension(v, nd, betaes, st_error, ifail, hesinv, box, ws, var);
  const std::vector<std::string> causes = doubts_of_design(v, nd, ifail, box, ws, var);
  // No fit of the run comes after this one; the information at the estimate stays for the
  // variance step, and so do the risk sets its score derivative may take.
  ws.end_last_fit(var);
  for (int i = 1; i <= nd; ++i) v.betaes_zek(i) = betaes(i);
  v.betaes_zek_absent = !outcome.estimate;
  if (var.prints_test5) {
    say(FreeLine() << "test5");
    FreeLine b;
    b << "betaes_zek=";
    for (int i = 1; i <= nd; ++i) b << v.betaes_zek(i);
    say(b);
  }
  v.ifail_zek = ifail;
  if (ifail != 0) {
    ws.release_tables();
    say(FreeLine() << "The method does not converge.");
    warn_of_doubtful_fit(v, kCorrectedFit, nd, betaes, outcome, ifail, box, causes);
    return;
  }
  zek_sderror(v, betaes.view(), st_error.view(), st_errors.view(), st_errors1.view(), hesinv.view(),
              ws);
  ws.release_tables();
  for (int i = 1; i <= nd; ++i) v.serror_zek(i) = st_errors(i);
  v.serror_zek_set = true;
  print_result_lines("zek", nd, betaes, st_errors, hesinv, var.returns_covariance);
  warn_of_doubtful_fit(v, kCorrectedFit, nd, betaes, outcome, ifail, box, causes);
}

}  // namespace zek
