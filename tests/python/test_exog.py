"""Regression with ARIMA errors (vornake.fit(exog=...)): the joint Gaussian likelihood, the
estimates and the forecasts with future regressors against statsmodels' SARIMAX, the final
costs against the NumPy twins on y - X beta, a robust fit with a known step in a series with
spikes, the names and tables, pickling, and the errors for bad regressors."""

import copy
import math
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

import vornake as vk
from reference import arma_series, mle_objective, objective_of

SARIMAX = pytest.importorskip("statsmodels.tsa.statespace.sarimax").SARIMAX


def regression_series(seed, n=240, phi=(0.6,), theta=(), beta=(1.5, -0.8), mu=2.0, d=0,
                      drift=0.0):
    """y = mu + X beta + u (d = 0) or y = cumsum(w) + X beta with w ARMA with mean drift
    (d = 1), X = (a step at n/2, a smooth covariate)."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    X = np.column_stack([(t >= n // 2).astype(float),
                         np.sin(2 * np.pi * t / 17.0) + 0.3 * rng.normal(size=n)])[:, :len(beta)]
    u = arma_series(rng, n, phi=list(phi), theta=list(theta), mu=drift if d else 0.0)
    if d:
        u = 10.0 + np.cumsum(u)
    else:
        u = u + mu
    return u + X @ np.asarray(beta), X


def ours_to_statsmodels(res, p, big_p, q, big_q, k):
    """(beta..., mu or drift, ar..., ma...) for statsmodels from our (phi, Phi, theta, Theta,
    trend, beta): the mean or drift is the coefficient of the last exog column."""
    phi = res.params[:p + big_p]
    theta = res.params[p + big_p:p + big_p + q + big_q]
    trend = res.params[p + big_p + q + big_q:len(res.params) - k]
    beta = res.params[len(res.params) - k:]
    return np.concatenate([beta, trend, phi, theta])


CASES = {
    # (p, d, q, seasonal, trend, data)
    "arma11-mean": (1, 0, 1, None, "c", dict(seed=1, theta=(0.3,))),
    "ar1-no-mean": (1, 0, 0, None, "n", dict(seed=2, mu=0.0)),
    "ima-drift": (0, 1, 1, None, "c", dict(seed=3, phi=(), theta=(-0.4,), d=1, drift=0.1)),
    "seasonal": (1, 0, 0, (1, 0, 0, 4), "c", dict(seed=4, n=200)),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_joint_likelihood_and_mle_agree_with_statsmodels(case):
    """statsmodels' SARIMAX with the regressors as exog (and simple differencing, which
    differences them with the series) has the same exact likelihood of the differenced series;
    the mean or drift is the coefficient of a column of ones (a time index when d = 1)."""
    p, d, q, seasonal, trend, data = case
    y, X = regression_series(**data)
    res = vk.fit(y, p, q, "mle", d=d, seasonal=seasonal, trend=trend, exog=X)
    big_p, _, big_q, s = seasonal or (0, 0, 0, 0)
    k = X.shape[1]
    assert res.param_names[-k:] == ["x1", "x2"][:k] and res.exog_names == ["x1", "x2"][:k]
    np.testing.assert_array_equal(res.beta, res.params[-k:])
    columns = [X]
    if trend == "c":
        columns.append(np.arange(len(y), dtype=float)[:, None] if d else np.ones((len(y), 1)))
    model = SARIMAX(y, exog=np.hstack(columns), order=(p, d, q),
                    seasonal_order=(big_p, 0, big_q, s), simple_differencing=True,
                    concentrate_scale=True)
    ours = ours_to_statsmodels(res, p, big_p, q, big_q, k)
    assert model.loglike(ours) == pytest.approx(res.llf, abs=1e-6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = model.fit(disp=False, method="lbfgs", maxiter=1000, cov_type="oim")
    assert res.llf >= theirs.llf - 1e-6
    assert res.llf == pytest.approx(theirs.llf, abs=0.01)
    np.testing.assert_allclose(ours, theirs.params, atol=3e-3)
    # llf, AIC and BIC count the coefficients of the regressors.
    free = len(res.params) + 1
    assert res.aic == pytest.approx(-2 * res.llf + 2 * free)
    assert res.nobs == len(y) - d
    # Standard errors of beta that account for the autocorrelated errors: statsmodels'
    # (observed information) ones within 15%.
    their_bse = theirs.bse[:k]
    np.testing.assert_allclose(res.bse[-k:], their_bse, rtol=0.15)


@pytest.mark.parametrize("d", [0, 1])
def test_forecasts_with_future_regressors_agree_with_statsmodels(d):
    """For an AR error the forecasts and their variances from the end of a fully observed
    series do not depend on how the filter started: both are exact."""
    y, X = regression_series(7, n=200, phi=(0.5, -0.2), d=d, drift=0.0)
    rng = np.random.default_rng(8)
    future = np.column_stack([np.ones(12), rng.normal(size=12)])
    trend = "c" if d == 0 else "n"
    res = vk.fit(y, 2, 0, "mle", d=d, trend=trend, exog=X)
    exog = np.hstack([X, np.ones((len(y), 1))]) if d == 0 else X
    future_exog = np.hstack([future, np.ones((12, 1))]) if d == 0 else future
    beta = res.params[-2:]
    params = np.concatenate([beta, res.params[2:3] if d == 0 else [], res.params[:2],
                             [res.sigma2]])
    model = SARIMAX(y, exog=exog, order=(2, d, 0))
    theirs = model.filter(params).get_forecast(12, exog=future_exog)
    np.testing.assert_allclose(res.forecast(12, exog=future), theirs.predicted_mean, rtol=1e-7)
    np.testing.assert_allclose(res.forecast_interval(12, exog=future),
                               theirs.conf_int(alpha=0.05), rtol=1e-6)
    frame = res.forecast_frame(12, exog=future)
    np.testing.assert_allclose(frame["mean"], theirs.predicted_mean, rtol=1e-7)
    # The forecasts move with the future regressors by exactly beta.
    shifted = future.copy()
    shifted[:, 1] += 1.0
    np.testing.assert_allclose(res.forecast(12, exog=shifted) - res.forecast(12, exog=future),
                               beta[1], atol=1e-9)


# ------------------------------------------------------------------ every estimator

@pytest.mark.parametrize("method", vk.ESTIMATORS)
def test_final_cost_is_the_objective_on_y_minus_x_beta(method):
    y, X = regression_series(21, n=200, phi=(0.5,), theta=(0.3,))
    y[[30, 150]] += [6.0, -5.0]
    res = vk.fit(y, 1, 1, method, exog=X)
    raw = res.arima
    errors = np.asarray(raw.expanded.model.y)
    np.testing.assert_allclose(errors, y - X @ res.beta, rtol=0, atol=1e-9)
    full = raw.expanded.params
    name = raw.result.method.name
    objective = objective_of(name, res.fit_scale)
    cost = objective(errors, full.phi, full.theta, full.mu)
    assert raw.result.final_cost == pytest.approx(cost, rel=1e-6)
    # beta is estimated jointly: moving either coefficient does not lower the objective.
    for j in range(2):
        for sign in (-1.0, 1.0):
            beta = res.beta.copy()
            beta[j] += sign * 1e-3
            moved = objective(y - X @ beta, full.phi, full.theta, full.mu)
            assert moved >= cost - 1e-5 * abs(cost), (j, sign)
    # The residuals are those of the error process: with the regressors taken out, the fitted
    # values are the data less the residuals (where there are residuals).
    fitted, resid = np.asarray(res.fittedvalues), np.asarray(res.resid)
    seen = np.isfinite(resid)
    np.testing.assert_allclose(fitted[seen] + resid[seen], y[seen], atol=1e-8)


def test_differenced_regressors_give_the_differenced_error_series():
    y, X = regression_series(31, n=150, phi=(), theta=(-0.4,), d=1, drift=0.2)
    res = vk.fit(y, 0, 1, "mle", d=1, trend="c", exog=X)
    w = np.asarray(res.arima.expanded.model.y)
    np.testing.assert_allclose(w, np.diff(y) - np.diff(X, axis=0) @ res.beta, atol=1e-9)
    assert res.param_names == ["theta_1", "drift", "x1", "x2"]
    cost = mle_objective(w, [], res.params[:1], res.params[1])
    assert res.arima.result.final_cost == pytest.approx(cost, rel=1e-6)


# ------------------------------------------------------------------ robustness

@pytest.fixture(scope="module")
def spiked_step():
    """y = 2 + 1.5 step(120) + AR(1) 0.6, n = 240, with twelve spikes of +6 sd of the errors,
    most of them before the step: they pull a Gaussian fit of the step down."""
    rng = np.random.default_rng(2024)
    n = 240
    step = vk.step(n, 120)
    u = arma_series(rng, n, phi=[0.6])
    y = 2.0 + 1.5 * step + u
    clean = y.copy()
    sd = float(np.std(u))
    spikes = np.array([10, 25, 33, 47, 58, 71, 84, 96, 105, 113, 170, 210])
    y[spikes] += 6.0 * sd
    return y, clean, step, spikes


def test_a_robust_fit_finds_the_step_that_spikes_pull_mle_off(spiked_step):
    y, clean, step, spikes = spiked_step
    robust = vk.fit(y, 1, 0, "bip_mm", exog=step)
    classical = vk.fit(y, 1, 0, "mle", exog=step)
    # The answer without the spikes (the step of this draw is not 1.5 to within a standard
    # error, so it is the clean series' fit that the spiked fits are measured against).
    answer = vk.fit(clean, 1, 0, "mle", exog=step).beta[0]
    pulled = abs(classical.beta[0] - answer)
    assert pulled > 0.3
    assert abs(robust.beta[0] - answer) < 0.35 * pulled
    assert abs(robust.beta[0] - vk.fit(clean, 1, 0, "bip_mm", exog=step).beta[0]) < 0.15
    assert abs(robust.params[0] - 0.6) < 0.15
    # The outlier tests run on the errors: they find the spikes, not the step (which the
    # regression carries).
    table = robust.outliers()
    found = set(table.position[table.type == "AO"])
    assert len(found & set(spikes)) >= 8
    assert not any(abs(int(p) - 120) <= 1 for p in table.position[table.type == "LS"])
    # The cleaned series is the data without its spikes, on the scale of the data (the step
    # included); away from the spikes it is the data.
    cleaned = np.asarray(robust.cleaned)
    quiet = np.setdiff1d(np.arange(len(y)), np.concatenate([spikes - 1, spikes, spikes + 1]))
    assert np.median(np.abs(cleaned[quiet] - y[quiet])) < 1e-9
    hit = sorted(found & set(spikes))
    assert np.all(cleaned[hit] < y[hit])
    # Forecasts: x'beta plus the robust filter's forecast of the errors, which tends to their
    # mean, so far ahead they are mu + beta.
    far = robust.forecast(200, exog=np.ones(200))
    assert far[-1] == pytest.approx(robust.params[1] + robust.beta[0], abs=1e-6)
    assert abs(far[-1] - 3.5) < 0.4


# ------------------------------------------------------------------ names, tables, pandas

def test_named_regressors_name_the_coefficients_and_the_forecast_columns():
    y, X = regression_series(41, n=120)
    index = pd.date_range("2001-01-01", periods=120, freq="MS")
    series = pd.Series(y, index=index)
    exog = pd.DataFrame({"law": X[:, 0], "price": X[:, 1]}, index=index)
    res = vk.fit(series, 1, 0, "mle", exog=exog, fixed={"price": -0.8})
    assert res.param_names == ["phi_1", "mu", "law", "price"]
    assert res.fixed == {"price": -0.8} and res.params["price"] == -0.8
    assert math.isnan(res.bse["price"])
    text = str(res.summary())
    assert "Regression with ARIMA Errors" in text and "ARIMA(1, 0, 0)" in text
    rows = {line.split()[0]: line.split()[1:] for line in text.splitlines()
            if line.split() and line.split()[0] in res.param_names}
    assert rows["law"][0] == f"{res.params['law']:.4f}" and rows["price"][1:] == ["fixed"]
    assert max(len(line) for line in text.splitlines()) <= 78
    future = pd.DataFrame({"price": [0.1, 0.2, 0.3], "law": [1.0, 1.0, 1.0]})
    mean = res.forecast(3, exog=future)
    assert isinstance(mean, pd.Series) and mean.index[0] == pd.Timestamp("2011-01-01")
    np.testing.assert_allclose(mean, res.forecast(3, exog=future[["law", "price"]].to_numpy()))
    assert isinstance(res.resid, pd.Series) and res.resid.index.equals(index)
    with pytest.raises(ValueError, match="missing 'law'"):
        res.forecast(3, exog=future[["price"]].assign(rate=1.0))
    # A NumPy fit with the same values is the same fit.
    plain = vk.fit(y, 1, 0, "mle", exog=X, fixed={"x2": -0.8})
    np.testing.assert_allclose(plain.params, res.params)


def test_fits_with_regressors_pickle():
    y, X = regression_series(51, n=150)
    res = vk.fit(y, 1, 0, "bip_mm", exog=pd.DataFrame({"a": X[:, 0], "b": X[:, 1]}))
    future = np.ones((4, 2))
    for copied in (pickle.loads(pickle.dumps(res)), copy.deepcopy(res)):
        np.testing.assert_array_equal(copied.params, res.params)
        assert copied.exog_names == ["a", "b"]
        np.testing.assert_array_equal(copied.exog, X)
        np.testing.assert_array_equal(copied.forecast(4, exog=future),
                                      res.forecast(4, exog=future))


@pytest.mark.parametrize("future, match", [
    (None, r"needs the future exog: an array of shape \(5, 2\)"),
    (np.ones((4, 2)), r"4 rows where a forecast 5 steps ahead needs 5"),
    (np.ones((5, 3)), r"3 columns where the model has 2 regressors \(x1, x2\)"),
    (np.full((5, 2), np.nan), r"future exog column 'x1' holds nan at row 0"),
])
def test_forecasts_refuse_missing_or_misshapen_future_regressors(future, match):
    y, X = regression_series(61, n=100)
    res = vk.fit(y, 1, 0, "mle", exog=X)
    for call in (res.forecast, res.forecast_interval, res.forecast_frame):
        with pytest.raises(ValueError, match=match):
            call(5, exog=future)
    # and a model without regressors refuses them
    bare = vk.fit(y, 1, 0, "mle", d=1)
    with pytest.raises(ValueError, match="the model has no regressors"):
        bare.forecast(5, exog=np.ones((5, 2)))


N = 80
_RNG = np.random.default_rng(71)
_X = _RNG.normal(size=(N, 2))
_NAN = _X.copy()
_NAN[17, 1] = np.nan


@pytest.mark.parametrize("exog, kwargs, match", [
    (_X[:79], {}, "exog has 79 rows but y has 80 values"),
    (_NAN, {}, "exog column 'x2' holds nan at row 17"),
    (np.column_stack([_X, np.full(N, 3.0)]), {},
     r"exog column 'x3' is constant, which is collinear with the mean \(trend 'c'\)"),
    (np.column_stack([_X, np.ones(N)]), {"d": 1}, "exog column 'x3' becomes zero when differenced"),
    (np.column_stack([_X, np.arange(N)]), {"d": 1, "trend": "c"},
     r"'x3' is a constant once differenced \(a linear trend\), which is collinear with the drift"),
    (pd.DataFrame({"a": _X[:, 0], "b": _X[:, 1], "c": _X[:, 0] - 2 * _X[:, 1]}), {},
     "exog column 'c' is collinear with 'a', 'b'"),
    (pd.DataFrame({"a": _X[:, 0], "b": ["u"] * N}), {}, "exog column 'b' is not numeric"),
    (pd.DataFrame(_X, columns=["a", "a"]), {}, "two columns named 'a'"),
    (pd.DataFrame({"phi_1": _X[:, 0]}), {}, "has the name of a parameter of the ARIMA part"),
    (pd.DataFrame(_X, index=pd.RangeIndex(1, N + 1)), {"pandas_y": True},
     "exog is indexed differently from y"),
    ("x", {}, "exog must be an"),
    (np.ones((N, 2, 2)), {}, r"exog must be 2-D of shape \(n, k\)"),
], ids=["rows", "nan", "constant-with-mean", "zero-when-differenced", "trend-with-drift",
        "collinear", "text", "duplicate", "reserved-name", "index", "string", "3-d"])
def test_bad_regressors_are_refused_by_name(exog, kwargs, match):
    y = arma_series(np.random.default_rng(72), N, phi=[0.5], mu=1.0)
    kwargs = dict(kwargs)
    if kwargs.pop("pandas_y", False):
        y = pd.Series(y)
    with pytest.raises(ValueError, match=match):
        vk.fit(y, 1, 0, "mle", exog=exog, **kwargs)


def test_a_constant_regressor_without_the_mean_is_the_mean():
    y, X = regression_series(81, n=150)
    with_mean = vk.fit(y, 1, 0, "mle", exog=X)
    as_regressor = vk.fit(y, 1, 0, "mle", trend="n", exog=np.column_stack([np.ones(150), X]))
    # (phi_1, x1, x2, x3) against (phi_1, mu, x1, x2): the same numbers.
    np.testing.assert_allclose(as_regressor.params, with_mean.params, atol=1e-3)
    assert as_regressor.llf == pytest.approx(with_mean.llf, abs=1e-5)


def test_order_selection_with_regressors_fits_regressions():
    y, X = regression_series(91, n=200, phi=(0.6,))
    chosen = vk.select_order(y, 2, 1, method="mle", exog=pd.DataFrame({"a": X[:, 0],
                                                                       "b": X[:, 1]}))
    res = chosen.results
    assert res.exog_names == ["a", "b"] and res.param_names[-2:] == ["a", "b"]
    same = vk.fit(y, chosen.order[0], chosen.order[2], "mle", exog=X)
    np.testing.assert_allclose(res.params, same.params, rtol=1e-10)
    assert chosen.order == (1, 0, 0)
