"""The command line: fit an ARMA model to a series in a file, or simulate one.

    python -m vornake fit FILE -p P -q Q [--method NAME] [--column NAME_OR_INDEX] [--json]
                          [--decimal ,] [--thousands SEP]
    python -m vornake select FILE --max-p 3 --max-q 3 [--method NAME] [--criterion bic]
                             [--d auto] [--seasonal S] [--json]
    python -m vornake simulate --phi ... --theta ... --mu MU -n N --seed S [--burn-in B] [-o FILE]

Every mistake a user can make (a missing or unreadable file, a value that is not a number or
is written with a decimal comma or thousands separators the options do not announce, an empty
column, a series too short for the orders, an order that is not a non-negative integer,
coefficients outside the stationary or invertible region) ends the program with one line on
standard error and exit status 2. A fit that ran but is unusable (its log-likelihood not
finite, its scale zero) ends it with one line on standard error and exit status 1, never with
a table of NaN and infinities.
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import math
import os
import re
import sys
import warnings
from collections.abc import Sequence
from typing import Any, NoReturn, TextIO

import numpy as np
import numpy.typing as npt

import _vornake

from . import _checks
from ._constants import ESTIMATORS, __version__
from .arima import arima_results
from .inference import arma_results

# Exit status for every error the user can correct (argparse uses the same for bad options).
USAGE_ERROR = 2
# Exit status for a fit that ran but is unusable (and for running out of memory).
FAILED = 1
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
DEFAULT_METHOD = "bip_mm"
# The texts of a cell that mark a value that was not observed (compared without case), besides
# an empty cell.
MISSING_TEXTS = frozenset({"na", "n/a", "nan", "-nan", "null", "none", "#n/a", "<na>"})

FIT_EXAMPLES = """\
The file holds the series one value per line, or as a column of a CSV file (comma, semicolon
or tab separated). A first line that is not all numbers is a header naming the columns. Blank
lines and lines starting with '#' are skipped. FILE '-' reads standard input. An empty cell or
NA, N/A, NaN, null, None (any case) is a value that was not observed: the estimators fit the
series with its gaps (--refuse-missing stops at it instead).

examples:
  # ARMA(1, 1) by the MM estimator from a one-column file; print the results table
  {prog} series.txt -p 1 -q 1 --method mm

  # the column named 'temperature' of a CSV file, as JSON
  {prog} sensor.csv -p 2 -q 1 --column temperature --json

  # the third column (numbered from 0) of a file without header, from standard input
  cat log.tsv | {prog} - -p 1 -q 0 --column 2

  # a spreadsheet's export with decimal commas (579,96), separated by semicolons
  {prog} pegel.csv -p 2 -q 0 --column Pegel --decimal ,

  # log deaths regressed on the law's step dummy, with seasonal ARMA errors, by MLE
  {prog} seatbelts.csv -p 1 -q 1 --seasonal 1,0,0,12 --column logdrivers \
      --exog-columns law --method mle
"""

SIMULATE_EXAMPLES = """\
The series follows y_t - mu = sum_k phi_k (y_{{t-k}} - mu) + e_t + sum_k theta_k e_{{t-k}}
with standard normal innovations e_t. Values are written one per line with full precision, so
'{top} fit' reads back exactly the numbers that were drawn.

examples:
  # 500 values of an ARMA(1, 1) around 20, the same every time (seed 42)
  {prog} --phi 0.7 --theta 0.3 --mu 20 -n 500 --seed 42 -o series.txt

  # an AR(2) series; coefficients may also be given separated by commas
  {prog} --phi 0.5,-0.2 -n 200 --seed 7

  # a fresh series on every call (seed 0), straight into a fit
  {prog} --phi 0.7 --theta 0.3 -n 300 | {top} fit - -p 1 -q 1
"""


class UserError(Exception):
    """A mistake in the input that the user can correct; reported in one line."""


class UnusableFit(Exception):
    """A fit whose numbers mean nothing (its log-likelihood is not finite, its scale zero);
    reported in one line, with exit status 1."""


class _Parser(argparse.ArgumentParser):
    """argparse with its error report shortened to one line, and negative numbers in every
    form taken as values: '-1e-3' and '-0.4,0.1' too, which argparse would take for unknown
    options (it recognises only '-1' and '-0.4')."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._negative_number_matcher = re.compile(
            r"^-(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?(,[-+.\deE,]*)?$")

    def error(self, message: str) -> NoReturn:
        self.exit(USAGE_ERROR, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


# ---------------------------------------------------------------- argument types


def _integer(text: str, low: int, high: int, what: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}") from None
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}")
    return value


def non_negative_int(text: str) -> int:
    return _integer(text, 0, INT32_MAX, "a non-negative integer")


def seed(text: str) -> int:
    return _integer(text, INT32_MIN, INT32_MAX, f"an integer from {INT32_MIN} to {INT32_MAX}")


def thousands_separator(text: str) -> str:
    if text in ("space", " "):
        return " "
    if text in (",", ".", "'"):
        return text
    raise argparse.ArgumentTypeError(f"expected one of , . ' space, got {text!r}")


def finite_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a finite number, got {text!r}")
    return value


def coefficients(texts: Sequence[str]) -> list[float]:
    """Numbers given as separate words, separated by commas, or both ('0.5,-0.2' or '0.5 -0.2')."""
    return [finite_float(part) for text in texts for part in text.split(",") if part.strip()]


