"""Property-based tests of the entry points above the estimators: the order search
(select_order, ndiffs, nsdiffs), the fleet functions (fit_many, select_many, forecast_many, with
mappings and long tables), vornake.fit's modelling keywords (exog, gaps, fixed, boxcox,
outliers="auto") and the command line. They draw hostile but plausible inputs and hold each
call to the same verdict: a result whose numbers are finite (or NaN where the results warned or
flag the fit), or ValueError / TypeError with a sentence a user can act on; never another
exception, a warning from inside NumPy or pandas, or a traceback from the command line.

The examples are bounded by the profiles in conftest.py (HYPOTHESIS_PROFILE=thorough for a long
search); the settings below keep the slowest tests to a fraction of the profile's count."""

from __future__ import annotations

import atexit
import contextlib
import io
import math
import os
import shutil
import tempfile
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, event, given, settings, strategies as st

import vornake
from reference import arma_series
from vornake import cli

# The fraction of the profile's examples that the slow tests draw (a search, a fleet, a run of
# the command line costs tens of milliseconds where a fit costs one).
_PROFILE = settings()
SLOW = settings(max_examples=max(10, _PROFILE.max_examples // 3),
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                       HealthCheck.filter_too_much])

# Exceptions that a user can act on; anything else escaping an entry point fails the test.
EXPECTED = (ValueError, TypeError)

# Warnings that are the library's verdicts (near unit roots, NaN standard errors, degenerate
# fits, too many parameters). NumPy's and pandas' own ("overflow encountered in ...",
# "Mean of empty slice", FutureWarning) are computations that went astray.
LIBRARY_WARNINGS = (UserWarning, RuntimeWarning)


def _astray(caught):
    out = []
    for w in caught:
        text = str(w.message)
        if (not issubclass(w.category, LIBRARY_WARNINGS) or "encountered in" in text
                or "empty slice" in text or "Degrees of freedom" in text
                or issubclass(w.category, (FutureWarning, DeprecationWarning))):
            out.append(f"{w.category.__name__}: {text} ({w.filename}:{w.lineno})")
    return out


