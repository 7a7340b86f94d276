"""Reading a fit: scale, likelihood, standard errors, residuals, forecasts and a summary table.

``fit(y, p, q, method)`` builds the model, runs the estimator and returns an ``arma_results``;
``results(fit)`` wraps an ``arma_fit`` made directly. The numbers come from the compiled
module (``_vornake.statistics``, ``_vornake.forecast``); this module only arranges them.
"""

from __future__ import annotations

import math
import warnings
from statistics import NormalDist

import numpy as np
import numpy.typing as npt

import _vornake

from . import ESTIMATORS, _checks
from .summary import arma_summary, method_label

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


class arma_results:
    """The results of an ARMA fit: the estimates with their uncertainty, the residuals and
    forecasts, in the terms users know from statsmodels and R.

    Made by ``vornake.fit(y, p, q, method)`` or ``vornake.results(fit)``. Everything is
    computed once, when the object is made, from a few passes over the series at the fit's
    estimates; nothing is fitted again.

    Attributes
    ----------
    model : arma_model
        The model (series and orders) that was fitted.
    raw : arma_fit
        The fit as the estimator returned it (``repr(raw)`` is its fixed-layout summary).
    method : str
        The method of the fit's result: ``ols``, ``mle``, ``s``, ``mm``, ``bmm`` or ``ftau``.
    estimator : str or None
        The estimator function that made the fit (``bip_mm`` returns an ``mm`` or ``bmm``
        fit), as ``vornake.fit`` or ``results(fit, estimator=...)`` was told; for a fit given
        to ``results`` alone, ``bip_mm`` for a ``bmm`` fit and None otherwise.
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
    resid : numpy.ndarray
        The conditional residuals e_t of the recursion at the estimates (for every method),
        the first r = max(p, q) NaN: they are start-up values, not data.
    fittedvalues : numpy.ndarray
        y - resid, the one-step predictions (NaN where resid is).
    """

    def __init__(self, fit: _vornake.arma_fit, estimator: str | None = None) -> None:
        if not isinstance(fit, _vornake.arma_fit):
            raise TypeError(f"results() takes an arma_fit, got {type(fit).__name__}")
        self.raw = fit
        self.model = fit.model
        stats = _vornake.statistics(fit)
        self._stats = stats
        self.method: str = fit.result.method.name
        self.estimator: str | None = _checks.estimator_of(self.method, estimator)
        self.nobs: int = stats.nobs
        p, q = self.model.p, self.model.q
        self.order: tuple[int, int, int] = (p, 0, q)
        self.seasonal_order: tuple[int, int, int, int] = (0, 0, 0, 0)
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
        if not stats.regular:
            warnings.warn(f"The standard errors are NaN: {stats.irregularity}.",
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

    def outliers(self, k: float = 3.0) -> npt.NDArray[np.intp]:
        """The positions t where |resid_t| > k sqrt(sigma2); most telling with a robust fit,
        whose scale the outliers did not inflate."""
        if not k > 0.0:
            raise ValueError(f"k must be positive, got {k!r}")
        with np.errstate(invalid="ignore"):
            return np.flatnonzero(np.abs(self.resid) > k * math.sqrt(self.sigma2))

    # ------------------------------------------------------------ forecasts

    def _forecast(self, steps: int) -> tuple[Array, Array]:
        if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)):
            raise TypeError(f"steps must be an integer, got {type(steps).__name__}")
        if steps < 0:
            raise ValueError(f"steps must be non-negative, got {steps}")
        mean, unit = _vornake.forecast(self.raw, int(steps))
        return mean, unit * self.sigma2

    def forecast(self, steps: int = 1) -> Array:
        """Forecasts of the next ``steps`` values from the end of the series, by the fitted
        recursion with the conditional residuals and zero future innovations."""
        return self._forecast(steps)[0]

    def forecast_interval(self, steps: int = 1, alpha: float = 0.05) -> Array:
        """(1 - alpha) prediction intervals of the next ``steps`` values, one row (lower,
        upper) each: the forecast -+ z sqrt(sigma2 sum_{j<h} psi_j^2), psi_j the MA(infinity)
        weights. The estimates are taken as known."""
        z = _quantile(alpha)
        mean, variance = self._forecast(steps)
        half = z * np.sqrt(variance)
        return np.column_stack([mean - half, mean + half])

    # ------------------------------------------------------------ text

    def summary(self) -> arma_summary:
        """The results table, in the layout of statsmodels' summaries: the model, the
        estimator (with the branch a ``bip_mm`` fit returned), n, convergence, sigma2, llf, aic
        and bic, then one row per coefficient with its estimate, standard error, z, p-value
        and 95% interval. It prints as text (``print``, ``str``, ``as_text()``) and converts to
        HTML (``as_html()``, shown by notebooks)."""
        p, q = self.model.p, self.model.q
        result = self.raw.result

        def number(x: float, digits: int = 4) -> str:
            return "nan" if math.isnan(x) else f"{x:.{digits}f}"

        info = [
            ("Model:", f"ARMA({p}, {q})"), ("Method:", method_label(self.estimator, self.method)),
            ("No. Observations:", str(self.nobs)),
            ("Converged:", "yes" if result.convergence else "no"),
            ("sigma2:", number(self.sigma2)), ("Log Likelihood:", number(self.llf, 3)),
            ("AIC:", number(self.aic, 3)), ("BIC:", number(self.bic, 3)),
        ]
        columns = [("coef", 11), ("std err", 11), ("z", 10), ("P>|z|", 10), ("[0.025", 12),
                   ("0.975]", 12)]
        rows = []
        interval = self.conf_int(0.05)
        for name, value, se, z, pv, (low, high) in zip(
                self.param_names, self.params.tolist(), self.bse.tolist(),
                self.tvalues.tolist(), self.pvalues.tolist(), interval.tolist()):
            rows.append((name, [number(value), number(se), number(z, 3), number(pv, 3),
                                number(low), number(high)]))
        notes = [f"sigma2: {_SCALE_TEXT.get(self.method, 'undefined for this method')}."]
        if self.method not in ("ols", "mle"):
            notes.append("llf, AIC, BIC: the Gaussian values at the robust estimate.")
            notes.append(f"Standard errors: asymptotic, c = {number(self.efficiency, 3)} times "
                         f"the variance of Gaussian ML"
                         + (" (approximate for ftau)." if self.method == "ftau" else "."))
        else:
            notes.append("Standard errors: asymptotic (the inverse of the ARMA information).")
        if not self._stats.regular:
            notes.append(f"Standard errors are NaN: {self._stats.irregularity}.")
        return arma_summary("ARMA Results", info, columns, rows, notes)

    def __repr__(self) -> str:
        return (f"<arma_results ARMA({self.model.p}, {self.model.q}) by {self.method}, "
                f"n = {self.nobs}, sigma2 = {self.sigma2:.6g}, llf = {self.llf:.6g}>")


