"""Plain NumPy twins of the objectives for a series with gaps (NaN marks a value that was not
observed), written from the formulas, independently of the C++ code.

- The recursions (ols, s, mm, BIP) fill a gap with its one-step prediction, so its residual is
  zero; a gap among the first r = max(p, q) values is filled with mu. Scales, sums and counts
  run over the observed positions.
- The Kalman filter of mle and the robust filter of ftau predict through a gap without an
  update; the criteria run over the observed values, n counting them.
"""

import numpy as np

from reference import (
    BIP_KAPPA2,
    m_scale,
    ma_weights,
    psi_opt,
    rho_opt,
    rho_s,
    rho_tau1,
    rho_tau2,
    state_space,
    stationary_state_covariance,
)


def observed(y):
    return ~np.isnan(np.asarray(y, dtype=float))


def model_scale(y):
    """The (median, sigma) of an arma_model: over the observed values."""
    from reference import model_scale as complete

    y = np.asarray(y, dtype=float)
    return complete(y[observed(y)])


def arma_residuals(y, phi, theta, mu):
    """The conditional residuals e (zero at the gaps and before r) and the filled series."""
    y = np.asarray(y, dtype=float)
    phi = np.asarray(phi, dtype=float)
    theta = np.asarray(theta, dtype=float)
    p, q, n = len(phi), len(theta), len(y)
    r = max(p, q)
    x = np.where(observed(y), y, mu)  # gaps before r are filled with mu
    e = np.zeros(n)
    for t in range(r, n):
        prediction = (mu + sum(phi[k - 1] * (x[t - k] - mu) for k in range(1, p + 1))
                      + sum(theta[k - 1] * e[t - k] for k in range(1, q + 1)))
        if np.isnan(y[t]):
            x[t] = prediction
        else:
            e[t] = y[t] - prediction
    return e, x


def ols_objective(y, phi, theta, mu):
    return float(np.sum(arma_residuals(y, phi, theta, mu)[0] ** 2))


def s_objective(y, phi, theta, mu):
    """The M-scale (rho_s, b = 1.625) of the residuals at the observed positions."""
    e = arma_residuals(y, phi, theta, mu)[0]
    return float(m_scale(e[observed(y)], 1.625, rho_s))


def mm_objective(y, phi, theta, mu, scale):
    """sum_t rho_opt(e_t / scale) / (n_observed - p)."""
    e = arma_residuals(y, phi, theta, mu)[0]
    return float(np.sum(rho_opt(e[observed(y)] / scale)) / (observed(y).sum() - len(phi)))


def bip_residuals(y, phi, theta, mu, sigma):
    """The BIP residuals (zero at the gaps and before r): at a gap the recursion's value of y_t
    with u_t = 0, which later steps read in place of y_t."""
    y = np.asarray(y, dtype=float)
    phi = np.asarray(phi, dtype=float)
    theta = np.asarray(theta, dtype=float)
    p, q, n = len(phi), len(theta), len(y)
    r = max(p, q)
    x = np.where(observed(y), y, mu)
    u = np.zeros(n)
    with np.errstate(divide="ignore", invalid="ignore"):
        for t in range(r, n):
            past = u[t - r : t][::-1]
            bounded = sigma * psi_opt(past / sigma)
            ar = sum(phi[k - 1] * ((x[t - k] - mu) - past[k - 1] + bounded[k - 1])
                     for k in range(1, p + 1))
            ma = sum(theta[k - 1] * bounded[k - 1] for k in range(1, q + 1))
            if np.isnan(y[t]):
                x[t] = mu + ar + ma
            else:
                u[t] = (y[t] - mu) - ar - ma
    return u


def bip_s_objective(y, phi, theta, mu):
    _, sigma = model_scale(y)
    sigma_u = sigma / (1.0 + BIP_KAPPA2 * np.sum(ma_weights(phi, theta) ** 2))
    u = bip_residuals(y, phi, theta, mu, sigma_u)
    return m_scale(u[observed(y)], 1.625, rho_s)


