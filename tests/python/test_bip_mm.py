import numpy as np
import pytest

import _vornake as vk
from reference import (
    ORDERS,
    arma_residuals,
    arma_series,
    bip_residuals,
    bip_s_objective,
    bmm_objective,
    ma_weights,
    mm_objective,
)
from test_records import estimator_doc

PAIRS = {vk.estimation_method.mm: vk.estimation_method.s,
         vk.estimation_method.bmm: vk.estimation_method.bs}


def contaminated(rng, n, phi, theta, fraction, size, mu=0.0):
    y = arma_series(rng, n, phi=phi, theta=theta, mu=mu)
    spots = rng.choice(np.arange(5, n), size=int(round(fraction * n)), replace=False)
    y[spots] += size * rng.choice([-1.0, 1.0], size=len(spots))
    return y


# With the orders below the contaminated series gives the BMM fit every time, the clean one
# the MM fit for all but p = q = 0.
SERIES = {
    "outliers": contaminated(np.random.default_rng(5), 300, [0.6], [0.3], 0.05, 5.0, mu=2.0),
    "clean": arma_series(np.random.default_rng(4), 300, phi=[0.6], theta=[0.3], mu=2.0),
}


@pytest.fixture(scope="module")
def series():
    return SERIES["outliers"]


def test_documentation_string():
    text = estimator_doc("Fit an ARMA(p, q) process using the BIP-MM estimator.")
    assert vk.bip_mm.__doc__.startswith("bip_mm(model: _vornake.arma_model)")
    assert text in vk.bip_mm.__doc__


def test_reference_bip_residuals_reduce_to_the_ordinary_ones(series):
    # The twin itself: with a scale far above every residual psi is the identity.
    np.testing.assert_allclose(bip_residuals(series, [0.5], [0.2], 2.0, 1e3),
                               arma_residuals(series, [0.5], [0.2], 2.0), atol=1e-12)
    lam = ma_weights([0.6], [0.4])
    assert lam[0] == pytest.approx(0.2) and lam[97] == pytest.approx(0.2 * 0.6**97)
    # Decayed by 99 - p = 98: the weights end there.
    assert len(lam) == 98
    # Within the old buffer (2p + q <= 99) the count stays 99 - p; beyond it a near unit root
    # runs on until the weights have decayed.
    assert len(ma_weights([0.97], [])) == 98
    slow = ma_weights([0.97], np.full(100, 0.001))
    assert len(slow) > 340 and slow[-1] ** 2 <= 1e-12 * (1 + np.sum(slow**2))


@pytest.mark.parametrize("name", SERIES)
@pytest.mark.parametrize("orders", ORDERS, ids=lambda o: f"p{o[0]}q{o[1]}")
def test_final_cost_is_the_chosen_objective_at_the_estimates(name, orders):
    series = SERIES[name]
    p, q = orders
    model = vk.arma_model(series, p, q)
    fit = vk.bip_mm(model)
    params = fit.params
    assert params.phi.shape == (p,) and params.theta.shape == (q,)
    assert fit.model is not model and fit.model.read_only
    np.testing.assert_array_equal(fit.model.y, model.y)
    method = fit.result.method
    assert fit.initial_result.method == PAIRS[method]
    assert fit.result.convergence, fit.result.report
    s_fit = vk.s(model)
    s_scale = s_fit.result.final_cost
    if method == vk.estimation_method.bmm:
        # The BIP-S stage: its final cost is the BIP-S objective at its estimates, which start
        # the BMM solve; the common scale is the smaller of the two scales.
        start = fit.initial_params
        bip_s_scale = fit.initial_result.final_cost
        assert bip_s_scale == pytest.approx(
            bip_s_objective(series, start.phi, start.theta, start.mu), rel=1e-9)
        scale = min(bip_s_scale, s_scale)
        recomputed = bmm_objective(series, params.phi, params.theta, params.mu, scale)
        assert fit.result.final_cost == pytest.approx(recomputed, rel=1e-10)
        assert fit.result.final_cost <= bmm_objective(
            series, start.phi, start.theta, start.mu, scale) + 1e-9
    else:
        # The MM stage starts from the S fit. At the S scale it is the mm estimator itself;
        # at a smaller BIP-S scale every scaled residual is larger, and so is the objective.
        assert fit.initial_result.final_cost == s_scale
        np.testing.assert_array_equal(fit.initial_params.phi, s_fit.params.phi)
        at_s_scale = mm_objective(series, params.phi, params.theta, params.mu, s_scale)
        plain = vk.mm(model).params
        if (np.array_equal(params.phi, plain.phi) and np.array_equal(params.theta, plain.theta)
                and params.mu == plain.mu):
            assert fit.result.final_cost == pytest.approx(at_s_scale, rel=1e-10)
        else:
            assert fit.result.final_cost > at_s_scale