# ---------------------------------------------------------------- reading a series

# How numbers are written: the decimal mark and the separator between thousands (None: none).
# The readings a number may be meant in, tried on a value that the chosen reading refuses, so
# that the error can name the options that read it.
Reading = tuple[str, str | None]
DEFAULT_READING: Reading = (".", None)
READINGS: tuple[Reading, ...] = ((".", None), (",", None), (".", ","), (",", "."), (".", " "),
                                 (",", " "), (".", "'"), (",", "'"))
THOUSANDS_NAMES = {",": ",", ".": ".", " ": "space", "'": "'"}


def _option_text(reading: Reading) -> str:
    """The options that select a reading, e.g. '--decimal , --thousands .'."""
    decimal, thousands = reading
    words = []
    if decimal != ".":
        words.append(f"--decimal {decimal}")
    if thousands is not None:
        words.append(f"--thousands {THOUSANDS_NAMES[thousands]}")
    return " ".join(words) if words else "--decimal . (the default)"


def parse_number(text: str, reading: Reading) -> float | None:
    """The number `text` in the given reading, or None when it is not one: with a separator
    between thousands, the digits before the decimal mark must be grouped by threes; with a
    decimal comma, a point is no part of a number."""
    decimal, thousands = reading
    if thousands is not None and thousands in text:
        mark = re.escape(decimal)
        group = re.escape(thousands)
        if not re.fullmatch(rf"[+-]?\d{{1,3}}({group}\d{{3}})+({mark}\d*)?([eE][+-]?\d+)?", text):
            return None
        text = text.replace(thousands, "")
    if decimal == ",":
        if "." in text:
            return None
        text = text.replace(",", ".")
    elif "," in text:
        return None
    try:
        return float(text)
    except ValueError:
        return None


def _readings_of(text: str, exclude: Reading | None = None) -> list[Reading]:
    """The readings in which `text` is a number, `exclude` left out, and those with a
    separator between thousands only when `text` has it."""
    return [reading for reading in READINGS
            if reading != exclude and (reading[1] is None or reading[1] in text)
            and parse_number(text, reading) is not None]


def _is_number(text: str) -> bool:
    """Whether `text` is a number in some reading (or NaN, infinity)."""
    return any(parse_number(text, reading) is not None for reading in READINGS)


def _fix(readings: Sequence[Reading]) -> str:
    """How to read a value that the readings read: 'read the file with --decimal ,' or, for
    a value such as '12,404', each option with what it means."""
    meanings = {(",", None): "a decimal comma", (".", ","): "a comma between thousands",
                (".", None): "a decimal point"}
    if len(readings) == 1:
        return f"read the file with {_option_text(readings[0])}"
    options = [f"{_option_text(r)} if it is {meanings[r]}" if r in meanings
               else _option_text(r) for r in readings]
    return "read the file with " + ", or with ".join(options)


def _is_missing(text: str) -> bool:
    """Whether a cell marks a value that was not observed (see MISSING_TEXTS)."""
    return not text or text.lower() in MISSING_TEXTS


def _is_header(first: list[str], second: list[str] | None) -> bool:
    """Whether the first row names the columns: it has a word where the next row has a number
    (a column of dates or labels has words in both and decides nothing) or a missing value;
    a lone row is a header when it has any word. A number in any way of writing one
    ('12,5', '1.234,5') is no word, and neither are NA, NaN and the like."""
    def word(text: str) -> bool:
        return not _is_missing(text) and not _is_number(text)

    if second is None:
        return any(word(field) for field in first)
    return any(word(a) and not word(b) for a, b in zip(first, second))


def _read_text(path: str) -> str:
    try:
        if path == "-":
            return sys.stdin.read()
        # utf-8-sig: spreadsheet programs often start a CSV file with a byte-order mark.
        with open(path, encoding="utf-8-sig", newline="") as file:
            return file.read()
    except FileNotFoundError:
        raise UserError(f"cannot read {path}: no such file") from None
    except IsADirectoryError:
        raise UserError(f"cannot read {path}: it is a directory") from None
    except UnicodeDecodeError:
        name = "standard input" if path == "-" else path
        raise UserError(f"cannot read {name}: it is not UTF-8 text") from None
    except OSError as error:
        raise UserError(f"cannot read {path}: {error.strerror or error}") from None


class _one_column(csv.excel):
    """A file of one column: no character of a number separates fields."""

    delimiter = "\x1f"


def _dialect(text: str, reading: Reading) -> type[csv.Dialect] | csv.Dialect:
    """The CSV dialect of the file. Semicolons and tabs come first: a file separated by them
    may have commas inside its numbers. A comma that the reading gives to the numbers
    separates fields only between quoted values; otherwise, commas separate fields where the
    file has no other separator (in one column, or with lines of different lengths)."""
    sample = text[:65536]
    commas_in_numbers = "," in reading
    for delimiters in (";\t", ","):
        if delimiters == "," and commas_in_numbers and '"' not in sample:
            break
        try:
            return csv.Sniffer().sniff(sample, delimiters=delimiters)
        except csv.Error:  # no such delimiter
            continue
    return _one_column if commas_in_numbers else csv.excel


