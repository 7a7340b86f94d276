"""Fitting one ARMA model to each of many series: a sensor fleet, the products of a shop, the
stations of a network.

    fits = vornake.fit_many(list_of_arrays, 1, 1)
    table = vornake.fit_many(frame, 1, 1, method="mle", as_frame=True)

The fits run in C++ on a pool of threads with the interpreter lock released for the whole
batch, so every core works and other Python threads go on meanwhile; each series gets exactly
the fit, bit for bit, that the estimator called on it alone gives, whatever the number of
threads. A series that cannot be fitted yields its error in its place and does not stop the
others. Ctrl-C stops the batch within moments.
"""

from __future__ import annotations

import math
import sys
import time
import warnings
from collections.abc import Callable, Hashable, Iterable, Mapping
from types import SimpleNamespace
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np
import numpy.typing as npt

from _vornake import _fit_arima_batch, _fit_batch, arima_fit, arma_fit, boundary_irregularity

from . import _checks, _exog
from ._constants import ESTIMATORS
from ._index import series_index
from ._long import read_long
from ._model import (boxcox_transform, check_boxcox, check_boxcox_value, check_fixed, check_model,
                     differencing_coefficients, is_plain, parameter_names)
from ._threads import _workers
from ._threads import available_cores as available_cores
from .outliers import zero_scale_fallback, zero_scale_warning

if TYPE_CHECKING:
    import pandas  # type: ignore[import-untyped, unused-ignore]

# A progress bar appears once a batch has run this long (seconds).
PROGRESS_DELAY = 2.0

_INT32_MAX = 2**31 - 1


