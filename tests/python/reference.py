"""Plain NumPy twins of the library's kernels and objectives.

They are written from the formulas, independently of the C++ code, so that the tests can
recompute what a fit reports (a final cost at the returned parameters, a model's scale).
"""

import numpy as np
import pytest

# The orders (p, q) the final-cost tests of every estimator run through.
ORDERS = [(0, 0), (1, 0), (0, 1), (1, 1), (2, 1)]


def rho_opt(x):
    x = np.asarray(x, dtype=float)
    ax = np.abs(x)
    poly = 1.792 - 0.972 * x**2 + 0.432 * x**4 - 0.052 * x**6 + 0.002 * x**8
    return np.where(ax <= 2.0, x**2 / 2.0, np.where(ax <= 3.0, poly, 3.25))


def rho_s(x):
    return rho_opt(np.asarray(x, dtype=float) / 0.405)


def rho_tau1(x):
    u = np.asarray(x, dtype=float) / 1.55
    return np.where(np.abs(u) <= 1.0, 3.0 * u**2 - 3.0 * u**4 + u**6, 1.0)


def rho_tau2(x):
    x = np.asarray(x, dtype=float)
    return np.where(np.abs(x) <= 2.8, 0.14 * x**2 + 0.012 * x**4 - 0.0018 * x**6, 1.0)


def rho_bisquare(x, c=1.547645):
    u = np.asarray(x, dtype=float) / c
    return np.where(np.abs(u) <= 1.0, 1.0 - (1.0 - u**2) ** 3, 1.0)


def m_scale(r, b, rho, tol=1e-6, max_iter=100):
    """The fixed-point M-scale: mean(rho(r / s)) = b, started at median(|r|) / 0.6745."""
    r = np.asarray(r, dtype=float)
    s = np.median(np.abs(r)) / 0.6745
    s_new = s
    with np.errstate(divide="ignore", invalid="ignore"):
        for _ in range(max_iter):
            s_new = np.sqrt(np.mean(rho(r / s)) * s * s / b)
            if not abs(s_new - s) / s > tol:
                break
            s = s_new
    return s_new


def model_scale(y):
    """The (median, sigma) pair that an arma_model computes for y."""
    y = np.asarray(y, dtype=float)
    mu = np.median(y)
    return mu, m_scale(y - mu, 0.5, rho_bisquare)


def arma_residuals(y, phi, theta, mu):
    """Conditional residuals e_t = (y_t - mu) - sum phi_k (y_{t-k} - mu) - sum theta_k e_{t-k}
    for t >= r = max(p, q), with e_t = 0 before r."""
    y = np.asarray(y, dtype=float)
    phi = np.asarray(phi, dtype=float)
    theta = np.asarray(theta, dtype=float)
    p, q, n = len(phi), len(theta), len(y)
    r = max(p, q)
    e = np.zeros(n)
    for t in range(r, n):
        ar = sum(phi[k - 1] * (y[t - k] - mu) for k in range(1, p + 1))
        ma = sum(theta[k - 1] * e[t - k] for k in range(1, q + 1))
        e[t] = (y[t] - mu) - ar - ma
    return e


def ols_objective(y, phi, theta, mu):
    return float(np.sum(arma_residuals(y, phi, theta, mu) ** 2))


def s_objective(y, phi, theta, mu):
    """The M-scale (rho_s, b = 1.625) of all n residuals, the start-up zeros included."""
    return float(m_scale(arma_residuals(y, phi, theta, mu), 1.625, rho_s))


def mm_objective(y, phi, theta, mu, scale):
    """sum_t rho_opt(e_t / scale) / (n - p)."""
    e = arma_residuals(y, phi, theta, mu)
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.sum(rho_opt(e / scale)) / (len(y) - len(phi)))


