"""The automatic defaults of the order selection against R's forecast package: the season of
the index, the seasonal difference (nsdiffs), Guerrero's Box-Cox lambda, the bounds fitted to
the series and the drift.

The reference values were computed by R 4 with forecast 8.20 on R's datasets (the series are
in r_datasets.py); R is not needed to run these tests.
"""

import math

import numpy as np
import pandas as pd
import pytest

import vornake as vk
from vornake import unitroot
from vornake._index import season_of
from vornake._model import boxcox_transform

from r_datasets import series
from reference import spiked

# Chosen fits at the edge of invertibility (an MA root at 1 after differencing, as R's) say so;
# that is not what these tests look at.
pytestmark = pytest.mark.filterwarnings("ignore:The standard errors are NaN:RuntimeWarning")


def aicc(results):
    k = len(results.params) + 1
    return results.aic + 2 * k * (k + 1) / (results.nobs - k - 1)


# ------------------------------------------------------------------ the seasonal difference

# (series, frequency, forecast:::seas.heuristic(x), nsdiffs(x)): R's seasonal strength of the
# STL decomposition (mstl, s.window = 11) and its seasonal difference (test "seas", 0.64).
SEASONAL = [
    ("AirPassengers", 12, 0.9406724903, 1),
    ("UKgas", 4, 0.9830947826, 1),
    ("USAccDeaths", 12, 0.9447944649, 1),
    ("nottem", 12, 0.9534244932, 1),
    ("austres", 4, 0.3248002879, 0),
    ("JohnsonJohnson", 4, 0.8209060452, 1),
]


@pytest.mark.parametrize("name, s, strength, big_d", SEASONAL)
def test_the_seasonal_difference_is_that_of_r(name, s, strength, big_d):
    y = series(name, pandas=False)
    assert unitroot.seasonal_strength(y, s) == pytest.approx(strength, abs=1e-8)
    assert vk.nsdiffs(y, s, robust=False) == big_d
    # The robust form (outliers of the robust STL replaced) agrees on these clean series.
    assert vk.nsdiffs(y, s) == big_d
    # select_order's default D: R's test for mle, the robust one for bip_mm; the season is
    # that of the index.
    for method in ("mle", "bip_mm"):
        chosen = vk.select_order(series(name), 1, 1, method=method, max_P=0, max_Q=0)
        assert chosen.seasonal_order[1] == big_d and chosen.seasonal_order[3] == s


@pytest.mark.parametrize("name, s", [("AirPassengers", 12), ("UKgas", 4), ("USAccDeaths", 12)])
def test_spikes_do_not_hide_the_season_from_the_robust_test(name, s):
    y = spiked(series(name, pandas=False), seed=1)
    assert unitroot.seasonal_strength(y, s) < unitroot.SEASONAL_STRENGTH  # R's test: D = 0
    assert vk.nsdiffs(y, s) == 1


# ------------------------------------------------------------------ Guerrero's lambda

# (series, forecast::BoxCox.lambda(x)) (method "guerrero", lower -1, upper 2), with the
# frequency of the ts: 12, 4, 12, and 1 for WWWusage and lh, whose seasons are then pairs.
LAMBDAS = [
    ("AirPassengers", -0.2947155856),
    ("UKgas", -0.4457022828),
    ("USAccDeaths", -0.0397561678),
    ("WWWusage", 0.3596252527),
    ("lh", -0.9999242482),  # at the lower bound: R's optimize stops within its tolerance
]


@pytest.mark.parametrize("name, lam", LAMBDAS)
def test_the_automatic_box_cox_lambda_is_that_of_r(name, lam):
    y = series(name)
    assert vk.boxcox_lambda(y.to_numpy(), max(season_of(y.index), 1)) == \
        pytest.approx(lam, abs=1e-8)
    fitted = vk.fit(y, 1, 0, "mle", d=1, boxcox="auto")
    assert fitted.boxcox == pytest.approx(lam, abs=1e-8)
    # The fit is that of the lambda given.
    given = vk.fit(y, 1, 0, "mle", d=1, boxcox=fitted.boxcox)
    np.testing.assert_array_equal(fitted.params, given.params)
    np.testing.assert_array_equal(fitted.forecast(4), given.forecast(4))
    assert vk.select_order(y, 1, 1, method="mle", d=1, D=0).boxcox is None
    assert vk.select_order(y, 1, 1, method="mle", boxcox="auto").boxcox == \
        pytest.approx(lam, abs=1e-8)


def test_the_season_of_the_lambda_follows_the_model_and_the_index():
    values = series("AirPassengers", pandas=False)
    # BoxCox.lambda(as.numeric(AirPassengers)): no frequency, so pairs of values.
    assert vk.fit(values, 1, 0, "mle", d=1, boxcox="auto").boxcox == \
        pytest.approx(0.1107583118, abs=1e-8)
    # A seasonal model gives its period to an array.
    model = vk.fit(values, 0, 1, "mle", d=1, seasonal=(0, 1, 1, 12), boxcox="auto")
    assert model.boxcox == pytest.approx(-0.2947155856, abs=1e-8)


