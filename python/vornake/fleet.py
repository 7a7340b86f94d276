"""Order selection and forecasts for many series at once: a fleet of sensors in one call.

    table = vornake.select_many(frame, 3, 3, as_frame=True)     # one row per series
    forecasts = vornake.forecast_many(frame, steps=24)          # every series, h steps ahead

Each series is handled exactly as ``select_order`` handles it alone (the same candidates, the
same fits bit for bit, the same choice), whatever the number of threads; the series run on a
pool of threads whose fits release the interpreter lock, so every core works. A series that
cannot be handled yields its error in its place and does not stop the others.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

from . import _checks, _exog
from ._constants import ESTIMATORS
from ._index import future_index, series_index
from ._long import LongFleet, read_long
from ._model import (check_boxcox_value, check_model, differencing_coefficients, is_plain,
                     parameter_names)
from ._threads import _workers, map_quietly
from .batch import _as_series, _per_series, _split, fit_many
from .inference import arma_results
from .selection import CRITERIA, _check_bound, order_selection, select_order

# The keywords of select_order that select_many passes on.
_OPTIONS = ("method", "criterion", "d", "seasonal", "max_P", "max_Q", "D", "trend",
            "robust_criterion", "stepwise")


def _keys(series: Any) -> tuple[list[Hashable], list[Any]]:
    keys, items = _split(series)
    return (list(range(len(items))) if keys is None else keys), items


def _select_each(items: Sequence[Any], max_p: int | None, max_q: int | None, workers: int,
                 options: dict[str, Any],
                 exogs: Sequence[Any] | None = None) -> list[order_selection | Exception]:
    def one(job: tuple[Any, Any]) -> order_selection | Exception:
        y, exog = job
        try:
            return select_order(y, max_p, max_q, workers=1, exog=exog, **options)
        except (TypeError, ValueError, NotImplementedError, MemoryError) as error:
            return error

    jobs = list(zip(items, [None] * len(items) if exogs is None else exogs, strict=True))
    # The warnings of the fits are the table's business here.
    return map_quietly(one, jobs, workers)


def select_many(series: Any, max_p: int | None = None, max_q: int | None = None, *,
                workers: int | None = None,
                as_frame: bool | None = None, exog: Any = None,
                id_col: Hashable | None = None, time_col: Hashable | None = None,
                target_col: Hashable | None = None, freq: Any = None,
                **options: Any) -> Any:
    """Choose the orders of a model for each of many series, on every core.

    Parameters
    ----------
    series : sequence of array-likes, mapping, 2-D numpy.ndarray or pandas.DataFrame
        The series, as ``fit_many`` takes them (a DataFrame: one series per column, or a long
        table of one row per id, time and value).
    max_p, max_q : int, optional
        The largest AR and MA orders tried (default 5, fitted to each series as
        ``select_order`` fits them).
    workers : int, optional
        Threads (default: the cores this process may use); each series is searched on one.
    as_frame : bool, optional
        Return a DataFrame with one row per series instead of a list (default: a list, except
        for a long table, whose selections come back as a DataFrame indexed by the ids).
    id_col, time_col, target_col, freq : optional
        The columns of a long table and the frequency of its dates, as for ``fit_many``: each
        series is indexed by its times, so that a series of monthly dates has the season 12
        for ``seasonal=None``, and the dates of the grid without a row are missing values.
    **options
        ``method``, ``criterion``, ``d``, ``seasonal``, ``max_P``, ``max_Q``, ``D``, ``trend``,
        ``robust_criterion``, ``stepwise``: as for ``select_order``, the same for every
        series. (``fixed`` and ``boxcox`` of ``vornake.fit`` are not among them: the
        parameters differ from one candidate to the next; fit the chosen orders with
        ``fit_many`` or ``forecast_many(order=...)``.)
    exog : optional
        Regressors in every candidate, as for ``select_order``: one array, Series or
        DataFrame for every series, or one per series (a list or tuple in their order, a
        mapping by their keys), as ``fit_many`` takes them.

    Returns
    -------
    list
        For each series, in order, its ``order_selection`` as ``select_order`` returns it, or
        the exception it raised (``ValueError`` for a series too short or constant).
    pandas.DataFrame
        With ``as_frame=True``: one row per series, indexed by the column labels, the keys of a
        mapping, the ids of a long table (the index named as its id column) or 0, 1, ...:
        ``order`` (the text "ARIMA(p, d, q)"), ``p``, ``d``, ``q`` (and ``P``, ``D``, ``Q``,
        ``s`` for a seasonal model), ``method``, ``nobs``, ``sigma2``,
        ``criterion`` (its value; robust for robust fits, see ``select_order``), ``aic``,
        ``bic`` (the Gaussian ones), ``convergence``, one column per parameter that any
        candidate within the bounds can have (``phi_1``, ..., ``theta_1``, ..., ``mu`` or
        ``drift``; NaN where the chosen model has none) with its standard error ``se_phi_1``,
        ..., the verdict on the chosen fit, ``boundary`` and ``warning`` (as its results'
        ``boundary`` and ``warning``: a fit at the boundary of the stationary and invertible
        region has NaN standard errors), and ``error`` (missing, or "ValueError: ...").

    Raises
    ------
    ValueError, TypeError
        For arguments that are wrong for every series (an unknown method or criterion,
        negative bounds, an unknown keyword), before any fit.
    """
    unknown = sorted(set(options) - set(_OPTIONS))
    if unknown:
        raise TypeError(f"select_many got unknown keyword arguments: {', '.join(unknown)}")
    _check_common(max_p, max_q, options)
    workers = _workers(workers)
    long = read_long(series, id_col, time_col, target_col, freq, "select_many")
    given, items = _split(series if long is None else long.series)
    keys = list(range(len(items))) if given is None else given
    exogs = None if exog is None else _per_series(exog, given, len(items))
    chosen = _select_each(items, max_p, max_q, workers, options, exogs)
    # A long table gives a table keyed by its ids unless a list is asked for.
    if not (long is not None if as_frame is None else as_frame):
        return chosen
    table = selection_frame(chosen, keys, max_p, max_q, options)
    if long is not None:
        table.index = long.ids()
    return table


def _check_common(max_p: Any, max_q: Any, options: dict[str, Any]) -> None:
    """The argument errors that would hit every series, raised once, before any fit."""
    for name, value in (("max_p", max_p), ("max_q", max_q)):
        if value is not None:
            _check_bound(name, value)
    method = options.get("method", "bip_mm")
    if not isinstance(method, str) or method not in ESTIMATORS:
        raise ValueError(f"method must be one of {', '.join(ESTIMATORS)}, got {method!r}")
    criterion = options.get("criterion", "bic")
    if not isinstance(criterion, str) or criterion not in CRITERIA:
        raise ValueError(f"criterion must be one of {', '.join(CRITERIA)}, got {criterion!r}")


def _param_columns(max_p: int | None, max_q: int | None, options: dict[str, Any]) -> list[str]:
    max_p = 5 if max_p is None else max_p
    max_q = 5 if max_q is None else max_q
    seasonal = options.get("seasonal")
    if seasonal == 1:
        seasonal = None
    big_p = (options.get("max_P") or 1) if seasonal else 0
    big_q = (options.get("max_Q") or 1) if seasonal else 0
    names = ([f"phi_{k}" for k in range(1, max_p + 1)]
             + [f"Phi_{k}" for k in range(1, big_p + 1)]
             + [f"theta_{k}" for k in range(1, max_q + 1)]
             + [f"Theta_{k}" for k in range(1, big_q + 1)])
    def possible(value: Any) -> set[int]:
        return {0, 1, 2} if value is None or value == "auto" else {int(value)}

    totals = {d + big_d for d in possible(options.get("d"))
              for big_d in (possible(options.get("D")) if seasonal else {0})}
    trend = options.get("trend")
    if 0 in totals and trend in (None, "c"):
        names.append("mu")
    if totals - {0} and trend in (None, "c"):
        names.append("drift")
    if trend == "t":
        names.append("trend")
    return list(dict.fromkeys(names))


def selection_frame(chosen: Sequence[order_selection | BaseException],
                    keys: Sequence[Hashable], max_p: int | None, max_q: int | None,
                    options: dict[str, Any]) -> pd.DataFrame:
    """The table of ``select_many(..., as_frame=True)``."""
    text = "str" if int(pd.__version__.split(".")[0]) >= 3 else object
    done = [c for c in chosen if not isinstance(c, BaseException)]
    # A season of the index, and the parameters of any chosen model, have their columns too.
    seasonal = options.get("seasonal") not in (None, 1) or any(
        c.seasonal_order[3] for c in done)
    names = _param_columns(max_p, max_q, options)
    names += [name for name in dict.fromkeys(n for c in done for n in c.results.param_names
                                             if n not in c.results.exog_names)
              if name not in names]
    count = len(chosen)
    orders = np.zeros((count, 7 if seasonal else 3), dtype=np.int64)
    numbers = np.full((count, 5), np.nan)  # nobs, sigma2, criterion, aic, bic
    params = np.full((count, len(names)), np.nan)
    errors = np.full((count, len(names)), np.nan)
    convergence = np.zeros(count, dtype=bool)
    boundary = np.zeros(count, dtype=bool)
    model: list[str | None] = [None] * count
    method: list[str | None] = [None] * count
    warning: list[str | None] = [None] * count
    error: list[str | None] = [None] * count
    for i, outcome in enumerate(chosen):
        if isinstance(outcome, BaseException):
            error[i] = f"{type(outcome).__name__}: {outcome}"
            orders[i] = -1
            continue
        results = outcome.results
        orders[i, :3] = outcome.order
        if seasonal:
            orders[i, 3:] = outcome.seasonal_order
        model[i] = outcome._model_text()
        method[i] = results.method
        row = outcome.table.loc[outcome.table["chosen"]].iloc[0]
        numbers[i] = (results.nobs, results.sigma2, row["criterion"], results.aic, results.bic)
        convergence[i] = bool(results.raw.result.convergence)
        boundary[i] = bool(getattr(results, "boundary", False))
        warning[i] = getattr(results, "warning", None)
        bse = results.bse
        for name, value, se in zip(results.param_names, results.params.tolist(), bse.tolist()):
            if name in names:
                params[i, names.index(name)] = value
                errors[i, names.index(name)] = se
    columns: dict[str, Any] = {"order": pd.array(model, dtype=text)}
    labels = ["p", "d", "q"] + (["P", "D", "Q", "s"] if seasonal else [])
    for k, label in enumerate(labels):
        # A failed series has no order: a missing integer.
        columns[label] = pd.array([None if v < 0 else int(v) for v in orders[:, k]],
                                  dtype="Int64")
    columns["method"] = pd.array(method, dtype=text)
    for k, label in enumerate(("nobs", "sigma2", "criterion", "aic", "bic")):
        columns[label] = numbers[:, k]
    columns["convergence"] = convergence
    for k, name in enumerate(names):
        columns[name] = params[:, k]
    for k, name in enumerate(names):
        columns[f"se_{name}"] = errors[:, k]
    columns["boundary"] = boundary
    columns["warning"] = pd.array(warning, dtype=text)
    columns["error"] = pd.array(error, dtype=text)
    return pd.DataFrame(columns, index=pd.Index(list(keys)))


def forecast_many(series: Any, steps: int = 1, *, order: Any = "auto", alpha: float = 0.05,
                  max_p: int | None = None, max_q: int | None = None,
                  workers: int | None = None,
                  exog: Any = None, future_exog: Any = None,
                  id_col: Hashable | None = None, time_col: Hashable | None = None,
                  target_col: Hashable | None = None, freq: Any = None,
                  **options: Any) -> pd.DataFrame:
    """Forecasts and prediction intervals of many series in one call.

    Parameters
    ----------
    series : sequence of array-likes, mapping, 2-D numpy.ndarray or pandas.DataFrame
        The series, as ``fit_many`` takes them (also a long table of one row per id, time
        and value).
    steps : int, optional
        The horizon h: forecasts of the next 1, ..., h values of every series (default 1).
    order : "auto" or tuple of int, optional
        ``"auto"`` (default): the orders of each series chosen by ``select_order`` (with
        ``max_p``, ``max_q`` and the ``options``); or (p, q) or (p, d, q), the same model for
        every series.
    alpha : float, optional
        The intervals cover 1 - alpha (default 0.95).
    max_p, max_q : int, optional
        The bounds of the search for ``order="auto"`` (default 5).
    workers : int, optional
        Threads (default: the cores this process may use).
    exog, future_exog : optional
        The regressors of a regression with ARIMA errors and their values over the horizon
        (``steps`` rows), each one array, Series or DataFrame for every series or one per
        series (a list or tuple in their order, a mapping by their keys), as ``fit_many``
        takes ``exog``; ``future_exog`` is needed with ``exog``.
    id_col, time_col, target_col, freq : optional
        The columns of a long table and the frequency of its dates, as for ``fit_many``.
    **options
        The keywords of ``select_order`` (``method``, ``criterion``, ``d``, ``seasonal``,
        ...); with a given order, the model keywords of ``vornake.fit``: ``method``, ``d``,
        ``seasonal``, ``trend``, ``boxcox``, ``include_mean`` and ``fixed``. The fits of a
        given order run as ``fit_many`` runs them, on the pool of threads, and each series'
        results are those ``vornake.fit`` gives it alone.

    Returns
    -------
    pandas.DataFrame
        In long form, one row per series and step, indexed by (series, step) with step = 1 ..
        h: the columns ``label`` (the label that follows the series' index, or the integer
        position n + step - 1), ``mean``, ``se``, ``lower``, ``upper`` (as each results'
        ``forecast_frame``), ``order`` (the model, "ARIMA(p, d, q)"), the verdict on the fit
        (``convergence``, ``boundary`` and ``warning``, as the results' ``boundary`` and
        ``warning``) and ``error`` (missing, or the failure of that series, whose numbers
        are then NaN).
    pandas.DataFrame
        For a long table: the forecasts in its terms, one row per id and step on a
        RangeIndex, with the columns named as its id and time columns (the id; the future
        times: the dates that continue the series' frequency, the periods or integer steps
        that continue its grid, or the integer positions n, ..., n + h - 1 for a series of
        irregular dates), ``mean``, ``se``, ``lo-L`` and ``hi-L`` for the interval of level
        L = 100 (1 - alpha) percent (``lo-95``, ``hi-95`` by default; ``lo-80`` for alpha =
        0.2, ``lo-99.5`` for 0.005), ``order``, ``convergence``, ``boundary``, ``warning`` and
        ``error``.

    Raises
    ------
    ValueError, TypeError
        For arguments that are wrong for every series (an unknown method, a model keyword
        that ``vornake.fit`` refuses, ``exog`` without ``future_exog``), once, before any
        fit.
    """
    steps = _checks.integer("steps", steps, 0, 2**31 - 1)
    if isinstance(alpha, bool) or not isinstance(alpha, (int, float)) \
            or not 0.0 < float(alpha) < 1.0:
        raise ValueError(f"alpha must lie strictly between 0 and 1, got {alpha!r}")
    workers = _workers(workers)
    long = read_long(series, id_col, time_col, target_col, freq, "forecast_many")
    if long is not None:
        level = _level(alpha)
        taken = ("mean", "se", f"lo-{level}", f"hi-{level}", "order", "convergence",
                 "boundary", "warning", "error")
        for keyword, name in (("id_col", long.id_col), ("time_col", long.time_col)):
            if name in taken:
                raise ValueError(f"the column {name!r} ({keyword}) has the name of a column "
                                 f"of the forecasts; rename it")
    given, items = _split(series if long is None else long.series)
    keys = list(range(len(items))) if given is None else given
    if exog is not None and future_exog is None:
        raise ValueError("exog needs future_exog: the values of the regressors over the "
                         f"{steps} steps of the forecasts, for every series")
    if future_exog is not None and exog is None:
        raise ValueError("future_exog is given without exog: the model has no regressors")
    exogs = None if exog is None else _per_series(exog, given, len(items))
    futures = [None] * len(items) if future_exog is None else \
        _per_series(future_exog, given, len(items))
    if isinstance(order, str) and order == "auto":
        unknown = sorted(set(options) - set(_OPTIONS))
        if unknown:
            raise TypeError(f"forecast_many got unknown keyword arguments: {', '.join(unknown)}")
        _check_common(max_p, max_q, options)
        chosen: list[Any] = list(_select_each(items, max_p, max_q, workers, options, exogs))
        fits = [c if isinstance(c, BaseException) else c.results for c in chosen]
    else:
        fits = _fit_each(items, given, order, workers, options, exog)
    frames = []
    text = "str" if int(pd.__version__.split(".")[0]) >= 3 else object
    for key, outcome, future in zip(keys, fits, futures, strict=True):
        index = pd.MultiIndex.from_arrays([[key] * steps, list(range(1, steps + 1))],
                                          names=["series", "step"])
        if not isinstance(outcome, BaseException):
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    table = outcome.forecast_frame(steps, alpha) if future is None \
                        else outcome.forecast_frame(steps, alpha, exog=future)
            except (TypeError, ValueError) as error:
                outcome = error
        if isinstance(outcome, BaseException):
            frame = pd.DataFrame({"label": [None] * steps, "mean": math.nan, "se": math.nan,
                                  "lower": math.nan, "upper": math.nan}, index=index)
            frame["order"] = pd.array([None] * steps, dtype=text)
            frame["convergence"] = False
            frame["boundary"] = False
            frame["warning"] = pd.array([None] * steps, dtype=text)
            frame["error"] = pd.array([f"{type(outcome).__name__}: {outcome}"] * steps,
                                      dtype=text)
        else:
            frame = pd.DataFrame({"label": list(table.index), "mean": table["mean"].to_numpy(),
                                  "se": table["se"].to_numpy(),
                                  "lower": table["lower"].to_numpy(),
                                  "upper": table["upper"].to_numpy()}, index=index)
            frame["order"] = pd.array([_model_text(outcome)] * steps, dtype=text)
            frame["convergence"] = bool(outcome.raw.result.convergence)
            frame["boundary"] = bool(getattr(outcome, "boundary", False))
            frame["warning"] = pd.array([getattr(outcome, "warning", None)] * steps, dtype=text)
            frame["error"] = pd.array([None] * steps, dtype=text)
        frames.append(frame)
    if long is not None:
        return _long_forecasts(frames, long, steps, alpha)
    if not frames:
        empty = pd.MultiIndex.from_arrays([[], []], names=["series", "step"])
        return pd.DataFrame({"label": [], "mean": [], "se": [], "lower": [], "upper": [],
                             "order": pd.array([], dtype=text),
                             "convergence": np.zeros(0, dtype=bool),
                             "boundary": np.zeros(0, dtype=bool),
                             "warning": pd.array([], dtype=text),
                             "error": pd.array([], dtype=text)}, index=empty)
    return pd.concat(frames)


def _level(alpha: float) -> str:
    """The level of the intervals in percent, as the names of their columns give it."""
    return f"{100.0 * (1.0 - float(alpha)):.10g}"


def _long_forecasts(frames: list[pd.DataFrame], long: LongFleet, steps: int,
                    alpha: float) -> pd.DataFrame:
    """The forecasts of a long table in its terms: its id and time columns, the interval
    columns named by their level."""
    level = _level(alpha)
    times = [future_index(y.index, steps) for y in long.series.values()]
    ds = times[0].append(times[1:]) if times else pd.Index([])
    table = pd.concat(frames, ignore_index=True).drop(columns="label")
    table = table.rename(columns={"lower": f"lo-{level}", "upper": f"hi-{level}"})
    table.insert(0, long.time_col, ds)
    table.insert(0, long.id_col, long.ids(steps))
    return table


def _model_text(results: Any) -> str:
    p, d, q = results.order
    text = f"ARIMA({p}, {d}, {q})"
    big_p, big_d, big_q, s = results.seasonal_order
    if s:
        text += f"({big_p}, {big_d}, {big_q})_{s}"
    return text


# The model keywords of vornake.fit that a given order takes.
_MODEL_OPTIONS = ("method", "d", "seasonal", "trend", "boxcox", "include_mean", "fixed")


def _fit_each(items: Sequence[Any], keys: list[Hashable] | None, order: Any, workers: int,
              options: dict[str, Any], exog: Any) -> list[Any]:
    """The results of one given order fitted to every series: the fits of ``fit_many`` on the
    pool of threads, read as ``vornake.fit`` reads them."""
    if isinstance(order, (str, bytes)) or not hasattr(order, "__len__") \
            or len(order) not in (2, 3):
        raise ValueError(f"order must be 'auto', (p, q) or (p, d, q), got {order!r}")
    unknown = sorted(set(options) - set(_MODEL_OPTIONS))
    if unknown:
        raise TypeError(f"forecast_many got keyword arguments that apply to order='auto' "
                        f"only: {', '.join(unknown)}")
    kwargs = dict(options)
    if len(order) == 3:
        p, d, q = order
        if "d" in kwargs:
            raise TypeError("forecast_many got d twice: in order=(p, d, q) and as a keyword")
        kwargs["d"] = d
    else:
        p, q = order
    method = kwargs.pop("method", "bip_mm")
    if not isinstance(method, str) or method not in ESTIMATORS:
        raise ValueError(f"method must be one of {', '.join(ESTIMATORS)}, got {method!r}")
    p, q = _checks.order("p", p), _checks.order("q", q)
    d, seasonal_order, trend = check_model(p, q, kwargs.get("d", 0), kwargs.get("seasonal"),
                                           kwargs.get("trend"), kwargs.get("include_mean"))
    lam = check_boxcox_value(kwargs.get("boxcox"))
    plain = is_plain(d, seasonal_order, trend, lam, kwargs.get("fixed"), exog)
    exogs = [None] * len(items) if exog is None else _per_series(exog, keys, len(items))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        raw = fit_many(items, p, q, method, workers, progress=False,
                       exog=None if exog is None else exogs, **kwargs)
        names = parameter_names(p, d, q, seasonal_order, trend)
        delta = differencing_coefficients(d, seasonal_order[1], seasonal_order[3])
        out: list[Any] = []
        for item, fit, regressors in zip(items, raw, exogs, strict=True):
            if isinstance(fit, BaseException):
                out.append(fit)
                continue
            try:
                index = series_index(item)
                data = _as_series(item)
                if plain:
                    # vornake.fit refuses a constant series, which the batch fits.
                    _checks.check_series_for_orders(data, p, q)
                    out.append(arma_results(fit, method, index=index))
                    continue
                exog_names: list[str] = []
                if regressors is not None:
                    _, exog_names = _exog.check_exog(regressors, len(data), index, delta,
                                                     trend, names)
                out.append(arma_results(fit, method, index=index, data=data, boxcox=lam,
                                        exog_names=exog_names,
                                        exog_named=regressors is not None
                                        and _exog.named(regressors)))
            except (TypeError, ValueError) as error:
                out.append(error)
        return out
