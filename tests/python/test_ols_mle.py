import gc
import math
import warnings

import numpy as np
import pytest

import _vornake as vk
from conftest import SANITIZED
from reference import (
    ORDERS,
    arma_residuals,
    arma_series,
    gdp_growth,
    hannan_rissanen,
    mle_objective,
    ols_objective,
    report_final_cost,
    sunspots,
)
from test_records import estimator_doc

ESTIMATORS = {
    "ols": (vk.ols, ols_objective,
            "Fit an ARMA(p, q) process using the ordinary least squares (OLS) estimator."),
    "mle": (vk.mle, mle_objective,
            "Fit an ARMA(p, q) process using the maximum likelihood estimator (MLE)."),
}


@pytest.fixture(scope="module")
def series():
    return arma_series(np.random.default_rng(3), 300, phi=[0.6], theta=[0.3], mu=2.0)


@pytest.mark.parametrize("name", ESTIMATORS)
def test_documentation_string(name):
    estimator, _, first_line = ESTIMATORS[name]
    text = estimator_doc(first_line)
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
    # The solver works on (y - median) / sigma and reports half the square of the residual it
    # was handed there: the sum of squares in those units for least squares, exp(r / 2n) for
    # the likelihood, whose objective moves by -2 n log(sigma) with the units.
    n, sigma = model.n, model.sigma
    if name == "ols":
        f = fit.result.final_cost / sigma**2
    else:
        f = math.exp((fit.result.final_cost - 2 * n * math.log(sigma)) / (2 * n))
    assert report_final_cost(fit.result.report) == pytest.approx(0.5 * f * f, rel=1e-6)
    # The estimates are no worse than the start by the estimator's own objective.
    start = fit.initial_params
    assert fit.result.final_cost <= objective(series, start.phi, start.theta, start.mu) + 1e-9