def huber_autocovariances(y, m):
    """gamma(0..m-1) of the centred series clipped at +-1.345 (in the units of y), divided by
    n - k, 0 beyond the series."""
    y = np.asarray(y, dtype=float)
    n = len(y)
    h = np.clip(y - np.median(y), -1.345, 1.345)
    return np.array([h[: n - k] @ h[k:] / (n - k) if k < n else 0.0 for k in range(m)])


def ftau_objective(y, phi, theta, mu):
    """The filtered tau criterion: a Kalman-type filter with a Huber update (clip 1.55) on the
    state-space form, started at the stationary mean of the state with the Toeplitz matrix of
    Huber autocovariances as covariance, noise s^2 d d' with s the M-scale (rho_tau1, b = 0.5)
    of y about its median; then J = n log(s1^2 sum rho_tau2(eps / s1)) + sum log(a~^2)."""
    n = len(y)
    a_tilde, eps = ftau_standardised(y, phi, theta, mu)
    s1 = m_scale(eps, 0.5, rho_tau1)
    return float(n * np.log(s1 * s1 * np.sum(rho_tau2(eps / s1))) + np.sum(np.log(a_tilde**2)))


def ftau_scale(y, phi, theta, mu):
    """The scale s1 of the filtered tau criterion: the M-scale (rho_tau1, b = 0.5) of eps."""
    return m_scale(ftau_standardised(y, phi, theta, mu)[1], 0.5, rho_tau1)


def state_space(phi, theta, mu, m):
    """The state-space form with state dimension m >= max(p, q + 1): the transition T (phi in
    the first column, ones above the diagonal), the loading R = (1, theta_1, ..., theta_q, 0, ...),
    the intercept d = (mu (1 - sum phi), 0, ...) and the stationary mean a of the state, the
    fixed point of a = d + T a: a_0 = mu, a_i = mu sum_{k > i} phi_k."""
    phi = np.asarray(phi, dtype=float)
    theta = np.asarray(theta, dtype=float)
    p, q = len(phi), len(theta)
    T = np.zeros((m, m))
    T[:p, 0] = phi
    T[np.arange(m - 1), np.arange(1, m)] = 1.0
    R = np.zeros(m)
    R[0] = 1.0
    R[1 : q + 1] = theta
    d = np.zeros(m)
    d[0] = mu * (1.0 - phi.sum())
    a = np.array([mu] + [mu * phi[i:].sum() for i in range(1, m)])
    return T, R, d, a


def ftau_standardised(y, phi, theta, mu):
    """The scale-free deviations a~ = a / s and standardised residuals eps = u / a~ of the
    robust filter of the filtered tau criterion."""
    y = np.asarray(y, dtype=float)
    phi = np.asarray(phi, dtype=float)
    theta = np.asarray(theta, dtype=float)
    p, q, n = len(phi), len(theta), len(y)
    m = max(p, q + 1)
    s = m_scale(y - np.median(y), 0.5, rho_tau1)
    gamma = huber_autocovariances(y, m)
    P = gamma[np.abs(np.subtract.outer(np.arange(m), np.arange(m)))]
    F, d, c, x = state_space(phi, theta, mu, m)
    a = np.ones(n)
    u = np.zeros(n)
    for t in range(1, n):
        x = c + F @ x
        P = F @ P @ F.T + s * s * np.outer(d, d)
        a[t] = np.sqrt(P[0, 0])
        u[t] = y[t] - x[0]
        g = P[:, 0].copy()
        r = u[t] / a[t]
        psi = np.clip(r, -1.55, 1.55)
        x = x + g / a[t] * psi
        w = psi / r if r != 0.0 else 0.0
        P = P - w / a[t] ** 2 * np.outer(g, g)
    a_tilde = a / s
    return a_tilde, u / a_tilde


def stationary_state_covariance(phi, theta, m):
    """The P solving P = T P T' + R R' for the state-space form with state dimension m, by the
    m^2 x m^2 linear system (I - T (x) T) vec P = vec(R R')."""
    T, R, _, _ = state_space(phi, theta, 0.0, m)
    vec_p = np.linalg.solve(np.eye(m * m) - np.kron(T, T), np.outer(R, R).ravel())
    return vec_p.reshape(m, m)


