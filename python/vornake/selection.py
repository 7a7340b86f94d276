"""Choosing the orders of an ARIMA model by an information criterion that outliers cannot fool.

    sel = vornake.select_order(y, max_p=3, max_q=3)
    sel.order, sel.results, sel.table

Every candidate (p, q) (and (P, Q) for a seasonal model, and with or without a drift for
d + D = 1) is fitted by the same estimator and scored by an information criterion; the
candidate with the smallest value is chosen. With no options the selection runs as R's
``forecast::auto.arima``: the season comes from the frequency of a pandas index
(``vornake._index.season_of``), D from the seasonal strength of the STL decomposition and d
from the KPSS test (``vornake.unitroot``; the robust forms for the robust methods), the
default bounds are fitted to the length of the series, and ``boxcox="auto"`` takes Guerrero's
lambda (``vornake._model.guerrero_lambda``).

The criterion of a classical fit (``ols``, ``mle``) is the Gaussian one,

    AIC = -2 llf + 2 k,   BIC = -2 llf + k log n,   AICc = AIC + 2 k (k + 1) / (n - k - 1),

with llf the exact Gaussian log-likelihood, n the number of values of the (differenced)
series and k the number of free parameters plus one for the innovation variance.

The Gaussian llf of a robust fit is the likelihood of the contaminated data: a single spike of
5 sd adds about 25 to -2 llf, and a model that spends parameters on following the spikes
(typically a higher AR or MA order) wins; in trials on AR(2) series with 5% spikes the
Gaussian BIC of the robust fits chose the true order in none. A robust fit is scored instead by
the robust criterion, the Gaussian one with the likelihood profiled at a robust, efficient
scale of the fit's robust residuals:

    rAIC = n (log(2 pi tau^2) + 1) + 2 k,   rBIC = n (log(2 pi tau^2) + 1) + k log n,
    rAICc = rAIC + 2 k (k + 1) / (n - k - 1),

where tau is the tau scale (Yohai and Zamar, 1988) of the one-step prediction residuals of
the robust filter at the fit's estimates (``results.resid``):

    tau^2 = s0^2 mean(rho_c2(r_t / s0)) / E rho_c2(Z),   mean rho_c1(r_t / s0) = 1/2,

with Tukey's bisquare rho (maximum 1), c1 = 1.5476 (s0, the M-scale of 50% breakdown) and
c2 = 6.08 (95% efficiency at the normal model). Why these choices:

- The robust filter's residuals show each outlier once, at its own time, instead of spreading
  it over the following residuals as the raw recursion does; so a spike costs every candidate
  about the same.
- rho is bounded, so each spike moves tau^2 by at most a bounded amount, whatever its size.
- At the normal model tau^2 estimates the innovation variance with 95% efficiency, so that
  n log tau^2 differs between nested models nearly as n log sigma2_ML does and the penalty
  k log n keeps its meaning; without outliers the robust criterion then chooses as the
  Gaussian one. The fit's own scale (``results.sigma2``, the S or BIP-S scale the estimator
  minimises) has an efficiency near 30% and makes a criterion that overfits: in trials of 20
  clean AR(2) series of 200 values it chose the true order in 7, against 18 for the tau form.
"""

from __future__ import annotations

import math
import time
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

import _vornake

from . import _checks, _exog
from ._constants import ESTIMATORS
from ._index import season_of, series_index
from ._model import (boxcox_transform, check_boxcox, check_boxcox_auto, check_trend,
                     differencing_coefficients)
from ._threads import _workers
from ._threads import quiet as quiet
from .inference import arma_results
from .outliers import _bisquare, m_scale as m_scale, zero_residuals
from .unitroot import MIN_LENGTH, ndiffs, nsdiffs

Array = npt.NDArray[np.float64]

# The information criteria by name.
CRITERIA: tuple[str, ...] = ("aic", "bic", "aicc")

# The methods scored by the Gaussian criterion; the others by the robust one.
_CLASSICAL = ("ols", "mle")

# The largest number of candidates searched in full by default; beyond it the search is
# stepwise.
GRID_LIMIT = 36

# The default bounds, before they are fitted to the length of the series.
DEFAULT_MAX_P = DEFAULT_MAX_Q = 5
DEFAULT_MAX_SEASONAL = 1

# A candidate: (p, q, P, Q, drift), drift 1 for a model with the drift (trend "c") where the
# search tries the model with and without it, else 0.
Candidate = tuple[int, int, int, int, int]


