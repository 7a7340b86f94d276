"""Reading a fit: scale, likelihood, standard errors, residuals, forecasts and a summary table.

``fit(y, p, q, method)`` builds the model, runs the estimator and returns an ``arma_results``;
``results(fit)`` wraps an ``arma_fit`` made directly (or an ``arima_fit``). The numbers come from
the compiled module (``_vornake.statistics``, ``_vornake.forecast``, their ARIMA forms); this
module only arranges them.
"""

from __future__ import annotations

import warnings
from typing import Any, overload

import numpy as np
import numpy.typing as npt

import _vornake

from . import _checks
from ._arma_results import COV_TYPES as COV_TYPES
from ._arma_results import _check_cov_type
from ._arma_results import arma_results as arma_results
from ._constants import ESTIMATORS
from ._index import season_of, series_index
from ._model import check_boxcox_auto, check_seasonal, trend_of
from .arima import fit_arima

Array = npt.NDArray[np.float64]


def results(fit: _vornake.arma_fit | _vornake.arima_fit, estimator: str | None = None,
            cov_type: str | None = None, *, robust: bool | None = None) -> arma_results:
    """Wrap a fit made by one of the estimator functions in an ``arma_results``.

    Parameters
    ----------
    fit : arma_fit or arima_fit
        The fit, e.g. ``vornake.mm(vornake.arma_model(y, 1, 1))``, or a fit of
        ``_vornake.fit_arima`` (of the series itself: no Box-Cox transform, regressors named
        ``x1 .. xk``).
    estimator : str, optional
        The estimator function that made it (``"bip_mm"`` for a fit of ``vornake.bip_mm``),
        which the results table names; a ``bmm`` fit needs none.
    cov_type : str, optional
        The covariance of the estimates: ``"observed"`` (the inverse Hessian of the
        log-likelihood; for ``mle`` fits, whose default it is), ``"robust"`` (sandwich; the
        default for the robust fits) or ``"asymptotic"`` (the default for ``ols``).
    robust : bool, optional
        Whether residuals, fitted values and forecasts come from the robust filter (default:
        for robust fits, not for ``ols`` and ``mle``).

    Returns
    -------
    arma_results
        Scale, likelihood, standard errors, residuals, outliers, cleaned series, forecasts and
        ``summary()``.
    """
    return arma_results(fit, estimator, cov_type, robust=robust)


