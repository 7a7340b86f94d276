"""The observed information of mle fits: the inverse Hessian of the exact Gaussian
log-likelihood at the estimates, against statsmodels' likelihood at the same parameters.

statsmodels' SARIMAX with simple differencing has the same likelihood as ours for a complete
series (checked first in each case), so the Hessian of its log-likelihood, taken here by plain
NumPy central differences over all its parameters (the innovation variance among them), must
give our covariance: the inverse of the full Hessian has the coefficients' block of the inverse
Hessian of the profile likelihood. Its own numerical Hessian (cov_type="approx") is a second
check. (Its "oim" is Harvey's information matrix, which leaves out terms that vanish in
expectation: it differs from the Hessian by several percent at these lengths; see
bench/observed_information.py.)
"""

from __future__ import annotations

import math
import pickle
import warnings

import numpy as np
import pytest
from statsmodels.tsa.statespace.sarimax import SARIMAX

import _vornake
import vornake as vk
from reference import arma_series


def airline_series(seed, n=216, theta=-0.4, seasonal_theta=-0.6, beta=0.8):
    """log-scale airline data: (1 - B)(1 - B^12) y_t = (1 + theta B)(1 + Theta B^12) e_t plus
    beta times a regressor (a level shift with noise)."""
    ma = np.zeros(13)
    ma[[0, 11, 12]] = [theta, seasonal_theta, theta * seasonal_theta]
    w = 0.05 * vk.simulate(theta=ma, n=n - 13, seed=seed)
    y = np.zeros(n)
    y[:13] = 5.0 + 0.01 * np.arange(13)
    for t in range(13, n):
        y[t] = w[t - 13] + y[t - 1] + y[t - 12] - y[t - 13]
    rng = np.random.default_rng(seed)
    x = (np.arange(n) >= n // 2).astype(float) + 0.3 * rng.normal(size=n)
    return y + beta * x, x


def numeric_covariance(loglike, params, free):
    """The inverse of minus the Hessian of loglike by central second differences over the
    parameters `free` (the others held at their values), step 1e-4 relative."""
    params = np.asarray(params, dtype=float)
    free = list(free)
    k = len(free)
    h = 1e-4 * np.maximum(np.abs(params[free]), 1e-2)
    hessian = np.empty((k, k))

    def at(i, si, j, sj):
        x = params.copy()
        x[free[i]] += si * h[i]
        x[free[j]] += sj * h[j]
        return loglike(x)

    for i in range(k):
        for j in range(i, k):
            value = (at(i, 1, j, 1) - at(i, 1, j, -1) - at(i, -1, j, 1) + at(i, -1, j, -1)) \
                / (4.0 * h[i] * h[j])
            hessian[i, j] = hessian[j, i] = value
    return np.linalg.inv(-hessian)


def sarimax(y, order, seasonal_order, exog=None, trend="n"):
    return SARIMAX(y, exog=exog, order=order, seasonal_order=seasonal_order, trend=trend,
                   simple_differencing=True)


# name: (series maker, (p, d, q), seasonal (P, D, Q, s), trend, with a regressor)
CASES = {
    "airline with a regressor": (lambda: airline_series(3), (0, 1, 1), (0, 1, 1, 12), "n",
                                 True),
    "airline near the seasonal boundary": (
        lambda: airline_series(5, theta=-0.6, seasonal_theta=-0.85), (0, 1, 1), (0, 1, 1, 12),
        "n", True),
    "seasonal AR with a mean": (
        lambda: (arma_series(np.random.default_rng(4), 240, phi=[0.5] + [0.0] * 10
                             + [0.4, -0.2], mu=3.0), None),
        (1, 0, 0), (1, 0, 0, 12), "c", False),
}


@pytest.mark.parametrize("name", list(CASES))
def test_observed_information_is_the_inverse_hessian_of_the_likelihood(name):
    make, order, seasonal, trend, regressor = CASES[name]
    y, x = make()
    p, d, q = order
    big_p, big_d, big_q, s = seasonal
    res = vk.fit(y, p, q, "mle", d=d, seasonal=seasonal, trend=trend,
                 exog=x if regressor else None)
    assert res.cov_type == "observed"
    k = p + big_p + q + big_q
    coefficients = res.params[:k]
    extra = res.params[k:]  # the mean, or beta: statsmodels' exog (with the mean as its
    # intercept) comes first among its parameters
    model = sarimax(y, order, seasonal, exog=x if regressor else None,
                    trend="c" if trend == "c" else "n")
    if trend == "c":
        # statsmodels' intercept is mu (1 - sum phi*) of the expanded AR polynomial.
        phi_star = res.raw.params.phi
        extra = np.r_[extra[0] * (1.0 - np.sum(phi_star))]
    theirs = np.r_[extra, coefficients, res.sigma2]
    # The same likelihood at the same parameters.
    assert model.loglike(theirs) == pytest.approx(res.llf, abs=1e-7)
    numeric = numeric_covariance(model.loglike, theirs, range(len(theirs)))
    # Ours in their order: the extra parameters first.
    ours = res.cov_params()
    order_ = list(range(k, len(res.params))) + list(range(k))
    ours = ours[np.ix_(order_, order_)]
    m = len(res.params)
    if trend == "c":
        # Their intercept c = mu (1 - sum phi*): map our mu row by the delta method.
        c = 1.0 - np.sum(res.raw.params.phi)
        jac = np.eye(m)
        jac[0, 0] = c
        # d c / d phi_1 and d c / d Phi_1 through phi* = phi + Phi z^12 - phi Phi z^13
        phi, big_phi = res.params[0], res.params[1]
        mu = res.params[2]
        jac[0, 1] = -mu * (1.0 - big_phi)
        jac[0, 2] = -mu * (1.0 - phi)
        ours = jac @ ours @ jac.T
    np.testing.assert_allclose(ours, numeric[:m, :m], rtol=2e-3, atol=1e-9)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        approx = model.smooth(theirs, cov_type="approx").bse[:m]
    np.testing.assert_allclose(np.sqrt(np.diag(ours)), approx, rtol=1e-4)
    # The asymptotic form stays an option, and is another matrix.
    asymptotic = vk.fit(y, p, q, "mle", d=d, seasonal=seasonal, trend=trend,
                        exog=x if regressor else None, cov_type="asymptotic")
    assert asymptotic.cov_type == "asymptotic"
    np.testing.assert_array_equal(asymptotic.params, res.params)
    assert not np.allclose(asymptotic.bse, res.bse, rtol=1e-3)


@pytest.mark.parametrize("gaps", [False, True], ids=["complete", "with gaps"])
def test_arma_observed_information_agrees_with_statsmodels(gaps):
    """ARMA(1, 1) by mle: the observed information is statsmodels' numerical Hessian at the same
    parameters, with gaps too (both likelihoods are those of the observed values)."""
    y = arma_series(np.random.default_rng(21), 300, phi=[0.7], theta=[-0.3], mu=5.0)
    if gaps:
        y[[20, 21, 22, 90, 150, 151, 260]] = np.nan
    res = vk.fit(y, 1, 1, "mle")
    assert res.cov_type == "observed" and res.missing == (7 if gaps else 0)
    phi, theta, mu = res.params
    model = SARIMAX(y, order=(1, 0, 1), trend="c")
    theirs = np.r_[mu * (1.0 - phi), phi, theta, res.sigma2]
    assert model.loglike(theirs) == pytest.approx(res.llf, abs=1e-7)
    numeric = numeric_covariance(model.loglike, theirs, range(4))[:3, :3]
    # Their intercept c = mu (1 - phi): ours mapped by the delta method, in their order.
    jac = np.array([[-mu, 0.0, 1.0 - phi], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    ours = jac @ res.cov_params() @ jac.T
    np.testing.assert_allclose(ours, numeric, rtol=2e-3, atol=1e-9)
    # vornake's own asymptotic form is an option with its own, different values.
    asymptotic = vk.results(res.raw, cov_type="asymptotic")
    assert asymptotic.cov_type == "asymptotic"
    assert not np.allclose(asymptotic.bse, res.bse, rtol=1e-3)


def test_fixed_parameters_have_nan_rows_and_the_others_the_hessian_of_the_rest():
    y, x = airline_series(8)
    held = vk.fit(y, 1, 1, "mle", d=1, seasonal=(0, 1, 1, 12), exog=x,
                  fixed={"phi_1": 0.1})
    assert held.cov_type == "observed"
    cov = held.cov_params()
    assert np.all(np.isnan(cov[0])) and np.all(np.isnan(cov[:, 0]))
    assert np.all(np.isfinite(cov[1:, 1:]))
    assert math.isnan(held.bse[0]) and np.all(np.isfinite(held.bse[1:]))
    # statsmodels' parameters: beta, phi_1, theta_1, Theta_1, sigma2; phi_1 held at 0.1.
    model = sarimax(y, (1, 1, 1), (0, 1, 1, 12), exog=x)
    theirs = np.r_[held.params[3], 0.1, held.params[1:3], held.sigma2]
    assert model.loglike(theirs) == pytest.approx(held.llf, abs=1e-7)
    numeric = numeric_covariance(model.loglike, theirs, [0, 2, 3, 4])[:3, :3]
    ours = cov[np.ix_([3, 1, 2], [3, 1, 2])]
    np.testing.assert_allclose(ours, numeric, rtol=2e-3)


def test_a_hessian_that_is_not_positive_definite_gives_nan_and_a_warning():
    """ARMA(1, 1) with cancelling roots (phi = -theta) on white noise: the likelihood is flat
    along phi = -theta, so its Hessian there is not positive definite, inside the region."""
    y = np.random.default_rng(1).normal(size=300)
    fit = vk.mle(vk.arma_model(y, 1, 1))
    fit.params.phi = [0.5]
    fit.params.theta = [-0.5]
    with pytest.warns(RuntimeWarning, match="Hessian of the log-likelihood is not positive "
                                            "definite"):
        res = vk.results(fit)
    assert res.cov_type == "observed" and not res.boundary
    assert np.isnan(res.bse).all()
    assert "Standard errors are NaN: the Hessian" in " ".join(str(res.summary()).split())
    stats = _vornake.statistics(fit)
    assert not stats.observed_regular and np.isnan(stats.observed).all()
    # At theta = 1 the boundary says so first.
    ma = vk.mle(vk.arma_model(arma_series(np.random.default_rng(2), 300, theta=[0.3], mu=1.0),
                              0, 1))
    ma.params.theta = [1.0]
    with pytest.warns(RuntimeWarning, match="invertibility boundary"):
        assert vk.results(ma).boundary


@pytest.mark.parametrize("method, cov_type, seasonal, match", [
    ("ols", "observed", None, "cov_type 'observed' is the observed information.*'ols'"),
    ("mm", "observed", None, "cov_type 'observed' is the observed information.*'mm'"),
    ("bip_mm", "observed", (0, 1, 1, 12), "cov_type 'observed'.*'bip_mm'"),
    ("ols", "observed", (0, 1, 1, 12), "cov_type 'observed'.*'ols'"),
    ("mle", "robust", (0, 1, 1, 12), "cov_type must be 'observed' .*or 'asymptotic'"),
    ("mle", "oim", None, "cov_type must be one of observed, robust, asymptotic, got 'oim'"),
    ("mle", 3, None, "cov_type must be one of"),
])
def test_cov_type_is_checked_and_named(method, cov_type, seasonal, match):
    y, _ = airline_series(1, n=120)
    d = 1 if seasonal else 0
    with pytest.raises(ValueError, match=match):
        vk.fit(y, 0, 1, method, d=d, seasonal=seasonal, cov_type=cov_type)


def test_defaults_by_model_class_and_the_observed_statistics_pickle():
    y, x = airline_series(4, n=150)
    seasonal = (0, 1, 1, 12)
    assert vk.fit(y, 0, 1, "mle", d=1, seasonal=seasonal).cov_type == "observed"
    assert vk.fit(y, 0, 1, "mle", d=1, seasonal=seasonal, exog=x).cov_type == "observed"
    assert vk.fit(y, 0, 1, "ols", d=1, seasonal=seasonal).cov_type == "asymptotic"
    assert vk.fit(y, 0, 1, "mm", d=1, seasonal=seasonal).cov_type == "asymptotic"
    robust = vk.fit(y, 0, 1, "mm", d=1, seasonal=seasonal)
    assert np.all(np.isfinite(robust.bse))
    stats = vk.fit(y, 0, 1, "mle", d=1, seasonal=seasonal, exog=x)._stats
    assert stats.observed_regular and stats.observed_irregularity == ""
    again = pickle.loads(pickle.dumps(stats))
    np.testing.assert_array_equal(again.observed, stats.observed)
    assert again.observed_regular and again.observed_irregularity == ""
    # A non-mle fit says why it has no observed information.
    assert "mle" in _vornake.arima_statistics(robust.arima).observed_irregularity


def test_a_record_on_a_series_too_short_for_the_frame_keeps_its_other_statistics():
    """A record put together by hand (here: a fit's parameters on 4 values) cannot be put in
    the estimator's frame: it has no observed information, says why, and the rest stands."""
    y = vk.simulate(phi=[0.5], theta=[0.2], n=200, seed=1)
    state = vk.mle(vk.arma_model(y, 1, 1)).__getstate__()
    record = _vornake.arma_fit.__new__(_vornake.arma_fit)
    record.__setstate__((vk.arma_model(y[:4], 1, 1),) + tuple(state[1:]))
    stats = _vornake.statistics(record)
    assert not stats.observed_regular and "too short" in stats.observed_irregularity
    assert stats.regular and np.all(np.isfinite(stats.covariance))
    with pytest.warns(RuntimeWarning, match="observed information cannot be computed"):
        res = vk.results(record)
    assert np.isnan(res.bse).all()
    assert np.all(np.isfinite(vk.results(record, cov_type="asymptotic").bse))
