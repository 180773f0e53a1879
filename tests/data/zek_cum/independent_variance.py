#!/usr/bin/env python3
"""Independent computation of zek_cum's corrected estimate and its standard errors.

Reads a run's input files and computes, with nothing but the Python standard library, the whole
chain behind the reported standard errors of the corrected Cox coefficients:
  * the main study in subjects (consecutive equal identifiers, records in file order), ordered by
    exit time; the failure times; the uncorrected estimate on the cumulative total (istype 3) or
    average of the surrogates, taken over each subject's records in file order;
  * the failure times pooled into risk-set groups, each group's validation observations, and its
    error model: least squares by Householder QR of the design (1, surrogates, error-model
    covariates), with the squared correlation of each surrogate and its reference as fit quality;
  * every record calibrated by the model of the group of the latest failure time not after its
    age, and the calibrated values summarised cumulatively as the surrogates were;
  * the corrected estimate by Newton's method on the Breslow log partial likelihood, whose risk
    set at a failure time is every record at exactly that age;
  * A, the information at the estimate;
  * C, the sum over all subjects of W W', W the score residual written out from its formula: at a
    failure time a subject is at risk through its last record at that age if it has not left
    before it, and every compensator term is divided by the declared number of subjects nmain;
  * V, the covariance of the calibration coefficients: per group (X'X)^-1 (Kronecker) I from the
    QR factor R, the meat pairing, by validation subject, each observation's estimating function
    w (x) r at the coefficients refitted without it (explicit refits);
  * G, the derivative of minus the score in every calibration coefficient, by forward differences
    with step 1e-4 along directions scaled to each group's columns (as the program takes them)
    and analytically by the chain rule through the cumulative summary and the partial likelihood;
  * the standard errors sqrt diag(A^-1 C A^-1 + A^-1 G'VG A^-1) and their companions.
Nothing here shares code or numerical method with the C++ programs beyond the definitions.

Usage: independent_variance.py <directory> <run-id> [istype]   (results on standard output)
The optional istype takes the place of the run-parameter file's. Each input record is assumed to
stand on one line, as the fixture's files hold them. What this computation shares with
zek_abmon's is in ../reference_variance.py.
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from reference_variance import (  # noqa: E402
    FLOOR, add_case_derivative, add_risk_set_derivative, calibration_covariance, file_names, fmt,
    forward_differences, group_of_age, observations, outer_products, print_results,
    risk_set_windows, rows, score_residual, units, validation_study)


# ---- dense linear algebra, lists of rows

def householder_qr(a):
    """R (upper triangular, n by n) and the reflections of A (m by n, m >= n)."""
    m, n = len(a), len(a[0])
    r = [list(row) for row in a]
    vs = []
    for k in range(n):
        x = [r[i][k] for i in range(k, m)]
        norm = math.sqrt(math.fsum(t * t for t in x))
        if norm == 0.0:
            raise ValueError("design without full column rank")
        alpha = -norm if x[0] >= 0.0 else norm
        v = list(x)
        v[0] -= alpha
        vnorm2 = math.fsum(t * t for t in v)
        vs.append(v)
        for j in range(k, n):
            s = 2.0 * math.fsum(v[i - k] * r[i][j] for i in range(k, m)) / vnorm2
            for i in range(k, m):
                r[i][j] -= s * v[i - k]
    return [row[:n] for row in r[:n]], vs


def apply_reflections(vs, b):
    b = list(b)
    m = len(b)
    for k, v in enumerate(vs):
        vnorm2 = math.fsum(t * t for t in v)
        s = 2.0 * math.fsum(v[i - k] * b[i] for i in range(k, m)) / vnorm2
        for i in range(k, m):
            b[i] -= s * v[i - k]
    return b


def back_substitute(r, y):
    n = len(r)
    x = [0.0] * n
    for i in reversed(range(n)):
        x[i] = (y[i] - math.fsum(r[i][j] * x[j] for j in range(i + 1, n))) / r[i][i]
    return x


def least_squares(design, responses):
    """Coefficients coef[e][l] of each response column e on the design columns l."""
    r, vs = householder_qr(design)
    n = len(design[0])
    out = []
    for e in range(len(responses[0])):
        qty = apply_reflections(vs, [row[e] for row in responses])
        out.append(back_substitute(r, qty[:n]))
    return out, r


def inverse_from_r(r):
    """(R'R)^-1 = R^-1 R^-T."""
    n = len(r)
    rinv = [[0.0] * n for _ in range(n)]
    for j in range(n):
        e = [1.0 if i == j else 0.0 for i in range(n)]
        col = back_substitute(r, e)
        for i in range(n):
            rinv[i][j] = col[i]
    return [[math.fsum(rinv[i][k] * rinv[j][k] for k in range(n)) for j in range(n)]
            for i in range(n)]


def gauss_jordan_inverse(a):
    n = len(a)
    m = [list(row) + [1.0 if i == j else 0.0 for j in range(n)] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda i: abs(m[i][c]))
        if m[p][c] == 0.0:
            raise ValueError("singular matrix")
        m[c], m[p] = m[p], m[c]
        piv = m[c][c]
        m[c] = [x / piv for x in m[c]]
        for i in range(n):
            if i != c and m[i][c] != 0.0:
                f = m[i][c]
                m[i] = [x - f * y for x, y in zip(m[i], m[c])]
    return [row[n:] for row in m]


def squared_correlation(x, y):
    n = len(x)
    mx, my = math.fsum(x) / n, math.fsum(y) / n
    sxy = math.fsum((a - mx) * (b - my) for a, b in zip(x, y)) / n
    sxx = math.fsum((a - mx) ** 2 for a in x) / n
    syy = math.fsum((b - my) ** 2 for b in y) / n
    return sxy * sxy / (sxx * syy)


class Run:
    def __init__(self, directory, run_id, istype=None):
        name = file_names(directory, run_id)
        p = [int(r[0]) for r in rows(name("runparams"))[:14]]
        (self.nmain, self.nval, _, _, _, self.nex, self.isres, self.istype, mainobs, valobs,
         self.groupnum, ncovm, ncove, ncovem) = p
        if istype is not None:
            self.istype = istype
        # Under the residual method the covariates of both models leave both.
        if self.isres == 1:
            self.ncov, self.ncox = ncove, ncovem
        else:
            self.ncov, self.ncox = ncove + ncovm, ncovm + ncovem
        self.ncove = ncove
        ncovvm = ncove + self.ncox
        nex = self.nex
        unit = units(name, nex)

        subjects = []
        for r in rows(name("main"))[:mainobs]:
            sid = int(r[0])
            rec = dict(age=float(r[1]), event=float(r[2]),
                       sur=[float(r[3 + e]) / unit[e] for e in range(nex)],
                       cov=[float(x) for x in r[3 + nex:3 + nex + ncovvm]])
            if subjects and subjects[-1]["id"] == sid:
                subjects[-1]["recs"].append(rec)
            else:
                subjects.append(dict(id=sid, recs=[rec]))
        assert len(subjects) == self.nmain
        for s in subjects:
            s["exit"] = s["recs"][-1]["age"]
            s["event"] = s["recs"][-1]["event"]
        # Ascending exit time; the order among equal exit times changes only roundings.
        self.subjects = sorted(subjects, key=lambda s: s["exit"])

        self.val = validation_study(name, valobs, unit, nex, self.ncov)
        assert len(self.val) == self.nval

        events = {}
        for s in self.subjects:
            events[s["exit"]] = events.get(s["exit"], 0.0) + s["event"]
        self.tf = sorted(t for t, d in events.items() if d != 0.0)
        self.evcnt = {t: events[t] for t in self.tf}

    # ---- exposures of the Cox model
    def summary(self, values):
        """Cumulative total or average over a subject's records in file order."""
        out = []
        for j in range(1, len(values) + 1):
            col = [math.fsum(values[m][e] for m in range(j)) for e in range(self.nex)]
            out.append(col if self.istype == 3 else [c / j for c in col])
        return out

    def cox_vectors(self, exposures):
        """Per subject, per record: Z = the record's exposures, then its Cox covariates."""
        out = []
        for s, z in zip(self.subjects, exposures):
            out.append([list(z[j]) + r["cov"][self.ncove:self.ncove + self.ncox]
                        for j, r in enumerate(s["recs"])])
        return out

    # ---- Breslow partial likelihood: the risk set of a failure time is every record at its age
    def risk_records(self, z):
        out = {t: [] for t in self.tf}
        for i, s in enumerate(self.subjects):
            for j, r in enumerate(s["recs"]):
                if r["age"] in out:
                    out[r["age"]].append((i, j, z[i][j]))
        return out

    def moments(self, risk, b):
        nd = len(b)
        out = {}
        for t in self.tf:
            ws = [(math.exp(math.fsum(x * y for x, y in zip(b, zz))), zz) for _, _, zz in risk[t]]
            s0 = math.fsum(w for w, _ in ws)
            s1 = [math.fsum(w * zz[a] for w, zz in ws) for a in range(nd)]
            s2 = [[math.fsum(w * zz[a] * zz[c] for w, zz in ws) for c in range(nd)]
                  for a in range(nd)]
            out[t] = (s0, s1, s2)
        return out

    def loglik_score_info(self, z, b):
        nd = len(b)
        m = self.moments(self.risk_records(z), b)
        ll, u = 0.0, [0.0] * nd
        info = [[0.0] * nd for _ in range(nd)]
        for i, s in enumerate(self.subjects):
            if s["event"] == 1.0 and s["exit"] in self.evcnt:
                zz = z[i][-1]
                ll += math.fsum(x * y for x, y in zip(b, zz))
                for a in range(nd):
                    u[a] += zz[a]
        for t in self.tf:
            s0, s1, s2 = m[t]
            assert s0 > 1.0e-6, "a risk-set sum near the floor"
            d = self.evcnt[t]
            ll -= d * math.log(s0)
            for a in range(nd):
                u[a] -= d * s1[a] / s0
                for c in range(nd):
                    info[a][c] += d * (s2[a][c] / s0 - s1[a] * s1[c] / (s0 * s0))
        return ll, u, info

    def newton(self, z):
        nd = self.nex + self.ncox
        b = [0.0] * nd
        ll, u, info = self.loglik_score_info(z, b)
        for _ in range(200):
            inv = gauss_jordan_inverse(info)
            step = [math.fsum(inv[a][c] * u[c] for c in range(nd)) for a in range(nd)]
            t = 1.0
            while True:
                nb = [x + t * y for x, y in zip(b, step)]
                nll, nu, ninfo = self.loglik_score_info(z, nb)
                if nll >= ll - 1e-12 * abs(ll) or t < 1e-6:
                    break
                t *= 0.5
            b, ll, u, info = nb, nll, nu, ninfo
            if max(abs(y) for y in step) * t < 1e-14:
                return b
        raise RuntimeError("Newton's method did not converge")

    # ---- robust middle term
    def middle_term(self, z, b):
        nd = len(b)
        at = {}  # (subject, failure time) -> Z of its last record at that age
        for i, s in enumerate(self.subjects):
            for j, r in enumerate(s["recs"]):
                if r["age"] in self.evcnt and s["exit"] >= r["age"] and z[i][j][0] != -100.0:
                    at[(i, r["age"])] = z[i][j]
        rr = {key: math.exp(math.fsum(x * y for x, y in zip(b, zz))) for key, zz in at.items()}
        at = {key: zz for key, zz in at.items() if rr[key] != 0.0}
        s0 = {t: 0.0 for t in self.tf}
        s1 = {t: [0.0] * nd for t in self.tf}
        for (i, t), zz in sorted(at.items()):
            s0[t] += rr[(i, t)]
            for k in range(nd):
                s1[t][k] += rr[(i, t)] * zz[k]
        s0a = {t: max(s0[t], FLOOR) for t in self.tf}
        residuals = []
        for i, s in enumerate(self.subjects):
            ss2 = [math.fsum(rr[(i, t)] * (at[(i, t)][k] - s1[t][k] / s0a[t]) / (self.nmain * s0a[t])
                             for t in self.tf if (i, t) in at and t <= s["exit"])
                   for k in range(nd)]

            def case(i=i, t=s["exit"], ss2=ss2):
                if t not in self.evcnt or (i, t) not in at:
                    return None
                return [at[(i, t)][k] - ss2[k] - s1[t][k] / s0a[t] for k in range(nd)]
            residuals.append(score_residual(s["event"], ss2, case))
        return outer_products(residuals, nd)

    # ---- calibration
    def fit(self, obs):
        return least_squares([w for w, _, _ in obs], [y for _, y, _ in obs])

    def calibrated(self, windows, coefs):
        """Per subject: the summarised calibrated exposures, and per record (group, regressors)."""
        group = group_of_age(windows, self.tf)
        out, regs = [], []
        for s in self.subjects:
            point, rg = [], []
            for r in s["recs"]:
                w = [1.0] + r["sur"] + r["cov"][:self.ncov]
                g = group(r["age"])
                point.append([math.fsum(c * x for c, x in zip(coefs[g][e], w))
                              for e in range(self.nex)])
                rg.append((g, w))
            out.append(self.summary(point))
            regs.append(rg)
        return out, regs


def main():
    run = Run(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else None)
    nex, ncov = run.nex, run.ncov
    nl = nex + ncov + 1
    npa = nex * nl

    naive = run.newton(run.cox_vectors([run.summary([r["sur"] for r in s["recs"]])
                                        for s in run.subjects]))
    windows = risk_set_windows((r["age"] for s in run.val for r in s["recs"]), run.tf,
                               run.groupnum)
    obs = observations(run.val, windows)
    ngrp = len(windows)
    fits = [run.fit(o) for o in obs]
    coefs = [f[0] for f in fits]
    rsq = [[squared_correlation([w[1 + e] for w, _, _ in o], [y[e] for _, y, _ in o])
            for e in range(nex)] for o in obs]
    cal, regs = run.calibrated(windows, coefs)
    z = run.cox_vectors(cal)
    beta = run.newton(z)
    nd = len(beta)
    _, _, a_info = run.loglik_score_info(z, beta)
    c_mid = run.middle_term(z, beta)

    # V: explicit leave-one-out refits; T(g) = (X'X)^-1 (x) I from the QR factor R of the fit.
    n_all = npa * ngrp
    v_cov = calibration_covariance(obs, lambda o: run.fit(o)[0],
                                   lambda g, o: inverse_from_r(fits[g][1]), nex, nl)

    # G by forward differences of minus the score.
    def minus_score(cf):
        cal_, _ = run.calibrated(windows, cf)
        _, u, _ = run.loglik_score_info(run.cox_vectors(cal_), beta)
        return [-x for x in u]

    g_fd = forward_differences(minus_score, coefs, obs, nl, nex, nd)

    # G analytically: d(-U)/da(g, l, e) = sum over records of d(-U)/dZ(record, e) times
    # dZ(record, e)/da(g, l, e); the summary of record j takes the regressor l of every earlier
    # record j' <= j of the subject calibrated in group g (divided by j for the average).
    risk = run.risk_records(z)
    mom = run.moments(risk, beta)
    dz = {}  # (subject, record, exposure) -> d(-U)/dZ, nd values
    for i, s in enumerate(run.subjects):
        if s["event"] == 1.0 and s["exit"] in run.evcnt:
            add_case_derivative(dz, (i, len(s["recs"]) - 1), nex, nd)
    for t in run.tf:
        s0, s1, _ = mom[t]
        d = run.evcnt[t]
        for i, j, zz in risk[t]:
            add_risk_set_derivative(dz, (i, j), zz, beta, s0, s1, d, nex)
    g_an = [[0.0] * nd for _ in range(n_all)]
    for (i, j, e), dv in dz.items():
        scale = 1.0 if run.istype == 3 else 1.0 / (j + 1)
        for j1 in range(j + 1):
            g, w = regs[i][j1]
            for l in range(nl):
                for m in range(nd):
                    g_an[g * npa + l * nex + e][m] += dv[m] * scale * w[l]

    print("ngrp %d" % ngrp)
    print("windows " + fmt([x for w in windows for x in w]))
    print("count4 " + " ".join(str(len(o)) for o in obs))
    print("acom " + fmt([c for cf in coefs for col in cf for c in col]))  # group, exposure, l
    print("rsquare " + fmt([x for r in rsq for x in r]))
    print("naive " + fmt(naive))
    print_results(beta, a_info, c_mid, v_cov, g_fd, g_an, gauss_jordan_inverse(a_info))


if __name__ == "__main__":
    main()
