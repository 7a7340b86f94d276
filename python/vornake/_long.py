"""A fleet in long format: one row per (series, time, value), as statsforecast takes it.

``read_long`` turns such a table (columns ``unique_id``, ``ds`` and ``y`` by default) into one
pandas Series per id, in the order of the sorted ids, each sorted by its times and indexed by
them:

- dates (``datetime64``, with or without a time zone): a DatetimeIndex. Its frequency is the
  one given (``freq=``), else the first of these on whose grid all the series' dates lie: the
  one pandas infers from the series' own dates (a regular series without gaps), the fleet's
  (the one pandas infers from the dates of all series together or, failing that, from three
  consecutive ones of them), the one it infers from three consecutive dates of the series
  (the first ``TRIPLES`` such triples in turn). A series whose dates run without a step
  missing over the fleet's grid takes the fleet's frequency (which its own dates may not
  tell: a week of business days looks daily). With a frequency the series runs over the
  whole grid from its first to its last date, every date of the grid that has no row a
  missing value (NaN), and the index carries the frequency, from which the season of
  ``select_order`` and the dates of the forecasts follow. Without one (irregular dates) the
  index is the dates as they are, and the forecasts are labelled by integer positions.
- periods: a PeriodIndex over every period from the first to the last, gaps NaN.
- integers: an integer index over the steps from the first to the last, the step being the
  greatest common divisor of the series' differences, gaps NaN (at most ``MAX_GRID`` steps).

Every other column of the table is ignored.
"""

from __future__ import annotations

import math
from collections.abc import Hashable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

# The names of the columns of a long table by default: statsforecast's.
ID_COL, TIME_COL, TARGET_COL = "unique_id", "ds", "y"

# The most steps that an integer time axis is filled out to, gaps included.
MAX_GRID = 10_000_000


@dataclass
class LongFleet:
    """The series of a long table by id, and what is needed to give results back in its
    terms."""

    series: dict[Hashable, pd.Series]
    id_col: Hashable
    time_col: Hashable
    target_col: Hashable
    id_dtype: Any

    def ids(self, repeat: int = 1) -> pd.Index:
        """The ids, each ``repeat`` times, in the dtype of the id column."""
        keys = [key for key in self.series for _ in range(repeat)]
        # Ids that are tuples stay values of one column: no MultiIndex of their parts.
        try:
            return pd.Index(keys, dtype=self.id_dtype, name=self.id_col, tupleize_cols=False)
        except (TypeError, ValueError):
            return pd.Index(keys, name=self.id_col, tupleize_cols=False)