class order_selection:
    """The outcome of ``vornake.select_order``.

    Attributes
    ----------
    order : tuple of int
        (p, d, q) of the chosen model.
    seasonal_order : tuple of int
        (P, D, Q, s) of the chosen model, (0, 0, 0, 0) without a seasonal part.
    results : arma_results
        The results of the chosen fit, as ``vornake.fit`` gives them for the chosen orders.
    table : pandas.DataFrame
        One row per candidate fitted, sorted by the criterion (failed fits last): the orders
        ``p``, ``d``, ``q`` (and ``P``, ``D``, ``Q``, ``s`` for a seasonal model), ``method``
        (the method of the fit's result), ``sigma2`` and ``llf`` (as the results give them),
        ``tau_scale`` (the tau scale of the robust residuals, for the robust criterion),
        ``criterion`` (the value of the
        criterion used), ``convergence``, ``boundary`` (a root at or next to the unit circle:
        such a fit is chosen only when every converged fit has one), ``time`` (seconds spent
        fitting), ``error`` (missing, or the failure "ValueError: ...") and ``chosen``.
    criterion : str
        ``"aic"``, ``"bic"`` or ``"aicc"``.
    robust_criterion : bool
        Whether the criterion is the robust form built on the fit's robust scale.
    search : str
        ``"grid"`` (every candidate within the bounds) or ``"stepwise"``.
    method : str
        The estimator.
    trend : str
        The trend code of the chosen model (``"c"``: a mean for d + D = 0, a drift for
        d + D = 1; ``"n"``: none; ``"t"``).
    boxcox : float or None
        The Box-Cox lambda of every candidate (Guerrero's with ``boxcox="auto"``), or None.
    bounds : tuple of int
        (max_p, max_q, max_P, max_Q) as searched: the default bounds fitted to the series.
    """

    def __init__(self, order: tuple[int, int, int], seasonal_order: tuple[int, int, int, int],
                 results: arma_results, table: pd.DataFrame, criterion: str,
                 robust_criterion: bool, search: str, method: str, trend: str = "c",
                 boxcox: float | None = None,
                 bounds: tuple[int, int, int, int] = (0, 0, 0, 0)) -> None:
        self.order = order
        self.seasonal_order = seasonal_order
        self.results = results
        self.table = table
        self.criterion = criterion
        self.robust_criterion = robust_criterion
        self.search = search
        self.method = method
        self.trend = trend
        self.boxcox = boxcox
        self.bounds = bounds

    def __setstate__(self, state: dict[str, Any]) -> None:
        # Selections pickled before the trend, the Box-Cox lambda and the bounds were kept.
        self.__dict__.update({"trend": "c", "boxcox": None, "bounds": (0, 0, 0, 0), **state})

    @property
    def criterion_label(self) -> str:
        """The criterion as the table names it: ``"bic"``, or ``"robust bic"``."""
        return ("robust " if self.robust_criterion else "") + self.criterion

    def _model_text(self) -> str:
        p, d, q = self.order
        text = f"ARIMA({p}, {d}, {q})"
        big_p, big_d, big_q, s = self.seasonal_order
        if s:
            text += f"({big_p}, {big_d}, {big_q})_{s}"
        if self.trend == "c" and d + big_d == 1:
            text += " with drift"
        return text

    def __str__(self) -> str:
        columns = [c for c in self.table.columns if c not in ("error",)]
        lines = [f"Order selection by {self.criterion_label} ({self.search} search, "
                 f"method {self.method}): {len(self.table)} candidates",
                 self.table[columns].to_string(index=False),
                 f"Chosen: {self._model_text()}"]
        failed = self.table[self.table["error"].notna()]
        for _, row in failed.iterrows():
            lines.append(f"Failed: p={row['p']}, q={row['q']}: {row['error']}")
        return "\n".join(lines)

    def __repr__(self) -> str:
        return (f"<order_selection {self._model_text()} by {self.criterion_label}, "
                f"{len(self.table)} candidates ({self.search})>")


# The tau scale: an M-scale s0 with Tukey's bisquare rho_c1, c1 = 1.5476 and b = 1/2 (50%
# breakdown), then tau^2 = s0^2 mean(rho_c2(r / s0)) / E rho_c2(Z), c2 = 6.08 (95% efficiency
# at the normal model).
_C2 = 6.08


def _normal_expectation(c: float) -> float:
    """E rho_c(Z) for a standard normal Z, by the trapezoid rule on a fine grid plus the
    tails."""
    x = np.linspace(0.0, c, 20001)
    density = np.exp(-0.5 * x * x) / math.sqrt(2.0 * math.pi)
    values = _bisquare(x, c) * density
    inner = float(np.sum((values[1:] + values[:-1]) * np.diff(x)) / 2.0)
    return 2.0 * inner + math.erfc(c / math.sqrt(2.0))


_E_C2 = _normal_expectation(_C2)


def tau_scale(r: npt.ArrayLike) -> float:
    """The tau scale of the residuals r (NaN values left out): tau^2 = s0^2 mean(rho_c2(r /
    s0)) / E rho_c2(Z), s0 the M-scale with bisquare rho_c1, c1 = 1.5476, b = 1/2, and
    c2 = 6.08. It estimates the standard deviation at the normal model with 95% efficiency and
    breaks down only beyond half the residuals. Residuals of which ZERO_SHARE or more are
    exactly zero (values of the series that repeat) are an atom at zero that would pull it
    down, to zero beyond half of them: their tau scale is that of the nonzero ones times the
    square root of their share, the standard deviation of innovations that are zero that often
    (see ``vornake.outliers.zero_residuals``)."""
    r = np.asarray(r, dtype=np.float64)
    r = r[np.isfinite(r)]
    ties = zero_residuals(r)
    if ties is not None:
        return math.sqrt(1.0 - ties.share) * tau_scale(ties.nonzero)
    s0 = m_scale(r)
    if not (math.isfinite(s0) and s0 > 0.0):
        return s0
    return s0 * math.sqrt(float(np.mean(_bisquare(r / s0, _C2))) / _E_C2)


