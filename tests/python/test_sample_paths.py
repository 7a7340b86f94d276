"""results.simulate: future sample paths from the end of the fitted series.

The paths are checked against the forecasts they go on from (their median is the forecast,
their spread its standard error) on the airline model of AirPassengers, and exactly against an
independent construction: the forecast plus the future innovations that the seed's Generator
draws, weighted by the MA(infinity) weights of the integrated model expanded here by NumPy's
polynomial division.
"""

import math

import numpy as np
import pandas as pd
import pytest

import vornake as vk
from r_datasets import series


def air_passengers():
    """AirPassengers on a monthly DatetimeIndex (the starts of the months)."""
    values = series("AirPassengers")
    return pd.Series(values.to_numpy(), index=values.index.to_timestamp(), name="passengers")


def ma_infinity(ar, ma, count):
    """The first `count` coefficients of the power series psi(B) = ma(B) / ar(B), the
    polynomials in increasing degree with ar[0] = 1: the solution of the triangular Toeplitz
    system ar(B) psi(B) = ma(B) truncated at degree count - 1."""
    lags = np.subtract.outer(np.arange(count), np.arange(count))
    padded = np.concatenate([ar, np.zeros(count)])
    matrix = np.where(lags >= 0, padded[np.clip(lags, 0, None)], 0.0)
    return np.linalg.solve(matrix, np.concatenate([ma, np.zeros(count)])[:count])


def integrated_ar(results):
    """phi*(B) (1 - B)^d (1 - B^s)^D in increasing degree, from the expanded fit."""
    _, d, _ = results.order
    _, big_d, _, s = results.seasonal_order
    ar = np.concatenate([[1.0], -np.asarray(results.raw.params.phi)])
    for _ in range(d):
        ar = np.convolve(ar, [1.0, -1.0])
    for _ in range(big_d):
        seasonal = np.zeros(s + 1)
        seasonal[[0, s]] = [1.0, -1.0]
        ar = np.convolve(ar, seasonal)
    return ar


@pytest.mark.parametrize("method, boxcox", [("mle", None), ("mle", 0.0), ("mm", 0.0)])
def test_paths_of_the_airline_model_go_on_from_the_forecasts(method, boxcox):
    y = air_passengers()
    res = vk.fit(y, 0, 1, method, d=1, seasonal=(0, 1, 1, 12), boxcox=boxcox)
    steps, count = 24, 500
    paths = res.simulate(steps, count, seed=11)
    frame = res.forecast_frame(steps)
    assert isinstance(paths, pd.DataFrame) and paths.shape == (steps, count)
    assert paths.index.equals(frame.index)
    assert paths.index[0] == pd.Timestamp("1961-01-01")
    assert list(paths.columns) == list(range(count))
    assert np.all(paths.to_numpy() > 0)
    # The median path is within 5% of the (median) forecasts at every step.
    median = paths.median(axis=1).to_numpy()
    mean = frame["mean"].to_numpy()
    assert np.max(np.abs(median / mean - 1.0)) < 0.05
    # The spread at each step is the forecast standard error (on the transformed scale with
    # Box-Cox): the sample sd of 500 normal draws is within 15% of the true one with
    # probability 1 - 1e-5, and the seed is fixed.
    values = paths.to_numpy()
    if boxcox is None:
        spread, se = values.std(axis=1, ddof=1), frame["se"].to_numpy()
    else:
        spread, se = np.log(values).std(axis=1, ddof=1), frame["se_transformed"].to_numpy()
    assert np.all(np.abs(spread / se - 1.0) < 0.15)
    # se grows with the horizon under the differencing, and the paths spread with it.
    assert spread[-1] > 2.0 * spread[0]


@pytest.mark.parametrize("p, q, model", [
    (1, 1, {}),
    (1, 1, {"d": 1, "trend": "c"}),
    (1, 0, {"d": 1, "seasonal": (1, 1, 1, 4)}),
    (0, 2, {"trend": "n"}),
], ids=["arma", "drift", "seasonal", "zero mean"])
def test_paths_are_the_forecast_plus_the_weighted_innovations(p, q, model):
    rng = np.random.default_rng(5)
    e = rng.standard_normal(260)
    y = np.cumsum(e) * 0.3 + e if model.get("d") else 10.0 + e + 0.6 * np.roll(e, 1)
    res = vk.fit(y, p, q, "mle", **model)
    steps, count, seed = 15, 7, 123
    paths = res.simulate(steps, count, seed=seed)
    assert isinstance(paths, np.ndarray) and paths.shape == (steps, count)
    psi = ma_infinity(integrated_ar(res),
                      np.concatenate([[1.0], np.asarray(res.raw.params.theta)]), steps)
    # The classical forecast variance of a complete series is sigma2 sum psi_j^2, and a little
    # more where the exact filter is still unsure of the state at the end (the seasonal MA).
    frame = res.forecast_frame(steps)
    model_variance = res.sigma2 * np.cumsum(psi ** 2)
    variance = frame["se"].to_numpy() ** 2
    np.testing.assert_allclose(variance, model_variance, rtol=1e-3)
    assert np.all(variance >= model_variance * (1 - 1e-9))
    ratio = np.sqrt(variance / model_variance)
    ratio[ratio <= 1 + 1e-9] = 1.0
    shocks = np.random.default_rng(seed).standard_normal((count, steps)) * math.sqrt(res.sigma2)
    expected = ratio[:, None] * np.array([np.convolve(row, psi)[:steps] for row in shocks]).T
    np.testing.assert_allclose(paths - res.forecast(steps)[:, None], expected,
                               rtol=1e-9, atol=1e-9 * np.abs(expected).max())
    # Their spread at each step is the forecast's standard error.
    many = res.simulate(steps, 4000, seed=seed)
    np.testing.assert_allclose(many.std(axis=1, ddof=1), frame["se"], rtol=0.06)


