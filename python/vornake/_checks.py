"""Checks of the arguments that the package's functions hand to the compiled module.

The compiled functions refuse an argument of the wrong type with the binding library's
TypeError, which lists every accepted signature and prints the arguments it was given (for a
series, the series itself). These checks name the argument and the type it must have, and show
nothing of the input but its type or its shape.
"""

from __future__ import annotations

import math
import operator
import warnings
from typing import Any

import numpy as np
import numpy.typing as npt

from ._constants import ESTIMATORS

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1

# What a vector argument may be, in the words of the messages.
VECTOR = "a 1-D array or a list of numbers"
SERIES = "one series: a 1-D array, a list of numbers, a pandas Series or a one-column DataFrame"


def type_name(value: Any) -> str:
    """The type of `value` as a user writes it: ``float``, ``numpy.ndarray``,
    ``pandas.DataFrame``."""
    kind = type(value)
    module = kind.__module__.split(".")[0]
    if module == "builtins":
        return kind.__qualname__
    # The records of the compiled module are known by the package's name.
    return f"{'vornake' if module == '_vornake' else module}.{kind.__qualname__}"


def integer(name: str, value: Any, low: int = _INT32_MIN, high: int = _INT32_MAX) -> int:
    """`value` as an int, if it is an integer (an int, a NumPy integer, anything with
    ``__index__`` but a bool) from `low` to `high`.

    Raises TypeError for another type and ValueError for an integer out of range."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, got bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type_name(value)}") from None
    if not low <= number <= high:
        raise ValueError(f"{name} must be an integer from {low} to {high}, got {number}")
    return number


def order(name: str, value: Any) -> int:
    """An ARMA order: an integer that fits the compiled module's 32-bit orders (negative orders
    are left to the model, which says so itself)."""
    return integer(name, value)


def real(name: str, value: Any) -> float:
    """`value` as a float, if it is a real number (an int or float of Python or NumPy, or
    anything else with ``__float__``)."""
    if isinstance(value, (str, bytes, complex, np.complexfloating)) or not (
            hasattr(type(value), "__float__") or hasattr(type(value), "__index__")):
        raise TypeError(f"{name} must be a number, got {type_name(value)}")
    return float(value)


def vector(name: str, value: Any) -> npt.NDArray[np.float64]:
    """`value` as a float64 vector, if it is a 1-D array-like of numbers or a 2-D one of one
    column; raises TypeError naming `name` otherwise."""
    if isinstance(value, (str, bytes)) or np.ndim(value) == 0:
        raise TypeError(f"{name} must be {VECTOR}, got {type_name(value)}")
    try:
        array = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be {VECTOR}, got a {type_name(value)} that does not "
                        f"convert to one") from None
    if array.ndim == 2 and array.shape[1] == 1:
        return array[:, 0]
    if array.ndim != 1:
        raise TypeError(f"{name} must be {VECTOR}, got an array of shape {array.shape}")
    return array


def real_values(value: Any, name: str = "y") -> npt.NDArray[np.float64]:
    """The values of a series as floats: a masked array's masked values become gaps (NaN);
    complex numbers, dates and durations are refused (TypeError naming the argument) rather
    than read as their real parts or as nanoseconds."""
    if isinstance(value, np.ma.MaskedArray):
        return np.ma.filled(value.astype(np.float64), np.nan)
    dtype = getattr(value, "dtype", None)
    if dtype is None:
        dtype = np.asarray(value).dtype
    kind = getattr(dtype, "kind", "O")
    if kind == "c":
        raise TypeError(f"{name} holds complex numbers: a series must hold real numbers (take "
                        f"the real part, the modulus or the angle first)")
    if kind in ("m", "M"):
        raise TypeError(f"{name} holds {'durations' if kind == 'm' else 'dates'}: a series must "
                        f"hold numbers (dates belong in its index)")
    return np.asarray(value, dtype=np.float64)


def one_dimensional(value: Any) -> npt.NDArray[np.float64]:
    """y as a 1-D array of floats (a single column counts as one); ValueError otherwise."""
    values = real_values(value)
    if values.ndim == 2 and values.shape[1] == 1:
        values = values[:, 0]
    if values.ndim != 1:
        raise ValueError(f"y must be a one-dimensional series, got an array of shape "
                         f"{values.shape}")
    return values


def series(name: str, value: Any) -> npt.NDArray[np.float64]:
    """One observed series as a float64 vector: a 1-D array-like of numbers, a 2-D one of one
    column, a pandas Series or a DataFrame of one column.

    Raises TypeError for what is not a series of numbers (a number, a string, a model, an
    array of strings) and ValueError for several series at once (a 2-D array or a DataFrame of
    several columns)."""
    if hasattr(value, "columns") and hasattr(value, "iloc") and np.ndim(value) == 2:
        columns = len(value.columns)
        if columns != 1:
            raise ValueError(f"{name} must be {SERIES}; got a DataFrame with {columns} columns: "
                             f"choose one, e.g. {name}=frame['column'] (fit_many fits every "
                             f"column)")
        value = value.iloc[:, 0]
    if isinstance(value, (str, bytes)) or np.ndim(value) == 0:
        raise TypeError(f"{name} must be {SERIES}, got {type_name(value)}")
    try:
        array = real_values(value, name)
    except ValueError:
        raise TypeError(f"{name} must be {SERIES}; got a {type_name(value)} whose values are "
                        f"not all numbers") from None
    if array.ndim == 2 and array.shape[1] == 1:
        return array[:, 0]
    if array.ndim != 1:
        raise ValueError(f"{name} must be {SERIES}; got an array of shape {array.shape} "
                         f"(fit_many fits one series per column)")
    return array


def model(function: str, value: Any, model_type: type) -> None:
    """Raises TypeError unless `value` is an arma_model (the argument of every estimator)."""
    if not isinstance(value, model_type):
        hint = ""
        if not isinstance(value, (str, bytes)) and np.ndim(value) >= 1:
            hint = (f": build one with vornake.arma_model(y, p, q), or fit the series directly "
                    f"with vornake.fit(y, p, q, method={function!r})")
        raise TypeError(f"model must be an arma_model, got {type_name(value)}{hint}")


# ---------------------------------------------------------------- series, orders and fits


def too_many_parameters(y: npt.NDArray[np.float64], p: int, q: int) -> str | None:
    """What is wrong when an ARMA(p, q) model has more parameters than the series y can carry:
    p + q + 1 > n / 4, n the observed values; None when it has not."""
    n = int(np.count_nonzero(np.isfinite(y)))
    k = p + q + 1
    if n == 0 or 4 * k <= n:
        return None
    return (f"ARMA({p}, {q}) has {k} parameters (phi, theta, mu) for {n} observations, more "
            f"than one for every 4 observations: more than the series can carry, so the "
            f"estimates are unreliable; choose smaller orders")


def refuse_constant(y: npt.NDArray[np.float64], name: str = "y") -> None:
    """ValueError for a constant series: an ARMA model needs a series that varies."""
    observed = y[np.isfinite(y)]
    if observed.size > 1 and observed.min() == observed.max():
        raise ValueError(f"{name} is constant: all its {observed.size} values are equal, and an "
                         f"ARMA model needs a series that varies")


def check_series_for_orders(y: npt.NDArray[np.float64], p: int, q: int,
                            stacklevel: int = 3) -> None:
    """Refuses a constant series (ValueError) and warns (UserWarning) when the model has more
    parameters than the series can carry (``too_many_parameters``); the warning points
    ``stacklevel`` frames up."""
    refuse_constant(y)
    crowded = too_many_parameters(y, p, q)
    if crowded is not None:
        warnings.warn(crowded[0].upper() + crowded[1:] + ".", UserWarning,
                      stacklevel=stacklevel)


def _spread(values: npt.NDArray[np.float64]) -> float:
    """The range of the finite values (0 without any)."""
    seen = values[np.isfinite(values)]
    return float(seen.max() - seen.min()) if seen.size else 0.0


def degenerate_scale(results: Any) -> str | None:
    """Why the scale of a fit is zero, or None when it is not: a scale below 1e-9 times the
    range of the series (a zero up to rounding) makes every standardised residual, standard
    error and interval meaningless."""
    own = spread = _spread(np.asarray(results.model.y, dtype=np.float64))
    if getattr(results, "exog_names", None):
        # With regressors the model's series is y - x'beta, which regressors that reproduce
        # the series leave at rounding noise: the scale is measured against the spread of
        # the (differenced) series itself.
        from ._model import differencing_coefficients

        _, d, _ = results.order
        _, big_d, _, s = results.seasonal_order
        levels = np.asarray(results.arima.y, dtype=np.float64)
        coefficients = np.concatenate([[1.0], differencing_coefficients(d, big_d, s)])
        if len(levels) >= len(coefficients):
            differenced = np.convolve(levels, coefficients)[len(coefficients) - 1:len(levels)]
            spread = max(spread, _spread(differenced))
    # The fit's own scale too: sigma2 of residuals that are mostly exact zeros comes of the
    # others (zero_scale_fallback), while the estimates are those of the collapsed scale.
    fit_scale = getattr(results, "fit_scale", math.nan)
    own2 = fit_scale * fit_scale if math.isfinite(fit_scale) else results.sigma2
    collapsed = getattr(results, "_irregularity", None) == COLLAPSED
    # An infinite log-likelihood is a scale of zero to the arithmetic, whatever sigma2 says.
    if (not collapsed and min(results.sigma2, own2) > (1e-9 * spread) ** 2
            and getattr(results, "llf", 0.0) != math.inf):
        return None
    if own <= 1e-9 * spread:  # the model's series is constant, up to rounding
        return f"its scale is zero: {_constant_part(results)}"
    if results.model.sigma == 0.0 and results.method not in ("ols", "mle"):
        return ("its scale is zero: more than half of the series' values are equal, so its "
                "robust scale is zero; a classical fit (mle) does not depend on that scale")
    return "its scale is zero: the model reproduces most of the series exactly"


def _constant_part(results: Any) -> str:
    """What is constant in a fit whose fitted series does not vary: the series itself, or,
    for a series that varies, what the model makes of it (its differences, its residuals from
    the regressors), which the model then reproduces exactly."""
    data = np.asarray(getattr(results, "_data", results.model.y), dtype=np.float64).ravel()
    seen = data[np.isfinite(data)]
    if seen.size == 0 or float(seen.max()) == float(seen.min()):
        return "the series is constant"
    order = getattr(results, "order", (0, 0, 0))
    seasonal = getattr(results, "seasonal_order", (0, 0, 0, 0))
    differenced = bool(order[1] or seasonal[1])
    regressed = bool(getattr(results, "exog_names", None))
    if differenced and regressed:
        what = "the differences of the series less its regressors are constant"
    elif differenced:
        what = "the differences of the series are constant"
    elif regressed:
        what = "the series less its regressors is constant"
    else:
        return "the model reproduces most of the series exactly"
    return f"{what}, so the model reproduces the series exactly"


def unusable(results: Any) -> str | None:
    """Why a fit is unusable (its log-likelihood is not finite or its scale is zero), or
    None."""
    scale = degenerate_scale(results)
    if scale is not None:
        return scale
    if not math.isfinite(results.llf):
        stats = results._stats
        cause = "" if stats.regular else f": {stats.irregularity}"
        return f"its log-likelihood is {results.llf}{cause}"
    return None


def mean_outside_data(y: Any, mu: float) -> str | None:
    """The warning of a fit whose mean (of a model without differences or regressors) lies
    outside the range of the series' observed values, or None: a stationary process whose n
    values all fall on one side of its mean is not what the model describes, and such a mean
    comes of a near-unit-root or unsuitable model (a deterministic sawtooth, say), whose
    forecasts then head for a level the series never had."""
    values = np.asarray(y, dtype=np.float64)
    observed = values[np.isfinite(values)]
    if observed.size < 2 or not math.isfinite(mu):
        return None
    low, high = float(observed.min()), float(observed.max())
    if low <= mu <= high:
        return None
    return (f"The fit is unreliable: its mean mu = {mu:.6g} lies outside the range of the "
            f"series' values ({low:.6g} to {high:.6g}), so the model does not describe their "
            f"level; its forecasts head for that mean. Try differencing (d=1) or another "
            f"model.")


def warn_if_degenerate(results: Any, stacklevel: int = 3) -> None:
    """A RuntimeWarning for a fit whose scale is zero (a non-stationary or non-invertible fit
    is warned about by its results already), pointing ``stacklevel`` frames up; its text
    becomes the results' ``warning``."""
    if getattr(results, "_zero_ties", None) is not None:
        return  # its warning said it already (zero_scale_warning)
    reason = degenerate_scale(results)
    if reason is not None:
        results.warning = f"The fit is degenerate: {reason}."
        warnings.warn(results.warning, RuntimeWarning, stacklevel=stacklevel)