def criterion_value(criterion: str, robust: bool, nobs: int, k: int, llf: float,
                    scale2: float) -> float:
    """The information criterion of a fit (see the module documentation): Gaussian from the
    log-likelihood ``llf``, robust from the squared robust scale ``scale2`` (tau^2); k counts
    the free parameters and the innovation variance. NaN without values to score (a fit whose
    likelihood no observation adds to, as the exact filter of a fit at the unit root)."""
    if nobs <= 0:
        return math.nan
    if robust:
        if not (math.isfinite(scale2) and scale2 > 0.0):
            return math.nan
        deviance = nobs * (math.log(2.0 * math.pi * scale2) + 1.0)
    else:
        deviance = -2.0 * llf
        if not math.isfinite(deviance):
            return math.nan
    if criterion == "bic":
        return deviance + k * math.log(nobs)
    value = deviance + 2.0 * k
    if criterion == "aicc":
        if nobs - k - 1 <= 0:
            return math.nan
        value += 2.0 * k * (k + 1) / (nobs - k - 1)
    return value


def _check_bound(name: str, value: Any) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a non-negative integer, got "
                        f"{_checks.type_name(value)}")
    if value < 0:
        raise ValueError(f"{name} must be a non-negative integer, got {int(value)}")
    return int(value)


def _check_difference(name: str, value: Any) -> int | None:
    if value is None:
        return None
    if isinstance(value, str) and value == "auto":
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a non-negative integer or None, got "
                        f"{_checks.type_name(value)}")
    if not 0 <= value <= 2:
        raise ValueError(f"{name} must be 0, 1, 2 or None (chosen by a unit-root test), "
                         f"got {int(value)}")
    return int(value)


def _grid(max_p: int, max_q: int, max_big_p: int, max_big_q: int,
          drift: int = 0) -> list[Candidate]:
    return [(p, q, big_p, big_q, c) for c in range(drift, -1, -1)
            for big_p in range(max_big_p + 1) for big_q in range(max_big_q + 1)
            for p in range(max_p + 1) for q in range(max_q + 1)]


def _neighbours(c: Candidate, bounds: Candidate) -> list[Candidate]:
    """The candidates one step from c, as auto.arima's stepwise search moves: one order up or
    down, or both orders of a part together, and the drift in or out where it is searched."""
    p, q, big_p, big_q, drift = c
    moves = [(1, 0, 0, 0, 0), (-1, 0, 0, 0, 0), (0, 1, 0, 0, 0), (0, -1, 0, 0, 0),
             (1, 1, 0, 0, 0), (-1, -1, 0, 0, 0), (1, -1, 0, 0, 0), (-1, 1, 0, 0, 0)]
    if bounds[2] or bounds[3]:
        moves += [(0, 0, 1, 0, 0), (0, 0, -1, 0, 0), (0, 0, 0, 1, 0), (0, 0, 0, -1, 0),
                  (0, 0, 1, 1, 0), (0, 0, -1, -1, 0)]
    if bounds[4]:
        moves.append((0, 0, 0, 0, 1 - 2 * drift))
    out = []
    for move in moves:
        n = (p + move[0], q + move[1], big_p + move[2], big_q + move[3], drift + move[4])
        if all(0 <= value <= bound for value, bound in zip(n, bounds)):
            out.append(n)
    return out


class _candidate_fit:
    """One fitted candidate: its fit (or the exception), time and criterion."""

    def __init__(self, candidate: Candidate, outcome: Any, seconds: float) -> None:
        self.candidate = candidate
        self.outcome = outcome
        self.seconds = seconds
        self.value = math.nan
        self.sigma2 = math.nan
        self.llf = math.nan
        self.method: str | None = None
        self.convergence = False
        self.boundary = False
        self.error: str | None = None
        self.scale = math.nan
        self.results: arma_results | None = None


