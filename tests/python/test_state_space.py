"""The exact filter behind the classical forecasts and the likelihood of series with gaps,
against statsmodels' SARIMAX (the same state-space model, the same exact filter), and the
robust filter of integrated models that takes hold of the level."""
import warnings

import numpy as np
import pytest
from statsmodels.tsa.statespace.initialization import Initialization
from statsmodels.tsa.statespace.sarimax import SARIMAX

import vornake as vk

from reference import arma_series


def airline(rng, n, theta=-0.4, big_theta=-0.6, sd=0.05, level=5.0):
    e = rng.normal(scale=sd, size=n + 13)
    w = e[13:] + theta * e[12:-1] + big_theta * e[1:-12] + theta * big_theta * e[:-13]
    y = np.cumsum(w)
    for t in range(12, n):
        y[t] += y[t - 12]
    return y + level


def integrate(w, level=100.0):
    return level + np.cumsum(w)


GAPS = [5, 17, 30, 31, 32, 60, 77, 90, 100, 101, 120, 130, 139, 143]


def sarimax_of(res, kwargs, y, exog=None):
    """SARIMAX of the model that ``kwargs`` give ``vk.fit`` and its parameter vector at the
    results' estimates."""
    p, q, d = kwargs["p"], kwargs["q"], kwargs.get("d", 0)
    big_p, big_d, big_q, s = kwargs.get("seasonal", (0, 0, 0, 0))
    values = dict(zip(res.param_names, res.params))
    phi = [values[f"phi_{i}"] for i in range(1, p + 1)]
    big_phi = [values[f"Phi_{i}"] for i in range(1, big_p + 1)]
    trend = kwargs.get("trend", "c" if d + big_d == 0 else "n")
    start: list[float] = []
    if trend == "c":
        # SARIMAX's constant enters the state equation of the differenced series: mu times
        # the AR polynomials at 1.
        mu = values["mu"] if "mu" in values else values["drift"]
        start = [mu * (1 - sum(phi)) * (1 - sum(big_phi))]
    model = SARIMAX(y, exog=exog, order=(p, d, q), trend=trend,
                    seasonal_order=(big_p, big_d, big_q, s))
    beta = [] if exog is None else [values["x1"]]
    vector = start + beta + phi + [values[f"theta_{i}"] for i in range(1, q + 1)] \
        + big_phi + [values[f"Theta_{i}"] for i in range(1, big_q + 1)] + [res.sigma2]
    return model, np.array(vector)


def exact_llf(model, vector):
    """The log-likelihood of the observed values less those that fix the diffuse start (the
    convention of R's arima), from SARIMAX's exact diffuse filter."""
    init = Initialization(model.k_states)
    k = model._k_states_diff
    if k:
        init.set((0, k), "diffuse")
    init.set((k, model.k_states), "stationary")
    model.ssm.initialization = init
    model.loglikelihood_burn = 0
    res = model.filter(vector)
    if not k:
        return res.llf
    diffuse = np.zeros(model.nobs, dtype=bool)
    diffuse[:res.nobs_diffuse] = res.forecasts_error_diffuse_cov[0, 0, :res.nobs_diffuse] > 1e-8
    return float(np.nansum(res.llf_obs[~diffuse]))


def fixture_series():
    rng = np.random.default_rng(3)
    y = airline(rng, 144)
    x = rng.normal(size=144)
    short = arma_series(np.random.default_rng(4), 40, phi=[0.6], theta=[0.5], mu=3.0)
    drift = integrate(arma_series(np.random.default_rng(5), 150, phi=[0.5], mu=0.3))
    return y, x, short, drift


Y, X, SHORT, DRIFT = fixture_series()


def regression_series():
    rng = np.random.default_rng(6)
    z = arma_series(rng, 200, phi=[0.6], theta=[0.3], mu=0.0)
    x = 0.1 * rng.normal(size=200).cumsum() + rng.normal(size=200)
    return 5.0 + 2.0 * x + z, x


YX, XX = regression_series()

CASES = {
    "ARMA(1, 1), 40 values": (SHORT, None, dict(p=1, q=1)),
    "ARIMA(1, 1, 0) with drift": (DRIFT, None, dict(p=1, q=0, d=1, trend="c")),
    "airline": (Y, None, dict(p=0, q=1, d=1, seasonal=(0, 1, 1, 12), trend="n")),
    "airline + regressor": (Y + 0.3 * X, X,
                            dict(p=0, q=1, d=1, seasonal=(0, 1, 1, 12), trend="n")),
    "(1, 0, 0)(1, 0, 0)_12 with mean": (Y, None, dict(p=1, q=0, seasonal=(1, 0, 0, 12))),
}


def fit(y, exog, kwargs, method):
    kwargs = dict(kwargs)
    p, q = kwargs.pop("p"), kwargs.pop("q")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return vk.fit(y, p, q, method, exog=exog, **kwargs)


