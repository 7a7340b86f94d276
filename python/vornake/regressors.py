"""Intervention regressors: the usual dummies of a known event, and those of detected outliers.

Each is a change from time s on of the form xi_{t-s}:

- ``pulse``: xi_j = 1 at j = 0 only (a one-off event; the regressor of an additive outlier);
- ``step``: xi_j = 1 for j >= 0 (a lasting change of level: a new law, a recalibration);
- ``ramp``: xi_j = j + 1 for j >= 0, the running sum of the step (a change that builds up);
- a temporary change: xi_j = 0.7^j for j >= 0 (the decay the outlier tests use for TC).

The time s is given as a position (0 for the first value) or, for a pandas index, as one of
its labels: an integer is a label of an integer index (a RangeIndex, years 1901, 1902, ...)
and a position otherwise; a date may be given as a string the index understands
("2001-03-01").
"""

from __future__ import annotations

import numbers
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

Array = npt.NDArray[np.float64]

#: The decay of a temporary change, as in the outlier tests.
TC_DECAY = 0.7


def _frame_of(n: Any) -> tuple[int, pd.Index | None]:
    """The length and the index (None for a plain length) that ``n`` describes."""
    if isinstance(n, (pd.Series, pd.DataFrame)):
        n = n.index
    if isinstance(n, pd.Index):
        if len(n) == 0:
            raise ValueError("n must describe a series of at least one value, got an empty "
                             "index")
        return len(n), n
    if isinstance(n, bool) or not isinstance(n, numbers.Integral):
        raise TypeError(f"n must be the length of the series (a positive integer) or its "
                        f"pandas index, got {type(n).__name__}")
    if n < 1:
        raise ValueError(f"n must be the length of the series, a positive integer, got {n}")
    return int(n), None


def _position(length: int, index: pd.Index | None, at: Any) -> int:
    """The position that ``at`` names (see the module's documentation), or ValueError."""
    integer = isinstance(at, numbers.Integral) and not isinstance(at, bool)
    if index is None or (integer and not pd.api.types.is_integer_dtype(index.dtype)):
        if not integer:
            raise ValueError(f"at must be a position, an integer from 0 to {length - 1}, got "
                             f"{at!r}")
        if not 0 <= at < length:
            raise ValueError(f"at = {at} is outside the series: positions run from 0 to "
                             f"{length - 1}")
        return int(at)
    try:
        found = index.get_loc(at)
    except (KeyError, TypeError, ValueError):
        raise ValueError(f"at = {at!r} is not a label of the index, which runs from "
                         f"{_label(index, 0)} to {_label(index, len(index) - 1)}") from None
    if not isinstance(found, (int, np.integer)):
        raise ValueError(f"at = {at!r} names several positions of the index; give one label")
    return int(found)


def _label(index: pd.Index | None, position: int) -> str:
    if index is None:
        return str(position)
    label = index[position]
    if isinstance(label, pd.Timestamp):
        return label.strftime("%Y-%m-%d") if label == label.normalize() else str(label)
    return str(label)


def _dummy(kind: str, n: Any, at: Any, values: Any) -> Any:
    length, index = _frame_of(n)
    s = _position(length, index, at)
    out = np.zeros(length)
    j = np.arange(length - s, dtype=np.float64)
    out[s:] = values(j)
    if index is None:
        return out
    return pd.Series(out, index=index, name=f"{kind}_{_label(index, s)}")


def pulse(n: Any, at: Any) -> Any:
    """The pulse dummy: 1 at ``at``, 0 elsewhere.

    Parameters
    ----------
    n : int or pandas Index, Series or DataFrame
        The length of the series, or its index.
    at : int or label
        The time of the event: a position, or a label of the index.

    Returns
    -------
    numpy.ndarray or pandas.Series
        n values; a Series on the index (named ``pulse_<label>``) when an index was given.
    """
    return _dummy("pulse", n, at, lambda j: (j == 0).astype(np.float64))


def step(n: Any, at: Any) -> Any:
    """The step dummy: 0 before ``at``, 1 from ``at`` on (a lasting change of level).

    Parameters and returns as for :func:`pulse` (the Series is named ``step_<label>``).
    """
    return _dummy("step", n, at, lambda j: np.ones_like(j))


def ramp(n: Any, at: Any) -> Any:
    """The ramp dummy: 0 before ``at``, then 1, 2, 3, ... (the running sum of the step: a
    change that grows by the same amount at every step from ``at`` on).

    Parameters and returns as for :func:`pulse` (the Series is named ``ramp_<label>``).
    """
    return _dummy("ramp", n, at, lambda j: j + 1.0)


def temporary_change(n: Any, at: Any, decay: float = TC_DECAY) -> Any:
    """The temporary-change dummy: 0 before ``at``, then decay^j, j = 0, 1, ... (a shift that
    dies away; the default decay 0.7 is that of the outlier tests).

    Parameters and returns as for :func:`pulse` (the Series is named ``tc_<label>``).
    """
    if isinstance(decay, bool) or not isinstance(decay, numbers.Real) or not 0 < decay < 1:
        raise ValueError(f"decay must be a number strictly between 0 and 1, got {decay!r}")
    return _dummy("tc", n, at, lambda j: float(decay) ** j)


_BUILDERS = {"AO": pulse, "LS": step, "TC": temporary_change}


def outlier_exog(table: pd.DataFrame, n: Any,
                 types: Sequence[str] = ("AO", "LS", "TC")) -> pd.DataFrame:
    """The regressors of outliers in a table of ``results.outliers()``: one column per row of
    the given types, a pulse for an ``AO``, a step for an ``LS`` and a decaying change for a
    ``TC``, named ``<type>_<label>`` (``AO_2001-03-01``, ``LS_140``). An ``IO`` is a shock
    the dynamics carry forward, not a change of the series: it has no regressor and may not
    be asked for.

    Parameters
    ----------
    table : pandas.DataFrame
        The outlier table (its ``position`` and ``type`` columns are read).
    n : int or pandas Index, Series or DataFrame
        The length of the series, or its index (which labels the rows of the result).
    types : sequence of str, optional
        The types to turn into regressors (default all three).

    Returns
    -------
    pandas.DataFrame
        n rows (on the index when one was given, else 0 .. n - 1), one column per outlier in
        the order of the table; no columns when there are none.
    """
    chosen = list(types) if not isinstance(types, str) else [types]
    for kind in chosen:
        if kind not in _BUILDERS:
            raise ValueError(f"types may hold AO, LS and TC (an IO has no regressor), got "
                             f"{kind!r}")
    for column in ("position", "type"):
        if not isinstance(table, pd.DataFrame) or column not in table.columns:
            raise ValueError("table must be an outlier table of results.outliers(), with the "
                             "columns position and type")
    length, index = _frame_of(n)
    frame_index = index if index is not None else pd.RangeIndex(length)
    columns: dict[str, Array] = {}
    for position, kind in zip(table["position"], table["type"]):
        if kind not in chosen:
            continue
        if not 0 <= int(position) < length:
            raise ValueError(f"The outlier at position {position} lies outside a series of "
                             f"length {length}")
        values = np.asarray(_BUILDERS[kind](length, int(position)), dtype=np.float64)
        columns[f"{kind}_{_label(index, int(position))}"] = values
    return pd.DataFrame(columns, index=frame_index, dtype=np.float64)