class _problem:
    """The series and the settings of one selection."""

    def __init__(self, y: Array, method: str, criterion: str, robust: bool, d: int,
                 big_d: int, s: int, trend: str | None, exog: Any = None,
                 data: Array | None = None, boxcox: float | None = None) -> None:
        # The series the candidates are fitted to (Box-Cox transformed with a lambda), and the
        # data themselves.
        self.y = y
        self.data = y if data is None else data
        self.boxcox = boxcox
        self.method = method
        self.criterion = criterion
        self.robust = robust
        self.d = d
        self.big_d = big_d
        self.s = s
        self.trend = trend
        # The regressors as given (checked once the differencing is known) and as an array.
        self.exog = exog
        self.xreg: Array | None = None
        self.exog_names: list[str] = []
        self.plain = (d == 0 and big_d == 0 and s == 0 and trend in (None, "c") and exog is None
                      and boxcox is None)
        # Without a given trend, the models of d + D = 1 are tried with and without the drift,
        # as auto.arima does.
        self.drift = trend is None and d + big_d == 1

    def trend_of(self, candidate: Candidate) -> str:
        """The trend code of a candidate."""
        if self.drift:
            return "c" if candidate[4] else "n"
        return check_trend(self.trend, self.d + self.big_d)

    def check_exog(self, index: Any) -> None:
        """The regressors as the fits take them, checked as ``vornake.fit`` checks them."""
        if self.exog is None:
            return
        trend = check_trend(self.trend, self.d + self.big_d)
        xreg, self.exog_names = _exog.check_exog(
            self.exog, len(self.y), index, differencing_coefficients(self.d, self.big_d, self.s),
            trend, [])
        self.xreg = xreg if self.exog_names else None
        self.plain = self.plain and self.xreg is None

    def fit(self, candidate: Candidate) -> _candidate_fit:
        p, q, big_p, big_q, _ = candidate
        start = time.perf_counter()
        outcome: Any
        try:
            if self.plain:
                # The batch runs without the interpreter lock, so candidates fitted on
                # several threads run in parallel; its fit is the estimator's, bit for bit.
                outcome = _vornake._fit_batch([self.y], p, q, self.method, 1, None)[0]
            else:
                trend = self.trend_of(candidate)
                if self.xreg is None:
                    outcome = _vornake.fit_arima(self.y, (p, self.d, q),
                                                 (big_p, self.big_d, big_q, self.s), trend,
                                                 self.method)
                else:
                    outcome = _vornake.fit_arima(self.y, (p, self.d, q),
                                                 (big_p, self.big_d, big_q, self.s), trend,
                                                 self.method, xreg=self.xreg)
        except Exception as error:  # a failed candidate stays in the table
            outcome = error
        return _candidate_fit(candidate, outcome, time.perf_counter() - start)

    def score(self, done: _candidate_fit, index: Any) -> None:
        """The criterion of a fitted candidate, and its results (warnings are the caller's
        to catch)."""
        outcome = done.outcome
        if isinstance(outcome, BaseException):
            done.error = f"{type(outcome).__name__}: {outcome}"
            return
        try:
            results = _results(self, outcome, index)
        except Exception as error:
            done.error = f"{type(error).__name__}: {error}"
            return
        done.results = results
        done.method = outcome.result.method.name
        done.convergence = bool(outcome.result.convergence)
        done.boundary = bool(results.boundary)
        done.sigma2 = float(results.sigma2)
        done.llf = float(results.llf)
        k = len(results.params) + 1
        if self.robust:
            done.scale = tau_scale(np.asarray(results._resid, dtype=np.float64))
        done.value = criterion_value(self.criterion, self.robust, int(results.nobs), k,
                                     done.llf, done.scale ** 2)


def _run(problem: _problem, candidates: Sequence[Candidate], workers: int,
         pool: ThreadPoolExecutor | None, index: Any) -> list[_candidate_fit]:
    if pool is None or workers <= 1 or len(candidates) <= 1 or not problem.plain:
        fits = [problem.fit(c) for c in candidates]
    else:
        fits = list(pool.map(problem.fit, candidates))
    # The results are read on this thread: the warnings of candidates are not the user's.
    with quiet():
        for done in fits:
            problem.score(done, index)
    return fits


def _best(fits: Sequence[_candidate_fit]) -> _candidate_fit | None:
    """The candidate with the smallest criterion among the converged fits inside the
    stationary and invertible region (a fit with a root at or next to the unit circle is no
    regular estimate, and auto.arima passes over such candidates too); among the converged
    fits when every one is at the boundary, and among all fits with a criterion when none
    converged. Ties go to the smaller model, then the earlier one."""
    scored = [f for f in fits if math.isfinite(f.value)]
    converged = [f for f in scored if f.convergence]
    regular = [f for f in converged if not f.boundary]
    pool = regular or converged or scored
    if not pool:
        return None
    return min(pool, key=lambda f: (f.value, sum(f.candidate)))