def bmm_objective(y, phi, theta, mu, s):
    return float(np.sum(rho_opt(bip_residuals(y, phi, theta, mu, s) / s)))


def kalman(y, phi, theta, mu):
    """The dense Kalman filter from the stationary state (unit innovation variance), prediction
    only at a gap: the predictions a_t[0], their variances F_t and the covariances P_t."""
    y = np.asarray(y, dtype=float)
    phi = np.asarray(phi, dtype=float)
    theta = np.asarray(theta, dtype=float)
    m = max(len(phi), len(theta) + 1)
    T, R, d, a = state_space(phi, theta, mu, m)
    P = stationary_state_covariance(phi, theta, m)
    states, covariances = [], []
    for t in range(len(y)):
        states.append(a.copy())
        covariances.append(P.copy())
        if not np.isnan(y[t]):
            f = P[0, 0]
            g = P[:, 0].copy()
            a = a + g * (y[t] - a[0]) / f
            P = P - np.outer(g, g) / f
        a = d + T @ a
        P = T @ P @ T.T + np.outer(R, R)
    return states, covariances, (a, P)


def mle_objective(y, phi, theta, mu):
    """n log(sum v_t^2 / F_t) + sum log F_t over the observed t, n their number."""
    y = np.asarray(y, dtype=float)
    states, covariances, _ = kalman(y, phi, theta, mu)
    keep = observed(y)
    v = np.array([y[t] - states[t][0] for t in range(len(y))])[keep]
    f = np.array([c[0, 0] for c in covariances])[keep]
    return keep.sum() * np.log(np.sum(v * v / f)) + np.sum(np.log(f))


def log_likelihood(y, phi, theta, mu):
    n = observed(y).sum()
    return -(mle_objective(y, phi, theta, mu) + n * np.log(2 * np.pi) + n - n * np.log(n)) / 2


def huber_autocovariances(y, m):
    """gamma(0..m-1) of the observed values centred at their median and clipped at +-1.345,
    each the mean over the pairs of observed values at that lag."""
    y = np.asarray(y, dtype=float)
    n = len(y)
    h = np.clip(y - np.median(y[observed(y)]), -1.345, 1.345)
    out = []
    for k in range(m):
        products = h[: n - k] * h[k:] if k < n else np.array([])
        products = products[~np.isnan(products)]
        out.append(products.mean() if products.size else 0.0)
    return np.array(out)


def ftau_objective(y, phi, theta, mu):
    """The filtered tau criterion: the robust filter predicts through the gaps (and y_0 gets no
    filter step); the criterion runs over the observed t, n counting them."""
    y = np.asarray(y, dtype=float)
    phi = np.asarray(phi, dtype=float)
    theta = np.asarray(theta, dtype=float)
    p, q, n = len(phi), len(theta), len(y)
    m = max(p, q + 1)
    keep = observed(y)
    s = m_scale(y[keep] - np.median(y[keep]), 0.5, rho_tau1)
    gamma = huber_autocovariances(y, m)
    P = gamma[np.abs(np.subtract.outer(np.arange(m), np.arange(m)))]
    F, d, c, x = state_space(phi, theta, mu, m)
    a = np.ones(n)
    u = np.zeros(n)
    for t in range(1, n):
        x = c + F @ x
        P = F @ P @ F.T + s * s * np.outer(d, d)
        a[t] = np.sqrt(P[0, 0])
        if np.isnan(y[t]):
            continue
        u[t] = y[t] - x[0]
        g = P[:, 0].copy()
        r = u[t] / a[t]
        psi = np.clip(r, -1.55, 1.55)
        x = x + g / a[t] * psi
        w = psi / r if r != 0.0 else 0.0
        P = P - w / a[t] ** 2 * np.outer(g, g)
    a_tilde = (a / s)[keep]
    eps = u[keep] / a_tilde
    s1 = m_scale(eps, 0.5, rho_tau1)
    count = keep.sum()
    return float(count * np.log(s1 * s1 * np.sum(rho_tau2(eps / s1)))
                 + np.sum(np.log(a_tilde**2)))
