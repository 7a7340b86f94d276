"""Residual diagnostics of a fit: the Ljung-Box test and the pictures of a results object.

``ljung_box`` is statsmodels' ``acorr_ljungbox`` with ``model_df = p + q``; the pictures need
matplotlib (``pip install vornake[plot]``) and are drawn on a new ``Figure`` each, without
pyplot, so they neither show a window nor touch pyplot's current figure.
"""

from __future__ import annotations

import math
import numbers
from statistics import NormalDist
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

from ._autocorrelation import _nlags, _series, autocorrelations
from ._index import time_axis

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from ._arma_results import arma_results

Array = npt.NDArray[np.float64]

# Markers of the outlier types in the pictures.
_MARKERS = {"AO": ("x", "tab:red"), "IO": ("^", "tab:orange"), "LS": ("s", "tab:purple"),
            "TC": ("D", "tab:green")}


def chi2_sf(x: float, df: int) -> float:
    """P(X > x) for X chi-square with df (a positive integer) degrees of freedom, from the
    closed forms of the incomplete gamma function at integer and half-integer arguments:

        even df:  exp(-x/2) sum_{k < df/2} (x/2)^k / k!,
        odd df:   erfc(sqrt(x/2)) + exp(-x/2) sum_{k=1..(df-1)/2} (x/2)^(k - 1/2) / Gamma(k + 1/2),

    each term formed through its logarithm, so that nothing overflows."""
    if math.isnan(x):
        return math.nan
    if x <= 0.0:
        return 1.0
    if math.isinf(x):
        return 0.0
    half = x / 2.0
    log_half = math.log(half)
    if df % 2 == 0:
        total = sum(math.exp(-half + k * log_half - math.lgamma(k + 1.0))
                    for k in range(df // 2))
    else:
        total = math.erfc(math.sqrt(half)) + sum(
            math.exp(-half + (k - 0.5) * log_half - math.lgamma(k + 0.5))
            for k in range(1, (df - 1) // 2 + 1))
    return min(max(total, 0.0), 1.0)


def ljung_box(resid: npt.ArrayLike, lags: object = None, model_df: int = 0) -> pd.DataFrame:
    """The Ljung-Box statistics of residuals at lags 1 to ``lags``.

    Q(h) = n (n + 2) sum_{k=1..h} r_k^2 / (n - k), r_k the sample autocorrelations of the n
    residuals that are not NaN, and its p-value from the chi-square distribution with
    h - model_df degrees of freedom (NaN where that is not positive).

    Parameters
    ----------
    resid : array_like
        The residuals (NaN entries, start-up values, are left out).
    lags : int, optional
        The largest lag, a positive integer less than n (default: min(10, n // 5)).
    model_df : int, optional
        Degrees of freedom used by the model, p + q for an ARMA(p, q) fit.

    Returns
    -------
    pandas.DataFrame
        Indexed by lag, with the columns ``lb_stat`` and ``lb_pvalue``.
    """
    values = np.asarray(resid, dtype=np.float64)
    values = values[~np.isnan(values)]
    n = len(values)
    if lags is None:
        lags = min(10, n // 5)
    if isinstance(lags, bool) or not isinstance(lags, numbers.Integral) or int(lags) <= 0:
        raise ValueError(f"lags must be a positive integer, got {lags!r}")
    h = int(lags)
    if h >= n:
        raise ValueError(f"lags must be less than the number of residuals, {n}, got {lags}")
    x = values - values.mean()
    denominator = x @ x
    with np.errstate(divide="ignore", invalid="ignore"):
        r = np.array([x[: n - k] @ x[k:] for k in range(1, h + 1)]) / denominator
    k = np.arange(1, h + 1)
    q = n * (n + 2) * np.cumsum(r * r / (n - k))
    df = k - model_df
    p = np.array([chi2_sf(float(stat), int(d)) if d > 0 else math.nan
                  for stat, d in zip(q.tolist(), df.tolist())], dtype=np.float64)
    return pd.DataFrame({"lb_stat": q, "lb_pvalue": p}, index=pd.Index(k, name="lag"))


def _new_figure(size: tuple[float, float]) -> Figure:
    try:
        from matplotlib.figure import Figure
    except ImportError as error:  # pragma: no cover - depends on the installation
        raise ImportError("The pictures need matplotlib: pip install vornake[plot]") from error
    return Figure(figsize=size, layout="constrained")


def plot_diagnostics(results: arma_results, lags: int = 20) -> Figure:
    """Four pictures of the standardised residuals: against time (outliers marked), their
    histogram with the standard normal density, a normal Q-Q plot, and their autocorrelations
    with the +-1.96 / sqrt(n) band. Time is the dates of a series with dates (the labels of
    an integer range), else the positions (``_index.time_axis``)."""
    standard = results.standardized_resid
    keep = ~np.isnan(standard)
    z = standard[keep]
    time, _, axis_name = time_axis(results._index, len(standard))
    figure = _new_figure((11.0, 7.5))
    axes = figure.subplots(2, 2)

    ax = axes[0, 0]
    ax.plot(time[keep], z, color="0.3", linewidth=0.8)
    table = results.outliers()
    for kind, (marker, colour) in _MARKERS.items():
        at = table.position[table.type == kind].to_numpy()
        if at.size:
            ax.plot(time[at], standard[at], marker, color=colour, linestyle="none", label=kind)
    ax.axhline(0.0, color="0.6", linewidth=0.6)
    ax.set_title("Standardised residuals")
    ax.set_xlabel(axis_name)
    if len(table):
        ax.legend(fontsize=8, loc="upper right")

    ax = axes[0, 1]
    ax.hist(z, bins="auto", density=True, color="0.7", edgecolor="0.4", label="residuals")
    grid = np.linspace(min(-4.0, float(z.min(initial=0.0))), max(4.0, float(z.max(initial=0.0))),
                       400)
    ax.plot(grid, np.exp(-grid * grid / 2.0) / math.sqrt(2.0 * math.pi), color="tab:blue",
            label="N(0, 1)")
    ax.set_title("Histogram and normal density")
    ax.legend(fontsize=8)

    ax = axes[1, 0]
    ordered = np.sort(z)
    count = len(ordered)
    normal = NormalDist()
    theoretical = np.array([normal.inv_cdf((i + 0.5) / count) for i in range(count)])
    ax.plot(theoretical, ordered, ".", color="0.3", markersize=3)
    if count:
        ends = [float(theoretical[0]), float(theoretical[-1])]
        ax.plot(ends, ends, color="tab:red", linewidth=0.8)
    ax.set_title("Normal Q-Q")
    ax.set_xlabel("theoretical quantiles")
    ax.set_ylabel("sample quantiles")

    ax = axes[1, 1]
    nlags = max(min(lags, count - 1), 1) if count > 1 else 0
    if nlags > 0:
        rho = autocorrelations(_series(z), _nlags(nlags, count, 0))
        ax.vlines(np.arange(1, nlags + 1), 0.0, rho[1:], color="0.3")
        band = 1.96 / math.sqrt(count)
        ax.axhspan(-band, band, color="tab:blue", alpha=0.15)
    ax.axhline(0.0, color="0.6", linewidth=0.6)
    ax.set_title("Autocorrelations of the residuals")
    ax.set_xlabel("lag")
    figure.suptitle(f"{_title(results)}: "
                    f"{'robust' if results.robust else 'classical'} residuals")
    return figure


def _title(results: arma_results) -> str:
    """The model and the estimator, e.g. "ARMA(1, 1) by bip_mm"."""
    return f"{results._model_text()} by {results.estimator or results.method}"


def plot(results: arma_results, steps: int = 12, alpha: float = 0.05,
         exog: Any = None) -> Figure:
    """The series, its cleaned version, the outliers by type and the forecasts of the next
    ``steps`` values with their (1 - alpha) intervals, as a band. A model with regressors
    forecasts with their future values ``exog`` of shape (steps, k); without them the figure
    has no forecasts. A series with dates is drawn at its dates and its forecasts at the dates
    after it (an integer range at its labels), any other at the positions
    (``_index.time_axis``)."""
    if isinstance(steps, bool) or not isinstance(steps, numbers.Integral):
        raise TypeError(f"steps must be an integer, got {type(steps).__name__}")
    steps = int(steps)
    if exog is None and getattr(results, "exog_names", []):
        steps = 0
    y = np.asarray(results._series_values(), dtype=np.float64)
    n = len(y)
    figure = _new_figure((11.0, 4.5))
    ax = figure.subplots()
    t, future, axis_name = time_axis(results._index, n, max(steps, 0))
    ax.plot(t, y, color="0.6", linewidth=0.8, label="series")
    cleaned = np.asarray(results.cleaned, dtype=np.float64)
    if not np.array_equal(cleaned, y):
        ax.plot(t, cleaned, color="tab:blue", linewidth=0.9, label="cleaned")
    table = results.outliers()
    for kind, (marker, colour) in _MARKERS.items():
        at = table.position[table.type == kind].to_numpy()
        if at.size:
            ax.plot(t[at], y[at], marker, color=colour, linestyle="none", label=kind)
    if steps > 0:
        extra = {} if exog is None else {"exog": exog}
        mean = np.asarray(results.forecast(steps, **extra), dtype=np.float64)
        interval = np.asarray(results.forecast_interval(steps, alpha, **extra),
                              dtype=np.float64)
        ax.plot(future, mean, color="tab:red", linewidth=1.2, label="forecast")
        ax.fill_between(future, interval[:, 0], interval[:, 1], color="tab:red", alpha=0.15,
                        label=f"{100 * (1 - alpha):g}% interval")
    ax.set_xlabel(axis_name)
    ax.set_title(_title(results))
    ax.legend(fontsize=8, loc="upper left")
    return figure
