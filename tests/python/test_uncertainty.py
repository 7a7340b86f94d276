"""Uncertainty beyond the normal model and results that live in pandas: the small-sample scale,
the sandwich covariance, forecast intervals from the residuals, pickling of results, and the
index of a pandas series carried through to residuals and forecasts."""

import concurrent.futures
import copy
import importlib.util
import json
import math
import multiprocessing
import pickle
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from scipy import stats as scipy_stats

import vornake as vk
from reference import arma_residuals, arma_series, psi_opt

BENCH = Path(__file__).resolve().parents[2] / "bench"


def load_bench():
    module_spec = importlib.util.spec_from_file_location("uncertainty_bench", BENCH / "uncertainty.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


# ---------------------------------------------------------------- the small-sample scale


@pytest.mark.release_only
@pytest.mark.parametrize("method", ["mm", "bip_mm"])
def test_corrected_scale_reproduces_the_kept_monte_carlo_figure(method):
    """The median corrected scale / sigma over the first half of the benchmark's clean AR(1)
    series at n = 50 is the kept figure of all of them (to its Monte Carlo error), inside the
    goal, and above the fit's own scale, which is biased low."""
    bench = load_bench()
    kept = json.loads(bench.FIGURES.read_text())["median_corrected_scale"][method]["50"]
    own, corrected = [], []
    with warnings.catch_warnings():
        # The odd short series is fitted next to the unit root; its scale still counts.
        warnings.simplefilter("ignore", RuntimeWarning)
        warnings.simplefilter("ignore", vk.NearUnitRootWarning)
        for y in bench.replications(1, 50, 1, 100):
            res = vk.fit(y[:50], 1, 0, method)
            own.append(res.fit_scale)
            corrected.append(math.sqrt(res.sigma2))
    median = float(np.median(corrected))
    assert median == pytest.approx(kept, abs=0.03)
    assert 0.93 <= median <= 1.07
    assert float(np.median(own)) < median - 0.05


# ---------------------------------------------------------------- the sandwich covariance


def numeric_jacobian(residuals, params, h=1e-6):
    """Central differences of residuals(params) with respect to each parameter."""
    columns = []
    for k in range(len(params)):
        step = np.zeros(len(params))
        step[k] = h
        columns.append((residuals(params + step) - residuals(params - step)) / (2 * h))
    return np.column_stack(columns)


def twin_sandwich(x, jacobian, scale, k):
    """N / (N - k) s^2 A^-1 B A^-1 with psi_opt, A = mean(psi') times the sum of g g' over the
    residuals that psi does not reject, from the plain formula."""
    u = x / scale
    h = 1e-6
    dpsi = (psi_opt(u + h) - psi_opt(u - h)) / (2 * h)
    kept = (psi_opt(u) != 0) | (dpsi != 0)
    a = np.mean(dpsi) * jacobian[kept].T @ jacobian[kept]
    b = (jacobian * psi_opt(u)[:, None] ** 2).T @ jacobian
    inverse = np.linalg.inv(a)
    used = len(x)
    return used / (used - k) * scale**2 * inverse @ b @ inverse.T


@pytest.fixture(scope="module")
def heavy_series():
    """An ARMA(1, 1) series with t3 innovations and two gross outliers."""
    rng = np.random.default_rng(77)
    e = rng.standard_t(3, 600)
    y = np.zeros(600)
    for t in range(1, 600):
        y[t] = 0.6 * y[t - 1] + e[t] + 0.3 * e[t - 1]
    y = 2.0 + y[100:]
    y[[50, 320]] += [15.0, -12.0]
    return y


@pytest.mark.parametrize("method", ["mm", "bip_mm"])
def test_sandwich_is_the_formula_on_the_residual_derivatives(heavy_series, method):
    """The robust covariance of an MM or BMM fit against the sandwich built in NumPy from
    central differences of the twin ARMA residuals at the fit's scale."""
    y = heavy_series
    res = vk.fit(y, 1, 1, method)
    s = res.fit_scale

    def residuals(b):
        return arma_residuals(y, b[:1], b[1:2], b[2])[1:]
    params = res.params.copy()
    expected = twin_sandwich(residuals(params), numeric_jacobian(residuals, params), s, 3)
    np.testing.assert_allclose(res.cov_params(), expected, rtol=1e-4)
    assert res.cov_type == "robust"


@pytest.mark.parametrize("method", ["mm", "bip_mm"])
def test_sandwich_stays_near_the_asymptotic_form_next_to_spikes(method):
    """Two spikes in an AR(1): the residual after each, on the descending part of psi, must
    not make the standard errors explode (phi's was 0.39 against 0.07 for a BMM fit)."""
    y = vk.simulate(phi=[0.6], theta=[], mu=2.0, n=200, seed=1)
    y[[50, 120]] += 8.0
    res = vk.fit(y, 1, 0, method)
    asymptotic = vk.results(res.raw, method, cov_type="asymptotic")
    ratio = res.bse / asymptotic.bse
    assert np.all((0.7 < ratio) & (ratio < 1.4)), ratio


@pytest.mark.parametrize("method", ["ols", "mm", "ftau", "bip_mm"])
def test_sandwich_agrees_with_the_asymptotic_form_at_the_normal_model(method):
    y = arma_series(np.random.default_rng(2), 2000, phi=[0.6], theta=[0.3], mu=1.0)
    robust = vk.fit(y, 1, 1, method, cov_type="robust")
    asymptotic = vk.results(robust.raw, cov_type="asymptotic")
    assert robust.cov_type == "robust" and asymptotic.cov_type == "asymptotic"
    ratio = robust.bse / asymptotic.bse
    assert np.all((0.9 < ratio) & (ratio < 1.1)), ratio
    np.testing.assert_array_equal(robust.params, asymptotic.params)


def test_cov_type_defaults_by_method_and_unknown_names_are_refused():
    y = arma_series(np.random.default_rng(3), 200, phi=[0.5])
    assert vk.fit(y, 1, 0, "mle").cov_type == "observed"
    assert vk.fit(y, 1, 0, "ols").cov_type == "asymptotic"
    assert vk.fit(y, 1, 0, "s").cov_type == "robust"
    assert "observed information" in str(vk.fit(y, 1, 0, "mle").summary())
    res = vk.fit(y, 1, 0, "mm")
    assert "sandwich" in str(res.summary())
    with pytest.raises(ValueError, match="cov_type must be one of observed, robust, asymptotic"):
        vk.fit(y, 1, 0, "mm", cov_type="opg")
    with pytest.raises(ValueError, match="cov_type"):
        vk.results(res.raw, cov_type="HC0")


# ---------------------------------------------------------------- forecast intervals


@pytest.fixture(scope="module")
def t3_fit():
    rng = np.random.default_rng(11)
    e = rng.standard_t(3, 400)
    y = np.zeros(400)
    for t in range(1, 400):
        y[t] = 0.5 * y[t - 1] + e[t]
    return vk.fit(y[100:], 1, 0, "bip_mm")


def test_interval_kinds_follow_their_definitions(t3_fit):
    res = t3_fit
    alpha = 0.1
    mean = res.forecast(3)
    frame = res.forecast_frame(3, alpha, interval="normal")
    z = scipy_stats.norm.ppf(1 - alpha / 2)
    np.testing.assert_allclose(frame["mean"], mean)
    np.testing.assert_allclose(frame["lower"], mean - z * frame["se"], rtol=1e-12)
    phi = res.params[0]
    np.testing.assert_allclose(frame["se"] ** 2,
                               res.sigma2 * np.cumsum(phi ** (2 * np.arange(3))), rtol=1e-9)
    # One step ahead the empirical interval is the forecast plus the Weibull quantiles of the
    # residuals, widened by sqrt((N + k) / (N - k)): the robust residuals without those of
    # the additive outliers, level shifts and temporary changes found, and widened again by
    # the filter's one-step sd over sigma when the filter is unsure of the last state.
    e = np.array(res.resid, dtype=float)
    table = res.outliers()
    e[table.position[table.type != "IO"].to_numpy()] = np.nan
    e = e[1:][np.isfinite(e[1:])]
    widened = e * math.sqrt((len(e) + 2) / (len(e) - 2))
    low, high = np.quantile(widened, [alpha / 2, 1 - alpha / 2], method="weibull")
    ratio = max(1.0, frame["se"].iloc[0] / math.sqrt(res.sigma2))
    low, high = low * ratio, high * ratio
    empirical = res.forecast_interval(1, alpha, interval="empirical")
    np.testing.assert_allclose(empirical[0], [mean[0] + low, mean[0] + high], rtol=1e-12)
    # The heavy tails make the 99% quantiles of the residuals wider than normal ones.
    se = frame["se"].to_numpy()
    wide = res.forecast_interval(1, 0.01, interval="empirical")[0]
    assert wide[1] - wide[0] > 2 * scipy_stats.norm.ppf(0.995) * se[0]
    # The default of a robust fit is the empirical interval; of a Gaussian fit the normal one.
    assert res.default_interval == "empirical"
    np.testing.assert_array_equal(res.forecast_interval(3, alpha), res.forecast_interval(
        3, alpha, interval="empirical"))
    assert vk.fit(np.asarray(res.model.y), 1, 0, "mle").default_interval == "normal"


def test_bootstrap_is_reproducible_and_covers_long_horizons(t3_fit):
    res = t3_fit
    first = res.forecast_interval(400, interval="bootstrap", seed=5)
    assert np.array_equal(first, res.forecast_interval(400, interval="bootstrap", seed=5))
    assert not np.array_equal(first, res.forecast_interval(400, interval="bootstrap", seed=6))
    assert np.all(np.isfinite(first)) and np.all(first[:, 0] < first[:, 1])
    # Past the horizons with enough in-sample errors, the empirical interval is the bootstrap's.
    empirical = res.forecast_interval(400, interval="empirical", seed=5)
    np.testing.assert_array_equal(empirical[-50:], first[-50:])
    assert not np.array_equal(empirical[:50], first[:50])
    with pytest.raises(ValueError, match="interval must be one of normal, empirical, boot"):
        res.forecast_interval(3, interval="studentized")
    with pytest.raises(ValueError, match="interval"):
        res.forecast_frame(3, interval="Normal")


# ---------------------------------------------------------------- pickling


def assert_same_results(a, b):
    assert set(vars(a)) == set(vars(b))
    np.testing.assert_array_equal(a.params, b.params)
    np.testing.assert_array_equal(a.cov_params(), b.cov_params())
    np.testing.assert_array_equal(np.asarray(a.resid), np.asarray(b.resid))
    for name in ("sigma2", "fit_scale", "llf", "aic", "bic", "efficiency", "method", "cov_type"):
        assert getattr(a, name) == getattr(b, name), name
    for name in ("nobs", "sigma2", "fit_scale", "llf", "regular", "irregularity"):
        assert getattr(a._stats, name) == getattr(b._stats, name), name
    np.testing.assert_array_equal(a._stats.sandwich, b._stats.sandwich)
    pd.testing.assert_frame_equal(a.forecast_frame(6), b.forecast_frame(6))
    assert repr(a.raw) == repr(b.raw)
    assert b.raw.model is b.model


@pytest.fixture(scope="module")
def monthly():
    y = arma_series(np.random.default_rng(4), 120, phi=[0.6], mu=10.0)
    y[[30, 31]] += [8.0, -6.0]
    return pd.Series(y, index=pd.date_range("2010-01-01", periods=120, freq="MS"), name="sales")


@pytest.mark.parametrize("method, model", [
    ("mle", {}), ("bip_mm", {}), ("mm", {"d": 1}), ("mle", {"seasonal": (1, 0, 0, 12)}),
], ids=["mle", "bip_mm", "integrated", "seasonal"])
def test_results_pickle_and_deep_copy_with_every_member(monthly, method, model):
    res = vk.fit(monthly, 1, 0, method, **model)
    for copied in (pickle.loads(pickle.dumps(res)), copy.deepcopy(res)):
        assert_same_results(res, copied)
        assert copied.model is not res.model


def test_results_travel_through_a_process_pool(monthly):
    res = vk.fit(monthly, 1, 0, "mm")
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        remote = pool.submit(vk.fit, monthly, 1, 0, "mm").result()
        frame = pool.submit(vk.arma_results.forecast_frame, res, 6).result()
    assert_same_results(res, remote)
    pd.testing.assert_frame_equal(frame, res.forecast_frame(6))


# ---------------------------------------------------------------- pandas in, pandas out


@pytest.mark.parametrize("freq, after", [("MS", "2020-01-01"), ("D", "2010-05-01")],
                         ids=["monthly", "daily"])
def test_a_dated_series_gives_dated_results(monthly, freq, after):
    y = pd.Series(monthly.to_numpy(),
                  index=pd.date_range("2010-01-01", periods=120, freq=freq), name="sales")
    res = vk.fit(y, 1, 0, "mm")
    for series in (res.resid, res.fittedvalues):
        assert isinstance(series, pd.Series)
        pd.testing.assert_index_equal(series.index, y.index)
    plain = vk.fit(y.to_numpy(), 1, 0, "mm")
    np.testing.assert_array_equal(res.resid.to_numpy(), plain.resid)
    np.testing.assert_array_equal(res.params, plain.params)
    expected = pd.date_range(after, periods=6, freq=freq)
    forecast = res.forecast(6)
    pd.testing.assert_index_equal(forecast.index, expected)
    np.testing.assert_array_equal(forecast.to_numpy(), plain.forecast(6))
    interval = res.forecast_interval(6)
    assert list(interval.columns) == ["lower", "upper"]
    pd.testing.assert_index_equal(interval.index, expected)
    np.testing.assert_array_equal(interval.to_numpy(), plain.forecast_interval(6))
    frame = res.forecast_frame(6, 0.1)
    assert list(frame.columns) == ["mean", "se", "lower", "upper"]
    pd.testing.assert_index_equal(frame.index, expected)
    # The outliers are named by their dates.
    table = res.outliers()
    assert list(table.label) == list(y.index[plain.outliers().position])
    assert y.index[30] in list(table.label)
    pd.testing.assert_index_equal(res.cleaned.index, y.index)
    # A dated index whose frequency is not set is inferred; a one-column frame is its column.
    unset = pd.Series(y.to_numpy(), index=pd.DatetimeIndex(list(y.index)))
    assert unset.index.freq is None
    pd.testing.assert_index_equal(vk.fit(unset, 1, 0, "mm").forecast(6).index, expected)
    column = vk.fit(y.to_frame(), 1, 0, "mm")
    pd.testing.assert_series_equal(column.resid, res.resid)


@pytest.mark.parametrize("index, expected", [
    (pd.RangeIndex(10, 250, 2), [250, 252, 254]),
    (pd.Index(np.arange(1901, 2021)), [2021, 2022, 2023]),
    (pd.period_range("1990Q1", periods=120, freq="Q"),
     pd.period_range("2020Q1", periods=3, freq="Q")),
    (pd.DatetimeIndex(pd.date_range("2001-01-01", periods=121, freq="D").delete(7)),
     [120, 121, 122]),
    (pd.Index([f"obs{k}" for k in range(120)]), [120, 121, 122]),
], ids=["range", "integers", "quarters", "irregular dates", "strings"])
def test_forecast_labels_continue_the_index(monthly, index, expected):
    res = vk.fit(pd.Series(monthly.to_numpy(), index=index), 1, 0, "mle")
    labels = res.forecast_frame(3).index
    assert list(labels) == list(expected)
    assert list(res.forecast(3).index) == list(expected)


def test_numpy_in_stays_numpy_out_and_bad_frames_are_refused(monthly):
    res = vk.fit(monthly.to_numpy(), 1, 0, "mle")
    assert type(res.resid) is np.ndarray and type(res.fittedvalues) is np.ndarray
    assert type(res.forecast(3)) is np.ndarray
    assert type(res.forecast_interval(3)) is np.ndarray
    assert type(res.cleaned) is np.ndarray
    frame = res.forecast_frame(3)
    assert list(frame.index) == [120, 121, 122]
    two = pd.DataFrame({"a": monthly.to_numpy(), "b": monthly.to_numpy()})
    with pytest.raises(ValueError, match="y must be .* DataFrame with 2 columns"):
        vk.fit(two, 1, 0, "mle")
