"""One results class serves every fit: the ARMA(p, q) model with a mean is ARIMA(p, 0, q) with
a constant, lifted from the ARMA estimators' fit, and reads the numbers of the ARMA layer, so
that its results are those the ARMA layer gives, bit for bit; the integrated and seasonal fits
are results of the same class."""

import copyreg
import io
import math
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

import _vornake
import vornake as vk
from vornake.outliers import default_critical_value


def _spiked():
    y = vk.simulate(phi=[0.6], theta=[0.3], mu=10.0, n=200, seed=5)
    y[[40, 120]] += 8.0
    return y


def _gaps():
    y = vk.simulate(theta=[0.5], mu=1.0, n=180, seed=9)
    y[[30, 31, 32, 100, 150]] = np.nan
    return y


# Series, orders and estimator: the gaps go through the Kalman filter (mle), the recursion's
# fill (ols, bip_mm) and the robust filter (ftau); the spikes through the robust analysis.
CASES = [
    ("spikes", _spiked, 1, 1, "mle"),
    ("spikes", _spiked, 1, 1, "bip_mm"),
    ("spikes", _spiked, 1, 1, "ftau"),
    ("gaps", _gaps, 0, 1, "mle"),
    ("gaps", _gaps, 0, 1, "ols"),
    ("gaps", _gaps, 0, 1, "bip_mm"),
    ("gaps", _gaps, 0, 1, "ftau"),
]
IDS = [f"{name}-{method}" for name, _, _, _, method in CASES]


def _same(a, b):
    np.testing.assert_array_equal(np.asarray(a, dtype=float), np.asarray(b, dtype=float))


@pytest.mark.parametrize("name, series, p, q, method", CASES, ids=IDS)
def test_a_plain_fit_gives_the_numbers_of_the_arma_layer(name, series, p, q, method):
    """The estimates, standard errors, likelihood, residuals and forecasts of vornake.fit for
    the ARMA(p, q) model with a mean are those of the ARMA estimator's fit as the compiled ARMA
    layer reads it (statistics, forecast, the robust analysis), not the integrated-model
    layer's reading of the lifted fit, which differs for the robust scales and at gaps."""
    y = series()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = vk.fit(y, p, q, method)
    raw = getattr(_vornake, method)(_vornake.arma_model(y, p, q))
    stats = _vornake.statistics(raw)
    assert res.plain and res.order == (p, 0, q) and res.trend == "c"
    _same(res.params, np.concatenate([raw.params.phi, raw.params.theta, [raw.params.mu]]))
    assert (res.sigma2, res.llf, res.aic, res.bic, res.nobs) == (
        stats.sigma2, stats.llf, stats.aic, stats.bic, stats.nobs)
    covariance = {"observed": stats.observed, "robust": stats.sandwich,
                  "asymptotic": stats.covariance}[res.cov_type]
    _same(res.bse, np.sqrt(np.diag(covariance)))
    robust = method not in ("ols", "mle")
    assert res.robust is robust
    if robust:
        analysis = _vornake.analyse(raw, math.sqrt(stats.sigma2), default_critical_value(len(y)),
                                    True)
        mean, variance = _vornake.robust_forecast(raw, analysis, 6)
        _same(res.resid, analysis.resid)
        _same(res.cleaned, analysis.cleaned)
    else:
        mean, unit = _vornake.forecast(raw, 6)
        variance = unit * stats.sigma2
        _same(res.resid, stats.resid)
    _same(res.forecast(6), mean)
    frame = res.forecast_frame(6, interval="normal")
    _same(frame["mean"], mean)
    _same(frame["se"], np.sqrt(variance))
    # The ARMA layer's own forms: the summary of an ARMA model, the sandwich and the
    # residual-based intervals that the integrated-model layer does not have.
    text = res.summary().as_text()
    assert "ARMA Results" in text and f"ARMA({p}, {q})" in text
    assert "Differenced series" not in text and "Trend 'c'" not in text
    assert f"{res.params[-1]:.4f}" in text and f"{res.bse[-1]:.4f}" in text
    assert repr(res).startswith(f"<arma_results ARMA({p}, {q}) by {raw.result.method.name}, "
                                f"n = {stats.nobs}, ")
    assert res.default_interval == ("empirical" if robust else "normal")
    assert res.forecast_interval(4, interval="bootstrap", seed=1).shape == (4, 2)


@pytest.mark.parametrize("name, series, p, q, method", CASES[:2] + CASES[3:4],
                         ids=IDS[:2] + IDS[3:4])
