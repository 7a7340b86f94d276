"""pandas in, pandas out: the index of a series and the labels that follow it.

A fit remembers the index of a pandas series it was given; its residuals, fitted values and
forecasts are then pandas objects labelled by that index and by the labels that continue it.
A NumPy series has no index, and the results stay NumPy arrays.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

Array = npt.NDArray[np.float64]


def series_index(y: Any) -> pd.Index | None:
    """The index of y when it is a pandas Series or a one-column DataFrame, else None."""
    if isinstance(y, (pd.Series, pd.DataFrame)):
        return y.index
    return None


def _step(index: pd.Index) -> int | None:
    """The constant positive step of an integer index, or None."""
    if len(index) < 2 or not pd.api.types.is_integer_dtype(index.dtype):
        return None
    steps = np.diff(index.to_numpy(dtype=np.int64))
    step = int(steps[0])
    return step if step > 0 and bool(np.all(steps == step)) else None


def future_index(index: pd.Index, steps: int) -> pd.Index:
    """The labels of the `steps` values after the end of `index`.

    Dates continue at the index's frequency (its own, or the one pandas infers from the
    labels); periods continue period by period; a RangeIndex, or an integer index with a
    constant step, continues its range. Any other index (irregular dates, strings, a single
    label) gives the integer positions n, n + 1, ..., n + steps - 1 after the last label.
    """
    n = len(index)
    if isinstance(index, pd.RangeIndex):
        return pd.RangeIndex(index.start + n * index.step,
                             index.start + (n + steps) * index.step, index.step)
    if isinstance(index, pd.PeriodIndex) and n > 0:
        return pd.period_range(index[-1] + 1, periods=steps, freq=index.freq)
    if isinstance(index, pd.DatetimeIndex) and n > 0:
        freq = index.freq
        if freq is None and n >= 3:
            try:
                freq = pd.DatetimeIndex(index, freq="infer").freq
            except (TypeError, ValueError):
                freq = None
        if freq is not None:
            return pd.date_range(index[-1], periods=steps + 1, freq=freq)[1:]
    step = _step(index)
    if step is not None:
        last = int(index[-1])
        return pd.Index(np.arange(last + step, last + (steps + 1) * step, step, dtype=np.int64))
    return pd.RangeIndex(n, n + steps)


def _dates(index: pd.DatetimeIndex) -> Any:
    """The dates as values matplotlib draws: datetime64 for naive dates, datetime objects
    that keep their time zone for aware ones."""
    return index.to_numpy() if index.tz is None else index.to_pydatetime()


def time_axis(index: pd.Index | None, n: int, steps: int = 0) -> tuple[Any, Any, str]:
    """Where a picture draws the n values of a series and the ``steps`` values after it, and
    the name of that axis.

    A series with dates is drawn at its dates (periods at the start of each), its forecasts
    at the dates of ``future_index``; one on a RangeIndex or integers with a constant step at
    its labels and theirs continued. Any other series, and a series whose forecasts have no
    dates to stand at (dates of no inferable frequency), is drawn at the positions 0 .. n - 1
    and n .. n + steps - 1.
    """
    positions = np.arange(n), np.arange(n, n + steps), "position"
    if index is None or len(index) != n or n == 0:
        return positions
    future = future_index(index, steps)
    if isinstance(index, pd.PeriodIndex) and isinstance(future, pd.PeriodIndex):
        return _dates(index.to_timestamp()), _dates(future.to_timestamp()), "date"
    if isinstance(index, pd.DatetimeIndex):
        if not steps:
            return _dates(index), _dates(index[:0]), "date"
        if not isinstance(future, pd.DatetimeIndex):
            return positions
        return _dates(index), _dates(future), "date"
    if isinstance(index, pd.RangeIndex) or _step(index) is not None:
        name = "index" if index.name is None else str(index.name)
        return index.to_numpy(), future.to_numpy(), name
    return positions


def labelled(values: Array, index: pd.Index | None, name: Any = None) -> Any:
    """values as a Series on the index, or the array itself when there is no index."""
    if index is None:
        return values
    return pd.Series(values, index=index, name=name)


def labelled_frame(columns: dict[str, Array], index: pd.Index | None) -> Any:
    """The columns as a DataFrame on the index, or stacked as an array's columns."""
    if index is None:
        return np.column_stack(list(columns.values()))
    return pd.DataFrame(columns, index=index)


def _per_cycle(count: int, n: int) -> int:
    """The values per cycle of ``count`` units when each value spans n of them (1 when n does
    not divide the cycle)."""
    return count // n if n > 0 and count % n == 0 else 1


def season_of(index: pd.Index | None) -> int:
    """The number of values per season that the frequency of a date or period index implies,
    1 for none: monthly 12, quarterly 4, weekly 52, daily 7, business-daily 5, semi-monthly
    24, hourly 24 (a day), by the minute or the second 60 (an hour); a multiple of a unit
    divides the cycle (every 3 months: 4, every 2 hours: 12) or, where it does not divide it,
    leaves no season. Yearly data, other frequencies, an index without a frequency (for dates:
    none that pandas infers) and no index at all have none."""
    freq = None
    if isinstance(index, pd.PeriodIndex):
        freq = index.freq
    elif isinstance(index, pd.DatetimeIndex):
        freq = index.freq
        if freq is None and len(index) >= 3:
            try:
                freq = pd.DatetimeIndex(index, freq="infer").freq
            except (TypeError, ValueError):
                freq = None
    if freq is None:
        return 1
    o, n = pd.offsets, int(freq.n)
    if isinstance(freq, (o.MonthBegin, o.MonthEnd, o.BusinessMonthBegin, o.BusinessMonthEnd)):
        season = _per_cycle(12, n)
    elif isinstance(freq, (o.QuarterBegin, o.QuarterEnd, o.BQuarterBegin, o.BQuarterEnd)):
        season = _per_cycle(4, n)
    elif isinstance(freq, (o.SemiMonthBegin, o.SemiMonthEnd)):
        season = _per_cycle(24, n)
    elif isinstance(freq, o.Week):
        season = 52 if n == 1 else 1
    elif isinstance(freq, o.BusinessDay):  # CustomBusinessDay too
        season = 5 if n == 1 else 1
    elif isinstance(freq, o.Day):
        season = 7 if n == 1 else 1
    elif isinstance(freq, o.Hour):
        season = _per_cycle(24, n)
    elif isinstance(freq, (o.Minute, o.Second)):
        season = _per_cycle(60, n)
    else:
        season = 1
    return season if season >= 2 else 1
