"""Reading the series and the regressors of the command line from CSV and text files.

A file holds the series one value per line, or as a column of a CSV file (comma, semicolon or
tab separated, read with Python's ``csv`` module); a first line with a word where the next line
has a number is the header. Every mistake in a file (a value that is not a number, a decimal
comma or thousands separators the options do not announce, an empty column) is a
``UserError`` naming the line, and, where one would read the value, the option to give.
"""

from __future__ import annotations

import argparse
import array
import csv
import io
import math
import re
import sys
from collections.abc import Iterator, Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from .dates import DateError, date_texts, describe, on_grid, parse_dates, regular


# The texts of a cell that mark a value that was not observed (compared without case), besides
# an empty cell.
MISSING_TEXTS = frozenset({"na", "n/a", "nan", "-nan", "null", "none", "#n/a", "<na>"})


class UserError(Exception):
    """A mistake in the input that the user can correct; reported in one line."""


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
    # Digits of other scripts (full-width, Arabic-Indic, ...) are digits to Python's float,
    # but no instrument writes them: a cell holding them is text.
    if not text.isascii():
        return None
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
    return _line_ends(_read_raw(path))


def _line_ends(text: str) -> str:
    """The text with old Mac OS line ends (a lone carriage return, as some instruments and
    old spreadsheet programs still write them) as new lines, which the CSV reader takes; a
    file of Windows line ends (CR LF) is read as it is."""
    if "\r" in text and "\r\n" not in text:
        return text.replace("\r", "\n")
    return text


def _read_raw(path: str) -> str:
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
                             rows: _Rows) -> None:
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


class _Rows:
    """The rows of a CSV or text file after its header, with their line numbers: read again
    from the file's text at each pass, blank lines and lines starting with '#' skipped. (Kept
    as rows of Python strings, a file of ten million values would take gigabytes; its text
    takes about ten bytes a value.)"""

    def __init__(self, name: str, text: str, dialect: type[csv.Dialect] | csv.Dialect,
                 skip: int) -> None:
        self.name, self.text, self.dialect, self.skip = name, text, dialect, skip

    def __iter__(self) -> Iterator[tuple[int, list[str]]]:
        reader = csv.reader(io.StringIO(self.text), self.dialect)
        skip = self.skip
        try:
            for row in reader:
                fields = [field.strip() for field in row]
                if not any(fields) or fields[0].startswith("#"):
                    continue
                if skip:
                    skip -= 1
                    continue
                yield reader.line_num, fields
        except csv.Error as error:
            raise UserError(f"{self.name}, line {reader.line_num}: {error}") from None


class _Table(NamedTuple):
    """The rows of a CSV or text file: its name in messages, its header (None without one),
    the rows after it with their line numbers, their width (that of the first row) and the
    line of the first row."""

    name: str
    header: list[str] | None
    rows: _Rows
    width: int
    start: int


def _read_table(path: str, reading: Reading, detect: bool) -> _Table:
    """The rows of the file at `path` ('-' for standard input), the header split off. With
    `detect` (no decimal mark or separator given), a column of numbers with commas inside
    them is refused rather than read as several columns."""
    name = "standard input" if path == "-" else path
    text = _read_text(path)
    dialect = _dialect(text, reading)
    # The first two rows tell whether the first is a header. (A broken line further on is
    # reported, by its number, by the pass that reads it.)
    leading: list[tuple[int, list[str]]] = []
    for line, fields in _Rows(name, text, dialect, 0):
        leading.append((line, fields))
        if len(leading) == 2:
            break
    if not leading:
        raise UserError(f"{name} holds no values")

    rows_start, first = leading[0]
    header = first if _is_header(first, leading[1][1] if len(leading) > 1 else None) else None
    rows = _Rows(name, text, dialect, 0 if header is None else 1)
    if detect and dialect is not _one_column and dialect.delimiter == ",":
        _check_commas_in_numbers(name, header, rows)
    return _Table(name, header, rows, len(first), rows_start)