@overload
def fit_many(
    series: Any,
    p: int,
    q: int,
    method: str = ...,
    workers: int | None = ...,
    *,
    as_frame: Literal[False] | None = ...,
    progress: bool | None = ...,
) -> list[arma_fit | Exception]: ...
@overload
def fit_many(
    series: Any,
    p: int,
    q: int,
    method: str = ...,
    workers: int | None = ...,
    *,
    as_frame: Literal[False] | None = ...,
    progress: bool | None = ...,
    d: int = ...,
    seasonal: tuple[int, int, int, int] | None = ...,
    trend: str | None = ...,
    boxcox: float | None = ...,
    include_mean: bool | None = ...,
    fixed: dict[str, float] | None = ...,
    exog: Any = ...,
) -> list[Any]: ...
@overload
def fit_many(
    series: Any,
    p: int,
    q: int,
    method: str = ...,
    workers: int | None = ...,
    *,
    as_frame: Literal[True],
    progress: bool | None = ...,
    d: int = ...,
    seasonal: tuple[int, int, int, int] | None = ...,
    trend: str | None = ...,
    boxcox: float | None = ...,
    include_mean: bool | None = ...,
    fixed: dict[str, float] | None = ...,
    exog: Any = ...,
    id_col: Hashable | None = ...,
    time_col: Hashable | None = ...,
    target_col: Hashable | None = ...,
    freq: Any = ...,
) -> pandas.DataFrame: ...
@overload
def fit_many(
    series: Any,
    p: int,
    q: int,
    method: str = ...,
    workers: int | None = ...,
    *,
    as_frame: bool | None = ...,
    progress: bool | None = ...,
    d: int = ...,
    seasonal: tuple[int, int, int, int] | None = ...,
    trend: str | None = ...,
    boxcox: float | None = ...,
    include_mean: bool | None = ...,
    fixed: dict[str, float] | None = ...,
    exog: Any = ...,
    id_col: Hashable | None = ...,
    time_col: Hashable | None = ...,
    target_col: Hashable | None = ...,
    freq: Any = ...,
) -> Any: ...
def fit_many(
    series: Any,
    p: int,
    q: int,
    method: str = "bip_mm",
    workers: int | None = None,
    *,
    as_frame: bool | None = None,
    progress: bool | None = None,
    d: int = 0,
    seasonal: tuple[int, int, int, int] | None = None,
    trend: str | None = None,
    boxcox: float | None = None,
    include_mean: bool | None = None,
    fixed: dict[str, float] | None = None,
    exog: Any = None,
    id_col: Hashable | None = None,
    time_col: Hashable | None = None,
    target_col: Hashable | None = None,
    freq: Any = None,
) -> list[Any] | pandas.DataFrame:
    """Fit an ARMA(p, q) model, or the ARIMA(p, d, q)(P, D, Q)_s model with regressors of
    ``vornake.fit``, to each of many series, on every core.

    Parameters
    ----------
    series : sequence of array-likes, mapping, 2-D numpy.ndarray or pandas.DataFrame
        The series: a sequence (list, tuple, ...) of 1-D arrays or lists, which may differ in
        length; a mapping from keys to such series; a 2-D array with one series per column;
        a DataFrame with one series per column; or a DataFrame in long format, one row per
        (series id, time, value), as statsforecast takes it (see ``id_col``).
    p, q : int
        AR and MA order, the same for every series.
    method : str, optional
        The estimator: "bip_mm" (default: robust against gross errors in single readings and
        against heavy-tailed innovations), "mle" (Gaussian maximum likelihood), "ols", "s",
        "mm" or "ftau".
    workers : int, optional
        Threads that fit (default: VORNAKE_NUM_THREADS where set, else the cores this
        process may use: its CPU affinity, bounded by its cgroups' CPU quota).
    as_frame : bool, optional
        Return a pandas DataFrame with one row per series instead of a list. Default: a list,
        except for a long table, whose fits come back as a DataFrame indexed by the ids.
    progress : bool or None, optional
        Show a progress bar (tqdm, when it is installed) once the batch has run for two
        seconds: None (default) shows it only where someone watches, on a terminal (standard
        error is a tty) or in a notebook, so that logs are not flooded; True shows it
        anywhere, False nowhere.
    d, seasonal, trend, boxcox, include_mean, fixed : optional
        The model, as for ``vornake.fit`` and with its checks, the same for every series:
        ``d`` differences, ``seasonal=(P, D, Q, s)``, ``trend`` ``"n"``, ``"c"`` or ``"t"``
        (default ``"c"`` for d + D = 0, ``"n"`` otherwise), the Box-Cox lambda ``boxcox``,
        ``include_mean`` (R's name for ``trend`` "c" or "n") and the parameters held
        ``fixed`` by name (the names of the regressors included).
    exog : optional
        Regressors of a regression with ARIMA errors, as ``vornake.fit(exog=)`` takes them:
        one array, Series or DataFrame for every series (each series must then have its
        number of rows), or one per series: a list or tuple in the order of the series, or
        a mapping with the keys of a mapping or the column labels of a DataFrame of series.
        Every series must have regressors of the same names (a DataFrame's columns, x1 ..
        xk for arrays).
    id_col, time_col, target_col : optional
        The columns of a long table: the series' id, its time and its value (default
        ``"unique_id"``, ``"ds"`` and ``"y"``). A DataFrame is read in long form when one of
        these (or ``freq``) is given or when it has the three columns of the default names.
        Each id is one series, in the order of the sorted ids, sorted by its times and
        indexed by them: dates (datetime64) give a DatetimeIndex on the frequency given or
        inferred (the series' own, else the fleet's, else that of three consecutive dates,
        the first on whose grid the series' dates lie), every date of the grid without a row
        a missing value (NaN); periods and integers are filled out to their grid alike
        (integers by the greatest common divisor of their steps); irregular dates stay as
        they are. Other columns are ignored.
        Per-series ``exog`` is then a mapping by id (or a list in the order of the sorted
        ids) on the index of each series as read.
    freq : str or pandas offset, optional
        The frequency of the dates of a long table, instead of the inferred one; every
        series' dates must lie on its grid.

    Beyond the plain ARMA(p, q) model with a mean, the fits are those of ``vornake.fit``
    with the same keywords: each series gets the ``arima_fit`` that it gets alone, bit for
    bit (``vornake.fit(y, p, q, method, d=..., ...).arima``, of the transformed series with
    ``boxcox``), on the pool of threads with the interpreter lock released. A series that
    fails its own checks (too short, NaN, non-positive values under ``boxcox``, regressors
    with another number of rows, collinear or not finite) yields its error in its place.

    Returns
    -------
    list
        For each series, in order, its `arma_fit`, as the estimator called on
        `arma_model(y, p, q)` returns it (an `arima_fit` for the other models), or the
        exception that this call would have raised (`ValueError` for a series that is too
        short or holds infinite values, `TypeError` for one that is not a series of numbers,
        `MemoryError`), or the `ValueError` of ``vornake.fit`` for a constant series, which the
        estimator itself would fit with a zero scale: failed series do not stop the batch.
    pandas.DataFrame
        With `as_frame=True`: one row per series, indexed by the column labels of a DataFrame,
        the keys of a mapping, or 0, 1, ... otherwise. Columns `phi_1` ... `phi_p`,
        `theta_1` ... `theta_q`, `mu`, `scale` (the robust scale of the series, the model's
        `sigma`), `method` (the method of the result: `bip_mm` gives "mm", "bmm" or, for a
        seasonal model, "fmm"),
        `convergence`, `final_cost`, the verdict on the fit: `boundary` (True when a root of
        the AR or MA polynomial is at, next to or beyond the unit circle, a root modulus of
        0.99 or more, where the standard errors are NaN and ``vornake.fit`` warns) and
        `warning` (missing, or the text of the warning that ``vornake.fit`` gives about the
        fit: a boundary, a zero scale), and `error` (missing, or the exception's type and
        message, "ValueError: ...", for a series that could not be fitted; its numbers are
        then NaN, its method missing and its convergence False). For the other models the
        columns are the parameters by name (``param_names``: phi_1 ... Phi_1 ... theta_1 ...
        Theta_1 ... mu, drift or trend, the regressors' names), their standard errors
        ``se_...``, `nobs`, `sigma2`, `llf`, `aic`, `bic` (of the differenced series, as the
        results of ``vornake.fit``), `method`, `convergence`, `final_cost`, `boundary`,
        `warning` and `error`.

    Raises
    ------
    ValueError
        For a long table: a column that is missing (naming it and its keyword), an (id, time)
        pair that occurs twice, a target column that is not numbers, a time column that is
        not dates, periods or integers, a missing id or time, an id (a category) with no rows.
        For an unknown method, negative or too large orders, a number of workers below 1, or
        a single 1-D series of numbers (call the estimator on it instead); for a model
        keyword that ``vornake.fit`` refuses (naming it), ``fixed`` naming a parameter the
        model does not have, per-series regressors of different names, or a list of them
        whose length is not the number of series: once, before any fit.
    KeyboardInterrupt
        On Ctrl-C: the batch stops within moments and returns nothing.
    """
    if method not in ESTIMATORS:
        raise ValueError(f"Unknown method {method!r}: expected one of {', '.join(ESTIMATORS)}.")
    p = _order("p", p)
    q = _order("q", q)
    workers = _workers(workers)
    d, seasonal_order, trend_code = check_model(p, q, d, seasonal, trend, include_mean)
    lam = check_boxcox_value(boxcox)
    long = read_long(series, id_col, time_col, target_col, freq, "fit_many")
    # A long table gives a table keyed by its ids unless a list is asked for.
    frame = long is not None if as_frame is None else bool(as_frame)
    if long is None:
        return _fit_many(series, p, q, method, workers, frame, progress, d, seasonal_order,
                         trend_code, lam, fixed, exog)
    table = _fit_many(long.series, p, q, method, workers, frame, progress, d, seasonal_order,
                      trend_code, lam, fixed, exog)
    if frame:
        table.index = long.ids()
    return table