def test_results_of_a_raw_fit_are_those_of_vornake_fit(name, series, p, q, method):
    y = series()
    raw = getattr(vk, method)(vk.arma_model(y, p, q))
    res = vk.results(raw, method)
    fitted = vk.fit(y, p, q, method)
    assert res.plain and res.raw is raw
    _same(res.arima.expanded.params.phi, raw.params.phi)
    _same(res.arima.params.trend, [raw.params.mu])
    for a, b in [(res.params, fitted.params), (res.bse, fitted.bse),
                 (res.forecast(5), fitted.forecast(5)), (res.resid, fitted.resid),
                 (res.filled, fitted.filled)]:
        _same(a, b)
    assert res.summary().as_text() == fitted.summary().as_text()
    assert repr(res) == repr(fitted)


def test_both_names_are_the_one_class_of_every_fit():
    w = vk.simulate(phi=[0.5], n=120, seed=3)
    y = np.cumsum(w) + 50.0
    fits = [vk.fit(y, 1, 0, "mle", d=1), vk.fit(w, 1, 0, "mle"),
            vk.results(vk.ols(vk.arma_model(w, 1, 0)))]
    assert vk.arma_results is vk.arima_results
    for res in fits:
        assert isinstance(res, vk.arma_results) and isinstance(res, vk.arima_results)
    assert [res.plain for res in fits] == [False, True, True]
    # vornake.results reads a fit of the integrated-model layer as vornake.fit does.
    wrapped = vk.results(vk.fit_arima(y, (1, 1, 0), (0, 0, 0, 0), "n", "mle"), "mle")
    assert not wrapped.plain
    for a, b in [(wrapped.params, fits[0].params), (wrapped.bse, fits[0].bse),
                 (wrapped.forecast(4), fits[0].forecast(4)), (wrapped.resid, fits[0].resid)]:
        _same(a, b)
    assert wrapped.summary().as_text() == fits[0].summary().as_text()
    assert repr(fits[0]).startswith("<arima_results ARIMA(1, 1, 0) by mle")
    # The integrated model has the normal intervals only; the ARMA model the others too.
    with pytest.raises(ValueError, match="interval must be 'normal'"):
        fits[0].forecast_interval(3, interval="empirical")
    assert fits[1].forecast_interval(3, interval="empirical").shape == (3, 2)


@pytest.mark.parametrize("fit, error, match", [
    ("not a fit", TypeError, "takes an arma_fit or an arima_fit, got str"),
    (None, TypeError, "got NoneType"),
], ids=["text", "none"])
def test_results_of_something_else_say_what_they_take(fit, error, match):
    with pytest.raises(error, match=match):
        vk.results(fit)


@pytest.mark.parametrize("keywords", [{"boxcox": 0.0}, {"data": np.ones(50)},
                                      {"exog_names": ["x"]}], ids=["boxcox", "data", "exog"])
def test_a_plain_fit_takes_no_description_of_an_arima_fit(keywords):
    raw = vk.ols(vk.arma_model(vk.simulate(phi=[0.5], n=50, seed=1), 1, 0))
    with pytest.raises(ValueError, match="describe an arima_fit"):
        vk.arma_results(raw, **keywords)


def test_the_shortest_series_of_an_arma_fit_lifts_and_pickles():
    """The ARMA estimators fit an ARMA(1, 1) to six values, as the ARIMA(1, 0, 1) model with a
    mean does (the same fit); the results lift the fit, and pickle, as does the lifted
    record."""
    y = vk.simulate(phi=[0.5], theta=[0.2], n=6, seed=2)
    direct = vk.fit_arima(y, (1, 0, 1), (0, 0, 0, 0), "c", "mle")
    part = vk.mle(vk.arma_model(y, 1, 1))
    np.testing.assert_array_equal(direct.expanded.params.phi, part.params.phi)
    np.testing.assert_array_equal(direct.expanded.params.theta, part.params.theta)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = vk.fit(y, 1, 1, "mle")
    assert res.plain and res.arima.expanded.model.n == 6
    again = pickle.loads(pickle.dumps(res))
    _same(again.params, res.params)
    assert again.summary().as_text() == res.summary().as_text()
    lifted = pickle.loads(pickle.dumps(res.arima))
    assert (lifted.order, lifted.trend) == ((1, 0, 1), "c")
    _same(lifted.y, y)
    _same(vk.arima_forecast(lifted, 3)[0], vk.arima_forecast(res.arima, 3)[0])


# The members that the results gained when one class came to serve every fit: results that
# earlier versions pickled have none of them (ARMA fits) or no ``plain`` (ARIMA fits).
LATER_MEMBERS = {
    True: ["arima", "plain", "boxcox", "trend", "exog_names", "_exog_named", "exog", "beta",
           "_regression", "_data"],
    False: ["plain"],
}