def _check_commas_in_numbers(name: str, header: list[str] | None,
                             rows: list[tuple[int, list[str]]]) -> None:
    """Raises UserError when the lines of a file split at commas are, put back together,
    numbers with commas inside them ('579,96', '12,404', '1,234,567'), and the file has no
    header naming several columns: a column of such numbers read as several columns would
    give their integer parts. The error names the options that read them, and --decimal . for
    a file whose commas do separate columns of integers."""
    if header is not None and len(header) != 1:
        return
    if not any(len(fields) > 1 for _, fields in rows):
        return
    joined = [(line, ",".join(fields)) for line, fields in rows]
    if not all(_is_number(text) or _is_missing(text) for _, text in joined):
        return
    line, text = next((line, text) for line, text in joined if "," in text)
    others = [(other, t) for other, t in joined if other != line and not _is_missing(t)]
    advice = _advice(text, DEFAULT_READING, others)
    if header is None and len({len(fields) for _, fields in rows}) == 1:
        advice += "; if the commas do separate columns, say so with --decimal ."
    raise UserError(f"{name}, line {line}: {text!r} has a comma inside the number, which was "
                    f"read as a separator of columns{advice}")


def read_series(path: str, column: str | None = None, decimal: str | None = None,
                thousands: str | None = None,
                refuse_missing: bool = False) -> npt.NDArray[np.float64]:
    """The series in column `column` (a header name or an index from 0) of the CSV or text file
    at `path` ('-' for standard input); the only column when `column` is None. Its numbers have
    the decimal mark `decimal` and the separator `thousands` between thousands (None: none).
    When neither is given, numbers are written with a decimal point, and a column of numbers
    with commas inside them is refused rather than read as several columns.

    An empty cell, or one holding NA, N/A, NaN, null, None, #N/A or <NA> (in any case), is a
    value that was not observed: NaN in the series, unless `refuse_missing` is set. (A line
    that is blank as a whole is skipped, as are lines starting with '#'.)

    Raises UserError, naming the line, for a value that is not a finite number (saying
    which decimal mark or separator would read it, when one would), for a missing value
    when `refuse_missing` is set, and for a file or column without values."""
    name = "standard input" if path == "-" else path
    reading: Reading = (decimal or ".", thousands)
    detect = decimal is None and thousands is None
    text = _read_text(path)
    dialect = _dialect(text, reading)
    reader = csv.reader(io.StringIO(text), dialect)
    rows: list[tuple[int, list[str]]] = []
    try:
        for row in reader:
            fields = [field.strip() for field in row]
            if not any(fields) or fields[0].startswith("#"):
                continue
            rows.append((reader.line_num, fields))
    except csv.Error as error:
        raise UserError(f"{name}, line {reader.line_num}: {error}") from None
    if not rows:
        raise UserError(f"{name} holds no values")

    rows_start, first = rows[0]
    header = first if _is_header(first, rows[1][1] if len(rows) > 1 else None) else None
    if header is not None:
        rows = rows[1:]
    if detect and dialect is not _one_column and dialect.delimiter == ",":
        _check_commas_in_numbers(name, header, rows)
    width = len(first)
    index = _column_index(name, column, header, width)
    label = repr(header[index]) if header is not None else str(index)

    values = []
    read: list[tuple[int, str]] = []  # (line, field) of the values read
    for line, fields in rows:
        # A row of another width is a broken line, or a decimal comma read as a delimiter.
        if len(fields) != width:
            raise UserError(f"{name}, line {line}: {_fields(len(fields))} where line "
                            f"{rows_start} has {width}")
        field = fields[index]
        if _is_missing(field):
            if refuse_missing:
                what = f"missing value {field!r}" if field else "no value"
                raise UserError(f"{name}, line {line}: {what} in column {label} "
                                f"(--refuse-missing); remove or fill missing values")
            values.append(math.nan)
            continue
        value = parse_number(field, reading)
        if value is None:
            raise UserError(f"{name}, line {line}: {field!r} in column {label} is not a "
                            f"number{_advice(field, reading, read)}")
        if not math.isfinite(value):
            raise UserError(f"{name}, line {line}: {field!r} in column {label} is not a finite "
                            f"number")
        values.append(value)
        read.append((line, field))
    if not values:
        raise UserError(f"column {label} of {name} holds no values" if width > 1 or header
                        else f"{name} holds no values")
    return np.array(values, dtype=np.float64)


def _advice(field: str, reading: Reading, values: list[tuple[int, str]]) -> str:
    """What to do about a value that is no number in the reading: name the readings that read
    it and every other value of the column, or, when none does, a value written otherwise."""
    others = _readings_of(field, exclude=reading)
    if not others:
        return ""
    fitting = [r for r in others if all(parse_number(f, r) is not None for _, f in values)]
    if fitting:
        return f": {_fix(fitting)}"
    line, unlike = next((line, f) for line, f in values
                        if not all(parse_number(f, r) is not None for r in others))
    return (f"; it is written unlike {unlike!r} on line {line}: write every value the same "
            f"way")


def _fields(count: int) -> str:
    return "1 field" if count == 1 else f"{count} fields"


def _column_index(name: str, column: str | None, header: list[str] | None, width: int) -> int:
    columns = f"{width} columns" + (f" ({', '.join(header)})" if header else f" (0 to {width - 1})")
    if column is None:
        if width == 1:
            return 0
        raise UserError(f"{name} has {columns}: choose one with --column NAME_OR_INDEX")
    if header is not None and column in header:
        return header.index(column)
    try:
        index = int(column)
    except ValueError:
        if header is None:
            raise UserError(f"{name} has no header line naming its columns: give --column as "
                            f"an index from 0 to {width - 1}") from None
        raise UserError(f"{name} has no column named {column!r}; it has {columns}") from None
    if not 0 <= index < width:
        raise UserError(f"{name} has no column {index}; it has {columns}")
    return index