def irregular_warning(results: Any) -> str:
    """The warning of results whose standard errors are NaN: a polynomial at or beyond its
    boundary, a zero scale said as what it is (the fit is degenerate), else the cause of the
    NaN."""
    degenerate = None if results._stats.boundary else degenerate_scale(results)
    if degenerate is not None:
        return f"The fit is degenerate: {degenerate}."
    return f"The standard errors are NaN: {results._irregularity}."


def convergence_label(convergence: bool, boundary: bool) -> str:
    """The summary's "Converged:" cell: whether the solver converged, and that the solution
    lies at the boundary of the stationary and invertible region, where a fit that converged
    is no regular estimate."""
    label = "yes" if convergence else "no"
    return f"{label} (boundary)" if boundary else label


def estimator_of(method: str, estimator: str | None) -> str | None:
    """The estimator function that made a fit whose result has `method`: `estimator` when
    given (checked against the method), else what the method tells (``bip_mm`` for ``bmm`` and ``fmm``,
    the method itself for the single-stage estimators; None for ``mm``, which ``mm`` and
    ``bip_mm`` both return)."""
    if estimator is None:
        if method in ("bmm", "fmm"):
            return "bip_mm"
        return method if method in ESTIMATORS and method != "mm" else None
    if not isinstance(estimator, str) or estimator not in ESTIMATORS:
        raise ValueError(f"estimator must be one of {', '.join(ESTIMATORS)} or None, got "
                         f"{estimator!r}")
    made = ("mm", "bmm", "fmm") if estimator == "bip_mm" else (estimator,)
    if method not in made:
        raise ValueError(f"estimator {estimator!r} does not make fits whose method is "
                         f"{method!r}")
    return estimator


# Why the standard errors of a fit whose own scale collapsed with its zero residuals are NaN.
COLLAPSED = "they rest on the fit's own scale, which collapsed with the zero residuals"
