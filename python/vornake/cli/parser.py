"""The parser of the command line, its argument types and its help, and ``main``, which runs the
command it parses and turns every error into one line on standard error and an exit status.
"""

from __future__ import annotations

import argparse
import math
import os
import re
import sys
from collections.abc import Sequence
from typing import Any, NoReturn

from .._constants import ESTIMATORS, __version__
from .commands import UnusableFit, run_fit, run_select, run_simulate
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
