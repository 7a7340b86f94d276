"""The robust estimators s, mm and ftau: their objectives recomputed by NumPy twins, the MM
start, bad input, and robustness on data with outliers."""

import math

import numpy as np
import pytest

import _vornake as vk
from reference import (
    ORDERS,
    arma_series,
    ftau_objective,
    mm_objective,
    report_final_cost,
    s_objective,
)
from test_records import estimator_doc

FIRST_LINES = {
    "ftau": "Fit an ARMA(p, q) process using the filtered tau estimator.",
    "s": "Fit an ARMA(p, q) process using the S estimator.",
    "mm": "Fit an ARMA(p, q) process using the MM estimator.",
}


def glitched(y, rng, count, size):
    """y with `count` values shifted by +-size at random places."""
    y = y.copy()
    spots = rng.choice(len(y), size=count, replace=False)
    y[spots] += rng.choice([-1.0, 1.0], size=count) * size
    return y


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(3)
    return glitched(arma_series(rng, 300, phi=[0.6], theta=[0.3], mu=2.0), rng, 8, 8.0)


def objective_of(name, fit):
    """The estimator's objective as a function of (y, phi, theta, mu)."""
    if name == "s":
        return s_objective
    if name == "mm":
        scale = fit.initial_result.final_cost
        return lambda y, phi, theta, mu: mm_objective(y, phi, theta, mu, scale)
    return ftau_objective


@pytest.mark.parametrize("name", FIRST_LINES)
def test_documentation_string(name):
    text = estimator_doc(FIRST_LINES[name])
    estimator = getattr(vk, name)
    assert estimator.__doc__.startswith(f"{name}(model: _vornake.arma_model)")
    assert text in estimator.__doc__


@pytest.mark.parametrize("name", FIRST_LINES)
@pytest.mark.parametrize("orders", ORDERS, ids=lambda o: f"p{o[0]}q{o[1]}")
def test_final_cost_is_the_objective_at_the_estimates(series, name, orders):
    p, q = orders
    model = vk.arma_model(series, p, q)
    fit = getattr(vk, name)(model)
    params = fit.params
    assert params.phi.shape == (p,) and params.theta.shape == (q,)
    assert fit.result.method == getattr(vk.estimation_method, name)
    assert fit.result.convergence, fit.result.report
    objective = objective_of(name, fit)
    recomputed = objective(series, params.phi, params.theta, params.mu)
    assert fit.result.final_cost == pytest.approx(recomputed, rel=1e-10)
    # The estimates are no worse than the start by the estimator's own objective.
    start = fit.initial_params
    assert fit.result.final_cost <= objective(series, start.phi, start.theta, start.mu) * (
        1 + 1e-9)
    # What the solver was handed, on the standardised copy (y - median) / sigma: the S scale
    # there, the scale-free MM objective, and exp(J / 2n) for the filtered tau, whose J is not
    # bounded below. The report holds half its square.
    sigma = model.sigma
    standard = (series - model.mu) / sigma
    mu_standard = (params.mu - model.mu) / sigma
    if name == "s":
        handed = [fit.result.final_cost / sigma]
    elif name == "mm":
        handed = [fit.result.final_cost]
    else:
        handed = [math.exp(ftau_objective(standard, params.phi, params.theta, mu_standard)
                           / (2 * model.n))]
    reported = report_final_cost(fit.result.report)
    assert any(reported == pytest.approx(0.5 * f * f, rel=1e-6) for f in handed), (reported, handed)


def test_mm_starts_from_the_s_fit(series):
    model = vk.arma_model(series, 1, 1)
    s_fit = vk.s(model)
    fit = vk.mm(model)
    assert fit.model is not model and fit.model.read_only
    np.testing.assert_array_equal(fit.model.y, model.y)
    np.testing.assert_array_equal(fit.initial_params.phi, s_fit.params.phi)
    np.testing.assert_array_equal(fit.initial_params.theta, s_fit.params.theta)
    assert fit.initial_params.mu == s_fit.params.mu
    start = fit.initial_result
    assert start.method == vk.estimation_method.s
    assert start.convergence == s_fit.result.convergence
    assert start.final_cost == s_fit.result.final_cost
    assert start.report.split("Time")[0] == s_fit.result.report.split("Time")[0]
    # The S fit's own start stays behind.
    assert s_fit.initial_result.method == vk.estimation_method.hannan_rissanen
    # The scale is the S scale of the model's series.
    assert start.final_cost == pytest.approx(
        s_objective(series, s_fit.params.phi, s_fit.params.theta, s_fit.params.mu), rel=1e-10)