@pytest.mark.parametrize("name", ESTIMATORS)
def test_fit_owns_its_model_and_carries_the_start(series, name):
    estimator = ESTIMATORS[name][0]
    model = vk.arma_model(series, 2, 1)
    fit = estimator(model)
    # The fit's model is its own read-only copy of the data.
    assert fit.model is not model and fit.model.read_only and not model.read_only
    assert (fit.model.p, fit.model.q, fit.model.mu, fit.model.sigma) == (2, 1, model.mu,
                                                                         model.sigma)
    assert isinstance(fit.initial_params, vk.arma_params)
    assert fit.initial_params.phi.shape == (2,)
    if name == "ols":
        assert fit.initial_result.method == vk.estimation_method.hannan_rissanen
        assert fit.initial_result.convergence and fit.initial_result.final_cost == 0.0
        assert fit.initial_result.report == ""
    else:
        # Maximum likelihood starts from the least-squares fit, as R's arima does.
        start = vk.ols(model)
        assert fit.initial_result.method == vk.estimation_method.ols
        assert fit.initial_result.final_cost == start.result.final_cost
        np.testing.assert_array_equal(fit.initial_params.phi, start.params.phi)
        np.testing.assert_array_equal(fit.initial_params.theta, start.params.theta)
        assert fit.initial_params.mu == start.params.mu
    assert "Termination:" in fit.result.report
    # The fit's data outlive the model it was given.
    del model
    gc.collect()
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
    model = vk.arma_model(series, 1, 1)
    model.r = 300  # once reported its start as a converged fit with cost 0
    with pytest.raises(ValueError, match="differs from max\\(p, q\\) = 1"):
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
    """Both maximise the same exact Gaussian likelihood; what is left is where each solver
    stops. statsmodels' own optimiser is not unit-free (at sd 0.01 it stops far from the
    optimum), so it is given the series in units of its innovations; ours gets the series as
    it is. The estimates agree to a small fraction of a standard error, and the objectives to
    the solver's stopping rule (an iteration that changes exp(r / 2n) by a relative 1e-6 or
    less ends it, so r is within about n 1e-6 of its minimum)."""
    statsmodels_arima = pytest.importorskip("statsmodels.tsa.arima.model")
    n = 5000
    y = arma_series(np.random.default_rng(11), n, phi=[0.6], theta=[0.3], mu=mu, sd=sd)
    fit = vk.mle(vk.arma_model(y, 1, 1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reference = statsmodels_arima.ARIMA(y / sd, order=(1, 0, 1), trend="c").fit()
    names = list(reference.model.param_names)
    estimate = dict(zip(names, reference.params))
    error = dict(zip(names, reference.bse))
    ours = {"const": fit.params.mu / sd, "ar.L1": fit.params.phi[0], "ma.L1": fit.params.theta[0]}
    for name, value in ours.items():
        assert abs(value - estimate[name]) < 0.05 * error[name], (name, value, estimate[name])
    reference_cost = statsmodels_objective(reference.llf, n) + 2 * n * math.log(sd)
    assert fit.result.final_cost == pytest.approx(reference_cost, abs=n * 1e-6)
    assert fit.result.final_cost == pytest.approx(
        mle_objective(y, fit.params.phi, fit.params.theta, fit.params.mu), rel=1e-10)


def statsmodels_objective(llf, n):
    """Our likelihood objective from a profile log-likelihood: with the innovation variance
    profiled out, -2 log L = n log(2 pi) + n - n log n + (n log sum u_t^2 + sum log F_t)."""
    return -2.0 * llf - n * math.log(2.0 * math.pi) - n + n * math.log(n)


@pytest.mark.parametrize(
    "phi, theta, mu",
    [([0.5], [0.2], 0.7), ([0.63], [-0.3], 0.8), ([-0.4], [0.6], 0.5), ([0.9], [-0.95], 0.2)],
)
def test_likelihood_objective_is_the_exact_profile_likelihood(phi, theta, mu):
    """At any parameter point, not only at an optimum: statsmodels' exact log-likelihood with
    the innovation variance concentrated out gives our objective to rounding."""
    statsmodels_arima = pytest.importorskip("statsmodels.tsa.arima.model")
    y = gdp_growth()
    model = statsmodels_arima.ARIMA(y, order=(1, 0, 1), trend="c", concentrate_scale=True)
    llf = model.loglike(np.array([mu, phi[0], theta[0]]))
    assert mle_objective(y, phi, theta, mu) == pytest.approx(
        statsmodels_objective(llf, len(y)), rel=1e-12)
    # The library's final costs are checked against this twin at the estimates elsewhere.


@pytest.mark.parametrize(
    "data, orders",
    [(gdp_growth, (1, 1)), (sunspots, (2, 0)), (sunspots, (2, 1))],
    ids=["gdp ARMA(1,1)", "sunspots AR(2)", "sunspots ARMA(2,1)"],
)
@pytest.mark.parametrize("c", [1e-3, 1.0, 1e3])
def test_mle_matches_statsmodels_on_its_data_sets_in_any_units(data, orders, c):
    statsmodels_arima = pytest.importorskip("statsmodels.tsa.arima.model")
    y = data()
    p, q = orders
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reference = statsmodels_arima.ARIMA(y, order=(p, 0, q), trend="c").fit()
    fit = vk.mle(vk.arma_model(c * y, p, q))
    assert fit.result.convergence, fit.result.report
    np.testing.assert_allclose(fit.params.phi, reference.params[1 : p + 1], atol=1e-3)
    np.testing.assert_allclose(fit.params.theta, reference.params[p + 1 : p + q + 1], atol=1e-3)
    # The mean is poorly determined (its standard error is large next to 1e-3 of it), and
    # statsmodels' optimiser stops earlier along it: allow a tenth of a standard error, and ask
    # that our likelihood be at least as high.
    assert abs(fit.params.mu / c - reference.params[0]) < 0.1 * reference.bse[0]
    n = len(y)
    assert fit.result.final_cost - 2 * n * math.log(c) <= (
        statsmodels_objective(reference.llf, n) + 1e-6)


def test_mle_near_the_unit_root_matches_statsmodels():
    """Parameters with a non-stationary AR part have no likelihood (the objective is
    infinite); the line search steps back from them and the fit still reaches the optimum."""
    statsmodels_arima = pytest.importorskip("statsmodels.tsa.arima.model")
    rng = np.random.default_rng(5)
    for _ in range(5):
        y = arma_series(rng, 150, phi=[0.995], theta=[0.3])
        fit = vk.mle(vk.arma_model(y, 1, 1))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            reference = statsmodels_arima.ARIMA(y, order=(1, 0, 1), trend="c").fit()
        assert fit.result.convergence, fit.result.report
        assert abs(fit.params.phi[0]) < 1.0
        assert fit.result.final_cost <= statsmodels_objective(reference.llf, 150) + 0.01


def test_ols_from_a_non_invertible_start_reaches_the_optimum():
    """A series whose Hannan-Rissanen estimate of theta lies outside the invertible region:
    the recursion from such a start grows like theta^t, and the solver must start from the
    reflected value instead and reach the least-squares optimum, which a multi-start search
    on the NumPy objective finds independently."""
    optimize = pytest.importorskip("scipy.optimize")
    rng = np.random.default_rng(2)
    for _ in range(200):
        y = arma_series(rng, 200, phi=[0.5], theta=[-0.8])
        start = hannan_rissanen(y, 1, 1)
        if abs(start[1][0]) > 1.0 and abs(start[0][0]) < 1.0:
            break
    else:
        pytest.fail("no series with a non-invertible Hannan-Rissanen start")
    fit = vk.ols(vk.arma_model(y, 1, 1))
    np.testing.assert_allclose(fit.initial_params.theta, 1.0 / start[1], rtol=1e-12)
    np.testing.assert_allclose(fit.initial_params.phi, start[0], rtol=1e-12)
    assert fit.result.convergence
    best = min(
        (optimize.minimize(lambda x: ols_objective(y, x[:1], x[1:2], x[2]), x0,
                           method="Nelder-Mead", options={"xatol": 1e-8, "fatol": 1e-10,
                                                          "maxiter": 4000})
         for x0 in ([0.0, 0.0, y.mean()], [0.5, -0.5, y.mean()], [-0.5, 0.5, y.mean()],
                    [0.8, -0.9, y.mean()])),
        key=lambda r: r.fun,
    )
    assert fit.result.final_cost <= best.fun * (1 + 1e-6)
    assert abs(fit.params.theta[0]) < 1.0
    np.testing.assert_allclose([fit.params.phi[0], fit.params.theta[0]], best.x[:2], atol=1e-3)


def test_mle_reports_the_invertible_ma_form():
    """The Gaussian likelihood takes the same value at theta and 1 / theta; with theta = 0.9
    a solver lands on the non-invertible twin for many series unless the fit reflects it."""
    rng = np.random.default_rng(9)
    estimates = []
    for _ in range(30):
        y = arma_series(rng, 200, theta=[0.9])
        fit = vk.mle(vk.arma_model(y, 0, 1))
        estimates.append(fit.params.theta[0])
        assert fit.result.final_cost == pytest.approx(
            mle_objective(y, [], fit.params.theta, fit.params.mu), rel=1e-10)
    estimates = np.array(estimates)
    assert np.all(np.abs(estimates) <= 1.0)
    assert np.mean((estimates - 0.9) ** 2) < 0.005


@pytest.mark.parametrize("c", [1e-6, 1e-3, 1e3, 1e6])
def test_estimates_do_not_depend_on_the_units(series, c):
    for estimator in (vk.ols, vk.mle):
        base = estimator(vk.arma_model(series, 2, 1))
        scaled = estimator(vk.arma_model(c * series, 2, 1))
        assert scaled.result.convergence
        np.testing.assert_allclose(scaled.params.phi, base.params.phi, atol=1e-8)
        np.testing.assert_allclose(scaled.params.theta, base.params.theta, atol=1e-8)
        assert scaled.params.mu / c == pytest.approx(base.params.mu, rel=1e-8)
        assert scaled.initial_params.mu / c == pytest.approx(base.initial_params.mu, rel=1e-8)


@pytest.mark.parametrize("bad, where", [(np.inf, 0), (-np.inf, 299)])
def test_infinite_values_are_refused(series, bad, where):
    y = series.copy()
    y[where] = bad
    y[12] = np.nan  # a gap is not refused
    model = vk.arma_model(y, 1, 1)
    for estimator in (vk.ols, vk.mle):
        with pytest.raises(ValueError, match=f"inf at position {where}: .*NaN marks a value"):
            estimator(model)


@pytest.mark.serial
def test_ctrl_c_stops_a_long_fit_promptly_and_leaves_the_process_usable(child_processes):
    """A SIGINT from outside (as Ctrl-C sends it) during a long fit raises KeyboardInterrupt
    within the evaluation under way, not at the end of the fit: an ARMA(20, 20) likelihood fit
    of 100,000 points runs for many seconds, the signal comes after 0.3 s."""
    import os
    import signal
    import time

    phi = np.zeros(20)
    phi[0] = 0.5
    y = vk.simulate(phi=phi, theta=[0.3], n=100_000, seed=3)
    model = vk.arma_model(y, 20, 20)
    # Python's own Ctrl-C handler, which a process started in the background of a
    # non-interactive shell does not get (SIGINT is ignored there from the start).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    killer = child_processes(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    start = time.perf_counter()
    try:
        with pytest.raises(KeyboardInterrupt):
            vk.mle(model)
        elapsed = time.perf_counter() - start
    finally:
        killer.wait()
        signal.signal(signal.SIGINT, previous)
    # The regressions of the start (QR of 100,000 x 41) cannot stop midway: the signal is
    # honoured after about 0.7 s in the optimised build, several times that under the
    # sanitizers' instrumentation; the bounds leave room for a loaded machine as well.
    assert elapsed < (60.0 if SANITIZED else 20.0)
    fit = vk.ols(vk.arma_model(y[:500], 1, 1))
    assert fit.result.convergence
