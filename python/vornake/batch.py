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
import os
import sys
import time
import warnings
from collections.abc import Callable, Hashable, Iterable, Mapping
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np
import numpy.typing as npt

from _vornake import _default_workers, _fit_batch, _usable_cores, arma_fit

from . import ESTIMATORS

if TYPE_CHECKING:
    import pandas  # type: ignore[import-untyped, unused-ignore]

# A progress bar appears once a batch has run this long (seconds).
PROGRESS_DELAY = 2.0

_INT32_MAX = 2**31 - 1


def _check_thread_variable() -> None:
    """Warns once, at import, of a VORNAKE_NUM_THREADS that is not a count (the library then
    ignores it)."""
    text = os.environ.get("VORNAKE_NUM_THREADS")
    if text is None or not text.strip():
        return
    word = text.strip()
    if not (word.isascii() and word.isdigit() and 1 <= int(word) <= 4096):
        warnings.warn(
            f"VORNAKE_NUM_THREADS={text!r} is not a whole number from 1 to 4096 and is ignored: "
            f"batches use the {_usable_cores()} cores this process may run on.",
            RuntimeWarning, stacklevel=2)


_check_thread_variable()


def available_cores() -> int:
    """The threads a batch uses by default: VORNAKE_NUM_THREADS where it holds a whole number
    from 1 to 4096, else the cores this process may run on (its CPU affinity, bounded by the
    CPU quota of its cgroups, as in a container), read once per process."""
    return _default_workers()


@overload
def fit_many(
    series: Any,
    p: int,
    q: int,
    method: str = ...,
    workers: int | None = ...,
    *,
    as_frame: Literal[False] = ...,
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
    as_frame: Literal[True],
    progress: bool | None = ...,
) -> pandas.DataFrame: ...
def fit_many(
    series: Any,
    p: int,
    q: int,
    method: str = "bip_mm",
    workers: int | None = None,
    *,
    as_frame: bool = False,
    progress: bool | None = None,
) -> list[arma_fit | Exception] | pandas.DataFrame:
    """Fit an ARMA(p, q) model to each of many series, on every core.

    Parameters
    ----------
    series : sequence of array-likes, mapping, 2-D numpy.ndarray or pandas.DataFrame
        The series: a sequence (list, tuple, ...) of 1-D arrays or lists, which may differ in
        length; a mapping from keys to such series; a 2-D array with one series per column;
        or a DataFrame with one series per column.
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
        Return a pandas DataFrame with one row per series instead of a list (needs pandas).
    progress : bool or None, optional
        Show a progress bar (tqdm, when it is installed) once the batch has run for two
        seconds: None (default) shows it only where someone watches, on a terminal (standard
        error is a tty) or in a notebook, so that logs are not flooded; True shows it
        anywhere, False nowhere.

    Returns
    -------
    list
        For each series, in order, its `arma_fit`, as the estimator called on
        `arma_model(y, p, q)` returns it, or the exception that this call would have raised
        (`ValueError` for a series that is too short or holds infinite values,
        `TypeError` for one that is not a series of numbers, `MemoryError`): failed series do
        not stop the batch.
    pandas.DataFrame
        With `as_frame=True`: one row per series, indexed by the column labels of a DataFrame,
        the keys of a mapping, or 0, 1, ... otherwise. Columns `phi_1` ... `phi_p`,
        `theta_1` ... `theta_q`, `mu`, `scale` (the robust scale of the series, the model's
        `sigma`), `method` (the method of the result: `bip_mm` gives "mm" or "bmm"),
        `convergence`, `final_cost` and `error` (missing, or the exception's type and message,
        "ValueError: ...", for a series that could not be fitted; its numbers are then NaN,
        its method missing and its convergence False).

    Raises
    ------
    ValueError
        For an unknown method, negative or too large orders, a number of workers below 1, or
        a single 1-D series of numbers (call the estimator on it instead).
    KeyboardInterrupt
        On Ctrl-C: the batch stops within moments and returns nothing.
    """
    if method not in ESTIMATORS:
        raise ValueError(f"Unknown method {method!r}: expected one of {', '.join(ESTIMATORS)}.")
    p = _order("p", p)
    q = _order("q", q)
    workers = _workers(workers)
    keys, items = _split(series)

    arrays: list[npt.NDArray[np.float64] | None] = []
    results: list[arma_fit | Exception | None] = []
    for item in items:
        try:
            arrays.append(_as_series(item))
            results.append(None)
        except (TypeError, ValueError) as error:
            arrays.append(None)
            results.append(error)
    valid = [k for k, array in enumerate(arrays) if array is not None]
    valid_arrays = [array for array in arrays if array is not None]

    bar = _progress_bar(len(valid)) if valid and _shows_progress(progress) else None
    try:
        # The batch starts no more threads than it has series.
        fitted = _fit_batch(valid_arrays, p, q, method, workers,
                            None if bar is None else _updater(bar))
        if bar is not None:
            _updater(bar)(len(valid))
    finally:
        if bar is not None:
            bar.close()
    for k, outcome in zip(valid, fitted, strict=True):
        results[k] = outcome
    done: list[arma_fit | Exception] = []
    for result in results:
        assert result is not None
        done.append(result)
    if as_frame:
        return to_frame(done, p, q, keys)
    return done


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
    method: list[str | None] = [None] * count
    error: list[str | None] = [None] * count
    for i, result in enumerate(results):
        if isinstance(result, arma_fit):
            params, outcome = result.params, result.result
            numbers[i, :p] = params.phi
            numbers[i, p : p + q] = params.theta
            numbers[i, p + q :] = (params.mu, result.model.sigma, outcome.final_cost)
            convergence[i] = outcome.convergence
            method[i] = outcome.method.name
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


def _workers(value: Any) -> int:
    if value is None:
        return available_cores()
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"workers must be an integer or None, got {type(value).__name__}.")
    if not 1 <= value <= 4096:
        raise ValueError(f"workers must be between 1 and 4096, got {value}.")
    return int(value)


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
    array = np.asarray(item, dtype=np.float64)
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