@pytest.mark.parametrize("gaps", [False, True], ids=["complete", "gaps"])
@pytest.mark.parametrize("method", ["ols", "mle"])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_classical_forecasts_are_the_exact_filters(case, method, gaps):
    """The forecasts and intervals of ols and mle fits are the exact conditional means and
    error variances given the observed values, which SARIMAX computes at the same
    parameters."""
    y, exog, kwargs = case
    y = y.copy()
    if gaps:
        y[[g for g in GAPS if g < len(y) - 2]] = np.nan
    res = fit(y, exog, kwargs, method)
    model, vector = sarimax_of(res, kwargs, y, exog)
    steps = 6
    future = None if exog is None else np.linspace(-1, 1, steps)
    peer = model.filter(vector).get_forecast(steps, exog=future)
    sd = np.sqrt(res.sigma2)
    more = {} if exog is None else {"exog": future}
    np.testing.assert_allclose(res.forecast(steps, **more), peer.predicted_mean,
                               atol=1e-6 * sd, rtol=0)
    np.testing.assert_allclose(np.asarray(res.forecast_interval(steps, **more)),
                               peer.conf_int(alpha=0.05), atol=1e-5 * sd, rtol=0)


GAP_CASES = {
    "airline": (Y, None, dict(p=0, q=1, d=1, seasonal=(0, 1, 1, 12), trend="n"), {}),
    "airline + regressor": (Y + 0.3 * X, X,
                            dict(p=0, q=1, d=1, seasonal=(0, 1, 1, 12), trend="n"), {}),
    "ARIMA(1, 1, 0) with drift": (DRIFT, None, dict(p=1, q=0, d=1, trend="c"), {}),
    "(1, 0, 0)(1, 0, 0)_12 with mean": (Y, None, dict(p=1, q=0, seasonal=(1, 0, 0, 12)), {}),
    "ARMA(1, 1), no mean": (SHORT - 3.0, None, dict(p=1, q=1, trend="n"), {}),
    "ARIMA(1, 1, 1), phi fixed": (DRIFT, None, dict(p=1, q=1, d=1, trend="n",
                                                    fixed={"phi_1": 0.4}), {"ar.L1": 0.4}),
    "ARMA(1, 1) + regressor": (YX, XX, dict(p=1, q=1), {}),
}


@pytest.mark.parametrize("case", GAP_CASES.values(), ids=GAP_CASES.keys())
def test_mle_with_gaps_maximises_the_exact_likelihood_of_the_observed_values(case):
    """With gaps in any model class, mle maximises the exact likelihood of the observed
    levels: SARIMAX's maximum is ours (to the optimisers' precision), and our llf is
    SARIMAX's exact diffuse log-likelihood at our estimates, without the observations that
    fix the diffuse start."""
    y, exog, kwargs, held = case
    y = y.copy()
    y[[g for g in GAPS if g < len(y)]] = np.nan
    res = fit(y, exog, kwargs, "mle")
    assert res.missing == len([g for g in GAPS if g < len(y)])
    if kwargs.get("d", 0) or kwargs.get("seasonal", (0, 0))[1]:
        assert "exact likelihood of the observed levels" in " ".join(str(res.summary()).split())
    model, vector = sarimax_of(res, kwargs, y, exog)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if held:
            with model.fix_params(held):
                peer = model.fit(disp=0)
        else:
            peer = model.fit(disp=0)
    free = [name for name in model.param_names if name not in held and name != "sigma2"]
    ours = dict(zip(model.param_names, vector))
    theirs = dict(zip(model.param_names, peer.params))
    for name in free:
        assert abs(ours[name] - theirs[name]) < 5e-3 * max(1.0, abs(theirs[name])), name
    model2, vector2 = sarimax_of(res, kwargs, y, exog)
    assert res.llf == pytest.approx(exact_llf(model2, vector2), abs=1e-6)
    # No better point for the peer: its estimates have no higher likelihood than ours.
    model3, _ = sarimax_of(res, kwargs, y, exog)
    at_peer = np.array([theirs[name] for name in model3.param_names])
    assert exact_llf(model3, at_peer) <= res.llf + 1e-6


ROBUST = ["s", "mm", "ftau", "bip_mm"]


@pytest.mark.parametrize("method", ROBUST)
def test_robust_fits_of_integrated_models_keep_the_level(method):
    """The robust filter of an integrated fit starts diffuse in the past levels: its forecast
    is near the last values, whatever the level of the series and the AR coefficient."""
    rng = np.random.default_rng(7)
    for _ in range(12):
        w = arma_series(rng, 100, phi=[0.5], mu=0.0)
        y = integrate(w, level=rng.uniform(50, 500))
        res = fit(y, None, dict(p=1, q=0, d=1, trend="c"), method)
        sd = np.sqrt(res.sigma2)
        assert np.isfinite(res.forecast(3)).all()
        assert abs(res.forecast(1)[0] - y[-1]) < 6 * sd
        assert np.all(np.isfinite(np.asarray(res.forecast_interval(3))))
        assert np.all(np.asarray(res.fittedvalues)[5:] > y.min() - 10 * sd)