def test_the_bias_adjusted_forecast_is_r_s_mean():
    # Arima(AirPassengers, c(0, 1, 1), seasonal = c(0, 1, 1), lambda = BoxCox.lambda(x),
    # method = "ML"), then forecast(h = 3, level = 95) with and without biasadj = TRUE.
    lam = -0.2947155856
    median = np.array([452.1514939452, 426.4011313110, 485.7606834190])
    mean = np.array([452.7811059597, 427.1574889819, 486.9159825324])
    lower = np.array([413.3572479875, 385.4089787112, 432.2264724175])
    upper = np.array([495.7929870359, 473.2196112503, 548.2023040057])
    results = vk.fit(series("AirPassengers"), 0, 1, "mle", d=1, seasonal=(0, 1, 1, 12),
                     boxcox=lam)
    # R's variance of the transformed forecast, from its interval.
    z = 1.959963984540054
    variance = ((boxcox_transform(upper, lam) - boxcox_transform(lower, lam)) / z / 2) ** 2
    adjusted = results._mean_forecast(boxcox_transform(median, lam), variance, True)
    np.testing.assert_allclose(adjusted, mean, rtol=1e-9)
    # On the fit's own forecasts: the frame's mean is the forecast's, its interval the median's.
    frame = results.forecast_frame(3, biasadj=True)
    plain = results.forecast_frame(3)
    np.testing.assert_array_equal(frame["mean"], results.forecast(3, biasadj=True))
    np.testing.assert_array_equal(frame[["se", "lower", "upper"]],
                                  plain[["se", "lower", "upper"]])
    assert np.all(frame["mean"] > plain["mean"])
    np.testing.assert_allclose(frame["mean"], mean, rtol=2e-4)
    # Without a transform the mean is the median.
    untransformed = vk.fit(series("AirPassengers"), 0, 1, "mle", d=1, seasonal=(0, 1, 1, 12))
    np.testing.assert_array_equal(untransformed.forecast(3, biasadj=True),
                                  untransformed.forecast(3))


# ------------------------------------------------------------------ the selection


def test_airpassengers_by_default_is_differenced_with_its_season():
    y = series("AirPassengers")
    chosen = vk.select_order(y)
    assert chosen.order[1] == 1
    assert (chosen.seasonal_order[1], chosen.seasonal_order[3]) == (1, 12)
    assert set(chosen.table["s"]) == {12} and set(chosen.table["D"]) == {1}
    assert isinstance(chosen.results.forecast(3), pd.Series)
    # Configured as auto.arima's criterion, it chooses auto.arima's model:
    # auto.arima(AirPassengers) is ARIMA(2,1,1)(0,1,0)[12], AICc = 1018.17.
    gaussian = vk.select_order(y, method="mle", criterion="aicc")
    assert (gaussian.order, gaussian.seasonal_order) == ((2, 1, 1), (0, 1, 0, 12))
    assert gaussian.table["criterion"].iloc[0] == pytest.approx(1018.17, abs=0.01)


@pytest.mark.parametrize("name, order, seasonal_order, value", [
    # auto.arima(USAccDeaths): ARIMA(0,1,1)(0,1,1)[12], AICc = 857.3164.
    ("USAccDeaths", (0, 1, 1), (0, 1, 1, 12), 857.3164),
    # auto.arima(lh, stepwise = FALSE): ARIMA(0,0,2) with non-zero mean, AICc = 63.99079.
    ("lh", (0, 0, 2), (0, 0, 0, 0), 63.99079),
])
def test_the_gaussian_choice_is_auto_arima_s(name, order, seasonal_order, value):
    chosen = vk.select_order(series(name), method="mle", criterion="aicc")
    assert (chosen.order, chosen.seasonal_order) == (order, seasonal_order)
    assert chosen.table["criterion"].iloc[0] == pytest.approx(value, abs=0.01)


def test_a_short_series_fits_its_default_bounds():
    y = series("lh")  # 48 values
    for method in ("bip_mm", "mle"):
        chosen = vk.select_order(y, method=method)
        assert chosen.table["error"].isna().all() and chosen.table["convergence"].all()
        max_p, max_q = chosen.bounds[:2]
        assert max(chosen.table["p"]) == max_p and max(chosen.table["q"]) == max_q
        # The bounds are the largest the series carries: one more is refused by name.
        with pytest.raises(ValueError, match="max_p"):
            vk.select_order(y, max_p + 1, max_q, method=method, d=chosen.order[1])
        with pytest.raises(ValueError, match="max_q"):
            vk.select_order(y, max_p, max_q + 1, method=method, d=chosen.order[1])


