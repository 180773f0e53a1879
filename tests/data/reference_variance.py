"""What the independent computations of the corrected estimate's standard errors share.

variance/independent_variance.py (zek_abmon) and zek_cum/independent_variance.py (zek_cum) differ
in their main studies, exposure summaries, least squares and partial likelihoods; they read the
validation study, pool the failure times into risk-set groups, gather each group's observations,
assemble the covariance of the calibration coefficients, difference the score and report the
standard errors alike, with the pieces below. calibration/independent_zek.py and
variance/make_fixture.py take the file reading and the pooling of the failure times from here too.
Python standard library only; nothing here shares code or numerical method with the C++ programs
beyond the definitions.
"""
import bisect
import math

STEP = 1.0e-4
FLOOR = 1.0e-8
MISSING = -1.0


def rows(path):
    """The values of each non-empty line of a file, separated by blanks or commas."""
    out = []
    with open(path) as f:
        for line in f:
            toks = line.replace(",", " ").split()
            if toks:
                out.append(toks)
    return out


def matmul(a, b):
    return [[math.fsum(a[i][k] * b[k][j] for k in range(len(b))) for j in range(len(b[0]))]
            for i in range(len(a))]


def transpose(a):
    return [list(r) for r in zip(*a)]


def file_names(directory, run_id):
    """The name of a run's input file of a stem."""
    return lambda stem: "%s/%s.%s.dat" % (directory, stem, run_id)


def units(name, nex):
    return [float(r[0]) for r in rows(name("exunit"))[:nex]]


def validation_study(name, valobs, unit, nex, ncov):
    """Validation subjects (consecutive equal identifiers) in ascending exit time, each record
    with its age and its references, surrogates (both divided by the units) and covariates."""
    val = []
    for r in rows(name("validation"))[:valobs]:
        sid = int(r[0])
        rec = dict(age=float(r[1]),
                   ref=[float(r[2 + 2 * e]) / unit[e] for e in range(nex)],
                   sur=[float(r[3 + 2 * e]) / unit[e] for e in range(nex)],
                   cov=[float(x) for x in r[2 + 2 * nex:2 + 2 * nex + ncov]])
        if val and val[-1]["id"] == sid:
            val[-1]["recs"].append(rec)
        else:
            val.append(dict(id=sid, recs=[rec]))
    return sorted(val, key=lambda s: s["recs"][-1]["age"])


def risk_set_windows(ages, tf, groupnum):
    """The windows [first, last failure time] of the risk-set groups: consecutive failure times
    until the validation records at them (of the given ages) reach groupnum, a short tail joining
    the last group."""
    at = {}
    for age in ages:
        at[age] = at.get(age, 0) + 1
    windows, low, size, closed = [], None, 0, True
    for i, t in enumerate(tf):
        if closed:
            low, size = t, 0
        size += at.get(t, 0)
        if size >= groupnum:
            windows.append([low, t])
            closed = True
        elif i + 1 < len(tf):
            closed = False
        else:
            if not windows:
                windows.append([low, t])
            windows[-1][1] = t
    return windows


def observations(val, windows):
    """Per window: (regressors (1, surrogates, covariates), references, subject identifier) of the
    records in it, of subjects not gone before it, without the missing code on exposure 1."""
    obs = []
    for lo, up in windows:
        got = []
        for s in val:
            if s["recs"][-1]["age"] < lo:
                continue
            for r in s["recs"]:
                if lo <= r["age"] <= up and r["ref"][0] != MISSING and r["sur"][0] != MISSING:
                    got.append(([1.0] + r["sur"] + r["cov"], r["ref"], s["id"]))
        obs.append(got)
    return obs


def group_of_age(windows, tf):
    """The group of a record's age: that of the latest failure time not after it; before the first
    failure time the first group, after the last the last."""
    owner = [next(g for g, (lo, up) in enumerate(windows) if lo <= t <= up) for t in tf]

    def group(age):
        if age < tf[0]:
            return 0
        if age > tf[-1]:
            return len(windows) - 1
        return owner[bisect.bisect_right(tf, age) - 1]
    return group