# ---------------------------------------------------------------- output


def _number(x: float) -> float | None:
    """A float for JSON: NaN and infinities, which JSON cannot hold, become null."""
    return x if math.isfinite(x) else None


def _params(params: _vornake.arma_params) -> dict[str, object]:
    return {"phi": [_number(x) for x in params.phi.tolist()],
            "theta": [_number(x) for x in params.theta.tolist()],
            "mu": _number(params.mu)}


def _result(result: _vornake.estimation_result) -> dict[str, object]:
    return {"method": result.method.name, "convergence": result.convergence,
            "final_cost": _number(result.final_cost)}


def _statistics(results: arma_results) -> dict[str, object]:
    p, q = results.model.p, results.model.q
    bse = [_number(x) for x in results.bse.tolist()]
    return {"sigma2": _number(results.sigma2), "llf": _number(results.llf),
            "aic": _number(results.aic), "bic": _number(results.bic),
            "bse": {"phi": bse[:p], "theta": bse[p:p + q], "mu": bse[p + q]}}


def fit_to_json(fit: _vornake.arma_fit, estimator: str) -> dict[str, object]:
    """The fit as a JSON-ready dictionary: the estimator function called, the model's orders
    and length, the estimates and the solver's outcome, the statistics of the fit (sigma2,
    llf, aic, bic and the standard errors bse), the outliers found (position, type, size and
    t statistic of each, as ``outliers()`` gives them), and the initial values with their own
    outcome (null for a fit without a start)."""
    model = fit.model
    out: dict[str, object] = {"estimator": estimator, "p": model.p, "q": model.q, "n": model.n}
    if model.missing:
        out["missing"] = model.missing
    out.update(_params(fit.params))
    out.update(_result(fit.result))
    results = _quiet_results(fit, estimator)
    out.update(_statistics(results))
    out["outliers"] = [
        {"position": int(row.position), "type": row.type, "size": _number(row.size),
         "tstat": _number(row.tstat)}
        for row in results.outliers().itertuples(index=False)]
    initial: dict[str, object] | None = None
    if fit.initial_params is not None:
        initial = _params(fit.initial_params)
        if fit.initial_result is not None:
            initial.update(_result(fit.initial_result))
    out["initial"] = initial
    return out


def _quiet_results(fit: _vornake.arma_fit, estimator: str | None = None) -> arma_results:
    """The results of the fit without the warning about NaN standard errors: the summary
    says so itself, and JSON holds them as null."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return arma_results(fit, estimator)


# ---------------------------------------------------------------- commands


def seasonal_order(text: str) -> tuple[int, int, int, int]:
    """P,D,Q,s for --seasonal: four non-negative integers, s >= 2."""
    parts = [part.strip() for part in text.split(",")]
    if len(parts) != 4:
        raise argparse.ArgumentTypeError(
            f"expected P,D,Q,s (four integers separated by commas, e.g. 0,1,1,12), got {text!r}")
    P, D, Q = (non_negative_int(part) for part in parts[:3])
    s = _integer(parts[3], 2, INT32_MAX, "a period s >= 2")
    return (P, D, Q, s)


def finite_boxcox(text: str) -> float:
    return finite_float(text)


def fixed_values(text: str) -> dict[str, float]:
    """'phi_2=0,mu=2.4' as {'phi_2': 0.0, 'mu': 2.4}."""
    out: dict[str, float] = {}
    for part in text.split(","):
        if not part.strip():
            continue
        name, sep, value = part.partition("=")
        if not sep or not name.strip():
            raise argparse.ArgumentTypeError(
                f"expected NAME=VALUE pairs separated by commas (e.g. phi_2=0,mu=2.4), got "
                f"{part.strip()!r}")
        out[name.strip()] = finite_float(value.strip())
    if not out:
        raise argparse.ArgumentTypeError("expected at least one NAME=VALUE pair")
    return out


def _modelling(args: argparse.Namespace) -> bool:
    """Whether the options ask for more than the ARMA(p, q) model with a mean. A seasonal part
    of zero orders asks for nothing, and neither does a constant trend without differences:
    that is the mean. Those fits take the ARMA path, with its output and its verdicts."""
    seasonal = args.seasonal is not None and any(args.seasonal[:3])
    differenced = args.d > 0 or (seasonal and args.seasonal[1] > 0)
    trend = args.trend is not None and not (args.trend == "c" and not differenced)
    return (differenced or seasonal or trend or args.boxcox is not None
            or args.fixed is not None or args.exog is not None
            or args.exog_columns is not None)


def exog_columns(text: str) -> list[str]:
    """'law,price' as ['law', 'price']."""
    names = [part.strip() for part in text.split(",")]
    if not names or any(not name for name in names):
        raise argparse.ArgumentTypeError(f"expected column names or indices separated by "
                                         f"commas (e.g. law,price or 1,2), got {text!r}")
    return names


def _file_layout(path: str, decimal: str | None,
                 thousands: str | None) -> tuple[list[str] | None, int]:
    """The header of the CSV file at `path` (None when it has none) and its number of
    columns."""
    text = _read_text(path)
    reader = csv.reader(io.StringIO(text), _dialect(text, (decimal or ".", thousands)))
    rows: list[list[str]] = []
    try:
        for row in reader:
            fields = [field.strip() for field in row]
            if any(fields) and not fields[0].startswith("#"):
                rows.append(fields)
            if len(rows) == 2:
                break
    except csv.Error as error:
        raise UserError(f"{path}, line {reader.line_num}: {error}") from None
    if not rows:
        raise UserError(f"{path} holds no values")
    header = rows[0] if _is_header(rows[0], rows[1] if len(rows) > 1 else None) else None
    return header, len(rows[0])


def read_exog(args: argparse.Namespace, n: int) -> Any:
    """The regressors of --exog FILE and --exog-columns as a DataFrame of n rows, its columns
    named by the file's header (x1 .. xk without one). Without --exog the columns come from
    the series' file; without --exog-columns they are every column of the file but the
    series' own. A missing value in a regressor is refused with its line."""
    import pandas as pd  # type: ignore[import-untyped, unused-ignore]

    path = args.exog if args.exog is not None else args.file
    if path == "-":
        raise UserError("the regressors cannot be read from standard input: give them in a "
                        "file (--exog FILE)")
    header, width = _file_layout(path, args.decimal, args.thousands)
    labels = header if header is not None else [str(j) for j in range(width)]
    if args.exog_columns is not None:
        chosen = list(args.exog_columns)
    else:
        chosen = labels
        if path == args.file:
            chosen = [label for j, label in enumerate(labels)
                      if args.column is None or args.column not in (label, str(j))]
        if not chosen:
            raise UserError(f"{path} has no columns of regressors besides the series: name "
                            f"them with --exog-columns")
    columns: dict[str, npt.NDArray[np.float64]] = {}
    for position, column in enumerate(chosen):
        try:
            values = read_series(path, column, args.decimal, args.thousands,
                                 refuse_missing=True)
        except UserError as error:
            raise UserError(str(error).replace("(--refuse-missing)",
                                               "(a regressor needs every value)")) from None
        if header is None:
            name = f"x{position + 1}"
        else:
            name = column if column in header else header[int(column)]
        if name in columns:
            raise UserError(f"the regressor {name!r} is named twice")
        if len(values) != n:
            raise UserError(f"the regressor {name!r} in {path} has {len(values)} values but the "
                            f"series has {n}: give one row of regressors per value of the "
                            f"series")
        columns[name] = values
    return pd.DataFrame(columns)