def test_a_rejected_last_reading_widens_the_paths_as_it_widens_the_forecast():
    """A gross error in the last reading moves neither the robust forecasts nor the paths; the
    robust filter does not know the last value, and the paths spread by that much more."""
    y = vk.simulate(phi=[0.8], mu=5.0, n=400, seed=8)
    y[-1] += 40.0
    res = vk.fit(y, 1, 0, "mm")
    steps = 6
    frame = res.forecast_frame(steps, interval="normal")
    paths = res.simulate(steps, 4000, seed=2)
    phi, sigma2 = float(res.raw.params.phi[0]), res.sigma2
    # The model's own variance is sigma2 (1 + phi^2 + ...); the filter's adds phi^(2h) sigma2.
    model_se = np.sqrt(sigma2 * np.cumsum(phi ** (2 * np.arange(steps))))
    assert frame["se"].iloc[0] > 1.2 * model_se[0]
    np.testing.assert_allclose(paths.std(axis=1, ddof=1), frame["se"], rtol=0.06)
    np.testing.assert_allclose(paths.mean(axis=1), frame["mean"],
                               atol=5 * frame["se"].max() / math.sqrt(4000))
    assert abs(frame["mean"].iloc[0] - 5.0) < 5.0  # the error of 40 is left out


def test_regressors_need_their_future_values():
    rng = np.random.default_rng(9)
    n, steps = 200, 10
    x = rng.standard_normal((n + steps, 1))
    y = 3.0 + 2.0 * x[:n, 0] + vk.simulate(phi=[0.5], n=n, seed=3)
    res = vk.fit(y, 1, 0, "mle", exog=x[:n])
    with pytest.raises(ValueError, match="exog"):
        res.simulate(steps, 5, seed=1)
    with pytest.raises(ValueError, match=r"exog.*\(10, 1\)"):
        res.simulate(steps, 5, seed=1, exog=x[n:n + steps - 1])
    paths = res.simulate(steps, 3000, seed=1, exog=x[n:])
    forecast = res.forecast(steps, exog=x[n:])
    # The paths follow x'beta: their mean is the forecast, which moves with the regressor.
    se = res.forecast_frame(steps, exog=x[n:])["se"].to_numpy()
    assert np.all(np.abs(paths.mean(axis=1) - forecast) < 5 * se / math.sqrt(3000))
    assert np.corrcoef(paths.mean(axis=1), x[n:, 0])[0, 1] > 0.9


def test_a_seed_reproduces_the_paths():
    res = vk.fit(air_passengers(), 0, 1, "mle", d=1, seasonal=(0, 1, 1, 12), boxcox=0.0)
    first = res.simulate(12, 20, seed=4)
    pd.testing.assert_frame_equal(first, res.simulate(12, 20, seed=4))
    pd.testing.assert_frame_equal(first, res.simulate(12, 20, seed=np.random.default_rng(4)))
    assert not np.allclose(first, res.simulate(12, 20, seed=5))
    assert not np.allclose(res.simulate(12, 20), res.simulate(12, 20))
    # One path is the first column of many.
    np.testing.assert_allclose(res.simulate(12, seed=4).iloc[:, 0],
                               res.simulate(12, 1, seed=4).iloc[:, 0])
    assert res.simulate(0, 3, seed=1).shape == (0, 3)


@pytest.mark.parametrize("arguments, error, match", [
    ({"steps": -1}, ValueError, "steps"),
    ({"steps": 2.5}, TypeError, "steps"),
    ({"steps": 5, "repetitions": 0}, ValueError, "repetitions"),
    ({"steps": 5, "repetitions": 2.0}, TypeError, "repetitions"),
    ({"steps": 5, "repetitions": True}, TypeError, "repetitions"),
    ({"steps": 5, "seed": -3}, ValueError, "seed"),
    ({"steps": 5, "seed": 1.5}, ValueError, "seed"),
    ({"steps": 5, "seed": "x"}, ValueError, "seed"),
    ({"steps": 5, "exog": np.ones((5, 1))}, ValueError, "exog"),
    ({"steps": 10_000, "repetitions": 10_000}, ValueError, "repetitions"),
])
def test_bad_arguments_are_named(arguments, error, match):
    res = vk.fit(vk.simulate(phi=[0.5], n=100, seed=1), 1, 0, "mle")
    with pytest.raises(error, match=match):
        res.simulate(**arguments)
