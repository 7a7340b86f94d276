"""vornake.cross_validation: rolling-origin forecasts beside the values that followed, each
window's forecasts those of a fit on the values up to its cutoff."""

import warnings

import numpy as np
import pandas as pd
import pytest

import vornake as vk

from reference import arma_series

AIRLINE = dict(order=(0, 1, 1), seasonal_order=(0, 1, 1, 12), method="mle", boxcox=0.0)


def airline(seed=1, n=144):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    log = 5.0 + 0.01 * t + 0.15 * np.sin(2 * np.pi * t / 12) + np.cumsum(rng.normal(0, 0.03, n))
    return pd.Series(np.exp(log), index=pd.date_range("2001-01-01", periods=n, freq="MS"))


def direct(y, end, h, alpha=0.05, exog=None, future=None, **fit_keywords):
    """A window's forecasts and interval by a fit of its own."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = vk.fit(y[:end], exog=exog, **fit_keywords)
    frame = fit.forecast_frame(h, alpha=alpha, exog=future)
    return frame["mean"].to_numpy(), frame["lower"].to_numpy(), frame["upper"].to_numpy()


def test_monthly_windows_are_fits_up_to_each_cutoff():
    y = airline()
    cv = vk.cross_validation(y, 12, 3, **AIRLINE)
    assert list(cv.columns) == ["cutoff", "ds", "y", "forecast", "lower", "upper"]
    assert len(cv) == 36
    assert list(cv["cutoff"].unique()) == [y.index[107], y.index[119], y.index[131]]
    assert list(cv["ds"]) == list(y.index[108:])
    np.testing.assert_array_equal(cv["y"].to_numpy(), y.to_numpy()[108:])
    for window, end in enumerate((108, 120, 132)):
        rows = cv.iloc[12 * window:12 * (window + 1)]
        mean, lower, upper = direct(y.iloc[:end].to_numpy(), end, 12, p=0, q=1, method="mle",
                                    d=1, seasonal=(0, 1, 1, 12), boxcox=0.0)
        np.testing.assert_allclose(rows["forecast"].to_numpy(), mean, rtol=1e-9)
        np.testing.assert_allclose(rows["lower"].to_numpy(), lower, rtol=1e-9)
        np.testing.assert_allclose(rows["upper"].to_numpy(), upper, rtol=1e-9)
        assert np.all((rows["lower"] < rows["forecast"]) & (rows["forecast"] < rows["upper"]))


@pytest.mark.parametrize("method", ["mle", "bip_mm"])
def test_numpy_windows_overlap_with_a_shorter_step(method):
    y = arma_series(np.random.default_rng(2), 150, phi=(0.7,), mu=3.0)
    cv = vk.cross_validation(y, 8, 4, step_size=3, order=(1, 0, 0), method=method, workers=2)
    assert len(cv) == 32
    ends = [150 - 8 - 3 * k for k in (3, 2, 1, 0)]
    assert list(cv["cutoff"].unique()) == [end - 1 for end in ends]
    for window, end in enumerate(ends):
        rows = cv.iloc[8 * window:8 * (window + 1)]
        np.testing.assert_array_equal(rows["ds"].to_numpy(), np.arange(end, end + 8))
        np.testing.assert_array_equal(rows["y"].to_numpy(), y[end:end + 8])
        mean, lower, upper = direct(y, end, 8, p=1, q=0, method=method)
        np.testing.assert_allclose(rows["forecast"].to_numpy(), mean, rtol=1e-9)
        np.testing.assert_allclose(rows["upper"].to_numpy(), upper, rtol=1e-9)
    # One thread gives the same table as several.
    pd.testing.assert_frame_equal(
        vk.cross_validation(y, 8, 4, step_size=3, order=(1, 0, 0), method=method, workers=1),
        cv)


@pytest.mark.parametrize("method", ["mle", "bip_mm"])
def test_without_refit_later_windows_continue_the_first_fit(method):
    y = airline(5)
    model = dict(AIRLINE, method=method)
    kept = vk.cross_validation(y, 12, 3, refit=False, **model)
    refitted = vk.cross_validation(y, 12, 3, **model)
    pd.testing.assert_frame_equal(kept.iloc[:12], refitted.iloc[:12])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        first = vk.fit(y.iloc[:108], 0, 1, method, d=1, seasonal=(0, 1, 1, 12), boxcox=0.0)
        fixed = dict(zip(first.param_names, np.asarray(first.params).tolist()))
        for window, end in ((1, 120), (2, 132)):
            held = vk.fit(y.iloc[:end], 0, 1, method, d=1, seasonal=(0, 1, 1, 12), boxcox=0.0,
                          fixed=fixed)
            np.testing.assert_allclose(kept["forecast"].to_numpy()[12 * window:12 * window + 12],
                                       held.forecast(12).to_numpy(), rtol=1e-6)


def test_regressors_are_cut_at_each_cutoff():
    rng = np.random.default_rng(4)
    x = rng.normal(size=130)
    y = arma_series(rng, 130, phi=(0.5,), mu=1.0) + 3.0 * x
    frame = pd.DataFrame({"price": x})
    cv = vk.cross_validation(y, 5, 2, exog=frame, order=(1, 0, 0), method="mle")
    mean, _, _ = direct(y, 125, 5, exog=frame.iloc[:125], future=frame.iloc[125:], p=1, q=0,
                        method="mle")
    np.testing.assert_allclose(cv["forecast"].to_numpy()[5:], mean, rtol=1e-9)
    # Without the regressors' help the forecasts would be far worse.
    plain = vk.cross_validation(y, 5, 2, order=(1, 0, 0), method="mle")
    assert np.mean(np.abs(cv["y"] - cv["forecast"])) < 0.5 * np.mean(
        np.abs(plain["y"] - plain["forecast"]))


def test_level_and_alpha_name_the_coverage():
    y = airline(6)
    at_80 = vk.cross_validation(y, 6, 2, level=80, **AIRLINE)
    pd.testing.assert_frame_equal(at_80, vk.cross_validation(y, 6, 2, alpha=0.2, **AIRLINE))
    at_95 = vk.cross_validation(y, 6, 2, **AIRLINE)
    assert np.all(at_95["upper"] - at_95["lower"] > at_80["upper"] - at_80["lower"])


@pytest.mark.parametrize("arguments, error, message", [
    (dict(h=0, n_windows=3), ValueError, "h must be a positive integer"),
    (dict(h=12, n_windows=0), ValueError, "n_windows must be a positive integer"),
    (dict(h=12, n_windows=2, step_size=0), ValueError, "step_size must be a positive integer"),
    (dict(h=2.5, n_windows=2), TypeError, "h must be a positive integer"),
    (dict(h=12, n_windows=12), ValueError, "n_windows: y has 144 values, too few"),
    (dict(h=100, n_windows=2, step_size=50), ValueError, "n_windows: y has 144 values"),
    (dict(h=12, n_windows=2, level=95, alpha=0.05), ValueError, "level and alpha"),
    (dict(h=12, n_windows=2, level=150), ValueError, "level must be a percentage"),
    (dict(h=12, n_windows=2, exog=np.zeros(10)), ValueError, "exog must have one row"),
    (dict(h=12, n_windows=2, refit="no"), TypeError, "refit must be True or False"),
    (dict(h=12, n_windows=2, seasonal=(0, 1, 1, 12)), TypeError, "unknown model keyword"),
    (dict(h=12, n_windows=2, order=(1, 1)), ValueError, r"order must be a tuple \(p, d, q\)"),
], ids=["h zero", "no windows", "step zero", "h not an integer", "too many windows",
        "horizon too long", "level and alpha", "level over 100", "exog too short",
        "refit not a bool", "the fit's keyword", "order of two"])
def test_bad_arguments_are_refused_naming_them(arguments, error, message):
    with pytest.raises(error, match=message):
        vk.cross_validation(airline(), **arguments)