def called(function, *args, **kwargs):
    """(result, None, warnings) for a call that returned, (None, error, warnings) for one that
    raised an error a user can act on; any other exception, or a warning from a computation
    gone astray, fails the test."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result, error = function(*args, **kwargs), None
        except EXPECTED as exc:
            result, error = None, exc
    astray = _astray(caught)
    assert not astray, astray
    if error is not None:
        check_message(error)
        event(f"{function.__name__}: {type(error).__name__}")
    else:
        event(f"{function.__name__}: result")
    return result, error, [str(w.message) for w in caught]


def check_message(error):
    message = str(error)
    # A sentence, not a bare type name, a code, a key or a pybind11 signature list.
    assert len(message) >= 30, f"{type(error).__name__}: {message!r}"
    for leak in ("std::", "nknown error", "incompatible function arguments", "Invoked with",
                 "_vornake.", "object of type", "not supported between instances"):
        assert leak not in message, message


# --- strategies -------------------------------------------------------------------------------

special = st.sampled_from([0.0, -0.0, 1.0, -1.0, 1e300, -1e300, 1e-300, 5e-324, np.nan, 7.0])
finite = st.one_of(st.integers(-3, 3).map(float), st.floats(-1e3, 1e3),
                   st.sampled_from([1e300, -1e300, 1e-300, 0.0]))


@st.composite
def series(draw, min_size=0, max_size=90, positive=None):
    """A series: an ARMA path (or a random walk) in any units and level, or arbitrary values;
    with gaps, constant stretches and spikes written over it."""
    n = draw(st.integers(min_size, max_size))
    kind = draw(st.sampled_from(["arma", "arma", "walk", "walk", "values", "constant"]))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    scale = draw(st.sampled_from([1e-200, 1e-6, 1.0, 1.0, 1.0, 1.0, 1.0, 1e6, 1e200]))
    level = draw(st.sampled_from([0.0, 1.0, 100.0, -1e6, 1e12]))
    if kind == "arma":
        y = level + scale * arma_series(rng, n, draw(st.lists(st.floats(-0.7, 0.7), max_size=2)),
                                        draw(st.lists(st.floats(-0.7, 0.7), max_size=1)), burn=30)
    elif kind == "walk":
        y = level + scale * np.cumsum(rng.normal(size=n))
    elif kind == "constant":
        y = np.full(n, level)
    else:
        y = np.array(draw(st.lists(st.one_of(finite, special), min_size=n, max_size=n)),
                     dtype=float)
    for index, value in draw(st.one_of(st.just([]), st.lists(
            st.tuples(st.integers(0, max_size), special), max_size=4))):
        if index < n:
            y[index] = value
    if draw(st.booleans()):
        season = draw(st.sampled_from([4, 7, 12]))
        y = y + scale * 3.0 * np.sin(2 * np.pi * np.arange(n) / season)
    if positive or (positive is None and draw(st.booleans())):
        with np.errstate(all="ignore"):
            y = np.abs(y) + scale
    return y


FREQS = ["MS", "ME", "QS", "W", "D", "B", "h", "YS", None, "period-M", "range"]


@st.composite
def indexed(draw, y):
    """y as NumPy, a list, or a pandas Series on an index of some frequency (dates, periods,
    a RangeIndex, or irregular dates without one)."""
    form = draw(st.sampled_from(FREQS + ["numpy", "list", "irregular"]))
    n = len(y)
    if form == "numpy":
        return y
    if form == "list":
        return y.tolist()
    if form == "range":
        return pd.Series(y, index=pd.RangeIndex(n))
    if form == "period-M":
        return pd.Series(y, index=pd.period_range("2001-01", periods=n, freq="M"))
    if form == "irregular":
        days = np.cumsum(np.random.default_rng(n).integers(1, 40, size=n))
        return pd.Series(y, index=pd.Timestamp("2000-01-01") + pd.to_timedelta(days, "D"))
    if form is None:
        return pd.Series(y)
    return pd.Series(y, index=pd.date_range("2001-01-01", periods=n, freq=form))


methods = st.sampled_from(["ols", "mle", "bip_mm", "mm", "s", "ftau"])
fast_methods = st.sampled_from(["ols", "mle", "bip_mm"])
differences = st.one_of(st.none(), st.just("auto"), st.integers(0, 2), st.just(3), st.just(-1),
                        st.just(1.0), st.just(True))
boxcoxes = st.one_of(st.none(), st.none(), st.just("auto"),
                     st.sampled_from([0, 0.5, 1.0, -1.0, 2.0]),
                     st.sampled_from([np.nan, np.inf, "log", 1e300]))


# --- what a result must look like ---------------------------------------------------------------

def check_results(results, warned):
    """The numbers of a results object: finite estimates; sigma2, llf and the standard errors
    finite, or NaN where the results flag the fit or a warning said why."""
    params = np.asarray(results.params, dtype=np.float64)
    assert np.all(np.isfinite(params)), params
    flagged = bool(warned) or results.boundary or results.warning is not None
    if not flagged:
        assert math.isfinite(results.sigma2) and results.sigma2 >= 0, results.sigma2
        assert math.isfinite(results.llf), results.llf
    # Forecasts: finite, or the fit is flagged; never an exception other than ValueError.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            frame = results.forecast_frame(3)
        except EXPECTED as error:
            check_message(error)
        else:
            assert list(frame.columns)[:2] == ["mean", "se"] or "mean" in frame.columns
            assert len(frame) == 3
            mean = frame["mean"].to_numpy(dtype=float)
            assert flagged or caught or not np.any(np.isnan(mean)), frame
            # A Box-Cox forecast beyond the range of the inverse transform is its bound:
            # infinity for a negative lambda, and beyond exp(709) for the log (as documented).
            if not flagged and not caught and not (results.boxcox is not None
                                                   and results.boxcox <= 0):
                assert np.all(np.isfinite(mean)), frame
    assert not _astray(caught), _astray(caught)


# --- order selection ----------------------------------------------------------------------------

# Arguments of select_order that are wrong whatever the series; one of them replaces a valid
# one in a quarter of the examples.
BAD_SELECT_ARGUMENTS = st.sampled_from([
    ("d", 3), ("d", -1), ("d", 1.0), ("d", True), ("D", 3), ("D", "yes"), ("seasonal", 0),
    ("seasonal", -3), ("boxcox", np.nan), ("boxcox", "log"), ("boxcox", np.inf),
    ("criterion", "BIC"), ("stepwise", "yes"), ("max_p", -1), ("max_q", 2.5),
    ("robust_criterion", 1), ("workers", 0), ("method", "MLE")])


@SLOW
@given(data=st.data(), y=series(min_size=10, max_size=70), method=fast_methods,
       d=st.sampled_from([None, None, "auto", 0, 1, 2]),
       D=st.sampled_from([None, None, "auto", 0, 1]),
       seasonal=st.sampled_from([None, None, 1, 2, 4, 12, 365]),
       boxcox=st.sampled_from([None, None, None, "auto", 0.0, 0.5]),
       stepwise=st.sampled_from([None, True, False]),
       criterion=st.sampled_from(["bic", "aic", "aicc"]),
       bounds=st.tuples(st.sampled_from([None, 0, 1, 2, 40]), st.sampled_from([None, 0, 1, 2])),
       bad=st.one_of(st.none(), st.none(), st.none(), BAD_SELECT_ARGUMENTS))
def test_select_order_gives_a_selection_or_a_clear_error(data, y, method, d, D, seasonal,
                                                         boxcox, stepwise, criterion, bounds,
                                                         bad):
    y = data.draw(indexed(y))
    keywords = dict(method=method, d=d, D=D, seasonal=seasonal, boxcox=boxcox,
                    stepwise=stepwise, criterion=criterion, max_P=1, max_Q=1, workers=1)
    if bad is not None:
        keywords[bad[0]] = bad[1]
    chosen, error, warned = called(vornake.select_order, y, bounds[0], bounds[1], **keywords)
    if bad is not None and bad[0] not in ("workers",):
        assert error is not None, bad
    if error is not None:
        if bad is not None:
            assert bad[0] in str(error), (bad, str(error))
        return
    d = keywords["d"]
    p, dd, q = chosen.order
    assert all(isinstance(v, int) and v >= 0 for v in (*chosen.order, *chosen.seasonal_order))
    assert dd <= 2 and chosen.seasonal_order[1] <= 2
    if isinstance(d, int) and not isinstance(d, bool):
        assert dd == d
    table = chosen.table
    assert int(table["chosen"].sum()) == 1
    row = table[table["chosen"]].iloc[0]
    assert (row["p"], row["q"]) == (p, q)
    assert math.isfinite(row["criterion"])
    # Failed candidates say why, as ValueError or TypeError.
    for text in table["error"].dropna():
        assert text.startswith(("ValueError: ", "TypeError: ")), text
    if chosen.boxcox is not None:
        assert math.isfinite(chosen.boxcox)
    check_results(chosen.results, warned)


def test_select_order_names_a_wrong_argument_whatever_the_series():
    series_cases = [np.zeros(30), np.full(30, np.nan), np.arange(5.0), np.empty(0)]
    argument_cases = [  # (keywords, the argument the message must name)
        (dict(d=3), "d must be"), (dict(D=-1), "D must be"), (dict(d=1.0), "d must be"),
        (dict(D="yes"), "D must be"), (dict(criterion="BIC"), "criterion"),
        (dict(seasonal=0), "seasonal"), (dict(max_p=-1), "max_p"),
    ]
    for y in series_cases:
        for keywords, names in argument_cases:
            with pytest.raises(EXPECTED) as caught:
                vornake.select_order(y, method="mle", **keywords)
            assert names in str(caught.value), (keywords, str(caught.value))


@given(y=series(max_size=120), robust=st.booleans(), period=st.sampled_from([2, 4, 7, 12, 1]),
       data=st.data())
def test_unit_root_tests_give_a_count_or_a_clear_error(y, robust, period, data):
    max_d = data.draw(st.sampled_from([0, 1, 2, 3]))
    d, error, _ = called(vornake.ndiffs, y, max_d=max_d, robust=robust)
    if error is None:
        assert isinstance(d, int) and 0 <= d <= max_d
    big_d, error, _ = called(vornake.nsdiffs, y, period, robust=robust)
    if error is None:
        assert isinstance(big_d, int) and 0 <= big_d <= 1


# --- vornake.fit's modelling keywords -----------------------------------------------------------

@st.composite
def regressors(draw, n):
    """None, or k columns of regressors for n values: dummies, trends, noise, a constant or a
    copy of another column, NaN or infinities in places; as an array, a list or a DataFrame,
    sometimes of the wrong length."""
    if draw(st.integers(0, 2)) > 0:
        return None
    k = draw(st.integers(1, 3))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    rows = n + draw(st.sampled_from([0, 0, 0, 0, -1, 1]))
    columns = []
    for _ in range(k):
        kind = draw(st.sampled_from(["step", "noise", "trend", "constant", "copy", "huge"]))
        if kind == "step":
            column = (np.arange(rows) >= rows // 2).astype(float)
        elif kind == "trend":
            column = np.arange(rows, dtype=float)
        elif kind == "constant":
            column = np.ones(rows)
        elif kind == "copy" and columns:
            column = columns[0].copy()
        elif kind == "huge":
            column = 1e300 * rng.normal(size=rows)
        else:
            column = rng.normal(size=rows)
        columns.append(column)
    x = np.column_stack(columns) if columns else np.empty((rows, 0))
    if rows and draw(st.integers(0, 4)) == 0:
        x[draw(st.integers(0, rows - 1)), 0] = draw(st.sampled_from([np.nan, np.inf]))
    form = draw(st.sampled_from(["array", "frame", "list", "vector"]))
    if form == "frame":
        names = draw(st.sampled_from([None, "dup", "mu", "ok"]))
        labels = {None: list(range(k)), "dup": ["x"] * k, "mu": ["mu"] + [f"z{j}" for j in
                                                                          range(1, k)],
                  "ok": [f"z{j}" for j in range(k)]}[names]
        return pd.DataFrame(x, columns=labels)
    if form == "list":
        return x.tolist()
    if form == "vector":
        return x[:, 0]
    return x


@st.composite
def fixed_values(draw, p, q):
    if draw(st.integers(0, 2)) > 0:
        return None
    names = ["phi_1", "phi_2", "theta_1", "mu", "drift", "Phi_1", "x1", "z0", "sigma2", "beta"]
    chosen = draw(st.lists(st.sampled_from(names), max_size=3, unique=True))
    value = st.one_of(st.floats(-1.5, 1.5), st.sampled_from([np.nan, np.inf, 1e300, 0.0]),
                      st.just("0.5"))
    return {name: draw(value) for name in chosen}


@SLOW
@given(data=st.data(), y=series(min_size=10, max_size=80), p=st.integers(0, 2), q=st.integers(0, 1),
       d=st.sampled_from([0, 0, 1, 2]),
       seasonal=st.sampled_from([None, (0, 0, 0, 0), (1, 0, 0, 4), (0, 1, 1, 4), (1, 0, 1, 12),
                                 (1, 0, 1, 365)]),
       trend=st.sampled_from([None, None, None, "n", "c", "t"]),
       boxcox=st.one_of(st.none(), st.none(), boxcoxes), method=methods,
       outliers=st.sampled_from([None, None, "auto"]))
def test_fit_with_modelling_keywords_gives_results_or_a_clear_error(data, y, p, q, d, seasonal,
                                                                    trend, boxcox, method,
                                                                    outliers):
    exog = data.draw(regressors(len(y)))
    fixed = data.draw(fixed_values(p, q))
    y = data.draw(indexed(y))
    if outliers == "auto" and method not in ("ols", "mle", "bip_mm"):
        method = "mle"
    results, error, warned = called(vornake.fit, y, p, q, method, d=d, seasonal=seasonal,
                                    trend=trend, boxcox=boxcox, exog=exog, fixed=fixed,
                                    outliers=outliers)
    if error is not None:
        return
    assert results.order == (p, d, q)
    if fixed:
        for name, value in fixed.items():
            assert results.fixed[name] == pytest.approx(float(value))
    check_results(results, warned)


def test_a_seasonal_model_too_large_for_the_series_is_named_as_given():
    y = arma_series(np.random.default_rng(3), 100, [0.5], [])
    cases = [  # (p, q, seasonal, the model the message must name)
        (0, 0, (1, 0, 1, 365), "ARIMA(0, 0, 0)(1, 0, 1)_365"),
        (0, 0, (0, 0, 1, 365), "ARIMA(0, 0, 0)(0, 0, 1)_365"),
        (1, 0, (2, 0, 0, 50), "ARIMA(1, 0, 0)(2, 0, 0)_50"),
    ]
    for p, q, seasonal, label in cases:
        for method in ("mle", "bip_mm"):
            with pytest.raises(ValueError) as caught:
                vornake.fit(y, p, q, method, seasonal=seasonal)
            message = str(caught.value)
            assert label in message, message
            assert "q = 365" not in message and "q = 50" not in message, message
    # The order search names the bound that does not fit: the seasonal one where the lags of
    # the season are what the series cannot hold.
    searches = [  # (keywords of select_order, the bound the message must name first)
        (dict(max_p=0, max_q=0, max_P=1, max_Q=1), "max_P"),
        (dict(max_p=0, max_q=0, max_P=0, max_Q=1), "max_Q"),
        (dict(max_p=1, max_q=0, max_P=1, max_Q=0), "max_P"),
        (dict(max_p=40, max_q=0, max_P=0, max_Q=0), "max_p"),
    ]
    for keywords, bound in searches:
        with pytest.raises(ValueError) as caught:
            vornake.select_order(y, method="mle", seasonal=365, D=0, d=0, **keywords)
        assert str(caught.value).startswith(f"{bound}: "), str(caught.value)


def test_a_fit_that_reproduces_a_varying_series_says_what_is_constant():
    rng = np.random.default_rng(5)
    walk = 50 + np.cumsum(rng.normal(size=40))
    season = np.tile([1.0, 2.0, 3.0, 5.0], 10)
    short = walk[:35]
    cases = [  # (series, keywords of vornake.fit, what the verdict says)
        (walk, dict(exog=walk), "the series less its regressors is constant"),
        (season, dict(seasonal=(0, 1, 0, 4)), "the differences of the series are constant"),
        (np.full(40, 3.0), dict(d=1), "the series is constant"),
        # Regressors that reproduce the series up to rounding (sigma2 near 1e-32, not 0),
        # in the ARMA errors of a seasonal model or of the differences too.
        (short, dict(exog=2.0 * short + 1.0), "the series less its regressors is constant"),
        (short, dict(exog=short, seasonal=(1, 0, 0, 4)),
         "the series less its regressors is constant"),
        (short, dict(exog=2.0 * short + 1.0, d=1),
         "the differences of the series less its regressors are constant"),
    ]
    for y, keywords, says in cases:
        for method in ("mle", "mm", "bip_mm"):
            with pytest.warns(RuntimeWarning, match=f"its scale is zero: {says}"):
                vornake.fit(y, 1, 0, method, **keywords)
    # The command line gives the same verdict in its one line.
    text = "y\n" + "".join(f"{float(v)!r}\n" for v in walk)
    status, out, err = run_cli(["fit", "FILE", "-p", "1", "-q", "0", "--method", "mle",
                                "--exog", "FILE", "--exog-columns", "y"], text)
    check_cli(status, out, err)
    assert status == 1 and "the series less its regressors is constant" in err, err


# --- the fleet ----------------------------------------------------------------------------------

@st.composite
def long_tables(draw):
    """A long table (unique_id, ds, y) of a few series: monthly or daily dates, integer times
    or irregular dates; with duplicated rows, missing values, unused categories, renamed or
    doubled columns in places."""
    k = draw(st.integers(1, 3))
    rows = []
    kind = draw(st.sampled_from(["MS", "D", "int", "irregular", "mixed"]))
    for j in range(k):
        y = draw(series(min_size=0, max_size=40))
        n = len(y)
        if kind == "int" or (kind == "mixed" and j == 1):
            times = list(range(n))
        elif kind == "irregular":
            times = list(pd.Timestamp("2020-01-01") + pd.to_timedelta(
                np.cumsum(np.random.default_rng(n + j).integers(1, 9, size=n)), "D"))
        else:
            times = list(pd.date_range("2020-01-01", periods=n, freq=kind if kind != "mixed"
                                       else "MS"))
        ids = draw(st.sampled_from([f"s{j}", j, f"s{j}"]))
        rows += [(ids, t, v) for t, v in zip(times, y)]
    frame = pd.DataFrame(rows, columns=["unique_id", "ds", "y"])
    hostile = draw(st.sampled_from(["none", "none", "duplicate", "nan_id", "category", "rename",
                                    "object_y", "drop_rows", "shuffle"]))
    if hostile == "duplicate" and len(frame):
        frame = pd.concat([frame, frame.iloc[[0]]], ignore_index=True)
    elif hostile == "nan_id" and len(frame):
        frame.loc[0, "unique_id"] = None
    elif hostile == "category":
        frame["unique_id"] = pd.Categorical(frame["unique_id"].astype(str),
                                            categories=sorted({*frame["unique_id"].astype(str),
                                                               "unused"}))
    elif hostile == "rename":
        frame = frame.rename(columns={"y": "value"})
    elif hostile == "object_y":
        frame["y"] = frame["y"].astype(object)
        if len(frame):
            frame.loc[0, "y"] = "12"
    elif hostile == "drop_rows" and len(frame) > 5:
        frame = frame.drop(index=[1, 3]).reset_index(drop=True)
    elif hostile == "shuffle":
        frame = frame.sample(frac=1.0, random_state=0)
    return frame


def _long_keywords(frame):
    return {"target_col": "value"} if "value" in frame.columns else {}


@st.composite
def fleets(draw):
    """Many series as a list, a tuple, a mapping, a wide DataFrame or a long table."""
    form = draw(st.sampled_from(["list", "mapping", "wide", "long", "long", "array"]))
    if form == "long":
        frame = draw(long_tables())
        return frame, _long_keywords(frame)
    items = draw(st.lists(series(max_size=50), min_size=0, max_size=3))
    if form == "mapping":
        return {f"k{j}": draw(indexed(y)) for j, y in enumerate(items)}, {}
    if form == "wide":
        n = min((len(y) for y in items), default=0)
        return pd.DataFrame({f"c{j}": y[:n] for j, y in enumerate(items)}), {}
    if form == "array":
        n = min((len(y) for y in items), default=0)
        return np.column_stack([y[:n] for y in items]) if items else np.empty((0, 0)), {}
    return [draw(indexed(y)) for y in items], {}


def _check_errors(frame):
    for text in frame["error"].dropna():
        assert text.startswith(("ValueError: ", "TypeError: ")), text
        assert len(text) >= 40, text


@SLOW
@given(fleet=fleets(), p=st.integers(0, 2), q=st.integers(0, 1), method=fast_methods,
       d=st.sampled_from([0, 1]), boxcox=st.sampled_from([None, 0.0, 0.5]))
def test_fit_many_gives_one_verdict_per_series(fleet, p, q, method, d, boxcox):
    series, keywords = fleet
    out, error, _ = called(vornake.fit_many, series, p, q, method, workers=2, as_frame=True,
                           d=d, boxcox=boxcox, progress=False, **keywords)
    if error is not None:
        return
    assert isinstance(out, pd.DataFrame)
    _check_errors(out)
    fitted = out[out["error"].isna()]
    for column in [c for c in out.columns if c.startswith(("phi_", "theta_"))]:
        assert np.all(np.isfinite(fitted[column].to_numpy(dtype=float))), column


@SLOW
@given(fleet=fleets(), method=fast_methods, seasonal=st.sampled_from([None, 1, 4, 12]),
       d=st.sampled_from([None, 0, 1]))
def test_select_many_gives_one_verdict_per_series(fleet, method, seasonal, d):
    series, keywords = fleet
    out, error, _ = called(vornake.select_many, series, 1, 1, method=method, seasonal=seasonal,
                           d=d, max_P=1, max_Q=0, workers=2, as_frame=True, **keywords)
    if error is not None:
        return
    assert isinstance(out, pd.DataFrame)
    _check_errors(out)
    chosen = out[out["error"].isna()]
    assert np.all(chosen[["p", "q"]].to_numpy() >= 0)


@SLOW
@given(fleet=fleets(), steps=st.sampled_from([1, 3, 0, -1]),
       order=st.sampled_from(["auto", (1, 0), (0, 1, 1), (1, 2, 3, 4), "arima"]),
       alpha=st.sampled_from([0.05, 0.2, 0.0, 1.5]), method=fast_methods)
def test_forecast_many_gives_forecasts_or_a_clear_error(fleet, steps, order, alpha, method):
    series, keywords = fleet
    extra = {"max_p": 1, "max_q": 1} if order == "auto" else {}
    out, error, _ = called(vornake.forecast_many, series, steps, order=order, alpha=alpha,
                           method=method, workers=2, **extra, **keywords)
    if error is not None:
        return
    assert isinstance(out, pd.DataFrame)
    _check_errors(out)
    good = out[out["error"].isna()]
    bounds = [c for c in out.columns if c.startswith(("lower", "upper", "lo-", "hi-"))]
    assert len(bounds) == 2, out.columns
    values = good[["mean", *bounds]].to_numpy(dtype=float)
    flagged = good["boundary"].to_numpy(dtype=bool) | good["warning"].notna().to_numpy()
    finite = np.all(np.isfinite(values), axis=1)
    assert np.all(finite | flagged), good[~(finite | flagged)]
    lower, upper = good[bounds[0]].to_numpy(float), good[bounds[1]].to_numpy(float)
    both = np.isfinite(lower) & np.isfinite(upper)
    assert np.all(lower[both] <= upper[both])


# --- the command line ---------------------------------------------------------------------------

# One directory per test process for the file that each run reads, removed at its exit.
_FILES = tempfile.mkdtemp(prefix="vornake-fuzz-")
atexit.register(shutil.rmtree, _FILES, ignore_errors=True)


def run_cli(args, text=None, raw=None):
    """Runs the command line in this process on a file holding `text` (or the bytes `raw`);
    (status, out, err)."""
    path = os.path.join(_FILES, "input.csv")
    if raw is None:
        raw = text.encode("utf-8")
    with open(path, "wb") as file:
        file.write(raw)
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err), \
            warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            status = cli.main([a.replace("FILE", path) for a in args])
        except SystemExit as exit:  # argparse: bad options
            status = exit.code
    return status, out.getvalue(), err.getvalue()


NUMBER_TEXTS = st.one_of(
    st.floats(-1e4, 1e4).map(lambda v: f"{v:.6g}"),
    st.integers(-100, 100).map(str),
    st.sampled_from(["1e300", "-1e308", "1e309", "NaN", "NA", "", "inf", "١٢", "１２", "1,5",
                     "1.234,5", "12 404", "0x1p3", "1_000", "+3", "-0", " 4 ", "\u00a07",
                     "\"5\"", "''", "#c", "1e-320"]),
)


@st.composite
def csv_texts(draw):
    """The text of a file: a column of numbers (a walk with a season, so that fits and searches
    have something to do), with a header, dates, a second column, and damage: BOM, CR or CRLF
    line ends, ragged rows, duplicate headers, odd cells, quoted cells, blank or comment
    lines, no rows at all."""
    n = draw(st.one_of(st.integers(0, 60), st.integers(30, 60)))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    y = 50 + np.cumsum(rng.normal(size=n)) + 3 * np.sin(np.arange(n) * np.pi / 6)
    cells = [f"{v:.6g}" for v in y]
    for index, text in draw(st.one_of(st.just([]), st.lists(
            st.tuples(st.integers(0, 60), NUMBER_TEXTS), max_size=3))):
        if index < n:
            cells[index] = text
    layout = draw(st.sampled_from(["one", "header", "dated", "dated-daily", "two", "semicolon",
                                   "tab", "dup-header", "dates-unsorted"]))
    sep = {"semicolon": ";", "tab": "\t"}.get(layout, ",")
    dates = [d.strftime("%Y-%m") for d in pd.date_range("2000-01", periods=n, freq="MS")]
    if layout == "dated-daily":
        dates = [d.strftime("%Y-%m-%d") for d in pd.date_range("2000-01-01", periods=n)]
    if layout == "dates-unsorted":
        dates = dates[::-1]
        if n > 3:
            dates[2] = dates[1]  # a date given twice
    x = [f"{v:.3g}" for v in rng.normal(size=n)]
    if layout == "one":
        lines = cells
    elif layout == "header":
        lines = ["value"] + cells
    elif layout in ("dated", "dated-daily", "dates-unsorted"):
        lines = ["date,y"] + [f"{a},{b}" for a, b in zip(dates, cells)]
    elif layout == "dup-header":
        lines = [f"y{sep}y"] + [f"{a}{sep}{b}" for a, b in zip(cells, x)]
    else:
        lines = [f"y{sep}x"] + [f"{a}{sep}{b}" for a, b in zip(cells, x)]
    for index, damage in draw(st.one_of(st.just([]), st.lists(st.tuples(
            st.integers(0, 61), st.sampled_from(["ragged", "blank", "comment", "quote",
                                                  "extra"])), max_size=2))):
        if index < len(lines):
            lines[index] = {"ragged": lines[index] + ",7,8", "blank": "", "comment": "# note",
                            "quote": '"' + lines[index], "extra": lines[index] + sep}[damage]
    end = draw(st.sampled_from(["\n", "\r\n", "\r"]))
    text = end.join(lines) + draw(st.sampled_from([end, ""]))
    if draw(st.integers(0, 5)) == 0:
        text = "\ufeff" + text
    return text


CLI_OPTIONS = {
    "fit": [["-p", "1", "-q", "0"], ["-p", "0", "-q", "1", "--method", "mle", "--d", "1"],
            ["-p", "1", "-q", "0", "--seasonal", "1,0,0,12", "--method", "ols"],
            ["-p", "1", "-q", "1", "--boxcox", "auto", "--method", "mle"],
            ["-p", "1", "-q", "0", "--fixed", "mu=50", "--method", "mle"],
            ["-p", "1", "-q", "0", "--fixed", "phi_1=0.5,theta_9=1"],
            ["-p", "1", "-q", "0", "--outliers", "auto", "--method", "mle"],
            ["-p", "1", "-q", "0", "--exog-columns", "x", "--column", "y", "--method", "mle"],
            ["-p", "1", "-q", "0", "--exog", "FILE", "--exog-columns", "1", "--column", "0"],
            ["-p", "0", "-q", "0", "--seasonal", "1,0,1,365", "--method", "mle"],
            ["-p", "1", "-q", "0", "--column", "y", "--json"],
            ["-p", "1", "-q", "0", "--decimal", ",", "--thousands", "."]],
    "select": [["--method", "mle", "--max-p", "1", "--max-q", "1"],
               ["--method", "ols", "--d", "auto", "--seasonal", "12", "--grid"],
               ["--method", "mle", "--boxcox", "auto", "--D", "1", "--json"],
               ["--method", "bip_mm", "--max-p", "1", "--max-q", "0", "--date", "date"],
               ["--method", "mle", "--seasonal", "365", "--max-p", "0", "--max-q", "0"]],
    "forecast": [["-h", "3", "-p", "1", "-q", "0", "--method", "mle"],
                 ["-h", "2", "--auto", "--max-p", "1", "--max-q", "1", "--method", "ols"],
                 ["-h", "4", "-p", "0", "-q", "1", "--d", "1", "--seasonal", "0,1,1,12",
                  "--method", "mle", "--boxcox", "0"],
                 ["-h", "3", "-p", "1", "--fixed", "mu=1", "--method", "mle", "--json"],
                 ["-h", "2", "--max-p", "1", "--max-q", "0", "--d", "auto", "--method", "mle",
                  "--date", "0", "--column", "1"]],
}


@st.composite
def cli_calls(draw):
    command = draw(st.sampled_from(sorted(CLI_OPTIONS)))
    options = list(draw(st.sampled_from(CLI_OPTIONS[command])))
    if draw(st.integers(0, 3)) == 0:
        options += ["--column", draw(st.sampled_from(["y", "x", "1", "7", "-1", "date"]))]
    return [command, "FILE", *options]


def check_cli(status, out, err):
    assert status in (0, 1, 2), (status, err)
    assert "Traceback" not in err and "Traceback" not in out, err
    lines = err.splitlines()
    if status == 0:
        assert out, "a run that succeeded printed nothing"
        assert all(line.startswith("vornake ") and ": warning: " in line for line in lines), err
    else:
        assert out == "", out
        assert len(lines) == 1 and err.endswith("\n"), err
        assert lines[0].startswith("vornake ") and ": error: " in lines[0], err
        assert len(lines[0]) >= 40, err
        for leak in ("std::", "_vornake", "object of type", "Invoked with"):
            assert leak not in lines[0], err


@SLOW
@given(args=cli_calls(), text=csv_texts())
def test_command_line_exits_with_a_status_and_one_line(args, text):
    status, out, err = run_cli(args, text)
    event(f"cli {args[0]}: status {status}")
    check_cli(status, out, err)


@settings(max_examples=max(10, _PROFILE.max_examples // 6))
@given(args=cli_calls(), raw=st.one_of(
    st.binary(max_size=200),
    st.sampled_from([b"", b"\xef\xbb\xbf", b"y\n", b"y\r\n", b"\xff\xfe1\x002\x00",
                     b"1\n2\n\x00\n3\n", b"\r\r\r", b"y,y\n1,2\n3,4\n", b"1,2\n3\n4,5,6\n",
                     b"date,y\n2020-01,1\n2020-01,2\n", b'"1\n2\n', b"9" * 400 + b"\n1\n"])))
def test_command_line_reads_any_bytes_without_a_traceback(args, raw):
    status, out, err = run_cli(args, raw=raw)
    event(f"cli bytes: status {status}")
    check_cli(status, out, err)