def _search(problem: _problem, bounds: Candidate, stepwise: bool, workers: int,
            index: Any) -> list[_candidate_fit]:
    with ThreadPoolExecutor(max_workers=workers) if workers > 1 else _null_pool() as pool:
        if not stepwise:
            return _run(problem, _grid(*bounds), workers, pool, index)
        # auto.arima's start: (2, 2)(1, 1), (0, 0)(0, 0), (1, 0)(1, 0), (0, 1)(0, 1), within
        # the bounds, with the drift where it is searched, and (0, 0)(0, 0) without it; then
        # the neighbours of the best model until none improves on it.
        starts: list[Candidate] = []
        drift = bounds[4]
        for c in [(2, 2, 1, 1, drift), (0, 0, 0, 0, drift), (1, 0, 1, 0, drift),
                  (0, 1, 0, 1, drift), (0, 0, 0, 0, 0)]:
            clipped = tuple(min(v, b) for v, b in zip(c, bounds))
            if clipped not in starts:
                starts.append(clipped)  # type: ignore[arg-type]
        fits = _run(problem, starts, workers, pool, index)
        seen = {f.candidate for f in fits}
        best = _best(fits)
        while best is not None:
            fresh = [c for c in _neighbours(best.candidate, bounds) if c not in seen]
            if not fresh:
                break
            more = _run(problem, fresh, workers, pool, index)
            fits += more
            seen.update(fresh)
            new_best = _best(fits)
            if new_best is best:
                break
            best = new_best
        return fits


class _null_pool:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *args: Any) -> None:
        return None


def _table(fits: Sequence[_candidate_fit], chosen: _candidate_fit | None, d: int, big_d: int,
           s: int, problem: _problem) -> pd.DataFrame:
    text = "str" if int(pd.__version__.split(".")[0]) >= 3 else object
    rows = sorted(fits, key=lambda f: (not math.isfinite(f.value),
                                       f.value if math.isfinite(f.value) else 0.0,
                                       sum(f.candidate)))
    columns: dict[str, Any] = {
        "p": np.array([f.candidate[0] for f in rows], dtype=np.int64),
        "d": np.full(len(rows), d, dtype=np.int64),
        "q": np.array([f.candidate[1] for f in rows], dtype=np.int64),
    }
    if s:
        columns["P"] = np.array([f.candidate[2] for f in rows], dtype=np.int64)
        columns["D"] = np.full(len(rows), big_d, dtype=np.int64)
        columns["Q"] = np.array([f.candidate[3] for f in rows], dtype=np.int64)
        columns["s"] = np.full(len(rows), s, dtype=np.int64)
    columns["trend"] = pd.array([problem.trend_of(f.candidate) for f in rows], dtype=text)
    columns["method"] = pd.array([f.method for f in rows], dtype=text)
    columns["sigma2"] = np.array([f.sigma2 for f in rows])
    columns["llf"] = np.array([f.llf for f in rows])
    columns["tau_scale"] = np.array([f.scale for f in rows])
    columns["criterion"] = np.array([f.value for f in rows])
    columns["convergence"] = np.array([f.convergence for f in rows], dtype=bool)
    columns["boundary"] = np.array([f.boundary for f in rows], dtype=bool)
    columns["time"] = np.array([f.seconds for f in rows])
    columns["error"] = pd.array([f.error for f in rows], dtype=text)
    columns["chosen"] = np.array([f is chosen for f in rows], dtype=bool)
    return pd.DataFrame(columns)