def _check_width(table: _Table, line: int, fields: list[str]) -> None:
    # A row of another width is a broken line, or a decimal comma read as a delimiter.
    if len(fields) != table.width:
        raise UserError(f"{table.name}, line {line}: {_fields(len(fields))} where line "
                        f"{table.start} has {table.width}")


def _label(table: _Table, index: int) -> str:
    """How messages name column `index`: its name in quotes, or its number."""
    return repr(table.header[index]) if table.header is not None else str(index)


def _column_values(table: _Table, index: int, reading: Reading,
                   refuse_missing: bool) -> npt.NDArray[np.float64]:
    """The numbers of column `index`, NaN for a missing value (see read_series)."""
    name, label = table.name, _label(table, index)
    values = array.array("d")  # eight bytes a value
    for line, fields in table.rows:
        _check_width(table, line, fields)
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
                            f"number{_advice(field, reading, _read_before(table, index, line))}")
        if not math.isfinite(value):
            raise UserError(f"{name}, line {line}: {field!r} in column {label} is not a finite "
                            f"number")
        values.append(value)
    if not values:
        raise UserError(f"column {label} of {name} holds no values"
                        if table.width > 1 or table.header else f"{name} holds no values")
    return np.frombuffer(values, dtype=np.float64).copy()


def _read_before(table: _Table, index: int, stop: int) -> list[tuple[int, str]]:
    """(line, field) of the values of column `index` read before line `stop`, for the advice
    of an error there (read again: kept for every value they would cost more than the
    values)."""
    read = []
    for line, fields in table.rows:
        if line >= stop:
            break
        if not _is_missing(fields[index]):
            read.append((line, fields[index]))
    return read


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
    reading: Reading = (decimal or ".", thousands)
    table = _read_table(path, reading, decimal is None and thousands is None)
    index = _column_index(table.name, column, table.header, table.width)
    return _column_values(table, index, reading, refuse_missing)


class Dated(NamedTuple):
    """A series read with its dates: the values on the grid of the dates' frequency (NaN at
    the dates it skips), the grid (a DatetimeIndex with that frequency; None for a file
    without dates) and the column of the dates (its name, or its index from 0)."""

    values: npt.NDArray[np.float64]
    dates: Any
    date_column: str | None


def _is_date_column(table: _Table, index: int) -> bool:
    """Whether every row has a date in column `index`: a text that is no number (a column of
    years is dates only when --date names it) and that reads as a date, as all the others."""
    texts = []
    for _, fields in table.rows:
        if len(fields) != table.width:
            return False
        field = fields[index]
        if _is_missing(field) or _is_number(field):
            return False
        texts.append(field)
    if not texts or parse_dates(texts[:1])[0] is None:
        return False
    return parse_dates(texts)[0] is not None