def _fit_many(series: Any, p: int, q: int, method: str, workers: int, as_frame: bool,
              progress: bool | None, d: int, seasonal_order: tuple[int, int, int, int],
              trend_code: str, lam: float | None, fixed: Any, exog: Any) -> Any:
    """fit_many after the checks of its arguments."""
    keys, items = _split(series)
    if not is_plain(d, seasonal_order, trend_code, lam, fixed, exog):
        return _arima_batch(items, keys, p, q, d, seasonal_order, trend_code, lam, fixed,
                            exog, method, workers, progress, as_frame)

    arrays: list[npt.NDArray[np.float64] | None] = []
    results: list[arma_fit | Exception | None] = []
    for item in items:
        try:
            array = _as_series(item)
            # The verdict of vornake.fit on a constant series.
            _checks.refuse_constant(array)
            arrays.append(array)
            results.append(None)
        except (TypeError, ValueError) as error:
            arrays.append(None)
            results.append(error)
    valid = [k for k, array in enumerate(arrays) if array is not None]
    valid_arrays = [array for array in arrays if array is not None]

    fitted = _run(lambda report: _fit_batch(valid_arrays, p, q, method, workers, report),
                  len(valid), progress)
    for k, outcome in zip(valid, fitted, strict=True):
        results[k] = outcome
    done: list[arma_fit | Exception] = []
    for result in results:
        assert result is not None
        done.append(result)
    if as_frame:
        return to_frame(done, p, q, keys)
    return done