def fit(y: Any, p: int, q: int, method: str = "bip_mm", cov_type: str | None = None, *,
        d: int = 0, seasonal: tuple[int, int, int, int] | None = None,
        trend: str | None = None, boxcox: float | str | None = None,
        robust: bool | None = None, include_mean: bool | None = None,
        fixed: dict[str, float] | None = None, exog: Any = None, outliers: str | None = None,
        types: Any = None, critical: float | None = None,
        hold_location: bool = False) -> arma_results:
    """Fit an ARIMA(p, d, q)(P, D, Q)_s model to the series y and return its results.

    The model is phi(B) Phi(B^s) (w_t - mu) = theta(B) Theta(B^s) e_t for the differenced
    series w_t = (1 - B)^d (1 - B^s)^D y_t; with the defaults it is the ARMA(p, q) model of y
    with mean mu. With regressors (``exog``) it is the regression with ARIMA errors
    y_t = x_t'beta + u_t, u_t the ARIMA process above, fitted jointly by the estimator.

    Parameters
    ----------
    y : array_like
        The observed series: a 1-D array, a list of numbers, a pandas Series or a one-column
        DataFrame; NaN marks a value that was not observed (a gap). A pandas series gives
        pandas results, labelled by its index.
    p, q : int
        The AR and MA orders.
    method : str, optional
        The estimator: ``bip_mm`` (default: robust against gross errors in single readings
        and against heavy-tailed innovations), ``mle`` (Gaussian maximum likelihood, as
        statsmodels and R), ``ols``, ``s``, ``mm`` or ``ftau``.
    cov_type : str, optional
        The covariance of the estimates, as statsmodels' ``cov_type``: ``"observed"``, the
        inverse of the observed information (the Hessian of minus the exact log-likelihood
        at the estimates, as R's ``arima`` reports; the default for ``mle``, and for ``mle``
        only), ``"robust"``, the sandwich (empirical) form that holds beyond the normal model
        (the default for the robust fits), or ``"asymptotic"``, the normal-model form (the
        default for ``ols``). Integrated and seasonal models, and models with regressors or
        fixed parameters, have the observed (``mle``) and the asymptotic forms; the
        observed one covers the trend term and the regression coefficients jointly with the
        ARMA coefficients.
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
    boxcox : float or "auto", optional
        Fit the Box-Cox transform (y^lambda - 1) / lambda of positive data (0: log y) and
        back-transform forecasts and intervals; the back-transformed forecast is the median
        (``forecast(biasadj=True)``: the mean). ``"auto"``: Guerrero's lambda, as R's
        ``forecast::BoxCox.lambda(y, method = "guerrero", lower = -1, upper = 2)``, with the
        period s of ``seasonal``, else the season of the frequency of a pandas index (as
        ``select_order`` reads it), else none (Guerrero's method then takes pairs of values,
        as R does); the results' ``boxcox`` holds the lambda.
    robust : bool, optional
        Whether residuals, fitted values and forecasts come from the robust filter (default:
        for the robust estimators, not for ``ols`` and ``mle``).
    include_mean : bool, optional
        R's ``include.mean``: ``False`` fits the model without a mean (``trend="n"``),
        ``True`` with one (``trend="c"``); it cannot be given beside ``trend``.
    fixed : dict, optional
        Parameters held at given values instead of estimated, as R's ``arima(fixed=)``:
        ``{"mu": 0.0, "theta_2": 0.0}``, with the names of the results' ``param_names``
        (``phi_k``, ``Phi_k``, ``theta_k``, ``Theta_k``, ``mu``, ``drift`` or ``trend``, and
        the names of the regressors of ``exog``; the trend term in the units of the data, or
        of the transformed series with ``boxcox``).
        Every estimator minimises its objective over the other parameters; the fixed ones
        have NaN standard errors and are not counted in AIC and BIC. A polynomial with a
        fixed coefficient is reported in the form the solver reached (its roots are not
        reflected). The fit is that of the integrated-model layer (the observed information
        for ``mle``, the asymptotic standard errors otherwise), whose series may not hold NaN.
        With every parameter fixed nothing is solved: the results are those of the model at
        the values (``bip_mm`` gives its MM form), its filters, residuals, outlier tests and
        forecasts run over y; the scale is the Gaussian one of the residuals for ``ols`` and
        ``mle`` and their M-scale (Tukey's bisquare, 50% breakdown) for the robust methods,
        and AIC and BIC count the innovation variance alone. Such a fit is what
        ``results.append`` and ``results.apply`` give for the fit's own estimates.
    exog : array_like, optional
        Regressors x_t of a regression with ARIMA errors, y_t = x_t'beta + u_t: an (n, k)
        array, a 1-D array (k = 1), a pandas DataFrame or Series, one row per value of y. The
        coefficients are named by the DataFrame's columns (the Series' name), ``x1 .. xk``
        for arrays; they follow the trend term in ``params``. With differencing the
        regressors are differenced with the series, as R's ``arima(xreg=)`` and statsmodels'
        ``SARIMAX(exog=)`` do. Every estimator fits beta jointly with the ARIMA part; the
        robust ones keep an outlier of y out of beta. Forecasts then need the future
        regressors (``forecast(steps, exog=future)``). Intervention dummies come from
        ``vornake.step``, ``pulse``, ``ramp``, ``temporary_change`` and ``outlier_exog``.
        The rows must match y (a pandas exog beside a pandas y must have its index), the
        values be finite numbers (bool counts as 0/1) and the columns, once differenced,
        linearly independent of each other and of the mean or drift of ``trend``; a constant
        column goes with ``trend="n"``.
    outliers : str, optional
        ``"auto"``: find outliers and refit them as regressors, in the manner of Chen and Liu (1993)
        and R's ``tsoutliers::tso``. The outlier tests run on the fit, at its parameters and scale
        (robust for a robust estimator); the strongest outlier found becomes a regressor (an AO a
        pulse, an LS a step, a TC a step decaying by 0.7 a step, an IO the psi weights of the fitted
        model), its type settled by the joint fit, and the model is fitted again jointly by the same
        estimator; an effect whose joint |t| falls below ``critical`` is dropped, the weakest first,
        and the model refitted; and so on, one effect at a time, until the tests find nothing new
        (see ``vornake._auto_outliers``). A level shift is never put at the first or last
        observation, nor where its differenced step would be collinear with the constant or the
        other regressors. The effects follow ``exog`` in ``params`` and ``exog_names``, named by
        type and time (``"LS 1899"``, ``"AO 1948-03"``: the index label of a pandas series, the
        position of a NumPy one); forecasts carry them on (an LS at 1, an AO at 0, a TC decayed)
        with no future values asked for them (those of the user's own ``exog`` still are), and
        ``outliers()`` lists them with their size and joint t statistic. Default None: no search (a
        fit with no outlier found is the fit without the search).
    types : sequence of str, optional
        The types of ``outliers="auto"``: some of ``"AO"``, ``"LS"``, ``"TC"``, ``"IO"``
        (default AO, LS and TC, as ``tso``).
    critical : float, optional
        The critical value of the |t| statistics of ``outliers="auto"``. Default: the
        Bonferroni bound over the tests of the search, one per type and position
        (``vornake.outliers.search_critical_value``: 3.76 for n = 100 and 3.94 for n = 200
        with the three default types), so that a clean series gets a false effect in about
        one case in twenty (see ``bench/auto_outliers.py``). R's ``tso`` rule,
        ``vornake.outliers.tsoutliers_critical_value(n)`` (3.375 for n = 200), is more
        lenient: with it about a third of clean series of 200 values get a false effect.
    hold_location : bool, optional
        For ``s``, ``mm`` and ``bip_mm``: True holds the location (the mean, or the drift of
        an integrated model) at the median in every solve of the S-type stages (S and
        BIP-S), with the AR part in stationary coordinates; MM and BMM free it again. Default
        False: the estimators as defined, which hold it only to look again at a solution at
        the edge of stationarity (``result.edge_resolved``). Near a unit root the S objective
        has deep minima with the location far off; held, the S stage keeps to the data. On
        R's LakeHuron with three readings x10, ``bip_mm`` ends 0.125 from its clean fit with
        it (0.171 without), the Nile's S mean is 893.5 (694 without), and ``s`` and
        ``bip_mm`` are about 15% faster; on clean ARMA(1, 1) series the MM and BIP-MM errors
        are those of the default to 0.3% and the S error is 5% larger
        (``bench/unit_root_trap.py``, ``bench/robust_starts.py``).

    Returns
    -------
    arma_results
        The results (``arima_results`` is the same class); ``plain`` tells whether the model
        is the plain ARMA(p, q) with mean, which the ARMA estimators fit. ``.raw`` is the
        (expanded) ``arma_fit``, ``.model`` its ``arma_model`` and ``.arima`` the fit as an
        ``arima_fit``.

    Raises
    ------
    TypeError
        For an argument of the wrong type (``p`` or ``q`` not an integer, ``y`` not numbers).
    ValueError
        For an unknown method, several series at once (a 2-D array, a DataFrame of several
        columns), a constant series, a series too short for the orders, or orders, a trend or
        a Box-Cox lambda that make no model (the message names the argument); for
        ``outliers`` other than None and ``"auto"``, unknown ``types``, a ``critical`` that is
        not a positive number, or either of them without ``outliers="auto"``; for regressors
        with another number of rows than y, a value that is not a finite number or a column
        that is not numeric (naming the column and row), duplicate names, or columns that are
        collinear (naming them).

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
    _check_cov_type(cov_type, method)
    series = _checks.series("y", y)
    index = series_index(y)
    p, q = _checks.order("p", p), _checks.order("q", q)
    trend = trend_of(trend, include_mean)
    if isinstance(boxcox, str) and boxcox == "auto":
        period = check_seasonal(seasonal)[3] or season_of(index)
        boxcox = check_boxcox_auto(boxcox, series, period)
    return fit_arima(series, p, q, method, d=d, seasonal=seasonal, trend=trend, boxcox=boxcox,
                     cov_type=cov_type, robust=robust, index=index, fixed=fixed,
                     exog=exog, outliers=outliers, types=types, critical=critical,
                     hold_location=hold_location)


@overload
def forecast(fit: _vornake.arma_fit, steps: int) -> tuple[npt.NDArray[np.float64],
                                                         npt.NDArray[np.float64]]: ...


@overload
def forecast(fit: arma_results, steps: int) -> Any: ...


def forecast(fit: Any, steps: int) -> Any:
    # One answer under one name: the forecasts of results are those of results.forecast. The
    # compiled function's tuple for an arma_fit stays for a release, with a warning.
    if isinstance(fit, arma_results):
        return fit.forecast(steps)
    if isinstance(fit, _vornake.arma_fit):
        warnings.warn(
            "vornake.forecast(fit, steps) of an arma_fit returns the tuple (mean, unit "
            "variance); that form is deprecated and goes in the next release. "
            "vornake.results(fit).forecast(steps) gives the forecasts (forecast_frame their "
            "standard errors and intervals), and _vornake.forecast(fit, steps) keeps the tuple.",
            DeprecationWarning, stacklevel=2)
    return _vornake.forecast(fit, steps)


forecast.__doc__ = _vornake.forecast.__doc__
