"""The model of an integrated and seasonal fit, as the user gives it: its orders, trend, Box-Cox
transform and fixed parameters, checked, and what follows from them (the names of the
parameters, the coefficients of the differencing).

Every layer that fits ARIMA models reads its arguments through these checks: ``vornake.fit``,
the results of its fits, the batches, the order selection and the Dask collections.
"""

from __future__ import annotations

import math
import numbers
import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

Array = npt.NDArray[np.float64]


def _order(value: Any, name: str) -> int:
    """A non-negative integer order, or ValueError/TypeError naming the argument."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a non-negative integer, got {value!r}")
    number = int(value)
    if number < 0:
        raise ValueError(f"{name} must be a non-negative integer, got {number}")
    if number > 2**31 - 1:
        raise ValueError(f"{name} is too large: {number}")
    return number


def parameter_names(p: int, d: int, q: int, seasonal_order: tuple[int, int, int, int],
                    trend: str, exog_names: Sequence[str] = ()) -> list[str]:
    """The names of the parameters of an ARIMA model, in the order of its estimates: phi_k,
    Phi_k, theta_k, Theta_k, the trend term (``mu`` for the mean of an undifferenced
    series, ``drift`` for that of a differenced one, ``trend`` for the slope) and the
    coefficients of the regressors, named as their columns."""
    big_p, big_d, big_q, _ = seasonal_order
    trend_name = {"n": [], "c": ["mu" if d + big_d == 0 else "drift"], "t": ["trend"]}
    return ([f"phi_{k}" for k in range(1, p + 1)] + [f"Phi_{k}" for k in range(1, big_p + 1)]
            + [f"theta_{k}" for k in range(1, q + 1)]
            + [f"Theta_{k}" for k in range(1, big_q + 1)] + trend_name[trend]
            + list(exog_names))


def check_fixed(fixed: Any, names: list[str], every: bool = False) -> dict[str, float]:
    """``fixed`` as a dict from parameter names to finite values, or ValueError naming the
    parameter or the problem; with ``every``, it may hold every parameter (a model evaluated
    at given values, nothing estimated)."""
    if fixed is None:
        return {}
    if not isinstance(fixed, dict):
        raise TypeError(f"fixed must be a dict from parameter names to values, got "
                        f"{type(fixed).__name__}")
    out: dict[str, float] = {}
    for name, value in fixed.items():
        if name not in names:
            raise ValueError(f"fixed names {name!r}, which the model does not have; its "
                             f"parameters are {', '.join(names) if names else 'none'}")
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"fixed[{name!r}] must be a number, got {type(value).__name__}")
        if not math.isfinite(float(value)):
            raise ValueError(f"fixed[{name!r}] must be finite, got {value!r}")
        out[name] = float(value)
    if out and len(out) == len(names) and not every:
        raise ValueError(f"fixed holds every parameter of the model ({', '.join(names)}): "
                         f"at least one must be left free to estimate")
    return out


def check_seasonal(seasonal: Any) -> tuple[int, int, int, int]:
    """``seasonal`` as (P, D, Q, s), or ValueError saying what is allowed."""
    if seasonal is None:
        return (0, 0, 0, 0)
    if isinstance(seasonal, (str, bytes)) or not hasattr(seasonal, "__len__") \
            or len(seasonal) != 4:
        raise ValueError("seasonal must be a tuple (P, D, Q, s) of four integers: the seasonal "
                         f"AR, difference and MA orders and the period s >= 2, got {seasonal!r}")
    big_p = _order(seasonal[0], "seasonal P")
    big_d = _order(seasonal[1], "seasonal D")
    big_q = _order(seasonal[2], "seasonal Q")
    s = _order(seasonal[3], "seasonal period s")
    if s < 2 and (big_p, big_d, big_q) != (0, 0, 0):
        raise ValueError(f"seasonal period s must be an integer >= 2 (the number of values per "
                         f"season), got s = {s}")
    if s == 1:
        raise ValueError("seasonal period s must be an integer >= 2 (the number of values per "
                         "season), got s = 1")
    return (big_p, big_d, big_q, s)


TRENDS = ("n", "c", "t", "ct")


def check_trend(trend: Any, integration: int) -> str:
    """The trend code for the model, the default when None ("c" for d + D = 0, "n" otherwise)."""
    if trend is None:
        return "c" if integration == 0 else "n"
    if not isinstance(trend, str) or trend not in TRENDS:
        raise ValueError(f"trend must be one of 'n' (none), 'c' (constant), 't' (linear time "
                         f"trend) or 'ct' (both), got {trend!r}")
    if trend == "ct":
        if integration == 0:
            raise ValueError("trend 'ct' needs a time trend in the levels of an undifferenced "
                             "series, which is a regressor rather than a term of the ARMA mean "
                             "and is not supported; use d=1 with trend 'c' for a drift")
        raise ValueError(f"trend 'ct' with d + D = {integration}: differencing removes the "
                         "constant; use trend 't' or 'c' for the drift")
    return trend


def check_boxcox(boxcox: Any, y: Array) -> float | None:
    """The Box-Cox parameter lambda (0 = log) after checking it and the data, or None."""
    if boxcox is None:
        return None
    if isinstance(boxcox, bool) or not isinstance(boxcox, numbers.Real) \
            or not math.isfinite(float(boxcox)):
        shown = boxcox.item() if isinstance(boxcox, np.generic) else boxcox
        raise ValueError(f"boxcox must be a finite number lambda (0 for the log) or 'auto', got "
                         f"{shown!r}")
    bad = np.flatnonzero(~(y > 0.0) & ~np.isnan(y))  # NaN marks a gap
    if bad.size:
        raise ValueError(f"boxcox needs positive data: y holds {float(y[bad[0]])!r} at position "
                         f"{int(bad[0])} (a Box-Cox transform is defined for y > 0 only)")
    lam = float(boxcox)
    with np.errstate(over="ignore", invalid="ignore"):
        z = boxcox_transform(y, lam)
    # The fits hold squares of the transformed values (see the range of vornake.fit).
    far = np.flatnonzero(~(np.abs(z) <= 1e150) & ~np.isnan(y))
    if far.size:
        raise ValueError(f"boxcox = {lam!r} takes y to values beyond the range of a fit: "
                         f"(y^lambda - 1) / lambda is {float(z[far[0]])!r} for y = "
                         f"{float(y[far[0]])!r} at "
                         f"position {int(far[0])}; choose a lambda nearer 0 (a Box-Cox lambda "
                         f"is usually between -1 and 2)")
    return lam


def boxcox_transform(y: Array, lam: float) -> Array:
    """(y^lambda - 1) / lambda, or log y for lambda = 0."""
    if lam == 0.0:
        return np.log(y)
    return (np.power(y, lam) - 1.0) / lam


def boxcox_inverse(z: Array, lam: float) -> Array:
    """The inverse transform: exp(z) for lambda = 0, else (lambda z + 1)^(1/lambda); values
    beyond the range of the transform map to its bound (0 for lambda > 0, inf for lambda < 0)."""
    z = np.asarray(z, dtype=np.float64)
    if lam == 0.0:
        with np.errstate(over="ignore"):  # exp(z) beyond the doubles is the bound, inf
            return np.exp(z)
    base = lam * z + 1.0
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        out = np.where(base > 0.0, np.power(np.where(base > 0.0, base, 1.0), 1.0 / lam),
                       0.0 if lam > 0.0 else np.inf)
    return np.where(np.isnan(z), np.nan, out)


def differencing_coefficients(d: int, big_d: int, s: int) -> Array:
    """delta_1, delta_2, ... of (1 - B)^d (1 - B^s)^D = 1 + sum_k delta_k B^k."""
    product = np.array([1.0])
    for _ in range(d):
        product = np.polynomial.polynomial.polymul(product, [1.0, -1.0])
    for _ in range(big_d):
        seasonal = np.zeros(s + 1)
        seasonal[0], seasonal[s] = 1.0, -1.0
        product = np.polynomial.polynomial.polymul(product, seasonal)
    return np.asarray(product[1:], dtype=np.float64)


def trend_of(trend: Any, include_mean: Any) -> Any:
    """The trend argument, with ``include_mean`` (R's name for the trend "c" or "n") turned
    into it; TypeError or ValueError naming the arguments."""
    if include_mean is None:
        return trend
    if not isinstance(include_mean, (bool, np.bool_)):
        raise TypeError(f"include_mean must be True or False, got "
                        f"{type(include_mean).__name__}")
    if trend is not None:
        raise ValueError(f"include_mean and trend name the same term; give one of them, "
                         f"got include_mean={include_mean!r} and trend={trend!r}")
    return "c" if include_mean else "n"


def check_model(p: int, q: int, d: Any, seasonal: Any, trend: Any,
                include_mean: Any = None) -> tuple[int, tuple[int, int, int, int], str]:
    """d, the seasonal order and the trend code of a model after the checks of
    ``vornake.fit`` (ValueError or TypeError naming the argument); ``include_mean`` is R's
    name for the trend "c" or "n"."""
    trend = trend_of(trend, include_mean)
    d = _order(d, "d")
    seasonal_order = check_seasonal(seasonal)
    return d, seasonal_order, check_trend(trend, d + seasonal_order[1])


def is_plain(d: int, seasonal_order: tuple[int, int, int, int], trend: str,
             boxcox: Any, fixed: Any, exog: Any) -> bool:
    """Whether the model is the ARMA(p, q) model with a mean, which the ARMA estimators fit."""
    return (d == 0 and seasonal_order[:3] == (0, 0, 0) and trend == "c" and boxcox is None
            and not fixed and exog is None)


def check_boxcox_value(boxcox: Any) -> float | None:
    """The Box-Cox lambda after the checks that do not need the data, or None."""
    if boxcox is None:
        return None
    if isinstance(boxcox, bool) or not isinstance(boxcox, numbers.Real) \
            or not math.isfinite(float(boxcox)):
        raise ValueError(f"boxcox must be a finite number lambda (0 for the log), got {boxcox!r}")
    return float(boxcox)


# R's optimize tolerance, .Machine$double.eps^0.25.
_BRENT_TOLERANCE = float(np.finfo(np.float64).eps) ** 0.25


def brent_minimum(f: Any, lower: float, upper: float,
                  tol: float = _BRENT_TOLERANCE) -> float:
    """The minimiser of f on [lower, upper] by Brent's (1973) golden-section search with
    parabolic interpolation, step for step as R's ``optimize`` (its C routine Brent_fmin),
    so that the minimiser is R's to rounding."""
    golden = (3.0 - math.sqrt(5.0)) * 0.5
    eps = math.sqrt(float(np.finfo(np.float64).eps))
    a, b = float(lower), float(upper)
    v = w = x = a + golden * (b - a)
    d = e = 0.0
    fx = fv = fw = float(f(x))
    tol3 = tol / 3.0
    while True:
        xm = (a + b) * 0.5
        tol1 = eps * abs(x) + tol3
        t2 = tol1 * 2.0
        if abs(x - xm) <= t2 - (b - a) * 0.5:
            return x
        p = q = r = 0.0
        if abs(e) > tol1:  # a parabola through x, w and v
            r = (x - w) * (fx - fv)
            q = (x - v) * (fx - fw)
            p = (x - v) * q - (x - w) * r
            q = (q - r) * 2.0
            if q > 0.0:
                p = -p
            else:
                q = -q
            r = e
            e = d
        if abs(p) >= abs(q * 0.5 * r) or p <= q * (a - x) or p >= q * (b - x):
            e = b - x if x < xm else a - x  # a golden-section step
            d = golden * e
        else:
            d = p / q  # the parabola's minimum, kept away from the ends
            u = x + d
            if u - a < t2 or b - u < t2:
                d = tol1 if x < xm else -tol1
        if abs(d) >= tol1:
            u = x + d
        elif d > 0.0:
            u = x + tol1
        else:
            u = x - tol1
        fu = float(f(u))
        if fu <= fx:
            if u < x:
                b = x
            else:
                a = x
            v, w, x = w, x, u
            fv, fw, fx = fw, fx, fu
        else:
            if u < x:
                a = u
            else:
                b = u
            if fu <= fw or w == x:
                v, fv = w, fw
                w, fw = u, fu
            elif fu <= fv or v == x or v == w:
                v, fv = u, fu


def _guerrero_cv(lam: float, x: Array, period: int) -> float:
    """The coefficient of variation of sd_j / mean_j^(1 - lambda) over the consecutive
    seasons j of the last whole seasons of x (NaN left out)."""
    years = len(x) // period
    block = x[len(x) - years * period:].reshape(years, period)
    with np.errstate(invalid="ignore", divide="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        means = np.nanmean(block, axis=1)
        sds = np.nanstd(block, axis=1, ddof=1)
        ratio = sds / means ** (1.0 - lam)
        ratio = ratio[np.isfinite(ratio)]
        if ratio.size < 2:
            return math.nan
        return float(np.std(ratio, ddof=1) / np.mean(ratio))


def guerrero_lambda(y: npt.ArrayLike, period: int = 1, lower: float = -1.0,
                    upper: float = 2.0) -> float:
    """The Box-Cox lambda of Guerrero (1993), as R's ``forecast::BoxCox.lambda(x, method =
    "guerrero", lower, upper)``: the lambda in [lower, upper] that minimises the coefficient
    of variation of sd_j / mean_j^(1 - lambda) over the seasons j of the series (the last
    floor(n / m) whole seasons of m = max(2, period) values), by R's ``optimize``; 1 for a
    series of at most 2 ``period`` values, and lower raised to 0 for data that are not all
    positive."""
    x = np.asarray(y, dtype=np.float64)
    if np.any(x[np.isfinite(x)] <= 0.0):
        lower = max(lower, 0.0)
    if len(x) <= 2 * period:
        return 1.0
    m = int(round(max(2, period)))
    return brent_minimum(lambda lam: _guerrero_cv(lam, x, m), lower, upper)


def check_boxcox_auto(boxcox: Any, y: Array, period: int) -> Any:
    """``boxcox`` with ``"auto"`` replaced by Guerrero's lambda of y with the season
    ``period`` (1 for none), after checking that y is positive; other values unchanged."""
    if not (isinstance(boxcox, str) and boxcox == "auto"):
        return boxcox
    bad = np.flatnonzero(~(y > 0.0) & ~np.isnan(y))
    if bad.size:
        raise ValueError(f"boxcox needs positive data: y holds {float(y[bad[0]])!r} at position "
                         f"{int(bad[0])} (a Box-Cox transform is defined for y > 0 only)")
    return guerrero_lambda(y, period)
