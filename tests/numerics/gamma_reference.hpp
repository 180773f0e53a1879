#pragma once
// Independent evaluation of the regularised incomplete gamma ratios in long double, for the tests:
// the power series of P and the continued fraction of Q (modified Lentz), each used where it
// yields its ratio without cancellation. The prefactor x^a e^-x / Gamma(a) is formed for large a
// as exp(-a (l - 1 - ln l)) sqrt(a/2pi) / Gamma*(a), l = x/a, so that no large logarithms cancel.
#include <cmath>

namespace zek::testing {

struct GammaRatios {
  long double p;
  long double q;
};

// log of x^a e^-x / Gamma(a), for x > 0.
inline long double log_gamma_prefactor(long double a, long double x) {
  if (a < 30.0L) return a * std::log(x) - x - std::lgamma(a);
  const long double mu = (x - a) / a;  // l - 1
  long double rlog;                    // l - 1 - ln l
  if (std::fabs(mu) < 0.1L) {
    rlog = 0.0L;  // sum_{k>=2} (-mu)^k / k
    long double power = -mu;
    for (int k = 2; k < 200; ++k) {
      power *= -mu;
      const long double term = power / k;
      rlog += term;
      if (std::fabs(term) < 1e-25L * std::fabs(rlog)) break;
    }
  } else {
    rlog = mu - std::log1p(mu);
  }
  // ln Gamma*(a) = ln Gamma(a) - (a - 1/2) ln a + a - ln(2 pi)/2, by Stirling's series.
  const long double u = 1.0L / (a * a);
  const long double log_gamma_star =
      (1.0L / 12 - u * (1.0L / 360 - u * (1.0L / 1260 - u * (1.0L / 1680 - u / 1188)))) / a;
  const long double log_2pi = 1.837877066409345483560659472811235279722794947275566825634L;
  return -a * rlog + 0.5L * (std::log(a) - log_2pi) - log_gamma_star;
}

inline long double continued_fraction_q(long double a, long double x) {
  // Q = x^a e^-x / Gamma(a) * 1/(x+1-a- 1(1-a)/(x+3-a- 2(2-a)/(x+5-a- ...)))
  const long double tiny = 1e-4000L;
  long double b = x + 1.0L - a;
  long double c = 1.0L / tiny;
  long double d = 1.0L / b;
  long double h = d;
  for (int i = 1; i < 1000000; ++i) {
    const long double an = -i * (i - a);
    b += 2.0L;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0L / d;
    const long double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1.0L) < 1e-21L) break;
  }
  return std::exp(log_gamma_prefactor(a, x)) * h;
}

inline long double series_p(long double a, long double x) {
  // P = x^a e^-x / Gamma(a+1) * sum_{n>=0} x^n / ((a+1)...(a+n))
  long double term = 1.0L;
  long double sum = 1.0L;
  for (int n = 1; n < 1000000; ++n) {
    term *= x / (a + n);
    sum += term;
    if (term < sum * 1e-22L) break;
  }
  return std::exp(log_gamma_prefactor(a, x)) / a * sum;
}

// Q for small a and x < 1, where P is near 1: with E = x^a / Gamma(a+1) and
// P = E (1 + sum_{n>=1} (-1)^n a x^n / (n! (a+n))), Q = -expm1(ln E) - E * sum.
inline long double small_a_q(long double a, long double x) {
  // ln Gamma(1+a) = -gamma a + zeta(2) a^2/2 - zeta(3) a^3/3 + zeta(4) a^4/4 - ..., summed
  // directly for tiny a, where it is far smaller than the absolute error of lgamma near 1.
  long double log_gamma_1a;
  if (a < 1e-5L) {
    const long double euler = 0.577215664901532860606512090082402431L;
    const long double zeta2 = 1.644934066848226436472415166646025189L;
    const long double zeta3 = 1.202056903159594285399738161511449991L;
    const long double zeta4 = 1.082323233711138191516003696541167903L;
    log_gamma_1a = a * (-euler + a * (zeta2 / 2 - a * (zeta3 / 3 - a * zeta4 / 4)));
  } else {
    log_gamma_1a = std::lgamma(a + 1.0L);
  }
  const long double log_e = a * std::log(x) - log_gamma_1a;
  long double term = 1.0L;
  long double sum = 0.0L;
  for (int n = 1; n < 10000; ++n) {
    term *= -x / n;
    const long double t = term * a / (a + n);
    sum += t;
    if (std::fabs(t) < 1e-25L * std::fabs(sum)) break;
  }
  return -std::expm1(log_e) - std::exp(log_e) * sum;
}

inline GammaRatios reference_gamma_ratios(long double a, long double x) {
  if (x == 0.0L) return {0.0L, 1.0L};
  if (x < a + 1.0L) {
    const long double p = series_p(a, x);
    if (p <= 0.9L) return {p, (0.5L - p) + 0.5L};
    // Only small a gets here: Q is then small and must not come from 1 - P.
    return {p, x < 1.0L ? small_a_q(a, x) : continued_fraction_q(a, x)};
  }
  const long double q = continued_fraction_q(a, x);
  return {(0.5L - q) + 0.5L, q};
}

}  // namespace zek::testing
