"""Arguments of the package's functions: a wrong type is reported by the argument's name and
the type it must have, without the input; vornake.fit refuses what it cannot fit and warns
about what it fits badly."""

import warnings

import numpy as np
import pandas as pd
import pytest

import _vornake
import vornake as vk
from reference import arma_series


@pytest.fixture(scope="module")
def y():
    return arma_series(np.random.default_rng(31), 200, phi=[0.6], theta=[0.3], mu=123.456789)


# Each case: the call, the exception and the start of its message.
ERRORS = {
    "fit, float order": (lambda y: vk.fit(y, 1.0, 1), TypeError,
                         "p must be an integer, got float"),
    "fit, string order": (lambda y: vk.fit(y, 1, "1"), TypeError,
                          "q must be an integer, got str"),
    "fit, 2-D array": (lambda y: vk.fit(np.column_stack([y, y]), 1, 1), ValueError,
                       "y must be one series: a 1-D array, a list of numbers, a pandas Series "
                       "or a one-column DataFrame; got an array of shape (200, 2)"),
    "fit, DataFrame": (lambda y: vk.fit(pd.DataFrame({"a": y, "b": y, "c": y}), 1, 1),
                       ValueError, "y must be one series: a 1-D array, a list of numbers, a "
                       "pandas Series or a one-column DataFrame; got a DataFrame with 3 columns"),
    "fit, number": (lambda y: vk.fit(2.5, 1, 1), TypeError, "y must be one series: a 1-D "
                    "array, a list of numbers, a pandas Series or a one-column DataFrame, got "
                    "float"),
    "fit, words": (lambda y: vk.fit(["a"] * 20, 1, 1), TypeError,
                   "y must be one series: a 1-D array, a list of numbers, a pandas Series or a "
                   "one-column DataFrame; got a list whose values are not all numbers"),
    "fit, model": (lambda y: vk.fit(vk.arma_model(y, 1, 1), 1, 1), TypeError,
                   "y must be one series: a 1-D array, a list of numbers, a pandas Series or a "
                   "one-column DataFrame, got vornake.arma_model"),
    "fit, method": (lambda y: vk.fit(y, 1, 1, "arima"), ValueError,
                    "method must be one of ols, mle, s, mm, ftau, bip_mm, got 'arima'"),
    "estimator, array": (lambda y: vk.mm(y), TypeError,
                         "model must be an arma_model, got numpy.ndarray: build one with "
                         "vornake.arma_model(y, p, q), or fit the series directly with "
                         "vornake.fit(y, p, q, method='mm')"),
    "estimator, None": (lambda y: vk.bip_mm(None), TypeError,
                        "model must be an arma_model, got NoneType"),
    "simulate, number for phi": (lambda y: vk.simulate(phi=0.5), TypeError,
                                 "phi must be a 1-D array or a list of numbers, got float"),
    "simulate, 2-D theta": (lambda y: vk.simulate(theta=np.ones((2, 2))), TypeError,
                            "theta must be a 1-D array or a list of numbers, got an array of "
                            "shape (2, 2)"),
    "simulate, float n": (lambda y: vk.simulate(n=10.0), TypeError,
                          "n must be an integer, got float"),
    "simulate, string mu": (lambda y: vk.simulate(mu="1"), TypeError,
                            "mu must be a number, got str"),
    "simulate, huge seed": (lambda y: vk.simulate(seed=2**40), ValueError,
                            "seed must be an integer from -2147483648 to 2147483647"),
    "simulate, series for e": (lambda y: vk.simulate(n=200, e=np.column_stack([y, y])),
                               TypeError, "e must be a 1-D array or a list of numbers, got an "
                               "array of shape (200, 2)"),
}


@pytest.mark.parametrize("call, kind, message", ERRORS.values(), ids=ERRORS.keys())
def test_a_wrong_argument_is_named_with_the_type_it_must_have(y, call, kind, message):
    with pytest.raises(kind) as raised:
        call(y)
    text = str(raised.value)
    assert text.startswith(message), text
    # Nothing of the input: no value of the series, no list of the arguments given.
    assert "123.4" not in text and "Invoked with" not in text and len(text) < 300


