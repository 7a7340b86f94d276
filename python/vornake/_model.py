"""The model of an integrated and seasonal fit, as the user gives it: its orders, trend, Box-Cox
transform and fixed parameters, checked, and what follows from them (the names of the
parameters, the coefficients of the differencing).

Every layer that fits ARIMA models reads its arguments through these checks: ``vornake.fit``,
the results of its fits, the batches, the order selection and the Dask collections.
"""

from __future__ import annotations

import math
import numbers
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


def check_fixed(fixed: Any, names: list[str]) -> dict[str, float]:
    """``fixed`` as a dict from parameter names to finite values, or ValueError naming the
    parameter or the problem."""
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
    if out and len(out) == len(names):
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
        raise ValueError(f"boxcox must be a finite number lambda (0 for the log), got {boxcox!r}")
    bad = np.flatnonzero(~(y > 0.0) & ~np.isnan(y))  # NaN marks a gap
    if bad.size:
        raise ValueError(f"boxcox needs positive data: y holds {y[bad[0]]!r} at position "
                         f"{int(bad[0])} (a Box-Cox transform is defined for y > 0 only)")
    return float(boxcox)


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