def _run(batch: Callable[[Callable[[int], None] | None], list[Any]], count: int,
         progress: bool | None) -> list[Any]:
    """Runs a batch of `count` series with the progress bar where it is shown."""
    bar = _progress_bar(count) if count and _shows_progress(progress) else None
    try:
        # The batch starts no more threads than it has series.
        fitted = batch(None if bar is None else _updater(bar))
        if bar is not None:
            _updater(bar)(count)
    finally:
        if bar is not None:
            bar.close()
    return fitted


def _per_series(exog: Any, keys: list[Hashable] | None, count: int) -> list[Any]:
    """The regressors of each series: one exog shared by all, or one per series (a list or
    tuple in their order; a mapping by their keys)."""
    if isinstance(exog, Mapping):
        if keys is None:
            raise ValueError("exog is a mapping, but the series have no keys: give a list of "
                             "regressors in the order of the series, or the series as a "
                             "mapping or DataFrame")
        missing = [key for key in keys if key not in exog]
        if missing:
            raise ValueError(f"exog has no regressors for the series {missing[0]!r}: a mapping "
                             f"of regressors needs one entry per series")
        return [exog[key] for key in keys]
    if isinstance(exog, (list, tuple)):
        if len(exog) != count:
            raise ValueError(f"exog holds {len(exog)} sets of regressors for {count} series: "
                             f"give one per series, or one array or DataFrame for all")
        return list(exog)
    return [exog] * count


def _arima_batch(items: list[Any], keys: list[Hashable] | None, p: int, q: int, d: int,
                 seasonal_order: tuple[int, int, int, int], trend: str, lam: float | None,
                 fixed: Any, exog: Any, method: str, workers: int, progress: bool | None,
                 as_frame: bool) -> Any:
    """fit_many for the models of the ARIMA layer: the checks of vornake.fit per series, the
    fits on the pool of threads."""
    big_d, s = seasonal_order[1], seasonal_order[3]
    arima_names = parameter_names(p, d, q, seasonal_order, trend)
    exogs = _per_series(exog, keys, len(items)) if exog is not None else [None] * len(items)
    delta = differencing_coefficients(d, big_d, s)
    arrays: list[npt.NDArray[np.float64] | None] = []
    xregs: list[npt.NDArray[np.float64] | None] = []
    results: list[Any] = []
    exog_names: list[str] | None = None
    first: int | None = None
    for k, (item, regressors) in enumerate(zip(items, exogs, strict=True)):
        try:
            data = _as_series(item)
            if lam is not None:
                check_boxcox(lam, data)
            xreg = None
            if regressors is not None:
                xreg, names = _exog.check_exog(regressors, len(data), series_index(item),
                                               delta, trend, arima_names)
                if exog_names is None:
                    exog_names, first = names, k
                elif names != exog_names:
                    raise _Mismatch(f"the regressors of every series must have the same names: "
                                    f"series {_label(keys, k)} has {', '.join(names) or 'none'}, "
                                    f"series {_label(keys, first)} "
                                    f"{', '.join(exog_names) or 'none'}")
                if not names:
                    xreg = None
            arrays.append(data if lam is None else boxcox_transform(data, lam))
            xregs.append(xreg)
            results.append(None)
        except _Mismatch as error:
            raise ValueError(str(error)) from None
        except (TypeError, ValueError) as error:
            arrays.append(None)
            xregs.append(None)
            results.append(error)
    names = arima_names + (exog_names or [])
    held: dict[str, float] = {}
    if exog is None or exog_names is not None:
        held = check_fixed(fixed, names)
    values = np.array([held.get(name, np.nan) for name in names], dtype=np.float64) \
        if held else np.empty(0)
    valid = [k for k, array in enumerate(arrays) if array is not None]
    k_regressors = len(exog_names or [])
    valid_xreg = [np.ascontiguousarray(xreg) if xreg is not None else np.zeros((len(y), 0))
                  for y, xreg in zip(arrays, xregs, strict=True) if y is not None]
    valid_arrays = [array for array in arrays if array is not None]
    fitted = _run(lambda report: _fit_arima_batch(
        valid_arrays, valid_xreg if k_regressors else None, (p, d, q),
        seasonal_order, trend, method, values, k_regressors, workers, as_frame, report),
        len(valid), progress)
    for k, outcome in zip(valid, fitted, strict=True):
        results[k] = outcome
    if as_frame:
        return arima_frame(results, names, keys, len(held))
    return results


