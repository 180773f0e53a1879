#!/usr/bin/env python3
"""Power-series coefficients of Temme's coefficient functions C_0 .. C_7.

Temme's uniform asymptotic expansion of the incomplete gamma ratio reads

    Q(a, x) = 1/2 erfc(eta sqrt(a/2)) + exp(-a eta^2/2) / sqrt(2 pi a) * sum_n C_n(eta) a^-n,

with lambda = x/a and eta^2/2 = lambda - 1 - ln(lambda), eta of the sign of lambda - 1.  The
incomplete gamma code evaluates each C_n as a power series in z = eta, so it needs the Taylor
coefficients of C_n at eta = 0.  They are derived here in exact rational arithmetic:

* mu = lambda - 1 as a power series in eta, by reverting
      eta = mu sqrt(2 (mu - ln(1 + mu)) / mu^2);
* 1 / Gamma*(a) = sum_n g_n a^-n, where Gamma*(a) = Gamma(a) / (sqrt(2 pi / a) a^a e^-a) and
  ln Gamma*(a) = sum_k B_2k / (2k (2k - 1)) a^(1 - 2k)  (Stirling's series);
* differentiating Q with respect to eta at fixed a gives
      C_0(eta) = 1/mu - 1/eta,
      C_n(eta) = (1/eta) dC_{n-1}/d eta + g_n / mu           (n >= 1),
  whose 1/eta terms cancel, so every C_n is a power series in eta.

Every coefficient is printed rounded to 15 significant digits.

Usage:
    temme_coefficients.py            one line per coefficient: "<n> <k> <value>", the
                                     coefficient of eta^k in C_n
    temme_coefficients.py --cpp      the C++ header numerics/temme_coefficients.hpp
"""

import sys
from decimal import Decimal, ROUND_HALF_EVEN, getcontext
from fractions import Fraction
from math import comb

DEGREE = 20  # highest power of eta carried through the derivation
ORDERS = 8   # C_0 .. C_7

# Entries per function used by the incomplete gamma code: C_n to eta^LENGTHS[n].
LENGTHS = [13, 12, 10, 8, 6, 4, 2, 0]


def bernoulli(n_max):
    """B_0 .. B_n_max (B_1 = -1/2) from sum_{j<=m} C(m+1, j) B_j = 0."""
    b = [Fraction(0)] * (n_max + 1)
    b[0] = Fraction(1)
    for m in range(1, n_max + 1):
        b[m] = -sum(comb(m + 1, j) * b[j] for j in range(m)) / (m + 1)
    return b


def mul(p, q, deg):
    r = [Fraction(0)] * (deg + 1)
    for i, pi in enumerate(p[: deg + 1]):
        if pi == 0:
            continue
        for j, qj in enumerate(q[: deg + 1 - i]):
            r[i + j] += pi * qj
    return r


def series_exp(p, deg):
    """exp(p) for a series p with p[0] = 0: e' = p' e."""
    assert p[0] == 0
    e = [Fraction(0)] * (deg + 1)
    e[0] = Fraction(1)
    for n in range(1, deg + 1):
        e[n] = sum(k * p[k] * e[n - k] for k in range(1, n + 1)) / n
    return e


def series_sqrt(p, deg):
    """sqrt(p) for a series p with p[0] = 1."""
    assert p[0] == 1
    s = [Fraction(0)] * (deg + 1)
    s[0] = Fraction(1)
    for n in range(1, deg + 1):
        s[n] = (p[n] - sum(s[k] * s[n - k] for k in range(1, n))) / 2
    return s


def series_inverse(p, deg):
    """1/p for a series p with p[0] != 0."""
    r = [Fraction(0)] * (deg + 1)
    r[0] = 1 / p[0]
    for n in range(1, deg + 1):
        r[n] = -sum(p[k] * r[n - k] for k in range(1, n + 1)) / p[0]
    return r


def compose(p, q, deg):
    """p(q(t)) for q with q[0] = 0."""
    assert q[0] == 0
    r = [Fraction(0)] * (deg + 1)
    power = [Fraction(0)] * (deg + 1)
    power[0] = Fraction(1)
    for k in range(deg + 1):
        if k > 0:
            power = mul(power, q, deg)
        if p[k] != 0:
            for i in range(deg + 1):
                r[i] += p[k] * power[i]
    return r