def read_long(frame: Any, id_col: Any = None, time_col: Any = None, target_col: Any = None,
              freq: Any = None, function: str = "fit_many") -> LongFleet | None:
    """The series of a long table, or None when ``frame`` is not one.

    A pandas DataFrame is read in long form when any of ``id_col``, ``time_col``, ``target_col``
    or ``freq`` is given, or when it has the three columns of the default names (``unique_id``,
    ``ds``, ``y``); any other input (a DataFrame with one series per column, a list, a
    mapping, an array) is not, and then none of these keywords may be given."""
    given = any(v is not None for v in (id_col, time_col, target_col, freq))
    if not isinstance(frame, pd.DataFrame):
        if given:
            raise ValueError(f"id_col, time_col, target_col and freq name the columns of a long "
                             f"pandas DataFrame (one row per series, time and value); "
                             f"{function} got series as {type(frame).__name__}")
        return None
    names = {"id_col": ID_COL if id_col is None else id_col,
             "time_col": TIME_COL if time_col is None else time_col,
             "target_col": TARGET_COL if target_col is None else target_col}
    if not given and not all(name in frame.columns for name in names.values()):
        return None
    for keyword, name in names.items():
        if not isinstance(name, Hashable) or name not in frame.columns:
            raise ValueError(f"{function}: the long DataFrame has no column {name!r} "
                             f"({keyword}); its columns are "
                             f"{', '.join(map(repr, list(frame.columns)[:10]))}"
                             f"{', ...' if frame.shape[1] > 10 else ''}")
    if len(set(names.values())) < 3:
        raise ValueError(f"id_col, time_col and target_col must name three different columns, "
                         f"got {names['id_col']!r}, {names['time_col']!r} and "
                         f"{names['target_col']!r}")
    for keyword, name in names.items():
        if not frame.columns.is_unique and int((frame.columns == name).sum()) > 1:
            raise ValueError(f"the long DataFrame has two columns named {name!r} ({keyword})")
    ids = frame[names["id_col"]]
    times = frame[names["time_col"]]
    values = frame[names["target_col"]]
    id_name, time_name, target_name = names["id_col"], names["time_col"], names["target_col"]

    if len(frame) == 0:
        raise ValueError(f"{function}: the long DataFrame has no rows, so no series")
    if bool(ids.isna().any()):
        row = int(np.flatnonzero(ids.isna().to_numpy())[0])
        raise ValueError(f"the id column {id_name!r} (id_col) is missing in row {row}: every "
                         f"row must name its series")
    if isinstance(ids.dtype, pd.CategoricalDtype):
        present = set(ids.unique())
        unused = [c for c in ids.cat.categories if c not in present]
        if unused:
            shown = unused[0].item() if isinstance(unused[0], np.generic) else unused[0]
            raise ValueError(f"the id {shown!r} of the id column {id_name!r} (id_col) has "
                             f"no rows: drop the unused categories "
                             f"(.cat.remove_unused_categories())")

    kind = _time_kind(times, time_name)
    if bool(times.isna().any()):
        row = int(np.flatnonzero(times.isna().to_numpy())[0])
        raise ValueError(f"the time column {time_name!r} (time_col) is missing in row {row}")
    offset = _offset(freq, kind)

    if pd.api.types.is_bool_dtype(values.dtype) or pd.api.types.is_complex_dtype(values.dtype) \
            or not pd.api.types.is_numeric_dtype(values.dtype):
        raise ValueError(f"the target column {target_name!r} (target_col) must hold real "
                         f"numbers, got dtype {values.dtype}: convert it with pd.to_numeric")
    y = values.to_numpy(dtype=np.float64, na_value=np.nan)

    duplicated = pd.DataFrame({"id": ids.array, "t": times.array}).duplicated()
    if bool(duplicated.any()):
        row = int(np.flatnonzero(duplicated.to_numpy())[0])
        raise ValueError(f"the long DataFrame has two rows for the id "
                         f"{ids.iloc[[row]].tolist()[0]!r} ({id_name!r}, id_col) at the time "
                         f"{times.iloc[[row]].tolist()[0]!r} "
                         f"({time_name!r}, time_col): each (id, time) pair must be unique")

    try:
        codes, uniques = pd.factorize(ids, sort=True)
    except TypeError:  # ids of types that do not sort: the order of their first rows
        codes, uniques = pd.factorize(ids, sort=False)
    order = pd.DataFrame({"code": codes, "t": times.array}).sort_values(
        ["code", "t"], kind="stable").index.to_numpy()
    codes = codes[order]
    sorted_times = pd.Index(times.array[order])
    y = y[order]
    bounds = np.searchsorted(codes, np.arange(len(uniques) + 1))

    fleet_grid, positions = None, None
    if kind == "date":
        # One grid for the whole fleet, on which most series are slices of consecutive dates.
        union = sorted_times.unique().sort_values()
        fleet = offset if offset is not None else _first_grid(union, _candidates(union))
        fleet_grid = None if fleet is None else _date_grid(union, fleet)
        if fleet_grid is not None:
            positions = fleet_grid.get_indexer(sorted_times)
    series: dict[Hashable, pd.Series] = {}
    for k, key in enumerate(uniques):
        lo, hi = int(bounds[k]), int(bounds[k + 1])
        if kind == "date":
            index, data = _dates_on_grid(sorted_times[lo:hi], y[lo:hi], offset, fleet_grid,
                                         None if positions is None else positions[lo:hi],
                                         key, time_name)
        else:
            index, data = _on_grid(sorted_times[lo:hi], y[lo:hi], kind, key, time_name)
        series[key] = pd.Series(data, index=index)
    return LongFleet(series, id_name, time_name, target_name, ids.dtype)


def _time_kind(times: pd.Series, name: Any) -> str:
    dtype = times.dtype
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return "date"
    if isinstance(dtype, pd.PeriodDtype):
        return "period"
    if pd.api.types.is_integer_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype):
        return "integer"
    if pd.api.types.is_float_dtype(dtype):
        advice = "convert whole steps with .astype('int64'), or text with pd.to_datetime"
    elif pd.api.types.is_timedelta64_dtype(dtype):
        advice = "add the durations to a start date, e.g. pd.Timestamp('2020-01-01') + ds"
    else:
        advice = "convert text with pd.to_datetime"
    raise ValueError(f"the time column {name!r} (time_col) must hold dates (datetime64), "
                     f"periods or integers, got dtype {dtype}: {advice}")


def _offset(freq: Any, kind: str) -> Any:
    if freq is None:
        return None
    if kind != "date":
        raise ValueError(f"freq applies to a time column of dates; this one holds {kind}s, "
                         f"whose step is their own")
    try:
        return pd.tseries.frequencies.to_offset(freq)
    except (TypeError, ValueError):
        raise ValueError(f"freq must be a pandas frequency such as 'D', 'MS' or 'h', got "
                         f"{freq!r}") from None


