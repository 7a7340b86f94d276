"""Integrated and seasonal models: ARIMA(p, d, q)(P, D, Q)_s by every estimator.

The model is phi(B) Phi(B^s) (w_t - mu) = theta(B) Theta(B^s) e_t for the differenced series
w_t = (1 - B)^d (1 - B^s)^D y_t, with mu given by the trend: 0 (``"n"``), a constant (``"c"``:
the mean of y when d + D = 0, the drift of w otherwise) or a linear time trend b t of the
levels (``"t"``, d + D = 1: the drift b, or s b under one seasonal difference). ``fit``
(``vornake.fit``) validates the arguments and returns the results (``arma_results``, which
``arima_results`` names too); forecasts and their intervals are on the scale of the levels, and
with ``boxcox`` on the scale of the data.
"""

from __future__ import annotations

import math
import warnings
from typing import Any

import numpy as np
import numpy.typing as npt

import _vornake

from . import _auto_outliers, _checks, _exog
from ._model import (
    TRENDS as TRENDS,
    _order,
    boxcox_inverse as boxcox_inverse,
    boxcox_transform as boxcox_transform,
    check_boxcox as check_boxcox,
    check_boxcox_value as check_boxcox_value,
    check_fixed as check_fixed,
    check_model as check_model,
    check_seasonal as check_seasonal,
    check_trend as check_trend,
    differencing_coefficients as differencing_coefficients,
    is_plain as is_plain,
    parameter_names as parameter_names,
)
from ._arma_results import Array, _held_scale, arima_record, expanded_params, plain_record
from ._arma_results import arima_results as arima_results
from ._arma_results import arma_results as arma_results

# Inverse AR roots of at least this modulus make an undifferenced fit suspect of a unit root.
UNIT_ROOT_EDGE = 0.98


class NearUnitRootWarning(UserWarning):
    """An undifferenced fit whose AR part has a root at the edge of stationarity."""


def largest_inverse_ar_root(phi: Array) -> float:
    """The largest modulus of the inverse roots of 1 - phi_1 z - ... - phi_p z^p (0 for p = 0):
    1 at a unit root, below 1 for a stationary AR part."""
    phi = np.asarray(phi, dtype=np.float64)
    if phi.size == 0 or not np.all(np.isfinite(phi)):
        return 0.0 if phi.size == 0 else math.nan
    roots = np.roots(np.concatenate([[1.0], -phi]))
    return float(np.max(np.abs(roots))) if roots.size else 0.0


def warn_near_unit_root(phi: Array, seasonal_period: int, stacklevel: int,
                        seasonal_phi: Array | None = None) -> None:
    """Warn when an undifferenced fit's AR part is at the edge of stationarity: the roots of
    phi(z), or those of the seasonal Phi(z) as a polynomial in z = B^s. (The roots of
    Phi(B^s) in B have the s-th roots of those moduli, near 1 for any Phi at a long period:
    |Phi_1| = 0.05 gives 0.992 at s = 365.)"""
    modulus = largest_inverse_ar_root(phi)
    seasonal = largest_inverse_ar_root(seasonal_phi) if seasonal_phi is not None else 0.0
    if modulus > UNIT_ROOT_EDGE:
        hint = "d=1" if seasonal_period < 2 else "d=1 or a seasonal difference (D=1)"
        warnings.warn(
            f"The fitted AR part has a root at the edge of stationarity (largest inverse root "
            f"modulus {modulus:.4f} > {UNIT_ROOT_EDGE}): the series looks integrated or "
            f"trending, and an ARMA model of its levels is unreliable. Fit the differences "
            f"instead: {hint}.", NearUnitRootWarning, stacklevel=stacklevel)
    elif seasonal > UNIT_ROOT_EDGE:
        warnings.warn(
            f"The fitted seasonal AR part has a root at the edge of stationarity (largest "
            f"inverse root modulus {seasonal:.4f} > {UNIT_ROOT_EDGE} in B^{seasonal_period}): "
            f"the series looks seasonally integrated, and a model of its levels is "
            f"unreliable. Fit the seasonal differences instead: D=1.", NearUnitRootWarning,
            stacklevel=stacklevel)


def _s_location(hold_location: Any, method: str) -> str:
    """The s_location of the compiled fits for ``hold_location``; ValueError for a value that
    is not a bool, or True with an estimator without an S-type stage."""
    if not isinstance(hold_location, (bool, np.bool_)):
        raise ValueError(f"hold_location must be True or False, got {hold_location!r}")
    if not hold_location:
        return "as_defined"
    if method not in ("s", "mm", "bip_mm"):
        raise ValueError(f"hold_location applies to the estimators with an S stage (s, mm, "
                         f"bip_mm), not to {method!r}")
    return "median"


