"""pandas in, pandas out for the estimates: the results of a pandas series give ``params``,
``bse``, ``tvalues`` and ``pvalues`` as Series by parameter name and ``conf_int()`` and
``cov_params()`` as DataFrames, as statsmodels does, with the very numbers of the NumPy
results; forecast frames are on the scale of the data under a Box-Cox transform; the pictures
of a series with dates are drawn at its dates."""

import math
import warnings
from statistics import NormalDist

import numpy as np
import pandas as pd
import pytest

import vornake as vk
from r_datasets import series as dataset
from vornake.cli.serialise import arima_to_json


def _spiked(n=160):
    y = vk.simulate(phi=[0.6], theta=[0.3], mu=10.0, n=n, seed=5)
    y[[40, 120]] += 8.0
    return y


def _regressors(n=160):
    t = np.arange(n)
    return np.column_stack([np.sin(t / 7.0), (t >= 100).astype(float)])


# Series, model: ARMA by the classical and the robust estimators, an ARMA model with gaps, a
# seasonal model of a Box-Cox transform, a regression with a fixed coefficient.
FITS = [
    ("arma-mle", _spiked, dict(p=1, q=1, method="mle")),
    ("arma-bip_mm", _spiked, dict(p=1, q=1, method="bip_mm")),
    ("arma-ftau-gaps", lambda: np.where(np.isin(np.arange(160), [10, 11, 90]), np.nan,
                                        _spiked()), dict(p=1, q=0, method="ftau")),
    ("airline-boxcox", lambda: dataset("AirPassengers", pandas=False),
     dict(p=0, q=1, method="mle", d=1, seasonal=(0, 1, 1, 12), boxcox=0.0)),
    ("regression-fixed", lambda: _spiked() + _regressors() @ [2.0, -3.0],
     dict(p=1, q=0, method="mle", fixed={"x2": -3.0}, exog="x")),
]


