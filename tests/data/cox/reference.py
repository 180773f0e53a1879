#!/usr/bin/env python3
"""Expected values of the Cox reference fixture, computed independently of the C++ code.

Reads the run parameters, units and main-study file of run "ref" in this directory and writes
expected.ref.txt: log partial likelihood, score and information (Breslow ties) at fixed
coefficient vectors, the maximum partial-likelihood estimate by Newton's method and its standard
errors. Everything is computed on the counting-process form, one row per record with
start = age - 1/2 and stop = age: a record is at risk at failure time t when start < t <= stop,
which for these whole-number ages is age == t. Arithmetic is exact (fractions) where it can be
and 60-digit decimal elsewhere (exp, log, square root). Standard library only.

Usage: python3 reference.py   (from any directory; rewrites expected.ref.txt beside it)
"""
from decimal import Decimal, getcontext
from fractions import Fraction
import os

getcontext().prec = 60
HERE = os.path.dirname(os.path.abspath(__file__))
RUN = "ref"


def values(stem):
    with open(os.path.join(HERE, f"{stem}.{RUN}.dat")) as f:
        return [line.split() for line in f if line.strip()]


def main():
    p = [int(x[0]) for x in values("runparams")]
    nex, ncovm, ncove, ncovem = p[5], p[13], p[14], p[15]
    ncox = ncovm + ncovem
    units = [float(x[0]) for x in values("exunit")]
    rows = []  # (start, stop, event, subject, z)
    subjects = []
    for rec in values("main"):
        sid, age, ev = int(rec[0]), Fraction(rec[1]), Fraction(rec[2])
        # Exposures are divided by their units in double precision, as the program reads them.
        z = [Fraction(float(rec[3 + e]) / units[e]) for e in range(nex)]
        covs = rec[3 + nex: 3 + nex + ncove + ncox]
        z += [Fraction(c) for c in covs[ncove: ncove + ncox]]
        if not subjects or subjects[-1][0] != sid:
            subjects.append([sid, []])
        subjects[-1][1].append((age, ev, z))
    for sid, recs in subjects:
        for k, (age, ev, z) in enumerate(recs):
            last = k == len(recs) - 1
            rows.append((age - Fraction(1, 2), age, ev if last else Fraction(0), sid, z))
    m = nex + ncox
    times = sorted({r[1] for r in rows if r[2] != 0})

    def at_risk(t):
        return [r for r in rows if r[0] < t <= r[1]]

    def events(t):
        return [r for r in rows if r[2] == 1 and r[1] == t]

    def evaluate(beta):
        """log L, score and information (Breslow) at beta (a list of Decimals)."""
        ll = Decimal(0)
        u = [Decimal(0)] * m
        info = [[Decimal(0)] * m for _ in range(m)]
        for t in times:
            risk = at_risk(t)
            d = len(events(t))
            w = [sum(beta[l] * Decimal(r[4][l].numerator) / Decimal(r[4][l].denominator)
                     for l in range(m)).exp() for r in risk]
            zd = [[Decimal(r[4][l].numerator) / Decimal(r[4][l].denominator) for l in range(m)]
                  for r in risk]
            s0 = sum(w)
            s1 = [sum(w[q] * zd[q][a] for q in range(len(risk))) for a in range(m)]
            s2 = [[sum(w[q] * zd[q][a] * zd[q][b] for q in range(len(risk))) for b in range(m)]
                  for a in range(m)]
            for r in events(t):
                for l in range(m):
                    zl = Decimal(r[4][l].numerator) / Decimal(r[4][l].denominator)
                    ll += beta[l] * zl
                    u[l] += zl
            ll -= d * s0.ln()
            for a in range(m):
                u[a] -= d * s1[a] / s0
                for b in range(m):
                    info[a][b] += d * (s2[a][b] / s0 - s1[a] * s1[b] / (s0 * s0))
        return ll, u, info

    def solve(a, b):
        n = len(b)
        aug = [row[:] + [b[i]] for i, row in enumerate(a)]
        for c in range(n):
            piv = max(range(c, n), key=lambda r: abs(aug[r][c]))
            aug[c], aug[piv] = aug[piv], aug[c]
            for r in range(n):
                if r != c:
                    f = aug[r][c] / aug[c][c]
                    aug[r] = [x - f * y for x, y in zip(aug[r], aug[c])]
        return [aug[i][n] / aug[i][i] for i in range(n)]

    def inverse(a):
        n = len(a)
        cols = [solve(a, [Decimal(1 if i == j else 0) for i in range(n)]) for j in range(n)]
        return [[cols[j][i] for j in range(n)] for i in range(n)]

    out = []

    def put(name, vals):
        out.append(name + " " + " ".join(format(v, ".25e") for v in vals))

    def point(name, beta):
        ll, u, info = evaluate(beta)
        put("beta_" + name, beta)
        put("loglik_" + name, [ll])
        put("score_" + name, u)
        put("information_" + name, [info[a][b] for b in range(m) for a in range(m)])  # by columns
        inv = inverse(info)
        put("se_" + name, [inv[i][i].sqrt() for i in range(m)])

    put("failure_times", [Decimal(t.numerator) / Decimal(t.denominator) for t in times])
    point("zero", [Decimal(0)] * m)
    point("fixed", [Decimal("0.3"), Decimal("-0.2"), Decimal("0.1")][:m])
    beta = [Decimal(0)] * m
    for _ in range(100):
        ll, u, info = evaluate(beta)
        step = solve(info, u)
        beta = [b + s for b, s in zip(beta, step)]
        if max(abs(s) for s in step) < Decimal("1e-40"):
            break
    point("hat", beta)
    # The point at which the program's fit stops (its optimizer ends within 1e-4 of the maximum):
    # the standard errors there are compared to 1e-8.
    fit = os.path.join(HERE, f"fitpoint.{RUN}.txt")
    if os.path.exists(fit):
        with open(fit) as f:
            fp = [Decimal(float(x)) for x in f.read().split()]
        point("fitpoint", fp)

    with open(os.path.join(HERE, f"expected.{RUN}.txt"), "w") as f:
        f.write("# Written by reference.py from main.ref.dat; do not edit.\n")
        f.write("# Breslow ties, counting-process rows (age - 1/2, age]; information by columns.\n")
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