class _Mismatch(Exception):
    """Regressors of another name than those of the first series: an argument error."""


def _label(keys: list[Hashable] | None, k: int | None) -> str:
    return repr(keys[k]) if keys is not None and k is not None else str(k)


def to_frame(
    results: Iterable[arma_fit | BaseException],
    p: int,
    q: int,
    index: Iterable[Hashable] | None = None,
) -> pandas.DataFrame:
    """The table of fit_many(..., as_frame=True) from fits and exceptions of ARMA(p, q)."""
    import pandas as pd

    results = list(results)
    count = len(results)
    # phi_1..phi_p, theta_1..theta_q, mu, scale, final_cost
    numbers = np.full((count, p + q + 3), np.nan)
    convergence = np.zeros(count, dtype=bool)
    boundary = np.zeros(count, dtype=bool)
    method: list[str | None] = [None] * count
    warning: list[str | None] = [None] * count
    error: list[str | None] = [None] * count
    for i, result in enumerate(results):
        if isinstance(result, arma_fit):
            params, outcome = result.params, result.result
            numbers[i, :p] = params.phi
            numbers[i, p : p + q] = params.theta
            numbers[i, p + q :] = (params.mu, result.model.sigma, outcome.final_cost)
            convergence[i] = outcome.convergence
            method[i] = outcome.method.name
            boundary[i], warning[i] = arma_verdict(result)
        else:
            error[i] = f"{type(result).__name__}: {result}"
    # Text in the installed pandas' own string dtype (missing values NaN from pandas 3 on,
    # None in object columns before).
    text = "str" if int(pd.__version__.split(".")[0]) >= 3 else object
    columns: dict[str, Any] = {}
    for k in range(p):
        columns[f"phi_{k + 1}"] = numbers[:, k]
    for k in range(q):
        columns[f"theta_{k + 1}"] = numbers[:, p + k]
    columns["mu"] = numbers[:, p + q]
    columns["scale"] = numbers[:, p + q + 1]
    columns["method"] = pd.array(method, dtype=text)
    columns["convergence"] = convergence
    columns["final_cost"] = numbers[:, p + q + 2]
    columns["boundary"] = boundary
    columns["warning"] = pd.array(warning, dtype=text)
    columns["error"] = pd.array(error, dtype=text)
    if index is not None and not isinstance(index, pd.Index):
        index = pd.Index(list(index))
    return pd.DataFrame(columns, index=index)


def arma_verdict(fit: arma_fit) -> tuple[bool, str | None]:
    """Whether an ARMA fit is at the boundary, and the warning ``vornake.results`` gives about
    it (None when it gives none): the guard of its statistics on the roots of the AR and MA
    polynomials, and a zero robust scale, without computing the statistics."""
    params = fit.params
    if not (np.all(np.isfinite(params.phi)) and np.all(np.isfinite(params.theta))
            and math.isfinite(params.mu)):
        return False, "The standard errors are NaN: the estimates are not finite."
    reason = boundary_irregularity(params.phi, params.theta)
    if reason:
        return True, f"The standard errors are NaN: {reason}."
    y = np.asarray(fit.model.y, dtype=np.float64)
    observed = y[np.isfinite(y)]
    if observed.size and observed.min() == observed.max():
        return False, "The fit is degenerate: its scale is zero: the series is constant."
    if fit.result.method.name not in ("ols", "mle") and _repeats(y):
        # Values that repeat: the residuals may be exact zeros, of which vornake.fit takes
        # the scale and says so (_checks.zero_scale_fallback).
        from .inference import arma_results

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            results = arma_results(fit)
        if results._zero_ties is not None:
            return False, results.warning
    if fit.model.sigma == 0.0 and fit.result.method.name not in ("ols", "mle"):
        return False, ("The fit is degenerate: its scale is zero: more than half of the "
                       "series' values are equal, so its robust scale is zero; a classical fit "
                       "(mle) does not depend on that scale.")
    return False, _checks.mean_outside_data(y, float(params.mu))


def _repeats(y: npt.NDArray[np.float64]) -> bool:
    """Whether at least ZERO_SHARE of the series' steps repeat a value: what makes residuals
    exactly zero."""
    from .outliers import ZERO_SHARE

    steps = np.diff(y[np.isfinite(y)])
    return bool(steps.size > 0 and np.count_nonzero(steps == 0.0) >= ZERO_SHARE * steps.size)