def test_ftau_reports_the_invertible_ma_form(series):
    fit = vk.ftau(vk.arma_model(series, 0, 2))
    roots = np.roots(np.r_[fit.params.theta[::-1], 1.0])
    assert np.all(np.abs(roots) > 1.0)


def test_ftau_searches_the_invertible_region():
    """The tau criterion is not the same at theta and 1 / theta, so a solver that wandered out
    of the invertible region would report a reflected point that minimises nothing. On MA(1)
    series with innovation outliers, where about a quarter of unconstrained solves end with
    |theta| > 1, every fit ends inside, at the point the solver itself reached: the report's
    final cost is the criterion at the reported parameters."""
    rng = np.random.default_rng(12)
    for _ in range(12):
        e = rng.normal(size=700)
        e[rng.random(700) < 0.1] *= 10.0
        y = np.convolve(e, [1.0, 0.5])[500:700]
        model = vk.arma_model(y, 0, 1)
        fit = vk.ftau(model)
        assert abs(fit.params.theta[0]) < 1.0
        standard = (y - model.mu) / model.sigma
        mu_standard = (fit.params.mu - model.mu) / model.sigma
        handed = math.exp(ftau_objective(standard, [], fit.params.theta, mu_standard)
                          / (2 * model.n))
        assert report_final_cost(fit.result.report) == pytest.approx(0.5 * handed**2, rel=1e-6)


@pytest.mark.parametrize("c", [1e-6, 1e-3, 1e3, 1e6])
def test_estimates_do_not_depend_on_the_units(series, c):
    for name in FIRST_LINES:
        base = getattr(vk, name)(vk.arma_model(series, 1, 1))
        fit = getattr(vk, name)(vk.arma_model(c * series, 1, 1))
        np.testing.assert_allclose(fit.params.phi, base.params.phi, atol=1e-8)
        np.testing.assert_allclose(fit.params.theta, base.params.theta, atol=1e-8)
        assert fit.params.mu / c == pytest.approx(base.params.mu, rel=1e-8)
        if name == "s":
            assert fit.result.final_cost / c == pytest.approx(base.result.final_cost, rel=1e-8)
        if name == "mm":
            assert fit.initial_result.final_cost / c == pytest.approx(
                base.initial_result.final_cost, rel=1e-8)
            assert fit.result.final_cost == pytest.approx(base.result.final_cost, rel=1e-8)


@pytest.mark.parametrize("name", FIRST_LINES)
def test_bad_arguments(series, name):
    estimator = getattr(vk, name)
    with pytest.raises(TypeError):
        estimator(None)
    with pytest.raises(ValueError, match=r"ARMA\(1, 1\).*at least 5"):
        estimator(vk.arma_model([1.0, 3.0, 2.0, 5.0], 1, 1))
    with pytest.raises(ValueError, match=r"ARMA\(3, 0\).*at least 11"):
        estimator(vk.arma_model(series[:10], 3, 0))
    with pytest.raises(ValueError, match="non-negative"):
        estimator(vk.arma_model(series, 0, -2))
    model = vk.arma_model(series, 1, 0)
    model.p = 2
    with pytest.raises(ValueError, match="max\\(p, q\\)"):
        estimator(model)
    model = vk.arma_model(series, 1, 0)
    model.y = series[:50]
    with pytest.raises(ValueError, match="length of y"):
        estimator(model)


@pytest.mark.parametrize("name", FIRST_LINES)
def test_constant_series_gives_a_fit(name):
    """Zero scale: the objectives degenerate (the S scale is 0, the MM objective constant, the
    filtered tau criterion not finite), but the call returns a complete fit."""
    model = vk.arma_model(np.full(40, 2.5), 1, 1)
    fit = getattr(vk, name)(model)
    assert fit.params.phi.shape == (1,) and fit.params.theta.shape == (1,)
    assert fit.params.mu == 2.5
    assert "Termination:" in fit.result.report
    if name == "mm":
        assert fit.initial_result.final_cost == 0.0
        assert fit.result.final_cost == pytest.approx(3.25 * 40 / 39)