def results(fit: _vornake.arma_fit, estimator: str | None = None) -> arma_results:
    """Wrap a fit made by one of the estimator functions in an ``arma_results``.

    Parameters
    ----------
    fit : arma_fit
        The fit, e.g. ``vornake.mm(vornake.arma_model(y, 1, 1))``.
    estimator : str, optional
        The estimator function that made it (``"bip_mm"`` for a fit of ``vornake.bip_mm``),
        which the results table names; a ``bmm`` fit needs none.

    Returns
    -------
    arma_results
        Scale, likelihood, standard errors, residuals, forecasts and ``summary()``.
    """
    return arma_results(fit, estimator)


def fit(y: npt.ArrayLike, p: int, q: int, method: str = "bip_mm", *, d: int = 0,
        seasonal: tuple[int, int, int, int] | None = None, trend: str | None = None,
        boxcox: float | None = None) -> arma_results:
    """Fit an ARIMA(p, d, q)(P, D, Q)_s model to the series y and return its results.

    The model is phi(B) Phi(B^s) (w_t - mu) = theta(B) Theta(B^s) e_t for the differenced
    series w_t = (1 - B)^d (1 - B^s)^D y_t; with the defaults it is the ARMA(p, q) model of y
    with mean mu.

    Parameters
    ----------
    y : array_like
        The observed series: a 1-D array, a list of numbers, a pandas Series or a one-column
        DataFrame.
    p, q : int
        The AR and MA orders.
    method : str, optional
        The estimator: ``bip_mm`` (default: robust against gross errors in single readings
        and against heavy-tailed innovations), ``mle`` (Gaussian maximum likelihood, as
        statsmodels and R), ``ols``, ``s``, ``mm`` or ``ftau``.
    d : int, optional
        The number of ordinary differences (default 0).
    seasonal : tuple of int, optional
        (P, D, Q, s): the seasonal AR and MA orders P and Q (polynomials in B^s), D seasonal
        differences and the period s >= 2. Default: no seasonal part.
    trend : str, optional
        ``"n"`` (none), ``"c"`` (a constant: the mean for d + D = 0, the drift of the
        differenced series otherwise) or ``"t"`` (a linear time trend of the levels; with
        d + D = 1 it is a drift). Default ``"c"`` for d + D = 0 and ``"n"`` otherwise.
        A time trend of an undifferenced series (``"t"`` or ``"ct"`` with d + D = 0) is a
        regressor and is refused.
    boxcox : float, optional
        Fit the Box-Cox transform (y^lambda - 1) / lambda of positive data (0: log y) and
        back-transform forecasts and intervals; the back-transformed forecast is the median.

    Returns
    -------
    arma_results
        The results; an ``arima_results`` unless the model is the plain ARMA(p, q) with mean.
        ``.raw`` is the (expanded) ``arma_fit`` and ``.model`` its ``arma_model``.

    Raises
    ------
    TypeError
        For an argument of the wrong type (``p`` or ``q`` not an integer, ``y`` not numbers).
    ValueError
        For an unknown method, several series at once (a 2-D array, a DataFrame of several
        columns), a constant series, a series too short for the orders, or orders, a trend or
        a Box-Cox lambda that make no model (the message names the argument).

    Warns
    -----
    UserWarning
        When the model has more parameters than the series can carry: p + q + 1 > n / 4.
    RuntimeWarning
        When the fit is degenerate: its scale is zero (a robust fit of a series of which more
        than half the values are equal) or its log-likelihood is not finite.
    NearUnitRootWarning
        When d + D = 0 and the fitted AR part has an inverse root of modulus above 0.98.
    """
    if not isinstance(method, str) or method not in ESTIMATORS:
        raise ValueError(f"method must be one of {', '.join(ESTIMATORS)}, got {method!r}")
    series = _checks.series("y", y)
    p, q = _checks.order("p", p), _checks.order("q", q)
    from .arima import fit_arima

    return fit_arima(series, p, q, method, d=d, seasonal=seasonal, trend=trend, boxcox=boxcox)
