"""results.append and results.apply: the fit's model and parameters on a longer series or on
another one, nothing fitted again; and vornake.fit with every parameter fixed, which they equal.
"""

import math
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

import vornake as vk

from reference import arma_series

N_OLD, N_NEW = 120, 24


def airline(seed, n=N_OLD + N_NEW):
    """A positive monthly series with a trend, a multiplicative season and a random walk in its
    log, on a month-start index."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    log = 5.0 + 0.01 * t + 0.15 * np.sin(2 * np.pi * t / 12) + np.cumsum(rng.normal(0, 0.03, n))
    return pd.Series(np.exp(log), index=pd.date_range("2001-01-01", periods=n, freq="MS"))


def arma(seed, n=N_OLD + N_NEW):
    return arma_series(np.random.default_rng(seed), n, phi=(0.6,), theta=(0.3,), mu=10.0)


def every_parameter(results):
    return dict(zip(results.param_names, np.asarray(results.params, dtype=float).tolist()))


def regressor(n, seed=5):
    return np.random.default_rng(seed).normal(size=n)


# (name, series maker, p, q, model keywords, with a regressor, gap in the new values)
CASES = [
    ("ARMA(1, 1) with a mean", arma, 1, 1, {}, False, False),
    ("airline model, log", airline, 0, 1,
     dict(d=1, seasonal=(0, 1, 1, 12), boxcox=0.0), False, True),
    ("seasonal AR with a regressor", arma, 1, 0, dict(seasonal=(1, 0, 0, 4)), True, True),
    ("drift", airline, 1, 0, dict(d=1, trend="c"), False, False),
    ("levels trend under a seasonal difference", airline, 1, 0,
     dict(seasonal=(0, 1, 0, 12), trend="t"), False, False),
]


def case_data(maker, with_exog, gap, seed=11):
    y = maker(seed)
    if isinstance(y, pd.Series):
        y = y.copy()
    else:
        y = np.array(y)
    x = regressor(len(y)) if with_exog else None
    if x is not None:
        y = y + 2.0 * x
    if gap:
        if isinstance(y, pd.Series):
            y.iloc[N_OLD + 3] = np.nan
        else:
            y[N_OLD + 3] = np.nan
    return y, x


def head(values, k):
    return values.iloc[:k] if isinstance(values, pd.Series) else values[:k]


def tail(values, k):
    return values.iloc[k:] if isinstance(values, pd.Series) else values[k:]


@pytest.mark.parametrize("method", ["mle", "bip_mm", "mm", "s", "ftau", "ols"])
@pytest.mark.parametrize("name, maker, p, q, keywords, with_exog, gap", CASES,
                         ids=[case[0] for case in CASES])
def test_append_equals_the_fit_with_every_parameter_fixed_on_the_longer_series(
        name, maker, p, q, keywords, with_exog, gap, method):
    y, x = case_data(maker, with_exog, gap)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = vk.fit(head(y, N_OLD), p, q, method, exog=None if x is None else x[:N_OLD],
                     **keywords)
        appended = fit.append(tail(y, N_OLD), exog=None if x is None else x[N_OLD:])
        held = vk.fit(y, p, q, method, exog=x, fixed=every_parameter(fit), **keywords)
    future = None if x is None else regressor(6, seed=9)
    expected = np.asarray(held.forecast(6, exog=future))
    got = np.asarray(appended.forecast(6, exog=future))
    np.testing.assert_allclose(got, expected, rtol=1e-6)
    np.testing.assert_allclose(np.asarray(appended.forecast_interval(6, exog=future)),
                               np.asarray(held.forecast_interval(6, exog=future)), rtol=1e-6)
    # Nothing was fitted again: the parameters and their standard errors are the fit's.
    np.testing.assert_array_equal(np.asarray(appended.params), np.asarray(fit.params))
    np.testing.assert_array_equal(np.asarray(appended.bse), np.asarray(fit.bse))
    assert appended.missing == fit.missing + int(gap)
    assert len(appended.resid) == N_OLD + N_NEW
    assert appended.sigma2 == pytest.approx(held.sigma2, rel=1e-9)
    # The forecasts continue from the end of the new values, not of the fitted ones.
    assert not np.allclose(got, np.asarray(fit.forecast(6, exog=future)), rtol=1e-3)


def test_an_ar1_forecast_continues_from_the_last_new_value():
    y = arma_series(np.random.default_rng(3), 200, phi=(0.7,), mu=5.0)
    fit = vk.fit(y[:150], 1, 0, "mle")
    phi, mu = fit.params
    appended = fit.append(y[150:])
    assert appended.forecast(1)[0] == pytest.approx(mu + phi * (y[-1] - mu), rel=1e-12)


@pytest.mark.parametrize("method", ["bip_mm", "mm", "s", "ftau"])
@pytest.mark.parametrize("model", [dict(), dict(d=1, seasonal=(0, 1, 1, 12), boxcox=0.0)],
                         ids=["ARMA", "airline"])
def test_a_robust_fit_flags_a_spike_among_the_new_values(method, model):
    y = airline(4) if model else pd.Series(arma(4), index=airline(4).index)
    p, q = (0, 1) if model else (1, 1)
    spiked = y.copy()
    at = N_OLD + 10
    spiked.iloc[at] = spiked.iloc[at] * 1.6 if model else spiked.iloc[at] + 8.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = vk.fit(y.iloc[:N_OLD], p, q, method, **model)
        appended = fit.append(spiked.iloc[N_OLD:])
        clean = fit.append(y.iloc[N_OLD:])
    table = appended.outliers()
    assert spiked.index[at] in list(table["label"])
    assert table.set_index("label").loc[spiked.index[at], "type"] == "AO"
    assert spiked.index[at] not in list(clean.outliers()["label"])
    # The robust filter rejects the spike and takes the new values around it.
    weights = appended.weights
    assert weights.iloc[at] < 0.5 and clean.weights.iloc[at] == pytest.approx(1.0)
    assert np.median(weights.iloc[N_OLD:].to_numpy()) == pytest.approx(1.0)
    # The cleaned series puts the spike back near the series' own value.
    assert abs(appended.cleaned.iloc[at] - y.iloc[at]) < 0.25 * abs(spiked.iloc[at] - y.iloc[at])


def test_a_spike_in_the_last_new_value_moves_the_robust_forecasts_little():
    y = arma(8)
    spiked = y.copy()
    spiked[-1] += 10.0
    moves = {}
    for method in ("mle", "bip_mm"):
        fit = vk.fit(y[:N_OLD], 1, 1, method)
        moves[method] = abs(fit.append(spiked[N_OLD:]).forecast(1)[0]
                            - fit.append(y[N_OLD:]).forecast(1)[0])
    assert moves["mle"] > 3.0
    assert moves["bip_mm"] < 0.2 * moves["mle"]


def test_pandas_append_continues_the_index_and_numpy_stays_numpy():
    y = airline(1)
    fit = vk.fit(y.iloc[:N_OLD], 1, 1, "mle")
    appended = fit.append(y.iloc[N_OLD:])
    pd.testing.assert_index_equal(appended.resid.index, y.index, check_names=False)
    assert appended.forecast(3).index[0] == y.index[-1] + pd.offsets.MonthBegin(1)
    # NumPy values after a pandas series take the labels that follow it.
    from_values = fit.append(y.iloc[N_OLD:].to_numpy())
    pd.testing.assert_series_equal(from_values.forecast(3), appended.forecast(3))
    plain = vk.fit(y.iloc[:N_OLD].to_numpy(), 1, 1, "mle").append(y.iloc[N_OLD:].to_numpy())
    assert isinstance(plain.forecast(3), np.ndarray) and isinstance(plain.resid, np.ndarray)
    np.testing.assert_allclose(plain.forecast(3), appended.forecast(3).to_numpy(), rtol=1e-12)


@pytest.mark.parametrize("new, message", [
    (lambda y: y.iloc[N_OLD + 1:], "new must continue the index"),
    (lambda y: y.iloc[N_OLD:].set_axis(y.index[N_OLD:] + pd.Timedelta(days=1)),
     "new must continue the index"),
    (lambda y: y.iloc[:0], "new must hold at least one value"),
], ids=["a month skipped", "another day of the month", "nothing"])
def test_new_values_that_do_not_continue_the_series_are_refused(new, message):
    y = airline(2)
    fit = vk.fit(y.iloc[:N_OLD], 1, 0, "mle", d=1)
    with pytest.raises(ValueError, match=message):
        fit.append(new(y))


def test_the_regressors_of_the_new_values_are_checked():
    y, x = case_data(arma, True, False)
    fit = vk.fit(y[:N_OLD], 1, 0, "mle", exog=x[:N_OLD])
    with pytest.raises(ValueError, match="exog is needed"):
        fit.append(y[N_OLD:])
    with pytest.raises(ValueError, match=r"exog for the new values: .*\(10, 1\)"):
        fit.append(y[N_OLD:], exog=x[N_OLD:N_OLD + 10])
    with pytest.raises(ValueError, match="exog was given, but the model has no regressors"):
        vk.fit(y[:N_OLD], 1, 0, "mle").append(y[N_OLD:], exog=x[N_OLD:])
    with pytest.raises(ValueError, match="exog is needed"):
        fit.apply(y)


def test_appended_box_cox_values_must_be_positive():
    y = airline(3)
    fit = vk.fit(y.iloc[:N_OLD], 0, 1, "mle", d=1, boxcox=0.0)
    new = y.iloc[N_OLD:].copy()
    new.iloc[2] = -1.0
    with pytest.raises(ValueError, match="boxcox needs positive data"):
        fit.append(new)


@pytest.mark.parametrize("method", ["mle", "bip_mm"])
@pytest.mark.parametrize("as_pandas", [False, True], ids=["numpy", "pandas"])
def test_apply_runs_the_fit_on_another_series(method, as_pandas):
    y, other = arma(21), arma(22)
    if as_pandas:
        other = pd.Series(other, index=pd.RangeIndex(1000, 1000 + len(other)))
    fit = vk.fit(y, 1, 1, method)
    applied = fit.apply(other)
    held = vk.fit(other, 1, 1, method, fixed=every_parameter(fit))
    np.testing.assert_allclose(np.asarray(applied.forecast(5)), np.asarray(held.forecast(5)),
                               rtol=1e-6)
    np.testing.assert_array_equal(np.asarray(applied.params), np.asarray(fit.params))
    if as_pandas:
        assert list(applied.forecast(2).index) == [1000 + len(other), 1001 + len(other)]
    else:
        assert isinstance(applied.forecast(2), np.ndarray)


def test_apply_refuses_the_outliers_of_another_series():
    y = arma(6)
    y[60] += 12.0
    fit = vk.fit(y, 1, 1, "mle", outliers="auto")
    assert 60 in fit.outliers()["position"].tolist()
    with pytest.raises(ValueError, match="other: the regressors of this fit include the outliers"):
        fit.apply(arma(7))
    # append carries the found outlier's effect on.
    appended = vk.fit(y[:N_OLD], 1, 1, "mle", outliers="auto").append(y[N_OLD:])
    assert math.isfinite(appended.forecast(1)[0])


@pytest.mark.parametrize("name, maker, p, q, keywords, with_exog, gap", CASES,
                         ids=[case[0] for case in CASES])
def test_every_parameter_fixed_at_an_mle_fit_gives_its_forecasts(
        name, maker, p, q, keywords, with_exog, gap):
    # The expansion of the seasonal polynomials and of the trend term at the fixed values is
    # the solver's: the classical forecasts depend on the parameters alone.
    y, x = case_data(maker, with_exog, False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = vk.fit(y, p, q, "mle", exog=x, **keywords)
        held = vk.fit(y, p, q, "mle", exog=x, fixed=every_parameter(fit), **keywords)
    future = None if x is None else regressor(8, seed=9)
    np.testing.assert_allclose(np.asarray(held.forecast(8, exog=future)),
                               np.asarray(fit.forecast(8, exog=future)), rtol=1e-9)
    assert held.llf == pytest.approx(fit.llf, rel=1e-9)
    assert held.fixed == every_parameter(fit)
    assert np.all(np.isnan(np.asarray(held.bse)))
    copied = pickle.loads(pickle.dumps(held))
    assert copied.fixed == held.fixed
    np.testing.assert_array_equal(np.asarray(copied.forecast(8, exog=future)),
                                  np.asarray(held.forecast(8, exog=future)))


@pytest.mark.parametrize("order, seasonal", [((1, 1, 1), None), ((0, 1, 1), (0, 1, 1, 12))],
                         ids=["ARIMA(1, 1, 1)", "airline model"])
def test_an_mle_append_forecasts_as_statsmodels_append_without_refit(order, seasonal):
    sarimax = pytest.importorskip("statsmodels.tsa.statespace.sarimax").SARIMAX
    rng = np.random.default_rng(2)
    w = arma_series(rng, 200, phi=(0.5,), theta=(0.3,))
    y = 50.0 + np.cumsum(w)
    y[130] = np.nan  # a gap among the new values
    p, d, q = order
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = vk.fit(y[:120], p, q, "mle", d=d, seasonal=seasonal, trend="n")
        theirs = sarimax(y[:120], order=order, seasonal_order=seasonal or (0, 0, 0, 0),
                         trend="n").filter(list(fit.params) + [fit.sigma2]).append(y[120:])
    np.testing.assert_allclose(fit.append(y[120:]).forecast(12), theirs.forecast(12), rtol=1e-6)
