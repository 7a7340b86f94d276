"""Rolling-origin evaluation of forecasts: the model fitted on the values up to each of a few
cutoffs and its forecasts of the h values after each set beside the values themselves.

    cv = vornake.cross_validation(y, h=12, n_windows=3, order=(0, 1, 1),
                                  seasonal_order=(0, 1, 1, 12), method="mle")
    errors = cv["y"] - cv["forecast"]

It is R's ``forecast::tsCV`` and statsforecast's ``cross_validation`` for the models of
``vornake.fit``: the last ``n_windows`` cutoffs, ``step_size`` values apart, the last of them h
values before the end, so that every forecast has its actual value. The fits of the windows run
on a pool of threads (their compiled solves release the interpreter lock), as ``select_many``
runs its series; with ``refit=False`` the model is fitted once, on the first window, and each
later window continues it with ``append``, at the same parameters.
"""

from __future__ import annotations

import numbers
from collections.abc import Hashable
from typing import Any

import numpy as np
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

from . import _checks
from ._index import series_index
from ._threads import _workers, map_quietly
from .inference import arma_results, fit

# The model's keywords, named as statsmodels' SARIMAX and the estimator class name them.
MODEL_ARGUMENTS = ("order", "seasonal_order", "method", "trend", "boxcox", "outliers")

COLUMNS = ("cutoff", "ds", "y", "forecast", "lower", "upper")


def fit_arguments(model: dict[str, Any]) -> tuple[int, int, dict[str, Any]]:
    """p, q and the keywords of ``vornake.fit`` for the model keywords ``order=(p, d, q)``,
    ``seasonal_order=(P, D, Q, s)``, ``method``, ``trend``, ``boxcox`` and ``outliers``;
    TypeError naming a keyword that is not one of them, ValueError for an order that is not
    three integers (four for the seasonal one)."""
    unknown = sorted(set(model) - set(MODEL_ARGUMENTS))
    if unknown:
        raise TypeError(f"unknown model keyword{'s' if len(unknown) > 1 else ''} "
                        f"{', '.join(unknown)}: the model is given by "
                        f"{', '.join(MODEL_ARGUMENTS)}")
    order = model.get("order", (0, 0, 0))
    if isinstance(order, (str, bytes)) or not hasattr(order, "__len__") or len(order) != 3:
        raise ValueError(f"order must be a tuple (p, d, q) of three integers, got {order!r}")
    p, d, q = order
    kwargs: dict[str, Any] = {"d": d}
    seasonal = model.get("seasonal_order")
    if seasonal is not None:
        if isinstance(seasonal, (str, bytes)) or not hasattr(seasonal, "__len__") \
                or len(seasonal) != 4:
            raise ValueError(f"seasonal_order must be a tuple (P, D, Q, s) of four integers, "
                             f"got {seasonal!r}")
        if tuple(seasonal) != (0, 0, 0, 0):
            kwargs["seasonal"] = tuple(seasonal)
    for name in ("method", "trend", "boxcox", "outliers"):
        if model.get(name) is not None:
            kwargs[name] = model[name]
    return p, q, kwargs


