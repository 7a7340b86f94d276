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

The ARMA(p, q) model with a mean is analysed as the series itself. An integrated or seasonal
model, or one with regressors, is analysed on its levels: the regression errors less their
deterministic part, with the unit roots of the differencing on the AR side of the filter, so
that an outlier of the levels stays one outlier; what the analysis gives of that series goes
back to the scale of the data (``_levels``).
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
from ._model import boxcox_inverse, differencing_coefficients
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

    Expects the description of the model (``raw``, ``model``, ``arima``, ``plain``, ``order``,
    ``seasonal_order``, ``boxcox``, ``_data``, ``_regression``, ``beta``, ``exog_names``),
    ``method``, ``sigma2``, ``missing`` and ``_resid`` (the plain residuals) to be set before
    ``_analyse`` runs; ``_analyse`` sets ``resid`` and ``fittedvalues`` (the robust filter's
    when the results are robust, labelled by the index of a pandas input)."""

    raw: _vornake.arma_fit
    model: _vornake.arma_model
    arima: _vornake.arima_fit
    plain: bool
    order: tuple[int, int, int]
    seasonal_order: tuple[int, int, int, int]
    boxcox: float | None
    beta: Array
    exog: Array
    exog_names: list[str]
    method: str
    sigma2: float
    missing: int
    missing_mask: npt.NDArray[np.bool_]
    filled: Any
    _data: Array
    _regression: Array
    _resid: Array
    resid: Any
    fittedvalues: Any
    robust: bool
    _index: Any
    _analysis: _vornake.robust_analysis
    # The levels' analysis: the deterministic part m_t of the levels (one value beyond the
    # series), the coefficients of the differencing and the differenced model without its mean.
    _levels_trend: Array
    _delta: Array
    _differenced_params: _vornake.arma_params
    #: The outliers that ``vornake.fit(outliers="auto")`` found and refitted as regressors,
    #: with their joint t statistics; None for a fit made without the search.
    _outlier_effects: list[outlier_effect] | None = None
    #: The critical value of that search (NaN without it).
    outlier_critical: float = math.nan

    def _analyse(self, robust: bool | None, index: Any) -> None:
        """The outlier tests and the filter (robust, or the plain one) at the fit's parameters:
        of the series for an ARMA model, of its levels otherwise (``_prepare_levels``)."""
        if robust is not None and not isinstance(robust, (bool, np.bool_)):
            raise TypeError(f"robust must be True, False or None, got {type(robust).__name__}")
        self.robust = self.method not in CLASSICAL_METHODS if robust is None else bool(robust)
        self._index = index
        critical = default_critical_value(len(self._data))
        if not self.plain:
            self._prepare_levels()
        params = self.raw.params
        if not (np.all(np.isfinite(params.phi)) and np.all(np.isfinite(params.theta))
                and math.isfinite(params.mu)):
            # Nothing to test or filter at parameters that are not numbers: the plain results.
            self.robust = False
            self._analysis = _no_analysis(self, critical)
            return
        if self.plain:
            self._analysis = _vornake.analyse(self.raw, self._test_scale(), critical,
                                              self.robust)
        else:
            scale = math.sqrt(self.sigma2) if self.sigma2 >= 0 and math.isfinite(self.sigma2) \
                else 0.0
            self._analysis = _vornake.analyse_series(
                self._errors(), self._differenced_params, scale, critical, self.robust,
                self._delta)
            if self.missing:
                # Each gap filled by the filter's prediction of it from the observed past.
                filled = self._data.copy()
                fill = self._levels(np.asarray(self._analysis.fittedvalues, dtype=np.float64))
                filled[self.missing_mask] = fill[self.missing_mask]
                self.filled = labelled(filled, index)
        if self.robust:
            resid = np.array(self._analysis.resid, dtype=np.float64)
            if not self.plain:
                # The first values have no prediction from a known past: NaN, as in the
                # recursion.
                resid[np.isnan(self._resid)] = np.nan
            self._resid = resid
            self.resid = labelled(resid, index)
            self.fittedvalues = labelled(
                self._levels(np.array(self._analysis.fittedvalues, dtype=np.float64)), index)

    def _prepare_levels(self) -> None:
        """The analysis of the levels: the integrated model phi(B) Phi(B^s) delta(B) (y_t - m_t)
        = theta(B) Theta(B^s) e_t, with the unit roots of the differencing on the AR side, so
        that an outlier of the levels stays one outlier, at the fit's scale. The filter keeps
        the past levels in its state, started diffuse, so that it takes hold of the level of the
        series at once; gaps are skipped."""
        self._delta = differencing_coefficients(self.order[1], self.seasonal_order[1],
                                                self.seasonal_order[3])
        self._levels_trend = self._deterministic(len(self._data) + 1)
        # The filter's own form: the differenced model, the past levels in its state.
        self._differenced_params = _vornake.arma_params(
            np.asarray(self.raw.params.phi, dtype=np.float64),
            np.asarray(self.raw.params.theta, dtype=np.float64), 0.0)

    def _deterministic(self, length: int) -> Array:
        """The deterministic part m_t of the (transformed) levels, t = 0 .. length - 1: a
        solution of delta(B) m_t = mu, mu the mean of the differenced series (the mean of an
        undifferenced one), started at zero; the unit roots of delta take up the rest."""
        delta = self._delta
        mu = float(self.raw.params.mu)
        m = np.zeros(length)
        for t in range(length):
            past = sum(delta[k - 1] * m[t - k] for k in range(1, len(delta) + 1) if t >= k)
            m[t] = mu - past
        return m

    def _errors(self) -> Array:
        """The regression errors of the (transformed) levels less their deterministic part,
        y_t - x_t'beta - m_t: the series the integrated ARMA model describes."""
        levels = np.asarray(self.arima.y, dtype=np.float64)
        return levels - self._regression - self._levels_trend[:len(levels)]

    def _back(self, values: Array) -> Array:
        """Values of the (transformed) levels on the scale of the data."""
        return values if self.boxcox is None else boxcox_inverse(values, self.boxcox)

    def _levels(self, values: Array) -> Array:
        """Values of the analysed series on the scale of the data: the series itself for an
        ARMA model; for the levels, with the deterministic part and the regression added back
        and back-transformed."""
        if self.plain:
            return values
        return self._back(values + self._levels_trend[:len(values)] + self._regression)

    def _series_values(self) -> Array:
        """The series as given."""
        return self._data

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
        process and stay. Same length as the series, on the scale of the data; a pandas
        Series with the input's index when the input was one."""
        levels = np.array(self._analysis.cleaned, dtype=np.float64)
        effects = len(self._outlier_effects or [])
        if self.plain or not effects:
            return labelled(self._levels(levels), self._index, "cleaned")
        # The outliers of outliers="auto" are regressors of the fit; cleaned is without them.
        regression = self._regression - self.exog[:, -effects:] @ self.beta[-effects:]
        return labelled(self._back(levels + self._levels_trend[:len(levels)] + regression),
                        self._index, "cleaned")

    @property
    def standardized_resid(self) -> Array:
        """``resid`` divided by the standard deviation of its prediction: the robust filter's
        for robust results, sqrt(sigma2) for classical ones (for an ARMA model, the standard
        deviation of the plain filter's prediction)."""
        sd = (np.asarray(self._analysis.prediction_sd, dtype=np.float64)
              if self.robust or self.plain else math.sqrt(self.sigma2))
        with np.errstate(divide="ignore", invalid="ignore"):
            return self._resid / sd

    @property
    def weights(self) -> Any:
        """The weight the robust filter gave each value (robust results): 1 where it took
        the value as it came, 0 where it rejected it as an outlier or there is none (a gap),
        in between where it pulled the value towards its prediction. Classical results, whose
        filter takes every value, have 1 throughout. A pandas Series on the input's index
        when the input was one."""
        weight = np.array(self._analysis.weight, dtype=np.float64)
        return labelled(weight, self._index, "weight")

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
        and Liu's procedure); then each is tested again with all others removed. The outliers
        of an integrated model are those of its levels, with the integrated model's residual
        patterns (an additive outlier of the levels is one outlier, not the patch that
        differencing makes of it); with ``boxcox`` their sizes are on the transformed scale.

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
        elif self.plain:
            found = _vornake.detect_outliers(self.model.y, self.raw.params,
                                             self._analysis.scale, check_critical_value(k))
        else:
            found = _vornake.analyse_series(
                self._errors(), self._differenced_params, self._analysis.scale,
                check_critical_value(k), False, self._delta).outliers
        return outlier_table(found, self._index)

    # ------------------------------------------------------------ forecasts

    def _robust_forecast(self, steps: int, future: Array) -> tuple[Array, Array]:
        """The forecasts of the robust filter from its state at the end of the series and
        their variance; for the levels, with the deterministic part and the regression at the
        future regressors added."""
        if self.plain:
            return _vornake.robust_forecast(self.raw, self._analysis, steps)
        mean, variance = _vornake.forecast_series(self._differenced_params, self._analysis,
                                                  steps)
        n = len(self._data)
        trend = self._deterministic(n + steps)[n:]
        regression = future @ self.beta if self.exog_names else 0.0
        return mean + trend + regression, variance

    # ------------------------------------------------------------ diagnostics

    def ljung_box(self, lags: int | None = None) -> pd.DataFrame:
        """The Ljung-Box test of the residuals (``resid``, robust for robust results) at lags
        1 to ``lags`` (default min(10, n // 5)), with the number of ARMA coefficients
        (p + P + q + Q) taken off the degrees of freedom.

        Returns
        -------
        pandas.DataFrame
            Indexed by lag, with the columns ``lb_stat`` and ``lb_pvalue``.
        """
        p, _, q = self.order
        big_p, _, big_q, _ = self.seasonal_order
        return diagnostics.ljung_box(self._resid, lags, p + big_p + q + big_q)

    def plot_diagnostics(self, lags: int = 20) -> Figure:
        """A matplotlib figure of the standardised residuals: against time with the outliers
        marked, their histogram with the normal density, a normal Q-Q plot and their
        autocorrelations up to ``lags``. Time is the dates of a series with dates, else the
        positions."""
        return diagnostics.plot_diagnostics(self, lags)  # type: ignore[arg-type]

    def plot(self, steps: int = 12, alpha: float = 0.05, exog: Any = None) -> Figure:
        """A matplotlib figure of the series, its cleaned version, the outliers by type and
        the forecasts of the next ``steps`` values with their (1 - alpha) intervals as a band
        (for a model with regressors, only when their future values ``exog`` are given). A
        series with dates is drawn at its dates, its outliers at theirs and the forecasts at
        the dates that follow (the positions when the dates have no frequency to continue);
        a NumPy series at its positions."""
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