def arima_frame(results: Iterable[Any], names: list[str],
                index: Iterable[Hashable] | None = None, fixed: int = 0) -> pandas.DataFrame:
    """The table of fit_many(..., as_frame=True) for a model of the ARIMA layer, from its
    (arima_fit, fit_statistics) pairs and exceptions; `names` are the parameter names, of
    which `fixed` are held at given values."""
    import pandas as pd

    results = list(results)
    count, k = len(results), len(names)
    params = np.full((count, k), np.nan)
    errors = np.full((count, k), np.nan)
    # nobs, sigma2, llf, aic, bic, final_cost
    numbers = np.full((count, 6), np.nan)
    convergence = np.zeros(count, dtype=bool)
    boundary = np.zeros(count, dtype=bool)
    method: list[str | None] = [None] * count
    warning: list[str | None] = [None] * count
    error: list[str | None] = [None] * count
    for i, result in enumerate(results):
        if isinstance(result, BaseException):
            error[i] = f"{type(result).__name__}: {result}"
            continue
        fit, stats = result
        held = fit.params
        params[i] = np.concatenate([held.phi, held.seasonal_phi, held.theta,
                                    held.seasonal_theta, held.trend, held.beta])
        # The standard errors vornake.fit gives by default: the observed information of mle
        # fits, the asymptotic form of the others.
        observed = fit.result.method.name == "mle"
        covariance = stats.observed if observed else stats.covariance
        regular = bool(stats.observed_regular if observed else stats.regular)
        irregularity = str(stats.observed_irregularity if observed else stats.irregularity)
        method[i] = name = str(fit.result.method.name)
        # The scale of residuals that are mostly exact zeros, as vornake.fit takes it.
        sigma2, covariance, regular, irregularity, ties = zero_scale_fallback(
            name, stats.sigma2, np.asarray(covariance, dtype=np.float64), regular,
            irregularity, np.asarray(stats.resid, dtype=np.float64), k - fixed)
        errors[i] = np.sqrt(np.diag(np.asarray(covariance, dtype=np.float64)))
        numbers[i] = (stats.nobs, sigma2, stats.llf, stats.aic, stats.bic,
                      fit.result.final_cost)
        convergence[i] = fit.result.convergence
        boundary[i] = stats.boundary
        # What degenerate_scale and irregular_warning read of results, as vornake.fit's
        # results hold it.
        xreg = np.asarray(fit.xreg, dtype=np.float64)
        verdict = SimpleNamespace(model=fit.expanded.model, sigma2=stats.sigma2,
                                  llf=stats.llf, fit_scale=stats.fit_scale, method=method[i],
                                  _stats=stats,
                                  _irregularity=irregularity, arima=fit, order=fit.order,
                                  seasonal_order=fit.seasonal_order,
                                  _data=np.asarray(fit.y, dtype=np.float64),
                                  exog_names=[f"x{j + 1}" for j in range(
                                      xreg.shape[1] if xreg.ndim == 2 else 0)])
        degenerate = (None if not regular or ties is not None
                      else _checks.degenerate_scale(verdict))
        if ties is not None:
            ties_verdict = SimpleNamespace(model=fit.expanded.model, sigma2=sigma2,
                                           fit_scale=stats.fit_scale, method=name,
                                           _regular=regular, _irregularity=irregularity)
            warning[i] = zero_scale_warning(ties_verdict, ties)
        elif not regular:
            warning[i] = _checks.irregular_warning(verdict)
        elif degenerate is not None:
            warning[i] = f"The fit is degenerate: {degenerate}."
        elif "mu" in names and len(held.beta) == 0:
            # A mean (of a model without differences) outside the values it is the mean of.
            warning[i] = _checks.mean_outside_data(fit.expanded.model.y,
                                                   float(params[i, names.index("mu")]))
    text = "str" if int(pd.__version__.split(".")[0]) >= 3 else object
    columns: dict[str, Any] = {}
    for j, name in enumerate(names):
        columns[name] = params[:, j]
    for j, name in enumerate(names):
        columns[f"se_{name}"] = errors[:, j]
    columns["nobs"] = pd.array([None if math.isnan(v) else int(v) for v in numbers[:, 0]],
                               dtype="Int64")
    for j, label in enumerate(("sigma2", "llf", "aic", "bic"), start=1):
        columns[label] = numbers[:, j]
    columns["method"] = pd.array(method, dtype=text)
    columns["convergence"] = convergence
    columns["final_cost"] = numbers[:, 5]
    columns["boundary"] = boundary
    columns["warning"] = pd.array(warning, dtype=text)
    columns["error"] = pd.array(error, dtype=text)
    if index is not None and not isinstance(index, pd.Index):
        index = pd.Index(list(index))
    return pd.DataFrame(columns, index=index)