def fit_arima(y: npt.ArrayLike, p: int, q: int, method: str, d: Any = 0,
              seasonal: Any = None, trend: Any = None, boxcox: Any = None,
              stacklevel: int = 4, cov_type: str | None = None, robust: bool | None = None,
              index: Any = None, fixed: Any = None, exog: Any = None, outliers: Any = None,
              types: Any = None, critical: Any = None, hold_location: Any = False,
              _exog_names: list[str] | None = None,
              _exog_named: bool | None = None) -> arma_results:
    """``vornake.fit`` for the modelling keywords; see its documentation.

    ``_exog_names`` and ``_exog_named`` name the columns of an ``exog`` array and say whether
    the user named them: the refits of ``outliers="auto"`` pass the user's regressors and the
    effects' so."""
    auto, effect_types, critical_value = _auto_outliers.check_arguments(
        outliers, types, critical, cov_type)
    location = _s_location(hold_location, method)
    d = _order(d, "d")
    seasonal_order = check_seasonal(seasonal)
    big_p, big_d, big_q, s = seasonal_order
    trend_code = check_trend(trend, d + big_d)
    data = _checks.one_dimensional(y)
    lam = check_boxcox(boxcox, data)
    arima_names = parameter_names(p, d, q, seasonal_order, trend_code)
    xreg: Array | None = None
    exog_names: list[str] = []
    if exog is not None:
        xreg, exog_names = _exog.check_exog(
            exog, len(data), index, differencing_coefficients(d, big_d, s), trend_code,
            arima_names)
        if _exog_names is not None:
            exog_names = list(_exog_names)
        if not exog_names:
            xreg = None
    exog_named = exog is not None and _exog.named(exog) if _exog_named is None else _exog_named
    names = arima_names + exog_names
    held = check_fixed(fixed, names, every=not auto)
    if auto:
        def estimate(design: Array | None, design_names: list[str]) -> arma_results:
            return fit_arima(data, p, q, method, d, seasonal_order, trend_code, lam,
                             stacklevel, cov_type, robust, index, fixed, design,
                             hold_location=hold_location, _exog_names=design_names,
                             _exog_named=exog_named)

        return _auto_outliers.fit_with_outliers(
            estimate, data, index, differencing_coefficients(d, big_d, s), trend_code,
            arima_names, xreg, exog_names, effect_types, critical_value, stacklevel)
    plain = is_plain(d, seasonal_order, trend_code, lam, held, xreg)
    if held and len(held) == len(names):
        results = _at_fixed_values(data, p, d, q, seasonal_order, trend_code, method, lam, held,
                                   names, xreg, cov_type, robust, index, exog_names, exog_named,
                                   stacklevel)
    elif plain:
        _checks.check_series_for_orders(data, p, q, stacklevel)
        model = _vornake.arma_model(data, p, q)
        # The ARMA estimators themselves, whose fit the results lift into the ARIMA form.
        raw_fit = getattr(_vornake, method)(model) if location == "as_defined" \
            else _vornake.fit_arma(model, method, location)
        results = arma_results(raw_fit, method, cov_type, robust=robust, index=index,
                               stacklevel=stacklevel)
        if results._regular:  # otherwise the results have warned already
            _checks.warn_if_degenerate(results, stacklevel)
    else:
        series = data if lam is None else boxcox_transform(data, lam)
        values = np.array([held.get(name, np.nan) for name in names], dtype=np.float64) \
            if held else np.empty(0)
        if xreg is None:
            raw = _vornake.fit_arima(series, (p, d, q), seasonal_order, trend_code, method,
                                     fixed=values, s_location=location)
        else:
            raw = _vornake.fit_arima(series, (p, d, q), seasonal_order, trend_code, method,
                                     fixed=values, xreg=xreg, s_location=location)
        results = arma_results(raw, method, cov_type, robust=robust, index=index, data=data,
                               boxcox=lam, exog_names=exog_names, exog_named=exog_named,
                               stacklevel=stacklevel)
        if results._regular:  # otherwise the results have warned already
            _checks.warn_if_degenerate(results, stacklevel)
    if d + big_d == 0:
        warn_near_unit_root(results.arima.params.phi, s, stacklevel,
                            results.arima.params.seasonal_phi)
    return results


def _at_fixed_values(data: Array, p: int, d: int, q: int,
                     seasonal_order: tuple[int, int, int, int], trend: str, method: str,
                     lam: float | None, held: dict[str, float], names: list[str],
                     xreg: Array | None, cov_type: str | None, robust: bool | None,
                     index: Any, exog_names: list[str], exog_named: bool,
                     stacklevel: int) -> arma_results:
    """The results of the model with every parameter fixed: the record at the values, which
    no solver touches (``bip_mm`` gives its MM form). The covariance is NaN, nothing being
    estimated; the scale of a robust method is the M-scale of the residuals at the values;
    AIC and BIC count the innovation variance only."""
    series = data if lam is None else boxcox_transform(data, lam)
    big_p, _, big_q, _ = seasonal_order
    values = [held[name] for name in names]
    sizes = [p, big_p, q, big_q, 0 if trend == "n" else 1, len(exog_names)]
    blocks, start = [], 0
    for size in sizes:
        blocks.append(np.array(values[start:start + size], dtype=np.float64))
        start += size
    free = [np.full(size, np.nan) for size in sizes]
    method_name = "mm" if method == "bip_mm" else method
    expanded = expanded_params(blocks, seasonal_order, trend)
    held_scale = _held_scale(method not in ("ols", "mle"))
    if is_plain(d, seasonal_order, trend, lam, None, xreg):
        # The ARMA(p, q) model with a mean, whose results are those of the ARMA layer (its
        # robust filter, its empirical intervals), as the fits of its estimators are.
        _checks.check_series_for_orders(data, p, q, stacklevel + 1)
        out = arma_results(plain_record(data, p, q, expanded, method_name), method, cov_type,
                           robust=robust, index=index, _held=held_scale)
    else:
        record = arima_record(series, (p, d, q), seasonal_order, trend, method_name, blocks,
                              free, xreg, expanded)
        out = arma_results(record, method, cov_type, robust=robust, index=index, data=data,
                           boxcox=lam, exog_names=exog_names, exog_named=exog_named,
                           _held=held_scale)
    out.fixed = dict(zip(names, (float(v) for v in values)))
    out.aic = -2.0 * out.llf + 2.0
    out.bic = -2.0 * out.llf + math.log(out.nobs) if out.nobs > 0 else math.nan
    return out
