"""Fitting the series of a Dask collection on a cluster, partition by partition.

`vornake.fit_many` uses every core of one machine. For more series than that, Dask spreads
the partitions of a collection over the workers of a `dask.distributed` cluster, and each
worker fits the series of its partitions with `fit_many` (pip install vornake[dask]):

    from dask.distributed import Client
    import dask.dataframe as dd
    import vornake.dask

    client = Client("tcp://scheduler:8786")      # or Client(LocalCluster()) on one machine
    readings = dd.read_parquet("readings/")      # long format: columns sensor, time, value
    table = vornake.dask.fit_partitions(readings, 1, 1, method="mm",
                                        by="sensor", value="value", order="time")
    table.compute()   # one row per sensor, the columns of fit_many(..., as_frame=True)

A Dask bag of series gives a bag of fits instead. Series travel to the workers as data, and
tables or fits come back: the records pickle, and an unpickled fit owns its model. Every
worker needs vornake installed; the results are those of fit_many on one machine, bit for bit.
"""

from __future__ import annotations

from typing import Any, cast

import numpy as np
import pandas as pd  # type: ignore[import-untyped, unused-ignore]
from dask import bag as db
from dask import dataframe as dd

from ._constants import ESTIMATORS
from ._model import check_boxcox_value, check_fixed, check_model, is_plain, parameter_names
from .batch import _order, arima_frame, fit_many, to_frame
from .fleet import _OPTIONS, _check_common, select_many, selection_frame


def fit_partitions(
    collection: Any,
    p: int,
    q: int,
    method: str = "bip_mm",
    *,
    by: str | None = None,
    value: str | None = None,
    order: str | None = None,
    shuffle: bool | None = None,
    workers: int | None = 1,
    d: int = 0,
    seasonal: tuple[int, int, int, int] | None = None,
    trend: str | None = None,
    boxcox: float | None = None,
    include_mean: bool | None = None,
    fixed: dict[str, float] | None = None,
    exog: str | list[str] | None = None,
) -> Any:
    """Fit an ARMA(p, q) model, or the ARIMA model of ``vornake.fit``, to every series of a
    Dask DataFrame or bag, lazily.

    Parameters
    ----------
    collection : dask.dataframe.DataFrame or dask.bag.Bag
        A DataFrame in long format, one row per observation: the column `value` holds the
        observations, the column `by` (or, when `by` is None, the index) names the series and
        the column `order`, if given, orders the observations of each series. Or a bag whose
        elements are series (1-D array-likes).
    p, q : int
        AR and MA order.
    method : str, optional
        The estimator, as for fit_many (default "bip_mm").
    by : str, optional
        The column naming the series. None: the index does, and every series must lie in one
        partition (an index with known divisions, as after `set_index`).
    value : str
        The column of observations (DataFrame only; required there).
    order : str, optional
        The column by which the observations of each series are sorted (a time stamp). Without
        it the rows of a series keep their order within the partition.
    shuffle : bool, optional
        Whether to bring the rows of each series into one partition first (a shuffle on `by`).
        Default: when `by` is a column. A shuffle does not keep the order of rows, so it needs
        `order`; pass shuffle=False when every partition already holds whole series in order.
    workers : int or None, optional
        Threads of fit_many for each partition (default 1: Dask already runs one partition per
        worker thread; None uses every core of the worker).
    d, seasonal, trend, boxcox, include_mean, fixed : optional
        The model, as for ``vornake.fit`` and ``fit_many``, the same for every series; its
        arguments are checked here, before anything runs.
    exog : str or list of str, optional
        DataFrame only: the columns of the regressors, read row by row beside `value`
        (ordered with it), so that each series has its own.

    Returns
    -------
    dask.dataframe.DataFrame
        For a DataFrame: one row per series, indexed by its name (the index is named after
        `by`, or as the collection's index), with the columns of fit_many(..., as_frame=True);
        `.compute()` runs the fits.
    dask.bag.Bag
        For a bag: for each series its arma_fit, or the exception of its fit, in order.
    """
    model = _model_keywords(p, q, method, d, seasonal, trend, boxcox, include_mean, fixed)
    if isinstance(collection, db.Bag):
        if any(option is not None for option in (by, value, order, shuffle, exog)):
            raise ValueError("by, value, order, shuffle and exog apply to DataFrames, not to "
                             "bags.")
        return cast(Any, collection).map_partitions(_fit_bag_partition, p, q, method, workers,
                                                    model)
    if not isinstance(collection, dd.DataFrame):
        raise TypeError(
            f"fit_partitions takes a dask DataFrame or bag, not {type(collection).__name__}."
        )
    if value is None:
        raise ValueError("Name the column of observations: value='...'.")
    regressors = _exog_columns(exog)
    for name in (by, value, order, *regressors):
        if name is not None and name not in collection.columns:
            raise ValueError(f"The DataFrame has no column {name!r}.")
    if shuffle is None:
        shuffle = by is not None
    if by is None:
        if shuffle:
            raise ValueError("shuffle=True needs the column that names the series: by='...'.")
        if not collection.known_divisions:
            raise ValueError(
                "With the series named by the index, the index must have known divisions, so "
                "that no series spans two partitions: set_index(...) first, or name the "
                "column with by='...'."
            )
        key_dtype, key_name = collection.index.dtype, collection.index.name
    else:
        if shuffle and order is None:
            raise ValueError(
                "A shuffle does not keep the order of rows: name the column that orders each "
                "series, order='...', or pass shuffle=False when every partition already holds "
                "whole series in order."
            )
        if shuffle:
            collection = collection.shuffle(on=by)
        key_dtype, key_name = collection[by].dtype, by
    keys = pd.Index([], dtype=key_dtype, name=key_name)
    if _plain(model, regressors):
        meta = to_frame([], p, q, keys)
    else:
        meta = arima_frame([], _names(p, q, model, regressors), keys)
    return collection.map_partitions(
        _fit_frame_partition, p, q, method, by, value, order, workers, model, regressors,
        meta=meta
    )