def arima_to_json(results: arima_results, estimator: str) -> dict[str, object]:
    """An ARIMA fit as a JSON-ready dictionary: the estimator, the orders, the trend, the
    Box-Cox lambda, the length of the series, the estimates and standard errors by name, the
    solver's outcome and the statistics of the differenced series."""
    raw = results.arima
    return {
        "estimator": estimator, "order": list(results.order),
        "seasonal_order": list(results.seasonal_order), "trend": results.trend,
        "boxcox": results.boxcox, "n": len(raw.y), "fixed": dict(results.fixed),
        "exog": list(results.exog_names),
        "params": {name: _number(x) for name, x in
                   zip(results.param_names, results.params.tolist())},
        "bse": {name: _number(x) for name, x in
                zip(results.param_names, results.bse.tolist())},
        **_result(raw.result),
        "nobs": results.nobs, "sigma2": _number(results.sigma2), "llf": _number(results.llf),
        "aic": _number(results.aic), "bic": _number(results.bic),
    }


def run_arima(args: argparse.Namespace, y: npt.NDArray[np.float64], out: TextIO) -> None:
    from .arima import fit_arima

    exog = read_exog(args, len(y)) if args.exog is not None or args.exog_columns is not None \
        else None
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            results = fit_arima(y, args.p, args.q, args.method, d=args.d, seasonal=args.seasonal,
                                trend=args.trend, boxcox=args.boxcox, fixed=args.fixed,
                                exog=exog)
    except ValueError as error:
        raise UserError(str(error)) from None
    problem = verdict(results)
    if problem is not None:
        raise UnusableFit(f"the {args.method} fit of {_model_label(args)} is unusable: "
                          f"{problem}")
    # The verdict says what the RuntimeWarnings would; the other warnings (too many
    # parameters, a near unit root) are one line each.
    for warning in caught:
        if not issubclass(warning.category, RuntimeWarning):
            print(f"{args.parser.prog}: warning: {' '.join(str(warning.message).split())}",
                  file=sys.stderr)
    if args.json:
        if isinstance(results, arima_results):
            json.dump(arima_to_json(results, args.method), out, indent=2, allow_nan=False)
        else:
            json.dump(fit_to_json(results.raw, args.method), out, indent=2, allow_nan=False)
        out.write("\n")
    else:
        out.write(results.summary().as_text() + "\n")


def verdict(results: arma_results) -> str | None:
    """Why a fit cannot be reported as a table of estimates with standard errors, or None: it
    is unusable (its log-likelihood is not finite, its scale zero), or its standard errors
    are NaN (at or beyond the boundary of the stationary and invertible region, collinear
    regressors, cancelling AR and MA roots)."""
    stats = results._stats
    if stats.boundary:
        # The cause first: an explosive AR part also leaves no scale or likelihood.
        return f"its standard errors are NaN: {stats.irregularity}"
    problem = _checks.unusable(results)
    if problem is None and not stats.regular:
        problem = f"its standard errors are NaN: {stats.irregularity}"
    return problem


