"""Dates of the command line: a column of dates read as a pandas DatetimeIndex, sorted, and put
on the regular grid of its frequency.

A date is ISO 8601 (``2020``, ``2020-01``, ``2020-01-31``, ``2020-01-31 14:00``, with or without
``T`` and an offset), or written in the one format that pandas guesses from the first date and
that reads every other date (``01/31/2020``, ``31.01.2020``, ``1 Jan 2020``), or a period
that pandas reads (``2020Q1``, ``Jan 1949``), standing for its first day. The frequency is the
coarsest calendar or clock step on which every date lies: yearly, quarterly, monthly (dates
all at the start, or all at the end of their periods), weekly, business-daily, daily, hourly
or any multiple of a fixed step. Dates that skip steps of it leave gaps, which become missing
values of the series.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

Array = npt.NDArray[np.float64]


class DateError(ValueError):
    """Dates that cannot be read or put on a grid; the caller adds the file and the column."""


def parse_dates(texts: Sequence[str]) -> tuple[pd.DatetimeIndex | None, int]:
    """The texts as dates, or None and the position of the first text that the likeliest way
    of reading them (the one that reads the most of them) does not read."""
    attempts: list[tuple[pd.DatetimeIndex | None, int]] = []
    for attempt in (_iso, _guessed, _periods):
        dates, bad = attempt(texts)
        if dates is not None:
            return dates, -1
        attempts.append((None, bad))
    return None, max(bad for _, bad in attempts)


def _coerced(texts: Sequence[str], fmt: str) -> tuple[pd.DatetimeIndex | None, int]:
    """The texts in the format `fmt`, or None and the first position it does not read."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            dates = pd.to_datetime(pd.Index(list(texts), dtype=object), format=fmt,
                                   errors="coerce")
    except (ValueError, TypeError, OverflowError):
        return None, 0
    if not isinstance(dates, pd.DatetimeIndex):  # mixed time zones
        return None, 0
    bad = np.flatnonzero(np.asarray(dates.isna()))
    return (dates, -1) if bad.size == 0 else (None, int(bad[0]))


def _iso(texts: Sequence[str]) -> tuple[pd.DatetimeIndex | None, int]:
    return _coerced(texts, "ISO8601")


def _guessed(texts: Sequence[str]) -> tuple[pd.DatetimeIndex | None, int]:
    """The texts in the format that pandas guesses from the first: month first, or, where
    that does not read them all, day first (31.01.2020)."""
    from pandas.tseries.api import guess_datetime_format  # type: ignore[import-untyped, unused-ignore]

    bad = 0
    for dayfirst in (False, True):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a day-first format guessed without dayfirst
            fmt = guess_datetime_format(texts[0], dayfirst=dayfirst) if texts else None
        if fmt is None:
            continue
        dates, bad = _coerced(texts, fmt)
        if dates is not None:
            return dates, -1
    return None, bad


def _periods(texts: Sequence[str]) -> tuple[pd.DatetimeIndex | None, int]:
    """Periods of one frequency (2020Q1, Jan 1949), as the first day of each."""
    starts = []
    freq = None
    for position, text in enumerate(texts):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                period = pd.Period(text)
        except (ValueError, TypeError, OverflowError):
            return None, position
        if freq is None:
            freq = period.freqstr
        elif period.freqstr != freq:
            return None, position
        starts.append(period.start_time)
    return pd.DatetimeIndex(starts), -1


def _gcd(values: npt.NDArray[np.int64]) -> int:
    return int(np.gcd.reduce(values)) if values.size else 0