def _fit_both(make, model):
    """The fit of the series as a NumPy array and as a pandas Series on monthly dates (its
    regressors a DataFrame on the same dates, named as the NumPy fit names them)."""
    y = make()
    index = pd.date_range("1990-01-01", periods=len(y), freq="MS")
    model = dict(model)
    p, q = model.pop("p"), model.pop("q")
    numpy_model, pandas_model = dict(model), dict(model)
    if model.get("exog") == "x":
        x = _regressors(len(y))
        numpy_model["exog"] = x
        pandas_model["exog"] = pd.DataFrame(x, index=index, columns=["x1", "x2"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return (vk.fit(y, p, q, **numpy_model),
                vk.fit(pd.Series(y, index=index), p, q, **pandas_model))


@pytest.mark.parametrize("make, model", [case[1:] for case in FITS],
                         ids=[case[0] for case in FITS])
def test_pandas_results_name_the_numpy_numbers(make, model):
    plain, named = _fit_both(make, model)
    names = pd.Index(named.param_names)
    assert named.param_names == plain.param_names
    k = len(names)
    for member in ("params", "bse", "tvalues", "pvalues"):
        array, series = getattr(plain, member), getattr(named, member)
        assert type(array) is np.ndarray and array.shape == (k,), member
        assert isinstance(series, pd.Series) and series.index.equals(names), member
        np.testing.assert_array_equal(series.to_numpy(), array, err_msg=member)
    # Every parameter by its name.
    for j, name in enumerate(named.param_names):
        np.testing.assert_array_equal(named.params[name], plain.params[j])
    for alpha in (0.05, 0.1):
        interval = named.conf_int(alpha)
        assert isinstance(interval, pd.DataFrame) and interval.index.equals(names)
        assert interval.columns.tolist() == [0, 1]
        assert type(plain.conf_int(alpha)) is np.ndarray and plain.conf_int(alpha).shape == (k, 2)
        np.testing.assert_array_equal(interval.to_numpy(), plain.conf_int(alpha))
    cov = named.cov_params()
    assert isinstance(cov, pd.DataFrame)
    assert cov.index.equals(names) and cov.columns.equals(names)
    assert type(plain.cov_params()) is np.ndarray and plain.cov_params().shape == (k, k)
    np.testing.assert_array_equal(cov.to_numpy(), plain.cov_params())
    # What the results hand out is a copy: changing it changes nothing of the results.
    for res in (plain, named):
        before = np.asarray(res.params).copy()
        for handed in (res.params, res.bse, res.cov_params()):
            if isinstance(handed, np.ndarray):
                handed[...] = 99.0
            else:
                handed.loc[:] = 99.0
        np.testing.assert_array_equal(np.asarray(res.params), before)
        assert not np.any(np.asarray(res.bse) == 99.0)
    # The readers of the estimates inside the package see the same numbers either way.
    assert named.summary().as_text() == plain.summary().as_text()
    if not plain.plain:
        json_plain = arima_to_json(plain, model["method"])
        json_named = arima_to_json(named, model["method"])
        assert json_named == json_plain


def test_the_searches_read_named_estimates_as_arrays():
    """Order selection, the fleets and outliers="auto" read the estimates of pandas series."""
    y = _spiked()
    # Yearly dates: no season, so the search is that of the NumPy series.
    s = pd.Series(y, index=pd.date_range("1800-01-01", periods=len(y), freq="YS"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        chosen = {name: vk.select_order(series, 2, 1) for name, series in
                  (("numpy", y), ("pandas", s))}
        frames = {name: vk.select_many({"a": series}, 2, 1, as_frame=True) for name, series in
                  (("numpy", y), ("pandas", s))}
        found = {name: vk.fit(series, 1, 1, "mle", outliers="auto") for name, series in
                 (("numpy", y), ("pandas", s))}
    assert isinstance(chosen["pandas"].results.params, pd.Series)
    np.testing.assert_array_equal(chosen["pandas"].results.params.to_numpy(),
                                  chosen["numpy"].results.params)
    pd.testing.assert_frame_equal(chosen["pandas"].table.drop(columns="time"),
                                  chosen["numpy"].table.drop(columns="time"))
    pd.testing.assert_frame_equal(frames["pandas"], frames["numpy"])
    # The effects are named by their dates, and sized alike.
    assert [n.split()[0] for n in found["pandas"].param_names] == \
        [n.split()[0] for n in found["numpy"].param_names]
    assert "AO 1840" in found["pandas"].param_names and "AO 40" in found["numpy"].param_names
    np.testing.assert_array_equal(found["pandas"].params.to_numpy(), found["numpy"].params)
    np.testing.assert_array_equal(found["pandas"].outliers()["size"].to_numpy(),
                                  found["numpy"].outliers()["size"].to_numpy())


# ---------------------------------------------------------------- forecast frames


def _boxcox(x, lam):
    return np.log(x) if lam == 0.0 else (x ** lam - 1.0) / lam


def _inverse(z, lam):
    return np.exp(z) if lam == 0.0 else (lam * z + 1.0) ** (1.0 / lam)


@pytest.mark.parametrize("lam", [0.0, 0.4, -0.3])
def test_boxcox_forecast_frames_are_on_the_scale_of_the_data(lam):
    air = dataset("AirPassengers")
    res = vk.fit(air, 0, 1, "mle", d=1, seasonal=(0, 1, 1, 12), boxcox=lam)
    frame = res.forecast_frame(24, alpha=0.05)
    assert frame.columns.tolist() == ["mean", "se", "se_transformed", "lower", "upper"]
    z = NormalDist().inv_cdf(0.975)
    # The interval is the normal one of the transformed series, back-transformed: its width
    # there is 2 z se_transformed.
    np.testing.assert_allclose((_boxcox(frame["upper"], lam) - _boxcox(frame["lower"], lam))
                               / (2.0 * z), frame["se_transformed"], rtol=1e-9)
    # se is the delta-method one of the back-transformed median: g'(z_h) se_transformed.
    m, h = _boxcox(frame["mean"].to_numpy(), lam), 1e-6
    slope = (_inverse(m + h, lam) - _inverse(m - h, lam)) / (2.0 * h)
    np.testing.assert_allclose(frame["se"], slope * frame["se_transformed"], rtol=1e-6)
    # On the scale of the data, in the units of the interval: it is nearly mean -+ z se.
    ratio = (frame["upper"] - frame["lower"]) / (2.0 * z * frame["se"])
    assert ratio.between(0.97, 1.05).all(), ratio
    assert (frame["se"] > 10.0 * frame["se_transformed"]).all()
    # The mean forecast moves the mean, not the standard errors nor the interval.
    adjusted = res.forecast_frame(24, alpha=0.05, biasadj=True)
    assert (adjusted["mean"] != frame["mean"]).all()
    pd.testing.assert_frame_equal(adjusted.drop(columns="mean"), frame.drop(columns="mean"))


def test_boxcox_se_is_nan_where_the_forecast_is_at_the_bound_of_the_transform():
    # lambda = 1 shifts the series by 1 and bounds it below by 0: a series falling towards 0
    # is forecast at the bound from some step on, where the delta method has no slope.
    y = 60.0 - 0.5 * np.arange(100) + vk.simulate(phi=[0.3], n=100, seed=2)
    frame = vk.fit(y, 1, 0, "mle", d=1, trend="c", boxcox=1.0).forecast_frame(40)
    at_bound = (frame["mean"] == 0.0).to_numpy()
    assert 0 < at_bound.sum() < 40
    assert np.isnan(frame["se"].to_numpy()[at_bound]).all()
    np.testing.assert_allclose(frame["se"].to_numpy()[~at_bound],
                               frame["se_transformed"].to_numpy()[~at_bound], rtol=1e-12)
    assert np.isfinite(frame["se_transformed"]).all()


def test_boxcox_forecasts_beyond_the_doubles_are_the_bound_without_warnings():
    # A forecast of the transformed series beyond the range of the inverse transform is its
    # bound: exp(z) beyond 709 and (1 - z)^-1 for z >= 1 are infinite, without a warning
    # from the arithmetic on the way.
    rng = np.random.default_rng(9)
    cases = [  # (series, lambda, steps)
        (np.exp(np.linspace(0.0, 300.0, 100) + 0.01 * rng.normal(size=100)), 0.0, 200),
        (1.0 / (1.0 - np.linspace(0.0, 0.9, 100) - 0.001 * rng.random(100)), -1.0, 60),
    ]
    for y, lam, steps in cases:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            warnings.simplefilter("ignore", vk.NearUnitRootWarning)
            mean = vk.fit(y, 0, 0, "mle", d=1, trend="c", boxcox=lam).forecast_frame(steps)[
                "mean"].to_numpy()
        assert np.all(mean[:5] > y[-1]) and np.all(np.isfinite(mean[:5])), (lam, mean[:5])
        assert mean[-1] == np.inf, (lam, mean[-5:])


@pytest.mark.parametrize("pandas", [False, True])
@pytest.mark.parametrize("model", [dict(method="mle"), dict(method="mle", d=1),
                                   dict(method="bip_mm")], ids=["arma", "arima", "robust"])
def test_forecast_frames_without_a_transform_keep_their_columns(model, pandas):
    y = _spiked()
    if pandas:
        y = pd.Series(y, index=pd.period_range("1990-01", periods=len(y), freq="M"))
    res = vk.fit(y, 1, 0, **model)
    frame = res.forecast_frame(8, alpha=0.1, interval="normal")
    assert frame.columns.tolist() == ["mean", "se", "lower", "upper"]
    np.testing.assert_allclose((frame["upper"] - frame["lower"]) / 2.0,
                               NormalDist().inv_cdf(0.95) * frame["se"], rtol=1e-12)
    np.testing.assert_array_equal(frame["mean"].to_numpy(), np.asarray(res.forecast(8)))


# ---------------------------------------------------------------- pictures


def _dates(index):
    return index.to_numpy() if index.tz is None else index.to_pydatetime()


# The index of the series, where its values stand in the picture of the forecasts, where its
# forecasts stand, and the name of the axis; then where the residuals stand and the name of
# their axis, which are the same but for dates with no frequency to continue: the residuals
# are drawn at those dates, the series and its forecasts at the positions.
def _monthly(n):
    index = pd.date_range("2001-01-01", periods=n, freq="MS")
    return index, _dates(index), _dates(pd.date_range("2001-01-01", periods=n + 6,
                                                      freq="MS")[n:]), "date", None


def _quarterly(n):
    index = pd.period_range("1960Q1", periods=n, freq="Q")
    following = pd.period_range("1960Q1", periods=n + 6, freq="Q")[n:]
    return (index, _dates(index.to_timestamp()), _dates(following.to_timestamp()), "date",
            None)


def _hourly_utc(n):
    index = pd.date_range("2024-03-30", periods=n, freq="h", tz="UTC")
    return index, _dates(index), _dates(pd.date_range("2024-03-30", periods=n + 6, freq="h",
                                                      tz="UTC")[n:]), "date", None


def _irregular(n):
    days = np.cumsum(np.random.default_rng(3).integers(1, 5, n))
    index = pd.DatetimeIndex(np.datetime64("2020-01-01", "ns")
                             + days.astype("timedelta64[D]"))
    return index, np.arange(n), np.arange(n, n + 6), "position", (_dates(index), "date")


def _range(n):
    return pd.RangeIndex(1, n + 1), np.arange(1, n + 1), np.arange(n + 1, n + 7), "index", None


def _numpy(n):
    return None, np.arange(n), np.arange(n, n + 6), "position", None


AXES = [("monthly", _monthly), ("quarterly", _quarterly), ("hourly-utc", _hourly_utc),
        ("irregular-dates", _irregular), ("range", _range), ("numpy", _numpy)]


def _x_numbers(values):
    from matplotlib import dates

    values = np.asarray(values)
    if values.dtype.kind in "iuf":
        return values.astype(float)
    return dates.date2num(values)


@pytest.mark.parametrize("axis", [case[1] for case in AXES], ids=[case[0] for case in AXES])
def test_pictures_of_a_series_stand_at_its_dates(axis):
    pytest.importorskip("matplotlib")
    from matplotlib.collections import PolyCollection

    y = _spiked()
    index, where, after, name, residual_axis = axis(len(y))
    res = vk.fit(y if index is None else pd.Series(y, index=index), 1, 1, "bip_mm")
    table = res.outliers()
    assert {40, 120} <= set(table.position.tolist())

    ax = res.plot(steps=6, alpha=0.1).axes[0]
    lines = {line.get_label(): line for line in ax.lines}
    np.testing.assert_array_equal(np.asarray(lines["series"].get_xdata()), where)
    np.testing.assert_array_equal(np.asarray(lines["cleaned"].get_xdata()), where)
    np.testing.assert_array_equal(np.asarray(lines["forecast"].get_xdata()), after)
    for kind in set(table.type):
        at = table.position[table.type == kind].to_numpy()
        np.testing.assert_array_equal(np.asarray(lines[kind].get_xdata()), where[at])
        np.testing.assert_array_equal(np.asarray(lines[kind].get_ydata()), y[at])
    # The interval is a band over the forecasts' dates, from the lower to the upper limits.
    bands = [c for c in ax.collections if isinstance(c, PolyCollection)]
    assert len(bands) == 1 and bands[0].get_label() == "90% interval"
    corners = bands[0].get_paths()[0].vertices
    bounds = np.asarray(res.forecast_interval(6, 0.1), dtype=float)
    assert corners[:, 0].min() == pytest.approx(_x_numbers(after)[0])
    assert corners[:, 0].max() == pytest.approx(_x_numbers(after)[-1])
    assert corners[:, 1].min() == pytest.approx(bounds[:, 0].min())
    assert corners[:, 1].max() == pytest.approx(bounds[:, 1].max())
    assert ax.get_xlabel() == name

    where, name = (where, name) if residual_axis is None else residual_axis
    ax = res.plot_diagnostics().axes[0]
    standard = np.asarray(res.standardized_resid)
    residuals, *markers = ax.lines
    np.testing.assert_array_equal(np.asarray(residuals.get_xdata()),
                                  where[~np.isnan(standard)])
    marked = {line.get_label(): np.asarray(line.get_xdata()) for line in markers}
    for kind in set(table.type):
        np.testing.assert_array_equal(marked[kind],
                                      where[table.position[table.type == kind].to_numpy()])
    assert ax.get_xlabel() == name


def test_pictures_of_a_regression_without_future_values_have_no_forecasts():
    pytest.importorskip("matplotlib")
    y = _spiked() + _regressors() @ [2.0, -3.0]
    index = pd.date_range("2001-01-01", periods=len(y), freq="W")
    res = vk.fit(pd.Series(y, index=index), 1, 0, "mle", exog=_regressors())
    ax = res.plot().axes[0]
    labels = [line.get_label() for line in ax.lines]
    assert "forecast" not in labels and not ax.collections
    np.testing.assert_array_equal(np.asarray(ax.lines[0].get_xdata()), index.to_numpy())
    future = pd.DataFrame(_regressors(len(y) + 4)[len(y):], columns=["x1", "x2"])
    ax = res.plot(steps=4, exog=future).axes[0]
    forecast = {line.get_label(): line for line in ax.lines}["forecast"]
    np.testing.assert_array_equal(np.asarray(forecast.get_xdata()),
                                  pd.date_range(index[-1], periods=5, freq="W")[1:].to_numpy())
    assert not math.isnan(np.asarray(forecast.get_ydata(), dtype=float).sum())


def test_pictures_name_a_bad_horizon():
    pytest.importorskip("matplotlib")
    y = pd.Series(_spiked(), index=pd.date_range("2001-01-01", periods=160, freq="MS"))
    res = vk.fit(y, 1, 0, "mle")
    for steps in (2.5, "3", True, None):
        with pytest.raises(TypeError, match="steps must be an integer"):
            res.plot(steps=steps)  # type: ignore[arg-type]
    # No horizon, or a negative one, draws the series alone, at its dates.
    for steps in (0, -3):
        ax = res.plot(steps=steps).axes[0]
        assert not ax.collections and "forecast" not in [line.get_label() for line in ax.lines]
        np.testing.assert_array_equal(np.asarray(ax.lines[0].get_xdata()), y.index.to_numpy())
