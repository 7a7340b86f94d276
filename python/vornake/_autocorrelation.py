"""The classical autocorrelations of a series without gaps, and the checks of their arguments.

``vornake.acf`` and ``vornake.pacf`` (vornake.correlation) read them from the series itself or
from the series cleaned by a robust fit; the residual diagnostics read them from the
standardised residuals.
"""

from __future__ import annotations

import numbers

import numpy as np
import numpy.typing as npt

from ._checks import one_dimensional

Array = npt.NDArray[np.float64]


def _series(y: npt.ArrayLike) -> Array:
    values = one_dimensional(y)
    if values.size < 2:
        raise ValueError(f"y must hold at least 2 values, got {values.size}")
    bad = np.flatnonzero(~np.isfinite(values))
    if bad.size:
        raise ValueError(f"y holds a missing or infinite value at position {bad[0]} "
                         f"({values[bad[0]]}): autocorrelations need every value")
    return values


def _nlags(nlags: object, n: int, default: int) -> int:
    if nlags is None:
        return default
    if isinstance(nlags, bool) or not isinstance(nlags, numbers.Integral) or int(nlags) < 0:
        raise ValueError(f"nlags must be a non-negative integer, got {nlags!r}")
    lags = int(nlags)
    if lags >= n:
        raise ValueError(f"nlags must be less than the length of the series, {n}, "
                         f"got {nlags}")
    return lags


def _autocovariances(x: Array, nlags: int) -> Array:
    """sum_t x_t x_{t+k} for k = 0 .. nlags (x centred)."""
    n = len(x)
    return np.array([x[: n - k] @ x[k:] for k in range(nlags + 1)], dtype=np.float64)


def autocorrelations(values: Array, lags: int) -> Array:
    """gamma(k) / gamma(0) for k = 0 .. lags, gamma(k) = sum_t (y_t - ybar)(y_{t+k} - ybar) / n
    (NaN for a constant series)."""
    x = values - values.mean()
    gamma = _autocovariances(x, lags)
    with np.errstate(divide="ignore", invalid="ignore"):
        correlations: Array = gamma / gamma[0]
    return correlations
