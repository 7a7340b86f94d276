"""What the results of a fit read from the outlier tests and the robust filter.

``arma_results`` (vornake._arma_results) takes these members from ``robust_parts``: the outlier
table, the cleaned series, the residuals, fitted values and forecasts of the robust filter,
the Ljung-Box test and the pictures.

A robust fit (``s``, ``mm``, ``bmm``, ``ftau``) is robust in all of them: the tests run at its
parameters and robust scale, and the robust filter runs through the cleaned series at its
parameters, so that an outlier neither spoils the residuals after it nor moves the forecasts.
A classical fit (``ols``, ``mle``) keeps the plain recursion for its residuals and forecasts
unless ``robust=True`` is asked for; its outlier tests run at its own parameters and Gaussian
scale.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

import _vornake

from . import diagnostics
from ._index import labelled
from .outliers import (
    check_critical_value,
    default_critical_value,
    effects_table,
    outlier_effect,
    outlier_table,
    residual_scale,
)
from .regressors import outlier_exog

if TYPE_CHECKING:
    from matplotlib.figure import Figure

Array = npt.NDArray[np.float64]

CLASSICAL_METHODS = ("ols", "mle")


class robust_parts:
    """The members of ``arma_results`` that the outlier tests and the robust filter provide.

    Expects ``raw``, ``model``, ``method``, ``sigma2`` and ``_resid`` (the plain residuals) to
    be set before ``_analyse`` runs; ``_analyse`` sets ``resid`` and ``fittedvalues`` (the
    robust filter's when the results are robust, labelled by the index of a pandas input)."""

    raw: _vornake.arma_fit
    model: _vornake.arma_model
    method: str
    sigma2: float
    _resid: Array
    resid: Any
    fittedvalues: Any
    robust: bool
    _index: Any
    _analysis: _vornake.robust_analysis
    #: The outliers that ``vornake.fit(outliers="auto")`` found and refitted as regressors,
    #: with their joint t statistics; None for a fit made without the search.
    _outlier_effects: list[outlier_effect] | None = None
    #: The critical value of that search (NaN without it).
    outlier_critical: float = math.nan

    def _analyse(self, robust: bool | None, index: Any) -> None:
        if robust is not None and not isinstance(robust, (bool, np.bool_)):
            raise TypeError(f"robust must be True, False or None, got {type(robust).__name__}")
        self.robust = self.method not in CLASSICAL_METHODS if robust is None else bool(robust)
        self._index = index
        params = self.raw.params
        if not (np.all(np.isfinite(params.phi)) and np.all(np.isfinite(params.theta))
                and math.isfinite(params.mu)):
            # Nothing to test or filter at parameters that are not numbers: the plain results.
            self.robust = False
            self._analysis = _no_analysis(self, default_critical_value(self.model.n))
            return
        self._analysis = _vornake.analyse(self.raw, self._test_scale(),
                                          default_critical_value(self.model.n), self.robust)
        if self.robust:
            self._resid = np.array(self._analysis.resid, dtype=np.float64)
            self.resid = labelled(self._resid, index)
            self.fittedvalues = labelled(
                np.array(self._analysis.fittedvalues, dtype=np.float64), index)

    def _series_values(self) -> Array:
        """The series as given."""
        return np.asarray(self.model.y, dtype=np.float64)

    def _innovation_residuals(self) -> Array:
        """The residuals without those of the additive outliers, level shifts and temporary
        changes found and without the first max(p, q), whose prediction variance is not yet
        the innovations' (NaN there): what is left are innovations, the outliers of the
        innovations among them."""
        e = np.array(self._resid, dtype=np.float64)
        e[:max(self.model.p, self.model.q)] = np.nan
        for o in self._analysis.outliers:
            if o.type != "IO":
                e[o.position] = np.nan
        return e

    def _test_scale(self) -> float:
        """The innovation standard deviation of the tests and the filter: sqrt(sigma2) for a
        robust fit and for the classical results of a classical fit; for the robust results of
        a classical fit, whose Gaussian sigma2 the outliers inflate, the median absolute
        deviation of its residuals. Where either is undefined, the other; 0 when neither is."""
        gaussian = math.sqrt(self.sigma2) if self.sigma2 >= 0 and math.isfinite(self.sigma2) \
            else math.nan
        if self.robust and self.method in CLASSICAL_METHODS or not math.isfinite(gaussian):
            mad = residual_scale(np.asarray(self._resid, dtype=np.float64))
            if math.isfinite(mad) and (mad > 0 or not math.isfinite(gaussian)):
                return mad
        return gaussian if math.isfinite(gaussian) else 0.0

    # ------------------------------------------------------------ outliers and cleaning

    @property
    def cleaned(self) -> Any:
        """The series with the effects of its additive outliers, level shifts and temporary
        changes (``outliers()``) removed: at an AO the value interpolated from both sides,
        after an LS the series at its earlier level. Innovation outliers are part of the
        process and stay. Same length as the series; a pandas Series with the input's index
        when the input was one."""
        return labelled(np.array(self._analysis.cleaned, dtype=np.float64), self._index,
                        "cleaned")

    @property
    def standardized_resid(self) -> Array:
        """``resid`` divided by the standard deviation of its prediction: the robust filter's
        for robust results, sqrt(sigma2) for classical ones."""
        with np.errstate(divide="ignore", invalid="ignore"):
            return self._resid / np.asarray(self._analysis.prediction_sd, dtype=np.float64)

    @property
    def critical_value(self) -> float:
        """The default critical value of the outlier tests for this series' length n: the
        two-sided normal quantile at 0.05 / n (a Bonferroni bound over the n positions)."""
        return float(self._analysis.critical)

    def outlier_exog(self, k: float | None = None,
                     types: Sequence[str] = ("AO", "LS", "TC")) -> pd.DataFrame:
        """The regressors of the outliers of ``outliers(k)`` (see
        ``vornake.outlier_exog``): a pulse per AO, a step per LS and a decaying change per TC,
        one column each, on the index of the series (or positions) and named by type and
        label, ready to refit a detected level shift as a known one."""
        where = self._index if self._index is not None else len(self._resid)
        return outlier_exog(self.outliers(k), where, types)

    def outliers(self, k: float | None = None) -> pd.DataFrame:
        """The outliers of the series, one row per outlier by position.

        Each position is tested for an additive outlier (AO), an innovation outlier (IO), a
        level shift (LS) and a temporary change (TC) by the t statistic of its size, at the
        fit's parameters and scale (robust for a robust fit), one outlier at a time, the
        strongest first, removing the effect of each from the residuals before the next (Chen
        and Liu's procedure); then each is tested again with all others removed.

        Parameters
        ----------
        k : float, optional
            The critical value of |tstat|. Default: ``critical_value``, the normal quantile
            at 0.05 / (2 n), so that a clean series of any length gives a false alarm in
            about one case in twenty (3.66 for n = 200, 4.21 for n = 2,000). The cleaned
            series, residuals and forecasts use the default.

        Returns
        -------
        pandas.DataFrame
            Columns ``position`` (from 0), ``label`` (the index label of the input, or the
            position), ``type`` (AO, IO, LS or TC), ``size`` (the effect in the units of the
            series) and ``tstat``.

        For a fit of ``vornake.fit(..., outliers="auto")`` and no ``k``, the outliers found
        and refitted as regressors, ``size`` their coefficient and ``tstat`` its t
        statistic in the joint fit.
        """
        if k is None and self._outlier_effects is not None:
            return effects_table(self._outlier_effects)
        if k is None:
            found = self._analysis.outliers
        else:
            found = _vornake.detect_outliers(self.model.y, self.raw.params,
                                             self._analysis.scale, check_critical_value(k))
        return outlier_table(found, self._index)

    # ------------------------------------------------------------ forecasts

    def _robust_forecast(self, steps: int) -> tuple[Array, Array]:
        return _vornake.robust_forecast(self.raw, self._analysis, steps)

    # ------------------------------------------------------------ diagnostics

    def ljung_box(self, lags: int | None = None) -> pd.DataFrame:
        """The Ljung-Box test of the residuals (``resid``, robust for robust results) at lags
        1 to ``lags`` (default min(10, n // 5)), with p + q degrees of freedom taken off.

        Returns
        -------
        pandas.DataFrame
            Indexed by lag, with the columns ``lb_stat`` and ``lb_pvalue``.
        """
        return diagnostics.ljung_box(self._resid, lags, self.model.p + self.model.q)

    def plot_diagnostics(self, lags: int = 20) -> Figure:
        """A matplotlib figure of the standardised residuals: against time with the outliers
        marked, their histogram with the normal density, a normal Q-Q plot and their
        autocorrelations up to ``lags``."""
        return diagnostics.plot_diagnostics(self, lags)  # type: ignore[arg-type]

    def plot(self, steps: int = 12, alpha: float = 0.05, exog: Any = None) -> Figure:
        """A matplotlib figure of the series, its cleaned version, the outliers by type and
        the forecasts of the next ``steps`` values with their (1 - alpha) intervals (for a
        model with regressors, only when their future values ``exog`` are given)."""
        return diagnostics.plot(self, steps, alpha, exog)  # type: ignore[arg-type]


def _no_analysis(results: robust_parts, critical: float) -> Any:
    """What the results read of an analysis, for a fit whose parameters are not finite: no
    outliers, the series as its cleaned self, the plain residuals."""
    from types import SimpleNamespace

    y = np.array(results._series_values(), dtype=np.float64)
    return SimpleNamespace(
        scale=math.nan, critical=critical, filtered=False, outliers=[], cleaned=y,
        fittedvalues=y - results._resid, resid=results._resid.copy(),
        prediction_sd=np.full(len(y), math.nan), weight=np.ones(len(y)))
