"""Autocorrelations and partial autocorrelations of a series, robust or classical.

The classical ones are statsmodels' defaults: ``acf`` the sample autocorrelations
gamma(k) / gamma(0), gamma(k) = sum_t (y_t - ybar)(y_{t+k} - ybar) / n, and ``pacf`` the
Yule-Walker partial autocorrelations with the autocovariances divided by n - k (statsmodels'
``method="ywadjusted"``), computed by the Durbin-Levinson recursion.

A handful of gross errors destroys them: every error enters n - k products of every lag. The
robust ones are the classical ones of the series cleaned by an autoregression fitted by BIP-MM
(``vornake.fit(y, order, 0, "bip_mm").cleaned``): its outlier tests find the additive
outliers, level shifts and temporary changes and remove their effects, and leave every other
value as it is; on a series without outliers the two agree exactly.
"""

from __future__ import annotations

import math
import numbers

import numpy as np
import numpy.typing as npt

from ._autocorrelation import _autocovariances, _nlags, _series, autocorrelations
from .inference import fit

Array = npt.NDArray[np.float64]

# The AR order of the fit whose cleaned series the robust correlations read.
ROBUST_ORDER = 3


def _cleaned(y: Array, order: object) -> Array:
    if isinstance(order, bool) or not isinstance(order, numbers.Integral) or int(order) < 0:
        raise ValueError(f"order must be a non-negative integer, got {order!r}")
    # The Hannan-Rissanen start of an AR(p) fit needs n >= 3p + 2.
    p = min(int(order), max((len(y) - 2) // 3, 0))
    cleaned = fit(y, p, 0, "bip_mm").cleaned
    return np.asarray(cleaned, dtype=np.float64)


def acf(y: npt.ArrayLike, nlags: int | None = None, robust: bool = True, *,
        order: int = ROBUST_ORDER) -> Array:
    """Autocorrelations of a series at lags 0 to nlags.

    Parameters
    ----------
    y : array_like
        The series (no missing values).
    nlags : int, optional
        The largest lag, less than the length n of the series (default: min(10 log10(n),
        n - 1), as statsmodels).
    robust : bool, optional
        True (default): the autocorrelations of the series cleaned of its outliers by an
        AR(order) fit by BIP-MM. False: the classical sample autocorrelations, equal to
        statsmodels' ``acf(y, nlags=nlags)``.
    order : int, optional
        The AR order of the robust fit (default 3; lowered for series too short for it).

    Returns
    -------
    numpy.ndarray
        nlags + 1 values, the first 1 (NaN for a constant series).
    """
    values = _series(y)
    n = len(values)
    lags = _nlags(nlags, n, min(int(10 * math.log10(n)), n - 1))
    if robust:
        values = _cleaned(values, order)
    return autocorrelations(values, lags)


def pacf(y: npt.ArrayLike, nlags: int | None = None, robust: bool = True, *,
         order: int = ROBUST_ORDER) -> Array:
    """Partial autocorrelations of a series at lags 0 to nlags.

    Parameters
    ----------
    y : array_like
        The series (no missing values).
    nlags : int, optional
        The largest lag, less than the length n of the series (default: min(10 log10(n),
        n // 2 - 1), as statsmodels).
    robust : bool, optional
        True (default): the partial autocorrelations of the series cleaned of its outliers by
        an AR(order) fit by BIP-MM. False: the classical Yule-Walker ones (autocovariances
        divided by n - k), equal to statsmodels' ``pacf(y, nlags=nlags)``.
    order : int, optional
        The AR order of the robust fit (default 3; lowered for series too short for it).

    Returns
    -------
    numpy.ndarray
        nlags + 1 values, the first 1 (NaN from the lag at which the autocovariances stop
        being positive definite, and for a constant series).
    """
    values = _series(y)
    n = len(values)
    lags = _nlags(nlags, n, max(min(int(10 * math.log10(n)), n // 2 - 1), 0))
    if robust:
        values = _cleaned(values, order)
    x = values - values.mean()
    gamma = _autocovariances(x, lags)
    gamma[0] /= n
    gamma[1:] /= n - np.arange(1, lags + 1)
    out = np.full(lags + 1, np.nan)
    out[0] = 1.0
    if not gamma[0] > 0.0:
        return out
    rho = gamma / gamma[0]
    # Durbin-Levinson: phi_kk = (rho_k - sum_j phi_{k-1,j} rho_{k-j}) / v_{k-1}.
    phi = np.zeros(0)
    v = 1.0
    for k in range(1, lags + 1):
        kappa = (rho[k] - phi @ rho[k - 1:0:-1]) / v
        if not math.isfinite(kappa):
            break
        out[k] = kappa
        phi = np.concatenate([phi - kappa * phi[::-1], [kappa]])
        v *= 1.0 - kappa * kappa
        if not v > 0.0:
            break
    return out