def _model_keywords(p: int, q: int, method: str, d: Any, seasonal: Any, trend: Any,
                    boxcox: Any, include_mean: Any, fixed: Any) -> dict[str, Any]:
    """The model keywords of fit_many after its checks, which are made here, once, instead of
    on every partition."""
    if method not in ESTIMATORS:
        raise ValueError(f"Unknown method {method!r}: expected one of {', '.join(ESTIMATORS)}.")
    p, q = _order("p", p), _order("q", q)
    d_, seasonal_order, trend_code = check_model(p, q, d, seasonal, trend, include_mean)
    check_boxcox_value(boxcox)
    if fixed is not None and not isinstance(fixed, dict):
        raise TypeError(f"fixed must be a dict from parameter names to values, got "
                        f"{type(fixed).__name__}")
    return {"d": d_, "seasonal": seasonal_order if seasonal_order[3] else None,
            "trend": trend_code, "boxcox": boxcox, "fixed": fixed}


def _exog_columns(exog: str | list[str] | None) -> list[str]:
    if exog is None:
        return []
    if isinstance(exog, str):
        return [exog]
    if not isinstance(exog, (list, tuple)) or not all(isinstance(c, str) for c in exog):
        raise TypeError(f"exog must name the columns of the regressors: a column name or a "
                        f"list of them, got {type(exog).__name__}")
    return list(exog)


def _plain(model: dict[str, Any], regressors: list[str]) -> bool:
    seasonal = model["seasonal"] or (0, 0, 0, 0)
    return is_plain(model["d"], seasonal, model["trend"], model["boxcox"], model["fixed"],
                    regressors or None)


def _names(p: int, q: int, model: dict[str, Any], regressors: list[str]) -> list[str]:
    names = parameter_names(p, model["d"], q, model["seasonal"] or (0, 0, 0, 0),
                            model["trend"], regressors)
    check_fixed(model["fixed"], names)
    return names


def _fit_bag_partition(
    partition: Any, p: int, q: int, method: str, workers: int | None,
    model: dict[str, Any] | None = None,
) -> list[Any]:
    return cast(list[Any], fit_many(list(partition), p, q, method, workers, progress=False,
                                    **(model or {})))


def _fit_frame_partition(
    part: pd.DataFrame,
    p: int,
    q: int,
    method: str,
    by: str | None,
    value: str,
    order: str | None,
    workers: int | None,
    model: dict[str, Any] | None = None,
    regressors: list[str] | None = None,
) -> pd.DataFrame:
    """The table of the series in one partition, one row per series in the order of their
    names."""
    groups = part.groupby(level=0, sort=True) if by is None else part.groupby(by, sort=True)
    names: list[Any] = []
    series: list[np.ndarray[Any, Any]] = []
    exogs: list[pd.DataFrame] = []
    for name, rows in groups:
        if order is not None:
            rows = rows.sort_values(order, kind="stable")
        names.append(name)
        series.append(rows[value].to_numpy())
        if regressors:
            exogs.append(rows[regressors].reset_index(drop=True))
    keys = part.index if by is None else part[by]
    index = pd.Index(names, dtype=keys.dtype, name=keys.name)
    model = model or {}
    if _plain(model, regressors or []) if model else not regressors:
        return to_frame(fit_many(series, p, q, method, workers, progress=False), p, q, index)
    table = fit_many(series, p, q, method, workers, progress=False, as_frame=True,
                     exog=exogs if regressors else None, **model)
    table.index = index
    # A partition without a fitted series names no regressors: the columns of the meta.
    columns = arima_frame([], _names(p, q, model, regressors or []), index[:0]).columns
    return cast(pd.DataFrame, table.reindex(columns=columns))