def calibration_covariance(obs, refit, inverse_cross_products, nex, nl):
    """V, the covariance of the calibration coefficients, index (g, l, e) with e fastest: per group
    T(g) = (X'X)^-1 (x) I, the meat pairing, by validation subject, each observation's estimating
    function w (x) r at the coefficients refit(rows) (coef[e][l]) of the group without it."""
    npa = nex * nl
    ngrp = len(obs)
    u_all, t_all = [], []
    for g, o in enumerate(obs):
        us = []
        for m in range(len(o)):
            coef = refit(o[:m] + o[m + 1:])
            w, y, _ = o[m]
            res = [y[e] - math.fsum(coef[e][l] * w[l] for l in range(nl)) for e in range(nex)]
            us.append([w[l] * res[e] for l in range(nl) for e in range(nex)])
        u_all.append(us)
        xi = inverse_cross_products(g, o)
        t_all.append([[xi[k // nex][c // nex] if k % nex == c % nex else 0.0
                       for c in range(npa)] for k in range(npa)])
    n_all = npa * ngrp
    v_cov = [[0.0] * n_all for _ in range(n_all)]
    for g1 in range(ngrp):
        for g2 in range(ngrp):
            meat = [[0.0] * npa for _ in range(npa)]
            for b, (_, _, id1) in enumerate(obs[g1]):
                for a, (_, _, id2) in enumerate(obs[g2]):
                    if id1 == id2 and id1 != 0:
                        for k in range(npa):
                            for c in range(npa):
                                meat[k][c] += u_all[g1][b][k] * u_all[g2][a][c]
            blk = matmul(matmul(t_all[g1], meat), t_all[g2])
            for k in range(npa):
                for c in range(npa):
                    v_cov[g1 * npa + k][g2 * npa + c] = blk[k][c]
    return v_cov


def centre_and_spread(values):
    """Mean and root mean square about it (divisor the count); (0, 1) where that spread is not a
    positive number."""
    n = len(values)
    if n == 0:
        return 0.0, 1.0
    centre = math.fsum(values) / n
    spread = math.sqrt(math.fsum((x - centre) ** 2 for x in values) / n)
    if not spread > 0.0 or math.isinf(spread):
        return 0.0, 1.0
    return centre, spread


def forward_differences(minus_score, coefs, obs, nl, nex, nd):
    """G, the derivative of minus the score in every calibration coefficient coefs[g][e][l], by
    forward differences with step STEP along the directions the programs take; row (g, l, e), e
    fastest. In group g each regressor column l >= 1 of the observations obs[g] is taken about its
    mean c in units of its spread s, the response e in units of its spread r: the intercept's row
    moves it by STEP r, the row of column l moves its coefficient by STEP r / s and the intercept
    by minus that times c. The differences D along these directions give the derivative in the
    coefficients: D_0 / r for the intercept, (s / r) D_l + c times that for column l."""
    npa = nex * nl
    base = minus_score(coefs)
    g_fd = [[0.0] * nd for _ in range(npa * len(coefs))]
    for g in range(len(coefs)):
        columns = [centre_and_spread([w[l] for w, _, _ in obs[g]]) for l in range(nl)]
        response = [centre_and_spread([y[e] for _, y, _ in obs[g]])[1] for e in range(nex)]
        for l in range(nl):
            for e in range(nex):
                cf = [[list(col) for col in grp] for grp in coefs]
                c, s = columns[l]
                if l == 0:
                    cf[g][e][0] = cf[g][e][0] + STEP * response[e]
                else:
                    by = STEP * (response[e] / s)
                    cf[g][e][l] = cf[g][e][l] + by
                    cf[g][e][0] = cf[g][e][0] - by * c
                f1 = minus_score(cf)
                for m in range(nd):
                    g_fd[g * npa + l * nex + e][m] = (f1[m] - base[m]) / STEP
        for e in range(nex):
            intercept = g_fd[g * npa + e]
            for m in range(nd):
                intercept[m] = intercept[m] / response[e]
            for l in range(1, nl):
                c, s = columns[l]
                row = g_fd[g * npa + l * nex + e]
                for m in range(nd):
                    row[m] = (s / response[e]) * row[m] + c * intercept[m]
    return g_fd


def score_residual(event, ss2, case_residual):
    """W of a subject whose compensator is ss2: case_residual() for a case (None when it has no
    term of its own), minus the compensator for a censored subject, None for another event code."""
    if event == 1.0:
        return case_residual()
    if event == 0.0:
        return [-v for v in ss2]
    return None


def outer_products(residuals, nd):
    """C, the sum of W W' over the residuals that are not None."""
    c = [[0.0] * nd for _ in range(nd)]
    for w in residuals:
        if w is None:
            continue
        for a in range(nd):
            for k in range(nd):
                c[a][k] += w[a] * w[k]
    return c


def add_case_derivative(dz, record, nex, nd):
    """d(-U)/dZ of a case's own record: -1 in the exposure's own component."""
    for e in range(nex):
        dz.setdefault(record + (e,), [0.0] * nd)[e] -= 1.0


def add_risk_set_derivative(dz, record, z, beta, s0, s1, d, nex):
    """d(-U)/dZ of a record at risk at a failure time with d events and sums s0, s1: the
    derivative of d S1 / S0 in the record's exposures."""
    nd = len(beta)
    rr = math.exp(math.fsum(x * y for x, y in zip(beta, z)))
    for e in range(nex):
        dv = dz.setdefault(record + (e,), [0.0] * nd)
        for m in range(nd):
            ds1 = rr * ((1.0 if m == e else 0.0) + z[m] * beta[e])
            ds0 = rr * beta[e]
            dv[m] += d * (ds1 / s0 - s1[m] * ds0 / (s0 * s0))


def print_results(beta, a_info, c_mid, v_cov, g_fd, g_an, ainv):
    """The lines from "beta" on: the estimate, A, C, V, both G, and the standard errors
    sqrt diag(A^-1 C A^-1 + A^-1 G'VG A^-1) with their companions."""
    nd = len(beta)
    sand = matmul(matmul(ainv, c_mid), ainv)
    term = matmul(matmul(ainv, matmul(matmul(transpose(g_fd), v_cov), g_fd)), ainv)
    colmajor = lambda m: [m[r][c] for c in range(len(m[0])) for r in range(len(m))]
    print("beta " + fmt(beta))
    print("A " + fmt(colmajor(a_info)))
    print("C " + fmt(colmajor(c_mid)))
    print("V " + fmt(colmajor(v_cov)))
    print("G_fd " + fmt(colmajor(g_fd)))
    print("G_analytic " + fmt(colmajor(g_an)))
    print("classical " + fmt([math.sqrt(ainv[i][i]) for i in range(nd)]))
    print("pure_sandwich " + fmt([math.sqrt(sand[i][i]) for i in range(nd)]))
    print("classical_plus_calibration " +
          fmt([math.sqrt(ainv[i][i] + term[i][i]) for i in range(nd)]))
    print("reported " + fmt([math.sqrt(sand[i][i] + term[i][i]) for i in range(nd)]))


def fmt(xs):
    return " ".join(repr(x) for x in xs)
