"""Reading a fit: scale, likelihood, standard errors, residuals, forecasts and a summary table.

``fit(y, p, q, method)`` builds the model, runs the estimator and returns an ``arma_results``;
``results(fit)`` wraps an ``arma_fit`` made directly. The numbers come from the compiled
module (``_vornake.statistics``, ``_vornake.forecast``); this module only arranges them.
"""

from __future__ import annotations

import math
import textwrap
import warnings
from statistics import NormalDist

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

import _vornake

from . import ESTIMATORS
from .robust_results import robust_parts

Array = npt.NDArray[np.float64]

# What sigma2 is, by the method of the fit's result.
_SCALE_TEXT = {
    "ols": "the conditional Gaussian variance, sum of squared residuals / (n - r)",
    "mle": "the profiled Gaussian variance of the Kalman filter's prediction errors",
    "s": "the squared S scale (robust)",
    "mm": "the squared scale of the MM step (robust; S scale, min(S, BIP-S) in bip_mm)",
    "bmm": "the squared scale of the BMM step, min(S, BIP-S) (robust)",
    "ftau": "the squared scale s1 of the filtered tau criterion (robust)",
}


def _normal_sf(z: float) -> float:
    """P(Z > z) for a standard normal Z."""
    return 0.5 * math.erfc(z / math.sqrt(2.0))


def _quantile(alpha: float) -> float:
    """The two-sided critical value z with P(|Z| > z) = alpha."""
    if not 0.0 < alpha < 1.0:
        raise ValueError(f"alpha must lie strictly between 0 and 1, got {alpha!r}")
    return NormalDist().inv_cdf(1.0 - alpha / 2.0)