def mle_objective(y, phi, theta, mu):
    """n log(sum v_t^2 / F_t) + sum log F_t from a Kalman filter on the state-space form with
    state dimension m = max(p, q + 1), started at the stationary mean and covariance of the
    state (unit innovation variance): minus twice the exact Gaussian log-likelihood with the
    innovation variance profiled out, up to n log(2 pi) + n - n log n."""
    y = np.asarray(y, dtype=float)
    phi = np.asarray(phi, dtype=float)
    theta = np.asarray(theta, dtype=float)
    p, q, n = len(phi), len(theta), len(y)
    m = max(p, q + 1)
    T, R, d, a = state_space(phi, theta, mu, m)
    P = stationary_state_covariance(phi, theta, m)
    assert np.allclose(d + T @ a, a)
    sum_u2 = 0.0
    sum_log_f = 0.0
    for t in range(n):
        a = d + T @ a
        P = T @ P @ T.T + np.outer(R, R)
        f = P[0, 0]
        v = y[t] - a[0]
        g = P[:, 0].copy()
        a = a + g * v / f
        P = P - np.outer(g, P[0, :]) / f
        sum_u2 += v * v / f
        sum_log_f += np.log(f)
    return n * np.log(sum_u2) + sum_log_f


def hannan_rissanen(y, p, q):
    """Closed-form starting values: a long autoregression of order m1 = max(2p + 1, 2q + 1)
    on the centred series gives innovation estimates; x_t regressed on x_{t-1..t-p} and those
    innovations at lags 1..q for t >= m1 + max(p, q) + 1 gives (phi, theta). mu is the mean."""
    y = np.asarray(y, dtype=float)
    n = len(y)
    x = y - y.mean()
    m1 = max(2 * p + 1, 2 * q + 1)
    X1 = np.column_stack([x[m1 - j - 1 : n - j - 1] for j in range(m1)])
    a = np.linalg.lstsq(X1, x[m1:], rcond=None)[0]
    e = np.full(n, np.nan)
    e[m1:] = x[m1:] - X1 @ a
    start = m1 + max(p, q) + 1
    columns = [x[start - k : n - k] for k in range(1, p + 1)]
    columns += [e[start - k : n - k] for k in range(1, q + 1)]
    beta = np.linalg.lstsq(np.column_stack(columns), x[start:], rcond=None)[0]
    return beta[:p], beta[p:], y.mean()


def arma_series(rng, n, phi=(), theta=(), mu=0.0, sd=1.0, burn=500):
    """An ARMA series drawn with NumPy's generator, independently of the library."""
    phi = np.asarray(phi, dtype=float)
    theta = np.asarray(theta, dtype=float)
    total = n + burn
    e = rng.normal(0.0, sd, total)
    x = np.zeros(total)
    for t in range(total):
        value = e[t]
        for k in range(1, len(phi) + 1):
            if t >= k:
                value += phi[k - 1] * x[t - k]
        for k in range(1, len(theta) + 1):
            if t >= k:
                value += theta[k - 1] * e[t - k]
        x[t] = value
    return mu + x[burn:]


def report_final_cost(report):
    """The solver's final cost (half the square of its residual) read from its full report."""
    lines = report.splitlines()
    start = lines.index("Cost:")
    for line in lines[start + 1 :]:
        if line.startswith("Final"):
            return float(line.split()[1])
    raise ValueError("no final cost in the report")


def psi_opt(x):
    """The derivative of rho_opt: x, a polynomial between 2 and 3, then 0."""
    x = np.asarray(x, dtype=float)
    ax = np.abs(x)
    poly = 0.016 * x**7 - 0.312 * x**5 + 1.728 * x**3 - 1.944 * x
    with np.errstate(invalid="ignore"):
        return np.where(ax <= 2.0, x, np.where(ax <= 3.0, poly, 0.0))


