"""The parser of the command line, its argument types and its help, and ``main``, which runs the
command it parses and turns every error into one line on standard error and an exit status.
"""

from __future__ import annotations

import argparse
import math
import os
import re
import sys
import warnings
from collections.abc import Sequence
from typing import Any, NoReturn

from .._arma_results import MAX_STEPS
from .._constants import ESTIMATORS, __version__
from .commands import UnusableFit, run_fit, run_forecast, run_report, run_select, run_simulate
from .files import UserError


# Exit status for every error the user can correct (argparse uses the same for bad options).
USAGE_ERROR = 2
# Exit status for a fit that ran but is unusable (and for running out of memory).
FAILED = 1
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
DEFAULT_METHOD = "bip_mm"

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

SELECT_EXAMPLES = """\
The file is read as by 'fit'; a column of dates (found by itself, or named by --date) sorts the
rows and gives the season. The candidates ARIMA(p, d, q)(P, D, Q)_s are fitted by the method and
scored by the criterion; robust methods use its robust form, the Gaussian criterion with the
likelihood profiled at the tau scale of the robust filter's residuals, which spikes in the data
do not pull. The table lists every candidate, best first.

examples:
  # the defaults of vornake.select_order: d and D by the tests, bounds fitted to the series
  {prog} series.txt

  # Gaussian maximum likelihood and AICc, orders up to 3, no differences
  {prog} series.txt --method mle --criterion aicc --max-p 3 --max-q 3 --d 0

  # monthly data with a date column: the season 12 from the dates, Box-Cox by Guerrero
  {prog} sales.csv --column sales --boxcox auto --json
"""

FORECAST_EXAMPLES = """\
The file is read as by 'fit'. A column of dates (found by itself: the first column besides the
series whose every value is a date; or named by --date) sorts the rows; its frequency (monthly,
quarterly, weekly, daily, hourly, ...) dates the forecasts and gives the season of the order
search, and the dates that it skips are missing values. Without dates the rows are the steps
1 to H. The forecast is the median under a Box-Cox transform; the intervals are those of
vornake's forecast_frame (empirical quantiles for the robust methods, normal ones for ols and
mle).

examples:
  # twelve months ahead by the model that 'select' chooses, from a file 'month,sales'
  {prog} sales.csv -h 12

  # the airline model on the log scale, 80% intervals, by maximum likelihood
  {prog} air.csv -h 24 -p 0 -q 1 --d 1 --seasonal 0,1,1,12 --boxcox 0 --method mle \\
      --alpha 0.2

  # an AR(1) of a one-column file, the steps numbered from 1, as JSON
  {prog} series.txt -h 5 -p 1 --json
"""


REPORT_EXAMPLES = """\
The file is read as by 'forecast', and the model is the one that 'forecast' chooses without -p
and -q (the order search of 'select', with the season of the dates). The page is one HTML file
that needs nothing else: its pictures (drawn by matplotlib) are inside it, and it refers to
nothing on a network. It shows the series with its outliers marked and its cleaned values, the
model with its coefficient table, the forecasts with their interval band, and the diagnostics
of the residuals with the Ljung-Box test.

examples:
  # the page of the monthly sales in a file 'month,sales'
  {prog} sales.csv -o sales.html

  # the column 'temperature', Gaussian maximum likelihood, 48 steps of forecasts
  {prog} sensor.csv --column temperature --method mle --horizon 48 -o sensor.html

  # the log scale, 80% intervals, to standard output
  {prog} air.csv --boxcox 0 --alpha 0.2 > air.html
"""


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


def _integer(text: str, low: int, high: int, what: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}") from None
    if value > high:
        raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}, which is above the "
                                         f"largest that can be taken, {high}")
    if value < low:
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


def boxcox_value(text: str) -> float | str:
    """A Box-Cox lambda, or 'auto' (Guerrero's)."""
    if text.strip().lower() == "auto":
        return "auto"
    try:
        return finite_float(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"expected a number (e.g. 0 for the log) or auto, got "
                                         f"{text!r}") from None


def horizon(text: str) -> int:
    """The number of steps to forecast: 1 to MAX_STEPS."""
    return _integer(text, 1, MAX_STEPS, "a positive integer")