class arma_results(robust_parts):
    """The results of an ARMA fit: the estimates with their uncertainty, the residuals and
    forecasts, in the terms users know from statsmodels and R.

    Made by ``vornake.fit(y, p, q, method)`` or ``vornake.results(fit)``. Everything is
    computed once, when the object is made, from a few passes over the series at the fit's
    estimates; nothing is fitted again.

    The results of a robust fit are robust throughout: outlier tests at its parameters and
    scale give ``outliers()`` and ``cleaned``, and a robust filter through the cleaned series
    gives ``resid``, ``fittedvalues`` and the forecasts, so that an outlier spoils neither the
    residuals after it nor the forecasts (see ``robust``).

    Attributes
    ----------
    model : arma_model
        The model (series and orders) that was fitted.
    raw : arma_fit
        The fit as the estimator returned it (``repr(raw)`` is its fixed-layout summary).
    method : str
        The method of the fit's result: ``ols``, ``mle``, ``s``, ``mm``, ``bmm`` or ``ftau``.
    nobs : int
        Number of observations n.
    params : numpy.ndarray
        The estimates in the order phi_1..phi_p, theta_1..theta_q, mu.
    param_names : list of str
        Their names: ``phi_1``, ..., ``theta_1``, ..., ``mu``.
    sigma2 : float
        The innovation variance. ``ols``: the conditional variance, the sum of the squared
        residuals over the n - r residuals that the recursion computes divided by n - r.
        ``mle``: the profiled Gaussian variance, sum v_t^2 / F_t / n over the Kalman filter's
        prediction errors. Robust fits: the square of their robust scale, calibrated to
        estimate the innovation standard deviation at the normal model: the S scale for ``s``
        and ``mm``, the common scale s* = min(S, BIP-S scale) of the M-steps for a ``bip_mm``
        fit, the scale s1 of the standardised filter residuals for ``ftau``.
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
        the first r = max(p, q) NaN (start-up values, not data).
    fittedvalues : numpy.ndarray
        The one-step predictions: robust results, the filter's predictions from the cleaned
        past plus the effects of the level shifts and temporary changes already under way;
        classical results, y - resid (NaN where resid is).
    """

    def __init__(self, fit: _vornake.arma_fit, robust: bool | None = None, *,
                 index: pd.Index | None = None) -> None:
        if not isinstance(fit, _vornake.arma_fit):
            raise TypeError(f"results() takes an arma_fit, got {type(fit).__name__}")
        self.raw = fit
        self.model = fit.model
        stats = _vornake.statistics(fit)
        self._stats = stats
        self.method: str = fit.result.method.name
        self.nobs: int = stats.nobs
        p, q = self.model.p, self.model.q
        self.param_names: list[str] = ([f"phi_{k}" for k in range(1, p + 1)]
                                       + [f"theta_{k}" for k in range(1, q + 1)] + ["mu"])
        self.params: Array = np.concatenate(
            [fit.params.phi, fit.params.theta, [fit.params.mu]]).astype(np.float64)
        self.sigma2: float = stats.sigma2
        self.llf: float = stats.llf
        self.aic: float = stats.aic
        self.bic: float = stats.bic
        self.efficiency: float = stats.efficiency
        self.resid: Array = np.array(stats.resid, dtype=np.float64)
        self.fittedvalues: Array = np.asarray(self.model.y, dtype=np.float64) - self.resid
        self._cov: Array = np.array(stats.covariance, dtype=np.float64)
        self._analyse(robust, index)
        if not stats.regular:
            warnings.warn(
                "The fitted model is not stationary and invertible (or its AR and MA parts "
                "cancel, or its scale is undefined): its standard errors are NaN.",
                RuntimeWarning, stacklevel=3)

    # ------------------------------------------------------------ uncertainty

    def cov_params(self) -> Array:
        """The asymptotic covariance matrix of ``params``: c Gamma^-1 / n for (phi, theta),
        Gamma the covariance of the auxiliary autoregressions phi(B) U_t = Z_t and
        theta(B) V_t = Z_t at unit innovation variance, and c sigma2 (1 + sum theta)^2 /
        (1 - sum phi)^2 / n for mu. NaN when the model is not stationary and invertible."""
        return self._cov.copy()

    @property
    def bse(self) -> Array:
        """The standard errors of ``params``."""
        return np.sqrt(np.diag(self._cov))

    @property
    def tvalues(self) -> Array:
        """``params / bse`` (z statistics)."""
        with np.errstate(divide="ignore", invalid="ignore"):
            return self.params / self.bse

    @property
    def pvalues(self) -> Array:
        """Two-sided p-values of the z statistics under the normal distribution."""
        return np.array([2.0 * _normal_sf(abs(z)) if math.isfinite(z) else math.nan
                         for z in self.tvalues.tolist()], dtype=np.float64)

    def conf_int(self, alpha: float = 0.05) -> Array:
        """The (1 - alpha) confidence intervals of ``params``, one row (lower, upper) each."""
        z = _quantile(alpha)
        bse = self.bse
        return np.column_stack([self.params - z * bse, self.params + z * bse])

    # ------------------------------------------------------------ residuals

    # ------------------------------------------------------------ forecasts

    def _forecast(self, steps: int) -> tuple[Array, Array]:
        if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)):
            raise TypeError(f"steps must be an integer, got {type(steps).__name__}")
        if steps < 0:
            raise ValueError(f"steps must be non-negative, got {steps}")
        if self.robust:
            return self._robust_forecast(int(steps))
        mean, unit = _vornake.forecast(self.raw, int(steps))
        return mean, unit * self.sigma2

    def forecast(self, steps: int = 1) -> Array:
        """Forecasts of the next ``steps`` values from the end of the series. Robust results:
        from the robust filter's state at the end of the cleaned series (a gross error in the
        last readings does not move them), plus the effects of level shifts and temporary
        changes that go on. Classical results: by the fitted recursion with the conditional
        residuals and zero future innovations."""
        return self._forecast(steps)[0]

    def forecast_interval(self, steps: int = 1, alpha: float = 0.05) -> Array:
        """(1 - alpha) prediction intervals of the next ``steps`` values, one row (lower,
        upper) each: the forecast -+ z sqrt(v_h). Classical results:
        v_h = sigma2 sum_{j<h} psi_j^2, psi_j the MA(infinity) weights. Robust results: v_h
        is the filter's prediction variance, which also counts what the filter does not know
        about the end of the series (after a rejected last reading, for instance). The
        estimates are taken as known."""
        z = _quantile(alpha)
        mean, variance = self._forecast(steps)
        half = z * np.sqrt(variance)
        return np.column_stack([mean - half, mean + half])

    # ------------------------------------------------------------ text

    def summary(self) -> str:
        """A table in the layout of statsmodels' summaries: the model, the method, n,
        convergence, sigma2, llf, aic and bic, then one row per coefficient with its estimate,
        standard error, z, p-value and 95% interval."""
        width = 78
        p, q = self.model.p, self.model.q
        result = self.raw.result

        def pair(left: str, left_value: str, right: str, right_value: str) -> str:
            return f"{left:<20}{left_value:>18}    {right:<18}{right_value:>18}"

        def number(x: float, digits: int = 4) -> str:
            return "nan" if math.isnan(x) else f"{x:.{digits}f}"

        lines = [
            "ARMA Results".center(width),
            "=" * width,
            pair("Model:", f"ARMA({p}, {q})", "Method:", self.method.upper()),
            pair("No. Observations:", str(self.nobs), "Converged:",
                 "yes" if result.convergence else "no"),
            pair("sigma2:", number(self.sigma2), "Log Likelihood:", number(self.llf, 3)),
            pair("AIC:", number(self.aic, 3), "BIC:", number(self.bic, 3)),
            "=" * width,
            f"{'':<12}{'coef':>11}{'std err':>11}{'z':>10}{'P>|z|':>10}{'[0.025':>12}"
            f"{'0.975]':>12}",
            "-" * width,
        ]
        interval = self.conf_int(0.05)
        for name, value, se, z, pv, (low, high) in zip(
                self.param_names, self.params.tolist(), self.bse.tolist(),
                self.tvalues.tolist(), self.pvalues.tolist(), interval.tolist()):
            lines.append(f"{name:<12}{number(value):>11}{number(se):>11}{number(z, 3):>10}"
                         f"{number(pv, 3):>10}{number(low):>12}{number(high):>12}")
        lines.append("=" * width)
        notes = [f"sigma2: {_SCALE_TEXT.get(self.method, 'undefined for this method')}."]
        if self.method not in ("ols", "mle"):
            notes.append("llf, AIC, BIC: the Gaussian values at the robust estimate.")
            notes.append(f"Standard errors: asymptotic, c = {number(self.efficiency, 3)} times "
                         f"the variance of Gaussian ML"
                         + (" (approximate for ftau)." if self.method == "ftau" else "."))
        else:
            notes.append("Standard errors: asymptotic (the inverse of the ARMA information).")
        if not self._stats.regular:
            notes.append("Standard errors are NaN: the model is not stationary and invertible, "
                         "its AR and MA parts cancel, or its scale is undefined.")
        for note in notes:
            lines.extend(textwrap.wrap(note, width, subsequent_indent="    "))
        return "\n".join(lines) + "\n"

    def __repr__(self) -> str:
        return (f"<arma_results ARMA({self.model.p}, {self.model.q}) by {self.method}, "
                f"n = {self.nobs}, sigma2 = {self.sigma2:.6g}, llf = {self.llf:.6g}>")