def _order(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"The order {name} must be an integer, got {type(value).__name__}.")
    order = int(value)
    if not 0 <= order <= _INT32_MAX:
        raise ValueError(f"The order {name} must be a non-negative integer, got {order}.")
    return order


def _split(series: Any) -> tuple[list[Hashable] | None, list[Any]]:
    """(keys or None, the series) of what fit_many accepts."""
    if _is_dataframe(series):
        return list(series.columns), [series.iloc[:, k] for k in range(series.shape[1])]
    if isinstance(series, Mapping):
        return list(series.keys()), list(series.values())
    if isinstance(series, np.ndarray) and series.dtype != object:
        if series.ndim == 2:
            return None, list(series.T)
        raise ValueError(
            f"fit_many takes many series: a sequence of 1-D arrays, a 2-D array with one series "
            f"per column or a DataFrame, not a {series.ndim}-D array. For one series call the "
            f"estimator on arma_model(y, p, q)."
        )
    if isinstance(series, (str, bytes)) or not isinstance(series, Iterable):
        raise TypeError(
            f"fit_many takes a sequence of series, a 2-D array or a DataFrame, "
            f"not {type(series).__name__}."
        )
    items = list(series)
    if items and all(np.ndim(item) == 0 and not isinstance(item, (str, bytes)) for item in items):
        raise ValueError(
            "fit_many takes many series, but every element is a number: for one series call "
            "the estimator on arma_model(y, p, q)."
        )
    return None, items


def _is_dataframe(value: Any) -> bool:
    # pandas is optional: a DataFrame can only come from an imported pandas.
    pd = sys.modules.get("pandas")
    return pd is not None and isinstance(value, pd.DataFrame)


def _as_series(item: Any) -> npt.NDArray[np.float64]:
    """A series as a float64 vector: a 1-D array-like, or a 2-D one of one column (as
    arma_model takes)."""
    if isinstance(item, (str, bytes)):
        raise TypeError(f"A series must be numbers, not {type(item).__name__}.")
    array = _checks.real_values(item, "A series")
    if array.ndim == 2 and array.shape[1] == 1:
        array = array[:, 0]
    if array.ndim != 1:
        raise ValueError(
            f"A series must be one-dimensional (or one column), got an array of shape "
            f"{array.shape}."
        )
    return array


def _shows_progress(progress: bool | None) -> bool:
    """Whether to show the progress bar: as asked, or by default where someone watches."""
    if progress is not None:
        return bool(progress)
    stream = sys.stderr
    if stream is None:
        return False
    try:
        if stream.isatty():
            return True
    except (AttributeError, ValueError):  # no isatty, or a closed stream
        return False
    # A notebook's standard error is no terminal, but it shows a bar in place.
    return type(stream).__module__.startswith("ipykernel")


def _progress_bar(total: int) -> Any:
    try:
        from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
    except ImportError:  # optional: no bar
        return None
    return tqdm(total=total, delay=PROGRESS_DELAY, unit="series", desc="fitting")


# While no fit completes, the shown bar is redrawn this often (seconds), so that its clock runs.
_IDLE_REFRESH = 1.0


def _updater(bar: Any) -> Callable[[int], None]:
    # The bar draws itself on an update, and a batch of slow fits may have none for a long
    # time: once the delay has passed it is drawn (and then redrawn now and then) all the same.
    start = time.monotonic()
    drawn = -math.inf

    def update(done: int) -> None:
        nonlocal drawn
        now = time.monotonic()
        if done > bar.n:
            bar.update(done - bar.n)
            drawn = now
        elif now - start >= bar.delay and now - drawn >= _IDLE_REFRESH:
            bar.refresh()
            drawn = now
            # tqdm counts a bar as shown (and so ends its line on close) by the time of its
            # last print, which only update() sets.
            bar.last_print_t = max(bar.last_print_t, bar.start_t + bar.delay)

    return update
