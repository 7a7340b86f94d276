"""The results of an ARMA fit: scale, likelihood, standard errors, residuals, forecasts and a
summary table.

``arma_results`` arranges the numbers of the compiled module (``_vornake.statistics``,
``_vornake.forecast``) for one fit; ``vornake.fit`` and ``vornake.results`` (vornake.inference)
make it. It takes the outlier tests, the robust filter and the diagnostics from
``robust_parts`` (vornake.robust_results).
"""

from __future__ import annotations

import math
import warnings
from statistics import NormalDist

from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped, unused-ignore]

import _vornake

from . import _checks
from . import intervals as _intervals
from ._index import future_index, labelled, labelled_frame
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
    estimates; nothing is fitted again. Results pickle and deep-copy, so they can be cached
    or sent to another process.

    pandas in, pandas out: when ``vornake.fit`` was given a pandas Series (or a one-column
    DataFrame), ``resid`` and ``fittedvalues`` are Series on its index, ``outliers`` returns
    index labels, and forecasts carry the labels that follow the index (see
    ``forecast_frame``). A NumPy series gives NumPy results.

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
    params : numpy.ndarray
        The estimates in the order phi_1..phi_p, theta_1..theta_q, mu.
    param_names : list of str
        Their names: ``phi_1``, ..., ``theta_1``, ..., ``mu``.
    sigma2 : float
        The innovation variance used for standard errors and intervals. ``ols``: the
        conditional variance, the sum of the squared residuals over the n - r residuals that
        the recursion computes divided by n - r. ``mle``: the profiled Gaussian variance,
        sum v_t^2 / F_t / n over the Kalman filter's prediction errors. Robust fits: the
        square of their robust scale corrected for the sample size: the M-scale equation of
        the fit's scale solved over the N residuals that are data with its right-hand side b
        reduced to b (N - k) / N for the k = p + q + 1 estimated parameters, which removes
        the downward bias of the fit's own scale in small samples (see ``fit_scale``).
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
    """

    def __init__(self, fit: _vornake.arma_fit, estimator: str | None = None,
                 cov_type: str | None = None, *, robust: bool | None = None,
                 index: Any = None) -> None:
        if not isinstance(fit, _vornake.arma_fit):
            raise TypeError(f"results() takes an arma_fit, got {type(fit).__name__}")
        self.method: str = fit.result.method.name
        self.cov_type: str = _check_cov_type(cov_type, self.method)
        self.raw = fit
        self.model = fit.model
        stats = _vornake.statistics(fit)
        self._stats = stats
        self._index = index
        self.estimator: str | None = _checks.estimator_of(self.method, estimator)
        self.nobs: int = stats.nobs
        p, q = self.model.p, self.model.q
        self.order: tuple[int, int, int] = (p, 0, q)
        self.seasonal_order: tuple[int, int, int, int] = (0, 0, 0, 0)
        self.param_names: list[str] = ([f"phi_{k}" for k in range(1, p + 1)]
                                       + [f"theta_{k}" for k in range(1, q + 1)] + ["mu"])
        self.params: Array = np.concatenate(
            [fit.params.phi, fit.params.theta, [fit.params.mu]]).astype(np.float64)
        #: The parameters held fixed (``vornake.fit(fixed=...)``), by name; none here.
        self.fixed: dict[str, float] = {}
        self.sigma2: float = stats.sigma2
        self.fit_scale: float = stats.fit_scale
        self.llf: float = stats.llf
        self.aic: float = stats.aic
        self.bic: float = stats.bic
        self.efficiency: float = stats.efficiency
        self.missing: int = stats.missing
        self.missing_mask: npt.NDArray[np.bool_] = np.array(self.model.missing_mask)
        self.filled: Any = labelled(_filled(fit, self.missing_mask), index)
        self._resid: Array = np.array(stats.resid, dtype=np.float64)
        self.resid: Any = labelled(self._resid, index)
        self.fittedvalues: Any = labelled(
            np.asarray(self.model.y, dtype=np.float64) - self._resid, index)
        self._cov, self._regular, self._irregularity = _covariance(stats, self.cov_type)
        self._analyse(robust, index)
        #: Whether the standard errors are NaN since the fit is at or beyond the boundary of
        #: the stationary and invertible region (a root modulus of 0.99 or more).
        self.boundary: bool = bool(stats.boundary)
        #: The text of the RuntimeWarning about the fit (a boundary, a zero scale, NaN standard
        #: errors), None for a fit without one.
        self.warning: str | None = None
        if not self._regular:
            # A zero scale is said once, as what it is: the fit is degenerate.
            self.warning = _checks.irregular_warning(self)
            warnings.warn(self.warning, RuntimeWarning, stacklevel=3)

    # ------------------------------------------------------------ uncertainty

    def cov_params(self) -> Array:
        """The covariance matrix of ``params`` of the form ``cov_type`` names. ``"observed"``:
        the inverse Hessian of minus the log-likelihood at the estimates (NaN when that Hessian
        is not positive definite, as at a maximum on a boundary). ``"robust"``:
        the sandwich covariance (see the class documentation). ``"asymptotic"``: c Gamma^-1 /
        n for (phi, theta), Gamma the covariance of the auxiliary autoregressions phi(B) U_t =
        Z_t and theta(B) V_t = Z_t at unit innovation variance, and c sigma2 (1 + sum
        theta)^2 / (1 - sum phi)^2 / n for mu. NaN when the model is not stationary and
        invertible."""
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

    def _series_length(self) -> int:
        """The length of the series, its gaps included."""
        return int(self.model.n)

    def _model_text(self) -> str:
        return f"ARMA({self.model.p}, {self.model.q})"

    def _future_index(self, steps: int) -> Any:
        return None if self._index is None else future_index(self._index, steps)

    def _bounds(self, steps: int, alpha: float, interval: str | None,
                seed: int) -> tuple[Array, Array, Array, Array]:
        """The forecasts, their standard errors and the interval bounds."""
        z = _quantile(alpha)
        interval = self.default_interval if interval is None else \
            _intervals.check_interval(interval)
        mean, variance = self._forecast(steps)
        se = np.sqrt(variance)
        if interval == "normal" or steps == 0:
            return mean, se, mean - z * se, mean + z * se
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
        and ``mle``, ``"empirical"`` for the robust fits."""
        return "normal" if self.method in _CLASSICAL else "empirical"

    def forecast(self, steps: int = 1) -> Any:
        """Forecasts of the next ``steps`` values from the end of the series. Robust results:
        from the robust filter's state at the end of the cleaned series (a gross error in the
        last readings does not move them), plus the effects of level shifts and temporary
        changes that go on. Classical results: by the fitted recursion with the conditional
        residuals and zero future innovations. For a pandas series, a Series on the labels
        after its index (see ``forecast_frame``)."""
        return labelled(self._forecast(steps)[0], self._future_index(steps), "forecast")

    def forecast_interval(self, steps: int = 1, alpha: float = 0.05,
                          interval: str | None = None, seed: int = 0) -> Any:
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
        of the empirical and bootstrap pools. The estimates are taken as known, apart from the widening of the
        residuals' quantiles by sqrt((N + k) / (N - k)) (see ``vornake.intervals``).
        """
        _, _, lower, upper = self._bounds(steps, alpha, interval, seed)
        return labelled_frame({"lower": lower, "upper": upper}, self._future_index(steps))

    def forecast_frame(self, steps: int = 1, alpha: float = 0.05,
                       interval: str | None = None, seed: int = 0) -> Any:
        """The forecasts as a pandas DataFrame, like statsmodels' ``summary_frame``: the
        columns ``mean`` (the forecast), ``se`` (sqrt(sigma2 sum_{j<h} psi_j^2), the standard
        error of the forecast at the fit's scale), ``lower`` and ``upper`` (the (1 - alpha)
        interval of ``forecast_interval``), one row per step.

        The rows are labelled by what follows the series: for a pandas series with dates, the
        next dates at the index's frequency (its own or the one pandas infers); periods
        continue period by period; a RangeIndex, or integers with a constant step, continue
        their range. When no frequency can be inferred (irregular dates, strings), and for a
        NumPy series, the labels are the integer positions n, n + 1, ... after the last value.
        """
        return self._forecast_table(steps, *self._bounds(steps, alpha, interval, seed))

    def _forecast_table(self, steps: int, mean: Array, se: Array, lower: Array,
                        upper: Array) -> pd.DataFrame:
        """The forecast frame of the bounds, on the labels after the series (its positions
        for a NumPy series)."""
        index = self._future_index(steps)
        if index is None:
            n = self._series_length()
            index = pd.RangeIndex(n, n + steps)
        return pd.DataFrame({"mean": mean, "se": se, "lower": lower, "upper": upper},
                            index=index)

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
            ("Converged:", _checks.convergence_label(result.convergence, self.boundary)),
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
        return arma_summary("ARMA Results", info, columns, rows, notes)

    def __repr__(self) -> str:
        return (f"<arma_results ARMA({self.model.p}, {self.model.q}) by {self.method}, "
                f"n = {self.nobs}, sigma2 = {self.sigma2:.6g}, llf = {self.llf:.6g}>")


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