BIP_KAPPA2 = 0.8725 * 0.8725


def ma_weights(phi, theta):
    """lambda_1 ... lambda_J: the power-series coefficients of (1 - sum theta_j z^j) /
    (1 - sum phi_k z^k). J = 99 - p when 2p + q <= 99. Otherwise the last max(p, 1) weights
    are looked at first after lag p + q and then every max(p, 1) weights, and J is the first
    look at which their squares add up to at most 1e-12 (1 + the sum of squares so far); at
    most p + q + 200 max(p, 50)."""
    phi = np.asarray(phi, dtype=float)
    theta = np.asarray(theta, dtype=float)
    p, q = len(phi), len(theta)
    window = max(p, 1)
    within = 2 * p + q <= 99
    look = 99 - p if within else p + q
    last = look if within else look + 200 * max(p, 50)
    lam = [0.0] * p + [1.0]  # lambda_{1-p} ... lambda_0
    total = 0.0
    for i in range(1, last + 1):
        if i > look:
            if sum(v * v for v in lam[-window:]) <= 1e-12 * (1.0 + total):
                break
            look += window
        value = sum(phi[k - 1] * lam[p + i - k]
                    for k in range(1, p + 1) if phi[k - 1] != 0.0)
        if i <= q:
            value -= theta[i - 1]
        total += value * value
        lam.append(value)
    return np.array(lam[p + 1:])


def bip_residuals(y, phi, theta, mu, sigma):
    """u_t = (y_t - mu) - sum phi_k (y_{t-k} - mu) + sum phi_k (u_{t-k} - sigma psi(u_{t-k} / sigma))
    - sum theta_k sigma psi(u_{t-k} / sigma) for t >= r = max(p, q), u_t = 0 before r."""
    y = np.asarray(y, dtype=float)
    phi = np.asarray(phi, dtype=float)
    theta = np.asarray(theta, dtype=float)
    p, q, n = len(phi), len(theta), len(y)
    r = max(p, q)
    u = np.zeros(n)
    with np.errstate(divide="ignore", invalid="ignore"):
        for t in range(r, n):
            past = u[t - r : t][::-1]  # u_{t-1}, ..., u_{t-r}
            bounded = sigma * psi_opt(past / sigma)
            ar = sum(phi[k - 1] * ((y[t - k] - mu) - past[k - 1] + bounded[k - 1])
                     for k in range(1, p + 1))
            ma = sum(theta[k - 1] * bounded[k - 1] for k in range(1, q + 1))
            u[t] = (y[t] - mu) - ar - ma
    return u


def bip_s_objective(y, phi, theta, mu):
    """The M-scale (rho_s, b = 1.625) of the BIP residuals at the innovation scale
    sigma_u = sigma / (1 + kappa^2 sum lambda_j^2), sigma the series' robust scale."""
    _, sigma = model_scale(y)
    sigma_u = sigma / (1.0 + BIP_KAPPA2 * np.sum(ma_weights(phi, theta) ** 2))
    return m_scale(bip_residuals(y, phi, theta, mu, sigma_u), 1.625, rho_s)


def bmm_objective(y, phi, theta, mu, s):
    """sum_t rho_opt(u_t / s) over the BIP residuals at the fixed scale s (not divided)."""
    return float(np.sum(rho_opt(bip_residuals(y, phi, theta, mu, s) / s)))


def objective_of(method, fit_scale):
    """The NumPy twin of the objective of a fit's final stage, by the stage's method name
    (``bs`` the BIP-S stage, ``bmm`` the BMM step); mm and bmm take the fit's scale."""
    objectives = {
        "ols": ols_objective, "mle": mle_objective, "s": s_objective, "ftau": ftau_objective,
        "mm": lambda *a: mm_objective(*a, fit_scale),
        "bmm": lambda *a: bmm_objective(*a, fit_scale), "bs": bip_s_objective,
    }
    return objectives[method]


