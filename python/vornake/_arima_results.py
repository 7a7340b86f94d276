"""The results of an integrated or seasonal fit, ARIMA(p, d, q)(P, D, Q)_s, in the terms of
``arma_results``.

``vornake.fit`` (vornake.arima's ``fit_arima``) makes them; forecasts and their intervals are
on the scale of the levels, and with ``boxcox`` on the scale of the data.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

import _vornake

from . import _checks, _exog
from ._arma_results import Array, _check_cov_type, _covariance, _quantile, arma_results
from ._index import labelled, labelled_frame
from ._model import boxcox_inverse, differencing_coefficients, parameter_names
from .outliers import (
    check_critical_value,
    default_critical_value,
    effects_table,
    future_effects,
    outlier_table,
)
from .robust_results import CLASSICAL_METHODS, _no_analysis
from .summary import arma_summary


class arima_results(arma_results):
    """The results of an ARIMA(p, d, q)(P, D, Q)_s fit, in the terms of ``arma_results``.

    Attributes beyond those of ``arma_results``
    -------------------------------------------
    order : tuple of int
        (p, d, q).
    seasonal_order : tuple of int
        (P, D, Q, s), (0, 0, 0, 0) without a seasonal part.
    trend : str
        ``"n"``, ``"c"`` or ``"t"``.
    boxcox : float or None
        The Box-Cox lambda the series was transformed with (0 = log), or None.
    arima : arima_fit
        The fit as the estimator returned it; ``arima.expanded`` is the equivalent ARMA fit of
        the differenced series.

    exog_names : list of str
        The names of the regressors of a regression with ARIMA errors (empty without).
    exog : numpy.ndarray
        The regressors, shape (n, k).
    beta : numpy.ndarray
        Their coefficients, also the last k entries of ``params``.

    ``cov_type`` is ``"observed"`` for an ``mle`` fit (the inverse Hessian of the exact
    likelihood of the differenced series over every estimated parameter, the trend term and
    beta included, as R's ``arima`` reports) unless ``"asymptotic"`` is asked for, and
    ``"asymptotic"`` for the other estimators (the chain rule through the expansion, with the
    trend term and beta by generalised least squares); the fixed parameters' rows and columns
    of ``cov_params()`` are NaN.

    ``params`` are phi_1..p, Phi_1..P, theta_1..q, Theta_1..Q, then the trend term (``mu``
    for the mean of an undifferenced series, ``drift`` for the mean of the differenced one,
    ``trend`` for the slope of a levels trend), then beta. With regressors the ARIMA model is
    that of the errors u_t = y_t - x_t'beta: ``resid`` are its innovations, the outlier
    tests, the robust filter and ``cleaned`` work on u_t, and ``fittedvalues``, ``cleaned``
    and the forecasts add x_t'beta back. ``nobs``, ``llf``, ``aic`` and ``bic`` are
    those of the differenced series (n - d - sD values; k = free parameters + 1). ``resid``
    are the innovations on the time axis of the series (NaN where differencing and the
    recursion's start-up leave none), on the transformed scale when ``boxcox`` is given;
    ``fittedvalues`` are the one-step predictions of the data (back-transformed: medians).
    ``forecast`` and ``forecast_interval`` are on the scale of the data: the forecasts of the
    differenced model integrated back, with intervals from the MA(infinity) weights of the
    integrated model; with ``boxcox`` the back-transformed forecast is the median of the
    forecast distribution (not its mean), and the intervals are the back-transformed ones.
    """

    def __init__(self, fit: _vornake.arima_fit, data: Array, boxcox: float | None,
                 estimator: str | None = None, cov_type: str | None = None, *,
                 robust: bool | None = None, index: Any = None,
                 exog_names: Sequence[str] | None = None,
                 exog_named: bool = False) -> None:
        method = fit.result.method.name
        if cov_type not in (None, "observed", "asymptotic"):
            raise ValueError(f"cov_type must be 'observed' (mle fits) or 'asymptotic' for an "
                             f"integrated or seasonal model (the robust sandwich covers ARMA "
                             f"models only), got {cov_type!r}")
        # Their default: the observed information for mle, the asymptotic form otherwise.
        self.cov_type: str = _check_cov_type(
            cov_type if cov_type is not None or method == "mle" else "asymptotic", method)
        self._index = index
        self.arima = fit
        self.raw = fit.expanded
        self.model = fit.expanded.model
        self.boxcox = boxcox
        self.order: tuple[int, int, int] = fit.order
        self.seasonal_order: tuple[int, int, int, int] = fit.seasonal_order
        self.trend: str = fit.trend
        stats = _vornake.arima_statistics(fit)
        self._stats = stats
        self.method: str = fit.result.method.name
        self.estimator: str | None = _checks.estimator_of(self.method, estimator)
        self.nobs: int = stats.nobs
        p, d, q = self.order
        xreg = np.asarray(fit.xreg, dtype=np.float64).reshape(len(fit.y), -1)
        k = xreg.shape[1]
        if exog_names is None:
            exog_names = [f"x{j + 1}" for j in range(k)]
        if len(exog_names) != k:
            raise ValueError(f"exog_names holds {len(exog_names)} names for the {k} regressors "
                             f"of the fit")
        #: The names of the regressors (the columns of ``exog``), empty without regressors.
        self.exog_names: list[str] = [str(name) for name in exog_names]
        self._exog_named = bool(exog_names) and exog_named
        #: The regressors of the fit, shape (n, k).
        self.exog: Array = xreg
        self.param_names: list[str] = parameter_names(p, d, q, self.seasonal_order,
                                                      self.trend, self.exog_names)
        held = fit.fixed
        held_values = np.concatenate([held.phi, held.seasonal_phi, held.theta,
                                      held.seasonal_theta, held.trend, held.beta])
        #: The parameters held fixed at the values given, by name (empty when none).
        self.fixed: dict[str, float] = {
            name: float(value) for name, value in zip(self.param_names, held_values)
            if not math.isnan(value)}
        params = fit.params
        self.params: Array = np.concatenate(
            [params.phi, params.seasonal_phi, params.theta, params.seasonal_theta,
             params.trend, params.beta]).astype(np.float64)
        #: The regression coefficients beta, in the order of ``exog_names``.
        self.beta: Array = np.array(params.beta, dtype=np.float64).reshape(k)
        self._regression: Array = xreg @ self.beta if k else np.zeros(len(fit.y))
        self.sigma2: float = stats.sigma2
        self.llf: float = stats.llf
        self.aic: float = stats.aic
        self.bic: float = stats.bic
        self.efficiency: float = stats.efficiency
        self.fit_scale: float = stats.fit_scale
        self._data = np.asarray(data, dtype=np.float64)
        self.missing_mask: npt.NDArray[np.bool_] = np.isnan(self._data)
        self.missing: int = int(np.count_nonzero(self.missing_mask))
        self.filled: Any = labelled(self._data.copy(), index)
        self._resid: Array = np.array(stats.resid, dtype=np.float64)
        self.resid: Any = labelled(self._resid, index)
        predicted = np.asarray(fit.y, dtype=np.float64) - self._resid
        self.fittedvalues: Any = labelled(
            predicted if boxcox is None else boxcox_inverse(predicted, boxcox), index)
        self._cov, self._regular, self._irregularity = _covariance(stats, self.cov_type)
        self._analyse_levels(robust)
        self.boundary = bool(stats.boundary)
        self.warning = None
        if not self._regular:
            self.warning = _checks.irregular_warning(self)
            warnings.warn(self.warning, RuntimeWarning, stacklevel=4)

    def _forecast(self, steps: int, exog: Any = None) -> tuple[Array, Array]:
        if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)):
            raise TypeError(f"steps must be an integer, got {type(steps).__name__}")
        if steps < 0:
            raise ValueError(f"steps must be non-negative, got {steps}")
        future = self._future_exog(exog, int(steps))
        if self.robust:
            mean, variance = _vornake.forecast_series(self._differenced_params,
                                                      self._analysis, int(steps))
            n = len(self.arima.y)
            trend = self._deterministic(n + int(steps))[n:]
            regression = future @ self.beta if self.exog_names else 0.0
            return mean + trend + regression, variance
        if self.exog_names:
            mean, unit = _vornake.arima_forecast(self.arima, int(steps), future)
        else:
            mean, unit = _vornake.arima_forecast(self.arima, int(steps))
        return mean, unit * self.sigma2

    def _future_exog(self, exog: Any, steps: int) -> Array:
        """The regressors over the forecast horizon: the user's, checked, then the values of
        the effects of ``outliers="auto"``, which the fit knows."""
        effects = self._outlier_effects or []
        names = self.exog_names[:len(self.exog_names) - len(effects)]
        future = _exog.check_future_exog(exog, steps, names, self._exog_named)
        if not effects:
            return future
        return np.column_stack([future, future_effects(effects, len(self._data), steps)])

    @property
    def default_interval(self) -> str:
        """``"normal"``: the intervals of integrated models come from the MA(infinity)
        weights of the integrated model."""
        return "normal"

    def _series_length(self) -> int:
        return len(self._data)

    def _bounds(self, steps: int, alpha: float, interval: str | None,
                seed: int, exog: Any = None) -> tuple[Array, Array, Array, Array]:
        """The forecasts of the levels, their standard errors (on the transformed scale with
        ``boxcox``) and the interval bounds, back-transformed with ``boxcox``."""
        if interval not in (None, "normal"):
            raise ValueError(f"interval must be 'normal' for an integrated or seasonal model, "
                             f"got {interval!r}")
        z = _quantile(alpha)
        mean, variance = self._forecast(steps, exog)
        se = np.sqrt(variance)
        lower, upper = mean - z * se, mean + z * se
        if self.boxcox is not None:
            mean, lower, upper = (boxcox_inverse(v, self.boxcox) for v in (mean, lower, upper))
        return mean, se, lower, upper

    def forecast(self, steps: int = 1, exog: Any = None) -> Any:
        """Forecasts of the next ``steps`` values of the series: the differenced model's
        forecasts integrated back (with ``boxcox``, back-transformed: the median forecast).
        For a pandas series, a Series on the labels after its index.

        A model with regressors needs their future values: ``exog`` of shape (steps, k) (a
        DataFrame's columns are matched to ``exog_names`` by name); the forecast is
        x_t'beta plus the forecast of the ARIMA error. Robust results forecast the error from
        the robust filter's state, so an outlier at the end of the series does not move it."""
        return labelled(self._bounds(steps, 0.05, None, 0, exog)[0],
                        self._future_index(steps), "forecast")

    def forecast_interval(self, steps: int = 1, alpha: float = 0.05,
                          interval: str | None = None, seed: int = 0,
                          exog: Any = None) -> Any:
        """(1 - alpha) prediction intervals of the next ``steps`` values, one row (lower,
        upper) each: the forecast -+ z sqrt(sigma2 sum_{j<h} psi_j^2), psi_j the MA(infinity)
        weights of the integrated model (so the widths grow without bound under differencing);
        with ``boxcox`` the back-transformed interval of the transformed series. The estimates
        are taken as known. ``interval`` may only be ``"normal"``. ``exog``: the future
        regressors, as for ``forecast``."""
        _, _, lower, upper = self._bounds(steps, alpha, interval, seed, exog)
        return labelled_frame({"lower": lower, "upper": upper}, self._future_index(steps))

    def forecast_frame(self, steps: int = 1, alpha: float = 0.05,
                       interval: str | None = None, seed: int = 0,
                       exog: Any = None) -> Any:
        """The forecasts as a DataFrame with the columns ``mean``, ``se``, ``lower`` and
        ``upper``, as ``arma_results.forecast_frame``; ``exog``: the future regressors, as for
        ``forecast``."""
        return self._forecast_table(steps, *self._bounds(steps, alpha, interval, seed, exog))

    # ------------------------------------------------------------ robust results

    def _deterministic(self, length: int) -> Array:
        """The deterministic part m_t of the (transformed) levels, t = 0 .. length - 1: a
        solution of delta(B) m_t = mu, mu the mean of the differenced series (the mean of an
        undifferenced one), started at zero; the unit roots of delta take up the rest."""
        delta = differencing_coefficients(self.order[1], self.seasonal_order[1],
                                          self.seasonal_order[3])
        mu = float(self.raw.params.mu)
        m = np.zeros(length)
        for t in range(length):
            past = sum(delta[k - 1] * m[t - k] for k in range(1, len(delta) + 1) if t >= k)
            m[t] = mu - past
        return m

    def _analyse_levels(self, robust: bool | None) -> None:
        """The outlier tests and the robust filter on the levels: the integrated model
        phi(B) Phi(B^s) delta(B) (y_t - m_t) = theta(B) Theta(B^s) e_t, with the unit roots of
        the differencing on the AR side, so that an outlier of the levels stays one outlier,
        at the fit's scale. The filter keeps the past levels in its state, started diffuse,
        so that it takes hold of the level of the series at once; gaps are skipped."""
        if robust is not None and not isinstance(robust, (bool, np.bool_)):
            raise TypeError(f"robust must be True, False or None, got {type(robust).__name__}")
        self.robust = self.method not in CLASSICAL_METHODS if robust is None else bool(robust)
        levels = np.asarray(self.arima.y, dtype=np.float64)
        self._levels_trend = self._deterministic(len(levels) + 1)
        phi = np.asarray(self.raw.params.phi, dtype=np.float64)
        delta = differencing_coefficients(self.order[1], self.seasonal_order[1],
                                          self.seasonal_order[3])
        # The filter's own form: the differenced model, the past levels in its state.
        self._delta = delta
        self._differenced_params = _vornake.arma_params(
            phi, np.asarray(self.raw.params.theta, dtype=np.float64), 0.0)
        scale = math.sqrt(self.sigma2) if self.sigma2 >= 0 and math.isfinite(self.sigma2) \
            else 0.0
        finite = (np.all(np.isfinite(phi)) and np.all(np.isfinite(self.raw.params.theta))
                  and math.isfinite(self.raw.params.mu))
        if not finite:
            self.robust = False
            self._analysis = _no_analysis(self, default_critical_value(len(levels)))
            return
        self._analysis = _vornake.analyse_series(
            self._errors(), self._differenced_params, scale,
            default_critical_value(len(levels)), self.robust, delta)
        if self.missing:
            # Each gap filled by the filter's prediction of it from the observed past.
            fill = (np.asarray(self._analysis.fittedvalues, dtype=np.float64)
                    + self._levels_trend[:len(levels)] + self._regression)
            filled = self._data.copy()
            filled[self.missing_mask] = self._back(fill)[self.missing_mask]
            self.filled = labelled(filled, self._index)
        if self.robust:
            # The first values have no prediction from a known past: NaN, as in the recursion.
            resid = np.array(self._analysis.resid, dtype=np.float64)
            resid[np.isnan(self._resid)] = np.nan
            self._resid = resid
            self.resid = labelled(resid, self._index)
            predicted = (np.asarray(self._analysis.fittedvalues, dtype=np.float64)
                         + self._levels_trend[:len(levels)] + self._regression)
            self.fittedvalues = labelled(self._back(predicted), self._index)

    def _errors(self) -> Array:
        """The regression errors of the (transformed) levels less their deterministic part,
        y_t - x_t'beta - m_t: the series the integrated ARMA model describes."""
        levels = np.asarray(self.arima.y, dtype=np.float64)
        return levels - self._regression - self._levels_trend[:len(levels)]

    def _back(self, values: Array) -> Array:
        return values if self.boxcox is None else boxcox_inverse(values, self.boxcox)

    def outliers(self, k: float | None = None) -> pd.DataFrame:
        """The outliers of the levels, as ``arma_results.outliers`` finds them, with the
        integrated model's residual patterns (an additive outlier of the levels is one
        outlier, not the patch that differencing makes of it). With ``boxcox`` the sizes are
        on the transformed scale. For a fit of ``outliers="auto"`` and no ``k``: the outliers
        refitted as regressors, with their joint t statistics."""
        if k is None and self._outlier_effects is not None:
            return effects_table(self._outlier_effects)
        if k is None:
            found = self._analysis.outliers
        else:
            found = _vornake.analyse_series(
                self._errors(), self._differenced_params, self._analysis.scale,
                check_critical_value(k), False, self._delta).outliers
        return outlier_table(found, self._index)

    @property
    def cleaned(self) -> Any:
        """The series without the effects of its additive outliers, level shifts and
        temporary changes (on the scale of the data)."""
        levels = np.asarray(self._analysis.cleaned, dtype=np.float64)
        # The outliers of outliers="auto" are regressors of the fit; cleaned is without them.
        k = len(self._outlier_effects or [])
        regression = self._regression - self.exog[:, -k:] @ self.beta[-k:] if k \
            else self._regression
        return labelled(self._back(levels + self._levels_trend[:len(levels)] + regression),
                        self._index, "cleaned")

    @property
    def standardized_resid(self) -> Array:
        """``resid`` divided by the standard deviation of its prediction: the robust filter's
        for robust results, sqrt(sigma2) for classical ones."""
        sd = (np.asarray(self._analysis.prediction_sd, dtype=np.float64) if self.robust
              else math.sqrt(self.sigma2))
        with np.errstate(divide="ignore", invalid="ignore"):
            return self._resid / sd

    def _series_values(self) -> Array:
        return self._data

    def ljung_box(self, lags: int | None = None) -> pd.DataFrame:
        """The Ljung-Box test of ``resid`` at lags 1 to ``lags`` (default min(10, n // 5)),
        with the number of ARMA coefficients (p + P + q + Q) taken off the degrees of
        freedom."""
        from . import diagnostics

        p, _, q = self.order
        big_p, _, big_q, _ = self.seasonal_order
        return diagnostics.ljung_box(self._resid, lags, p + big_p + q + big_q)

    def _arima_text(self) -> str:
        p, d, q = self.order
        big_p, big_d, big_q, s = self.seasonal_order
        text = f"ARIMA({p}, {d}, {q})"
        if s:
            text += f"({big_p}, {big_d}, {big_q})_{s}"
        return text

    def _model_text(self) -> str:
        text = self._arima_text()
        return f"Regression with {text} errors" if self.exog_names else text

    def summary(self) -> arma_summary:
        """The table of ``arma_results.summary`` for the ARIMA model, with notes on the trend,
        the differenced series and the Box-Cox transform."""
        table = super().summary()
        info = [(label, self._arima_text() if label == "Model:" else value)
                for label, value in table.info]
        notes = list(table.notes)
        lost = self.order[1] + self.seasonal_order[1] * self.seasonal_order[3]
        if self.missing:
            notes.append(f"Gaps: llf, AIC and BIC are those of the exact likelihood of the "
                         f"observed levels, less the {lost} observations that fix the "
                         f"differencing's diffuse start ({self.nobs} values).")
        else:
            notes.append(f"Differenced series: {self.nobs} values (d + sD = {lost}); "
                         f"llf, AIC and BIC are those of its likelihood.")
        if self.trend == "c":
            notes.append("Trend 'c': " + ("mu is the mean of the series."
                                          if self.order[1] + self.seasonal_order[1] == 0
                                          else "drift is the mean of the differenced series."))
        elif self.trend == "t":
            notes.append("Trend 't': the slope of a linear time trend of the levels.")
        if self.boxcox is not None:
            notes.append(f"Box-Cox lambda = {self.boxcox:g}: the model is of the transformed "
                         f"series; back-transformed forecasts are medians.")
        effects = self._outlier_effects or []
        if effects:
            notes.append(f"Outliers found and refitted as regressors (outliers='auto', |t| >= "
                         f"{self.outlier_critical:.3f}): " + ", ".join(e.name for e in effects)
                         + "; forecasts carry them on.")
        user = self.exog_names[:len(self.exog_names) - len(effects)]
        if user:
            notes.append(f"Regression with ARIMA errors: y_t = x_t'beta + u_t with "
                         f"{len(user)} regressor"
                         f"{'s' if len(user) > 1 else ''} "
                         f"({', '.join(user)})"
                         + (", differenced with the series" if self.order[1]
                            + self.seasonal_order[1] else "")
                         + "; forecasts need their future values (exog=).")
        if self.fixed:
            notes.append("Fixed, not estimated (no standard error): " + ", ".join(
                f"{name} = {value:g}" for name, value in self.fixed.items()) + ".")
        title = "Regression with ARIMA Errors" if self.exog_names else "ARIMA Results"
        return arma_summary(title, info, table.columns, table.rows, notes)

    def __repr__(self) -> str:
        return (f"<arima_results {self._model_text()} by {self.method}, "
                f"n = {len(self._data)}, sigma2 = {self.sigma2:.6g}, llf = {self.llf:.6g}>")