def test_the_checked_functions_give_the_compiled_results(y):
    model = vk.arma_model(y, 1, 1)
    for name in vk.ESTIMATORS:
        checked, compiled = getattr(vk, name)(model), getattr(_vornake, name)(model)
        assert repr(checked) == repr(compiled), name
        assert checked.model is not model and checked.model.read_only
        np.testing.assert_array_equal(checked.model.y, model.y)
        assert getattr(vk, name).__doc__ == getattr(_vornake, name).__doc__
    assert repr(vk.bip_mm(model=model).model) == repr(model)
    drawn = vk.simulate([0.5], [0.2], 1.0, 50, [], 10, 7)
    np.testing.assert_array_equal(drawn, _vornake.simulate([0.5], [0.2], 1.0, 50, [], 10, 7))
    np.testing.assert_array_equal(vk.simulate(phi=np.array([[0.5]]), n=20, seed=3),
                                  _vornake.simulate(phi=[0.5], n=20, seed=3))
    # The compiled module stays as it is: the binding library's own TypeError.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _vornake.mm(y)


@pytest.mark.parametrize(
    "wrap",
    [list, lambda y: y.reshape(-1, 1), pd.Series, lambda y: pd.DataFrame({"level": y}),
     lambda y: pd.Series(y, dtype="Float64")],
    ids=["list", "one-column array", "Series", "one-column DataFrame", "nullable Series"])
def test_fit_takes_one_series_in_every_form(y, wrap):
    expected = vk.fit(y, 1, 1, "ols").params
    np.testing.assert_array_equal(vk.fit(wrap(y), 1, 1, "ols").params, expected)


def test_fit_uses_bip_mm_by_default_and_names_it(y):
    res = vk.fit(y, 1, 1)
    assert res.estimator == "bip_mm" and res.method in ("mm", "bmm")
    assert repr(res.raw) == repr(vk.bip_mm(vk.arma_model(y, 1, 1)))


# ---------------------------------------------------------------- what fit refuses or warns of


def test_a_constant_series_is_refused():
    with pytest.raises(ValueError, match="y is constant: all its 80 values are equal"):
        vk.fit(np.full(80, 4.25), 1, 0, "mle")


# p + q + 1 > n / 4 warns: the boundary on both sides, and a common case.
@pytest.mark.parametrize("n, p, q, warns", [(40, 5, 4, False), (40, 5, 5, True),
                                            (44, 5, 5, False), (40, 2, 8, True),
                                            (200, 1, 1, False)])
def test_more_parameters_than_the_series_can_carry_is_a_warning(n, p, q, warns):
    y = arma_series(np.random.default_rng(n + p + q), n, phi=[0.5], theta=[0.2])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vk.fit(y, p, q, "ols")
    crowded = [w for w in caught if issubclass(w.category, UserWarning)
               and f"ARMA({p}, {q}) has {p + q + 1} parameters" in str(w.message)]
    assert len(crowded) == (1 if warns else 0), [str(w.message) for w in caught]
    if warns:
        assert f"for {n} observations" in str(crowded[0].message)
        assert crowded[0].filename == __file__  # points at the caller


def test_a_robust_fit_whose_scale_is_zero_warns_that_it_is_degenerate():
    """Counts that are zero more often than not: the robust scale, and the robust fit's, is
    zero, while the Gaussian fit is sound."""
    rng = np.random.default_rng(11)
    y = np.where(rng.random(120) < 0.6, 0.0, rng.poisson(3.0, 120)).astype(float)
    with pytest.warns(RuntimeWarning, match="The fit is degenerate: its scale is zero: more "
                                            "than half of the series' values are equal"):
        vk.fit(y, 1, 0, "mm")
    assert vk.fit(y, 1, 0, "mle").sigma2 > 0.5


# Values that are not real numbers: refused by name rather than read as their real parts or
# as nanoseconds since 1970, in every entry point that takes a series.
NOT_REAL = [
    ("complex", lambda y: y + 1j, "holds complex numbers"),
    ("complex list", lambda y: [complex(v) for v in y], "holds complex numbers"),
    ("dates", lambda y: pd.Series(pd.date_range("2000-01-01", periods=len(y))), "holds dates"),
    ("durations", lambda y: np.arange(len(y)).astype("timedelta64[s]"), "holds durations"),
]