def gdp_growth():
    """Quarterly growth of US real GDP in percent, 1959Q2-2009Q3 (statsmodels' macrodata)."""
    datasets = pytest.importorskip("statsmodels.api").datasets
    gdp = datasets.macrodata.load_pandas().data["realgdp"].to_numpy()
    return 100.0 * np.diff(np.log(gdp))


def sunspots():
    """Yearly sunspot activity, 1700-2008 (statsmodels' sunspots data)."""
    datasets = pytest.importorskip("statsmodels.api").datasets
    return datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy()


def levels_bip_residuals(y, phi, theta, mu, delta, s):
    """The BIP residuals of an integrated model run on the levels y: AR side
    a(z) = phi(z) delta(z) (delta = the coefficients delta_1.. of the differencing polynomial),
    intercept c = (1 - sum phi) mu, the start-up zeros up to max(len a, len theta)."""
    ar = np.polynomial.polynomial.polymul(np.concatenate([[1.0], -np.asarray(phi, float)]),
                                          np.concatenate([[1.0], np.asarray(delta, float)]))
    a = -ar[1:]
    theta = np.asarray(theta, dtype=float)
    y = np.asarray(y, dtype=float)
    c = (1.0 - np.sum(phi)) * mu
    p, q, n = len(a), len(theta), len(y)
    r = max(p, q)
    u = np.zeros(n)
    for t in range(r, n):
        bounded = [s * psi_opt(u[t - k] / s) for k in range(1, r + 1)]
        value = y[t] - c
        value -= sum(a[k - 1] * (y[t - k] - u[t - k]) for k in range(1, p + 1))
        value -= sum(theta[k - 1] * bounded[k - 1] for k in range(1, q + 1))
        value -= sum(a[k - 1] * bounded[k - 1] for k in range(1, p + 1))
        u[t] = value
    return u


def levels_bmm_objective(y, phi, theta, mu, delta, s):
    """sum_t rho_opt(u_t / s) over the BIP residuals of the levels."""
    return float(np.sum(rho_opt(levels_bip_residuals(y, phi, theta, mu, delta, s) / s)))


def filter_psi(r):
    """The robust filter's redescending psi: 1.5 psi_opt(r / 1.5), the identity up to 3 and 0
    from 4.5 on."""
    return 1.5 * psi_opt(np.asarray(r, dtype=float) / 1.5)


def robust_filter(y, phi, theta, mu, scale, modes=None):
    """The robust filter on the state-space form, with dense matrices: started at the
    stationary mean and scale^2 times the stationary covariance of the state; each observation
    compared with its prediction, r = u / s, and taken through psi (mode 0), as it is (mode 1)
    or not at all (mode 2, or NaN). Returns (prediction, sd, residual, weight, filtered, x, P)."""
    y = np.asarray(y, dtype=float)
    phi = np.asarray(phi, dtype=float)
    theta = np.asarray(theta, dtype=float)
    n = len(y)
    m = max(len(phi), len(theta) + 1)
    F, d, c, x = state_space(phi, theta, mu, m)
    P = scale**2 * stationary_state_covariance(phi, theta, m)
    modes = np.zeros(n, dtype=int) if modes is None else np.asarray(modes)
    out = {key: np.zeros(n) for key in ("prediction", "sd", "residual", "weight", "filtered")}
    for t in range(n):
        if t > 0:
            x = c + F @ x
            P = F @ P @ F.T + scale**2 * np.outer(d, d)
        s = np.sqrt(max(P[0, 0], 0.0))
        out["prediction"][t], out["sd"][t] = x[0], s
        u = y[t] - x[0]
        out["residual"][t] = u
        if modes[t] == 2 or np.isnan(y[t]):
            out["filtered"][t] = x[0]
            continue
        r = u / s if s > 0 else (0.0 if u == 0 else np.copysign(np.inf, u))
        psi, w = (r, 1.0) if modes[t] == 1 else (float(filter_psi(r)), 1.0)
        if modes[t] == 0 and r != 0:
            w = psi / r
        out["weight"][t] = w
        if s > 0 and w != 0:
            g = P[:, 0].copy()
            x = x + g * psi / s
            P = P - w * np.outer(g, g) / s**2
        out["filtered"][t] = x[0]
    return out, x, P


