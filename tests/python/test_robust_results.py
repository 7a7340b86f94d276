"""Results that stay robust: the robust filter and the outlier tests against their NumPy twins,
forecasts after a bad last reading, the outlier table, Ljung-Box, the robust and classical
autocorrelations against statsmodels, the pictures, and bad input."""

import math
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats as scipy_stats
from statsmodels.stats.diagnostic import acorr_ljungbox
from statsmodels.tsa.stattools import acf as sm_acf
from statsmodels.tsa.stattools import pacf as sm_pacf

import vornake as vk
from reference import (
    arma_residuals,
    arma_series,
    detect_outliers,
    outlier_change,
    robust_filter,
    sunspots,
)
from vornake.diagnostics import chi2_sf

ORDERS = {"AR(1)": ([0.6], []), "MA(1)": ([], [-0.5]), "ARMA(1, 1)": ([0.5], [0.3]),
          "ARMA(2, 1)": ([0.5, -0.3], [0.4]), "white noise": ([], [])}


def with_outliers(y):
    """A copy of y with an additive outlier, an opposite pair, a level shift and a spike on the
    first reading."""
    y = y.copy()
    y[[3, 10, 20, 21, 45]] += [5.0, 6.0, 4.0, -4.0, -5.0]
    y[30:] += 4.0
    return y


# ---------------------------------------------------------------- against the NumPy twins