def reciprocal_gamma_star(orders):
    """g_0 .. g_{orders-1} of 1/Gamma*(a) = sum g_n a^-n."""
    deg = orders - 1
    b = bernoulli(2 * deg + 2)
    log_gs = [Fraction(0)] * (deg + 1)  # ln Gamma*(a) in powers of 1/a
    for k in range(1, deg + 2):
        power = 2 * k - 1
        if power <= deg:
            log_gs[power] = b[2 * k] / (2 * k * (2 * k - 1))
    return series_exp([-c for c in log_gs], deg)


def mu_of_eta(deg):
    """mu = lambda - 1 as a power series in eta (mu[0] = 0, mu[1] = 1)."""
    d = deg + 2
    # (mu - ln(1 + mu)) / mu^2 * 2 = sum_{j>=0} 2 (-1)^j mu^j / (j + 2)
    inner = [Fraction(2 * (-1) ** j, j + 2) for j in range(d + 1)]
    root = series_sqrt(inner, d)
    eta = [Fraction(0)] + root[:d]  # eta = mu * root(mu)
    # Revert: find mu(eta) with eta(mu(eta)) = eta, degree by degree.
    mu = [Fraction(0)] * (d + 1)
    mu[1] = Fraction(1)
    for n in range(2, d + 1):
        mu[n] = -compose(eta, mu, n)[n]
    return mu[: deg + 1]


def coefficient_functions():
    """Exact Taylor coefficients c[n][k] of C_n(eta), k = 0 .. (degree available)."""
    g = reciprocal_gamma_star(ORDERS)
    mu = mu_of_eta(DEGREE + 2)
    # eta / mu = sum r_j eta^j, so 1/mu = sum r_j eta^(j-1).
    r = series_inverse(mu[1:], DEGREE + 1)
    c = [[r[k + 1] for k in range(DEGREE)]]  # C_0 = 1/mu - 1/eta
    for n in range(1, ORDERS):
        prev = c[-1]
        pole = prev[1] + g[n] * r[0]
        if pole != 0:
            raise AssertionError(f"the 1/eta term of C_{n} does not cancel")
        length = len(prev) - 2
        c.append([(k + 2) * prev[k + 2] + g[n] * r[k + 1] for k in range(length)])
    return c


def round15(value):
    """A rational rounded to 15 significant digits, as a decimal string in exponent form."""
    getcontext().prec = 60
    d = Decimal(value.numerator) / Decimal(value.denominator)
    if d == 0:
        return "0.0"
    exponent = d.adjusted()
    q = d.quantize(Decimal(1).scaleb(exponent - 14), rounding=ROUND_HALF_EVEN)
    if q.adjusted() != exponent:  # rounding carried into a new digit
        q = d.quantize(Decimal(1).scaleb(exponent - 13), rounding=ROUND_HALF_EVEN)
    return f"{q:.14e}"


def table():
    c = coefficient_functions()
    rows = []
    for n in range(ORDERS):
        for k in range(LENGTHS[n] + 1):
            rows.append((n, k, round15(c[n][k])))
    return rows


def cpp_header(rows):
    out = []
    out.append("#pragma once")
    out.append("// Taylor coefficients of Temme's coefficient functions C_0 .. C_7 of the uniform")
    out.append("// asymptotic expansion of the incomplete gamma ratio, in powers of eta, rounded to")
    out.append("// 15 significant digits. Generated by tools/temme_coefficients.py --cpp; do not edit.")
    out.append("")
    out.append("#include <array>")
    out.append("")
    out.append("namespace zek::temme {")
    out.append("")
    by_order = {}
    for n, k, v in rows:
        by_order.setdefault(n, []).append(v)
    for n in range(ORDERS):
        vals = by_order[n]
        if len(vals) > 1:
            out.append(f"// C_{n}: constant term, then the coefficients of eta^1 .. eta^{len(vals) - 1}.")
        else:
            out.append(f"// C_{n}: constant term only.")
        out.append(f"inline constexpr double c{n}0 = {vals[0]};")
        if len(vals) > 1:
            out.append(f"inline constexpr std::array<double, {len(vals) - 1}> d{n} = {{")
            for v in vals[1:]:
                out.append(f"    {v},")
            out.append("};")
        out.append("")
    out.append("}  // namespace zek::temme")
    return "\n".join(out) + "\n"


def main(argv):
    rows = table()
    if len(argv) > 1 and argv[1] == "--cpp":
        sys.stdout.write(cpp_header(rows))
    elif len(argv) > 1:
        sys.stderr.write(__doc__)
        return 2
    else:
        for n, k, v in rows:
            print(n, k, v)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