def _count(name: str, value: Any) -> int:
    """A positive integer argument, or TypeError/ValueError naming it."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a positive integer, got {value!r}")
    if value < 1:
        raise ValueError(f"{name} must be a positive integer, got {int(value)}")
    return int(value)


def _alpha(level: Any, alpha: Any) -> float:
    """The alpha of the intervals from ``level`` (in percent) or ``alpha``, 0.05 by default."""
    if level is not None and alpha is not None:
        raise ValueError(f"level and alpha name the same interval; give one of them, got "
                         f"level={level!r} and alpha={alpha!r}")
    if level is not None:
        if isinstance(level, bool) or not isinstance(level, numbers.Real) \
                or not 0.0 < float(level) < 100.0:
            raise ValueError(f"level must be a percentage strictly between 0 and 100, got "
                             f"{level!r}")
        return 1.0 - float(level) / 100.0
    if alpha is None:
        return 0.05
    if isinstance(alpha, bool) or not isinstance(alpha, numbers.Real) \
            or not 0.0 < float(alpha) < 1.0:
        raise ValueError(f"alpha must lie strictly between 0 and 1, got {alpha!r}")
    return float(alpha)


def _rows(values: Any, start: int, stop: int) -> Any:
    """Rows start .. stop - 1 of a series or of regressors (None stays None)."""
    if values is None:
        return None
    if isinstance(values, (pd.Series, pd.DataFrame)):
        return values.iloc[start:stop]
    return np.asarray(values)[start:stop]


def cutoffs(n: int, h: int, n_windows: int, step_size: int) -> list[int]:
    """The number of values before each cutoff: the last ``n_windows`` cutoffs ``step_size``
    apart, the last h values before the end n."""
    return [n - h - (n_windows - 1 - k) * step_size for k in range(n_windows)]


def cross_validation(y: Any, h: int, n_windows: int, step_size: int | None = None,
                     refit: bool = True, exog: Any = None, *, level: float | None = None,
                     alpha: float | None = None, workers: int | None = None,
                     **model: Any) -> pd.DataFrame:
    """Rolling-origin cross-validation of the forecasts of a model, as R's ``tsCV`` and
    statsforecast's ``cross_validation``.

    For each of the last ``n_windows`` cutoffs, ``step_size`` values apart and the last h
    values before the end of y, the model is fitted to the values up to the cutoff by
    ``vornake.fit`` and forecasts the h values after it, with prediction intervals; these
    stand beside the actual values.

    Parameters
    ----------
    y : array_like
        The series: a pandas Series (or one-column DataFrame), whose index labels the
        forecasts, or a NumPy array or list, whose positions do; NaN marks a gap.
    h : int
        The horizon: each window forecasts h values.
    n_windows : int
        The number of cutoffs.
    step_size : int, optional
        The distance between consecutive cutoffs (default h: windows that tile the end of the
        series).
    refit : bool, optional
        True (default): the model is fitted anew at each cutoff, on the pool of threads.
        False: fitted once, at the first cutoff; each later cutoff continues that fit with the
        values since (``results.append``: the same parameters, the filters run on), which
        costs a pass over the series instead of a fit.
    exog : array_like, optional
        The regressors, one row per value of y (n rows); each window is fitted with the rows
        up to its cutoff and forecasts with the h rows after it.
    level, alpha : float, optional
        The coverage of the intervals: ``level`` in percent (95) or ``alpha`` (0.05, the
        default); one of them.
    workers : int, optional
        Threads for the fits (default: the cores this process may use).
    **model
        The model, in the names of statsmodels' SARIMAX: ``order=(p, d, q)`` (default
        (0, 0, 0)), ``seasonal_order=(P, D, Q, s)``, ``method`` (the estimator, ``bip_mm`` by
        default), ``trend``, ``boxcox`` and ``outliers``, as ``vornake.fit`` takes them.

    Returns
    -------
    pandas.DataFrame
        One row per window and step, ``n_windows * h`` rows, with the columns ``cutoff`` (the
        label of the last value fitted: its date, or its position for a NumPy series), ``ds``
        (the label of the forecast value), ``y`` (the actual value), ``forecast`` (as
        ``results.forecast``: the median under a Box-Cox transform), ``lower`` and ``upper``
        (the interval of ``forecast_interval``).

    Raises
    ------
    ValueError
        For h, n_windows or step_size below 1 (naming it), for a series too short for the
        windows (naming n_windows), for exog of another length than y, and for what
        ``vornake.fit`` refuses in a window.
    TypeError
        For a model keyword that is not one of those above, and for counts that are not
        integers.
    """
    h = _count("h", h)
    n_windows = _count("n_windows", n_windows)
    step = h if step_size is None else _count("step_size", step_size)
    if not isinstance(refit, (bool, np.bool_)):
        raise TypeError(f"refit must be True or False, got {refit!r}")
    level_alpha = _alpha(level, alpha)
    threads = _workers(workers)
    values = _checks.series("y", y)
    index = series_index(y)
    n = len(values)
    if exog is not None and len(exog) != n:
        raise ValueError(f"exog must have one row per value of y ({n}), got {len(exog)}")
    p, q, kwargs = fit_arguments(model)
    ends = cutoffs(n, h, n_windows, step)
    if ends[0] < 2:
        raise ValueError(f"n_windows: y has {n} values, too few for {n_windows} windows of h = "
                         f"{h} spaced step_size = {step} apart, whose first fit would have "
                         f"{ends[0]} values; give fewer windows, a shorter h or step_size, or "
                         f"a longer series")
    series = y.iloc[:, 0] if isinstance(y, pd.DataFrame) else (
        y if isinstance(y, pd.Series) else values)

    def one(end: int) -> arma_results:
        return fit(_rows(series, 0, end), p, q, exog=_rows(exog, 0, end), **kwargs)

    def window(end: int, results: arma_results) -> pd.DataFrame:
        return _window(results, end, h, level_alpha, values, index, exog)

    # The warnings of the fits are the table's business here.
    if refit:
        frames = map_quietly(lambda end: window(end, one(end)), ends, threads)
    else:
        first = map_quietly(one, ends[:1], 1)[0]
        frames = map_quietly(lambda end: window(end, first if end == ends[0] else first.append(
            _rows(series, ends[0], end), exog=_rows(exog, ends[0], end))), ends, 1)
    return pd.concat(frames, ignore_index=True)


def _window(results: arma_results, end: int, h: int, alpha: float, values: Any,
            index: pd.Index | None, exog: Any) -> pd.DataFrame:
    """The rows of one window: its forecasts of the h values after ``end`` and theirs."""
    frame = results.forecast_frame(h, alpha=alpha, exog=_rows(exog, end, end + h))
    labels: Any = np.arange(end, end + h) if index is None else index[end:end + h]
    cutoff: Hashable = end - 1 if index is None else index[end - 1]
    return pd.DataFrame({
        "cutoff": [cutoff] * h, "ds": labels, "y": values[end:end + h],
        "forecast": frame["mean"].to_numpy(), "lower": frame["lower"].to_numpy(),
        "upper": frame["upper"].to_numpy()}, columns=list(COLUMNS))

