"""How many differences a series needs, decided on its robustly cleaned values.

``ndiffs`` follows auto.arima: the KPSS test of level stationarity (Kwiatkowski, Phillips,
Schmidt and Shin, 1992) at the 5% level, differencing while it rejects, up to twice. The
statistic of a series x_1..x_n with mean xbar is

    eta = sum_t S_t^2 / (n^2 lambda^2),   S_t = sum_{j<=t} (x_j - xbar),

with lambda^2 = gamma_0 + 2 sum_{j=1}^{l} (1 - j / (l + 1)) gamma_j the Newey-West long-run
variance of x at l = floor(3 sqrt(n) / 13) lags; stationarity is rejected when eta exceeds
0.463.

A single spike of 5 sd inflates gamma_0 and with it lambda^2, which pulls eta towards "no
difference", and a few spikes of one sign shift the partial sums S_t. The test therefore runs
on the series with its additive outliers removed: a robust fit of an AR(2) model to the levels
(BIP-MM) finds them by the outlier tests of its results, and their estimated sizes are
subtracted. Only additive outliers are removed: the innovations of an integrated series look
like level shifts to a stationary model, and taking them out would take out the stochastic
trend the test looks for.

``nsdiffs`` decides a seasonal difference as R's ``forecast::nsdiffs`` does by default (its
test "seas"): by the seasonal strength of Wang, Smith and Hyndman (2006),
F_s = max(0, min(1, 1 - var(R) / var(S + R))), from the STL decomposition of the series into a
seasonal part S, a trend and a remainder R (``vornake._stl``: loess of the cycle-subseries with
11 points, as R's ``mstl``), with sample variances; a seasonal difference is taken when
F_s > 0.64. A seasonal series is not cleaned well by the AR(2) fit above, whose outlier
tests take the seasonal peaks for outliers; the robust form of ``nsdiffs`` therefore finds the
outliers by the robust STL (bisquare weights of the remainder, R's ``stl(robust = TRUE)``):
the values of weight 0 are replaced by their seasonal part plus trend, and the strength is
that of the non-robust decomposition of the cleaned series.

Both take ``robust=False`` for the tests on the series itself, as R runs them (gaps left out
by ``ndiffs``, filled by linear interpolation for the decomposition); ``select_order`` runs
those for the classical methods (``ols``, ``mle``) and the robust forms for the others.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

import _vornake

from . import _stl
from ._threads import quiet
from .inference import arma_results

Array = npt.NDArray[np.float64]

# The 5% critical value of the KPSS statistic of level stationarity.
KPSS_CRITICAL_5 = 0.463
# The seasonal strength above which a seasonal difference is taken.
SEASONAL_STRENGTH = 0.64
# The shortest series the tests are run on.
MIN_LENGTH = 20


def kpss_statistic(x: npt.ArrayLike, lags: int | None = None) -> float:
    """The KPSS statistic of level stationarity of x (see the module documentation)."""
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    if lags is None:
        lags = int(3.0 * math.sqrt(n) / 13.0)
    e = x - x.mean()
    partial = np.cumsum(e)
    variance = float(e @ e) / n
    for j in range(1, lags + 1):
        variance += 2.0 * (1.0 - j / (lags + 1.0)) * float(e[j:] @ e[:-j]) / n
    if not variance > 0.0:
        return math.nan
    return float(partial @ partial) / (n * n * variance)


def _check_length(name: str, n: int, needed: int) -> None:
    if n < needed:
        raise ValueError(f"{name}=None: the unit-root test needs at least {needed} observed "
                         f"values, the series has {n}; give {name} instead")


# The range of magnitudes in which sums of squares of a few thousand values neither overflow
# nor underflow; a series beyond it is tested in other units (the tests do not depend on them).
_SAFE_EXPONENTS = (-480, 480)


def _in_safe_units(y: Array) -> Array:
    """y times the power of two that brings its largest finite magnitude near 1, where that
    magnitude lies outside 2^-480 ... 2^480 (a scaling by a power of two is exact); y itself
    otherwise. The KPSS statistic and the seasonal strength are ratios of variances, the same
    in any units, but their variances overflow for values near 1e300 and vanish for values near
    1e-300."""
    seen = np.abs(y[np.isfinite(y)])
    if seen.size == 0:
        return y
    largest = float(seen.max())
    if largest == 0.0:
        return y
    exponent = math.frexp(largest)[1]
    if _SAFE_EXPONENTS[0] <= exponent <= _SAFE_EXPONENTS[1]:
        return y
    return np.ldexp(y, -exponent)


def remove_additive_outliers(y: npt.ArrayLike) -> Array:
    """y with the additive outliers that a robust AR(2) fit finds subtracted (gaps filled by
    the fit's smoothed values)."""
    y = np.asarray(y, dtype=np.float64)
    fit = _vornake._fit_batch([y], 2, 0, "bip_mm", 1, None)[0]
    if isinstance(fit, BaseException):
        return y[np.isfinite(y)]
    with quiet():
        results = arma_results(fit, "bip_mm")
    cleaned = np.array(results.filled, dtype=np.float64)
    table = results.outliers()
    for _, row in table[table["type"] == "AO"].iterrows():
        cleaned[int(row["position"])] -= float(row["size"])
    return cleaned


def ndiffs(y: npt.ArrayLike, max_d: int = 2, name: str = "d", robust: bool = True) -> int:
    """The number of differences (0 to ``max_d``) the KPSS test at 5% asks for, on the series
    with its additive outliers removed (``robust=False``: on the series itself, its gaps left
    out, as R's ``forecast::ndiffs``); ValueError naming ``name`` for a series too short to
    test."""
    y = np.asarray(y, dtype=np.float64)
    observed = int(np.count_nonzero(np.isfinite(y)))
    _check_length(name, observed, MIN_LENGTH)
    y = _in_safe_units(y)
    x = remove_additive_outliers(y) if robust else y[np.isfinite(y)]
    d = 0
    while d < max_d:
        if len(x) < MIN_LENGTH or np.ptp(x) == 0.0:
            break
        eta = kpss_statistic(x)
        if not eta > KPSS_CRITICAL_5:
            break
        d += 1
        x = np.diff(x)
    return d


def _interpolated(y: Array) -> Array:
    """y with its gaps filled linearly between the observed neighbours (the ends by the
    nearest observed value)."""
    seen = np.isfinite(y)
    if seen.all():
        return y
    positions = np.arange(len(y))
    return np.interp(positions, positions[seen], y[seen])


def seasonal_strength(x: npt.ArrayLike, s: int) -> float:
    """F_s of the series x with period s: max(0, min(1, 1 - var(R) / var(S + R))) of its STL
    decomposition (see the module documentation); gaps are filled linearly first."""
    return _stl.seasonal_strength(_interpolated(np.asarray(x, dtype=np.float64)), s)


def nsdiffs(y: npt.ArrayLike, s: int, name: str = "D", robust: bool = True) -> int:
    """1 when the seasonal strength of the series with its outliers replaced (by the robust
    STL; ``robust=False``: of the series itself, as R's ``forecast::nsdiffs``) exceeds 0.64, else
    0 (0 for a constant series); ValueError naming ``name`` for a series shorter than two
    seasons and one value, or than 20 values."""
    y = np.asarray(y, dtype=np.float64)
    observed = int(np.count_nonzero(np.isfinite(y)))
    _check_length(name, observed, max(MIN_LENGTH, 2 * s + 1))
    x = _interpolated(_in_safe_units(y))
    if np.ptp(x) == 0.0:
        return 0
    if robust:
        x = remove_seasonal_outliers(x, s)
    return int(seasonal_strength(x, s) > SEASONAL_STRENGTH)


def remove_seasonal_outliers(y: npt.ArrayLike, s: int) -> Array:
    """y with the values that the robust STL decomposition weights by 0 (a remainder beyond
    6 median |R|, about 4 sd) replaced by their seasonal part plus trend."""
    y = np.asarray(y, dtype=np.float64)
    season, trend, _, weights = _stl.stl(y, s, robust=True)
    return np.where(weights > 0.0, y, season + trend)