def _infer(dates: pd.DatetimeIndex) -> Any:
    """The frequency pandas infers from the dates, or None."""
    if len(dates) < 3:
        return None
    try:
        return pd.DatetimeIndex(dates, freq="infer").freq
    except (TypeError, ValueError):
        return None


# The most triples of consecutive dates of a series with gaps that a frequency is inferred from.
TRIPLES = 20


def _candidates(times: pd.DatetimeIndex) -> Iterator[Any]:
    """The frequencies that dates may have, in the order they are tried: the one pandas infers
    from all of them, then those of three consecutive dates (a gap breaks the regularity of
    all the dates, not that of the runs between gaps)."""
    yield _infer(times)
    for start in range(min(len(times) - 2, TRIPLES)):
        yield _infer(times[start:start + 3])


def _date_grid(times: pd.DatetimeIndex, offset: Any) -> pd.DatetimeIndex | None:
    """The dates of the offset from the first of ``times`` to the last, when every one of
    ``times`` is among them (and they are at most ``MAX_GRID``), else None."""
    if isinstance(offset, pd.offsets.Tick):
        if (times[-1] - times[0]) // pd.Timedelta(offset) + 1 > MAX_GRID:
            return None
    grid = pd.date_range(times[0], times[-1], freq=offset, unit=times.unit)
    if len(grid) == 0 or not bool((grid.get_indexer(times) >= 0).all()):
        return None
    return grid


def _first_grid(times: pd.DatetimeIndex, candidates: Iterator[Any]) -> Any:
    """The first of the candidate frequencies on whose grid the dates lie, or None."""
    for offset in candidates:
        if offset is not None and _date_grid(times, offset) is not None:
            return offset
    return None


def _filled(grid: pd.Index, times: pd.Index, y: np.ndarray[Any, Any]
            ) -> tuple[pd.Index, np.ndarray[Any, Any]]:
    data = np.full(len(grid), np.nan)
    data[grid.get_indexer(times)] = y
    return grid, data


def _dates_on_grid(times: pd.DatetimeIndex, y: np.ndarray[Any, Any], given: Any,
                   fleet_grid: pd.DatetimeIndex | None, positions: Any, key: Any,
                   time_name: Any) -> tuple[pd.Index, np.ndarray[Any, Any]]:
    """The index of one series of dates and its values on it, gaps NaN: the frequency given,
    else its own, else the fleet's, else one of three consecutive dates (see the module)."""
    if fleet_grid is not None and bool((positions >= 0).all()):
        first, last = int(positions[0]), int(positions[-1])
        if given is None and last - first + 1 != len(positions):
            # Dates on the fleet's grid with steps of more than one of it: a gap, or a regular
            # series of its own coarser (or shifted) frequency.
            own = _infer(times)
            if own is not None:
                return _filled(pd.date_range(times[0], times[-1], freq=own, unit=times.unit),
                               times, y)
        # The dates of the grid from the series' first date on are those of the fleet's grid
        # from there: each is the offset applied to the one before.
        grid = fleet_grid[first:last + 1]
        data = np.full(len(grid), np.nan)
        data[positions - first] = y
        return grid, data
    for offset in [given] if given is not None else _candidates(times):
        if offset is None:
            continue
        grid = _date_grid(times, offset)
        if grid is not None:
            return _filled(grid, times, y)
    if given is not None:
        raise ValueError(f"the dates of the id {key!r} ({time_name!r}, time_col) do not lie on "
                         f"the grid of freq={given.freqstr!r} (or span more than {MAX_GRID} "
                         f"of its steps)")
    return pd.DatetimeIndex(times), y


def _on_grid(times: pd.Index, y: np.ndarray[Any, Any], kind: str, key: Any,
             time_name: Any) -> tuple[pd.Index, np.ndarray[Any, Any]]:
    """The index of one series of periods or integers and its values on it, gaps NaN."""
    if kind == "period":
        return _filled(pd.period_range(times[0], times[-1], freq=times.freq), times, y)
    steps = np.diff(times.to_numpy(dtype=np.int64))
    step = math.gcd(*map(int, steps)) if len(steps) else 1
    count = (int(times[-1]) - int(times[0])) // step + 1
    if count > MAX_GRID:
        raise ValueError(f"the times of the id {key!r} ({time_name!r}, time_col) span "
                         f"{count} steps of {step}: more than {MAX_GRID} to fill")
    return _filled(pd.Index(np.arange(count, dtype=np.int64) * step + int(times[0])), times, y)