@pytest.mark.parametrize("freq, season", [
    ("MS", 12), ("ME", 12), ("QS", 4), ("QE", 4), ("W", 52), ("D", 7), ("B", 5), ("h", 24),
    ("3MS", 4), ("2h", 12), ("min", 60), ("YS", 1), ("5D", 1),
])
def test_the_season_of_an_index_is_its_frequency_s(freq, season):
    index = pd.date_range("2001-01-01", periods=30, freq=freq)
    assert season_of(index) == season
    # The labels alone say it too, where pandas infers the frequency.
    assert season_of(pd.DatetimeIndex(list(index))) == season


def test_the_season_is_switched_off_and_numpy_has_none():
    y = series("AirPassengers")
    off = vk.select_order(y, 2, 2, seasonal=1, method="mle")
    values = vk.select_order(y.to_numpy(), 2, 2, method="mle")
    for chosen in (off, values):
        assert chosen.seasonal_order == (0, 0, 0, 0)
        assert "s" not in chosen.table.columns
    pd.testing.assert_frame_equal(off.table.drop(columns="time"),
                                  values.table.drop(columns="time"))
    given = vk.select_order(y.to_numpy(), 1, 1, seasonal=12, method="mle")
    assert (given.seasonal_order[1], given.seasonal_order[3]) == (1, 12)
    # A season of the index that the series is too short to test is left out.
    short = pd.Series(series("AirPassengers", pandas=False)[:22],
                      index=pd.period_range("1949-01", periods=22, freq="M"))
    assert vk.select_order(short, 1, 1, method="mle").seasonal_order == (0, 0, 0, 0)


def test_a_drift_is_tried_for_one_difference_and_kept_by_the_criterion():
    rng = np.random.default_rng(3)
    walk = np.cumsum(0.8 + rng.standard_normal(150)) + 20.0
    level = np.cumsum(rng.standard_normal(150)) + 20.0
    for y, drift in ((walk, True), (level, False)):
        for method in ("mle", "bip_mm"):
            chosen = vk.select_order(y, method=method)
            assert chosen.order[1] == 1
            assert set(chosen.table["trend"]) == {"c", "n"}
            assert (chosen.trend == "c") is drift
            assert ("drift" in chosen.results.param_names) is drift
            assert repr(chosen).count("with drift") == int(drift)
            best = chosen.table.loc[chosen.table["chosen"]].iloc[0]
            assert best["trend"] == chosen.trend
            assert best["criterion"] == chosen.table["criterion"].min()
    # The likelihood of a drift model is R's: Arima(nottem, c(1, 0, 2), seasonal = c(1, 1,
    # 2), include.drift = TRUE) has log-likelihood -516.481763 and AICc 1049.621061.
    results = vk.fit(series("nottem"), 1, 2, "mle", seasonal=(1, 1, 2, 12), trend="c")
    assert results.llf == pytest.approx(-516.481763, abs=1e-3)
    assert aicc(results) == pytest.approx(1049.621061, abs=2e-3)
    # A trend given is the one trend of every candidate.
    given = vk.select_order(walk, 1, 1, method="mle", trend="n")
    assert set(given.table["trend"]) == {"n"}


@pytest.mark.parametrize("call, error, name", [
    (lambda y: vk.select_order(y, seasonal=0), ValueError, "seasonal"),
    (lambda y: vk.select_order(y, seasonal=-12), ValueError, "seasonal"),
    (lambda y: vk.select_order(y, max_P=-1), ValueError, "max_P"),
    (lambda y: vk.select_order(y, D=3), ValueError, "D"),
    (lambda y: vk.select_order(y, boxcox="guerrero"), ValueError, "boxcox"),
    (lambda y: vk.select_order(y - 300.0, boxcox="auto"), ValueError, "boxcox"),
    (lambda y: vk.select_order(y, trend="x"), ValueError, "trend"),
    (lambda y: vk.fit(y, 1, 0, boxcox="median"), ValueError, "boxcox"),
    (lambda y: vk.fit(y - 300.0, 1, 0, boxcox="auto"), ValueError, "boxcox"),
    (lambda y: vk.fit(y, 1, 0, "mle", boxcox=0.0).forecast(2, biasadj="yes"), TypeError,
     "biasadj"),
])
def test_bad_automatic_arguments_are_refused_by_name(call, error, name):
    with pytest.raises(error, match=name):
        call(series("AirPassengers"))


def test_a_fleet_on_a_monthly_index_gets_its_seasonal_columns():
    index = pd.period_range("1973-01", periods=72, freq="M")
    frame = pd.DataFrame({"passengers": series("AirPassengers", pandas=False)[:72],
                          "deaths": series("USAccDeaths", pandas=False)}, index=index)
    table = vk.select_many(frame, 1, 1, method="mle", as_frame=True, workers=2)
    for name in frame:
        alone = vk.select_order(frame[name], 1, 1, method="mle")
        row = table.loc[name]
        assert alone.seasonal_order[3] == 12
        assert tuple(row[["p", "d", "q", "P", "D", "Q", "s"]]) == \
            alone.order + alone.seasonal_order
        for parameter, value in zip(alone.results.param_names, alone.results.params):
            assert row[parameter] == value
