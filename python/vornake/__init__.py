"""Robust and classical ARMA estimation and ARMA simulation.

The numerical work is done by the compiled module ``_vornake``; this package re-exports its
records, its estimators and ``simulate`` under one name and adds the command line
(``python -m vornake --help``)::

    import vornake as vk

    y = vk.simulate(phi=[0.7], theta=[0.3], mu=20.0, n=500, seed=42)
    fit = vk.mm(vk.arma_model(y, 1, 1))
    print(fit)

The model is y_t - mu = sum_k phi_k (y_{t-k} - mu) + e_t + sum_k theta_k e_{t-k}.
"""

from _vornake import (
    arma_fit,
    arma_model,
    arma_params,
    estimation_method,
    estimation_result,
)

from ._constants import ESTIMATORS, __version__
from ._estimators import bip_mm, ftau, mle, mm, ols, s, simulate
from .batch import fit_many

__all__ = [
    "ESTIMATORS",
    "__version__",
    "arma_fit",
    "arma_model",
    "arma_params",
    "bip_mm",
    "estimation_method",
    "estimation_result",
    "fit_many",
    "ftau",
    "mle",
    "mm",
    "ols",
    "s",
    "simulate",
]

# Reading a fit: scale, likelihood, standard errors, residuals, forecasts and a summary table.
# The compiled functions compute; arma_results (vornake.inference) arranges their numbers.
from _vornake import (
    arma_information,
    boundary_irregularity,
    fit_statistics,
    log_likelihood,
    smoothed_values,
    statistics,
)

from . import intervals
from .inference import COV_TYPES, arma_results, fit, forecast, results
from .summary import arma_summary

# Integrated and seasonal models: vornake.fit(y, p, q, method, d=..., seasonal=..., trend=...,
# boxcox=...) returns the same results (arima_results names their class too); lift_to_arima
# makes an ARMA fit with a mean the ARIMA(p, 0, q) fit it is.
from _vornake import (arima_fit, arima_forecast, arima_params, arima_statistics, fit_arima,
                      fit_arma, lift_to_arima)

from .arima import NearUnitRootWarning, arima_results  # noqa: E402

__all__ += [
    "COV_TYPES",
    "NearUnitRootWarning",
    "arima_fit",
    "arima_forecast",
    "arima_params",
    "arima_results",
    "arima_statistics",
    "fit_arima",
    "fit_arma",
    "arma_information",
    "arma_results",
    "arma_summary",
    "boundary_irregularity",
    "fit",
    "fit_statistics",
    "forecast",
    "lift_to_arima",
    "log_likelihood",
    "results",
    "smoothed_values",
    "statistics",
]

# Robust from end to end: the outlier tests, the robust filter and the robust autocorrelations.
from _vornake import (
    analyse,
    analyse_series,
    detect_outliers,
    filter_output,
    forecast_series,
    outlier,
    robust_analysis,
    robust_filter,
    robust_forecast,
    series_outliers,
    single_outlier_statistics,
)

from .correlation import acf, pacf

__all__ += [
    "acf",
    "analyse",
    "analyse_series",
    "detect_outliers",
    "filter_output",
    "forecast_series",
    "outlier",
    "pacf",
    "robust_analysis",
    "robust_filter",
    "robust_forecast",
    "series_outliers",
    "single_outlier_statistics",
]

# Intervention regressors: pulse, step, ramp and temporary-change dummies, and those of the
# outliers a fit found.
from .regressors import outlier_exog, pulse, ramp, step, temporary_change  # noqa: E402

__all__ += ["outlier_exog", "pulse", "ramp", "step", "temporary_change"]

# Choosing the orders: a grid or stepwise search scored by a criterion that outliers cannot
# fool for the robust fits, the number of differences by unit-root tests (on the cleaned series
# for the robust fits), and Guerrero's Box-Cox lambda.
from .selection import CRITERIA, order_selection, select_order  # noqa: E402
from .unitroot import ndiffs, nsdiffs  # noqa: E402
from ._model import guerrero_lambda as boxcox_lambda  # noqa: E402

__all__ += ["CRITERIA", "boxcox_lambda", "ndiffs", "nsdiffs", "order_selection",
            "select_order"]

from .fleet import forecast_many, select_many  # noqa: E402

__all__ += ["forecast_many", "select_many"]

# Estimators in scikit-learn's conventions (get_params, set_params, clone; fit, predict): ARIMA
# around fit, AutoARIMA around select_order.
from .estimator import ARIMA, AutoARIMA, NotFittedError  # noqa: E402

__all__ += ["ARIMA", "AutoARIMA", "NotFittedError"]

# Rolling-origin evaluation: the forecasts of a model fitted up to each of a few cutoffs beside
# the values that followed.
from .validation import cross_validation  # noqa: E402

__all__ += ["cross_validation"]
