import gc
import math
import warnings

import numpy as np
import pytest

import _vornake as vk
from reference import (
    arma_residuals,
    arma_series,
    mle_objective,
    ols_objective,
    report_final_cost,
)
from test_records import doc

ESTIMATORS = {
    "ols": (vk.ols, ols_objective,
            "Fit an ARMA(p, q) process using the ordinary least squares (OLS) estimator."),
    "mle": (vk.mle, mle_objective,
            "Fit an ARMA(p, q) process using the maximum likelihood estimator (MLE)."),
}
ORDERS = [(0, 0), (1, 0), (0, 1), (1, 1), (2, 1)]


@pytest.fixture(scope="module")
def series():
    return arma_series(np.random.default_rng(3), 300, phi=[0.6], theta=[0.3], mu=2.0)


@pytest.mark.parametrize("name", ESTIMATORS)
def test_documentation_string(name):
    estimator, _, first_line = ESTIMATORS[name]
    text = doc(
        first_line, "",
        "Parameters", "----------",
        "model : arma_model", ">The ARMA model to fit.", "",
        "Returns", "-------",
        "arma_fit", ">The fit result, including estimated parameters and diagnostics.",
    )
    assert estimator.__doc__.startswith(f"{name}(model: _vornake.arma_model)")
    assert text in estimator.__doc__


@pytest.mark.parametrize("name", ESTIMATORS)
@pytest.mark.parametrize("orders", ORDERS, ids=lambda o: f"p{o[0]}q{o[1]}")
def test_final_cost_is_the_objective_at_the_estimates(series, name, orders):
    estimator, objective, _ = ESTIMATORS[name]
    p, q = orders
    model = vk.arma_model(series, p, q)
    fit = estimator(model)
    params = fit.params
    assert params.phi.shape == (p,) and params.theta.shape == (q,)
    assert fit.result.method == getattr(vk.estimation_method, name)
    assert fit.result.convergence, fit.result.report
    recomputed = objective(series, params.phi, params.theta, params.mu)
    assert fit.result.final_cost == pytest.approx(recomputed, rel=1e-10, abs=1e-10)
    # The solver reports half the square of the residual it was handed: the objective itself
    # for least squares, exp(r / 2n) for the likelihood.
    f = fit.result.final_cost if name == "ols" else math.exp(fit.result.final_cost / (2 * model.n))
    assert report_final_cost(fit.result.report) == pytest.approx(0.5 * f * f, rel=1e-6)
    # The estimates are no worse than the start by the estimator's own objective.
    start = fit.initial_params
    assert fit.result.final_cost <= objective(series, start.phi, start.theta, start.mu) + 1e-9


@pytest.mark.parametrize("name", ESTIMATORS)
def test_fit_refers_to_the_model_and_carries_the_start(series, name):
    estimator = ESTIMATORS[name][0]
    model = vk.arma_model(series, 2, 1)
    fit = estimator(model)
    assert fit.model is model
    assert isinstance(fit.initial_params, vk.arma_params)
    assert fit.initial_params.phi.shape == (2,)
    assert fit.initial_result.method == vk.estimation_method.hannan_rissanen
    assert fit.initial_result.convergence and fit.initial_result.final_cost == 0.0
    assert fit.initial_result.report == ""
    assert "Termination:" in fit.result.report
    # The model outlives the names that referred to it.
    model_id = id(model)
    del model
    gc.collect()
    assert id(fit.model) == model_id
    assert fit.model.n == len(series)
    np.testing.assert_array_equal(fit.model.y, series)


def test_members_of_a_fit_refer_into_it(series):
    fit = vk.ols(vk.arma_model(series, 1, 1))
    phi = fit.params.phi
    assert not phi.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        phi[0] = 0.0
    fit.params.phi = [0.123]
    np.testing.assert_array_equal(fit.params.phi, [0.123])
    fit.params.mu = -4.5
    fit.result.final_cost = 0.0
    fit.initial_params.mu = 9.25
    text = repr(fit)
    assert "mu        9.2500\n" in text
    assert text.endswith("phi       0.1230 \ntheta     %s \nmu       -4.5000\n"
                         % f"{fit.params.theta[0]:.4f}".rjust(8).lstrip())
    assert "final cost          0.0000            \n" in text
    # A member keeps the fit alive.
    result = fit.result
    del fit
    gc.collect()
    assert result.final_cost == 0.0 and result.method == vk.estimation_method.ols