def select_order(y: Any, max_p: int | None = None, max_q: int | None = None, *,
                 method: str = "bip_mm", criterion: str = "bic", d: int | str | None = None,
                 seasonal: int | None = None, max_P: int | None = None,
                 max_Q: int | None = None, D: int | str | None = None,
                 trend: str | None = None, boxcox: float | str | None = None,
                 robust_criterion: bool | None = None, stepwise: bool | None = None,
                 exog: Any = None, workers: int | None = None) -> order_selection:
    """Choose the orders p and q (and P and Q) of an ARIMA model by an information criterion.

    Every candidate ARIMA(p, d, q)(P, D, Q)_s with p <= max_p, q <= max_q (P <= max_P,
    Q <= max_Q) is fitted by ``method`` and scored; the converged fit with the smallest
    criterion is chosen (ties to the smaller model). Classical fits (``ols``, ``mle``) are
    scored by the Gaussian AIC, BIC or AICc of their exact likelihood, as statsmodels and R
    compute them. A robust fit is scored by the robust criterion, the Gaussian one with the
    likelihood profiled at the tau scale of its robust residuals:

        rBIC = n (log(2 pi tau^2) + 1) + k log n,   rAIC = n (log(2 pi tau^2) + 1) + 2 k,

    (rAICc adds 2 k (k + 1) / (n - k - 1)), n the values of the differenced series, k the free
    parameters plus the scale, and tau the tau scale (``tau_scale``: bisquare M-scale of 50%
    breakdown, then 95% efficiency at the normal model) of the robust filter's one-step
    prediction residuals ``results.resid``. Those residuals show each outlier once, and the
    bounded rho limits what a spike does to tau, so spikes do not pull the choice toward the
    models that follow them, as they pull the Gaussian criterion, which counts their squares
    in full; and the high efficiency of tau makes the robust criterion choose as the Gaussian
    one on clean data. See ``vornake.selection`` for the reasoning and the trials behind it.

    With the defaults it runs as an automatic forecaster (R's ``forecast::auto.arima``): the
    season comes from the frequency of a pandas index, the differences from unit-root tests,
    the bounds are fitted to the length of the series and the models of d + D = 1 are tried
    with and without a drift.

    Parameters
    ----------
    y : array_like
        The series: a 1-D array, a list of numbers, a pandas Series or a one-column DataFrame.
    max_p, max_q : int, optional
        The largest AR and MA orders tried. Default 5 each, fitted to the series: at most a
        third of its observed values, and lowered (the larger one first) until the largest
        candidate has its lags and four values per parameter. A bound given is kept, and
        ValueError says when it is too large.
    method : str, optional
        The estimator, as in ``vornake.fit`` (default ``"bip_mm"``).
    criterion : str, optional
        ``"bic"`` (default), ``"aic"`` or ``"aicc"``.
    d : int, None or "auto", optional
        The number of differences; None or "auto" (default) chooses 0, 1 or 2 by the KPSS
        test at 5% (see ``ndiffs``), after the seasonal differences: on the robustly cleaned
        series for the robust methods, on the series itself for ``ols`` and ``mle`` (as R's
        ``ndiffs``).
    seasonal : int, optional
        The period s >= 2 of a seasonal model, or 1 for none. Default: the season of the
        frequency of a pandas date or period index (monthly 12, quarterly 4, weekly 52, daily
        7, business-daily 5, hourly 24, by the minute or second 60; see
        ``vornake._index.season_of``), none for other series and NumPy input, and none when
        the series has fewer values than the seasonal test needs (2 s + 1, and 20). With a
        season, P and Q are searched up to ``max_P`` and ``max_Q`` with ``D`` seasonal
        differences.
    max_P, max_Q : int, optional
        The largest seasonal AR and MA orders (default 1 each, fitted to the series as
        ``max_p`` and ``max_q``: at most a third of its seasons).
    D : int, None or "auto", optional
        The number of seasonal differences; None or "auto" (default) chooses 0 or 1 by the
        seasonal strength of the STL decomposition (> 0.64, as R's ``nsdiffs``; see
        ``nsdiffs``): with the outliers the robust STL finds replaced for the robust methods,
        of the series itself for ``ols`` and ``mle``.
    trend : str, optional
        The trend of ``vornake.fit``. Default: a mean for d + D = 0, each candidate with and
        without a drift (trend ``"c"`` and ``"n"``, compared by the criterion) for d + D = 1,
        none for d + D = 2.
    boxcox : float or "auto", optional
        The Box-Cox lambda of ``vornake.fit`` for every candidate; ``"auto"`` is Guerrero's
        lambda in [-1, 2] with the season of the search (as R's ``BoxCox.lambda``; see
        ``vornake.fit``). The unit-root tests and the fits see the transformed series.
    robust_criterion : bool, optional
        Score by the robust criterion (default: for the robust methods, not for ``ols`` and
        ``mle``); False scores a robust fit by the Gaussian criterion.
    stepwise : bool, optional
        True: auto.arima's stepwise search, from (2, 2)(1, 1), (0, 0)(0, 0), (1, 0)(1, 0),
        (0, 1)(0, 1) (with the drift where it is searched) and (0, 0)(0, 0) without it, to
        the neighbours of the best model (one order up or down, or both orders of a part
        together, or the drift in or out) until none improves. False: the full grid. Default:
        the full grid when it holds at most 36 candidates, stepwise beyond.
    exog : array_like, optional
        Regressors of a regression with ARIMA errors, as ``vornake.fit(exog=)``: every
        candidate is the regression with those errors, and the criteria count the
        coefficients of the regressors. With ``d`` or ``D`` None the unit-root tests run on
        the residuals of the least-squares regression of y on the regressors, as auto.arima
        does.
    workers : int, optional
        Threads that fit candidates at once (default: the cores this process may use).

    Returns
    -------
    order_selection
        ``order``, ``seasonal_order``, ``trend``, ``boxcox``, ``bounds``, ``results`` (of the
        chosen fit), ``table`` (one row per candidate: orders, trend, criterion, convergence,
        time, error).

    Raises
    ------
    ValueError
        For an unknown method or criterion, negative bounds, a period below 1, bounds given
        that are too large for the series (the largest candidate needs at least four values
        per parameter beyond its lags), a series too short for the unit-root test when d, or
        D with a given season, is None (fewer than 20 values, or than 2 s + 1), a Box-Cox
        lambda that is not a number or "auto" or data that are not positive under it, or when
        no candidate could be fitted (the message gives the first failure).
    """
    if not isinstance(method, str) or method not in ESTIMATORS:
        raise ValueError(f"method must be one of {', '.join(ESTIMATORS)}, got {method!r}")
    if not isinstance(criterion, str) or criterion not in CRITERIA:
        raise ValueError(f"criterion must be one of {', '.join(CRITERIA)}, got {criterion!r}")
    given = {name: value is not None for name, value in
             (("max_p", max_p), ("max_q", max_q), ("max_P", max_P), ("max_Q", max_Q))}
    max_p = DEFAULT_MAX_P if max_p is None else _check_bound("max_p", max_p)
    max_q = DEFAULT_MAX_Q if max_q is None else _check_bound("max_q", max_q)
    max_big_p = DEFAULT_MAX_SEASONAL if max_P is None else _check_bound("max_P", max_P)
    max_big_q = DEFAULT_MAX_SEASONAL if max_Q is None else _check_bound("max_Q", max_Q)
    if seasonal is not None:
        s = _check_bound("seasonal", seasonal)
        if s < 1:
            raise ValueError(f"seasonal must be the period s >= 2, or 1 for no season, got {s}")
    if robust_criterion is None:
        robust = method not in _CLASSICAL
    elif isinstance(robust_criterion, (bool, np.bool_)):
        robust = bool(robust_criterion)
    else:
        raise TypeError(f"robust_criterion must be True, False or None, got "
                        f"{_checks.type_name(robust_criterion)}")
    if stepwise is not None and not isinstance(stepwise, (bool, np.bool_)):
        raise TypeError(f"stepwise must be True, False or None, got "
                        f"{_checks.type_name(stepwise)}")
    if trend is not None:
        check_trend(trend, 0 if trend == "c" else 1)
    if boxcox is not None and not (isinstance(boxcox, str) and boxcox == "auto"):
        check_boxcox(boxcox, np.empty(0))
    robust_tests = method not in _CLASSICAL
    workers = _workers(workers)
    # Every argument is checked before the series, so that a wrong one is named whatever
    # the series.
    d_given = _check_difference("d", d)
    big_d_arg = _check_difference("D", D)
    index = series_index(y)
    data = _checks.series("y", y)
    observed = data[np.isfinite(data)]
    if data.size and not observed.size:
        raise ValueError(f"y holds no observed value: all its {data.size} values are missing "
                         f"(NaN), and an ARMA model needs observed values")
    _checks.refuse_constant(data)
    if seasonal is None:
        # The season of the index, where the series is long enough for the seasonal test.
        s = season_of(index)
        if observed.size < max(MIN_LENGTH, 2 * s + 1):
            s = 1
    if s < 2:
        s, max_big_p, max_big_q = 0, 0, 0
    lam: float | None = None
    series = data
    if boxcox is not None:
        lam = check_boxcox(check_boxcox_auto(boxcox, data, max(s, 1)), data)
        series = boxcox_transform(data, lam) if lam is not None else data
    big_d_given = big_d_arg if s else 0
    tested = series
    if exog is not None and (big_d_given is None or d_given is None):
        tested = _regression_residuals(series, exog, index)
    if big_d_given is None:
        big_d_given = nsdiffs(tested, s, robust=robust_tests)
    if d_given is None:
        seasonal_diff = _difference(tested, 0, big_d_given, s)
        d_given = ndiffs(seasonal_diff, robust=robust_tests)
    d_, big_d = d_given, big_d_given
    bounds4 = _fitted_bounds(series, (max_p, max_q, max_big_p, max_big_q), d_, big_d, s,
                             tuple(not given[name] for name in ("max_p", "max_q", "max_P",
                                                                "max_Q")))
    _check_room(series, bounds4, d_, big_d, s)
    problem = _problem(series, method, criterion, robust, d_, big_d, s, trend, exog,
                       data=data, boxcox=lam)
    bounds: Candidate = (*bounds4, int(problem.drift))
    count = ((bounds[0] + 1) * (bounds[1] + 1) * (bounds[2] + 1) * (bounds[3] + 1)
             * (bounds[4] + 1))
    use_stepwise = count > GRID_LIMIT if stepwise is None else bool(stepwise)
    problem.check_exog(index)
    fits = _search(problem, bounds, use_stepwise, workers, index)
    chosen = _best(fits)
    table = _table(fits, chosen, d_, big_d, s, problem)
    if chosen is None:
        first = next((f.error for f in fits if f.error), "no candidate has a finite criterion")
        raise ValueError(f"y: no candidate model could be fitted ({first})")
    p, q, big_p, big_q, _ = chosen.candidate
    # Made again outside the search, so that its warnings (a degenerate fit) are seen.
    results = _results(problem, chosen.outcome, index)
    return order_selection((p, d_, q), (big_p, big_d, big_q, s) if s else (0, 0, 0, 0),
                           results, table, criterion, robust,
                           "stepwise" if use_stepwise else "grid", method,
                           trend=problem.trend_of(chosen.candidate), boxcox=lam,
                           bounds=bounds4)