def probability(text: str) -> float:
    """alpha of the intervals: a number strictly between 0 and 1."""
    value = finite_float(text)
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"expected a number between 0 and 1 (e.g. 0.05 for "
                                         f"95% intervals), got {text!r}")
    return value


def differences_given(text: str) -> int | str:
    """The number of differences of --d in a forecast: a non-negative integer, or 'auto' for
    the order search."""
    if text.strip().lower() == "auto":
        return "auto"
    return _integer(text, 0, INT32_MAX, "a non-negative integer or auto")


def seasonal_part(text: str) -> int | tuple[int, int, int, int]:
    """--seasonal of a forecast: P,D,Q,s for given orders, or the period s alone for the
    order search."""
    if "," in text:
        return seasonal_order(text)
    return _integer(text, 1, INT32_MAX, "P,D,Q,s (e.g. 0,1,1,12) or a period s (e.g. 12)")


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


def exog_columns(text: str) -> list[str]:
    """'law,price' as ['law', 'price']."""
    names = [part.strip() for part in text.split(",")]
    if not names or any(not name for name in names):
        raise argparse.ArgumentTypeError(f"expected column names or indices separated by "
                                         f"commas (e.g. law,price or 1,2), got {text!r}")
    return names


def outlier_types(text: str) -> list[str]:
    """'AO,LS' as ['AO', 'LS']: some of AO, LS, TC, IO (in any case)."""
    names = [part.strip().upper() for part in text.split(",")]
    if not names or any(name not in ("AO", "LS", "TC", "IO") for name in names):
        raise argparse.ArgumentTypeError(f"expected some of AO, LS, TC, IO separated by commas "
                                         f"(e.g. AO,LS), got {text!r}")
    return names


