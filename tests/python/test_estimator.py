"""The estimators of scikit-learn's conventions: vornake.ARIMA around vornake.fit and
vornake.AutoARIMA around vornake.select_order."""

import inspect
import pickle

import numpy as np
import pandas as pd
import pytest

import vornake as vk
from r_datasets import series

AIRLINE = dict(order=(0, 1, 1), seasonal_order=(0, 1, 1, 12), method="mle", boxcox=0)


def _airline_fit(y, **extra):
    return vk.fit(y, 0, 1, "mle", d=1, seasonal=(0, 1, 1, 12), boxcox=0, **extra)


def _regression_data(n=160, seed=7):
    """A series with an AR(1) error around 2 x_t, the regressor's n values and 6 more."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n + 6)
    y = 2.0 * x[:n] + vk.simulate(phi=[0.6], mu=10.0, n=n, seed=seed)
    return y, x[:n], x[n:]


def _assert_same(got, expected):
    """The same numbers, of the same kind: a Series or DataFrame with the same labels, or an
    array."""
    assert type(got) is type(expected)
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected)
    elif isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(got, expected)
    else:
        np.testing.assert_array_equal(got, expected)


# ---------------------------------------------------------------- parameters


def _init_defaults(kind):
    signature = inspect.signature(kind.__init__ if isinstance(kind, type) else kind)
    return {name: parameter.default for name, parameter in signature.parameters.items()
            if name != "self"}


def test_the_defaults_are_those_of_the_functions_they_call():
    """ARIMA's parameters default as vornake.fit's keywords of the same name (order's d as
    fit's d, seasonal_order as its seasonal), AutoARIMA's as select_order's arguments."""
    fit_defaults = _init_defaults(vk.fit)
    arima = _init_defaults(vk.ARIMA)
    assert arima.pop("order")[1] == fit_defaults["d"]
    assert arima.pop("seasonal_order") is fit_defaults["seasonal"]
    assert arima == {name: fit_defaults[name] for name in arima}
    selection_defaults = _init_defaults(vk.select_order)
    auto = _init_defaults(vk.AutoARIMA)
    assert set(selection_defaults) - set(auto) == {"y", "exog"}
    assert auto == {name: selection_defaults[name] for name in auto}


@pytest.mark.parametrize("kind, params", [
    (vk.ARIMA, dict(order=[2, 1, 0], seasonal_order=(1, 0, 0, 4), method="ftau", trend="n",
                    boxcox="auto", fixed={"phi_1": 0.5}, outliers="auto", types=["AO"],
                    critical=3.5, cov_type="asymptotic", robust=False, hold_location=True)),
    (vk.AutoARIMA, dict(max_p=2, max_q=1, max_P=0, max_Q=0, d="auto", D=0, seasonal=4,
                        method="mm", criterion="aicc", trend="c", boxcox=0.5,
                        robust_criterion=False, stepwise=True, workers=2)),
], ids=["ARIMA", "AutoARIMA"])
def test_parameters_are_kept_as_given_and_set_by_name(kind, params):
    estimator = kind(**params)
    got = estimator.get_params(deep=True)
    assert list(got) == list(_init_defaults(kind))
    assert all(got[name] is value for name, value in params.items())
    assert estimator.get_params(deep=False) == got
    assert repr(estimator) == f"{kind.__name__}(" + ", ".join(
        f"{name}={value!r}" for name, value in got.items() if name in params) + ")"
    # Nothing is checked before fit: a value no fit takes is stored too.
    assert kind(method="no such method").method == "no such method"

    fresh = kind()
    assert repr(fresh) == f"{kind.__name__}()"
    assert fresh.set_params(**params) is fresh
    assert fresh.get_params() == got
    assert type(fresh)(**fresh.get_params()).get_params() == got
    for wrong, message in [(dict(method="ols", orders=(1, 0, 0)), "'orders' is not a parameter of"),
                           (dict(method="ols", method__x=1), "method of .* has no parameters")]:
        with pytest.raises(ValueError, match=message):
            fresh.set_params(**wrong)
        assert fresh.get_params() == got  # nothing was set


def test_clone_makes_an_unfitted_estimator_of_the_same_parameters_which_set_params_changes():
    base = pytest.importorskip("sklearn.base")
    y = series("AirPassengers")
    model = vk.ARIMA(**AIRLINE).fit(y)
    twin = base.clone(model)
    assert twin is not model and not base.is_regressor(twin)
    assert twin.get_params() == model.get_params()
    assert not hasattr(twin, "results_")
    _assert_same(twin.fit(y).predict(12), model.predict(12))
    auto = base.clone(vk.AutoARIMA(max_p=2, max_q=2, method="mle"))
    assert auto.get_params()["max_p"] == 2

    twin.set_params(order=(1, 1, 0), method="ols")
    twin.fit(y)
    assert twin.results_.param_names == ["phi_1", "Theta_1"]
    assert twin.results_.method == "ols"
    assert not np.allclose(twin.predict(12), model.predict(12))
    assert model.results_.param_names == ["theta_1", "Theta_1"]


class _Recorded(Exception):
    pass


def test_every_parameter_reaches_the_argument_of_its_name(monkeypatch):
    """Each parameter is handed to vornake.fit (select_order) as the argument it names,
    order and seasonal_order as p, d, q and seasonal, and the series and regressors as
    given."""
    import vornake.estimator as module

    calls = []

    def recorder(function):
        def record(*args, **kwargs):
            calls.append(inspect.signature(function).bind(*args, **kwargs).arguments)
            raise _Recorded

        return record

    y, exog = object(), object()
    for kind, function, name in [(vk.ARIMA, vk.fit, "fit"),
                                 (vk.AutoARIMA, vk.select_order, "select_order")]:
        monkeypatch.setattr(module, name, recorder(function))
        params = {name: object() for name in _init_defaults(kind)}
        expected = {"y": y, "exog": exog}
        if kind is vk.ARIMA:
            params.update(order=(3, 2, 4), seasonal_order=[1, 1, 2, 7])
            expected.update(p=3, d=2, q=4, seasonal=(1, 1, 2, 7))
        expected.update((key, value) for key, value in params.items()
                        if key not in ("order", "seasonal_order"))
        with pytest.raises(_Recorded):
            kind(**params).fit(y, exog)
        assert calls.pop() == expected


# ---------------------------------------------------------------- fits and forecasts


@pytest.mark.parametrize("case", ["airline, pandas", "airline, NumPy", "ARMA, default method",
                                  "ARMA, options", "regression, pandas"])
def test_fit_and_predict_are_those_of_vornake_fit(case):
    exog = future = None
    if case.startswith("airline"):
        y = series("AirPassengers", pandas=case.endswith("pandas"))
        estimator = vk.ARIMA(**AIRLINE)
        expected = _airline_fit(y)
    elif case.startswith("ARMA"):
        y = vk.simulate(phi=[0.6], theta=[0.3], mu=5.0, n=200, seed=3)
        y[[40, 41, 120]] += [8.0, -9.0, 12.0]
        if case.endswith("default method"):
            estimator = vk.ARIMA(order=(1, 0, 1))
            expected = vk.fit(y, 1, 1)
        else:
            options = dict(cov_type="asymptotic", robust=False, hold_location=True)
            estimator = vk.ARIMA(order=(2, 0, 0), method="mm", **options)
            expected = vk.fit(y, 2, 0, "mm", **options)
            np.testing.assert_array_equal(estimator.fit(y).results_.bse, expected.bse)
    else:
        values, x, x_future = _regression_data()
        index = pd.date_range("2020-01-01", periods=len(values) + 6, freq="D")
        y = pd.Series(values, index=index[:len(values)])
        exog = pd.DataFrame({"x": x}, index=y.index)
        future = pd.DataFrame({"x": x_future}, index=index[len(values):])
        estimator = vk.ARIMA(order=(1, 0, 0), method="mle")
        expected = vk.fit(y, 1, 0, "mle", exog=exog)
    assert estimator.fit(y, exog) is estimator
    np.testing.assert_array_equal(np.asarray(estimator.results_.params),
                                  np.asarray(expected.params))
    assert estimator.results_.param_names == expected.param_names
    h = 6
    mean = estimator.predict(h, exog=future)
    bounds = estimator.predict_interval(h, alpha=0.1, exog=future)
    _assert_same(mean, expected.forecast(h, exog=future))
    _assert_same(bounds, expected.forecast_interval(h, alpha=0.1, exog=future))
    assert np.shape(bounds) == (h, 2)
    lower, upper = np.asarray(bounds).T
    assert np.all(lower < np.asarray(mean)) and np.all(np.asarray(mean) < upper)
    if isinstance(y, pd.Series):
        assert isinstance(mean, pd.Series) and isinstance(bounds, pd.DataFrame)
        assert list(bounds.columns) == ["lower", "upper"]
        assert bounds.index.equals(mean.index)
        # The steps after the series, on its frequency.
        assert len(mean.index.union(y.index)) == len(y) + h
        assert mean.index.min() > y.index.max()
        assert mean.index.freqstr == y.index.freqstr
    else:
        assert isinstance(mean, np.ndarray) and isinstance(bounds, np.ndarray)


def test_the_airline_forecasts_are_dated_after_the_series():
    y = series("AirPassengers")
    model = vk.ARIMA(**AIRLINE).fit(y)
    expected = pd.period_range("1961-01", periods=24, freq="M")
    assert model.predict(24).index.equals(expected)
    assert model.predict_interval(24).index.equals(expected)
    wide, narrow = model.predict_interval(24, alpha=0.01), model.predict_interval(24, alpha=0.2)
    assert np.all(wide["lower"] < narrow["lower"]) and np.all(narrow["upper"] < wide["upper"])
    # Of the log series the intervals are symmetric and widen with the horizon.
    width = np.log(wide["upper"].to_numpy()) - np.log(wide["lower"].to_numpy())
    assert np.all(np.diff(width) > 0)


@pytest.mark.parametrize("pandas_input", [True, False], ids=["pandas", "NumPy"])
def test_auto_arima_holds_the_model_select_order_chooses(pandas_input):
    y = series("AirPassengers", pandas=pandas_input)
    # A NumPy series has no frequency: the season is given.
    options = dict(method="mle", max_p=2, max_q=2, criterion="aicc")
    if not pandas_input:
        options["seasonal"] = 12
    auto = vk.AutoARIMA(**options).fit(y)
    selection = vk.select_order(y, **options)
    assert auto.order_ == selection.order
    assert auto.seasonal_order_ == selection.seasonal_order
    assert auto.seasonal_order_[3] == 12
    assert (auto.trend_, auto.boxcox_) == (selection.trend, selection.boxcox)
    pd.testing.assert_frame_equal(auto.selection_.table.drop(columns="time"),
                                  selection.table.drop(columns="time"))
    _assert_same(auto.predict(12), selection.results.forecast(12))
    _assert_same(auto.predict_interval(12), selection.results.forecast_interval(12))
    # The chosen model as an ARIMA: fitted as it stands, and fitted again alike.
    assert auto.model_.results_ is auto.results_
    assert auto.model_.get_params()["order"] == auto.order_
    again = vk.ARIMA(**auto.model_.get_params()).fit(y)
    _assert_same(again.predict(12), auto.predict(12))


def test_auto_arima_with_regressors_and_a_series_without_season():
    values, x, x_future = _regression_data(seed=9)
    auto = vk.AutoARIMA(max_p=2, max_q=2, d=0, method="mle").fit(values, x)
    selection = vk.select_order(values, 2, 2, d=0, method="mle", exog=x)
    assert auto.order_ == selection.order and auto.seasonal_order_ == (0, 0, 0, 0)
    assert auto.model_.get_params()["seasonal_order"] is None
    assert "x1" in auto.results_.param_names
    _assert_same(auto.predict(6, exog=x_future), selection.results.forecast(6, exog=x_future))
    with pytest.raises(ValueError, match="exog"):
        auto.predict(6)


@pytest.mark.parametrize("make", [
    lambda: vk.ARIMA(**AIRLINE).fit(series("AirPassengers")),
    lambda: vk.ARIMA(order=(1, 0, 1), method="bip_mm").fit(
        vk.simulate(phi=[0.6], theta=[0.3], n=150, seed=5)),
    lambda: vk.AutoARIMA(method="mle", max_p=2, max_q=2).fit(series("AirPassengers")),
], ids=["ARIMA, pandas", "ARIMA, NumPy, robust", "AutoARIMA"])
def test_a_pickled_fitted_estimator_predicts_the_same(make):
    estimator = make()
    again = pickle.loads(pickle.dumps(estimator))
    assert type(again) is type(estimator)
    assert again.get_params() == estimator.get_params()
    _assert_same(again.predict(8), estimator.predict(8))
    _assert_same(again.predict_interval(8, alpha=0.2), estimator.predict_interval(8, alpha=0.2))
    if isinstance(estimator, vk.AutoARIMA):
        assert (again.order_, again.seasonal_order_) == (estimator.order_,
                                                          estimator.seasonal_order_)
        _assert_same(again.model_.predict(8), estimator.predict(8))


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize("kind", [vk.ARIMA, vk.AutoARIMA])
def test_an_unfitted_estimator_says_so(kind):
    estimator = kind()
    for call in (lambda: estimator.predict(3), lambda: estimator.predict_interval(3)):
        with pytest.raises(vk.NotFittedError, match=f"This {kind.__name__} is not fitted yet: "
                                                     f"call fit"):
            call()
    with pytest.raises(ValueError):
        estimator.predict(3)
    with pytest.raises(AttributeError):
        estimator.predict(3)
    with pytest.raises(vk.NotFittedError) as raised:
        estimator.predict(3)
    again = pickle.loads(pickle.dumps(raised.value))
    assert type(again) is type(raised.value) and again.args == raised.value.args


def test_without_scikit_learn_the_error_is_vornakes_own(monkeypatch):
    import vornake.estimator as module

    def no_sklearn(name):
        raise ImportError(f"No module named {name!r}")

    monkeypatch.setattr(module, "_RAISED", [])
    monkeypatch.setattr(module.importlib, "import_module", no_sklearn)
    with pytest.raises(vk.NotFittedError) as raised:
        vk.ARIMA().predict_interval(2)
    assert type(raised.value) is vk.NotFittedError
    assert isinstance(raised.value, ValueError) and isinstance(raised.value, AttributeError)


def test_importing_vornake_leaves_scikit_learn_unimported():
    import subprocess
    import sys

    program = ("import sys, vornake; "
               "print(vornake.ARIMA().get_params()['method'], 'sklearn' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                         check=True)
    assert out.stdout.split() == ["bip_mm", "False"]


def test_an_unfitted_estimator_raises_scikit_learns_error_and_its_checks_agree():
    exceptions = pytest.importorskip("sklearn.exceptions")
    validation = pytest.importorskip("sklearn.utils.validation")
    estimator = vk.ARIMA(**AIRLINE)
    with pytest.raises(exceptions.NotFittedError):
        estimator.predict(3)
    with pytest.raises(exceptions.NotFittedError):
        validation.check_is_fitted(estimator)
    validation.check_is_fitted(estimator.fit(series("AirPassengers")))


def test_a_failed_fit_leaves_no_earlier_results():
    y = series("AirPassengers")
    model = vk.ARIMA(**AIRLINE).fit(y)
    model.set_params(method="lsq")
    with pytest.raises(ValueError, match="method"):
        model.fit(y)
    with pytest.raises(vk.NotFittedError):
        model.predict(3)
    auto = vk.AutoARIMA(method="mle", max_p=1, max_q=1).fit(y)
    auto.set_params(criterion="hq")
    with pytest.raises(ValueError, match="criterion"):
        auto.fit(y)
    assert not any(hasattr(auto, name) for name in ("order_", "results_", "model_"))


@pytest.mark.parametrize("kind, params, error, message", [
    (vk.ARIMA, dict(order=(1, 0)), ValueError, r"order must be \(p, d, q\)"),
    (vk.ARIMA, dict(order="110"), ValueError, r"order must be \(p, d, q\)"),
    (vk.ARIMA, dict(order=(1, -1, 0)), ValueError, "order d must be a non-negative integer"),
    (vk.ARIMA, dict(order=(1.5, 0, 0)), TypeError, "order p must be a non-negative integer"),
    (vk.ARIMA, dict(seasonal_order=(0, 1, 1)), ValueError,
     r"seasonal_order must be None or \(P, D, Q, s\)"),
    (vk.ARIMA, dict(seasonal_order=(0, 1, 1, 1)), ValueError,
     "seasonal_order s must be the period"),
    (vk.ARIMA, dict(seasonal_order=(1, 0, 0, 0)), ValueError,
     "seasonal_order s must be the period"),
    (vk.ARIMA, dict(seasonal_order=(0, 0, -1, 12)), ValueError,
     "seasonal_order Q must be a non-negative integer"),
    (vk.ARIMA, dict(method="lsq"), ValueError, "method must be one of"),
    (vk.ARIMA, dict(trend="x"), ValueError, "trend must be one of"),
    (vk.ARIMA, dict(boxcox="yes"), ValueError, "boxcox must be a finite number"),
    (vk.ARIMA, dict(outliers="yes"), ValueError, "outliers must be None"),
    (vk.ARIMA, dict(critical=3.0), ValueError, "critical .* goes with outliers='auto'"),
    (vk.ARIMA, dict(cov_type="sandwich"), ValueError, "cov_type must be one of"),
    (vk.ARIMA, dict(fixed={"nope": 1.0}), ValueError, "fixed names 'nope'"),
    (vk.ARIMA, dict(hold_location="yes"), ValueError, "hold_location must be True or False"),
    (vk.AutoARIMA, dict(method="lsq"), ValueError, "method must be one of"),
    (vk.AutoARIMA, dict(criterion="hq"), ValueError, "criterion must be one of"),
    (vk.AutoARIMA, dict(max_p=-1), ValueError, "max_p must be a non-negative integer"),
    (vk.AutoARIMA, dict(max_Q=-1), ValueError, "max_Q must be a non-negative integer"),
    (vk.AutoARIMA, dict(d=3), ValueError, "d must be 0, 1, 2 or None"),
    (vk.AutoARIMA, dict(D=3), ValueError, "D must be 0, 1, 2 or None"),
    (vk.AutoARIMA, dict(seasonal=0), ValueError, "seasonal must be the period"),
    (vk.AutoARIMA, dict(boxcox="x"), ValueError, "boxcox must be a finite number"),
    (vk.AutoARIMA, dict(stepwise="x"), TypeError, "stepwise must be True, False or None"),
])
def test_a_bad_parameter_is_refused_by_fit_naming_it(kind, params, error, message):
    estimator = kind(**params)  # stored without a check
    assert estimator.get_params()[next(iter(params))] is next(iter(params.values()))
    with pytest.raises(error, match=message):
        estimator.fit(series("AirPassengers"))


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.predict(-1), ValueError, "h must be an integer from 0"),
    (lambda m: m.predict(2.5), TypeError, "h must be an integer"),
    (lambda m: m.predict_interval("6"), TypeError, "h must be an integer"),
    (lambda m: m.predict_interval(6, alpha=1.5), ValueError, "alpha must lie strictly"),
    (lambda m: m.predict_interval(6, alpha="0.1"), TypeError, "alpha must be a number"),
    (lambda m: m.predict_interval(6, interval="empirical"), ValueError, "interval must be"),
])
def test_bad_forecast_arguments_are_refused_naming_them(call, error, message):
    model = vk.ARIMA(**AIRLINE).fit(series("AirPassengers"))
    with pytest.raises(error, match=message):
        call(model)