def _fitted_bounds(y: Array, bounds: tuple[int, int, int, int], d: int, big_d: int, s: int,
                   free: tuple[bool, ...]) -> tuple[int, int, int, int]:
    """The bounds with the default ones (``free``) fitted to the series, as auto.arima fits
    them: p and q at most a third of the observed values (and below the period s of a
    seasonal search), P and Q a third of the seasons; then lowered one at a time until the
    largest candidate has room (see ``_check_room``): the larger of p and q first (q on a
    tie); where that is not enough, P and Q (the larger first, Q on a tie) and then p and q
    again."""
    observed = int(np.count_nonzero(np.isfinite(y)))
    seasons = observed // 3 // max(s, 1)
    limits = [observed // 3, observed // 3, seasons, seasons]
    if s and (bounds[2] or bounds[3]):
        limits[0], limits[1] = min(limits[0], s - 1), min(limits[1], s - 1)
    start = [min(b, limit) if f else b for b, limit, f in zip(bounds, limits, free)]

    def lowered(out: list[int], parts: Sequence[int]) -> list[int]:
        out = list(out)
        while not _has_room(y, out, d, big_d, s):
            if 0 in parts:
                order = [0, 1] if out[0] > out[1] else [1, 0]
            else:
                order = [2, 3] if out[2] > out[3] else [3, 2]
            k = next((k for k in order if free[k] and out[k] > 0), None)
            if k is None:
                break
            out[k] -= 1
        return out

    out = lowered(start, (0, 1))
    if not _has_room(y, out, d, big_d, s):
        out = lowered(lowered(start, (2, 3)), (0, 1))
    return (out[0], out[1], out[2], out[3])


def _has_room(y: Array, bounds: Sequence[int], d: int, big_d: int, s: int) -> bool:
    observed = int(np.count_nonzero(np.isfinite(y)))
    n = observed - d - big_d * s
    max_p, max_q, max_big_p, max_big_q = bounds
    lags = max(max_p + s * max_big_p, max_q + s * max_big_q)
    parameters = max_p + max_q + max_big_p + max_big_q + 2
    return n - lags >= 4 * parameters


def _results(problem: _problem, outcome: Any, index: Any) -> arma_results:
    """The results of a fit, as ``vornake.fit`` makes them."""
    if isinstance(outcome, _vornake.arma_fit):
        return arma_results(outcome, problem.method, index=index)
    return arma_results(outcome, problem.method, index=index, data=problem.data,
                        boxcox=problem.boxcox, exog_names=problem.exog_names,
                        exog_named=problem.exog is not None and _exog.named(problem.exog))


def _regression_residuals(y: Array, exog: Any, index: Any) -> Array:
    """y less its least-squares regression on a constant and the regressors (the series the
    unit-root tests see when the model has regressors); NaN where y is."""
    xreg, _ = _exog.check_exog(exog, len(y), index, np.empty(0), "n", [])
    design = np.column_stack([np.ones(len(y)), xreg])
    seen = np.isfinite(y)
    coef, *_ = np.linalg.lstsq(design[seen], y[seen], rcond=None)
    return np.asarray(y - design @ coef, dtype=np.float64)


def _difference(y: Array, d: int, big_d: int, s: int) -> Array:
    out = np.asarray(y, dtype=np.float64)
    for _ in range(big_d):
        out = out[s:] - out[:-s]
    for _ in range(d):
        out = np.diff(out)
    return out


def _need(bounds: Sequence[int], s: int) -> int:
    """The values beyond the differencing that the largest candidate within the bounds needs:
    its lags and four per parameter."""
    max_p, max_q, max_big_p, max_big_q = bounds
    lags = max(max_p + s * max_big_p, max_q + s * max_big_q)
    return lags + 4 * (max_p + max_q + max_big_p + max_big_q + 2)


def _binding_bound(bounds: Sequence[int], s: int) -> str:
    """The name of the bound whose lowering by one saves the largest candidate the most values
    (max_p, max_q, max_P, max_Q in that order on a tie): the seasonal bound where the lags of
    the season are what the series cannot hold. "y" when every bound is 0."""
    names = ("max_p", "max_q", "max_P", "max_Q")
    need = _need(bounds, s)
    best, saved = "y", 0
    for k, name in enumerate(names):
        if bounds[k] > 0:
            lowered = list(bounds)
            lowered[k] -= 1
            if need - _need(lowered, s) > saved:
                best, saved = name, need - _need(lowered, s)
    return best


def _check_room(y: Array, bounds: Sequence[int], d: int, big_d: int, s: int) -> None:
    """ValueError naming the bound when the largest candidate is too large for the series: its
    lags and four values per parameter must fit in the differenced series."""
    if _has_room(y, bounds, d, big_d, s):
        return
    observed = int(np.count_nonzero(np.isfinite(y)))
    n = observed - d - big_d * s
    max_p, max_q, max_big_p, max_big_q = bounds
    lags = max(max_p + s * max_big_p, max_q + s * max_big_q)
    parameters = max_p + max_q + max_big_p + max_big_q + 2
    raise ValueError(
        f"{_binding_bound(bounds, s)}: the bounds max_p = {max_p}, max_q = {max_q}"
        + (f", max_P = {max_big_p}, max_Q = {max_big_q}" if s else "")
        + f" are too large for a series of {n} (differenced) values: the largest "
        f"candidate needs at least {lags + 4 * parameters}")


__all__ = ["CRITERIA", "criterion_value", "order_selection", "select_order", "tau_scale"]