# ---------------------------------------------------------------- robustness on data


def innovation_outlier_series(rng, n, phi=(), theta=(), burn=500):
    """An ARMA(1, 0) or ARMA(0, 1) series whose innovations are N(0, 1), a tenth of them (drawn
    over the burn-in and the series) multiplied by 10."""
    total = n + burn
    e = rng.normal(0.0, 1.0, total)
    e[rng.choice(total, size=total // 10, replace=False)] *= 10.0
    x = np.zeros(total)
    for t in range(total):
        x[t] = e[t]
        if t >= 1:
            x[t] += (phi[0] * x[t - 1] if phi else 0.0) + (theta[0] * e[t - 1] if theta else 0.0)
    return x[burn:]


def mean_squared_errors(draw, orders, truth, names, count):
    """The mean squared error of the single coefficient over `count` series from draw()."""
    p, q = orders
    errors = {name: [] for name in names}
    for _ in range(count):
        model = vk.arma_model(draw(), p, q)
        for name in names:
            params = getattr(vk, name)(model).params
            estimate = params.phi[0] if p else params.theta[0]
            errors[name].append((estimate - truth) ** 2)
    return {name: float(np.mean(e)) for name, e in errors.items()}


@pytest.mark.release_only
@pytest.mark.slow
@pytest.mark.parametrize("orders", [(1, 0), (0, 1)], ids=["AR(1)", "MA(1)"])
def test_s_and_mm_resist_innovation_outliers(orders):
    """Gross innovations: the mean squared error of phi (or theta) = 0.5 over 100 series of
    n = 200, against least squares. With 20 series, a twin minimised by SciPy gave ols 0.0051
    (AR) and 0.0040 (MA), S 0.0017 and 0.0013, MM 0.0008 and 0.0005; 100 series here, so
    that the comparison does not rest on a few draws."""
    rng = np.random.default_rng(20261216)
    phi, theta = ((0.5,), ()) if orders == (1, 0) else ((), (0.5,))
    mse = mean_squared_errors(lambda: innovation_outlier_series(rng, 200, phi, theta), orders,
                              0.5, ["ols", "s", "mm"], 100)
    assert mse["s"] < 0.6 * mse["ols"], mse
    assert mse["mm"] < 0.35 * mse["ols"], mse
    assert mse["mm"] < mse["s"], mse
    assert mse["s"] < 0.003 and mse["mm"] < 0.0015, mse


@pytest.mark.release_only
@pytest.mark.slow
def test_filtered_tau_resists_additive_outliers():
    """Additive outliers: 5% of the observations of an AR(1) with phi = 0.5 shifted by 10
    standard deviations of the process, 20 series of n = 200. A twin minimised by SciPy gave
    mean squared errors of phi: ftau 0.009, ols 0.15, S 0.10, MM 0.13. The residual-based S and
    MM do not resist additive outliers in an autoregression (each outlier also spoils the
    residual after it); the filtered tau does."""
    rng = np.random.default_rng(20261216)
    sd = 1.0 / math.sqrt(1.0 - 0.25)

    def draw():
        return glitched(arma_series(rng, 200, phi=[0.5]), rng, 10, 10.0 * sd)

    mse = mean_squared_errors(draw, (1, 0), 0.5, ["ols", "s", "mm", "ftau"], 20)
    assert mse["ftau"] < 0.025, mse
    for name in ["ols", "s", "mm"]:
        assert mse["ftau"] < 0.3 * mse[name], mse


def test_robust_fits_of_a_glitched_series_stay_near_the_clean_fits():
    """A few gross errors in an ARMA(1, 1) series: least squares moves far from its fit of the
    clean series, the filtered tau does not."""
    rng = np.random.default_rng(8)
    clean = arma_series(rng, 400, phi=[0.7], theta=[0.3], mu=10.0)
    bad = glitched(clean, rng, 12, 12.0)
    shift = {}
    for name in ["ols", "ftau"]:
        a = getattr(vk, name)(vk.arma_model(clean, 1, 1)).params
        b = getattr(vk, name)(vk.arma_model(bad, 1, 1)).params
        shift[name] = abs(a.phi[0] - b.phi[0]) + abs(a.theta[0] - b.theta[0])
    assert shift["ftau"] < 0.1 and shift["ols"] > 3 * shift["ftau"], shift
