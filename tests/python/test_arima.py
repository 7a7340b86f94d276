"""Integrated and seasonal models (vornake.fit with d, seasonal, trend, boxcox): the expansion
against NumPy's polynomial product, the airline model and integrated forecasts against
statsmodels' SARIMAX, the final costs against the NumPy twins, a robust fit of a series with
spikes, and the errors for bad input."""

import math
import re
import warnings

import numpy as np
import pytest

import _vornake
import vornake as vk
from reference import (
    arma_series,
    bmm_objective,
    ftau_objective,
    levels_bmm_objective,
    levels_fmm_objective,
    mle_objective,
    mm_objective,
    ols_objective,
    s_objective,
)
from vornake.arima import NearUnitRootWarning


def integrate(w, d=0, seasonal_d=0, s=0, start=100.0):
    """Levels y with (1 - B)^d (1 - B^s)^D y = w: every integration starts from zeros, and the
    levels are shifted to begin at `start`."""
    y = np.asarray(w, dtype=float)
    for _ in range(seasonal_d):
        out = np.zeros(len(y) + s)
        for t in range(s, len(out)):
            out[t] = out[t - s] + y[t - s]
        y = out
    for _ in range(d):
        y = np.concatenate([[0.0], np.cumsum(y)])
    return start + y


def airline(n, theta=-0.35, seasonal_theta=-0.55, sigma=0.037, seed=1, s=12):
    """n values of the airline model (0, 1, 1)(0, 1, 1)_s, drawn with NumPy."""
    rng = np.random.default_rng(seed)
    full = [theta] + [0.0] * (s - 2) + [seasonal_theta, theta * seasonal_theta]
    w = arma_series(rng, n - s - 1, theta=full, sd=sigma)
    return integrate(w, 1, 1, s, start=5.0)


@pytest.fixture(scope="module")
def airline_series():
    return airline(144)


def polynomial(coefficients, sign, s=1):
    """1 + sign (c_1 z^s + c_2 z^2s + ...) in increasing order of degree."""
    out = np.zeros(len(coefficients) * s + 1)
    out[0] = 1.0
    out[s::s] = sign * np.asarray(coefficients)
    return out


# ------------------------------------------------------------------ expansion and records

def test_expanded_coefficients_are_the_polynomial_product():
    rng = np.random.default_rng(3)
    y = integrate(arma_series(rng, 300, phi=[0.5], theta=[0.3]), d=1)
    res = vk.fit(y, 1, 1, "ols", d=1, seasonal=(1, 0, 1, 4))
    params = res.arima.params
    full = res.arima.expanded.params
    ar = np.polynomial.polynomial.polymul(polynomial(params.phi, -1),
                                          polynomial(params.seasonal_phi, -1, 4))
    ma = np.polynomial.polynomial.polymul(polynomial(params.theta, 1),
                                          polynomial(params.seasonal_theta, 1, 4))
    np.testing.assert_allclose(full.phi, -ar[1:], atol=1e-15)
    np.testing.assert_allclose(full.theta, ma[1:], atol=1e-15)
    assert res.order == (1, 1, 1) and res.seasonal_order == (1, 0, 1, 4)
    assert res.param_names == ["phi_1", "Phi_1", "theta_1", "Theta_1"]
    assert res.nobs == len(y) - 1