# Every estimator with every model class that has gaps. On integrated models the recursions
# of ols, s, mm and bip_mm run on the levels, so that a gap is one missing value; ftau runs
# on the differenced series, where a gap of the airline model's levels is four.
WITH_GAPS = [(name, method) for name in ("airline + regressor", "ARIMA(1, 1, 0) with drift",
                                         "(1, 0, 0)(1, 0, 0)_12 with mean",
                                         "ARMA(1, 1) + regressor")
             for method in ROBUST + ["ols"]
             if not (method == "ftau" and GAP_CASES[name][2].get("d", 0) > 0)]


@pytest.mark.parametrize("name, method", WITH_GAPS, ids=[f"{n}-{m}" for n, m in WITH_GAPS])
def test_every_estimator_fits_every_model_class_with_gaps(name, method):
    """Gaps and the other estimators: on clean data every estimator lands near mle (S, the
    least efficient, a little further), the gaps are filled, and the forecasts are finite."""
    y, exog, kwargs, _ = GAP_CASES[name]
    y = y.copy()
    y[[g for g in GAPS if g < len(y)]] = np.nan
    ours = fit(y, exog, kwargs, method)
    reference = fit(y, exog, kwargs, "mle")
    free = [i for i, name in enumerate(ours.param_names) if name not in ("mu", "drift")]
    assert np.max(np.abs(ours.params[free] - reference.params[free])) < \
        (0.35 if method == "s" else 0.25)
    assert np.isfinite(ours.bse).all() and not ours.boundary, ours.warning
    filled = np.asarray(ours.filled)
    assert np.isfinite(filled).all() and np.array_equal(filled[~np.isnan(y)], y[~np.isnan(y)])
    more = {} if exog is None else {"exog": np.zeros(3)}
    assert np.isfinite(ours.forecast(3, **more)).all()


def test_boxcox_with_gaps():
    y = np.exp(Y)
    y[GAPS] = np.nan
    res = fit(y, None, dict(p=0, q=1, d=1, seasonal=(0, 1, 1, 12), trend="n", boxcox=0.0), "mle")
    logged = fit(np.log(y), None, dict(p=0, q=1, d=1, seasonal=(0, 1, 1, 12), trend="n"), "mle")
    np.testing.assert_allclose(res.params, logged.params, rtol=1e-8)
    np.testing.assert_allclose(res.forecast(3), np.exp(logged.forecast(3)), rtol=1e-8)
    with pytest.raises(ValueError, match="boxcox needs positive data"):
        bad = y.copy()
        bad[3] = -1.0
        fit(bad, None, dict(p=0, q=1, d=1, boxcox=0.0), "mle")


def test_regression_coefficients_with_gaps_stay_with_mle():
    """Regression with ARMA errors and 10% gaps: every estimator's beta stays near mle's on
    clean data (a filter that met the regression errors' gaps as values would let beta
    drift). S, the least efficient, strays further on complete data too."""
    rng = np.random.default_rng(3)
    for _ in range(15):
        n = 200
        z = arma_series(rng, n, phi=[0.6], theta=[0.3], mu=0.0)
        x = 0.1 * rng.normal(size=n).cumsum() + rng.normal(size=n)
        y = 5.0 + 2.0 * x + z
        y[rng.choice(n, n // 10, replace=False)] = np.nan
        beta = fit(y, x, dict(p=1, q=1), "mle").beta[0]
        for method in ["ols"] + ROBUST:
            bound = 0.3 if method == "s" else 0.15
            assert abs(fit(y, x, dict(p=1, q=1), method).beta[0] - beta) < bound, method


def test_observed_information_with_gaps_is_the_hessian_of_the_exact_likelihood():
    """The standard errors of an mle fit with gaps come from the Hessian of the same exact
    likelihood of the observed levels: against central second differences of SARIMAX's
    exact diffuse log-likelihood (sigma2 included, then the coefficient block)."""
    y = (Y + 0.3 * X).copy()
    y[GAPS] = np.nan
    kwargs = dict(p=0, q=1, d=1, seasonal=(0, 1, 1, 12), trend="n")
    res = fit(y, X, kwargs, "mle")
    model, vector = sarimax_of(res, kwargs, y, X)
    steps = 1e-4 * np.maximum(np.abs(vector), 1e-2)
    k = len(vector)
    hessian = np.empty((k, k))

    def at(i, si, j, sj):
        x = vector.copy()
        x[i] += si * steps[i]
        x[j] += sj * steps[j]
        return exact_llf(model, x)

    for i in range(k):
        for j in range(i, k):
            hessian[i, j] = hessian[j, i] = (at(i, 1, j, 1) - at(i, 1, j, -1) - at(i, -1, j, 1)
                                             + at(i, -1, j, -1)) / (4 * steps[i] * steps[j])
    theirs = np.sqrt(np.diag(np.linalg.inv(-hessian)))[:k - 1]  # beta, theta, Theta
    ours = np.asarray(res.bse)[[2, 0, 1]]
    np.testing.assert_allclose(ours, theirs, rtol=1e-3)
