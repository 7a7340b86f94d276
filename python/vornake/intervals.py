"""Forecast intervals from the distribution of a fit's residuals.

The error of the h-step forecast of an ARMA model is the sum e_{n+h} + psi_1 e_{n+h-1} + ... +
psi_{h-1} e_{n+1} of the future innovations weighted by the MA(infinity) weights psi_j. Its
quantiles are taken in one of three ways:

``normal``
    z sqrt(sigma2 sum_{j<h} psi_j^2): right at the normal model, too narrow under heavy tails.
``empirical``
    the quantiles of the in-sample h-step errors sum_{j<h} psi_j e_{t-j} of the residuals,
    with plotting positions p (m + 1) over the m errors, which make an interval from m
    exchangeable errors cover a new one with probability 1 - alpha. At horizons with fewer
    than 2 / alpha - 1 in-sample errors (long horizons of short series) the bootstrap
    quantiles stand in: there the error is a sum of many innovations, whose simulated
    distribution is smooth.
``bootstrap``
    the quantiles of simulated errors: future innovations drawn with replacement from the
    residuals and run through the model; reproducible with its seed. At short horizons of
    short series its quantiles fall on the few largest residuals and its intervals are a
    little narrow (one-step 95% intervals cover about 93% at n = 50, where the empirical ones
    cover 95%).

The residuals of a fit are smaller than the innovations, the k = p + q + 1 estimated
parameters having been fitted to them, and the forecast itself carries the error of the
estimates, about k / N of the innovation variance more: the empirical and bootstrap quantiles
use the residuals scaled by sqrt((N + k) / (N - k)), the factor of the classical prediction
interval of a regression with N observations and k coefficients.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

Array = npt.NDArray[np.float64]

INTERVALS: tuple[str, ...] = ("normal", "empirical", "bootstrap")

# The number of simulated paths of the bootstrap.
BOOTSTRAP_DRAWS = 10_000


def check_interval(interval: str) -> str:
    if interval not in INTERVALS:
        raise ValueError(f"interval must be one of {', '.join(INTERVALS)}, got {interval!r}")
    return interval


def psi_weights(phi: Array, theta: Array, count: int) -> Array:
    """psi_0 = 1, psi_j = theta_j + sum_k phi_k psi_{j-k}: the first `count` MA(infinity)
    weights."""
    psi = np.zeros(count)
    if count > 0:
        psi[0] = 1.0
    for j in range(1, count):
        value = theta[j - 1] if j <= len(theta) else 0.0
        for k in range(1, min(j, len(phi)) + 1):
            value += phi[k - 1] * psi[j - k]
        psi[j] = value
    return psi


def residual_pool(resid: Array, k: int) -> Array:
    """The residuals that are data (finite), scaled for the fitted parameters."""
    e = np.asarray(resid, dtype=np.float64)
    e = e[np.isfinite(e)]
    used = len(e)
    if used <= k:
        raise ValueError(f"{used} residuals are too few for an interval from their "
                         f"distribution with {k} estimated parameters")
    return e * math.sqrt((used + k) / (used - k))


def empirical_quantiles(pool: Array, phi: Array, theta: Array, steps: int, alpha: float,
                        seed: int) -> tuple[Array, Array]:
    """The alpha / 2 and 1 - alpha / 2 quantiles of the in-sample h-step errors, h = 1 ..
    steps; the bootstrap's at the horizons with fewer than 2 / alpha - 1 of them."""
    psi = psi_weights(phi, theta, steps)
    lower = np.full(steps, np.nan)
    upper = np.full(steps, np.nan)
    needed = max(math.ceil(2.0 / alpha - 1.0 - 1e-9), 1)
    enough = 0
    for h in range(1, steps + 1):
        if len(pool) - h + 1 < needed:
            break
        errors = np.convolve(pool, psi[:h], mode="valid")
        lower[h - 1], upper[h - 1] = np.quantile(errors, [alpha / 2.0, 1.0 - alpha / 2.0],
                                                 method="weibull")
        enough = h
    if enough < steps:
        low, high = bootstrap_quantiles(pool, phi, theta, steps, alpha, seed)
        lower[enough:], upper[enough:] = low[enough:], high[enough:]
    return lower, upper


def bootstrap_quantiles(pool: Array, phi: Array, theta: Array, steps: int, alpha: float,
                        seed: int, draws: int = BOOTSTRAP_DRAWS) -> tuple[Array, Array]:
    """The alpha / 2 and 1 - alpha / 2 quantiles of `draws` simulated h-step errors."""
    rng = np.random.default_rng(seed)
    shocks = rng.choice(pool, size=(draws, steps), replace=True)
    errors = forecast_errors(shocks, phi, theta)
    quantiles = np.quantile(errors, [alpha / 2.0, 1.0 - alpha / 2.0], axis=0)
    return quantiles[0], quantiles[1]


def forecast_errors(shocks: Array, phi: Array, theta: Array) -> Array:
    """The forecast errors that the future innovations ``shocks`` (one row per path, one column
    per step) make: the recursion u_h = e_h + sum_k phi_k u_{h-k} + sum_k theta_k e_{h-k} from
    u = e = 0 before the first step, so that u_h = sum_{j<=h} psi_j e_{h-j}."""
    errors = np.zeros(shocks.shape)
    p, q = len(phi), len(theta)
    for h in range(shocks.shape[1]):
        value = shocks[:, h].copy()
        for k in range(1, min(h, p) + 1):
            value += phi[k - 1] * errors[:, h - k]
        for k in range(1, min(h, q) + 1):
            value += theta[k - 1] * shocks[:, h - k]
        errors[:, h] = value
    return errors