@pytest.mark.parametrize("method", vk.ESTIMATORS)
def test_final_cost_is_the_objective_of_the_differenced_series(method, airline_series):
    res = vk.fit(airline_series, 0, 1, method, d=1, seasonal=(0, 1, 1, 12))
    raw = res.arima
    w = np.asarray(raw.expanded.model.y)
    first = np.diff(airline_series)
    np.testing.assert_allclose(w, first[12:] - first[:-12], rtol=0, atol=1e-12)
    full = raw.expanded.params
    assert full.mu == 0.0  # no trend: the mean of the differenced series is fixed at 0
    name = raw.result.method.name
    args = (w, full.phi, full.theta, full.mu)
    if name == "ols":
        expected = ols_objective(*args)
    elif name == "mle":
        expected = mle_objective(*args)
    elif name == "s":
        expected = s_objective(*args)
    elif name == "ftau":
        expected = ftau_objective(*args)
    elif name == "mm":
        expected = mm_objective(*args, res.fit_scale)
    elif name == "fmm":
        # the last step of a seasonal bip_mm fit: the robust filter of the levels
        delta = np.zeros(13)
        delta[[0, 11, 12]] = [-1.0, -1.0, 1.0]  # (1 - B)(1 - B^12)
        expected = levels_fmm_objective(airline_series, full.phi, full.theta, full.mu, delta,
                                        res.fit_scale)
    else:
        # the BMM stage of an integrated model runs its recursion on the levels
        assert name == "bmm"
        delta = np.zeros(13)
        delta[[0, 11, 12]] = [-1.0, -1.0, 1.0]  # (1 - B)(1 - B^12)
        expected = levels_bmm_objective(airline_series, full.phi, full.theta, full.mu, delta,
                                        res.fit_scale)
        differenced = _vornake.fit_arima(airline_series, (0, 1, 1), (0, 1, 1, 12), "n",
                                         "bip_mm", "differenced")
        if differenced.result.method.name == "bmm":
            on_w = differenced.expanded.params
            scale = _vornake.arima_statistics(differenced).fit_scale
            assert differenced.result.final_cost == pytest.approx(
                bmm_objective(w, on_w.phi, on_w.theta, on_w.mu, scale), rel=1e-6)
    assert raw.result.final_cost == pytest.approx(expected, rel=1e-6)
    assert -1.0 < raw.params.theta[0] < 0.0 and -1.0 < raw.params.seasonal_theta[0] < 0.0


# ------------------------------------------------------------------ against statsmodels

