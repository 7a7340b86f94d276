"""The regressors of a regression with ARIMA errors, y_t = x_t'beta + u_t, as the user gives them.

``check_exog`` turns ``exog`` (an (n, k) array, a 1-D array for k = 1, a list, a pandas
Series or DataFrame) into a float64 array of shape (n, k) and the names of its columns (the
DataFrame's column names, the Series' name, ``x1 .. xk`` otherwise), and refuses what would
make the regression undefined: another number of rows than y, a value that is not a finite
number, duplicate names, and a design that is not of full column rank once differenced.

The rank test is the one the likelihood needs: with w_t = delta(B) y_t the differenced series,
the regression of w_t is on the differenced regressors x~_t = delta(B) x_t and, with the trend
term, on a constant (the mean for d + D = 0; the drift, or the slope of a time trend, whose
difference is a constant, otherwise). A column that differencing turns into zeros (a constant
under d >= 1, a seasonal dummy under D = 1) or that is a linear combination of the others and
of that constant leaves beta unidentified; the message names the columns involved.

``check_future_exog`` does the same for the values of the regressors over the forecast horizon.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

Array = npt.NDArray[np.float64]

# A differenced column counts as zero, or as a combination of the columns before it, when what
# is left of it after the least-squares fit on them is below this fraction of its norm.
COLLINEAR_TOLERANCE = 1e-9


def _row_label(index: pd.Index | None, row: int) -> str:
    """The row as a position, and as a label of the index where that differs."""
    if index is None or (isinstance(index, pd.RangeIndex) and index.start == 0
                         and index.step == 1):
        return f"row {row}"
    return f"row {row} (label {index[row]!r})"


def _column_names(exog: Any, k: int) -> tuple[list[str], bool]:
    """The names of the columns and whether the user named them."""
    if isinstance(exog, pd.DataFrame):
        columns = exog.columns
        if isinstance(columns, pd.RangeIndex) and columns.start == 0 and columns.step == 1:
            return [f"x{j + 1}" for j in range(k)], False
        return [str(c) for c in columns], True
    if isinstance(exog, pd.Series) and exog.name is not None:
        return [str(exog.name)], True
    return [f"x{j + 1}" for j in range(k)], False


def named(exog: Any) -> bool:
    """Whether the user named the columns of ``exog`` (a DataFrame with column labels, a named
    Series); the future regressors of such a fit are matched by name."""
    if isinstance(exog, (pd.Series, pd.DataFrame)):
        return _column_names(exog, exog.shape[1] if exog.ndim == 2 else 1)[1]
    return False


def _numeric_column(values: Any, name: str, what: str) -> Array:
    """One column as float64, or ValueError naming it and its first value that is no number."""
    column = np.asarray(values)
    if column.dtype.kind in "biuf":
        return column.astype(np.float64)
    if column.dtype.kind == "O":
        out = np.empty(len(column))
        for row, value in enumerate(column):
            try:
                if isinstance(value, (str, bytes)):
                    raise TypeError
                out[row] = float(value)
            except (TypeError, ValueError):
                raise ValueError(f"{what} column {name!r} is not numeric: {_row_label(None, row)}"
                                 f" holds {value!r}") from None
        return out
    raise ValueError(f"{what} column {name!r} is not numeric (its values are of type "
                     f"{column.dtype}); regressors must be numbers (bool counts as 0/1)")


def _as_matrix(exog: Any, what: str) -> tuple[Array, list[str], bool]:
    """``exog`` as a 2-D float64 array with the names of its columns."""
    if isinstance(exog, (str, bytes)) or np.ndim(exog) == 0:
        raise ValueError(f"{what} must be an (n, k) array, a 1-D array (k = 1) or a pandas "
                         f"Series or DataFrame of regressors, got {type(exog).__name__}")
    if isinstance(exog, pd.DataFrame):
        names, named = _column_names(exog, exog.shape[1])
        columns = [_numeric_column(exog.iloc[:, j].to_numpy(), names[j], what)
                   for j in range(exog.shape[1])]
        matrix = np.column_stack(columns) if columns else np.empty((len(exog), 0))
        return matrix, names, named
    names, named = _column_names(exog, 1)
    raw = np.asarray(exog)
    if raw.ndim == 1:
        raw = raw[:, None]
    if raw.ndim != 2:
        raise ValueError(f"{what} must be 2-D of shape (n, k) (or 1-D for one regressor), got "
                         f"an array of shape {raw.shape}")
    if not named:
        names = [f"x{j + 1}" for j in range(raw.shape[1])]
    columns = [_numeric_column(raw[:, j], names[j], what) for j in range(raw.shape[1])]
    matrix = np.column_stack(columns) if columns else np.empty((raw.shape[0], 0))
    return matrix, names, named


def _check_finite(matrix: Array, names: Sequence[str], index: pd.Index | None,
                  what: str) -> None:
    bad = ~np.isfinite(matrix)
    if bad.any():
        row, column = (int(v) for v in np.argwhere(bad)[0])
        count = int(bad[:, column].sum())
        raise ValueError(f"{what} column {names[column]!r} holds {float(matrix[row, column])!r} at "
                         f"{_row_label(index, row)}" + (f" ({count} values in all)"
                                                         if count > 1 else "")
                         + ": regressors must be finite numbers (a gap in a regressor is "
                         "not filled)")


def difference(matrix: Array, delta: Array) -> Array:
    """delta(B) x_t for t = len(delta) .. n - 1, delta = (delta_1, delta_2, ...) the
    coefficients of the differencing polynomial beyond its leading 1."""
    lag = len(delta)
    out = matrix[lag:].copy()
    for k in range(1, lag + 1):
        out += delta[k - 1] * matrix[lag - k:len(matrix) - k]
    return out


def check_exog(exog: Any, n: int, y_index: pd.Index | None, delta: Array, trend: str,
               reserved: Sequence[str]) -> tuple[Array, list[str]]:
    """The regressors as an (n, k) float64 array and their names, or ValueError naming the
    column and row at fault (see the module's documentation).

    ``delta`` are the differencing coefficients of the model, ``trend`` its trend code and
    ``reserved`` the names of its ARIMA parameters, which a regressor may not take."""
    if isinstance(exog, (pd.Series, pd.DataFrame)) and y_index is not None \
            and not exog.index.equals(y_index):
        raise ValueError(f"exog is indexed differently from y (exog runs from "
                         f"{exog.index[0] if len(exog) else 'nothing'} over {len(exog)} rows, "
                         f"y from {y_index[0] if len(y_index) else 'nothing'} over "
                         f"{len(y_index)}): align them, e.g. exog.reindex(y.index), or pass "
                         f"arrays")
    matrix, names, _ = _as_matrix(exog, "exog")
    index = exog.index if isinstance(exog, (pd.Series, pd.DataFrame)) else y_index
    if matrix.shape[0] != n:
        raise ValueError(f"exog has {matrix.shape[0]} rows but y has {n} values: give one row "
                         f"of regressors per value of the series")
    k = matrix.shape[1]
    if k == 0:
        return matrix, []
    seen: set[str] = set()
    for name in names:
        if name in seen:
            raise ValueError(f"exog has two columns named {name!r}: the names of the "
                             f"regressors name their coefficients and must differ")
        seen.add(name)
        if name in reserved:
            raise ValueError(f"exog column {name!r} has the name of a parameter of the ARIMA "
                             f"part ({', '.join(reserved)}); rename it")
    _check_finite(matrix, names, index, "exog")
    _check_rank(matrix, names, delta, trend)
    return matrix, names


def _check_rank(matrix: Array, names: Sequence[str], delta: Array, trend: str) -> None:
    """ValueError unless the differenced regressors, with the constant of the trend term, have
    full column rank."""
    # Each column in units of its largest value: the tests are relative, and the norms of a
    # column of 1e200 or 1e-200 would overflow or underflow in its own units.
    largest = np.max(np.abs(matrix), axis=0) if matrix.shape[0] else np.ones(matrix.shape[1])
    matrix = matrix / np.where((largest > 0) & np.isfinite(largest), largest, 1.0)
    differenced = difference(matrix, delta)
    integrated = len(delta) > 0
    rows, k = differenced.shape
    constant = trend in ("c", "t")
    if rows <= k + int(constant):
        raise ValueError(f"exog has {k} columns but the " + ("differenced " if integrated
                                                              else "")
                         + f"series has only {rows} values: too few to estimate "
                         f"{k + int(constant)} regression coefficients")
    # One QR of the design with its columns scaled to unit length settles the common case, a
    # design of full rank; the column-by-column search below names the culprits otherwise.
    full = np.column_stack([np.ones(rows), differenced]) if constant else differenced
    norms = np.linalg.norm(full, axis=0)
    if np.all(norms > 0):
        r = np.linalg.qr(full / norms, mode="r")
        if np.min(np.abs(np.diag(r))) > 1e3 * COLLINEAR_TOLERANCE:
            return
    term = ("the mean (trend 'c')" if not integrated else
            "the drift (trend 'c')" if trend == "c" else "the time trend (trend 't')")
    basis: list[Array] = []
    basis_names: list[str] = []
    if constant:
        basis.append(np.ones(rows))
        basis_names.append(term)
    for j in range(k):
        column = differenced[:, j]
        size = float(np.linalg.norm(column))
        if size <= COLLINEAR_TOLERANCE * max(float(np.linalg.norm(matrix[:, j])), 1e-300):
            if integrated:
                raise ValueError(f"exog column {names[j]!r} becomes zero when differenced with "
                                 f"the series (it is constant, or periodic with the seasonal "
                                 f"difference): its coefficient is not identified; drop it")
            raise ValueError(f"exog column {names[j]!r} is zero throughout: its coefficient is "
                             f"not identified; drop it")
        if basis:
            design = np.column_stack(basis)
            coef, *_ = np.linalg.lstsq(design, column, rcond=None)
            left = float(np.linalg.norm(column - design @ coef))
            if left <= COLLINEAR_TOLERANCE * size:
                scale = np.linalg.norm(design, axis=0) * np.abs(coef)
                involved = [basis_names[i] for i in np.flatnonzero(scale > 1e-6 * size)]
                if involved == [term]:
                    what = ("constant" if not integrated else
                            "a constant once differenced (a linear trend)" if trend in ("c", "t")
                            else "constant once differenced")
                    raise ValueError(f"exog column {names[j]!r} is {what}, which is "
                                     f"collinear with {term}: drop the column or use "
                                     f"trend='n'")
                others = ", ".join(repr(v) if v in names else v for v in involved)
                raise ValueError(f"exog column {names[j]!r} is collinear with {others}"
                                 + (" after differencing" if integrated else "")
                                 + ": the regressors must be linearly independent; drop one")
        basis.append(column)
        basis_names.append(names[j])


def check_future_exog(exog: Any, steps: int, names: Sequence[str], named: bool) -> Array:
    """The future regressors of a forecast ``steps`` ahead as a (steps, k) float64 array, the
    columns of a DataFrame matched by name when the model's regressors were named; ValueError
    saying what is missing or of the wrong shape."""
    k = len(names)
    if k == 0:
        if exog is None:
            return np.empty((steps, 0))
        raise ValueError("exog was given but the model has no regressors: forecast without it")
    listing = ", ".join(names)
    if exog is None:
        raise ValueError(f"The model has {k} regressor{'s' if k > 1 else ''} ({listing}): a "
                         f"forecast {steps} steps ahead needs the future exog: an array of "
                         f"shape ({steps}, {k}) of their values over the horizon, e.g. "
                         f"forecast({steps}, exog=future)")
    if isinstance(exog, pd.DataFrame) and named and not (
            isinstance(exog.columns, pd.RangeIndex) and exog.columns.start == 0):
        given = [str(c) for c in exog.columns]
        missing = [name for name in names if name not in given]
        extra = [name for name in given if name not in names]
        if missing or extra:
            raise ValueError("the future exog's columns do not match the regressors of the fit"
                             + (f": missing {', '.join(map(repr, missing))}" if missing else "")
                             + (f"; not in the model {', '.join(map(repr, extra))}"
                                if extra else "") + f" (the model has {listing})")
        exog = exog[[exog.columns[given.index(name)] for name in names]]
    if isinstance(exog, pd.Series) and named and exog.name is not None \
            and str(exog.name) not in names:
        raise ValueError(f"the future exog is named {exog.name!r}, which is not a regressor of "
                         f"the fit (the model has {listing})")
    matrix, _, _ = _as_matrix(exog, "future exog")
    if matrix.shape != (steps, k):
        parts = []
        if matrix.shape[0] != steps:
            parts.append(f"{matrix.shape[0]} rows where a forecast {steps} steps ahead needs "
                         f"{steps}")
        if matrix.shape[1] != k:
            parts.append(f"{matrix.shape[1]} columns where the model has {k} regressors "
                         f"({listing})")
        raise ValueError(f"the future exog has the wrong shape {matrix.shape}: "
                         + " and ".join(parts) + f"; give an array of shape ({steps}, {k})")
    _check_finite(matrix, list(names), exog.index if isinstance(exog, (pd.Series, pd.DataFrame))
                  else None, "future exog")
    return matrix