@pytest.mark.parametrize("orders", ORDERS.values(), ids=ORDERS.keys())
def test_filter_matches_its_twin_in_every_mode(orders):
    phi, theta = orders
    y = with_outliers(arma_series(np.random.default_rng(1), 60, phi=phi, theta=theta, mu=2.0))
    y[50] = np.nan
    modes = np.zeros(60, dtype=int)
    modes[[10, 40]] = [1, 2]
    params = vk.arma_params(phi, theta, 2.0)
    ours = vk.robust_filter(y, params, 0.8, modes.tolist())
    theirs, state, covariance = robust_filter(y, phi, theta, 2.0, 0.8, modes)
    for name, twin in (("prediction", "prediction"), ("prediction_sd", "sd"),
                       ("residual", "residual"), ("weight", "weight"),
                       ("filtered", "filtered")):
        np.testing.assert_allclose(getattr(ours, name), theirs[twin], rtol=1e-10, atol=1e-10,
                                   err_msg=name)
    np.testing.assert_allclose(ours.state, state, rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(ours.state_covariance, covariance, rtol=1e-10, atol=1e-10)
    # The spike at 10 is trusted, the reading at 40 and the NaN at 50 are not observed.
    assert ours.weight[10] == 1.0 and ours.weight[40] == 0.0 and ours.weight[50] == 0.0


@pytest.mark.parametrize("critical", [3.0, 2.6])
@pytest.mark.parametrize("orders", ORDERS.values(), ids=ORDERS.keys())
def test_outlier_tests_match_their_twin(orders, critical):
    phi, theta = orders
    y = with_outliers(arma_series(np.random.default_rng(2), 60, phi=phi, theta=theta, mu=2.0))
    ours = vk.detect_outliers(y, vk.arma_params(phi, theta, 2.0), 1.0, critical)
    theirs = detect_outliers(y, phi, theta, 2.0, 1.0, critical)
    assert [(o.position, o.type) for o in ours] == [(s, kind) for s, kind, _, _ in theirs]
    np.testing.assert_allclose([o.size for o in ours], [w for _, _, w, _ in theirs], rtol=1e-8)
    np.testing.assert_allclose([o.tstat for o in ours], [t for _, _, _, t in theirs], rtol=1e-8)
    found = {o.position for o in ours}
    assert {10, 30, 45} <= found


# ---------------------------------------------------------------- the table


@pytest.fixture(scope="module")
def one_of_each():
    """An AR(1) with phi = -0.6 and an outlier of each type that leaves the fit sound: AO of 8
    at 40, IO of -12 at 100 (with this AR part an IO differs from an AO only in the residual
    after it, so a smaller one can pass for an AO), TC of 7 at 160, with the clean series and a pandas index of dates. (A level shift
    moves every estimator's coefficients, as it moves the process' level for a quarter of the
    series; the tests of one run at the true parameters, in the C++ tests.)"""
    phi = -0.6
    clean = arma_series(np.random.default_rng(11), 300, phi=[phi], mu=10.0)
    y = clean + 8.0 * outlier_change("AO", 40, 300) - 12.0 * np.where(
        np.arange(300) >= 100, phi ** np.maximum(np.arange(300) - 100, 0), 0.0)
    y += 7.0 * outlier_change("TC", 160, 300)
    index = pd.date_range("2024-01-01", periods=300, freq="h")
    return pd.Series(y, index=index), clean


@pytest.mark.parametrize("method", ["mm", "bip_mm", "ftau"])
def test_outlier_table_types_one_outlier_of_each_kind(one_of_each, method):
    y, clean = one_of_each
    res = vk.fit(y, 1, 0, method)
    table = res.outliers()
    assert list(table.columns) == ["position", "label", "type", "size", "tstat"]
    assert table.position.dtype == np.int64 and table.tstat.dtype == np.float64
    rows = table.set_index("position")
    # The size of an IO is the one residual it spoils: the shock and the innovation there.
    innovation = clean[100] - 10.0 + 0.6 * (clean[99] - 10.0)
    for position, kind, size in [(40, "AO", 8.0), (100, "IO", -12.0 + innovation),
                                 (160, "TC", 7.0)]:
        assert rows.loc[position, "type"] == kind
        assert rows.loc[position, "size"] == pytest.approx(size, abs=1.5)
        assert rows.loc[position, "label"] == y.index[position]
        assert abs(rows.loc[position, "tstat"]) > res.critical_value
    assert len(table) <= 5
    # cleaned: same index; the AO interpolated, the TC removed, the IO kept.
    cleaned = res.cleaned
    assert isinstance(cleaned, pd.Series) and cleaned.index.equals(y.index)
    assert abs(cleaned.iloc[40] - clean[40]) < 1.5
    assert cleaned.iloc[100] == y.iloc[100]
    assert np.abs(cleaned.iloc[160:170].to_numpy() - clean[160:170]).mean() < 0.5
    # A larger critical value gives a subset; the defaults did not change.
    strict = res.outliers(k=20.0)
    assert set(strict.position) <= set(table.position)
    assert len(res.outliers()) == len(table)


def test_numpy_input_labels_rows_by_position_and_returns_arrays(one_of_each):
    y, _ = one_of_each
    res = vk.fit(y.to_numpy(), 1, 0, "bip_mm")
    table = res.outliers()
    assert table.label.tolist() == table.position.tolist()
    assert isinstance(res.cleaned, np.ndarray)


def test_clean_series_gives_the_plain_results_back():
    y = arma_series(np.random.default_rng(3), 400, phi=[0.6], theta=[0.3], mu=1.0)
    res = vk.fit(y, 1, 1, "mm")
    plain = vk.fit(y, 1, 1, "mm", robust=False)
    assert res.robust and not plain.robust
    assert len(res.outliers()) == 0
    np.testing.assert_array_equal(res.cleaned, y)
    # The filter on clean data is the exact Kalman filter, whose residuals converge to the
    # conditional ones, up to the first value beyond 3 prediction sds (one in 370 of clean
    # normal data), which it shrinks; the difference dies out after it.
    weight = np.asarray(res._analysis.weight)
    shrunk = np.flatnonzero(weight < 1.0 - 1e-9)
    first = int(shrunk[0]) if shrunk.size else len(y) - 1
    assert first > 60
    np.testing.assert_allclose(res.resid[30:first + 1], plain.resid[30:first + 1], atol=1e-8)
    np.testing.assert_allclose(res.resid[-20:], plain.resid[-20:], atol=1e-8)
    np.testing.assert_allclose(res.fittedvalues + res.resid, y, atol=1e-12)
    np.testing.assert_allclose(res.forecast(10), plain.forecast(10), atol=1e-8)
    np.testing.assert_allclose(res.forecast_interval(10, interval="normal"),
                               plain.forecast_interval(10, interval="normal"), atol=1e-8)
    np.testing.assert_allclose(vk.acf(y, 10), vk.acf(y, 10, robust=False), rtol=1e-12)


@pytest.mark.parametrize("method", ["s", "mm", "ftau", "bip_mm"])
def test_a_bad_last_reading_does_not_move_the_forecast(method):
    rng = np.random.default_rng(4)
    y = arma_series(rng, 201, phi=[0.7], mu=3.0)
    following = y[200]
    y = y[:200].copy()
    spiked = y.copy()
    spiked[-1] += 8.0
    res = vk.fit(spiked, 1, 0, method)
    assert res.outliers().iloc[-1][["position", "type"]].tolist() == [199, "AO"]
    # The forecast from the state that never saw the last reading, at the same fit.
    phi, mu = res.raw.params.phi[0], res.raw.params.mu
    cleaned = np.asarray(res.cleaned)
    assert cleaned[-1] == pytest.approx(mu + phi * (cleaned[-2] - mu), abs=1.0)
    # Two steps from the reading before it (on the cleaned series), plus any level shift
    # found, which goes on (mm finds a weak one at 181 here).
    table = res.outliers()
    shifts = table[table.type == "LS"]["size"].sum()
    expected = mu + phi * phi * (cleaned[-2] - mu) + shifts
    assert res.forecast(1)[0] == pytest.approx(expected, abs=1e-8)
    assert abs(res.forecast(1)[0] - (mu + phi * phi * (y[-2] - mu))) < 0.5
    low, high = res.forecast_interval(1, interval="normal")[0]
    assert low < following < high
    # The one-step interval is wider than sigma alone: the last state is not known.
    assert (high - low) / 2 == pytest.approx(1.96 * math.sqrt(res.sigma2 * (1 + phi * phi)),
                                             rel=1e-3)
    # The empirical interval is widened by the same factor over the quantiles of the
    # residuals, which know nothing of the rejected reading.
    low_e, high_e = res.forecast_interval(1, interval="empirical")[0]
    assert low_e < following < high_e
    assert (high_e - low_e) > 1.1 * 2 * 1.96 * math.sqrt(res.sigma2)
    assert 0.75 < (high_e - low_e) / (high - low) < 1.33
    classical = vk.fit(spiked, 1, 0, "mle")
    assert abs(classical.forecast(1)[0] - following) > abs(res.forecast(1)[0] - following)


def test_robust_residuals_do_not_spread_an_outlier():
    y = arma_series(np.random.default_rng(5), 300, phi=[0.6], theta=[0.5], mu=0.0)
    y[150] += 10.0
    robust = vk.fit(y, 1, 1, "bip_mm")
    plain = vk.fit(y, 1, 1, "bip_mm", robust=False)
    scale = math.sqrt(robust.sigma2)
    assert abs(robust.resid[150]) > 8 * scale
    assert np.all(np.abs(robust.resid[151:156]) < 3.5 * scale)
    assert np.any(np.abs(plain.resid[151:156]) > 3.5 * scale)
    assert np.all(np.isfinite(robust.resid)) and np.isnan(plain.resid[0])
    np.testing.assert_allclose(robust.standardized_resid,
                               robust.resid / robust._analysis.prediction_sd)


def test_classical_fits_keep_the_plain_recursion_unless_asked():
    y = arma_series(np.random.default_rng(6), 300, phi=[0.6], mu=0.0)
    y[150] += 10.0
    for method in ("ols", "mle"):
        res = vk.fit(y, 1, 0, method)
        assert not res.robust
        raw = res.raw.params
        e = arma_residuals(y, raw.phi, raw.theta, raw.mu)
        np.testing.assert_allclose(res.resid[1:], e[1:], rtol=1e-12, atol=1e-12)
        assert 150 in res.outliers().position.tolist()
        robust = vk.fit(y, 1, 0, method, robust=True)
        assert robust.robust and abs(robust.resid[151]) < 3.5 * robust._analysis.scale
        assert vk.results(res.raw, robust=True).robust
    with pytest.raises(TypeError, match="robust"):
        vk.fit(y, 1, 0, "mm", robust="yes")  # type: ignore[arg-type]


def test_a_constant_series_gives_no_outliers_and_itself_back():
    y = np.full(50, 4.0)
    with pytest.warns(RuntimeWarning, match="degenerate|NaN"):
        res = vk.results(vk.bip_mm(vk.arma_model(y, 1, 0)))
    assert len(res.outliers()) == 0
    np.testing.assert_array_equal(res.cleaned, y)
    assert np.all(np.isfinite(res.resid)) and np.all(np.isfinite(res.forecast(3)))
    assert np.all(np.isfinite(res.forecast_interval(3)))
    assert res.ljung_box(5).lb_stat.isna().all()


def test_analysis_and_outliers_pickle():
    y = with_outliers(arma_series(np.random.default_rng(7), 100, phi=[0.5], mu=0.0))
    res = vk.fit(y, 1, 0, "mm")
    analysis = pickle.loads(pickle.dumps(res._analysis))
    assert [(o.position, o.type, o.size) for o in analysis.outliers] == \
        [(o.position, o.type, o.size) for o in res._analysis.outliers]
    np.testing.assert_array_equal(analysis.state_covariance, res._analysis.state_covariance)
    np.testing.assert_array_equal(vk.robust_forecast(res.raw, analysis, 3)[0], res.forecast(3))
    assert repr(analysis.outliers[0]).startswith("outlier(position=")


# ---------------------------------------------------------------- Ljung-Box


@pytest.mark.parametrize("method", ["mle", "bip_mm"])
def test_ljung_box_matches_statsmodels_on_the_same_residuals(method):
    y = sunspots()
    res = vk.fit(y, 2, 0, method)
    ours = res.ljung_box(12)
    resid = res.resid[~np.isnan(res.resid)]
    theirs = acorr_ljungbox(resid, lags=12, model_df=2)
    assert list(ours.index) == list(range(1, 13)) and ours.index.name == "lag"
    np.testing.assert_allclose(ours.lb_stat, theirs.lb_stat, rtol=1e-10)
    np.testing.assert_allclose(ours.lb_pvalue, theirs.lb_pvalue, rtol=1e-8, atol=1e-300)
    assert ours.lb_pvalue.iloc[:2].isna().all()
    default = res.ljung_box()
    assert len(default) == min(10, len(resid) // 5)


@pytest.mark.parametrize("df", [1, 2, 3, 8, 25, 150])
def test_chi_square_tail_matches_scipy(df):
    for x in [0.0, 0.3, 1.0, df * 0.8, df * 1.5 + 3.0, 40.0, 400.0]:
        assert chi2_sf(x, df) == pytest.approx(scipy_stats.chi2.sf(x, df), rel=1e-9, abs=1e-300)


# ---------------------------------------------------------------- autocorrelations


@pytest.fixture(scope="module")
def ar2_spiked():
    y = arma_series(np.random.default_rng(8), 300, phi=[1.0, -0.5])
    clean = y.copy()
    spots = np.random.default_rng(9).choice(300, size=15, replace=False)
    y[spots] += 6.0 * np.random.default_rng(10).choice([-1.0, 1.0], size=15)
    return y, clean


@pytest.mark.parametrize("nlags", [None, 1, 5, 40])
def test_classical_acf_and_pacf_equal_statsmodels(ar2_spiked, nlags):
    y, _ = ar2_spiked
    np.testing.assert_allclose(vk.acf(y, nlags, robust=False), sm_acf(y, nlags=nlags),
                               rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(vk.pacf(y, nlags, robust=False), sm_pacf(y, nlags=nlags),
                               rtol=1e-10, atol=1e-10)


def test_robust_pacf_sees_through_the_spikes(ar2_spiked):
    y, clean = ar2_spiked
    truth = vk.pacf(clean, 2, robust=False)[2]
    assert vk.pacf(y, 2)[2] == pytest.approx(truth, abs=0.05)
    # Lag 3 moves most: of the pair of spikes at 270 and 271 the first is typed IO and stays.
    assert vk.acf(y, 3) == pytest.approx(vk.acf(clean, 3, robust=False), abs=0.07)
    assert abs(vk.pacf(y, 2, robust=False)[2] - truth) > 0.2


# ---------------------------------------------------------------- pictures


def test_pictures_are_matplotlib_figures(one_of_each):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    y, _ = one_of_each
    res = vk.fit(y, 1, 0, "bip_mm")
    diagnostics = res.plot_diagnostics()
    assert isinstance(diagnostics, Figure) and len(diagnostics.axes) == 4
    picture = res.plot(steps=10)
    assert isinstance(picture, Figure)
    labels = picture.axes[0].get_legend_handles_labels()[1]
    assert {"series", "cleaned", "AO", "IO", "TC", "forecast"} <= set(labels)


# ---------------------------------------------------------------- bad input


def test_bad_arguments_name_themselves(ar2_spiked):
    y, _ = ar2_spiked
    res = vk.fit(y, 2, 0, "mm")
    for k in (0, -1.0, math.nan, math.inf, "3", True):
        with pytest.raises(ValueError, match="k, the critical value"):
            res.outliers(k)  # type: ignore[arg-type]
    for lags in (0, -2, 2.5, "4", True, 300):
        with pytest.raises(ValueError, match="lags"):
            res.ljung_box(lags)  # type: ignore[arg-type]
    for function in (vk.acf, vk.pacf):
        for nlags in (300, 1000, -1, 2.0):
            with pytest.raises(ValueError, match="nlags"):
                function(y, nlags)  # type: ignore[arg-type]
        holed = y.copy()
        holed[7] = np.nan
        for robust in (True, False):
            with pytest.raises(ValueError, match="y holds a missing or infinite value at "
                                                 "position 7"):
                function(holed, 5, robust=robust)
        with pytest.raises(ValueError, match="y must hold at least 2"):
            function([1.0])
        with pytest.raises(ValueError, match="order"):
            function(y, 5, order=-1)
    with pytest.raises(ValueError, match="modes"):
        vk.robust_filter(y, res.raw.params, 1.0, [3] * len(y))
    with pytest.raises(ValueError, match="critical value"):
        vk.detect_outliers(y, res.raw.params, 1.0, 0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.isnan(vk.acf(np.ones(20), 3, robust=False)[1:]).all()