OUTLIER_TYPES = ("AO", "IO", "LS", "TC")


def outlier_change(kind, s, n, delta=0.7):
    """The change of a series of length n by a unit outlier of the kind at s (IO: none)."""
    j = np.arange(n) - s
    if kind == "AO":
        return (j == 0).astype(float)
    if kind == "LS":
        return (j >= 0).astype(float)
    if kind == "TC":
        return np.where(j >= 0, delta ** np.maximum(j, 0), 0.0)
    return np.zeros(n)


def outlier_pattern(kind, s, n, phi, theta):
    """The change of the conditional residuals by a unit outlier of the kind at s, from the
    recursion itself (started at zero, mu = 0); an IO is a unit shock in the residual at s."""
    if kind == "IO":
        return (np.arange(n) == s).astype(float)
    return arma_residuals(outlier_change(kind, s, n), phi, theta, 0.0)


def pattern_reach(phi, theta, n, delta=0.7, influential=1e-3, longest=1000):
    """The number of leading terms of the residual patterns (AO, LS, TC) that differ from
    their limit by more than `influential` of their largest term: two outliers closer than
    the largest of these influence each other's statistics."""
    count, r = min(n, longest), max(len(phi), len(theta))
    impulse = outlier_pattern("AO", r, r + count, phi, theta)[r:]
    temporary = outlier_pattern("TC", r, r + count, phi, theta)[r:]
    patterns = [impulse, np.cumsum(impulse), temporary]
    limit = (1 - np.sum(phi)) / (1 + np.sum(theta))
    reach = 1
    for x, tail in zip(patterns, (0.0, limit, 0.0)):
        beyond = np.flatnonzero(np.abs(x - tail) > influential * np.max(np.abs(x)))
        if beyond.size:
            reach = max(reach, beyond[-1] + 1)
    return reach


OUTLIER_PENALTIES = {"AO": 0.0, "IO": 4.0, "LS": 4.0, "TC": 8.0}


def detect_outliers(y, phi, theta, mu, scale, critical, fraction=0.75):
    """The outlier tests without shortcuts, every statistic from whole patterns. A position's
    type is the one with the largest tau^2 - penalty (ties to the first of AO, IO, LS, TC).
    In passes, the candidates above fraction * critical are taken by strength, each only when
    no stronger one taken in the pass lies within the patterns' reach (a level shift ends the
    pass); then each is tested again with all others removed and kept above critical.
    Returns a list of (position, type, size, tstat) by position."""
    y = np.asarray(y, dtype=float)
    n = len(y)
    r = max(len(phi), len(theta))
    reach = pattern_reach(phi, theta, n)
    e = arma_residuals(y, phi, theta, mu)
    patterns = {(s, kind): outlier_pattern(kind, s, n, phi, theta)
                for s in range(n) for kind in OUTLIER_TYPES if s >= r or kind == "AO"}

    def evaluate(s):
        tau2 = {}
        for kind in OUTLIER_TYPES:
            if (s, kind) in patterns:
                x = patterns[(s, kind)]
                den = x @ x
                if den > 0:
                    tau2[kind] = ((x @ e) ** 2 / den / scale**2, x @ e / den, den)
        if not tau2:
            return (s, "AO", 0.0, 0.0)
        top = max(v[0] - OUTLIER_PENALTIES[kind] for kind, v in tau2.items())
        for kind in OUTLIER_TYPES:
            if kind in tau2 and tau2[kind][0] - OUTLIER_PENALTIES[kind] >= top - 1e-12 * tau2[kind][0]:
                _, w, den = tau2[kind]
                return (s, kind, w, w * np.sqrt(den) / scale)

    found, taken = [], set()
    for round_ in range(5):
        changed = False
        while True:
            statistics = [evaluate(s) for s in range(n) if s not in taken]
            candidates = sorted((c for c in statistics if abs(c[3]) > fraction * critical),
                                key=lambda c: -abs(c[3]))
            blocked, took = set(), False
            for c in candidates:
                if len(found) >= n // 4:
                    break
                if c[0] in blocked:
                    continue
                taken.add(c[0])
                e = e - c[2] * patterns[(c[0], c[1])]
                found.append(c)
                took = True
                blocked.update(range(c[0] - reach + 1, c[0] + reach))
                if c[1] == "LS":
                    break
            if not took:
                break
            changed = True
        if not changed and round_ > 0:
            break
        changed, kept = False, []
        for o in found:
            e = e + o[2] * patterns[(o[0], o[1])]
            again = evaluate(o[0])
            if abs(again[3]) > critical:
                e = e - again[2] * patterns[(again[0], again[1])]
                kept.append(again)
                changed = changed or again[1] != o[1]
            else:
                changed = True
        found = kept
        if not changed:
            break
    return sorted(found)


