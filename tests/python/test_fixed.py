"""Coefficients held fixed (vornake.fit(fixed=...)): against R's arima(fixed=), against the
equivalent smaller model, the final costs against the NumPy twins at the reported parameters,
the standard errors and criteria of the free parameters, and the errors for bad input."""

import copy
import math
import pickle

import numpy as np
import pytest

import vornake as vk
from reference import arma_series, objective_of

# R's datasets::lh, 48 values.
LH = np.array([
    2.4, 2.4, 2.4, 2.2, 2.1, 1.5, 2.3, 2.3, 2.5, 2.0, 1.9, 1.7, 2.2, 1.8, 3.2, 3.2, 2.7, 2.2,
    2.2, 1.9, 1.9, 1.8, 2.7, 3.0, 2.3, 2.0, 2.0, 2.9, 2.9, 2.7, 2.7, 2.3, 2.6, 2.4, 1.8, 1.7,
    1.5, 1.4, 2.1, 3.3, 3.5, 3.5, 3.1, 2.6, 2.1, 3.4, 3.0, 2.9])


@pytest.mark.parametrize("p, q, fixed, expected, llf", [
    # arima(lh, c(2, 0, 1), fixed = c(NA, 0, NA, NA), transform.pars = FALSE, method = "ML")
    (2, 1, {"phi_2": 0.0}, [0.4522002011, 0.0, 0.1981738148, 2.4100771377], -28.7620332),
    # arima(lh, c(1, 0, 1), fixed = c(NA, NA, 2.4), transform.pars = FALSE)
    (1, 1, {"mu": 2.4}, [0.4519855304, 0.1982835432, 2.4], -28.76479041),
], ids=["ar2-zero", "mean-given"])
def test_mle_with_fixed_coefficients_is_r_arima_with_fixed(p, q, fixed, expected, llf):
    res = vk.fit(LH, p, q, "mle", fixed=fixed)
    np.testing.assert_allclose(res.params, expected, atol=2e-4)
    assert res.llf == pytest.approx(llf, abs=1e-4)
    for name, value in fixed.items():
        assert res.params[res.param_names.index(name)] == value
    assert res.fixed == fixed


@pytest.fixture(scope="module")
def series():
    return arma_series(np.random.default_rng(11), 300, phi=[0.6], theta=[0.3], mu=5.0)


def test_a_zero_coefficient_held_fixed_is_the_smaller_model(series):
    held = vk.fit(series, 2, 1, "mle", fixed={"phi_2": 0.0}, cov_type="asymptotic")
    small = vk.fit(series, 1, 1, "mle", trend="c", fixed={}, cov_type="asymptotic")
    free = [0, 2, 3]
    np.testing.assert_allclose(held.params[free], small.params, rtol=0, atol=5e-4)
    assert held.llf == pytest.approx(small.llf, abs=1e-4)
    # Same likelihood and the same number of estimated parameters: the same criteria.
    assert held.aic == pytest.approx(small.aic, abs=2e-4)
    assert held.bic == pytest.approx(small.bic, abs=2e-4)
    cov = held.cov_params()
    assert np.all(np.isnan(cov[1])) and np.all(np.isnan(cov[:, 1]))
    np.testing.assert_allclose(cov[np.ix_(free, free)], small.cov_params(), rtol=2e-3)
    # The observed information too, at estimates that agree to the solvers' tolerance only.
    observed = vk.fit(series, 2, 1, "mle", fixed={"phi_2": 0.0}).cov_params()
    assert np.all(np.isnan(observed[1])) and np.all(np.isnan(observed[:, 1]))
    np.testing.assert_allclose(observed[np.ix_(free, free)],
                               vk.fit(series, 1, 1, "mle").cov_params(), rtol=2e-2)
    assert math.isnan(held.bse[1]) and np.all(np.isfinite(held.bse[free]))
    assert "Fixed, not estimated" in str(held.summary())
    # A mean fixed at zero is the model without a mean.
    centred = series - 5.0
    zero = vk.fit(centred, 1, 1, "mle", fixed={"mu": 0.0})
    none = vk.fit(centred, 1, 1, "mle", include_mean=False)
    np.testing.assert_allclose(zero.params[:2], none.params, atol=1e-4)
    assert zero.params[2] == 0.0 and zero.llf == pytest.approx(none.llf, abs=1e-4)


@pytest.mark.parametrize("method", vk.ESTIMATORS)
def test_every_estimator_minimises_over_the_free_parameters(series, method):
    y = series.copy()
    y[[40, 170]] += [9.0, -8.0]
    res = vk.fit(y, 2, 1, method, fixed={"phi_2": -0.1, "theta_1": 0.25})
    assert res.params[1] == -0.1 and res.params[2] == 0.25
    raw = res.arima
    full = raw.expanded.params
    np.testing.assert_array_equal(full.phi[1], -0.1)
    np.testing.assert_array_equal(full.theta, [0.25])
    name = raw.result.method.name
    objective = objective_of(name, res.fit_scale)
    cost = objective(y, full.phi, full.theta, full.mu)
    assert raw.result.final_cost == pytest.approx(cost, rel=1e-6)
    # The free parameters (phi_1 and mu) are at a minimum: moving either does not lower the
    # objective.
    step = [1e-3, 1e-3 * np.std(y)]
    for k, h in enumerate(step):
        for sign in (-1.0, 1.0):
            phi, mu = full.phi.copy(), full.mu
            if k == 0:
                phi[0] += sign * h
            else:
                mu += sign * h
            assert objective(y, phi, full.theta, mu) >= cost * (1 - 1e-5), (k, sign)


def test_fixed_seasonal_and_drift_terms():
    rng = np.random.default_rng(5)
    w = arma_series(rng, 240, theta=[-0.4], mu=0.2)
    y = 50.0 + np.cumsum(w)
    res = vk.fit(y, 0, 1, "bip_mm", d=1, trend="c", fixed={"drift": 0.2})
    assert res.param_names == ["theta_1", "drift"] and res.params[1] == 0.2
    assert -0.6 < res.params[0] < -0.2
    # The forecasts grow with the fixed drift.
    assert np.diff(res.forecast(24))[-1] == pytest.approx(0.2, abs=1e-9)


def test_fits_with_fixed_coefficients_pickle(series):
    res = vk.fit(series, 2, 1, "bip_mm", fixed={"phi_2": 0.0})
    for copied in (pickle.loads(pickle.dumps(res)), copy.deepcopy(res)):
        np.testing.assert_array_equal(copied.params, res.params)
        np.testing.assert_array_equal(copied.forecast(5), res.forecast(5))
        assert copied.fixed == res.fixed
        np.testing.assert_array_equal(np.asarray(copied.arima.fixed.phi),
                                      np.asarray(res.arima.fixed.phi))


@pytest.mark.parametrize("fixed, error, match", [
    ({"phi_3": 0.0}, ValueError, "fixed names 'phi_3', which the model does not have; its "
                                 "parameters are phi_1, phi_2, theta_1, mu"),
    ({"drift": 0.0}, ValueError, "fixed names 'drift'"),
    ({"phi_1": math.inf}, ValueError, r"fixed\['phi_1'\] must be finite"),
    ({"phi_1": math.nan}, ValueError, r"fixed\['phi_1'\] must be finite"),
    ({"mu": "0"}, TypeError, r"fixed\['mu'\] must be a number"),
    ([("mu", 0.0)], TypeError, "fixed must be a dict"),
])
def test_bad_fixed_values_are_refused(series, fixed, error, match):
    with pytest.raises(error, match=match):
        vk.fit(series, 2, 1, "mle", fixed=fixed)