def grid_frequency(dates: pd.DatetimeIndex) -> Any:
    """The coarsest pandas frequency (an offset) on whose grid, from the first date, every one
    of the sorted, distinct dates lies; None when there is none. Calendar steps (years,
    quarters, months: dates all at the start, or all at the end, of their months) come before
    clock steps (weeks, business days, days, and the greatest common step of the others)."""
    o = pd.offsets
    midnight = bool(np.all(dates == dates.normalize()))
    first = dates[0]
    if midnight:
        at_start = bool(np.all(dates.day == 1))
        at_end = bool(np.all(dates.is_month_end))
        if at_start or at_end:
            months = np.asarray(dates.year * 12 + dates.month, dtype=np.int64)
            step = _gcd(np.diff(months))
            if step % 12 == 0:
                return (o.YearBegin if at_start else o.YearEnd)(step // 12, month=first.month)
            if step % 3 == 0:
                return (o.QuarterBegin if at_start else o.QuarterEnd)(
                    step // 3, startingMonth=first.month)
            return (o.MonthBegin if at_start else o.MonthEnd)(step)
    unit = str(dates.unit)  # the ticks of asi8: s, ms, us or ns
    step = _gcd(np.diff(np.asarray(dates.asi8, dtype=np.int64)))
    if step <= 0:
        return None
    day = 86_400 * {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}[unit]
    if step % (7 * day) == 0:
        return o.Week(step // (7 * day), weekday=int(first.day_of_week))
    weekdays = np.asarray(dates.day_of_week)
    if midnight and step == day and bool(np.all(weekdays < 5)) and not bool(
            np.all(np.diff(weekdays) % 7 == 1)):
        # Weekdays only, over at least one weekend: business days.
        return o.BusinessDay()
    if step % day == 0:
        return o.Day(step // day)
    return pd.tseries.frequencies.to_offset(pd.Timedelta(step, unit=unit))


def regular(dates: pd.DatetimeIndex) -> tuple[pd.DatetimeIndex, npt.NDArray[np.intp]]:
    """The grid of the frequency of the sorted, distinct dates from the first to the last (a
    DatetimeIndex with that frequency) and the position of each date on it. Raises DateError
    when the dates lie on no grid, or leave more gaps on it than there are dates."""
    n = len(dates)
    if n < 3:
        raise DateError(f"{n} date{'s' if n != 1 else ''} cannot show a frequency: it takes "
                        f"at least 3")
    try:
        inferred = pd.DatetimeIndex(dates, freq="infer")
    except (TypeError, ValueError):
        inferred = None
    if inferred is not None and inferred.freq is not None:
        return inferred, np.arange(n)
    freq = grid_frequency(dates)
    grid = None if freq is None else pd.date_range(dates[0], dates[-1], freq=freq)
    positions = None if grid is None else grid.get_indexer(dates)
    if grid is None or positions is None or bool(np.any(positions < 0)):
        raise DateError("they are not evenly spaced at any frequency (monthly, quarterly, "
                        "weekly, daily, hourly, ...)")
    if len(grid) - n > n:
        raise DateError(f"at their frequency ({describe(grid.freq)}) they leave "
                        f"{len(grid) - n} gaps between {n} dates: more gaps than values")
    return grid, positions


def describe(freq: Any) -> str:
    """A frequency as words: monthly, quarterly, every 2 hours (MS), ..."""
    o = pd.offsets
    n = int(freq.n)
    names = [((o.YearBegin, o.YearEnd), "yearly", "years"),
             ((o.QuarterBegin, o.QuarterEnd), "quarterly", "quarters"),
             ((o.MonthBegin, o.MonthEnd), "monthly", "months"),
             ((o.Week,), "weekly", "weeks"),
             ((o.BusinessDay,), "business-daily", "business days"),
             ((o.Day,), "daily", "days"),
             ((o.Hour,), "hourly", "hours"),
             ((o.Minute,), "by the minute", "minutes"),
             ((o.Second,), "by the second", "seconds")]
    for types, once, plural in names:
        if isinstance(freq, types):
            words = once if n == 1 else f"every {n} {plural}"
            return f"{words}, {freq.freqstr}"
    return str(freq.freqstr)


def date_texts(dates: pd.DatetimeIndex) -> list[str]:
    """The dates as ISO 8601: the days alone when every date is at midnight (without a time
    zone), else with the time (and the offset of a time zone)."""
    if dates.tz is None and bool(np.all(dates == dates.normalize())):
        return [str(stamp.date().isoformat()) for stamp in dates]
    return [str(stamp.isoformat(sep=" ")) for stamp in dates]


def on_grid(values: Array, grid: pd.DatetimeIndex, positions: npt.NDArray[np.intp]) -> Array:
    """The values at their positions on the grid, NaN at its gaps."""
    out = np.full(len(grid), math.nan)
    out[positions] = values
    return out
