#!/usr/bin/env python3
"""Independent computation of zek_abmon's point estimates, for the calibration tests.

Reads a run's input files and computes, with nothing but the Python standard library:
  * the uncorrected estimates: Breslow Cox fit on the window-averaged surrogate exposures;
  * the corrected estimates: failure times pooled into risk-set groups, the error model fitted by
    least squares in each group, every main-study record calibrated with its group's model, the
    calibrated values window-averaged, and the Breslow Cox fit on them.
The Cox fits are found by Newton's method on the log partial likelihood with its exact gradient
and information. Nothing here shares code or numerical method with the C++ programs (the least
squares are solved by Cholesky factorisation of the normal equations, not by an explicit
inverse).

Usage: independent_zek.py <directory> <run-id>   (prints the results on standard output)
Each record of the input files is assumed to stand on one line, as the cohort generator writes.
"""
import bisect
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from reference_variance import risk_set_windows, rows as values  # noqa: E402


def solve_spd(a, b):
    """Solves a x = b for a symmetric positive definite a by Cholesky factorisation."""
    n = len(a)
    l = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1):
            s = a[i][j] - sum(l[i][k] * l[j][k] for k in range(j))
            if i == j:
                if s <= 0.0:
                    raise ValueError("matrix not positive definite")
                l[i][i] = math.sqrt(s)
            else:
                l[i][j] = s / l[j][j]
    y = [0.0] * n
    for i in range(n):
        y[i] = (b[i] - sum(l[i][k] * y[k] for k in range(i))) / l[i][i]
    x = [0.0] * n
    for i in reversed(range(n)):
        x[i] = (y[i] - sum(l[k][i] * x[k] for k in range(i + 1, n))) / l[i][i]
    return x