def _model_label(args: argparse.Namespace) -> str:
    """ARIMA(p, d, q), with (P, D, Q)_s where a seasonal part is given."""
    label = f"ARIMA({args.p}, {args.d}, {args.q})"
    if args.seasonal is not None:
        seasonal_p, seasonal_d, seasonal_q, period = args.seasonal
        label += f"({seasonal_p}, {seasonal_d}, {seasonal_q})_{period}"
    return label


def run_fit(args: argparse.Namespace, out: TextIO) -> None:
    y = read_series(args.file, args.column, args.decimal, args.thousands,
                    args.refuse_missing)
    if _modelling(args):
        run_arima(args, y, out)
        return
    crowded = _checks.too_many_parameters(y, args.p, args.q)
    estimator = getattr(_vornake, args.method)
    try:
        fit = estimator(_vornake.arma_model(y, args.p, args.q))
    except ValueError as error:
        raise UserError(str(error)) from None
    results = _quiet_results(fit, args.method)
    problem = verdict(results)
    if problem is not None:
        raise UnusableFit(f"the {args.method} fit of ARMA({args.p}, {args.q}) is unusable: "
                          f"{problem}")
    if crowded is not None:
        print(f"{args.parser.prog}: warning: {crowded}", file=sys.stderr)
    if args.json:
        json.dump(fit_to_json(fit, args.method), out, indent=2, allow_nan=False)
        out.write("\n")
    else:
        out.write(results.summary().as_text() + "\n")


def run_simulate(args: argparse.Namespace, out: TextIO) -> None:
    try:
        y = _vornake.simulate(phi=args.phi, theta=args.theta, mu=args.mu, n=args.n,
                              burn_in=args.burn_in, seed=args.seed)
    except ValueError as error:
        raise UserError(str(error)) from None
    text = "".join(f"{value!r}\n" for value in y.tolist())
    if args.output is None:
        out.write(text)
        return
    try:
        with open(args.output, "w", encoding="utf-8") as file:
            file.write(text)
    except OSError as error:
        raise UserError(f"cannot write {args.output}: {error.strerror or error}") from None


def differences(text: str) -> int | None:
    """The number of differences: a non-negative integer up to 2, or 'auto' (None)."""
    if text.strip().lower() == "auto":
        return None
    value = _integer(text, 0, 2, "0, 1, 2 or auto")
    return value


SELECT_EXAMPLES = """\
The file is read as by 'fit'. The candidates ARIMA(p, d, q), p <= --max-p and q <= --max-q,
are fitted by the method and scored by the criterion; robust methods use its robust form, the
Gaussian criterion with the likelihood profiled at the tau scale of the robust filter's
residuals, which spikes in the data do not pull. The table lists every candidate, best first.

examples:
  # orders up to 3 by the default robust fit (bip_mm) and the robust BIC
  {prog} series.txt --max-p 3 --max-q 3

  # Gaussian maximum likelihood and AICc; the differences chosen by the KPSS test
  {prog} series.txt --method mle --criterion aicc --d auto

  # monthly data: seasonal orders up to 1 with period 12, as JSON
  {prog} sales.csv --column sales --seasonal 12 --json
"""


def run_select(args: argparse.Namespace, out: TextIO) -> None:
    from .selection import select_order

    y = read_series(args.file, args.column, args.decimal, args.thousands, args.refuse_missing)
    try:
        chosen = select_order(y, args.max_p, args.max_q, method=args.method,
                              criterion=args.criterion, d=args.d, seasonal=args.seasonal,
                              max_P=args.max_P, max_Q=args.max_Q, D=args.D,
                              stepwise=args.stepwise, workers=args.workers)
    except ValueError as error:
        raise UserError(str(error)) from None
    if args.json:
        table = chosen.table.astype(object).where(chosen.table.notna(), None)
        rows = [{key: _number(value) if isinstance(value, float) else value
                 for key, value in row.items()} for row in table.to_dict(orient="records")]
        document = {"order": list(chosen.order), "seasonal_order": list(chosen.seasonal_order),
                    "method": args.method, "criterion": chosen.criterion_label,
                    "search": chosen.search, "candidates": rows}
        json.dump(document, out, indent=2, allow_nan=False, default=_plain)
        out.write("\n")
        return
    out.write(str(chosen) + "\n\n")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        out.write(chosen.results.summary().as_text() + "\n")


def _plain(value: Any) -> Any:
    """NumPy scalars of the table as JSON numbers."""
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, np.floating):
        return _number(float(value))
    raise TypeError(f"cannot write {type(value).__name__} as JSON")


