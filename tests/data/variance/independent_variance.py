#!/usr/bin/env python3
"""Independent computation of the corrected estimate's standard errors of zek_abmon.

Reads a run's input files and computes, with nothing but the Python standard library, the whole
chain behind the reported standard errors of the corrected Cox coefficients:
  * the main study ordered by exit time, its window-averaged surrogates and the analysis filter;
  * the failure times, their pooling into risk-set groups, the validation observations of each
    group and its error model by least squares (normal equations solved by Cholesky);
  * the calibrated exposures (each record through its group's model, window-averaged, filtered);
  * the corrected estimate by Newton's method on the Breslow log partial likelihood;
  * A, the information at the estimate;
  * C, the sum of W W' over the subjects, W the score residual written out from its formula;
  * V, the sandwich covariance of the calibration coefficients: per group the inverse of X'X
    (Kronecker) I, and the meat pairing, by validation subject, each observation's estimating
    function w (x) r at the coefficients refitted without it (explicit refits);
  * G, the derivative of minus the score in every calibration coefficient, by forward differences
    with step 1e-4 along directions scaled to each group's columns (as the programs take them),
    and analytically by the chain rule through the window average and the partial likelihood;
  * the standard errors: sqrt diag(A^-1 C A^-1 + A^-1 G'VG A^-1) and the companions.
Nothing here shares code or numerical method with the C++ programs beyond the definitions.

Usage: independent_variance.py <directory> <run-id>   (results on standard output)
Each input record is assumed to stand on one line, as the fixture's generator writes them. What
this computation shares with zek_cum's is in ../reference_variance.py.
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from reference_variance import (  # noqa: E402
    FLOOR, add_case_derivative, add_risk_set_derivative, calibration_covariance, file_names,
    forward_differences, group_of_age, observations, outer_products, print_results,
    risk_set_windows, rows, score_residual, units, validation_study)


def cholesky_solve(a, b):
    n = len(a)
    l = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1):
            s = a[i][j] - math.fsum(l[i][k] * l[j][k] for k in range(j))
            if i == j:
                if s <= 0.0:
                    raise ValueError("not positive definite")
                l[i][i] = math.sqrt(s)
            else:
                l[i][j] = s / l[j][j]
    y = [0.0] * n
    for i in range(n):
        y[i] = (b[i] - math.fsum(l[i][k] * y[k] for k in range(i))) / l[i][i]
    x = [0.0] * n
    for i in reversed(range(n)):
        x[i] = (y[i] - math.fsum(l[k][i] * x[k] for k in range(i + 1, n))) / l[i][i]
    return x


def inverse(a):
    n = len(a)
    cols = [cholesky_solve(a, [1.0 if i == j else 0.0 for i in range(n)]) for j in range(n)]
    return [[cols[j][i] for j in range(n)] for i in range(n)]


class Run:
    def __init__(self, directory, run_id):
        name = file_names(directory, run_id)
        p = [int(r[0]) for r in rows(name("runparams"))[:16]]
        (self.nmain, self.nval, _, _, _, self.nex, self.isres, _, mainobs, valobs, self.groupnum,
         self.month, self.month1, ncovm, ncove, ncovem) = p
        self.ncove = ncove
        self.ncov = ncove if self.isres == 1 else ncove + ncovm
        self.ncox = ncovm + ncovem
        ncovvm = ncove + self.ncox
        unit = units(name, self.nex)
        nex = self.nex
        subjects = []
        for r in rows(name("main"))[:mainobs]:
            k = 0
            sid, age, event = int(r[0]), float(r[1]), float(r[2])
            k = 3
            sur = [float(r[k + e]) / unit[e] for e in range(nex)]
            k += nex
            res = None
            if self.isres != 0:
                res = [float(r[k + e]) / unit[e] for e in range(nex)]
                k += nex
            cov = [float(x) for x in r[k:k + ncovvm]]
            k += ncovvm
            rec = dict(age=age, event=event, sur=sur, res=res, cov=cov, period=int(r[k]),
                       missing=int(r[k + 1]))
            if subjects and subjects[-1]["id"] == sid:
                subjects[-1]["recs"].append(rec)
            else:
                subjects.append(dict(id=sid, recs=[rec]))
        assert len(subjects) == self.nmain
        # Ascending exit time; the order among equal exit times changes only roundings.
        self.subjects = sorted(subjects, key=lambda s: s["recs"][-1]["age"])
        self.val = validation_study(name, valobs, unit, nex, self.ncov)

    @staticmethod
    def kept(s):
        return s["recs"][-1]["period"] >= 1 and s["recs"][-1]["missing"] == 0

    def window(self, s, point):
        """Window averages of one subject's per-record lists; also the weights: for record j,
        the list of (record index, weight) that its average takes."""
        recs = s["recs"]
        out, weights = [], []
        for j in range(1, len(recs) + 1):
            if j < self.month1:
                out.append(list(point[j - 1]))
                weights.append([(j - 1, 1.0)])
                continue
            lo, hi = max(1, j - self.month + 1), j - self.month1 + 1
            inside = [m - 1 for m in range(lo, hi + 1) if recs[m - 1]["missing"] == 0]
            if inside:
                out.append([math.fsum(point[m][e] for m in inside) / len(inside)
                            for e in range(self.nex)])
                weights.append([(m, 1.0 / len(inside)) for m in inside])
            else:
                out.append([0.0] * self.nex)
                weights.append([])
        return out, weights

    def analysed(self, per_subject):
        """Subjects of the analysis: (exit, event, records) with records (age, Z, source index)."""
        out = []
        for s, z in zip(self.subjects, per_subject):
            if not self.kept(s):
                continue
            recs = []
            for j, r in enumerate(s["recs"]):
                if r["period"] >= 1 and r["missing"] == 0:
                    recs.append((r["age"], list(z[j]) + r["cov"][self.ncove:self.ncove + self.ncox], j))
            out.append(dict(exit=s["recs"][-1]["age"], event=s["recs"][-1]["event"], recs=recs,
                            subject=s))
        return out

    @staticmethod
    def failure_times(an):
        d = {}
        for s in an:
            d[s["exit"]] = d.get(s["exit"], 0.0) + s["event"]
        return sorted(t for t, c in d.items() if c != 0.0)

    # ---- the Cox model on a set of analysed subjects
    def setup_cox(self, an):
        tf = self.failure_times(an)
        self.tf = tf
        self.evcnt = {t: 0.0 for t in tf}
        for s in an:
            if s["exit"] in self.evcnt:
                self.evcnt[s["exit"]] += s["event"]

    def at_risk(self, an):
        """For each failure time, the at-risk (subject index, Z): a subject's last record at that
        age, subjects not exiting before it."""
        out = {t: [] for t in self.tf}
        for i, s in enumerate(an):
            last = {}
            for age, z, _ in s["recs"]:
                if age in out and s["exit"] >= age:
                    last[age] = z
            for t, z in last.items():
                out[t].append((i, z))
        return out

    def sums(self, risk, b):
        nd = len(b)
        s = {}
        for t in self.tf:
            s0, s1 = 0.0, [0.0] * nd
            s2 = [[0.0] * nd for _ in range(nd)]
            for _, z in risk[t]:
                w = math.exp(math.fsum(bi * zi for bi, zi in zip(b, z)))
                s0 += w
                for a in range(nd):
                    s1[a] += w * z[a]
                    for c in range(nd):
                        s2[a][c] += w * z[a] * z[c]
            s[t] = (s0, s1, s2)
        return s

    def score_info(self, an, b):
        nd = len(b)
        risk = self.at_risk(an)
        s = self.sums(risk, b)
        u = [0.0] * nd
        info = [[0.0] * nd for _ in range(nd)]
        for x in an:
            if x["event"] == 1.0 and x["exit"] in self.evcnt:
                z = x["recs"][-1][1]
                for a in range(nd):
                    u[a] += z[a]
        for t in self.tf:
            s0, s1, s2 = s[t]
            d = self.evcnt[t]
            for a in range(nd):
                u[a] -= d * s1[a] / max(s0, FLOOR)
                for c in range(nd):
                    info[a][c] += d * (s2[a][c] / max(s0, FLOOR) - s1[a] * s1[c] / max(s0 * s0, FLOOR))
        return u, info

    def newton(self, an):
        nd = self.nex + self.ncox
        b = [0.0] * nd
        for _ in range(100):
            u, info = self.score_info(an, b)
            step = cholesky_solve(info, u)
            b = [x + y for x, y in zip(b, step)]
            if max(abs(y) for y in step) < 1e-14:
                return b
        raise RuntimeError("Newton's method did not converge")

    def middle_term(self, an, b):
        nd = len(b)
        risk = self.at_risk(an)
        s = self.sums(risk, b)
        by_subject = {}
        for t in self.tf:
            for i, z in risk[t]:
                by_subject.setdefault(i, []).append((t, z))
        residuals = []
        for i, x in enumerate(an):
            ss2 = [0.0] * nd
            own = None
            for t, z in by_subject.get(i, []):
                s0, s1, _ = s[t]
                s0a = max(s0, FLOOR)
                rr = math.exp(math.fsum(bi * zi for bi, zi in zip(b, z)))
                if t <= x["exit"]:
                    for k in range(nd):
                        ss2[k] += rr * (z[k] - s1[k] / s0a) / (self.nmain * s0a)
                if t == x["exit"]:
                    own = (z, s1, s0a)

            def case(own=own, ss2=ss2):
                if own is None:
                    return None
                z, s1, s0a = own
                return [z[k] - ss2[k] - s1[k] / s0a for k in range(nd)]
            residuals.append(score_residual(x["event"], ss2, case))
        return outer_products(residuals, nd)

    # ---- calibration
    def least_squares(self, rows_):
        q1 = 1 + self.nex + self.ncov
        xtx = [[math.fsum(w[a] * w[c] for w, _, _ in rows_) for c in range(q1)] for a in range(q1)]
        coef = []
        for e in range(self.nex):
            xty = [math.fsum(w[a] * y[e] for w, y, _ in rows_) for a in range(q1)]
            coef.append(cholesky_solve(xtx, xty))
        return coef  # coef[e][l]

    def calibrated(self, windows, coefs):
        """Calibrated, window-averaged exposures of every subject at coefficients coefs[g][e][l],
        with the weights of the window average."""
        group = group_of_age(windows, self.tf)
        out, weights, regressors = [], [], []
        for s in self.subjects:
            point, regs = [], []
            for r in s["recs"]:
                if r["missing"] != 0:
                    point.append([0.0] * self.nex)
                    regs.append(None)
                    continue
                w = [1.0] + (r["res"] if self.isres != 0 else r["sur"]) + r["cov"][:self.ncov]
                g = group(r["age"])
                point.append([math.fsum(c * x for c, x in zip(coefs[g][e], w))
                              for e in range(self.nex)])
                regs.append((g, w))
            ave, wts = self.window(s, point)
            out.append(ave)
            weights.append(wts)
            regressors.append(regs)
        return out, weights, regressors


def main():
    run = Run(sys.argv[1], sys.argv[2])
    nex, ncov = run.nex, run.ncov
    nl = nex + ncov + 1
    npa = nex * nl

    # Failure times of the analysed subjects (the surrogates do not matter for them).
    run.setup_cox(run.analysed([[r["sur"] for r in s["recs"]] for s in run.subjects]))
    windows = risk_set_windows((r["age"] for s in run.val for r in s["recs"]), run.tf,
                               run.groupnum)
    obs = observations(run.val, windows)
    ngrp = len(windows)
    coefs = [run.least_squares(o) for o in obs]
    cal, weights, regressors = run.calibrated(windows, coefs)
    an = run.analysed(cal)
    beta = run.newton(an)
    nd = len(beta)
    _, a_info = run.score_info(an, beta)
    c_mid = run.middle_term(an, beta)

    # V: explicit leave-one-out refits; T(g) = (X'X)^-1 (x) I.
    n_all = npa * ngrp
    v_cov = calibration_covariance(
        obs, run.least_squares,
        lambda g, o: inverse([[math.fsum(w[a] * w[c] for w, _, _ in o) for c in range(nl)]
                              for a in range(nl)]), nex, nl)

    # G by forward differences of minus the score.
    def minus_score(cf):
        cal_, _, _ = run.calibrated(windows, cf)
        u, _ = run.score_info(run.analysed(cal_), beta)
        return [-x for x in u]

    g_fd = forward_differences(minus_score, coefs, obs, nl, nex, nd)

    # G analytically: d(-U)/da(g, l, e) = sum over the analysed records of d(-U)/dZ(rec, e) times
    # dZ(rec, e)/da(g, l, e), the window average's weights of the records calibrated in group g.
    risk = run.at_risk(an)
    sums = run.sums(risk, beta)
    dz = {}  # (subject index, record position, exposure) -> d(-U)/dZ
    for i, x in enumerate(an):
        if x["event"] == 1.0 and x["exit"] in run.evcnt:
            add_case_derivative(dz, (i, len(x["recs"]) - 1), nex, nd)
    for t in run.tf:
        s0, s1, _ = sums[t]
        d = run.evcnt[t]
        for i, z in risk[t]:
            pos = max(p for p, r in enumerate(an[i]["recs"]) if r[0] == t)
            add_risk_set_derivative(dz, (i, pos), z, beta, s0, s1, d, nex)
    kept_subjects = [k for k, s in enumerate(run.subjects) if run.kept(s)]
    g_an = [[0.0] * nd for _ in range(n_all)]
    for (i, pos, e), dv in dz.items():
        k = kept_subjects[i]
        src = an[i]["recs"][pos][2]
        for j1, wt in weights[k][src]:
            g, w = regressors[k][j1]
            for l in range(nl):
                for m in range(nd):
                    g_an[g * npa + l * nex + e][m] += dv[m] * wt * w[l]

    print("ngrp %d" % ngrp)
    print("count4 " + " ".join(str(len(o)) for o in obs))
    print_results(beta, a_info, c_mid, v_cov, g_fd, g_an, inverse(a_info))


if __name__ == "__main__":
    main()