def test_summary_layout(series):
    fit = vk.mle(vk.arma_model(series, 1, 0))
    lines = repr(fit).split("\n")
    assert lines[:4] == ["ARMA estimation summary", "", "Initial values", ""]
    assert lines[4] == "phi     " + f"{fit.initial_params.phi[0]:8.4f} "
    assert lines[5] == "theta   "
    assert lines[8] == "estimation method   MLE                "
    assert lines[12:14] == ["Estimated parameters", ""]
    assert lines[14] == "phi     " + f"{fit.params.phi[0]:8.4f} "
    assert lines[16] == "mu      " + f"{fit.params.mu:8.4f}"
    assert lines[17:] == [""]


@pytest.mark.parametrize("name", ESTIMATORS)
def test_repeated_calls_are_identical(series, name):
    estimator = ESTIMATORS[name][0]
    model = vk.arma_model(series, 1, 1)
    a, b = estimator(model), estimator(model)
    np.testing.assert_array_equal(a.params.phi, b.params.phi)
    np.testing.assert_array_equal(a.params.theta, b.params.theta)
    assert a.params.mu == b.params.mu
    assert a.result.final_cost == b.result.final_cost
    # The reports agree apart from the timings.
    assert a.result.report.split("Time")[0] == b.result.report.split("Time")[0]
    assert a.result.report.split("Termination")[1] == b.result.report.split("Termination")[1]


def test_white_noise_least_squares_is_the_mean(series):
    fit = vk.ols(vk.arma_model(series, 0, 0))
    assert fit.params.mu == pytest.approx(series.mean(), rel=1e-12)
    assert fit.result.final_cost == pytest.approx(np.sum((series - series.mean()) ** 2), rel=1e-12)


def test_solver_prints_nothing(series, capfd):
    vk.ols(vk.arma_model(series, 1, 1))
    vk.mle(vk.arma_model(series, 1, 1))
    out, err = capfd.readouterr()
    assert out == "" and err == ""


@pytest.mark.parametrize("estimator", [vk.ols, vk.mle])
def test_bad_arguments(estimator, series):
    with pytest.raises(TypeError):
        estimator(None)
    with pytest.raises(TypeError):
        estimator(series)
    with pytest.raises(ValueError, match=r"ARMA\(1, 1\).*at least 5"):
        estimator(vk.arma_model([1.0, 3.0, 2.0, 5.0], 1, 1))
    with pytest.raises(ValueError, match="non-negative"):
        estimator(vk.arma_model(series, -1, 0))
    model = vk.arma_model(series, 1, 0)
    model.q = 3
    with pytest.raises(ValueError, match="max\\(p, q\\)"):
        estimator(model)
    model = vk.arma_model(series, 1, 0)
    model.y = series[:50]
    with pytest.raises(ValueError, match="length of y"):
        estimator(model)


@pytest.mark.parametrize(
    "mu, sd", [(2.0, 1.5), (21.5, 0.4), (-3.0, 0.01)],
    ids=["level 2, sd 1.5", "level 21.5, sd 0.4", "level -3, sd 0.01"],
)
def test_mle_agrees_with_statsmodels_exact_likelihood(mu, sd):
    """Both are Gaussian maximum-likelihood estimators and differ only in how the first
    observations enter (sample autocovariances and a zero initial state here, the exact
    stationary initialisation there): an O(1/n) difference. Add the solver's stopping rule (an
    iteration changing the cost by a relative 1e-6 ends it) and the two must agree to well
    within one standard error, which for n = 5000 is about 0.014 for phi; half a standard error
    is allowed. The level and the scale of the series must not matter."""
    statsmodels_arima = pytest.importorskip("statsmodels.tsa.arima.model")
    y = arma_series(np.random.default_rng(11), 5000, phi=[0.6], theta=[0.3], mu=mu, sd=sd)
    fit = vk.mle(vk.arma_model(y, 1, 1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reference = statsmodels_arima.ARIMA(y, order=(1, 0, 1), trend="c").fit()
    names = list(reference.model.param_names)
    estimate = dict(zip(names, reference.params))
    error = dict(zip(names, reference.bse))
    ours = {"const": fit.params.mu, "ar.L1": fit.params.phi[0], "ma.L1": fit.params.theta[0]}
    for name, value in ours.items():
        assert abs(value - estimate[name]) < 0.5 * error[name], (name, value, estimate[name])
    # And the estimate sits at a minimum of the objective it reports.
    assert fit.result.final_cost == pytest.approx(
        mle_objective(y, fit.params.phi, fit.params.theta, fit.params.mu), rel=1e-10)