def spiked(y, seed, fraction=0.05, size=5.0):
    """y with additive spikes of `size` standard deviations of y at a `fraction` of the
    positions, of random sign."""
    rng = np.random.default_rng(seed)
    y = np.array(y, dtype=float)
    count = int(round(fraction * len(y)))
    at = rng.choice(len(y), count, replace=False)
    y[at] += size * y.std() * rng.choice([-1.0, 1.0], count)
    return y


def levels_fmm_objective(y, phi, theta, mu, delta, s, clip=2.0, tuning=1.2):
    """The objective of the MM step on the robust filter's innovations: the levels filter of
    phi(B) (delta(B) u_t - mu) = theta(B) e_t with a Huber update at `clip` prediction standard
    deviations (scale s), started from the first len(delta) values taken as known and the
    stationary ARMA state (which is what the exact diffuse start amounts to on a complete
    series), and mean rho_opt(g e_t / (tuning s)) over the standardised innovations
    e_t = v_t / sqrt(F_t), g = exp(mean ln F_t / 2)."""
    y = np.asarray(y, dtype=float)
    delta = np.asarray(delta, dtype=float)
    phi = np.asarray(phi, dtype=float)
    theta = np.asarray(theta, dtype=float)
    m = max(len(phi), len(theta) + 1)
    lags = len(delta)
    T, R, _, _ = state_space(phi, theta, 0.0, m)
    dim = m + lags
    a = np.zeros(dim)
    a[m:] = y[lags - 1::-1][:lags]
    P = np.zeros((dim, dim))
    P[:m, :m] = stationary_state_covariance(phi, theta, m)
    Z = np.zeros(dim)
    Z[0] = 1.0
    Z[m:] = -delta
    e, log_f = [], []
    for t in range(lags, len(y)):
        PZ = P @ Z
        F = Z @ PZ
        v = y[t] - (mu + Z @ a)
        e.append(v / np.sqrt(F))
        log_f.append(np.log(F))
        r = v / (s * np.sqrt(F))
        psi = np.clip(r, -clip, clip)
        weight = 1.0 if r == 0.0 else psi / r
        a = a + PZ / F * psi * s * np.sqrt(F)
        P = P - weight * np.outer(PZ, PZ) / F
        # the next state: the ARMA part moves on, the filtered level becomes the first lag
        level = mu + Z @ a
        A = np.zeros((dim, dim))
        A[:m, :m] = T
        A[m, :] = Z
        A[m + 1:, m:dim - 1] = np.eye(lags - 1)
        a = A @ a
        a[m] = level
        P = A @ P @ A.T
        P[:m, :m] += np.outer(R, R)
    e = np.array(e)
    g = np.exp(np.mean(log_f) / 2.0)
    return float(np.mean(rho_opt(g * e / (tuning * s))))