def test_airline_model_agrees_with_statsmodels(airline_series):
    """Exact likelihood of the differenced series: statsmodels' SARIMAX with simple
    differencing maximises the same function."""
    from statsmodels.tsa.statespace.sarimax import SARIMAX

    res = vk.fit(airline_series, 0, 1, "mle", d=1, seasonal=(0, 1, 1, 12))
    model = SARIMAX(airline_series, order=(0, 1, 1), seasonal_order=(0, 1, 1, 12),
                    simple_differencing=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = model.fit(disp=False, method="lbfgs", maxiter=500)
        # the likelihood at our estimates, with the profiled variance
        llf_at_ours = model.loglike(np.concatenate([res.params, [res.sigma2]]))
    assert llf_at_ours == pytest.approx(res.llf, abs=1e-6)
    np.testing.assert_allclose(res.params, theirs.params[:2], atol=2e-3)
    assert res.llf == pytest.approx(theirs.llf, abs=0.01)
    assert res.llf >= theirs.llf - 1e-6
    np.testing.assert_allclose(res.bse, theirs.bse[:2], rtol=0.15)
    assert res.nobs == len(airline_series) - 13
    assert res.aic == pytest.approx(-2 * res.llf + 2 * 3)


def test_standard_errors_by_the_chain_rule():
    """For (0, 0, 1)(0, 0, 1)_s the information of (theta, Theta) is diagonal up to terms of
    order theta^(s-1): Var theta = (1 - theta^2) / n and Var Theta = (1 - Theta^2) / n (the
    asymptotic form; mle's default is the observed information)."""
    rng = np.random.default_rng(9)
    s = 12
    full = [0.4] + [0.0] * (s - 2) + [0.5, 0.2]
    y = arma_series(rng, 600, theta=full, mu=2.0)
    res = vk.fit(y, 0, 1, "mle", seasonal=(0, 0, 1, s), cov_type="asymptotic")
    assert res.cov_type == "asymptotic"
    theta, seasonal_theta = res.params[:2]
    n = res.nobs
    expected = np.sqrt([(1 - theta**2) / n, (1 - seasonal_theta**2) / n])
    np.testing.assert_allclose(res.bse[:2], expected, rtol=1e-3)
    assert res.param_names == ["theta_1", "Theta_1", "mu"]


@pytest.mark.parametrize("trend", ["n", "c"])
def test_integrated_forecasts_agree_with_statsmodels(trend):
    """For an AR model the forecasts and their variances from the end of a fully observed
    series do not depend on how the filter started: both are exact."""
    from statsmodels.tsa.statespace.sarimax import SARIMAX

    rng = np.random.default_rng(11)
    w = arma_series(rng, 200, phi=[0.5, 0.0, 0.0, 0.3, -0.15], mu=0.2 if trend == "c" else 0)
    y = integrate(w, d=1, seasonal_d=1, s=4)
    res = vk.fit(y, 1, 0, "mle", d=1, seasonal=(1, 1, 0, 4), trend=trend)
    phi, seasonal_phi = res.params[:2]
    params = [phi, seasonal_phi, res.sigma2]
    if trend == "c":
        # statsmodels' constant is the intercept of the differenced equation
        params = [res.params[2] * (1 - phi) * (1 - seasonal_phi)] + params
    model = SARIMAX(y, order=(1, 1, 0), seasonal_order=(1, 1, 0, 4), trend=trend)
    theirs = model.filter(np.array(params)).get_forecast(12)
    mean = res.forecast(12)
    np.testing.assert_allclose(mean, theirs.predicted_mean, rtol=1e-7)
    interval = res.forecast_interval(12)
    np.testing.assert_allclose(interval, theirs.conf_int(alpha=0.05), rtol=1e-6)
    widths = interval[:, 1] - interval[:, 0]
    assert np.all(np.diff(widths) > 0)


# ------------------------------------------------------------------ robustness

# R's USAccDeaths, 1973-1976: four years of monthly accidental deaths in the USA.
US_ACCIDENTAL_DEATHS_1973_76 = np.array([
    9007, 8106, 8928, 9137, 10017, 10826, 11317, 10744, 9713, 9938, 9161, 8927,
    7750, 6981, 8038, 8422, 8714, 9512, 10120, 9823, 8743, 9129, 8710, 8680,
    8162, 7306, 8124, 7870, 9387, 9556, 10093, 9620, 8285, 8466, 8160, 8034,
    7717, 7461, 7767, 7925, 8623, 8945, 10078, 9179, 8037, 8488, 7874, 8647], dtype=float)


def test_the_airline_model_fits_four_years_of_months():
    # 35 differences: too few for the starting regressions' 27 lags and 14 more, enough for the
    # model. R's arima(y, c(0, 1, 1), seasonal = c(0, 1, 1)): ma1 -0.3776, sma1 -0.4639,
    # log-likelihood -257.6048.
    y = US_ACCIDENTAL_DEATHS_1973_76
    res = vk.fit(y, 0, 1, d=1, seasonal=(0, 1, 1, 12), method="mle")
    np.testing.assert_allclose(res.params, [-0.3776, -0.4639], atol=5e-4)
    assert res.llf == pytest.approx(-257.6048, abs=5e-3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for method in ("ols", "s", "mm", "ftau", "bip_mm"):
            fit = vk.fit(y, 0, 1, d=1, seasonal=(0, 1, 1, 12), method=method)
            assert np.all(np.isfinite(fit.params)), method
            assert np.all(np.abs(fit.params) <= 1.0), method


def test_bip_mm_resists_spikes_in_the_levels(airline_series):
    """Seven spikes of 5 sigma (5%) in the levels, placed by six seeds: no robust fit far from
    the clean one, the robust fits on average much closer than the classical ones, and each
    robust scale well below the Gaussian one, which the spikes inflate."""
    clean = vk.fit(airline_series, 0, 1, "mle", d=1, seasonal=(0, 1, 1, 12)).params
    robust_errors, classical_errors = [], []
    for seed in range(1, 7):
        y = airline_series.copy()
        rng = np.random.default_rng(seed)
        spikes = rng.choice(np.arange(20, len(y)), size=7, replace=False)
        y[spikes] += 5 * 0.037 * rng.choice([-1.0, 1.0], size=7)
        robust = vk.fit(y, 0, 1, "bip_mm", d=1, seasonal=(0, 1, 1, 12))
        classical = vk.fit(y, 0, 1, "mle", d=1, seasonal=(0, 1, 1, 12))
        robust_errors.append(np.abs(robust.params - clean).max())
        classical_errors.append(np.abs(classical.params - clean).max())
        assert math.sqrt(robust.sigma2) < 0.85 * math.sqrt(classical.sigma2)
    assert max(robust_errors) < 0.25
    assert np.mean(robust_errors) < 0.6 * np.mean(classical_errors)


def test_robust_results_find_spikes_in_the_levels_as_single_outliers(airline_series):
    """Spikes of the levels: each is one AO of the outlier table (not the patch of four that
    (1 - B)(1 - B^12) makes of it), the cleaned series puts it back, and a spike on the last
    value moves the robust forecasts far less than the classical ones."""
    y = airline_series.copy()
    spikes = [40, 77, 110]
    y[spikes] += [0.3, -0.3, 0.3]  # about 8 sigma
    y[-1] += 0.3
    res = vk.fit(y, 0, 1, "bip_mm", d=1, seasonal=(0, 1, 1, 12))
    assert res.robust
    table = res.outliers()
    rows = table.set_index("position")
    for s in [*spikes, len(y) - 1]:
        assert rows.loc[s, "type"] == "AO"
        assert rows.loc[s, "size"] == pytest.approx(0.3 if s != 77 else -0.3, abs=0.08)
    assert len(table) <= 6
    cleaned = np.asarray(res.cleaned)
    np.testing.assert_allclose(cleaned[spikes], airline_series[spikes], atol=0.08)
    assert np.isnan(res.resid[:13]).all() and np.isfinite(res.resid[30:]).all()
    assert np.abs(res.resid[spikes]).min() > 5 * math.sqrt(res.sigma2)
    # The residuals after a spike are not spoiled by it.
    assert np.abs(res.standardized_resid[[41, 78, 111]]).max() < 3.5
    # The forecasts: from the state that rejected the last value.
    clean_fit = vk.fit(airline_series, 0, 1, "bip_mm", d=1, seasonal=(0, 1, 1, 12))
    plain = vk.fit(y, 0, 1, "bip_mm", d=1, seasonal=(0, 1, 1, 12), robust=False)
    moved_robust = np.abs(res.forecast(12) - clean_fit.forecast(12)).max()
    moved_plain = np.abs(plain.forecast(12) - clean_fit.forecast(12)).max()
    assert moved_robust < 0.5 * moved_plain
    low, high = np.asarray(res.forecast_interval(12)).T
    assert np.all(low < res.forecast(12)) and np.all(np.diff(high - low) > 0)
    assert not plain.robust and len(plain.outliers()) >= 3


def test_robust_results_of_a_clean_integrated_series_are_the_plain_ones(airline_series):
    """Without outliers the robust filter of the levels (started diffuse) is the exact Kalman
    filter: its residuals are the exact one-step prediction errors that statsmodels' SARIMAX
    computes at the same parameters, and it forecasts as the integrated recursion does, up to
    the recursion's start-up."""
    from statsmodels.tsa.statespace.sarimax import SARIMAX
    res = vk.fit(airline_series, 0, 1, "mm", d=1, seasonal=(0, 1, 1, 12))
    plain = vk.fit(airline_series, 0, 1, "mm", d=1, seasonal=(0, 1, 1, 12), robust=False)
    assert len(res.outliers()) == 0
    np.testing.assert_allclose(np.asarray(res.cleaned), airline_series, rtol=1e-12)
    np.testing.assert_allclose(res.forecast(24), plain.forecast(24), atol=0.01 * 0.037)
    exact = SARIMAX(airline_series, order=(0, 1, 1), seasonal_order=(0, 1, 1, 12)).filter(
        np.r_[res.params, res.sigma2])
    errors = exact.forecasts_error[0]
    resid = np.asarray(res.resid)
    shown = ~np.isnan(resid)
    assert shown.sum() > 100
    np.testing.assert_allclose(resid[shown], errors[shown], atol=1e-6 * 0.037)
    # A drift and the Box-Cox scale carry through.
    rng = np.random.default_rng(2)
    drift = integrate(arma_series(rng, 300, phi=[0.5], mu=0.3), d=1)
    robust = vk.fit(drift, 1, 0, "bip_mm", d=1, trend="c")
    classical = vk.fit(drift, 1, 0, "bip_mm", d=1, trend="c", robust=False)
    np.testing.assert_allclose(robust.forecast(20), classical.forecast(20), atol=0.05)
    positive = np.exp(airline(144, seed=4))
    logged = vk.fit(positive, 0, 1, "bip_mm", d=1, seasonal=(0, 1, 1, 12), boxcox=0)
    on_log = vk.fit(np.log(positive), 0, 1, "bip_mm", d=1, seasonal=(0, 1, 1, 12))
    np.testing.assert_allclose(logged.forecast(12), np.exp(on_log.forecast(12)), rtol=1e-9)
    np.testing.assert_allclose(np.asarray(logged.cleaned), np.exp(np.asarray(on_log.cleaned)),
                               rtol=1e-9)


# ------------------------------------------------------------------ trend, boxcox, warnings

def test_drift_and_its_forecasts():
    rng = np.random.default_rng(2)
    y = integrate(arma_series(rng, 300, phi=[0.5], mu=0.3), d=1)
    res = vk.fit(y, 1, 0, "mle", d=1, trend="c")
    assert res.param_names == ["phi_1", "drift"]
    assert res.params[1] == pytest.approx(0.3, abs=0.15)
    slope = vk.fit(y, 1, 0, "mle", d=1, trend="t")
    assert slope.param_names == ["phi_1", "trend"]
    np.testing.assert_allclose(slope.params, res.params, rtol=1e-12)
    far = res.forecast(200)
    assert (far[-1] - far[-2]) == pytest.approx(res.params[1], rel=1e-6)


def test_include_mean_is_the_trend_of_r():
    y = arma_series(np.random.default_rng(6), 200, phi=[0.5], mu=0.4)
    without = vk.fit(y, 1, 0, "mm", include_mean=False)
    np.testing.assert_array_equal(without.params, vk.fit(y, 1, 0, "mm", trend="n").params)
    assert without.param_names == ["phi_1"] and without.raw.params.mu == 0.0
    np.testing.assert_array_equal(vk.fit(y, 1, 0, "mm", include_mean=True).params,
                                  vk.fit(y, 1, 0, "mm").params)
    with pytest.raises(ValueError, match="include_mean and trend"):
        vk.fit(y, 1, 0, include_mean=False, trend="n")
    with pytest.raises(TypeError, match="include_mean"):
        vk.fit(y, 1, 0, include_mean="no")  # type: ignore[arg-type]


def test_default_trend_follows_differencing(airline_series):
    assert vk.fit(airline_series, 1, 0, "ols", d=1).param_names == ["phi_1"]
    y = arma_series(np.random.default_rng(6), 200, phi=[0.5])
    res = vk.fit(y, 1, 0, "ols", trend="n")
    assert res.param_names == ["phi_1"] and res.raw.params.mu == 0.0


def test_boxcox_log_fits_the_log_and_back_transforms():
    y = np.exp(airline(144, seed=4))
    res = vk.fit(y, 0, 1, "mle", d=1, seasonal=(0, 1, 1, 12), boxcox=0)
    on_log = vk.fit(np.log(y), 0, 1, "mle", d=1, seasonal=(0, 1, 1, 12))
    np.testing.assert_array_equal(res.params, on_log.params)
    np.testing.assert_allclose(res.forecast(24), np.exp(on_log.forecast(24)), rtol=1e-12)
    np.testing.assert_allclose(res.forecast_interval(24), np.exp(on_log.forecast_interval(24)),
                               rtol=1e-12)
    np.testing.assert_allclose(res.fittedvalues[14:], np.exp(on_log.fittedvalues[14:]),
                               rtol=1e-12)
    lam = vk.fit(y, 0, 1, "ols", d=1, seasonal=(0, 1, 1, 12), boxcox=0.5)
    assert np.all(np.diff(lam.forecast_interval(12), axis=1) > 0)
    assert "Box-Cox lambda = 0.5" in str(lam.summary())


def test_warning_at_the_edge_of_stationarity():
    rng = np.random.default_rng(8)
    walk = 50 + np.cumsum(0.5 + rng.normal(size=300))  # a random walk with drift: it trends
    with warnings.catch_warnings():
        # The standard errors of a fit that close to the boundary are NaN, and say so.
        warnings.filterwarnings("ignore", "The standard errors are NaN", RuntimeWarning)
        with pytest.warns(NearUnitRootWarning, match="d=1"):
            vk.fit(walk, 1, 0, "mle")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vk.fit(walk, 1, 0, "mle", d=1)


def _seasonal_walk(rng, n, s):
    y = rng.normal(size=n)
    for t in range(s, n):
        y[t] += y[t - s]
    return y


def _seasonal_ar(rng, n, phi, big_phi, s):
    y = np.zeros(n + 200)
    e = rng.normal(size=n + 200)
    for t in range(s + 1, n + 200):
        y[t] = phi * y[t - 1] + big_phi * (y[t - s] - phi * y[t - s - 1]) + e[t]
    return y[200:]


@pytest.mark.parametrize("method", ["mle", "bip_mm"])
def test_the_edge_of_stationarity_of_a_seasonal_ar_part_is_that_of_phi_in_b_to_the_s(method):
    # The inverse roots of 1 - Phi B^s in B have modulus |Phi|^(1/s): near 1 at a long period
    # for any Phi. The edge is that of Phi itself, as a polynomial in B^s.
    rng = np.random.default_rng(37)
    cases = [  # (series, p, seasonal order, the warning's words or None)
        (_seasonal_ar(rng, 500, 0.0, 0.4, 100), 0, (1, 0, 0, 100), None),  # 0.4^0.01 = 0.991
        (_seasonal_ar(rng, 500, 0.0, 0.4, 100), 0, (1, 0, 1, 100), None),
        (_seasonal_ar(rng, 400, 0.5, 0.6, 12), 1, (1, 0, 0, 12), None),
        (_seasonal_walk(rng, 1000, 4), 0, (1, 0, 0, 4), "seasonal AR part .* D=1"),
        (50 + np.cumsum(0.5 + rng.normal(size=300)), 1, (1, 0, 0, 4), "The fitted AR part"),
    ]
    for y, p, seasonal, words in cases:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            vk.fit(y, p, 0, method, seasonal=seasonal)
        near = [str(w.message) for w in caught if issubclass(w.category, NearUnitRootWarning)]
        if words is None:
            assert near == [], (seasonal, near)
        else:
            assert len(near) == 1 and re.search(words, near[0]), (seasonal, near)


def test_plain_model_is_the_arma_fit():
    rng = np.random.default_rng(4)
    y = arma_series(rng, 200, phi=[0.6], theta=[0.2], mu=3.0)
    res = vk.fit(y, 1, 1, "mm")
    raw = _vornake.mm(_vornake.arma_model(y, 1, 1))
    np.testing.assert_array_equal(res.params, [*raw.params.phi, *raw.params.theta,
                                               raw.params.mu])
    assert res.order == (1, 0, 1) and res.seasonal_order == (0, 0, 0, 0)


def test_summary_names_the_seasonal_terms(airline_series):
    res = vk.fit(airline_series, 0, 1, "bip_mm", d=1, seasonal=(0, 1, 1, 12))
    text = str(res.summary())
    assert "ARIMA(0, 1, 1)(0, 1, 1)_12" in text
    assert "Theta_1" in text and "theta_1" in text
    assert "ARIMA(0, 1, 1)(0, 1, 1)_12" in repr(res)


# ------------------------------------------------------------------ bad input

BAD = {
    "negative d": (dict(d=-1), "d must be"),
    "negative P": (dict(seasonal=(-1, 0, 0, 12)), "seasonal P"),
    "s missing": (dict(seasonal=(1, 1, 1)), "seasonal must be"),
    "s = 1": (dict(seasonal=(1, 0, 0, 1)), "seasonal period s"),
    "s = 0 with orders": (dict(seasonal=(0, 1, 0, 0)), "seasonal period s"),
    "unknown trend": (dict(trend="quadratic"), "trend must be"),
    "time trend without differencing": (dict(trend="t"), "trend 't'"),
    "ct without differencing": (dict(trend="ct"), "trend 'ct'"),
    "too few values": (dict(d=1, seasonal=(0, 1, 1, 40)), "too short"),
    # (1 - B)^27 leaves fewer than 8 of the data's digits in the differenced values.
    "differences beyond precision": (dict(d=27), r"d \+ D = 27 differences .* at most 26"),
    "seasonal ones too": (dict(d=20, seasonal=(0, 7, 0, 2)), r"seasonal D = 7"),
    "boxcox of non-positive data": (dict(boxcox=0.0), "boxcox needs positive data"),
    "boxcox not a number": (dict(boxcox=math.nan), "boxcox must be"),
}


@pytest.mark.parametrize("name", BAD)
def test_bad_input_names_the_argument(name):
    kwargs, message = BAD[name]
    rng = np.random.default_rng(1)
    y = arma_series(rng, 60, phi=[0.5])
    with pytest.raises(ValueError, match=message):
        vk.fit(y, 1, 0, "ols", **kwargs)


# ------------------------------------------------------------------ command line

def test_command_line_fits_a_seasonal_model(tmp_path, capsys):
    import json

    from vornake.cli import main

    y = np.exp(airline(144, seed=3))
    path = tmp_path / "air.txt"
    np.savetxt(path, y)
    args = ["fit", str(path), "-p", "0", "-q", "1", "--d", "1", "--seasonal", "0,1,1,12",
            "--boxcox", "0", "--method", "mle"]
    assert main(args + ["--json"]) == 0
    out = json.loads(capsys.readouterr().out)
    res = vk.fit(y, 0, 1, "mle", d=1, seasonal=(0, 1, 1, 12), boxcox=0)
    assert out["order"] == [0, 1, 1] and out["seasonal_order"] == [0, 1, 1, 12]
    assert out["trend"] == "n" and out["boxcox"] == 0.0
    assert out["params"] == pytest.approx(dict(zip(res.param_names, res.params.tolist())))
    assert main(args) == 0
    assert "ARIMA(0, 1, 1)(0, 1, 1)_12" in capsys.readouterr().out
    with pytest.raises(SystemExit) as exit_status:
        main(["fit", str(path), "-p", "0", "-q", "1", "--seasonal", "0,1,1"])
    assert exit_status.value.code == 2
    assert "expected P,D,Q,s" in capsys.readouterr().err


# ---------------------------------------------------------------- the verdict at the boundary


def largest_root_modulus(coefficients, sign):
    """The largest inverse-root modulus of 1 + sign (c_1 z + ...), by NumPy's roots: the
    independent measure of how near a polynomial of the fit is to the unit circle."""
    c = np.asarray(coefficients, dtype=float)
    if c.size == 0:
        return 0.0
    return float(np.max(np.abs(np.roots(np.concatenate([[1.0], sign * c])))))


def converged_cell(text):
    """What the summary says in its "Converged:" cell."""
    return re.search(r"Converged:\s+(.*?)\s*$", text, re.MULTILINE).group(1)


def white_noise(n=300, seed=3):
    return np.random.default_rng(seed).standard_normal(n) + 10.0


def fit_recorded(*args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = vk.fit(*args, **kwargs)
    runtime = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    return res, runtime


# (series, p, q, method, keywords, the part at its boundary or None for a regular fit)
VERDICT_CASES = {
    "white noise, d = 1": (white_noise(), 0, 1, "mle", dict(d=1, trend="n"), "the MA part"),
    "MA(1) series, d = 1": (10 + vk.simulate(theta=[0.5], n=300, seed=8), 0, 1, "mle",
                            dict(d=1, trend="n"), "the MA part"),
    "white noise, d = 1, drift": (white_noise(seed=4), 0, 1, "mle", dict(d=1, trend="c"),
                                  "the MA part"),
    "white noise, D = 1": (white_noise(seed=6), 0, 0, "mle",
                           dict(seasonal=(0, 1, 1, 4), trend="n"), "the seasonal MA part"),
    "white noise, d = 1, log": (np.exp(0.1 * white_noise(seed=6)), 0, 1, "mle",
                                dict(d=1, trend="n", boxcox=0), "the MA part"),
    "white noise, d = 1, a regressor": (
        white_noise(seed=7) + 2.0 * np.arange(300) % 3, 0, 1, "mle",
        dict(d=1, trend="n", exog=np.arange(300) % 3), "the MA part"),
    "explosive AR held fixed": (white_noise(seed=9), 1, 0, "mle",
                                dict(fixed={"phi_1": 1.05}), "the AR part"),
    "integrated AR(1), d = 1": (integrate(vk.simulate(phi=[0.5], n=300, seed=10), d=1), 1, 0,
                                "mle", dict(d=1), None),
    "airline-like, bip_mm": (integrate(vk.simulate(theta=[0.4], n=240, seed=11), d=1), 0, 1,
                             "bip_mm", dict(d=1, seasonal=(0, 0, 1, 12)), None),
}


@pytest.mark.parametrize("case", list(VERDICT_CASES), ids=list(VERDICT_CASES))
def test_a_fit_at_the_boundary_has_nan_standard_errors_a_warning_and_a_flag(case):
    y, p, q, method, keywords, part = VERDICT_CASES[case]
    res, runtime = fit_recorded(y, p, q, method, **keywords)
    params = res.arima.params
    moduli = {"the AR part": largest_root_modulus(params.phi, -1.0),
              "the seasonal AR part": largest_root_modulus(params.seasonal_phi, -1.0),
              "the MA part": largest_root_modulus(params.theta, 1.0),
              "the seasonal MA part": largest_root_modulus(params.seasonal_theta, 1.0)}
    at_edge = [name for name, modulus in moduli.items() if modulus >= 0.99]
    converged = "yes" if res.arima.result.convergence else "no"
    text = res.summary().as_text()
    if part is None:
        assert at_edge == [] and not res.boundary and res.warning is None and runtime == []
        estimated = [k for k, name in enumerate(res.param_names) if name not in res.fixed]
        assert np.all(np.isfinite(res.bse[estimated]) & (res.bse[estimated] > 0))
        assert converged_cell(text) == converged
        return
    assert at_edge == [part], moduli
    assert res.boundary and not res._stats.regular
    assert np.isnan(res.bse).all() and np.isnan(res.conf_int()).all()
    boundary = "invertibility" if "MA" in part else "stationarity"
    expected = f"The standard errors are NaN: {part} is at or next to the {boundary} boundary"
    assert res.warning.startswith(expected) and runtime == [res.warning]
    said = float(re.search(r"largest root modulus ([0-9.e+-]+)\)", res.warning).group(1))
    assert said == pytest.approx(moduli[part], abs=1e-5)
    assert converged_cell(text) == f"{converged} (boundary)"
    assert "Standard errors are NaN" in text


def test_the_boundary_guard_of_an_arma_fit_is_that_of_the_arima_layer():
    """The plain ARMA path and the ARIMA layer (the same model with a fixed mean) flag the
    same over-differenced series alike."""
    w = np.diff(white_noise(seed=12))
    plain, plain_warnings = fit_recorded(w, 0, 1, "mle")
    layered, layered_warnings = fit_recorded(w, 0, 1, "mle", trend="n")
    for res, runtime in ((plain, plain_warnings), (layered, layered_warnings)):
        assert largest_root_modulus(res.raw.params.theta, 1.0) >= 0.99
        assert res.boundary and np.isnan(res.bse).all()
        assert runtime == [res.warning]
        assert "the MA part is at or next to the invertibility boundary" in res.warning
    regular = vk.fit(vk.simulate(theta=[0.4], n=300, seed=2), 0, 1, "mle")
    assert not regular.boundary and regular.warning is None