def _earlier_pickle(res):
    """The pickle of results as the versions before one class wrote it."""
    class EarlierPickler(pickle.Pickler):
        def reducer_override(self, value):
            if type(value) is vk.arma_results:
                state = {k: v for k, v in value.__dict__.items()
                         if k not in LATER_MEMBERS[value.plain]}
                # They kept the estimates as the array ``params``.
                state["params"] = state.pop("_params")
                return (copyreg.__newobj__, (vk.arma_results,), state)
            return NotImplemented

    buffer = io.BytesIO()
    EarlierPickler(buffer, protocol=pickle.HIGHEST_PROTOCOL).dump(res)
    return buffer.getvalue()


@pytest.mark.parametrize("model, method", [
    ({}, "mle"), ({}, "bip_mm"), ({"d": 1}, "mle"), ({"d": 1}, "ols"),
], ids=["arma-mle", "arma-bip_mm", "arima-mle", "arima-ols"])
def test_results_pickled_by_earlier_versions_load(model, method):
    w = vk.simulate(phi=[0.5], n=150, seed=6)
    y = pd.Series(np.cumsum(w) * 0.1 + 5.0 if model else w,
                  index=pd.date_range("2024-01-01", periods=150, freq="D"))
    res = vk.fit(y, 1, 0, method, **model)
    data = _earlier_pickle(res)
    assert b"_regression" not in data if res.plain else b"plain" not in data
    again = pickle.loads(data)
    assert again.plain == res.plain
    for member in ("params", "bse", "resid", "fittedvalues", "cleaned"):
        _same(getattr(again, member), getattr(res, member))
    pd.testing.assert_frame_equal(again.forecast_frame(5), res.forecast_frame(5))
    pd.testing.assert_frame_equal(again.outliers(3.0), res.outliers(3.0))
    assert again.summary().as_text() == res.summary().as_text()
    assert repr(again) == repr(res)
    # And they pickle again as results of today.
    _same(pickle.loads(pickle.dumps(again)).forecast(4), res.forecast(4))


def test_module_forecast_of_results_is_theirs_and_of_a_fit_the_deprecated_tuple():
    """vornake.forecast gives the results' own forecasts (dated for a pandas series); of a
    compiled arma_fit it still gives the tuple (mean, unit variance), with a warning."""
    index = pd.date_range("2001-01", periods=120, freq="MS")
    y = pd.Series(_vornake.simulate([0.6], [0.2], 5.0, 120, [], 100, 4), index=index)
    res = vk.fit(y, 1, 1, "mle")
    pd.testing.assert_series_equal(vk.forecast(res, 6), res.forecast(6))
    with pytest.warns(DeprecationWarning, match="deprecated"):
        mean, unit = vk.forecast(res.raw, 6)
    expected = _vornake.forecast(res.raw, 6)
    np.testing.assert_array_equal(mean, expected[0])
    np.testing.assert_array_equal(unit, expected[1])


def test_a_mean_outside_the_values_is_one_warning_on_every_path():
    """A stationary fit whose mean lies outside the range of the series (filtered tau's
    ARMA(1, 1) of a sawtooth puts it near 27 for values from 0 to 9) is flagged alike by
    vornake.fit and in the tables of fit_many, plain and seasonal; a fit whose mean is inside
    is not."""
    sawtooth = np.arange(300) % 10 * 1.0
    clean = _vornake.simulate([0.5], [0.2], 3.0, 300, [], 100, 7)
    with pytest.warns(RuntimeWarning, match="outside the range of the series' values"):
        res = vk.fit(sawtooth, 1, 1, "ftau")
    assert not 0.0 <= res.params[2] <= 9.0
    assert "mean mu" in res.warning
    table = vk.fit_many([sawtooth, clean], 1, 1, "ftau", as_frame=True)
    assert table.warning.iloc[0] == res.warning
    assert table.warning.isna().iloc[1]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert vk.fit(clean, 1, 1, "ftau").warning is None
    # The mean of a model with a seasonal part, through the ARIMA layer's table.
    with pytest.warns(RuntimeWarning, match="outside the range of the series' values"):
        seasonal = vk.fit(sawtooth, 1, 1, "ftau", seasonal=(1, 0, 0, 7))
    table = vk.fit_many([sawtooth], 1, 1, "ftau", seasonal=(1, 0, 0, 7), as_frame=True)
    assert table.mu.iloc[0] == pytest.approx(seasonal.params[-1], rel=1e-12)
    assert table.warning.iloc[0] == seasonal.warning