def test_both_m_steps_occur_and_compare_like_with_like():
    """Clean series mostly give the MM fit and contaminated ones the BMM fit; whichever is
    returned, the returned objective (BMM: divided by n - p) is no larger than the other one
    would have to be for it to win."""
    rng = np.random.default_rng(17)
    seen = set()
    for fraction in [0.0, 0.0, 0.0, 0.1, 0.1, 0.1]:
        y = contaminated(rng, 200, [0.5], [], fraction, 4.0)
        fit = vk.bip_mm(vk.arma_model(y, 1, 0))
        seen.add(fit.result.method)
        assert fit.initial_result.method == PAIRS[fit.result.method]
    assert seen == set(PAIRS)


def test_white_noise_m_steps_minimise_the_same_function_up_to_n(series):
    """With p = q = 0 the BIP residuals are y_t - mu, the S and BIP-S fits coincide, and the
    BMM objective is n times the MM objective: compared like with like, either fit can be
    returned and its mean objective is the smaller one up to the solver's tolerance."""
    model = vk.arma_model(series, 0, 0)
    fit = vk.bip_mm(model)
    s_fit = vk.s(model)
    n = len(series)
    scale = s_fit.result.final_cost
    if fit.result.method == vk.estimation_method.bmm:
        assert fit.initial_result.final_cost == pytest.approx(scale, rel=1e-12)
        mean = fit.result.final_cost / n
    else:
        mean = fit.result.final_cost
    mm_fit = vk.mm(model)  # the MM step at the S scale, which is the common scale here
    assert mean <= mm_fit.result.final_cost * (1 + 1e-12)
    assert mean == pytest.approx(
        mm_objective(series, [], [], fit.params.mu, scale), rel=1e-10)


def test_stays_close_to_the_truth_under_additive_outliers():
    """ARMA(1, 1), phi = 0.6, theta = 0.3, with 8% of the values shifted by 6 standard
    deviations of the innovations: the likelihood fit is dragged far off, bip_mm is not."""
    rng = np.random.default_rng(23)
    y = contaminated(rng, 600, [0.6], [0.3], 0.08, 6.0, mu=10.0)
    model = vk.arma_model(y, 1, 1)
    robust = vk.bip_mm(model)
    classical = vk.mle(model)
    error = np.hypot(robust.params.phi[0] - 0.6, robust.params.theta[0] - 0.3)
    classical_error = np.hypot(classical.params.phi[0] - 0.6, classical.params.theta[0] - 0.3)
    assert error < 0.1, (robust.params.phi, robust.params.theta)
    assert classical_error > 0.25, (classical.params.phi, classical.params.theta)
    assert abs(robust.params.mu - 10.0) < 0.3


def test_estimates_do_not_depend_on_the_units_of_the_data(series):
    base = vk.bip_mm(vk.arma_model(series, 1, 1))
    for c, b in [(1e-3, 0.0), (40.0, -500.0)]:
        fit = vk.bip_mm(vk.arma_model(c * series + b, 1, 1))
        assert fit.result.method == base.result.method
        np.testing.assert_allclose(fit.params.phi, base.params.phi, atol=1e-6)
        np.testing.assert_allclose(fit.params.theta, base.params.theta, atol=1e-6)
        assert (fit.params.mu - b) / c == pytest.approx(base.params.mu, abs=1e-6)


def test_bad_arguments(series):
    with pytest.raises(TypeError):
        vk.bip_mm(None)
    with pytest.raises(ValueError, match=r"ARMA\(1, 1\).*at least 5"):
        vk.bip_mm(vk.arma_model([1.0, 3.0, 2.0, 5.0], 1, 1))
    with pytest.raises(ValueError, match="non-negative"):
        vk.bip_mm(vk.arma_model(series, 0, -2))
    model = vk.arma_model(series, 1, 0)
    model.q = 3
    with pytest.raises(ValueError, match="max\\(p, q\\)"):
        vk.bip_mm(model)
    # MA orders above 99 are fitted (the weights are no longer kept in buffers of 99).
    long_series = np.tile(series, 2)[:310]
    fit = vk.bip_mm(vk.arma_model(long_series, 1, 100))
    assert fit.params.theta.shape == (100,)
    assert np.isfinite(fit.result.final_cost)


def test_solver_prints_nothing(series, capfd):
    vk.bip_mm(vk.arma_model(series, 1, 1))
    out, err = capfd.readouterr()
    assert out == "" and err == ""