class Run:
    def __init__(self, directory, run_id):
        name = lambda stem: "%s/%s.%s.dat" % (directory, stem, run_id)
        p = [int(r[0]) for r in values(name("runparams"))[:16]]
        (self.nmain, self.nval, _nageobs, _nage_val, _nage_main, self.nex, self.isres, _istype,
         self.mainobs, self.valobs, self.groupnum, self.month, self.month1, ncovm, ncove,
         ncovem) = p
        self.ncove = ncove
        self.ncov = ncove if self.isres == 1 else ncove + ncovm
        self.ncox = ncovm + ncovem          # Cox covariates: columns ncove+1 .. ncove+ncox
        self.ncovvm = ncove + self.ncox
        units = [float(r[0]) for r in values(name("exunit"))[:self.nex]]
        nex = self.nex

        # Main study: subjects are runs of equal identifiers.
        self.subjects = []
        for r in values(name("main"))[:self.mainobs]:
            pos = 0
            sid = int(r[pos]); pos += 1
            age = float(r[pos]); pos += 1
            event = float(r[pos]); pos += 1
            sur = [float(r[pos + e]) / units[e] for e in range(nex)]; pos += nex
            res = None
            if self.isres != 0:
                res = [float(r[pos + e]) / units[e] for e in range(nex)]; pos += nex
            cov = [float(x) for x in r[pos:pos + self.ncovvm]]; pos += self.ncovvm
            period, missing = int(r[pos]), int(r[pos + 1])
            rec = dict(age=age, event=event, sur=sur, res=res, cov=cov, period=period,
                       missing=missing)
            if self.subjects and self.subjects[-1]["id"] == sid:
                self.subjects[-1]["records"].append(rec)
            else:
                self.subjects.append(dict(id=sid, records=[rec]))
        assert len(self.subjects) == self.nmain

        # Validation study.
        self.validation = []
        for r in values(name("validation"))[:self.valobs]:
            sid = int(r[0])
            age = float(r[1])
            ref = [float(r[2 + 2 * e]) / units[e] for e in range(nex)]
            sur = [float(r[3 + 2 * e]) / units[e] for e in range(nex)]
            cov = [float(x) for x in r[2 + 2 * nex:2 + 2 * nex + self.ncov]]
            rec = dict(age=age, ref=ref, sur=sur, cov=cov)
            if self.validation and self.validation[-1]["id"] == sid:
                self.validation[-1]["records"].append(rec)
            else:
                self.validation.append(dict(id=sid, records=[rec]))
        assert len(self.validation) == self.nval
        for s in self.validation:
            s["exit"] = s["records"][-1]["age"]
        self.validation.sort(key=lambda s: s["exit"])

    # The analysis rule: a record is analysed when it lies in the period with its exposure present
    # and its window holds a record whose exposure is present (or it keeps its own value, before
    # month1); a subject when its last record is.
    def window(self, j):
        return max(1, j - self.month + 1), j - self.month1 + 1

    def record_kept(self, s, j):
        recs = s["records"]
        r = recs[j - 1]
        if r["period"] < 1 or r["missing"] != 0:
            return False
        if j < self.month1:
            return True
        lo, hi = self.window(j)
        return any(recs[m - 1]["missing"] == 0 for m in range(lo, hi + 1))

    def subject_kept(self, s):
        return self.record_kept(s, len(s["records"]))

    def window_average(self, s, point):
        """Window averages of one subject's per-record values (lists of nex values)."""
        out = []
        recs = s["records"]
        for j in range(1, len(recs) + 1):
            if j < self.month1:
                out.append(list(point[j - 1]))
                continue
            lo, hi = self.window(j)
            inside = [point[m - 1] for m in range(lo, hi + 1) if recs[m - 1]["missing"] == 0]
            if inside:
                out.append([sum(v[e] for v in inside) / len(inside) for e in range(self.nex)])
            else:
                out.append([0.0] * self.nex)
        return out

    def analysed(self, exposures):
        """The records of the analysis, as (subject id, records) with (age, event, Z) each; the
        exposures of a subject's records are given per subject."""
        out = []
        for s, z in zip(self.subjects, exposures):
            if not self.subject_kept(s):
                continue
            recs = []
            for j, (r, zr) in enumerate(zip(s["records"], z), start=1):
                if self.record_kept(s, j):
                    cox_cov = r["cov"][self.ncove:self.ncove + self.ncox]
                    recs.append((r["age"], r["event"], list(zr) + cox_cov))
            out.append((s["id"], recs))
        return out

    @staticmethod
    def failure_times(analysed):
        events = {}
        for _sid, recs in analysed:
            age, event, _z = recs[-1]
            events[age] = events.get(age, 0.0) + event
        return sorted(t for t, d in events.items() if d != 0.0)

    def cox_fit(self, analysed):
        tf = self.failure_times(analysed)
        at = {t: [] for t in tf}
        for _sid, recs in analysed:
            for age, _e, z in recs:
                if age in at:
                    at[age].append(z)
        cases = {t: [] for t in tf}
        count = {t: 0.0 for t in tf}
        for _sid, recs in analysed:
            age, event, z = recs[-1]
            if age in count:
                count[age] += event
                if event == 1.0:
                    cases[age].append(z)
        nd = self.nex + self.ncox
        beta = [0.0] * nd

        def derivatives(b):
            loglik, grad = 0.0, [0.0] * nd
            info = [[0.0] * nd for _ in range(nd)]
            for t in tf:
                s0, s1 = 0.0, [0.0] * nd
                s2 = [[0.0] * nd for _ in range(nd)]
                for z in at[t]:
                    w = math.exp(sum(bi * zi for bi, zi in zip(b, z)))
                    s0 += w
                    for a in range(nd):
                        s1[a] += w * z[a]
                        for c in range(nd):
                            s2[a][c] += w * z[a] * z[c]
                d = count[t]
                for z in cases[t]:
                    loglik += sum(bi * zi for bi, zi in zip(b, z))
                    for a in range(nd):
                        grad[a] += z[a]
                loglik -= d * math.log(s0)
                for a in range(nd):
                    grad[a] -= d * s1[a] / s0
                    for c in range(nd):
                        info[a][c] += d * (s2[a][c] / s0 - s1[a] * s1[c] / (s0 * s0))
            return loglik, grad, info

        for _ in range(100):
            loglik, grad, info = derivatives(beta)
            step = solve_spd(info, grad)
            beta = [b + s for b, s in zip(beta, step)]
            if max(abs(s) for s in step) < 1e-13:
                break
        else:
            raise RuntimeError("Newton's method did not converge")
        return beta, loglik

    def naive(self):
        averages = [self.window_average(s, [r["sur"] for r in s["records"]])
                    for s in self.subjects]
        return self.cox_fit(self.analysed(averages))

    def error_models(self, windows):
        models = []
        for low, up in windows:
            rows = []
            for s in self.validation:
                if s["exit"] < low:
                    continue
                for r in s["records"]:
                    if low <= r["age"] <= up and r["ref"][0] != -1.0 and r["sur"][0] != -1.0:
                        rows.append(([1.0] + r["sur"] + r["cov"], r["ref"]))
            q1 = 1 + self.nex + self.ncov
            if len(rows) < q1:
                raise RuntimeError("group %s-%s has too few observations" % (low, up))
            xtx = [[sum(w[a] * w[c] for w, _ in rows) for c in range(q1)] for a in range(q1)]
            coef = []
            for e in range(self.nex):
                xty = [sum(w[a] * y[e] for w, y in rows) for a in range(q1)]
                coef.append(solve_spd(xtx, xty))
            models.append(dict(n=len(rows), coef=coef))
        return models

    def corrected(self):
        naive_analysed = self.analysed([[r["sur"] for r in s["records"]] for s in self.subjects])
        tf = self.failure_times(naive_analysed)
        windows = risk_set_windows((r["age"] for s in self.validation for r in s["records"]), tf,
                                   self.groupnum)
        models = self.error_models(windows)
        group_of_tf = []
        for j, t in enumerate(tf):
            group_of_tf.append(next(g for g, (lo, up) in enumerate(windows) if lo <= t <= up))

        def group(age):
            if age < tf[0]:
                return 0
            if age > tf[-1]:
                return len(windows) - 1
            return group_of_tf[bisect.bisect_right(tf, age) - 1]

        averages = []
        for s in self.subjects:
            point = []
            for r in s["records"]:
                if r["missing"] != 0:
                    point.append([0.0] * self.nex)
                    continue
                w = [1.0] + (r["res"] if self.isres != 0 else r["sur"]) + r["cov"][:self.ncov]
                coef = models[group(r["age"])]["coef"]
                point.append([sum(c * x for c, x in zip(coef[e], w)) for e in range(self.nex)])
            averages.append(self.window_average(s, point))
        beta, loglik = self.cox_fit(self.analysed(averages))
        return beta, loglik, windows, models


def main():
    run = Run(sys.argv[1], sys.argv[2])
    nb, nl = run.naive()
    zb, zl, windows, models = run.corrected()
    print("naive " + " ".join(repr(b) for b in nb))
    print("naive_loglik " + repr(nl))
    print("zek " + " ".join(repr(b) for b in zb))
    print("zek_loglik " + repr(zl))
    print("ngrp %d" % len(windows))
    for (lo, up), m in zip(windows, models):
        print("group %r %r %d %s" % (lo, up, m["n"],
                                     " ".join(repr(c) for col in m["coef"] for c in col)))


if __name__ == "__main__":
    main()
