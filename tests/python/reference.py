"""Plain NumPy twins of the library's kernels and objectives.

They are written from the formulas, independently of the C++ code, so that the tests can
recompute what a fit reports (a final cost at the returned parameters, a model's scale).
"""

import numpy as np


def rho_opt(x):
    x = np.asarray(x, dtype=float)
    ax = np.abs(x)
    poly = 1.792 - 0.972 * x**2 + 0.432 * x**4 - 0.052 * x**6 + 0.002 * x**8
    return np.where(ax <= 2.0, x**2 / 2.0, np.where(ax <= 3.0, poly, 3.25))


def rho_s(x):
    return rho_opt(np.asarray(x, dtype=float) / 0.405)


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