@pytest.mark.parametrize("kind, make, says", NOT_REAL, ids=[c[0] for c in NOT_REAL])
def test_series_that_are_not_real_numbers_are_refused(y, kind, make, says):
    with pytest.raises(TypeError, match=says):
        vk.fit(make(y), 1, 0, "mle")
    with pytest.raises(TypeError, match=says):
        vk.select_order(make(y), 1, 1, method="mle")
    (outcome,) = vk.fit_many([make(y)], 1, 0, "mle")
    assert isinstance(outcome, TypeError) and says in str(outcome)


def test_a_masked_array_fits_with_its_masked_values_as_gaps(y):
    mask = np.zeros(len(y), dtype=bool)
    mask[[5, 40, 41]] = True
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        masked = vk.fit(np.ma.masked_array(y, mask=mask), 1, 0, "mle")
        gapped = vk.fit(np.where(mask, np.nan, y), 1, 0, "mle")
    assert masked.missing == 3
    np.testing.assert_array_equal(masked.params, gapped.params)


def test_forecast_horizons_beyond_ten_million_steps_are_refused_by_name(y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = vk.fit(y, 1, 0, "mle")
        integrated = vk.fit(y, 1, 0, "mle", d=1)
    for call in (lambda: res.forecast(10**12), lambda: _vornake.forecast(res.raw, 10**12),
                 lambda: _vornake.arima_forecast(integrated.arima, 10**11),
                 lambda: integrated.forecast_frame(10**8)):
        with pytest.raises(ValueError, match="steps must be at most 10,000,000"):
            call()


@pytest.mark.parametrize("alpha", [1e-300, 1e-20, 1e-12])
def test_intervals_far_out_in_the_tails_are_finite_and_nested(y, alpha):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = vk.fit(y, 1, 0, "mle")
    narrow = np.asarray(res.conf_int(alpha=0.05))
    wide = np.asarray(res.conf_int(alpha=alpha))
    assert np.all(np.isfinite(wide))
    assert np.all(wide[:, 0] < narrow[:, 0]) and np.all(wide[:, 1] > narrow[:, 1])
    bounds = np.asarray(res.forecast_interval(3, alpha=alpha))
    assert np.all(np.isfinite(bounds))


@pytest.mark.parametrize("lam", [1e6, 500.0])
def test_a_box_cox_lambda_that_overflows_the_series_is_refused_by_name(y, lam):
    with pytest.raises(ValueError, match=r"boxcox = .* takes y to values beyond the range"):
        vk.fit(np.abs(y) + 1.0, 1, 0, "mle", boxcox=lam)


def test_messages_show_numbers_as_numbers_not_as_numpy_scalars(y):
    positive = np.abs(y) + 1.0
    with_zero = np.r_[positive[:10], 0.0, positive[11:]]
    negative = -positive
    dates = pd.date_range("2020-01-01", periods=4, freq="D")
    table = pd.DataFrame({"unique_id": pd.Categorical([1] * 4, categories=[1, 3]),
                          "ds": dates, "y": [1.0, 2.0, 0.5, 3.0]})
    cases = [  # (call, the text of its message)
        (lambda: vk.fit(negative, 1, 0, "mle", boxcox=0.5), f"y holds {float(negative[0])!r}"),
        (lambda: vk.fit(with_zero, 1, 0, "mle", boxcox="auto"), "y holds 0.0 at position 10"),
        (lambda: vk.select_order(with_zero, 1, 0, method="mle", boxcox="auto", d=0),
         "y holds 0.0 at position 10"),
        (lambda: vk.fit(positive, 1, 0, "mle", boxcox=np.float64(500.0)), "boxcox = 500.0"),
        (lambda: vk.fit(positive, 1, 0, "mle", boxcox=np.float64(np.nan)), "got nan"),
        (lambda: vk.fit_many(table, 1, 0, "mle"), "the id 3 of"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as caught:
            call()
        message = str(caught.value)
        assert text in message and "np." not in message, message


@pytest.mark.parametrize("call", [
    lambda y: vk.select_order(y), lambda y: vk.select_order(y, 1, 1, d=0),
    lambda y: vk.select_order(y, 1, 1, method="mle", d=1)])
def test_order_selection_of_a_series_without_observed_values_says_so(call):
    with pytest.raises(ValueError, match="y holds no observed value: all its 50 values are "
                                         "missing"):
        call(np.full(50, np.nan))
