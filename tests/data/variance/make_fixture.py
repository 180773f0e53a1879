#!/usr/bin/env python3
"""Writes the input files of the variance fixture (run id "fixture") into this directory.

Two exposures (units 1 and 2), one covariate in both models, a trailing window of two records,
records outside the analysis period and with missing exposures, tied exit times; a validation
study whose records fall on the failure times so that the failure times pool into exactly two
risk-set groups, with exactly one validation subject that has records in both groups. Seeds are
tried in order until a draw has that shape; the files are deterministic.
"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from reference_variance import risk_set_windows  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = "fixture"
UNITS = [1.0, 2.0]
GROUPNUM = 9


def draw(seed):
    rnd = random.Random(seed)
    main = []
    for sid in range(1, 41):
        age = rnd.randint(48, 54)
        n = rnd.randint(2, 6)
        event = 1 if rnd.random() < 0.45 else 0
        x_true = rnd.gauss(0.0, 1.0)
        for k in range(n):
            if k:
                age += 2 if rnd.random() < 0.15 else 1
            s1 = round(x_true + rnd.gauss(0.0, 0.6), 4)
            s2 = round(0.5 * x_true + rnd.gauss(0.0, 0.8), 4) * UNITS[1]
            cov = round(rnd.gauss(0.0, 1.0), 4)
            last = k == n - 1
            period = 0 if (not last and rnd.random() < 0.08) else 1
            missing = 1 if (not last and rnd.random() < 0.08) else 0
            main.append((sid, age, event if last else 0, s1, round(s2, 4), cov, period, missing))
    exits = {}
    for r in main:
        exits[r[0]] = r
    tf = sorted({r[1] for r in exits.values() if r[2] == 1})
    val = []
    for vid in range(901, 913):
        ages = sorted(rnd.sample(tf, rnd.randint(1, 3)))
        for age in ages:
            x1, x2 = rnd.gauss(0, 1), rnd.gauss(0, 1)
            cov = round(rnd.gauss(0.0, 1.0), 4)
            ref1 = round(0.2 + 0.7 * x1 + 0.1 * x2 + 0.2 * cov + rnd.gauss(0, 0.3), 4)
            ref2 = round(-0.1 + 0.2 * x1 + 0.6 * x2 - 0.1 * cov + rnd.gauss(0, 0.3), 4)
            val.append((vid, age, ref1, round(x1, 4), ref2 * UNITS[1], round(x2, 4) * UNITS[1], cov))
    return main, val, tf


def shaped(val, windows):
    if len(windows) != 2:
        return False
    members = [set(), set()]
    counts = [0, 0]
    for r in val:
        for g, (lo, up) in enumerate(windows):
            if lo <= r[1] <= up:
                members[g].add(r[0])
                counts[g] += 1
    return len(members[0] & members[1]) == 1 and min(counts) >= 7


def main():
    seed = 1
    while True:
        m, v, tf = draw(seed)
        if shaped(v, risk_set_windows((r[1] for r in v), tf, GROUPNUM)):
            break
        seed += 1
    # Validation subjects in file order by identifier, each subject's records by age.
    nage_main = max(sum(1 for r in m if r[0] == s) for s in {r[0] for r in m})
    nage_val = max(sum(1 for r in v if r[0] == s) for s in {r[0] for r in v})
    params = [40, len({r[0] for r in v}), 30, nage_val, nage_main, 2, 0, 0, len(m), len(v),
              GROUPNUM, 2, 1, 1, 0, 0]
    w = lambda stem, text: open(os.path.join(HERE, "%s.%s.dat" % (stem, RUN)), "w").write(text)
    w("runparams", "".join(" %d\n" % p for p in params))
    w("exunit", "".join(" %g\n" % u for u in UNITS))
    w("expnames", " 'expo1'\n 'expo2'\n")
    w("covnames", " 'cov1'\n")
    w("xinitial", " 0.0\n 0.0\n 0.0\n")
    w("xupbound", " 5.0\n 5.0\n 5.0\n")
    w("xlowbound", " -5.0\n -5.0\n -5.0\n")
    w("main", "".join(" %d %d %d %.4f %.4f %.4f %d %d\n" % r for r in m))
    w("validation", "".join(" %d %d %.4f %.4f %.4f %.4f %.4f\n" % r for r in v))
    print("seed", seed)


if __name__ == "__main__":
    main()