def select_partitions(
    collection: Any,
    max_p: int | None = None,
    max_q: int | None = None,
    *,
    by: str | None = None,
    value: str | None = None,
    order: str | None = None,
    shuffle: bool | None = None,
    workers: int | None = 1,
    **options: Any,
) -> Any:
    """Choose the orders of a model for every series of a Dask DataFrame, lazily.

    The series are found as by `fit_partitions` (`by`, `value`, `order`, `shuffle` mean the
    same), and each partition's series go to `vornake.select_many`; `options` are its
    keywords (`method`, `criterion`, `d`, `seasonal`, ...). A bag of series gives a bag of
    `order_selection` (or exceptions).

    Returns
    -------
    dask.dataframe.DataFrame
        One row per series, indexed by its name, with the columns of
        `select_many(..., as_frame=True)`; `.compute()` runs the selections. The rows equal
        those of `select_many` on one machine.
    """
    unknown = sorted(set(options) - set(_OPTIONS))
    if unknown:
        raise TypeError(f"select_partitions got unknown keyword arguments: {', '.join(unknown)}")
    _check_common(max_p, max_q, options)
    if isinstance(collection, db.Bag):
        if any(option is not None for option in (by, value, order, shuffle)):
            raise ValueError("by, value, order and shuffle apply to DataFrames, not to bags.")
        return cast(Any, collection).map_partitions(_select_bag_partition, max_p, max_q,
                                                    workers, options)
    collection, key_dtype, key_name = _series_frame(collection, by, value, order, shuffle)
    meta = selection_frame([], [], max_p, max_q, options)
    meta.index = pd.Index([], dtype=key_dtype, name=key_name)
    return collection.map_partitions(
        _select_frame_partition, max_p, max_q, by, value, order, workers, options, meta=meta
    )


def _series_frame(collection: Any, by: str | None, value: str | None, order: str | None,
                  shuffle: bool | None) -> tuple[Any, Any, Any]:
    """The checks and the shuffle of a long DataFrame of series, as fit_partitions does them;
    the collection and the dtype and name of the series' keys."""
    if not isinstance(collection, dd.DataFrame):
        raise TypeError(
            f"select_partitions takes a dask DataFrame or bag, not {type(collection).__name__}."
        )
    if value is None:
        raise ValueError("Name the column of observations: value='...'.")
    for name in (by, value, order):
        if name is not None and name not in collection.columns:
            raise ValueError(f"The DataFrame has no column {name!r}.")
    if shuffle is None:
        shuffle = by is not None
    if by is None:
        if shuffle:
            raise ValueError("shuffle=True needs the column that names the series: by='...'.")
        if not collection.known_divisions:
            raise ValueError(
                "With the series named by the index, the index must have known divisions, so "
                "that no series spans two partitions: set_index(...) first, or name the "
                "column with by='...'."
            )
        return collection, collection.index.dtype, collection.index.name
    if shuffle and order is None:
        raise ValueError(
            "A shuffle does not keep the order of rows: name the column that orders each "
            "series, order='...', or pass shuffle=False when every partition already holds "
            "whole series in order."
        )
    if shuffle:
        collection = collection.shuffle(on=by)
    return collection, collection[by].dtype, by


def _select_bag_partition(partition: Any, max_p: int, max_q: int, workers: int | None,
                          options: dict[str, Any]) -> list[Any]:
    return cast(list[Any], select_many(list(partition), max_p, max_q, workers=workers,
                                       **options))


def _select_frame_partition(
    part: pd.DataFrame,
    max_p: int,
    max_q: int,
    by: str | None,
    value: str,
    order: str | None,
    workers: int | None,
    options: dict[str, Any],
) -> pd.DataFrame:
    groups = part.groupby(level=0, sort=True) if by is None else part.groupby(by, sort=True)
    names: list[Any] = []
    series: list[np.ndarray[Any, Any]] = []
    for name, rows in groups:
        if order is not None:
            rows = rows.sort_values(order, kind="stable")
        names.append(name)
        series.append(rows[value].to_numpy())
    table = select_many(series, max_p, max_q, workers=workers, as_frame=True, **options)
    keys = part.index if by is None else part[by]
    table.index = pd.Index(names, dtype=keys.dtype, name=keys.name)
    return cast(pd.DataFrame, table)
