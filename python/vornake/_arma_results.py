"""The results of a fit: scale, likelihood, standard errors, residuals, forecasts and a summary
table.

``arma_results`` (``arima_results`` is the same class) arranges the numbers of the compiled
module for a fit of any model, the ARMA(p, q) model with a mean being ARIMA(p, 0, q) with a
constant: a fit of the ARMA estimators is lifted into that form (``_vornake.lift_to_arima``) and
read by the ARMA layer (``_vornake.statistics``, ``_vornake.forecast``), which has the sandwich
covariance and the empirical and bootstrap intervals; a fit of ``_vornake.fit_arima`` is read by
``_vornake.arima_statistics`` and ``_vornake.arima_forecast``, on the scale of the levels (of the
data, with ``boxcox``). ``vornake.fit`` and ``vornake.results`` make it; the outlier tests, the
robust filter and the diagnostics come from ``robust_parts`` (vornake.robust_results).
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Sequence
from statistics import NormalDist

from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

import _vornake

from . import _checks, _exog
from . import intervals as _intervals
from ._index import future_index, labelled, labelled_frame, series_index
from ._model import (boxcox_inverse, boxcox_transform, check_boxcox, differencing_coefficients,
                     parameter_names)
from .outliers import future_effects, m_scale, zero_scale_fallback, zero_scale_warning
from .summary import arma_summary, method_label
from .robust_results import robust_parts

Array = npt.NDArray[np.float64]

# What sigma2 is, by the method of the fit's result.
_SCALE_TEXT = {
    "ols": "the conditional Gaussian variance, sum of squared residuals / (n - r)",
    "mle": "the profiled Gaussian variance of the Kalman filter's prediction errors",
    "s": "the squared S scale (robust)",
    "mm": "the squared scale of the MM step (robust; S scale, min(S, BIP-S) in bip_mm)",
    "bmm": "the squared scale of the BMM step, min(S, BIP-S) (robust)",
    "fmm": "the squared M-scale of the robust filter's innovations at the FMM step (robust)",
    "ftau": "the squared scale s1 of the filtered tau criterion (robust)",
}


# The covariance forms of the standard errors, and the default of each method: the observed
# information (the inverse Hessian of the exact likelihood, as R's arima and statsmodels report)
# for mle, the asymptotic (information) form for ols, the sandwich for the robust fits.
COV_TYPES: tuple[str, ...] = ("observed", "robust", "asymptotic")
_CLASSICAL = ("ols", "mle")


def _check_cov_type(cov_type: str | None, method: str) -> str:
    """The covariance form for a fit of the method (an estimator's name or the method of a
    fit's result): the method's default for None, else ``cov_type`` after checking it."""
    if cov_type is None:
        return "observed" if method == "mle" else \
            "asymptotic" if method in _CLASSICAL else "robust"
    if not isinstance(cov_type, str) or cov_type not in COV_TYPES:
        raise ValueError(f"cov_type must be one of {', '.join(COV_TYPES)}, got {cov_type!r}")
    if cov_type == "observed" and method != "mle":
        raise ValueError(f"cov_type 'observed' is the observed information of the Gaussian "
                         f"likelihood, which only mle fits maximise; got method {method!r} "
                         f"(use 'asymptotic' or 'robust')")
    return cov_type


def _check_arima_cov_type(cov_type: str | None, method: str) -> str:
    """The covariance form for a fit of the integrated-model layer, which has the observed
    (the default for mle) and the asymptotic form (the default otherwise), not the sandwich."""
    if cov_type not in (None, "observed", "asymptotic"):
        raise ValueError(f"cov_type must be 'observed' (mle fits) or 'asymptotic' for an "
                         f"integrated or seasonal model (the robust sandwich covers ARMA "
                         f"models only), got {cov_type!r}")
    return _check_cov_type(
        cov_type if cov_type is not None or method == "mle" else "asymptotic", method)


def _covariance(stats: Any, cov_type: str) -> tuple[Array, bool, str]:
    """The covariance of the form ``cov_type`` among the statistics, whether it exists and
    why not."""
    if cov_type == "observed":
        return (np.array(stats.observed, dtype=np.float64), bool(stats.observed_regular),
                str(stats.observed_irregularity))
    matrix = stats.sandwich if cov_type == "robust" else stats.covariance
    return np.array(matrix, dtype=np.float64), bool(stats.regular), str(stats.irregularity)


def _normal_sf(z: float) -> float:
    """P(Z > z) for a standard normal Z."""
    return 0.5 * math.erfc(z / math.sqrt(2.0))


# The longest forecast horizon: 10 million steps hold 160 MB of means and variances.
MAX_STEPS = 10_000_000


def _quantile(alpha: float) -> float:
    """The two-sided critical value z with P(|Z| > z) = alpha."""
    alpha = _checks.real("alpha", alpha)
    if not 0.0 < alpha < 1.0:
        raise ValueError(f"alpha must lie strictly between 0 and 1, got {alpha!r}")
    # Far out in the tail from the lower side: 1 - alpha / 2 loses alpha's digits, and rounds
    # to 1 for alpha below about 1e-16.
    if alpha < 1e-10:
        return -NormalDist().inv_cdf(alpha / 2.0)
    return NormalDist().inv_cdf(1.0 - alpha / 2.0)


# ------------------------------------------------------------ records at given parameters
#
# The results of a model at parameters that no solver chose (``append``, ``apply`` and a fit
# with every parameter fixed) are those of a record of the compiled module made at them: its
# filters, statistics and forecasts run over the series at those values, nothing is minimised.

_TREND_CODES = {"n": 0, "c": 1, "t": 2}


class _held_scale:
    """What the results of a record made at given parameters take from elsewhere than its
    statistics, whose scale and standard errors are those of a solve: for a robust method the
    scale, the M-scale of the residuals at the parameters (Tukey's bisquare, 50% breakdown,
    as the S stage's), which the robust filter and the intervals run at; the covariance of the
    estimates (the fit's own for ``append`` and ``apply``, whose parameters it estimated; NaN
    for parameters all fixed) and the efficiency factor."""

    def __init__(self, robust: bool, covariance: tuple[Array, bool, str] | None = None,
                 efficiency: float | None = None) -> None:
        self.robust = robust
        self._covariance = covariance
        self.efficiency = efficiency

    def covariance(self, k: int) -> tuple[Array, bool, str]:
        """The covariance of the k estimates, whether it exists and why not."""
        if self._covariance is None:
            return np.full((k, k), math.nan), True, ""
        cov, regular, irregularity = self._covariance
        return cov.copy(), regular, irregularity


def _estimation_result(method: str) -> _vornake.estimation_result:
    """The result of a record that no solver made: the method's, converged, no cost."""
    result = _vornake.estimation_result()
    result.method = getattr(_vornake.estimation_method, method)
    result.convergence = True
    result.final_cost = math.nan
    result.report = "every parameter held at a given value: nothing solved"
    return result


def plain_record(y: Array, p: int, q: int, params: _vornake.arma_params,
                 method: str) -> _vornake.arma_fit:
    """The ARMA(p, q) fit with a mean of the series y at the parameters, by the method."""
    fit = _vornake.arma_fit.__new__(_vornake.arma_fit)
    fit.__setstate__((_vornake.arma_model(y, p, q), params, _estimation_result(method),
                      None, None))
    return fit


def expanded_params(blocks: Sequence[Array], seasonal_order: tuple[int, int, int, int],
                    trend: str) -> _vornake.arma_params:
    """The expanded ARMA(p + sP, q + sQ) coefficients of the blocks (phi, Phi, theta, Theta,
    trend, beta) and the mean mu of the differenced series: 1 - sum phi*_k z^k = (1 - sum
    phi_i z^i)(1 - sum Phi_j z^{js}), likewise theta* with plus signs, mu = f trend with f = s
    for a levels trend under one seasonal difference and 1 otherwise."""
    phi, big_phi, theta, big_theta, trend_value = (np.asarray(b, dtype=np.float64)
                                                   for b in blocks[:5])
    s = seasonal_order[3]

    def seasonal(values: Array, sign: float) -> Array:
        poly = np.zeros(s * len(values) + 1)
        poly[0] = 1.0
        poly[s::s] = sign * values
        return poly

    ar = np.convolve(np.concatenate([[1.0], -phi]), seasonal(big_phi, -1.0)) if s \
        else np.concatenate([[1.0], -phi])
    ma = np.convolve(np.concatenate([[1.0], theta]), seasonal(big_theta, 1.0)) if s \
        else np.concatenate([[1.0], theta])
    factor = float(s) if trend == "t" and seasonal_order[1] == 1 else 1.0
    mu = factor * float(trend_value[0]) if trend_value.size else 0.0
    return _vornake.arma_params(-ar[1:], ma[1:], mu)


def arima_record(y: Array, order: tuple[int, int, int],
                 seasonal_order: tuple[int, int, int, int], trend: str, method: str,
                 blocks: Sequence[Array], fixed: Sequence[Array], xreg: Array | None,
                 expanded: _vornake.arma_params) -> _vornake.arima_fit:
    """The fit of the ARIMA model of the series y (the transformed levels) at the parameter
    blocks (phi, Phi, theta, Theta, trend, beta), by the method, its expanded ARMA fit at the
    expanded coefficients; ``fixed`` the blocks of the values held (NaN for free)."""
    p, d, q = order
    big_p, big_d, big_q, s = seasonal_order
    result = _estimation_result(method)
    values = tuple(np.asarray(b, dtype=np.float64) for b in blocks)
    regressors = np.zeros((len(y), 0)) if xreg is None else np.asarray(xreg, dtype=np.float64)
    fit = _vornake.arima_fit.__new__(_vornake.arima_fit)
    fit.__setstate__((
        np.asarray(y, dtype=np.float64), (p, d, q, big_p, big_d, big_q, s, _TREND_CODES[trend]),
        tuple(np.asarray(b, dtype=np.float64) for b in fixed), values, result, values, result,
        expanded, result, None, None, math.nan, False, regressors))
    return fit


class arma_results(robust_parts):
    """The results of a fit: the estimates with their uncertainty, the residuals and forecasts,
    in the terms users know from statsmodels and R.

    Made by ``vornake.fit(y, p, q, method)`` or ``vornake.results(fit)``, for the ARMA(p, q)
    model with a mean and for every ARIMA(p, d, q)(P, D, Q)_s model (``arima_results`` is this
    class; see "Integrated and seasonal models" below for what differs there). Everything is
    computed once, when the object is made, from a few passes over the series at the fit's
    estimates; nothing is fitted again. Results pickle and deep-copy, so they can be cached
    or sent to another process.

    pandas in, pandas out: when ``vornake.fit`` was given a pandas Series (or a one-column
    DataFrame), ``params``, ``bse``, ``tvalues`` and ``pvalues`` are Series by parameter
    name, ``conf_int()`` and ``cov_params()`` DataFrames by name, ``resid`` and
    ``fittedvalues`` are Series on its index, ``outliers`` returns
    index labels, and forecasts carry the labels that follow the index (see
    ``forecast_frame``). A NumPy series gives NumPy results.

    The results of a robust fit are robust throughout: outlier tests at its parameters and
    scale give ``outliers()`` and ``cleaned``, and a robust filter through the cleaned series
    gives ``resid``, ``fittedvalues`` and the forecasts, so that an outlier spoils neither the
    residuals after it nor the forecasts (see ``robust``).

    Attributes
    ----------
    model : arma_model
        The model (series and orders) that was fitted: for an integrated or seasonal model,
        the expanded ARMA model of the differenced series.
    raw : arma_fit
        The fit as the ARMA estimator returned it (``repr(raw)`` is its fixed-layout summary);
        for a fit of the integrated-model layer, ``arima.expanded``, the equivalent ARMA fit of
        the differenced series.
    arima : arima_fit
        The fit as an ARIMA fit: the one the estimator returned for an integrated or seasonal
        model; for the ARMA(p, q) model with a mean, ARIMA(p, 0, q) with the constant, whose
        ``expanded`` fit is ``raw`` (``_vornake.lift_to_arima``).
    plain : bool
        Whether the fit is one of the ARMA estimators' fits of the ARMA(p, q) model with a
        mean (``raw`` made by ``vornake.ols``, ..., ``vornake.bip_mm``), whose statistics,
        forecasts and robust analysis are those of the ARMA layer; False for the fits of the
        integrated-model layer.
    order, seasonal_order, trend : tuple of int, tuple of int, str
        (p, d, q); (P, D, Q, s), (0, 0, 0, 0) without a seasonal part; ``"n"``, ``"c"`` or
        ``"t"`` (an ARMA(p, q) fit with a mean: (p, 0, q), (0, 0, 0, 0), ``"c"``).
    boxcox : float or None
        The Box-Cox lambda the series was transformed with (0 = log), or None.
    exog_names, exog, beta : list of str, numpy.ndarray, numpy.ndarray
        The names of the regressors of a regression with ARIMA errors (empty without), the
        regressors, shape (n, k), and their coefficients, also the last k entries of
        ``params``.
    method : str
        The method of the fit's result: ``ols``, ``mle``, ``s``, ``mm``, ``bmm`` or ``ftau``.
    estimator : str or None
        The estimator function that made the fit (``bip_mm`` returns an ``mm`` or ``bmm``
        fit), as ``vornake.fit`` or ``results(fit, estimator=...)`` was told; for a fit given
        to ``results`` alone, ``bip_mm`` for a ``bmm`` fit and None otherwise.
    nobs : int
        Number of observations n: the observed values (a NaN in the series marks a value that
        was not observed and is not counted).
    missing : int
        Number of values not observed (NaN) in the series.
    missing_mask : numpy.ndarray
        Boolean, True where the series has a gap.
    filled : numpy.ndarray
        The series with every gap replaced by the model's fill for it: the smoothed value, the
        conditional mean of the missing value given all observed values at the estimates (the
        Kalman smoother for ``ols`` and ``mle``, the smoother over the robust filter for the
        robust fits, so that outliers near a gap do not drag its fill). The series itself when
        it has no gaps.
    params : numpy.ndarray or pandas.Series
        The estimates in the order phi_1..phi_p, theta_1..theta_q, mu (for an ARIMA model,
        see below). For a pandas series, ``params``, ``bse``, ``tvalues`` and ``pvalues``
        are Series indexed by ``param_names``, and ``conf_int()`` and ``cov_params()``
        DataFrames indexed by them (the columns of ``conf_int`` are 0 and 1, those of
        ``cov_params`` the names again), as statsmodels gives them for pandas data; for a
        NumPy series they are arrays, the same numbers.
    param_names : list of str
        Their names: ``phi_1``, ..., ``theta_1``, ..., ``mu``.
    fixed : dict
        The parameters held fixed at the values given, by name (empty when none).
    sigma2 : float
        The innovation variance used for standard errors and intervals. ``ols``: the
        conditional variance, the sum of the squared residuals over the n - r residuals that
        the recursion computes divided by n - r. ``mle``: the profiled Gaussian variance,
        sum v_t^2 / F_t / n over the Kalman filter's prediction errors. Robust fits: the
        square of their robust scale corrected for the sample size: the M-scale equation of
        the fit's scale solved over the N residuals that are data with its right-hand side b
        reduced to b (N - k) / N for the k = p + q + 1 estimated parameters, which removes
        the downward bias of the fit's own scale in small samples (see ``fit_scale``). When
        5% or more of the residuals are exactly zero (values of the series that repeat),
        which pull a robust scale down and to zero beyond half of them, it is instead the
        variance of innovations that are zero that often: the robust scale of the nonzero
        residuals squared, times their share (``vornake.outliers.zero_inflated_variance``),
        and the results warn.
    fit_scale : float
        The scale the fit's own estimating equations use, uncorrected: the S scale for ``s``
        and ``mm``, the common scale s* = min(S, BIP-S scale) of the M-steps for a ``bip_mm``
        fit, the scale s1 of the standardised filter residuals for ``ftau``; sqrt(sigma2) for
        ``ols`` and ``mle``.
    cov_type : str
        How ``cov_params``, ``bse`` and everything built on them are computed, as with
        statsmodels' ``cov_type``. ``"observed"`` (the default for ``mle``, and for ``mle``
        only): the inverse of the observed information, the Hessian of minus the exact
        Gaussian log-likelihood at the estimates over the estimated parameters, as R's
        ``arima`` and statsmodels' numerical Hessian give it (computed by central
        differences of the automatic gradient of the objective the fit maximised, so gaps
        are accounted for). ``"robust"`` (the default for the robust fits): the
        sandwich (empirical) covariance s^2 A^-1 B A^-1 N / (N - k) of the fit's estimating
        equations, A = sum psi'(x_t / s) g_t g_t', B = sum psi(x_t / s)^2 g_t g_t', g_t the
        derivatives of the residuals x_t with respect to the parameters; it holds beyond the
        normal model, for instance under heavy-tailed innovations. For ``ols`` and ``mle``
        it is the heteroskedasticity-consistent form of conditional least squares.
        ``"asymptotic"`` (the default for ``ols``): the covariance of the normal-model
        asymptotics, c Gamma^-1 / n (see ``cov_params``). The observed and the asymptotic
        forms agree in the limit; in a finite sample, and most for seasonal MA coefficients
        near the invertibility boundary, the observed one is the more honest. ``ols`` keeps
        the asymptotic form: its objective conditions on the first max(p, q) values, unlike
        R's ``CSS``, so the Hessian of its sum of squares would not be R's either.
    llf : float
        The exact Gaussian log-likelihood at the estimates with the innovation variance
        profiled out (for a robust fit too: it is the Gaussian value at the robust estimate,
        not the criterion the fit minimised); -inf for a non-stationary AR part.
    aic, bic : float
        -2 llf + 2 k and -2 llf + k log(n), k = p + q + 2 (the mean and the variance counted,
        as statsmodels does).
    efficiency : float
        The factor c of the asymptotic covariance relative to Gaussian maximum likelihood:
        1 for ``ols`` and ``mle``; for the M-type fits s^2 mean psi(e/s)^2 / (mean
        psi'(e/s))^2 / sigma2 over their residuals, psi the derivative of the fit's final rho
        (about 1.08 for MM at the normal model, about 4.1 for S). For ``ftau`` it uses the
        weighted psi of the tau criterion and is an approximation.
    robust : bool
        Whether residuals, fitted values and forecasts come from the robust filter: by
        default True for the robust fits (``s``, ``mm``, ``bmm``, ``ftau``) and False for
        ``ols`` and ``mle``.
    resid : numpy.ndarray
        Robust results: the one-step prediction residuals y_t - fittedvalues_t of the robust
        filter, in which an outlier shows once and does not spread to later residuals.
        Classical results: the conditional residuals e_t of the recursion at the estimates,
        the first r = max(p, q) NaN (start-up values, not data). NaN at the gaps.
    fittedvalues : numpy.ndarray
        The one-step predictions: robust results, the filter's predictions from the cleaned
        past plus the effects of the level shifts and temporary changes already under way;
        classical results, y - resid (NaN where resid is).

    Integrated and seasonal models
    ------------------------------
    ``params`` are phi_1..p, Phi_1..P, theta_1..q, Theta_1..Q, then the trend term (``mu``
    for the mean of an undifferenced series, ``drift`` for the mean of the differenced one,
    ``trend`` for the slope of a levels trend), then beta. ``cov_type`` is ``"observed"`` for
    an ``mle`` fit (the inverse Hessian of the exact likelihood of the differenced series over
    every estimated parameter, the trend term and beta included, as R's ``arima`` reports)
    unless ``"asymptotic"`` is asked for, and ``"asymptotic"`` for the other estimators (the
    chain rule through the expansion, with the trend term and beta by generalised least
    squares); the fixed parameters' rows and columns of ``cov_params()`` are NaN.

    With regressors the ARIMA model is that of the errors u_t = y_t - x_t'beta: ``resid`` are
    its innovations, the outlier tests, the robust filter and ``cleaned`` work on u_t, and
    ``fittedvalues``, ``cleaned`` and the forecasts add x_t'beta back. ``nobs``, ``llf``,
    ``aic`` and ``bic`` are those of the differenced series (n - d - sD values; k = free
    parameters + 1). ``resid`` are the innovations on the time axis of the series (NaN where
    differencing and the recursion's start-up leave none), on the transformed scale when
    ``boxcox`` is given; ``fittedvalues`` are the one-step predictions of the data
    (back-transformed: medians). ``forecast`` and ``forecast_interval`` are on the scale of the
    data: the forecasts of the differenced model integrated back, with intervals from the
    MA(infinity) weights of the integrated model; with ``boxcox`` the back-transformed forecast
    is the median of the forecast distribution (not its mean), and the intervals are the
    back-transformed ones.
    """

    def __init__(self, fit: _vornake.arma_fit | _vornake.arima_fit,
                 estimator: str | None = None, cov_type: str | None = None, *,
                 robust: bool | None = None, index: Any = None, data: Any = None,
                 boxcox: float | None = None, exog_names: Sequence[str] | None = None,
                 exog_named: bool = False, stacklevel: int = 3,
                 _held: _held_scale | None = None) -> None:
        if isinstance(fit, _vornake.arma_fit):
            if data is not None or boxcox is not None or exog_names:
                raise ValueError("data, boxcox and exog_names describe an arima_fit; an "
                                 "arma_fit is of its model's series, untransformed")
            raw, arima, plain = fit, _vornake.lift_to_arima(fit), True
        elif isinstance(fit, _vornake.arima_fit):
            raw, arima, plain = fit.expanded, fit, False
        else:
            raise TypeError(f"results() takes an arma_fit or an arima_fit, got "
                            f"{type(fit).__name__}")
        self.method: str = arima.result.method.name
        self.cov_type: str = _check_cov_type(cov_type, self.method) if plain \
            else _check_arima_cov_type(cov_type, self.method)
        self.raw = raw
        self.model = raw.model
        if data is None:
            data = np.asarray(arima.y, dtype=np.float64)
            if boxcox is not None:
                data = boxcox_inverse(data, boxcox)
        self._describe(arima, plain, data, boxcox, exog_names, exog_named)
        stats = _vornake.statistics(raw) if plain else _vornake.arima_statistics(arima)
        self._stats = stats
        self._index = index
        self.estimator: str | None = _checks.estimator_of(self.method, estimator)
        self.nobs: int = stats.nobs
        self.sigma2: float = stats.sigma2
        self.fit_scale: float = stats.fit_scale
        self.llf: float = stats.llf
        self.aic: float = stats.aic
        self.bic: float = stats.bic
        self.efficiency: float = stats.efficiency
        if _held is not None:
            self._hold(_held, np.asarray(stats.resid, dtype=np.float64))
        self.missing_mask: npt.NDArray[np.bool_] = np.isnan(self._data)
        self.missing: int = int(np.count_nonzero(self.missing_mask))
        self.filled: Any = labelled(
            _filled(raw, self.missing_mask) if plain else self._data.copy(), index)
        self._resid: Array = np.array(stats.resid, dtype=np.float64)
        self.resid: Any = labelled(self._resid, index)
        self.fittedvalues: Any = labelled(
            self._back(np.asarray(arima.y, dtype=np.float64) - self._resid), index)
        self._cov, self._regular, self._irregularity = _covariance(stats, self.cov_type)
        if _held is not None:
            self._cov, self._regular, self._irregularity = _held.covariance(len(self._params))
        #: The exactly zero residuals of a robust fit, when they are many enough that its scale
        #: treats them as an atom at zero (vornake.outliers.zero_residuals); None otherwise.
        self._zero_ties: Any = None
        if _held is None:
            (self.sigma2, self._cov, self._regular, self._irregularity,
             self._zero_ties) = zero_scale_fallback(
                self.method, self.sigma2, self._cov, self._regular, self._irregularity,
                self._resid, len(self.param_names) - len(self.fixed))
        self._analyse(robust, index)
        #: Whether the standard errors are NaN since the fit is at or beyond the boundary of
        #: the stationary and invertible region (a root modulus of 0.99 or more).
        self.boundary: bool = bool(stats.boundary)
        #: The text of the RuntimeWarning about the fit (a boundary, a zero scale, NaN standard
        #: errors), None for a fit without one.
        self.warning: str | None = None
        if self._zero_ties is not None:
            self.warning = zero_scale_warning(self, self._zero_ties)
            warnings.warn(self.warning, RuntimeWarning, stacklevel=stacklevel)
        elif not self._regular:
            # A zero scale is said once, as what it is: the fit is degenerate.
            self.warning = _checks.irregular_warning(self)
            warnings.warn(self.warning, RuntimeWarning, stacklevel=stacklevel)
        elif (self.order[1] == 0 and self.seasonal_order[1] == 0 and not self.exog_names
              and "mu" in self.param_names):
            self.warning = _checks.mean_outside_data(
                arima.y, float(self._params[self.param_names.index("mu")]))
            if self.warning is not None:
                warnings.warn(self.warning, RuntimeWarning, stacklevel=stacklevel)

    def _describe(self, arima: _vornake.arima_fit, plain: bool, data: Any,
                  boxcox: float | None, exog_names: Sequence[str] | None,
                  exog_named: bool) -> None:
        """The model of the fit: its orders, trend, transform and regressors, the names of
        the parameters, which of them are fixed, and the estimates."""
        #: Whether the model is the ARMA(p, q) model with a mean fitted by the ARMA estimators
        #: (``arma_fit``), rather than a fit of the integrated-model layer (``arima_fit``).
        self.plain: bool = plain
        #: The fit as an ``arima_fit`` (for a plain fit, the lift of ``raw``).
        self.arima = arima
        self.boxcox = boxcox
        self._data = np.asarray(data, dtype=np.float64)
        self.order: tuple[int, int, int] = arima.order
        self.seasonal_order: tuple[int, int, int, int] = arima.seasonal_order
        self.trend: str = arima.trend
        xreg = np.asarray(arima.xreg, dtype=np.float64).reshape(len(arima.y), -1)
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
        p, d, q = self.order
        self.param_names: list[str] = parameter_names(p, d, q, self.seasonal_order,
                                                      self.trend, self.exog_names)
        held = arima.fixed
        held_values = np.concatenate([held.phi, held.seasonal_phi, held.theta,
                                      held.seasonal_theta, held.trend, held.beta])
        #: The parameters held fixed at the values given, by name (empty when none).
        self.fixed: dict[str, float] = {
            name: float(value) for name, value in zip(self.param_names, held_values)
            if not math.isnan(value)}
        params = arima.params
        # The estimates as an array; ``params`` labels them by name for a pandas series.
        self._params: Array = np.concatenate(
            [params.phi, params.seasonal_phi, params.theta, params.seasonal_theta,
             params.trend, params.beta]).astype(np.float64)
        #: The regression coefficients beta, in the order of ``exog_names``.
        self.beta: Array = np.array(params.beta, dtype=np.float64).reshape(k)
        self._regression: Array = xreg @ self.beta if k else np.zeros(len(arima.y))

    # The members of a plain fit's results that its ARIMA form gives (``_describe``), made
    # again from ``raw`` when they load rather than pickled: the lift then shares raw's model,
    # and the pickle is that of the versions before the ARIMA form, which load the same way.
    _LIFTED = ("arima", "plain", "boxcox", "_data", "trend", "exog_names", "_exog_named",
               "exog", "beta", "_regression")

    def __getstate__(self) -> dict[str, Any]:
        return {name: value for name, value in self.__dict__.items()
                if not (self.plain and name in self._LIFTED)}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        if "arima" not in state:
            self._describe(_vornake.lift_to_arima(self.raw), True,
                           np.array(self.model.y, dtype=np.float64), None, None, False)
            # The values of a fit with every parameter fixed, which its record does not hold.
            self.fixed = dict(state.get("fixed", self.fixed))
        elif "plain" not in state:
            self.plain = False  # the results of an ARIMA fit of the versions before
        if "_params" not in self.__dict__ and "params" in self.__dict__:
            # The versions before kept the estimates as the array ``params``.
            self._params = np.asarray(self.__dict__.pop("params"), dtype=np.float64)

    # ------------------------------------------------------------ uncertainty

    def _named(self, values: Array) -> Any:
        """A vector over the parameters: a Series indexed by ``param_names`` for a pandas
        series, the array itself for a NumPy one."""
        if self._index is None:
            return values
        return pd.Series(values, index=pd.Index(self.param_names))

    def _named_matrix(self, values: Array, columns: Sequence[Any] | None = None) -> Any:
        """A matrix with a row per parameter: a DataFrame indexed by ``param_names`` (its
        columns ``columns``, the names again by default) for a pandas series, the array itself
        for a NumPy one."""
        if self._index is None:
            return values
        names = pd.Index(self.param_names)
        return pd.DataFrame(values, index=names,
                            columns=names if columns is None else list(columns))

    @property
    def params(self) -> Any:
        """The estimates, in the order of ``param_names``: a Series indexed by the names for a
        pandas series, a NumPy array for a NumPy one."""
        return self._named(self._params.copy())

    def cov_params(self) -> Any:
        """The covariance matrix of ``params`` of the form ``cov_type`` names (for a pandas
        series a DataFrame with ``param_names`` as its index and columns, as statsmodels
        gives it). ``"observed"``:
        the inverse Hessian of minus the log-likelihood at the estimates (NaN when that Hessian
        is not positive definite, as at a maximum on a boundary). ``"robust"``:
        the sandwich covariance (see the class documentation). ``"asymptotic"``: c Gamma^-1 /
        n for (phi, theta), Gamma the covariance of the auxiliary autoregressions phi(B) U_t =
        Z_t and theta(B) V_t = Z_t at unit innovation variance, and c sigma2 (1 + sum
        theta)^2 / (1 - sum phi)^2 / n for mu. NaN when the model is not stationary and
        invertible."""
        return self._named_matrix(self._cov.copy())

    def _bse(self) -> Array:
        return np.sqrt(np.diag(self._cov))

    def _tvalues(self) -> Array:
        with np.errstate(divide="ignore", invalid="ignore"):
            return self._params / self._bse()

    def _pvalues(self) -> Array:
        return np.array([2.0 * _normal_sf(abs(z)) if math.isfinite(z) else math.nan
                         for z in self._tvalues().tolist()], dtype=np.float64)

    def _conf_int(self, alpha: float) -> Array:
        z = _quantile(alpha)
        bse = self._bse()
        return np.column_stack([self._params - z * bse, self._params + z * bse])

    @property
    def bse(self) -> Any:
        """The standard errors of ``params`` (a Series by name for a pandas series)."""
        return self._named(self._bse())

    @property
    def tvalues(self) -> Any:
        """``params / bse`` (z statistics; a Series by name for a pandas series)."""
        return self._named(self._tvalues())

    @property
    def pvalues(self) -> Any:
        """Two-sided p-values of the z statistics under the normal distribution (a Series by
        name for a pandas series)."""
        return self._named(self._pvalues())

    def conf_int(self, alpha: float = 0.05) -> Any:
        """The (1 - alpha) confidence intervals of ``params``, one row (lower, upper) each:
        an array of shape (k, 2) for a NumPy series; for a pandas series a DataFrame indexed
        by ``param_names`` with the columns 0 (lower) and 1 (upper), as statsmodels'
        ``conf_int`` gives it for pandas data."""
        return self._named_matrix(self._conf_int(alpha), columns=[0, 1])

    # ------------------------------------------------------------ forecasts

    def _forecast(self, steps: int, exog: Any = None) -> tuple[Array, Array]:
        """The forecasts of the (transformed) levels and their variance."""
        if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)):
            raise TypeError(f"steps must be an integer, got {type(steps).__name__}")
        if steps < 0:
            raise ValueError(f"steps must be non-negative, got {steps}")
        if steps > MAX_STEPS:
            raise ValueError(f"steps must be at most {MAX_STEPS:,} (a forecast holds its "
                             f"steps' means and variances in memory), got {steps:,}")
        future = self._future_exog(exog, int(steps))
        if self.robust:
            return self._robust_forecast(int(steps), future)
        if self.plain:
            mean, unit = _vornake.forecast(self.raw, int(steps))
        elif self.exog_names:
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

    def _series_length(self) -> int:
        """The length of the series, its gaps included."""
        return len(self._data)

    def _order_text(self) -> str:
        """ARMA(p, q), or ARIMA(p, d, q) with (P, D, Q)_s where there is a seasonal part."""
        p, d, q = self.order
        if self.plain:
            return f"ARMA({p}, {q})"
        big_p, big_d, big_q, s = self.seasonal_order
        text = f"ARIMA({p}, {d}, {q})"
        if s:
            text += f"({big_p}, {big_d}, {big_q})_{s}"
        return text

    def _model_text(self) -> str:
        text = self._order_text()
        return f"Regression with {text} errors" if self.exog_names else text

    def _future_index(self, steps: int) -> Any:
        return None if self._index is None else future_index(self._index, steps)

    def _bounds(self, steps: int, alpha: float, interval: str | None,
                seed: int, exog: Any = None) -> tuple[Array, Array, Array, Array]:
        """The forecasts, their standard errors (on the transformed scale with ``boxcox``) and
        the interval bounds, back-transformed with ``boxcox``."""
        if not self.plain and interval not in (None, "normal"):
            raise ValueError(f"interval must be 'normal' for an integrated or seasonal model, "
                             f"got {interval!r}")
        z = _quantile(alpha)
        interval = self.default_interval if interval is None else \
            _intervals.check_interval(interval)
        mean, variance = self._forecast(steps, exog)
        se = np.sqrt(variance)
        if interval == "normal" or steps == 0:
            lower, upper = mean - z * se, mean + z * se
            return self._back(mean), se, self._back(lower), self._back(upper)
        phi = np.asarray(self.raw.params.phi, dtype=np.float64)
        theta = np.asarray(self.raw.params.theta, dtype=np.float64)
        pool = _intervals.residual_pool(self._innovation_residuals(), len(phi) + len(theta) + 1)
        if interval == "empirical":
            low, high = _intervals.empirical_quantiles(pool, phi, theta, steps, alpha, seed)
        else:
            low, high = _intervals.bootstrap_quantiles(pool, phi, theta, steps, alpha, seed)
        if self.robust:
            # The quantiles are those of errors from a known state; the robust filter may know
            # the state at the end less well (after a rejected last reading): widen them by
            # the ratio of its prediction sd to the model's.
            model_variance = _vornake.forecast(self.raw, int(steps))[1] * self.sigma2
            with np.errstate(divide="ignore", invalid="ignore"):
                ratio = np.sqrt(variance / model_variance)
            ratio = np.where(np.isfinite(ratio) & (ratio > 1.0), ratio, 1.0)
            low, high = low * ratio, high * ratio
        return mean, se, mean + low, mean + high

    @property
    def default_interval(self) -> str:
        """The interval of ``forecast_interval`` when none is named: ``"normal"`` for ``ols``
        and ``mle`` and for the integrated and seasonal models (whose intervals come from the
        MA(infinity) weights of the integrated model), ``"empirical"`` for the robust fits of
        the ARMA(p, q) model."""
        return "normal" if self.method in _CLASSICAL or not self.plain else "empirical"

    def _mean_forecast(self, mean: Array, variance: Array, biasadj: Any) -> Array:
        """The forecasts on the scale of the data: the back-transformed median, or with
        ``biasadj`` and a Box-Cox transform the mean, as R's ``InvBoxCox(biasadj = TRUE)``:
        f (1 + sigma_h^2 (1 - lambda) / (2 f^(2 lambda))), f the median and sigma_h^2 the
        forecast variance of the transformed series."""
        if not isinstance(biasadj, (bool, np.bool_)):
            raise TypeError(f"biasadj must be True or False, got {type(biasadj).__name__}")
        median = self._back(mean)
        if not biasadj or self.boxcox is None:
            return median
        lam = self.boxcox
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            return np.asarray(median * (1.0 + 0.5 * variance * (1.0 - lam)
                                        / median ** (2.0 * lam)), dtype=np.float64)

    def forecast(self, steps: int = 1, exog: Any = None, biasadj: bool = False) -> Any:
        """The point forecasts of the next ``steps`` values from the end of the series, and
        nothing else: an array of ``steps`` values for a NumPy series, a Series on the labels
        after its index for a pandas one (see ``forecast_frame``), as statsmodels'
        ``forecast`` returns. Their standard errors and intervals are those of
        ``forecast_frame`` and ``forecast_interval``. ``vornake.forecast(results, steps)`` is the same. (Of a
        compiled ``arma_fit``, ``vornake.forecast(fit, steps)`` returns, deprecated, the tuple
        (mean, variance) of NumPy arrays, the variance of the forecast errors for unit
        innovation variance, to be multiplied by sigma2; ``_vornake.forecast`` keeps that form,
        and ``vornake.arima_forecast`` gives it for an ``arima_fit``.)

        Robust results: from the robust filter's state at the end of the cleaned series (a
        gross error in the last readings does not move them), plus the effects of level shifts
        and temporary changes that go on. Classical results: by the fitted recursion with the
        conditional residuals and zero future innovations. An integrated model's are the
        differenced model's forecasts integrated back (with ``boxcox``, back-transformed: the
        median forecast).

        A model with regressors needs their future values: ``exog`` of shape (steps, k) (a
        DataFrame's columns are matched to ``exog_names`` by name); the forecast is
        x_t'beta plus the forecast of the ARIMA error.

        ``biasadj=True`` gives the mean forecast instead of the median under a Box-Cox
        transform, as R's ``forecast(biasadj = TRUE)``: the median times 1 + sigma_h^2
        (1 - lambda) / (2 median^(2 lambda)), sigma_h^2 the forecast variance of the
        transformed series (no change without a transform)."""
        mean, variance = self._forecast(steps, exog)
        return labelled(self._mean_forecast(mean, variance, biasadj),
                        self._future_index(steps), "forecast")

    def forecast_interval(self, steps: int = 1, alpha: float = 0.05,
                          interval: str | None = None, seed: int = 0,
                          exog: Any = None) -> Any:
        """(1 - alpha) prediction intervals of the next ``steps`` values, one row (lower,
        upper) each (for a pandas series, a DataFrame with the columns ``lower`` and
        ``upper`` on the labels after its index).

        ``interval`` names how the quantiles of the forecast errors are taken (see
        ``vornake.intervals``): ``"normal"``, the forecast -+ z sqrt(sigma2 sum_{j<h}
        psi_j^2) with psi_j the MA(infinity) weights; ``"empirical"``, the quantiles of the
        in-sample h-step errors of the residuals (the bootstrap's at horizons too long for
        the series to give enough of them); ``"bootstrap"``, the quantiles of simulated errors
        with future innovations drawn from the residuals (``seed`` fixes the draws). The
        default is ``default_interval``: ``"normal"`` for ``ols`` and ``mle``,
        ``"empirical"`` for the robust fits, whose intervals then hold under heavy-tailed
        innovations too. For robust results the normal variance is the robust filter's
        prediction variance, which also counts what the filter does not know about the end of
        the series (after a rejected last reading, for instance), and the residuals of the
        additive outliers, level shifts and temporary changes of ``outliers()`` are left out
        of the empirical and bootstrap pools. The estimates are taken as known, apart from the
        widening of the residuals' quantiles by sqrt((N + k) / (N - k)) (see
        ``vornake.intervals``).

        An integrated or seasonal model, or one with regressors, has the normal intervals
        only, from the MA(infinity) weights of the integrated model (so the widths grow
        without bound under differencing); with ``boxcox`` they are the back-transformed
        intervals of the transformed series. ``exog``: the future regressors, as for
        ``forecast``.
        """
        _, _, lower, upper = self._bounds(steps, alpha, interval, seed, exog)
        return labelled_frame({"lower": lower, "upper": upper}, self._future_index(steps))

    def forecast_frame(self, steps: int = 1, alpha: float = 0.05,
                       interval: str | None = None, seed: int = 0,
                       exog: Any = None, biasadj: bool = False) -> Any:
        """The forecasts as a pandas DataFrame, like statsmodels' ``summary_frame``, every
        column on the scale of the data: ``mean`` (the forecast), ``se`` (its standard
        error), ``lower`` and ``upper`` (the (1 - alpha) interval of ``forecast_interval``),
        one row per step; ``exog``: the future regressors, as for ``forecast``.

        ``se`` is sqrt(sigma2 sum_{j<h} psi_j^2), the standard error of the h-step forecast
        at the fit's scale (the robust filter's prediction variance for robust results).
        With ``boxcox`` the model is of the transformed series z = g^-1(y), and ``se`` is the
        delta-method standard error of the back-transformed median g(z_h), g the inverse
        transform: g'(z_h) se_z = f^(1 - lambda) se_z, f the median forecast and se_z the
        standard error of the transformed forecast (NaN where the forecast is at the bound of
        the transform); the interval is that of the transformed series back-transformed,
        which is not symmetric about ``mean``. Such a frame has one column more,
        ``se_transformed``, after ``se``: se_z itself, on the scale of the transformed
        series.

        The rows are labelled by what follows the series: for a pandas series with dates, the
        next dates at the index's frequency (its own or the one pandas infers); periods
        continue period by period; a RangeIndex, or integers with a constant step, continue
        their range. When no frequency can be inferred (irregular dates, strings), and for a
        NumPy series, the labels are the integer positions n, n + 1, ... after the last value.

        ``biasadj=True``: ``mean`` is the bias-adjusted mean forecast of ``forecast`` (the
        interval stays that of the median's transform, as in R, and ``se`` that of the
        median).
        """
        mean, se, lower, upper = self._bounds(steps, alpha, interval, seed, exog)
        median = mean
        if biasadj is not False:
            if self.boxcox is not None:
                mean = self._mean_forecast(self._forecast(steps, exog)[0], se ** 2, biasadj)
            else:
                self._mean_forecast(mean, se ** 2, biasadj)  # checks the argument
        columns = {"mean": mean, "se": se}
        if self.boxcox is not None:
            columns = {"mean": mean, "se": _boxcox_se(median, se, self.boxcox),
                       "se_transformed": se}
        columns.update(lower=lower, upper=upper)
        return self._forecast_table(steps, columns)

    def simulate(self, steps: int, repetitions: int = 1, seed: Any = None,
                 exog: Any = None) -> Any:
        """Future sample paths of the fitted model from the end of the series: ``repetitions``
        paths of the next ``steps`` values, on the scale of the data.

        Each path is the forecast plus the forecast error that future innovations make: with
        psi_j the MA(infinity) weights of the integrated model phi*(B) delta(B) y_t =
        theta*(B) e_t (phi* and theta* the expanded AR and MA polynomials, delta the
        differencing), the value h steps ahead is

            y_{n-1+h} = forecast_h + sum_{j<h} psi_j e_{n-1+h-j},   e_t ~ N(0, sigma2),

        drawn by running the recursion phi*(B) delta(B) u_t = theta*(B) e_t from zero, so that
        the paths go on from the state at the end of the series (the robust filter's for
        robust results: a gross error in the last readings moves them no more than it moves
        the forecasts) with the trend, the drift and the regressors of the forecasts. Their
        mean on the transformed scale is the forecast, and their variance at step h is
        sigma2 sum_{j<h} psi_j^2, the forecast variance of ``forecast_frame``; where the
        forecast also counts what is not known about the state at the end (gaps near the end,
        a rejected last reading of the robust filter), the deviations at step h are widened
        by the ratio of the two standard deviations, so that the spread of the paths is the
        forecast's standard error at every step. With ``boxcox`` the paths are drawn on the
        transformed scale and back-transformed: their median is the (median) forecast.

        Parameters
        ----------
        steps : int
            The number of future values of each path (0 gives no rows).
        repetitions : int
            The number of paths, at least 1.
        seed : int, numpy.random.Generator or None
            The seed of ``numpy.random.default_rng`` (the same seed gives the same paths), a
            Generator to draw from, or None for fresh draws.
        exog : array_like, optional
            The future regressors of a model with regressors, of shape (steps, k), as for
            ``forecast``; required for such a model.

        Returns
        -------
        numpy.ndarray or pandas.DataFrame
            Shape (steps, repetitions), one column per path: an array for a NumPy series; for
            a pandas series a DataFrame on the labels of ``forecast_frame`` (the dates after
            the series), its columns the paths 0 .. repetitions - 1.
        """
        if isinstance(repetitions, bool) or not isinstance(repetitions, (int, np.integer)):
            raise TypeError(f"repetitions must be an integer, got {type(repetitions).__name__}")
        if repetitions < 1:
            raise ValueError(f"repetitions must be at least 1, got {repetitions}")
        rng = _generator(seed)
        mean, variance = self._forecast(steps, exog)
        steps, repetitions = int(steps), int(repetitions)
        if steps * repetitions > MAX_STEPS:
            raise ValueError(f"steps * repetitions must be at most {MAX_STEPS:,} (the paths are "
                             f"held in memory), got {steps * repetitions:,}")
        ar, ma = self._integrated_polynomials()
        scale = math.sqrt(self.sigma2) if math.isfinite(self.sigma2) and self.sigma2 >= 0 \
            else math.nan
        innovations = rng.standard_normal((repetitions, steps)) * scale
        deviations = _intervals.forecast_errors(innovations, ar, ma).T
        model_variance = self.sigma2 * np.cumsum(_intervals.psi_weights(ar, ma, steps) ** 2)
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = np.sqrt(variance / model_variance)
        # Only a forecast that knows the state less well than the model widens the paths; a
        # ratio of 1 up to rounding leaves them as drawn.
        ratio = np.where(np.isfinite(ratio) & (ratio > 1.0 + 1e-9), ratio, 1.0)
        paths = self._back(mean[:, None] + ratio[:, None] * deviations)
        if self._index is None:
            return paths
        return self._forecast_table(steps, dict(enumerate(paths.T)))

    def _integrated_polynomials(self) -> tuple[Array, Array]:
        """The AR and MA coefficients a and b of the integrated model of the (transformed)
        levels, u_t = sum_k a_k u_{t-k} + e_t + sum_k b_k e_{t-k}: 1 - sum a_k B^k =
        phi*(B) delta(B), the expanded AR polynomial times the differencing, and b = theta*."""
        phi = np.asarray(self.raw.params.phi, dtype=np.float64)
        theta = np.asarray(self.raw.params.theta, dtype=np.float64)
        if self.plain:
            return phi, theta
        p, d, _ = self.order
        _, big_d, _, s = self.seasonal_order
        delta = np.concatenate([[1.0], differencing_coefficients(d, big_d, s)])
        product = np.polynomial.polynomial.polymul(np.concatenate([[1.0], -phi]), delta)
        return np.asarray(-product[1:], dtype=np.float64), theta

    def _forecast_table(self, steps: int, columns: dict[Any, Array]) -> pd.DataFrame:
        """The forecast frame of the columns, on the labels after the series (its positions
        for a NumPy series)."""
        index = self._future_index(steps)
        if index is None:
            n = self._series_length()
            index = pd.RangeIndex(n, n + steps)
        return pd.DataFrame(columns, index=index)

    # ------------------------------------------------------------ new data

    def _hold(self, held: _held_scale, resid: Array) -> None:
        """The scale and efficiency of results at given parameters (see ``_held_scale``)."""
        if held.robust:
            scale = m_scale(resid)
            self.sigma2 = scale * scale
            self.fit_scale = scale
        if held.efficiency is not None:
            self.efficiency = held.efficiency

    def _at_parameters(self, data: Array, xreg: Array | None, index: Any,
                       effects: Any) -> arma_results:
        """The results of this fit's model and parameters on the series ``data`` (on the scale
        of the data, NaN at its gaps) with the regressors ``xreg`` (n rows), labelled by
        ``index``: the filters, residuals, outlier tests and forecasts run over it at the
        estimates, and nothing is fitted."""
        lam = self.boxcox
        if lam is not None:
            check_boxcox(lam, data)
        series = data if lam is None else boxcox_transform(data, lam)
        held = _held_scale(self.method not in _CLASSICAL,
                           (self._cov, self._regular, self._irregularity), self.efficiency)
        method = self.arima.result.method.name
        with warnings.catch_warnings():
            # The warnings of the fit were given when it was made; its parameters are the same.
            warnings.simplefilter("ignore")
            if self.plain:
                lifted = plain_record(series, self.model.p, self.model.q, self.raw.params, method)
                out = arma_results(lifted, self.estimator, self.cov_type, robust=self.robust,
                                   index=index, _held=held)
            else:
                arima = self.arima
                blocks = [arima.params.phi, arima.params.seasonal_phi, arima.params.theta,
                          arima.params.seasonal_theta, arima.params.trend, arima.params.beta]
                fixed = [arima.fixed.phi, arima.fixed.seasonal_phi, arima.fixed.theta,
                         arima.fixed.seasonal_theta, arima.fixed.trend, arima.fixed.beta]
                record = arima_record(series, self.order, self.seasonal_order, self.trend,
                                      method, blocks, fixed, xreg, self.raw.params)
                out = arma_results(record, self.estimator, self.cov_type, robust=self.robust,
                                   index=index, data=data, boxcox=lam,
                                   exog_names=self.exog_names, exog_named=self._exog_named,
                                   _held=held)
        out.warning = self.warning
        out._outlier_effects = effects
        out.outlier_critical = self.outlier_critical
        return out

    def _new_regressors(self, exog: Any, count: int, what: str) -> Array:
        """The user's regressors over ``count`` new values, checked (ValueError naming
        ``exog``)."""
        effects = self._outlier_effects or []
        names = self.exog_names[:len(self.exog_names) - len(effects)]
        if names and exog is None:
            raise ValueError(f"exog is needed: the model has {len(names)} regressor"
                             f"{'s' if len(names) > 1 else ''} ({', '.join(names)}), and "
                             f"{what} need their values, an array of shape ({count}, "
                             f"{len(names)})")
        if not names and exog is not None:
            raise ValueError("exog was given, but the model has no regressors")
        try:
            return _exog.check_future_exog(exog, count, names, self._exog_named)
        except ValueError as error:
            message = str(error).replace("the future exog", "exog").replace(
                f"a forecast {count} steps ahead needs", f"the {count} values need").replace(
                "forecast without it", "leave it out")
            raise ValueError(f"exog for {what}: {message}") from None

    def append(self, new: Any, exog: Any = None) -> arma_results:
        """The results of the same model at the same parameters for the series continued by
        the values ``new``: nothing is fitted again, as statsmodels' ``append(refit=False)``.

        The filters run over the old values followed by the new ones at the fit's estimates,
        so that the forecasts continue from the end of ``new``; the residuals, fitted values,
        likelihood and outlier tests cover the longer series. A robust fit's robust filter
        flags and down-weights an outlier among the new values (``outliers()``,
        ``cleaned``) and forecasts from the cleaned series. The parameters and their
        standard errors are the fit's; the scale is that of the residuals at the estimates
        over the longer series (the Gaussian variance for ``ols`` and ``mle``; for the
        robust fits their M-scale, Tukey's bisquare with 50% breakdown), which the robust
        filter and the intervals run at. The results equal those of ``vornake.fit`` with
        every parameter fixed at these estimates on the longer series.

        Parameters
        ----------
        new : array_like
            The values that follow the series, NaN for a gap. For a fit of a pandas series, a
            pandas ``new`` must continue its index (the labels of ``forecast_frame``, at the
            index's frequency; ValueError naming ``new`` otherwise), and a NumPy one is
            labelled so; the results are then labelled by the whole index. A fit of a NumPy
            series gives NumPy results.
        exog : array_like, optional
            The regressors at the new values, ``len(new)`` rows (a DataFrame's columns are
            matched by name), needed when the model has regressors. The effects of
            ``outliers="auto"`` continue on their own.

        Returns
        -------
        arma_results
            The results for the longer series.
        """
        values = _checks.series("new", new)
        if values.size == 0:
            raise ValueError("new must hold at least one value")
        count = len(values)
        index = None
        if self._index is not None:
            following = future_index(self._index, count)
            given = series_index(new)
            if given is not None and not given.equals(following):
                raise ValueError(
                    f"new must continue the index of the series: its labels should be "
                    f"{following[0]!r} .. {following[-1]!r} (the {count} labels after "
                    f"{self._index[-1]!r}), got {given[0]!r} .. {given[-1]!r}")
            index = self._index.append(following)
            if isinstance(following, pd.DatetimeIndex) and following.freq is not None:
                index = pd.DatetimeIndex(index, freq=following.freq)
        future = self._new_regressors(exog, count, "the new values")
        xreg = None
        if self.exog_names:
            effects = self._outlier_effects or []
            if effects:
                # The effects of outliers="auto" go on over the new values.
                future = np.column_stack(
                    [future, future_effects(effects, len(self._data), count)])
            xreg = np.vstack([self.exog, future])
        data = np.concatenate([self._data, values])
        return self._at_parameters(data, xreg, index, self._outlier_effects)

    def apply(self, other: Any, exog: Any = None) -> arma_results:
        """The results of the same model at the same parameters for another series: nothing is
        fitted, as statsmodels' ``apply(refit=False)`` and R's ``Arima(y, model = fit)``.

        The filters, residuals, outlier tests and forecasts run over ``other`` at the fit's
        estimates; the parameters and their standard errors are the fit's, the scale that of
        the residuals over ``other`` (see ``append``). The results equal those of
        ``vornake.fit`` of ``other`` with every parameter fixed at these estimates.

        Parameters
        ----------
        other : array_like
            The series, NaN for a gap: pandas in, pandas out (labelled by its own index),
            NumPy in, NumPy out.
        exog : array_like, optional
            Its regressors, one row per value, needed when the model has regressors. A fit of
            ``outliers="auto"``, whose regressors include the outliers of its own series,
            applies to that series only (ValueError: use ``append``).

        Returns
        -------
        arma_results
        """
        values = _checks.series("other", other)
        if self._outlier_effects:
            raise ValueError("other: the regressors of this fit include the outliers that "
                             "outliers='auto' found in its own series, which another series "
                             "does not have; continue the series with append, or fit other")
        regressors = self._new_regressors(exog, len(values), "other")
        xreg = regressors if self.exog_names else None
        return self._at_parameters(values, xreg, series_index(other), None)

    # ------------------------------------------------------------ text

    def summary(self) -> arma_summary:
        """The results table, in the layout of statsmodels' summaries: the model, the
        estimator (with the branch a ``bip_mm`` fit returned), n, convergence, sigma2, llf, aic
        and bic, then one row per coefficient with its estimate, standard error, z, p-value
        and 95% interval; for an integrated or seasonal model, notes on the trend, the
        differenced series, the Box-Cox transform, the regressors and the fixed parameters. It
        prints as text (``print``, ``str``, ``as_text()``) and converts to HTML (``as_html()``,
        shown by notebooks)."""
        result = self.raw.result

        def number(x: float, digits: int = 4) -> str:
            return "nan" if math.isnan(x) else f"{x:.{digits}f}"

        info = [
            ("Model:", self._order_text()),
            ("Method:", method_label(self.estimator, self.method)),
            ("No. Observations:", str(self.nobs)),
            ("Converged:", _checks.convergence_label(result.convergence, self.boundary)),
            ("sigma2:", number(self.sigma2)), ("Log Likelihood:", number(self.llf, 3)),
            ("AIC:", number(self.aic, 3)), ("BIC:", number(self.bic, 3)),
        ]
        columns = [("coef", 11), ("std err", 11), ("z", 10), ("P>|z|", 10), ("[0.025", 12),
                   ("0.975]", 12)]
        rows = []
        interval = self._conf_int(0.05)
        for name, value, se, z, pv, (low, high) in zip(
                self.param_names, self._params.tolist(), self._bse().tolist(),
                self._tvalues().tolist(), self._pvalues().tolist(), interval.tolist()):
            if name in self.fixed:
                # Held at its value: no standard error, no test, no interval.
                rows.append((name, [number(value), "fixed", "", "", "", ""]))
                continue
            rows.append((name, [number(value), number(se), number(z, 3), number(pv, 3),
                                number(low), number(high)]))
        notes = [f"sigma2: {_SCALE_TEXT.get(self.method, 'undefined for this method')}."]
        if self.missing:
            notes.append(_gaps_note(self.method, self.nobs, self.missing))
        if self.method not in ("ols", "mle"):
            notes.append("llf, AIC, BIC: the Gaussian values at the robust estimate.")
        if self.cov_type == "observed":
            notes.append("Standard errors: observed information (the inverse Hessian of the "
                         "log-likelihood).")
        elif self.cov_type == "robust":
            notes.append("Standard errors: robust (sandwich of the estimating equations)"
                         + (", approximate for ftau." if self.method == "ftau" else "."))
        elif self.method not in ("ols", "mle"):
            notes.append(f"Standard errors: asymptotic, c = {number(self.efficiency, 3)} times "
                         f"the variance of Gaussian ML"
                         + (" (approximate for ftau)." if self.method == "ftau" else "."))
        else:
            notes.append("Standard errors: asymptotic (the inverse of the ARMA information).")
        if not self._regular:
            notes.append(f"Standard errors are NaN: {self._irregularity}.")
        analysis = getattr(self, "_analysis", None)
        if analysis is not None:
            found = [o.type for o in analysis.outliers]
            kinds = ", ".join(f"{found.count(kind)} {kind}" for kind in ("AO", "IO", "LS", "TC")
                              if kind in found)
            notes.append(f"Outliers (|t| > {analysis.critical:.2f}): {len(found)}"
                         + (f" ({kinds})" if found else "") + "; residuals and forecasts from "
                         + ("the robust filter." if self.robust else "the recursion."))
        if self.plain:
            return arma_summary("ARMA Results", info, columns, rows, notes)
        title = "Regression with ARIMA Errors" if self.exog_names else "ARIMA Results"
        return arma_summary(title, info, columns, rows, notes + self._arima_notes())

    def _arima_notes(self) -> list[str]:
        """The notes of an integrated or seasonal model's table: the differenced series, the
        trend, the transform, the regressors and the fixed parameters."""
        d, (_, big_d, _, s) = self.order[1], self.seasonal_order
        lost = d + big_d * s
        if self.missing:
            notes = [f"Gaps: llf, AIC and BIC are those of the exact likelihood of the observed "
                     f"levels, less the {lost} observations that fix the differencing's "
                     f"diffuse start ({self.nobs} values)."]
        else:
            notes = [f"Differenced series: {self.nobs} values (d + sD = {lost}); llf, AIC and "
                     f"BIC are those of its likelihood."]
        if self.trend == "c":
            notes.append("Trend 'c': " + ("mu is the mean of the series." if d + big_d == 0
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
        k = len(user)
        if k:
            notes.append(f"Regression with ARIMA errors: y_t = x_t'beta + u_t with {k} "
                         f"regressor{'s' if k > 1 else ''} ({', '.join(user)})"
                         + (", differenced with the series" if d + big_d else "")
                         + "; forecasts need their future values (exog=).")
        if self.fixed:
            notes.append("Fixed, not estimated (no standard error): " + ", ".join(
                f"{name} = {value:g}" for name, value in self.fixed.items()) + ".")
        return notes

    def __repr__(self) -> str:
        name, n = ("arma_results", self.nobs) if self.plain \
            else ("arima_results", len(self._data))
        return (f"<{name} {self._model_text()} by {self.method}, n = {n}, "
                f"sigma2 = {self.sigma2:.6g}, llf = {self.llf:.6g}>")


def _generator(seed: Any) -> np.random.Generator:
    """The generator of ``simulate``'s draws: ``numpy.random.default_rng(seed)`` for None or a
    non-negative integer, the Generator itself when one is given; ValueError naming ``seed``
    otherwise."""
    if isinstance(seed, np.random.Generator):
        return seed
    if seed is None:
        return np.random.default_rng()
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
        raise ValueError(f"seed must be None, a non-negative integer or a "
                         f"numpy.random.Generator, got {seed!r}")
    return np.random.default_rng(int(seed))


def _boxcox_se(median: Array, se: Array, lam: float) -> Array:
    """The delta-method standard error of the back-transformed forecast g(z), g(z) = (lam z +
    1)^(1 / lam) (exp(z) for lam = 0) the inverse Box-Cox transform, from the standard error
    se of z: g'(z) se = g(z)^(1 - lam) se, at the median g(z). NaN where g(z) is at the bound
    of the transform (0 for lam > 0, inf for lam < 0), where g' is not that of a forecast."""
    median = np.asarray(median, dtype=np.float64)
    se = np.asarray(se, dtype=np.float64)
    inside = np.isfinite(median) & (median > 0.0)
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        slope = np.power(np.where(inside, median, 1.0), 1.0 - lam)
    return np.where(inside, slope * se, np.nan)


def _filled(fit: _vornake.arma_fit, gaps: npt.NDArray[np.bool_]) -> Array:
    """The fitted series with its gaps replaced by the smoothed values of the fit."""
    y = np.array(fit.model.y, dtype=np.float64)
    if gaps.any():
        y[gaps] = _vornake.smoothed_values(fit)[gaps]
    return y


def _gaps_note(method: str, nobs: int, missing: int) -> str:
    """The line of the summary that says how the gaps of the series were treated."""
    values = "value" if missing == 1 else "values"
    if method == "mle":
        how = "the exact likelihood of the observed values (the Kalman filter predicts through "
        how += "each gap)"
    elif method == "ftau":
        how = "the robust filter predicts through each gap; the criterion runs over the "
        how += "observed values"
    else:
        how = "each gap is filled by its one-step prediction in the recursion, and its zero "
        how += "residual is not counted"
    return f"Missing: {missing} {values} (NaN) not observed; n = {nobs} counts the observed " \
           f"values; {how}."


#: The results of an integrated or seasonal fit are those of every fit.
arima_results = arma_results