def results(fit: _vornake.arma_fit, robust: bool | None = None) -> arma_results:
    """Wrap a fit made by one of the estimator functions in an ``arma_results``.

    Parameters
    ----------
    fit : arma_fit
        The fit, e.g. ``vornake.mm(vornake.arma_model(y, 1, 1))``.
    robust : bool, optional
        Whether residuals, fitted values and forecasts come from the robust filter (default:
        for robust fits, not for ``ols`` and ``mle``).

    Returns
    -------
    arma_results
        Scale, likelihood, standard errors, residuals, outliers, cleaned series, forecasts and
        ``summary()``.
    """
    return arma_results(fit, robust)


def fit(y: npt.ArrayLike, p: int, q: int, method: str = "mle",
        robust: bool | None = None) -> arma_results:
    """Fit an ARMA(p, q) model to the series y and return its results.

    Parameters
    ----------
    y : array_like
        The observed series.
    p, q : int
        The AR and MA orders.
    method : str, optional
        The estimator: ``ols``, ``mle`` (default), ``s``, ``mm``, ``ftau`` or ``bip_mm``.
    robust : bool, optional
        Whether residuals, fitted values and forecasts come from the robust filter (default:
        for the robust estimators, not for ``ols`` and ``mle``).

    Returns
    -------
    arma_results
        The results; ``.raw`` is the ``arma_fit`` and ``.model`` the ``arma_model``.
    """
    if method not in ESTIMATORS:
        raise ValueError(f"method must be one of {', '.join(ESTIMATORS)}, got {method!r}")
    estimator = getattr(_vornake, method)
    index = y.index if isinstance(y, pd.Series) else None
    return arma_results(estimator(_vornake.arma_model(y, p, q)), robust, index=index)