def read_dated_series(path: str, column: str | None = None, date: str | None = None,
                      decimal: str | None = None, thousands: str | None = None,
                      refuse_missing: bool = False) -> Dated:
    """The series of a file with its dates: those of column `date` (a header name or an index
    from 0) or, without it, of the first column other than the series' whose every value is
    a date (see ``vornake.cli.dates``). The series is column `column`, or, without it, the
    only column besides the dates. The rows are sorted by their dates and put on the grid of
    their frequency; the dates that it skips are missing values (refused with
    `refuse_missing`). A file without a column of dates is read as by ``read_series``, and
    its series has no dates.

    Raises UserError, naming the line, for a row without a date or with a text that is not
    one, for a date given twice, and for dates that lie on no regular grid (or leave more
    gaps on it than they have values); and as ``read_series`` for the values."""
    reading: Reading = (decimal or ".", thousands)
    table = _read_table(path, reading, decimal is None and thousands is None)
    name, header, width = table.name, table.header, table.width
    given = None if column is None else _column_index(name, column, header, width)
    if date is not None:
        date_index: int | None = _column_index(name, date, header, width, option="--date")
        if given is not None and date_index == given:
            raise UserError(f"--column and --date both name column {_label(table, given)} "
                            f"of {name}: the series and its dates are two columns")
    else:
        date_index = next((j for j in range(width)
                           if j != given and _is_date_column(table, j)), None)
    if date_index is None:
        index = given if given is not None else _column_index(name, None, header, width)
        return Dated(_column_values(table, index, reading, refuse_missing), None, None)
    if given is not None:
        index = given
    else:
        others = [j for j in range(width) if j != date_index]
        if len(others) != 1:
            labels = header if header is not None else [str(j) for j in range(width)]
            what = (f"only the dates, in column {_label(table, date_index)}" if not others
                    else f"{width} columns ({', '.join(labels)}) besides its dates in column "
                         f"{_label(table, date_index)}")
            raise UserError(f"{name} has {what}: choose the series with --column "
                            f"NAME_OR_INDEX")
        index = others[0]
    date_label = _label(table, date_index)
    texts, lines = [], []
    for line, fields in table.rows:
        _check_width(table, line, fields)
        field = fields[date_index]
        if _is_missing(field):
            raise UserError(f"{name}, line {line}: no date in column {date_label}; every "
                            f"value needs its date")
        texts.append(field)
        lines.append(line)
    stamps, bad = parse_dates(texts)
    if stamps is None:
        raise UserError(f"{name}, line {lines[bad]}: {texts[bad]!r} in column {date_label} "
                        f"is not a date (write dates as ISO 8601, e.g. 2020-01-31, 2020-01 or "
                        f"2020-01-31 14:00, in one format throughout)")
    values = _column_values(table, index, reading, refuse_missing)
    order = np.argsort(np.asarray(stamps.asi8), kind="stable")
    stamps, values = stamps[order], values[order]
    line_order = [lines[k] for k in order]
    repeated = np.flatnonzero(np.diff(np.asarray(stamps.asi8)) == 0)
    if repeated.size:
        k = int(repeated[0])
        raise UserError(f"{name}, lines {min(line_order[k], line_order[k + 1])} and "
                        f"{max(line_order[k], line_order[k + 1])}: the date {texts[order[k]]!r} "
                        f"of column {date_label} is given twice")
    try:
        grid, positions = regular(stamps)
    except DateError as error:
        raise UserError(f"the dates in column {date_label} of {name}: {error}") from None
    if refuse_missing and len(grid) > len(stamps):
        k = int(np.setdiff1d(np.arange(len(grid)), positions)[0])
        raise UserError(f"the dates in column {date_label} of {name} skip "
                        f"{date_texts(grid[k:k + 1])[0]} at their frequency "
                        f"({describe(grid.freq)}) (--refuse-missing); remove or fill "
                        f"missing values")
    return Dated(on_grid(values, grid, positions), grid,
                 header[date_index] if header is not None else str(date_index))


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


def _column_index(name: str, column: str | None, header: list[str] | None, width: int,
                  option: str = "--column") -> int:
    shown = header if header is None or len(header) <= 12 else [*header[:10], "...",
                                                                 header[-1]]
    columns = f"{width} columns" + (f" ({', '.join(shown)})" if shown else f" (0 to {width - 1})")
    if column is None:
        if width == 1:
            return 0
        raise UserError(f"{name} has {columns}: choose one with {option} NAME_OR_INDEX")
    if header is not None and column in header:
        where = [k for k, field in enumerate(header) if field == column]
        if len(where) > 1:
            raise UserError(f"{name} names {len(where)} columns {column!r} (columns "
                            f"{', '.join(map(str, where))}): rename them, or give {option} as "
                            f"an index")
        return where[0]
    try:
        index = int(column)
    except ValueError:
        if header is None:
            raise UserError(f"{name} has no header line naming its columns: give {option} as "
                            f"an index from 0 to {width - 1}") from None
        raise UserError(f"{name} has no column named {column!r}; it has {columns}") from None
    if not 0 <= index < width:
        raise UserError(f"{name} has no column {index}; it has {columns}")
    return index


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