def build_parser(prog: str = "vornake") -> argparse.ArgumentParser:
    parser = _Parser(
        prog=prog,
        description="Fit ARMA(p, q) models to a series with classical or robust estimators, "
                    "or simulate an ARMA series.",
        epilog=f"Run '{prog} fit --help', '{prog} select --help' or '{prog} simulate --help' "
               f"for the options and examples of each command.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    fit = commands.add_parser(
        "fit", help="fit an ARMA(p, q) model to a series read from a file",
        description="Fit an ARMA(p, q) model to a series read from a CSV or text file and\n"
                    "print the fit's results table (or JSON): estimates with standard errors,\n"
                    "z, p-values and 95% intervals, sigma2, log-likelihood, AIC and BIC.",
        epilog=FIT_EXAMPLES.format(prog=f"{prog} fit"),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    fit.add_argument("file", metavar="FILE",
                     help="CSV or text file holding the series ('-' for standard input)")
    fit.add_argument("-p", "--ar-order", dest="p", metavar="P", type=non_negative_int,
                     required=True, help="AR order, a non-negative integer (e.g. -p 1)")
    fit.add_argument("-q", "--ma-order", dest="q", metavar="Q", type=non_negative_int,
                     required=True, help="MA order, a non-negative integer (e.g. -q 1)")
    fit.add_argument("--method", choices=ESTIMATORS, default=DEFAULT_METHOD,
                     help="the estimator: ols and mle are classical, s, mm, ftau and bip_mm "
                          f"robust against outliers (default: {DEFAULT_METHOD}, which resists "
                          "gross errors and heavy-tailed innovations; e.g. --method mle for the "
                          "Gaussian likelihood of statsmodels and R)")
    fit.add_argument("--column", metavar="NAME_OR_INDEX",
                     help="the column holding the series: its name in the header line, or its "
                          "index counted from 0; needed only when the file has several columns "
                          "(e.g. --column temperature, --column 2)")
    fit.add_argument("--refuse-missing", dest="refuse_missing", action="store_true",
                     help="stop with an error at a missing value (an empty cell, NA, NaN, ...) "
                          "instead of fitting the series with its gaps")
    fit.add_argument("--d", metavar="D", type=non_negative_int, default=0,
                     help="the number of ordinary differences (e.g. --d 1 for a series that "
                          "trends or wanders)")
    fit.add_argument("--seasonal", metavar="P,D,Q,s", type=seasonal_order,
                     help="a seasonal part: the seasonal AR and MA orders P and Q, D seasonal "
                          "differences and the period s (e.g. --seasonal 0,1,1,12 for monthly "
                          "data)")
    fit.add_argument("--trend", choices=("n", "c", "t"),
                     help="n: none; c: the mean, or the drift of a differenced series; t: a "
                          "linear time trend of the levels (d + D = 1). Default: c without "
                          "differencing, n with it")
    fit.add_argument("--boxcox", metavar="LAMBDA", type=finite_boxcox,
                     help="fit the Box-Cox transform of positive data (0 for the log) and "
                          "back-transform the forecasts")
    fit.add_argument("--fixed", metavar="NAME=VALUE,...", type=fixed_values,
                     help="hold parameters at given values instead of estimating them, named "
                          "as in the results table (e.g. --fixed phi_2=0,mu=2.4)")
    fit.add_argument("--exog", metavar="FILE",
                     help="regress the series on the columns of this CSV file, with ARIMA "
                          "errors (y_t = x_t'beta + u_t): one row per value of the series, "
                          "every value a number, the header naming the coefficients; the "
                          "columns are those of --exog-columns, or all of them. The fit "
                          "prints no forecasts: they need the future regressors (in Python: "
                          "results.forecast(steps, exog=future))")
    fit.add_argument("--exog-columns", dest="exog_columns", metavar="A,B,...",
                     type=exog_columns,
                     help="the columns of regressors, by name or index from 0, in the --exog "
                          "file or, without --exog, in FILE beside the series (e.g. --column "
                          "drivers --exog-columns law,petrol)")
    fit.add_argument("--decimal", choices=(".", ","), metavar="MARK",
                     help="the decimal mark of the numbers, . or , (e.g. --decimal , for "
                          "values written 12,5, in a file whose columns are separated by "
                          "semicolons or tabs). By default a point, and a value with a comma "
                          "inside is refused with the option that reads it; --decimal . reads "
                          "a file whose commas do separate columns of integers")
    fit.add_argument("--thousands", metavar="SEP", type=thousands_separator,
                     help="the separator between thousands in the numbers: , . ' or space "
                          "(default: none; e.g. --thousands , for 1,234.5, or --decimal , "
                          "--thousands . for 1.234,5)")
    fit.add_argument("--json", action="store_true",
                     help="print a JSON object (estimator, orders, phi, theta, mu, method, "
                          "convergence, final_cost, sigma2, llf, aic, bic, the standard errors "
                          "bse and the initial values) instead of the results table")
    fit.set_defaults(run=run_fit, parser=fit)

    select = commands.add_parser(
        "select", help="choose the orders of an ARIMA model for a series read from a file",
        description="Fit every candidate ARIMA(p, d, q) up to the given orders to a series read\n"
                    "from a CSV or text file, print the table of candidates with their\n"
                    "criterion, and the results table of the chosen model.",
        epilog=SELECT_EXAMPLES.format(prog=f"{prog} select"),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    select.add_argument("file", metavar="FILE",
                        help="CSV or text file holding the series ('-' for standard input)")
    select.add_argument("--max-p", dest="max_p", metavar="P", type=non_negative_int, default=3,
                        help="the largest AR order tried (default: 3)")
    select.add_argument("--max-q", dest="max_q", metavar="Q", type=non_negative_int, default=3,
                        help="the largest MA order tried (default: 3)")
    select.add_argument("--method", choices=ESTIMATORS, default=DEFAULT_METHOD,
                        help=f"the estimator (default: {DEFAULT_METHOD}); the robust ones are "
                             "scored by the robust form of the criterion")
    select.add_argument("--criterion", choices=("bic", "aic", "aicc"), default="bic",
                        help="the information criterion (default: bic)")
    select.add_argument("--d", metavar="D", type=differences, default=0,
                        help="the number of differences, 0, 1 or 2, or 'auto' to choose it by "
                             "the KPSS test on the series without its outliers (default: 0)")
    select.add_argument("--seasonal", metavar="S", type=non_negative_int,
                        help="the period s of a seasonal model (e.g. --seasonal 12)")
    select.add_argument("--max-P", dest="max_P", metavar="P", type=non_negative_int, default=1,
                        help="the largest seasonal AR order (with --seasonal; default: 1)")
    select.add_argument("--max-Q", dest="max_Q", metavar="Q", type=non_negative_int, default=1,
                        help="the largest seasonal MA order (with --seasonal; default: 1)")
    select.add_argument("--D", metavar="D", type=differences, default=0,
                        help="the number of seasonal differences, or 'auto' (with --seasonal; "
                             "default: 0)")
    search = select.add_mutually_exclusive_group()
    search.add_argument("--stepwise", dest="stepwise", action="store_const", const=True,
                        help="search stepwise from a few start models, as auto.arima")
    search.add_argument("--grid", dest="stepwise", action="store_const", const=False,
                        help="fit every candidate (default up to 36 candidates)")
    select.add_argument("--workers", metavar="N", type=non_negative_int,
                        help="threads that fit (default: every core)")
    select.add_argument("--column", metavar="NAME_OR_INDEX",
                        help="the column holding the series: its name in the header line, or "
                             "its index counted from 0")
    select.add_argument("--refuse-missing", dest="refuse_missing", action="store_true",
                        help="stop with an error at a missing value")
    select.add_argument("--decimal", choices=(".", ","), metavar="MARK",
                        help="the decimal mark of the numbers, . or , (as for 'fit')")
    select.add_argument("--thousands", metavar="SEP", type=thousands_separator,
                        help="the separator between thousands in the numbers (as for 'fit')")
    select.add_argument("--json", action="store_true",
                        help="print a JSON object (order, seasonal_order, method, criterion, "
                             "search and the candidates) instead of the tables")
    select.set_defaults(run=run_select, parser=select)

    simulate = commands.add_parser(
        "simulate", help="write a simulated ARMA series, one value per line",
        description="Simulate an ARMA(p, q) series with standard normal innovations and\n"
                    "write it one value per line.",
        epilog=SIMULATE_EXAMPLES.format(prog=f"{prog} simulate", top=prog),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    simulate.add_argument("--phi", nargs="*", default=[], metavar="PHI",
                          help="AR coefficients phi_1 ... phi_p; they must give a stationary "
                               "process (default: none; e.g. --phi 0.5 -0.2)")
    simulate.add_argument("--theta", nargs="*", default=[], metavar="THETA",
                          help="MA coefficients theta_1 ... theta_q, entering with a plus sign; "
                               "they must give an invertible process (default: none; "
                               "e.g. --theta 0.3)")
    simulate.add_argument("--mu", type=finite_float, default=0.0,
                          help="mean level of the series (default: 0; e.g. --mu 20)")
    simulate.add_argument("-n", metavar="N", type=non_negative_int, default=100,
                          help="number of values (default: 100; e.g. -n 500)")
    simulate.add_argument("--seed", type=seed, default=0,
                          help="random seed: a non-zero seed gives the same series every time "
                               "and on every platform, 0 a fresh series on every call "
                               "(default: 0; e.g. --seed 42)")
    simulate.add_argument("--burn-in", dest="burn_in", metavar="B", type=non_negative_int,
                          default=100,
                          help="values drawn and discarded before the series starts "
                               "(default: 100; e.g. --burn-in 500)")
    simulate.add_argument("-o", "--output", metavar="FILE",
                          help="write to FILE instead of standard output (e.g. -o series.txt)")
    simulate.set_defaults(run=run_simulate, parser=simulate)
    return parser


def main(argv: Sequence[str] | None = None, prog: str = "vornake") -> int:
    args = build_parser(prog).parse_args(argv)
    command: argparse.ArgumentParser = args.parser
    if args.command in ("fit", "select") and args.thousands is not None and args.thousands == (
            args.decimal or "."):
        command.error(f"argument --thousands: the separator between thousands cannot be the "
                      f"decimal mark {args.decimal or '.'}")
    if args.command == "simulate":
        for option in ("phi", "theta"):
            try:
                setattr(args, option, coefficients(getattr(args, option)))
            except argparse.ArgumentTypeError as error:
                command.error(f"argument --{option}: {error}")
    try:
        args.run(args, sys.stdout)
        sys.stdout.flush()
    except UserError as error:
        print(f"{command.prog}: error: {' '.join(str(error).split())}", file=sys.stderr)
        return USAGE_ERROR
    except UnusableFit as error:
        print(f"{command.prog}: error: {' '.join(str(error).split())}", file=sys.stderr)
        return FAILED
    except MemoryError:
        print(f"{command.prog}: error: not enough memory", file=sys.stderr)
        return FAILED
    except BrokenPipeError:
        # The reader of standard output went away (e.g. '| head'): stop quietly, and keep
        # Python from complaining when it flushes standard output at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        return 130
    return 0
