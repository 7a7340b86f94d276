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

from importlib.metadata import PackageNotFoundError, version

from _vornake import (
    arma_fit,
    arma_model,
    arma_params,
    bip_mm,
    estimation_method,
    estimation_result,
    ftau,
    mle,
    mm,
    ols,
    s,
    simulate,
)

# The estimator functions by name: the classical ones, then the robust ones.
ESTIMATORS: tuple[str, ...] = ("ols", "mle", "s", "mm", "ftau", "bip_mm")

# The submodules below read ESTIMATORS from the package.
from .batch import fit_many  # noqa: E402

try:
    __version__ = version("vornake")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "unknown"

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
from _vornake import arma_information, fit_statistics, forecast, log_likelihood, statistics

from .inference import arma_results, fit, results

__all__ += [
    "arma_information",
    "arma_results",
    "fit",
    "fit_statistics",
    "forecast",
    "log_likelihood",
    "results",
    "statistics",
]

# Robust from end to end: the outlier tests, the robust filter and the robust autocorrelations.
from _vornake import (
    analyse,
    detect_outliers,
    filter_output,
    outlier,
    robust_analysis,
    robust_filter,
    robust_forecast,
)

from .correlation import acf, pacf

__all__ += [
    "acf",
    "analyse",
    "detect_outliers",
    "filter_output",
    "outlier",
    "pacf",
    "robust_analysis",
    "robust_filter",
    "robust_forecast",
]