def positive_float(text: str) -> float:
    value = finite_float(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def differences(text: str) -> int | None:
    """The number of differences: a non-negative integer up to 2, or 'auto' (None)."""
    if text.strip().lower() == "auto":
        return None
    value = _integer(text, 0, 2, "0, 1, 2 or auto")
    return value


def _search_options(command: argparse.ArgumentParser, defaults: bool = True) -> None:
    """The bounds, criterion and search of the order search; their defaults are those of
    select_order (None: fitted to the series, chosen by the tests)."""
    goes = "" if defaults else "; with --auto"
    command.add_argument("--max-p", dest="max_p", metavar="P", type=non_negative_int,
                         help=f"the largest AR order tried (default: 5, fitted to the series: "
                              f"at most a third of its values, lowered until the largest "
                              f"candidate has four values per parameter{goes}; e.g. --max-p 3)")
    command.add_argument("--max-q", dest="max_q", metavar="Q", type=non_negative_int,
                         help=f"the largest MA order tried (default: 5, fitted to the series as "
                              f"--max-p{goes}; e.g. --max-q 3)")
    if defaults:
        command.add_argument("--method", choices=ESTIMATORS, default=DEFAULT_METHOD,
                             help=f"the estimator (default: {DEFAULT_METHOD}); the robust ones "
                                  f"are scored by the robust form of the criterion (e.g. "
                                  f"--method mle)")
    command.add_argument("--criterion", choices=("bic", "aic", "aicc"),
                         default="bic" if defaults else None,
                         help=f"the information criterion (default: bic{goes}; e.g. "
                              f"--criterion aicc)")
    command.add_argument("--max-P", dest="max_P", metavar="P", type=non_negative_int,
                         help=f"the largest seasonal AR order (default: 1, at most a third of "
                              f"the seasons{goes}; e.g. --max-P 2)")
    command.add_argument("--max-Q", dest="max_Q", metavar="Q", type=non_negative_int,
                         help=f"the largest seasonal MA order (default: 1, at most a third of "
                              f"the seasons{goes}; e.g. --max-Q 2)")
    command.add_argument("--D", metavar="D", type=differences,
                         help=f"the number of seasonal differences, 0, 1 or 2, or auto to choose "
                              f"it by the seasonal strength of the STL decomposition (default: "
                              f"auto{goes}; e.g. --D 1)")
    search = command.add_mutually_exclusive_group()
    search.add_argument("--stepwise", dest="stepwise", action="store_const", const=True,
                        help=f"search stepwise from a few start models, as auto.arima (default "
                             f"beyond 36 candidates{goes}; e.g. --stepwise)")
    search.add_argument("--grid", dest="stepwise", action="store_const", const=False,
                        help=f"fit every candidate (default up to 36 candidates{goes}; e.g. "
                             f"--grid)")
    command.add_argument("--workers", metavar="N", type=non_negative_int,
                         help=f"threads that fit (default: every core{goes}; e.g. --workers 4)")


def _file_options(command: argparse.ArgumentParser) -> None:
    """How the series and its dates are read from the file."""
    command.add_argument("--column", metavar="NAME_OR_INDEX",
                         help="the column holding the series: its name in the header line, or "
                              "its index counted from 0; needed when the file has several "
                              "columns besides its dates (e.g. --column temperature)")
    command.add_argument("--date", metavar="NAME_OR_INDEX",
                         help="the column of dates (default: the first other column whose every "
                              "value is a date, such as 2020-01-31, 2020-01, 2020-01-31 14:00 "
                              "or 2020Q1); the rows are sorted by them, their frequency dates "
                              "the forecasts and gives the season, and the dates it skips are "
                              "missing values (e.g. --date month)")
    command.add_argument("--refuse-missing", dest="refuse_missing", action="store_true",
                         help="stop with an error at a missing value or a date that the "
                              "frequency skips, instead of fitting the series with its gaps")
    command.add_argument("--decimal", choices=(".", ","), metavar="MARK",
                         help="the decimal mark of the numbers, . or , (as for 'fit'; e.g. "
                              "--decimal ,)")
    command.add_argument("--thousands", metavar="SEP", type=thousands_separator,
                         help="the separator between thousands in the numbers (as for 'fit'; "
                              "e.g. --thousands ,)")


def build_parser(prog: str = "vornake") -> argparse.ArgumentParser:
    parser = _Parser(
        prog=prog,
        description="Fit ARMA(p, q) models to a series with classical or robust estimators, "
                    "choose their orders, forecast, report on a series in HTML, or simulate an "
                    "ARMA series.",
        epilog=f"Run '{prog} fit --help', '{prog} select --help', '{prog} forecast --help', "
               f"'{prog} report --help' or '{prog} simulate --help' for the options and "
               f"examples of each command.",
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
    fit.add_argument("--outliers", choices=("auto",),
                     help="auto: find additive outliers, level shifts and temporary changes, "
                          "refit them as regressors with the estimator until no new one "
                          "appears (Chen and Liu's procedure, as R's tsoutliers::tso), and "
                          "print them with their sizes and joint t statistics")
    fit.add_argument("--types", metavar="AO,LS,...", type=outlier_types,
                     help="the types of --outliers auto: some of AO, LS, TC, IO (default "
                          "AO,LS,TC)")
    fit.add_argument("--critical", metavar="C", type=positive_float,
                     help="the critical value of |t| of --outliers auto (default: tso's rule, "
                          "3 for n <= 50, 4 for n >= 450, 3 + 0.0025 (n - 50) between)")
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
        description="Fit every candidate ARIMA(p, d, q)(P, D, Q)_s up to the given orders to a\n"
                    "series read from a CSV or text file, print the table of candidates with\n"
                    "their criterion, and the results table of the chosen model. The defaults\n"
                    "are those of vornake.select_order: the differences chosen by unit-root\n"
                    "tests, the bounds fitted to the series, the season read from its dates.",
        epilog=SELECT_EXAMPLES.format(prog=f"{prog} select"),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    select.add_argument("file", metavar="FILE",
                        help="CSV or text file holding the series ('-' for standard input)")
    _search_options(select)
    select.add_argument("--d", metavar="D", type=differences,
                        help="the number of differences, 0, 1 or 2, or auto to choose it by "
                             "the KPSS test (on the series without its outliers for the robust "
                             "methods; default: auto; e.g. --d 1)")
    select.add_argument("--seasonal", metavar="S", type=non_negative_int,
                        help="the period s of a seasonal model, or 1 for none (default: the "
                             "season of the frequency of the dates, monthly 12, quarterly 4, "
                             "weekly 52, daily 7, hourly 24; none for a file without dates; "
                             "e.g. --seasonal 12)")
    select.add_argument("--trend", choices=("n", "c", "t"),
                        help="the trend of every candidate, as for 'fit' (default: the mean "
                             "without differences, with and without a drift for one, none for "
                             "two; e.g. --trend n)")
    select.add_argument("--boxcox", metavar="LAMBDA", type=boxcox_value,
                        help="fit every candidate to the Box-Cox transform of positive data: "
                             "a lambda (0 for the log) or auto for Guerrero's (e.g. --boxcox "
                             "auto)")
    _file_options(select)
    select.add_argument("--json", action="store_true",
                        help="print a JSON object (order, seasonal_order, trend, boxcox, "
                             "bounds, method, criterion, search and the candidates) instead of "
                             "the tables")
    select.set_defaults(run=run_select, parser=select)

    forecast = commands.add_parser(
        "forecast", add_help=False,
        help="forecast a series read from a file, by a given model or one chosen for it",
        description="Forecast the next H values of a series read from a CSV or text file, with\n"
                    "their (1 - alpha) prediction intervals: by the model of -p, -q, --d and\n"
                    "--seasonal P,D,Q,s, fitted as 'fit' fits it, or, with --auto or without\n"
                    "-p and -q, by the model that 'select' chooses with its defaults. A column\n"
                    "of dates dates the forecasts and gives the season. Prints CSV\n"
                    "(date,mean,lower,upper; step,mean,lower,upper without dates) or JSON.\n"
                    "-h is the horizon here; --help prints this help.",
        epilog=FORECAST_EXAMPLES.format(prog=f"{prog} forecast"),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    forecast.add_argument("file", metavar="FILE",
                          help="CSV or text file holding the series ('-' for standard input)")
    forecast.add_argument("-h", "--horizon", metavar="H", type=horizon, required=True,
                          help=f"the number of steps to forecast, 1 to {MAX_STEPS} (e.g. -h 12)")
    forecast.add_argument("--help", action="help", help="show this help message and exit")
    forecast.add_argument("-p", "--ar-order", dest="p", metavar="P", type=non_negative_int,
                          help="AR order of a given model (default 0 when -q is given; "
                               "without -p and -q the orders are chosen; e.g. -p 1)")
    forecast.add_argument("-q", "--ma-order", dest="q", metavar="Q", type=non_negative_int,
                          help="MA order of a given model (default 0 when -p is given; "
                               "e.g. -q 1)")
    forecast.add_argument("--auto", action="store_true",
                          help="choose the orders as 'select' does (the default without -p and "
                               "-q), then forecast by the chosen model; e.g. --auto --max-p 3")
    forecast.add_argument("--method", choices=ESTIMATORS, default=DEFAULT_METHOD,
                          help=f"the estimator (default: {DEFAULT_METHOD}; e.g. --method mle)")
    forecast.add_argument("--alpha", metavar="A", type=probability, default=0.05,
                          help="the intervals hold the next values with probability 1 - A "
                               "(default: 0.05, 95%% intervals; e.g. --alpha 0.2 for 80%%)")
    forecast.add_argument("--d", metavar="D", type=differences_given,
                          help="the number of differences: of a given model (default 0), or 0, "
                               "1, 2 or auto for the order search (default auto); e.g. --d 1")
    forecast.add_argument("--seasonal", metavar="P,D,Q,s or S", type=seasonal_part,
                          help="a given model's seasonal part P,D,Q,s (e.g. --seasonal "
                               "0,1,1,12), or the period S of the order search (default: the "
                               "season of the dates' frequency, as for 'select'; e.g. "
                               "--seasonal 12)")
    forecast.add_argument("--trend", choices=("n", "c", "t"),
                          help="the trend, as for 'fit' (default: the mean without "
                               "differences, none with them; the search tries a drift for d + D "
                               "= 1; e.g. --trend c)")
    forecast.add_argument("--boxcox", metavar="LAMBDA", type=boxcox_value,
                          help="fit the Box-Cox transform of positive data, a lambda (0 for the "
                               "log) or auto for Guerrero's, and back-transform the forecasts "
                               "(their medians) and intervals (e.g. --boxcox 0)")
    forecast.add_argument("--fixed", metavar="NAME=VALUE,...", type=fixed_values,
                          help="hold parameters of a given model at given values, as for 'fit' "
                               "(e.g. --fixed mu=20)")
    _search_options(forecast, defaults=False)
    _file_options(forecast)
    forecast.add_argument("--json", action="store_true",
                          help="print a JSON object (estimator, method, order, seasonal_order, "
                               "trend, boxcox, selected, frequency, alpha and the forecasts, "
                               "each with its date or step, mean, lower and upper)")
    forecast.set_defaults(run=run_forecast, parser=forecast)

    report = commands.add_parser(
        "report", help="write an HTML page of a series: outliers, model, forecasts, diagnostics",
        description="Write one self-contained HTML page of a series read from a CSV or text\n"
                    "file: the series with its outliers and cleaned values, the model that the\n"
                    "order search chooses (as 'forecast' without -p and -q) and its\n"
                    "coefficients, the forecasts with their intervals, and the diagnostics of\n"
                    "the residuals.",
        epilog=REPORT_EXAMPLES.format(prog=f"{prog} report"),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    report.add_argument("file", metavar="FILE",
                        help="CSV or text file holding the series ('-' for standard input)")
    report.add_argument("-o", "--output", metavar="FILE",
                        help="write the page to FILE instead of standard output (e.g. -o "
                             "report.html)")
    report.add_argument("--method", choices=ESTIMATORS, default=DEFAULT_METHOD,
                        help=f"the estimator (default: {DEFAULT_METHOD}; e.g. --method mle)")
    report.add_argument("--horizon", metavar="H", type=horizon,
                        help="the number of steps to forecast (default: two seasons of a "
                             "seasonal model, 12 otherwise; e.g. --horizon 24)")
    report.add_argument("--alpha", metavar="A", type=probability, default=0.05,
                        help="the intervals hold the next values with probability 1 - A "
                             "(default: 0.05, 95%% intervals; e.g. --alpha 0.2 for 80%%)")
    report.add_argument("--d", metavar="D", type=differences,
                        help="the number of differences, 0, 1 or 2, or auto to choose it as "
                             "'select' does (default: auto; e.g. --d 1)")
    report.add_argument("--seasonal", metavar="S", type=non_negative_int,
                        help="the period s of a seasonal model, or 1 for none (default: the "
                             "season of the dates' frequency, as for 'select'; e.g. "
                             "--seasonal 12)")
    report.add_argument("--trend", choices=("n", "c", "t"),
                        help="the trend of every candidate, as for 'select' (e.g. --trend n)")
    report.add_argument("--boxcox", metavar="LAMBDA", type=boxcox_value,
                        help="fit the Box-Cox transform of positive data, a lambda (0 for the "
                             "log) or auto for Guerrero's (e.g. --boxcox 0)")
    _search_options(report, defaults=False)
    _file_options(report)
    # The order search of 'forecast' without given orders.
    report.set_defaults(run=run_report, parser=report, p=None, q=None, auto=False, fixed=None)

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
    if args.command in ("fit", "select", "forecast", "report") and args.thousands is not None and args.thousands == (
            args.decimal or "."):
        command.error(f"argument --thousands: the separator between thousands cannot be the "
                      f"decimal mark {args.decimal or '.'}")
    if args.command == "simulate":
        for option in ("phi", "theta"):
            try:
                setattr(args, option, coefficients(getattr(args, option)))
            except argparse.ArgumentTypeError as error:
                command.error(f"argument --{option}: {error}")
    if sys.stdout is None or getattr(sys.stdout, "closed", False):
        # Standard output was closed (a command started with '>&-'): there is nowhere to write
        # the results. Stop quietly, as with a reader that went away.
        return 1
    try:
        warned = _run(args)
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
    for text in warned:
        print(f"{command.prog}: warning: {text}", file=sys.stderr)
    return 0


def _run(args: argparse.Namespace) -> list[str]:
    """Runs the command and returns the warnings it raised, each once and in one line: they
    are written after its output, as the command's own lines, not as Python reports them
    (with the file and the line of code that warned). Deprecations, which speak to the
    developers of the code rather than to its users, are not shown, as Python's own filters
    do not show them outside __main__."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.simplefilter("ignore", DeprecationWarning)
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        args.run(args, sys.stdout)
        sys.stdout.flush()
    return list(dict.fromkeys(" ".join(str(warning.message).split()) for warning in caught))
