"""The commands of the command line: fit, select, forecast, report and simulate.

Each runs on the parsed arguments and writes to the stream it is given. A mistake in the input
raises ``UserError`` (exit status 2); a fit that ran but is unusable (its log-likelihood not
finite, its scale zero, its standard errors NaN) raises ``UnusableFit`` (exit status 1).
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
import warnings
from collections.abc import Sequence
from typing import Any, TextIO

import numpy as np
import numpy.typing as npt

import _vornake

from .. import _checks
from .._arma_results import arma_results
from ..arima import fit_arima
from ..inference import fit
from ..report import html_report
from ..selection import order_selection, select_order
from .files import UserError, read_dated_series, read_exog, read_series
from .serialise import _quiet_results, write_forecast, write_results, write_selection


class UnusableFit(Exception):
    """A fit whose numbers mean nothing (its log-likelihood is not finite, its scale zero);
    reported in one line, with exit status 1."""


def _modelling(args: argparse.Namespace) -> bool:
    """Whether the options ask for more than the ARMA(p, q) model with a mean. A seasonal part
    of zero orders asks for nothing, and neither does a constant trend without differences:
    that is the mean. Those fits take the ARMA path, with its output and its verdicts."""
    seasonal = args.seasonal is not None and any(args.seasonal[:3])
    differenced = args.d > 0 or (seasonal and args.seasonal[1] > 0)
    trend = args.trend is not None and not (args.trend == "c" and not differenced)
    return (differenced or seasonal or trend or args.boxcox is not None
            or args.fixed is not None or args.exog is not None
            or args.exog_columns is not None or args.outliers is not None
            or args.types is not None or args.critical is not None)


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


def _fit_arima(args: argparse.Namespace,
               y: npt.NDArray[np.float64]) -> tuple[arma_results, list[str]]:
    """The fit of the modelling options, as vornake.fit makes it, and its warnings, one line
    each."""
    if args.outliers is None:
        for option, value in (("--types", args.types), ("--critical", args.critical)):
            if value is not None:
                raise UserError(f"{option} is an option of the outlier search and goes with "
                                f"--outliers auto")
    exog = read_exog(args, len(y)) if args.exog is not None or args.exog_columns is not None \
        else None
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            results = fit_arima(y, args.p, args.q, args.method, d=args.d, seasonal=args.seasonal,
                                trend=args.trend, boxcox=args.boxcox, fixed=args.fixed,
                                exog=exog, outliers=args.outliers, types=args.types,
                                critical=args.critical)
    except ValueError as error:
        raise UserError(str(error)) from None
    # The verdict says what the RuntimeWarnings would; the other warnings (too many
    # parameters, a near unit root) are one line each.
    return results, [' '.join(str(warning.message).split()) for warning in caught
                     if not issubclass(warning.category, RuntimeWarning)]


def _fit_arma(args: argparse.Namespace,
              y: npt.NDArray[np.float64]) -> tuple[arma_results, list[str]]:
    """The ARMA(p, q) fit of the estimator itself, and the warning when the model has more
    parameters than the series can carry."""
    crowded = _checks.too_many_parameters(y, args.p, args.q)
    estimator = getattr(_vornake, args.method)
    try:
        fit = estimator(_vornake.arma_model(y, args.p, args.q))
    except ValueError as error:
        raise UserError(str(error)) from None
    return _quiet_results(fit, args.method), [] if crowded is None else [crowded]


def run_fit(args: argparse.Namespace, out: TextIO) -> None:
    """Fits the model of the options to the series of the file and writes its results: the
    ARMA(p, q) model with a mean by its estimator, the others as vornake.fit fits them."""
    y = read_series(args.file, args.column, args.decimal, args.thousands,
                    args.refuse_missing)
    if _modelling(args):
        results, warned = _fit_arima(args, y)
        model = _model_label(args)
    else:
        results, warned = _fit_arma(args, y)
        model = f"ARMA({args.p}, {args.q})"
    problem = verdict(results)
    if problem is not None:
        raise UnusableFit(f"the {args.method} fit of {model} is unusable: {problem}")
    # What the results warn about besides (a mean outside the series' values), as vornake.fit
    # does, in one line.
    if results.warning is not None:
        warned.append(" ".join(results.warning.split()))
    for text in warned:
        print(f"{args.parser.prog}: warning: {text}", file=sys.stderr)
    write_results(results, args.method, args.json, out)


def run_simulate(args: argparse.Namespace, out: TextIO) -> None:
    try:
        y = _vornake.simulate(phi=args.phi, theta=args.theta, mu=args.mu, n=args.n,
                              burn_in=args.burn_in, seed=args.seed)
    except ValueError as error:
        raise UserError(str(error)) from None
    _write_output("".join(f"{value!r}\n" for value in y.tolist()), args.output, out)


def _write_output(text: str, path: str | None, out: TextIO) -> None:
    """The text to the file at path (-o FILE), or to the stream without one."""
    if path is None:
        out.write(text)
        return
    try:
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
    except OSError as error:
        raise UserError(f"cannot write {path}: {error.strerror or error}") from None


def _dated_series(args: argparse.Namespace) -> tuple[Any, Any]:
    """The series of the file with its dates (a pandas Series on the grid of their frequency,
    whose season the library reads from it) and the grid, or the NumPy series and None for a
    file without dates."""
    read = read_dated_series(args.file, args.column, args.date, args.decimal, args.thousands,
                             args.refuse_missing)
    if read.dates is None:
        return read.values, None
    import pandas as pd  # type: ignore[import-untyped, unused-ignore]

    return pd.Series(read.values, index=read.dates, name="y"), read.dates


def run_select(args: argparse.Namespace, out: TextIO) -> None:
    y, _ = _dated_series(args)
    try:
        chosen = select_order(y, args.max_p, args.max_q, method=args.method,
                              criterion=args.criterion, d=args.d, seasonal=args.seasonal,
                              max_P=args.max_P, max_Q=args.max_Q, D=args.D, trend=args.trend,
                              boxcox=args.boxcox, stepwise=args.stepwise, workers=args.workers)
    except ValueError as error:
        raise UserError(str(error)) from None
    write_selection(chosen, args.method, args.json, out)


# The options of the order search, which a forecast of given orders does not take.
SEARCH_OPTIONS = (("--max-p", "max_p"), ("--max-q", "max_q"), ("--max-P", "max_P"),
                  ("--max-Q", "max_Q"), ("--D", "D"), ("--criterion", "criterion"),
                  ("--stepwise or --grid", "stepwise"), ("--workers", "workers"))


def _label(order: Sequence[int], seasonal_order: Sequence[int]) -> str:
    """ARIMA(p, d, q), with (P, D, Q)_s for a seasonal model; ARMA(p, q) for neither
    differences nor a season."""
    if not order[1] and not seasonal_order[3]:
        return f"ARMA({order[0]}, {order[2]})"
    label = f"ARIMA({order[0]}, {order[1]}, {order[2]})"
    if seasonal_order[3]:
        big_p, big_d, big_q, s = seasonal_order
        label += f"({big_p}, {big_d}, {big_q})_{s}"
    return label


def _forecast_model(args: argparse.Namespace, y: Any) -> tuple[arma_results, bool]:
    """The model to forecast from and whether its orders were chosen: the orders of -p, -q,
    --d and --seasonal P,D,Q,s fitted as vornake.fit fits them, or, with --auto or without
    -p and -q, those that select_order chooses."""
    results, chosen = _chosen_model(args, y)
    return results, chosen is not None


def _chosen_model(args: argparse.Namespace,
                  y: Any) -> tuple[arma_results, order_selection | None]:
    """The model of _forecast_model, with the order selection that chose it (None for given
    orders)."""
    given = args.p is not None or args.q is not None
    seasonal = args.seasonal
    if args.auto and given:
        raise UserError("--auto chooses the orders: give either --auto or -p and -q")
    if given:
        for option, name in SEARCH_OPTIONS:
            if getattr(args, name) is not None:
                raise UserError(f"{option} is an option of the order search and goes with "
                                f"--auto (without -p and -q)")
        if args.d == "auto":
            raise UserError("--d auto chooses the differences in the order search: with -p "
                            "and -q give their number (e.g. --d 1), or use --auto")
        if isinstance(seasonal, int):
            raise UserError(f"--seasonal {seasonal} is the period of the order search: with -p "
                            f"and -q give the seasonal part P,D,Q,s (e.g. --seasonal "
                            f"0,1,1,{max(seasonal, 2)})")
        try:
            return fit(y, args.p or 0, args.q or 0, args.method, d=args.d or 0,
                       seasonal=seasonal, trend=args.trend, boxcox=args.boxcox,
                       fixed=args.fixed), None
        except ValueError as error:
            raise UserError(str(error)) from None
    if args.fixed is not None:
        raise UserError("--fixed holds parameters of a given model: it goes with -p and -q, "
                        "not with the order search")
    if isinstance(seasonal, tuple):
        raise UserError(f"--seasonal {','.join(map(str, seasonal))} is the seasonal part of a "
                        f"given model: the order search (--auto, or no -p and -q) takes the "
                        f"period alone (e.g. --seasonal {seasonal[3]})")
    try:
        chosen = select_order(y, args.max_p, args.max_q, method=args.method,
                              criterion=args.criterion or "bic",
                              d=None if args.d == "auto" else args.d, seasonal=seasonal,
                              max_P=args.max_P, max_Q=args.max_Q, D=args.D, trend=args.trend,
                              boxcox=args.boxcox, stepwise=args.stepwise, workers=args.workers)
    except ValueError as error:
        raise UserError(str(error)) from None
    return chosen.results, chosen


def _check_usable(results: arma_results, method: str) -> str:
    """The label of the model; UnusableFit when its fit is unusable (its log-likelihood not
    finite, its scale zero)."""
    model = _label(results.order, results.seasonal_order)
    problem = _checks.unusable(results)
    if problem is not None:
        raise UnusableFit(f"the {method} fit of {model} is unusable: {problem}")
    return model


def run_forecast(args: argparse.Namespace, out: TextIO) -> None:
    """Forecasts the next --horizon values of the series from the model of the options (or
    the one select_order chooses) and writes the forecasts with their intervals, dated by
    the file's dates where it has them."""
    y, dates = _dated_series(args)
    results, selected = _forecast_model(args, y)
    model = _check_usable(results, args.method)
    try:
        frame = results.forecast_frame(args.horizon, alpha=args.alpha)
    except ValueError as error:
        raise UserError(str(error)) from None
    for column in ("mean", "lower", "upper"):
        values = frame[column].to_numpy(dtype=np.float64)
        if not np.all(np.isfinite(values)):
            step = int(np.flatnonzero(~np.isfinite(values))[0]) + 1
            what = "forecast" if column == "mean" else f"{column} bound"
            raise UnusableFit(f"the {what} of the {args.method} fit of {model} at step {step} "
                              f"is {values[step - 1]}")
    write_forecast(frame, results, args.method, selected, dates is not None, args.alpha,
                   args.json, out)


def run_report(args: argparse.Namespace, out: TextIO) -> None:
    """Writes the HTML page of the series of the file (vornake.report): the model that
    select_order chooses with the options of the search, as 'forecast' chooses it without -p
    and -q, its outliers and cleaned values, its coefficients, forecasts and diagnostics."""
    if importlib.util.find_spec("matplotlib") is None:
        raise UserError("the report draws its pictures with matplotlib, which is not "
                        "installed: pip install vornake[plot]")
    y, dates = _dated_series(args)
    results, chosen = _chosen_model(args, y)
    _check_usable(results, args.method)
    name = args.file if args.file != "-" else "standard input"
    source = f"{name}" + (f", column {args.column}" if args.column is not None else "") \
        + (f"; {len(dates)} dates" if dates is not None else "; no dates")
    try:
        page = html_report(results, title=f"vornake report: {name}", source=source,
                           selection=chosen, steps=args.horizon, alpha=args.alpha)
    except ValueError as error:
        raise UserError(str(error)) from None
    _write_output(page, args.output, out)
