"""fit_many, forecast_many and select_many with the whole model of vornake.fit (d, seasonal,
trend, exog, fixed, boxcox): each series gets the fit and results that vornake.fit gives it
alone, the verdict on each fit (boundary, warning) is that of its results, argument errors
are raised once and the errors of a series stay in its row."""

import math
import threading
import warnings

import numpy as np
import pandas as pd
import pytest

import _vornake
import vornake as vk


def integrated(n, seed, phi=(0.5,), theta=(), start=50.0):
    w = vk.simulate(phi=list(phi), theta=list(theta), mu=0.1, n=n, seed=seed)
    return start + np.cumsum(w)


def regressors(n, seed):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"step": (np.arange(n) >= n // 2).astype(float),
                         "price": rng.standard_normal(n)})


def alone(y, p, q, method, **model):
    """vornake.fit of one series, without its warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = vk.fit(y, p, q, method, **model)
    runtime = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    return res, runtime


def over_differenced(n=200, seed=3):
    """White noise: differenced once it is an MA(1) with theta = -1."""
    return 20.0 + np.random.default_rng(seed).standard_normal(n)


@pytest.fixture(scope="module")
def fleet():
    """Integrated series of different lengths, their regressors, and the effects of the
    regressors added to the series."""
    series, exogs = {}, {}
    for k in range(5):
        n = 110 + 13 * k
        x = regressors(n, 100 + k)
        series[f"s{k}"] = integrated(n, k + 1) + 1.5 * x["step"].to_numpy() \
            - 0.7 * x["price"].to_numpy()
        exogs[f"s{k}"] = x
    return series, exogs


# (p, q, method, the model keywords of vornake.fit, whether the regressors go in)
MODELS = {
    "d = 1": (1, 0, "mle", dict(d=1), False),
    "d = 1, drift, bip_mm": (1, 1, "bip_mm", dict(d=1, trend="c"), False),
    "seasonal": (0, 1, "mle", dict(d=1, seasonal=(1, 0, 0, 4)), False),
    "trend t": (1, 0, "ols", dict(d=1, trend="t"), False),
    "regressors": (1, 0, "mle", dict(d=1), True),
    "regressors, mm, fixed": (1, 0, "mm", dict(d=1, fixed={"price": -0.7}), True),
    "log, fixed phi": (2, 0, "mle", dict(d=1, boxcox=0, fixed={"phi_2": 0.0}), False),
    "levels, fixed mean": (1, 1, "mle", dict(fixed={"mu": 0.0}, include_mean=True), False),
}


@pytest.mark.parametrize("name", list(MODELS), ids=list(MODELS))
def test_fit_many_gives_each_series_the_fit_of_vornake_fit(fleet, name):
    series, exogs = fleet
    p, q, method, model, with_exog = MODELS[name]
    if name == "levels, fixed mean":
        series = {key: np.diff(y) for key, y in series.items()}
    exog = exogs if with_exog else None
    fits = vk.fit_many(series, p, q, method, workers=3, exog=exog, **model)
    table = vk.fit_many(series, p, q, method, workers=1, exog=exog, as_frame=True, **model)
    assert list(table.index) == list(series)
    for (key, y), fit in zip(series.items(), fits, strict=True):
        res, runtime = alone(y, p, q, method, exog=None if exog is None else exog[key],
                             **model)
        assert isinstance(fit, vk.arima_fit)
        # The same fit to the last bit, whatever the number of threads.
        assert np.array_equal(fit.expanded.params.phi, res.raw.params.phi)
        assert np.array_equal(fit.expanded.params.theta, res.raw.params.theta)
        assert fit.result.final_cost == res.arima.result.final_cost
        row = table.loc[key]
        assert list(row[res.param_names].to_numpy(dtype=float)) == list(res.params)
        se = row[[f"se_{n}" for n in res.param_names]].to_numpy(dtype=float)
        np.testing.assert_array_equal(se, res.bse)
        assert (row.nobs, row.sigma2, row.llf, row.aic, row.bic) == (
            res.nobs, res.sigma2, res.llf, res.aic, res.bic)
        assert row.method == res.method and row.convergence == res.arima.result.convergence
        assert row.boundary == res.boundary
        assert (None if pd.isna(row.warning) else row.warning) == res.warning
        assert runtime == ([] if res.warning is None else [res.warning])
        assert pd.isna(row.error)
        for name_ in res.fixed:
            assert row[name_] == res.fixed[name_] and math.isnan(row[f"se_{name_}"])


def test_an_over_differenced_series_is_flagged_in_the_table_as_vornake_fit_warns(fleet):
    series, _ = fleet
    batch = dict(series, noise=over_differenced())
    table = vk.fit_many(batch, 0, 1, "mle", d=1, trend="n", as_frame=True)
    res, runtime = alone(batch["noise"], 0, 1, "mle", d=1, trend="n")
    assert res.boundary and np.isnan(res.bse).all() and runtime == [res.warning]
    row = table.loc["noise"]
    assert row.boundary and row.convergence and row.warning == res.warning
    assert "the MA part is at or next to the invertibility boundary" in row.warning
    assert math.isnan(row.se_theta_1) and row.theta_1 == res.params[0]
    assert not table.drop(index="noise").boundary.any()
    assert table.drop(index="noise").warning.isna().all()
    # The plain ARMA table flags the differenced series alike, from its roots alone.
    w = {key: np.diff(y) for key, y in batch.items()}
    plain = vk.fit_many(w, 0, 1, "mle", as_frame=True)
    arma, arma_warnings = alone(w["noise"], 0, 1, "mle")
    assert arma.boundary and plain.loc["noise"].boundary
    assert plain.loc["noise"].warning == arma.warning == arma_warnings[0]
    for key in series:
        assert plain.loc[key].boundary == alone(w[key], 0, 1, "mle")[0].boundary


def test_exog_is_shared_or_per_series_in_every_form(fleet):
    series, exogs = fleet
    keys = list(series)
    n = 100
    same = {key: y[:n] for key, y in series.items()}
    shared = exogs[keys[0]].iloc[:n]
    by_key = vk.fit_many(same, 1, 0, "mle", d=1, exog=shared, as_frame=True)
    assert list(by_key.columns[:3]) == ["phi_1", "step", "price"]
    as_list = vk.fit_many(same, 1, 0, "mle", d=1, exog=[shared] * len(keys), as_frame=True)
    as_mapping = vk.fit_many(same, 1, 0, "mle", d=1, exog={k: shared for k in keys},
                             as_frame=True)
    frame = vk.fit_many(pd.DataFrame(same), 1, 0, "mle", d=1, exog=shared.to_numpy(),
                        as_frame=True)
    pd.testing.assert_frame_equal(by_key, as_list, check_exact=True)
    pd.testing.assert_frame_equal(by_key, as_mapping, check_exact=True)
    # Arrays name their columns x1, x2.
    np.testing.assert_array_equal(frame[["x1", "x2"]].to_numpy(),
                                  by_key[["step", "price"]].to_numpy())


def test_a_series_that_fails_its_checks_keeps_its_error_in_its_row(fleet):
    series, exogs = fleet
    batch = dict(series)
    gap = batch["s1"].copy()
    gap[5] = np.nan
    batch["gap"] = gap
    batch["short"] = batch["s0"][:4]
    negative = batch["s2"].copy()
    negative[3] = -1.0
    batch["negative"] = negative
    per_series = {key: exogs.get(key, exogs["s1"]) for key in batch}
    per_series["short"] = exogs["s0"].iloc[:4]
    per_series["negative"] = exogs["s2"]
    per_series["gap"] = exogs["s1"]
    wrong_rows = dict(per_series, s3=exogs["s3"].iloc[:-1])
    table = vk.fit_many(batch, 1, 0, "mle", d=1, boxcox=1.0, exog=wrong_rows, as_frame=True)
    for key in ("short", "negative", "s3"):
        with pytest.raises(ValueError) as raised:
            vk.fit(batch[key], 1, 0, "mle", d=1, boxcox=1.0, exog=wrong_rows[key])
        row = table.loc[key]
        assert row.error == f"ValueError: {raised.value}", key
        assert np.isnan(row[["phi_1", "step", "price", "sigma2"]].to_numpy(dtype=float)).all()
        assert not row.convergence and not row.boundary and pd.isna(row.method)
    assert table.drop(index=["short", "negative", "s3"]).error.isna().all()
    # A gap is a missing value the model takes, in the table as in vornake.fit.
    alone = vk.fit(batch["gap"], 1, 0, "mle", d=1, boxcox=1.0, exog=per_series["gap"])
    np.testing.assert_array_equal(table.loc["gap", ["phi_1", "step", "price"]].to_numpy(float),
                                  alone.params)


@pytest.mark.parametrize("keywords, message", [
    (dict(d=-1), "d must be a non-negative integer"),
    (dict(seasonal=(0, 1, 1)), "seasonal must be a tuple"),
    (dict(seasonal=(0, 1, 1, 1)), "seasonal period s must be an integer >= 2"),
    (dict(trend="x"), "trend must be one of"),
    (dict(d=0, trend="t"), "trend 't'"),
    (dict(boxcox=math.inf), "boxcox must be a finite number"),
    (dict(include_mean=True, trend="c"), "include_mean and trend"),
    (dict(d=1, fixed={"mu": 1.0}), "fixed names 'mu'"),
    (dict(d=1, fixed={"theta_1": 0.2, "phi_1": 0.1}), "fixed holds every parameter"),
    (dict(d=1, exog=[None]), "exog holds 1 sets of regressors for 3 series"),
], ids=["negative d", "short seasonal", "period 1", "unknown trend", "trend t undifferenced",
        "infinite lambda", "include_mean and trend", "fixed unknown name", "fixed everything",
        "exog list of another length"])
def test_argument_errors_are_raised_once_before_any_fit(keywords, message):
    batch = [integrated(100, 1), integrated(90, 2), [1.0, 2.0]]  # the last fails in its row
    pattern = message.replace("(", r"\(").replace(")", r"\)")
    for as_frame in (False, True):
        with pytest.raises(ValueError, match=pattern):
            vk.fit_many(batch, 1, 1, "mle", as_frame=as_frame, **keywords)
    if "exog" not in keywords and "every parameter" not in message:
        # vornake.fit refuses them with the same message (a fit with every parameter fixed
        # is the model at those values, which the batches do not evaluate).
        with pytest.raises(ValueError, match=pattern):
            vk.fit(batch[0], 1, 1, "mle", **keywords)


def test_regressors_of_different_names_across_the_series_are_an_argument_error(fleet):
    series, exogs = fleet
    renamed = dict(exogs, s2=exogs["s2"].rename(columns={"price": "cost"}))
    with pytest.raises(ValueError, match="series 's2' has step, cost, series 's0' step, price"):
        vk.fit_many(series, 1, 0, "mle", d=1, exog=renamed)
    with pytest.raises(ValueError, match="no regressors for the series 's4'"):
        vk.fit_many(series, 1, 0, "mle", d=1, exog={k: exogs[k] for k in list(series)[:4]})


@pytest.mark.serial
def test_the_interpreter_lock_is_free_while_an_arima_batch_runs():
    series = [integrated(300, k + 1) for k in range(30)] * 4
    ticks, seen = [], []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(None)
            stop.wait(0.001)

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        _vornake._fit_arima_batch(series, None, (1, 1, 1), (0, 0, 0, 0), "n", "ftau",
                                  np.empty(0), 0, 1, True, lambda done: seen.append(len(ticks)))
    finally:
        stop.set()
        thread.join()
    assert len(seen) >= 3, "the batch was too short to be watched"
    assert seen[-1] > seen[0]


# ---------------------------------------------------------------- forecasts of many series


@pytest.mark.parametrize("name", ["d = 1", "seasonal", "regressors", "log, fixed phi",
                                  "d = 1, drift, bip_mm"])
def test_forecast_many_of_a_given_model_is_the_forecast_of_vornake_fit(fleet, name):
    series, exogs = fleet
    p, q, method, model, with_exog = MODELS[name]
    dated = {key: pd.Series(y, index=pd.date_range("2010-01-01", periods=len(y), freq="MS"))
             for key, y in series.items()}
    steps = 6
    futures = {key: regressors(steps, 7) for key in series}
    options = dict(exog=exogs, future_exog=futures) if with_exog else {}
    if with_exog:
        dated = series  # a pandas exog beside a pandas y must share its index
    table = vk.forecast_many(dated, steps, order=(p, q), method=method, workers=2,
                             **options, **model)
    for key, y in dated.items():
        res, _ = alone(y, p, q, method, exog=exogs[key] if with_exog else None, **model)
        want = res.forecast_frame(steps, exog=futures[key]) if with_exog \
            else res.forecast_frame(steps)
        got = table.xs(key, level="series")
        np.testing.assert_array_equal(got[["mean", "se", "lower", "upper"]].to_numpy(),
                                      want[["mean", "se", "lower", "upper"]].to_numpy())
        assert list(got["label"]) == list(want.index)
        assert (got["boundary"] == res.boundary).all() and got["error"].isna().all()
        assert (got["convergence"] == res.arima.result.convergence).all()


def test_forecast_many_flags_the_boundary_and_needs_the_future_regressors(fleet):
    series, exogs = fleet
    batch = dict(series, noise=over_differenced())
    table = vk.forecast_many(batch, 3, order=(0, 1, 1), method="mle", trend="n")
    res, runtime = alone(batch["noise"], 0, 1, "mle", d=1, trend="n")
    noise = table.xs("noise", level="series")
    assert noise["boundary"].all() and (noise["warning"] == res.warning).all()
    assert not table.drop(index="noise", level="series")["boundary"].any()
    with pytest.raises(ValueError, match="exog needs future_exog"):
        vk.forecast_many(series, 3, order=(1, 1, 0), method="mle", exog=exogs)
    with pytest.raises(ValueError, match="trend must be one of"):
        vk.forecast_many(series, 3, order=(1, 1, 0), method="mle", trend="q")
    # A future exog of the wrong shape fails that series only, with the error of forecast_frame.
    futures = {key: regressors(3, 1) for key in series}
    futures["s1"] = regressors(2, 1)
    table = vk.forecast_many(series, 3, order=(1, 1, 0), method="mle", exog=exogs,
                             future_exog=futures)
    with pytest.raises(ValueError) as raised:
        alone(series["s1"], 1, 0, "mle", d=1, exog=exogs["s1"])[0].forecast_frame(
            3, exog=futures["s1"])
    errors = table["error"].groupby(level="series").first()
    assert errors["s1"] == f"ValueError: {raised.value}"
    assert errors.drop("s1").isna().all()


def test_select_many_takes_per_series_regressors_and_flags_the_boundary(fleet):
    series, exogs = fleet
    keys = list(series)[:3]
    picked = {key: series[key] for key in keys}
    table = vk.select_many(picked, 1, 1, method="mle", d=1, exog={k: exogs[k] for k in keys},
                           as_frame=True)
    for key in keys:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            sel = vk.select_order(series[key], 1, 1, method="mle", d=1, exog=exogs[key])
        row = table.loc[key]
        assert (row.p, row.d, row.q) == sel.order
        assert row.boundary == sel.results.boundary
        assert np.isclose(row.criterion, sel.table.loc[sel.table["chosen"]].iloc[0].criterion,
                          rtol=0, atol=0)
    # Over-differenced noise: the MA(1) fit reaches theta = -1 with the lower criterion, and
    # the selection passes over it for the random walk, as auto.arima does; the table of the
    # selection flags the boundary fit it passed over.
    noise = vk.select_many([over_differenced()], 0, 1, method="mle", d=1, as_frame=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sel = vk.select_order(over_differenced(), 0, 1, method="mle", d=1)
    assert noise.loc[0].q == 0 and not noise.loc[0].boundary and sel.order == (0, 1, 0)
    ma = sel.table[sel.table["q"] == 1].iloc[0]
    assert ma.boundary and ma.convergence and not ma.chosen
    assert ma.criterion < sel.table.loc[sel.table["chosen"]].iloc[0].criterion
    boundary, _ = alone(over_differenced(), 0, 1, "mle", d=1)
    assert boundary.boundary and boundary.warning is not None


def test_the_arma_table_says_what_vornake_fit_warns_about_a_zero_scale():
    rng = np.random.default_rng(11)
    mostly_zero = np.where(rng.random(120) < 0.6, 0.0, rng.poisson(3.0, 120)).astype(float)
    regular = vk.simulate(phi=[0.5], n=120, seed=2)
    table = vk.fit_many({"zeros": mostly_zero, "regular": regular}, 1, 0, "mm", as_frame=True)
    res, runtime = alone(mostly_zero, 1, 0, "mm")
    assert runtime == [res.warning] and res.warning.startswith("The fit is degenerate")
    assert table.loc["zeros"].warning == res.warning and not table.loc["zeros"].boundary
    assert pd.isna(table.loc["regular"].warning) and alone(regular, 1, 0, "mm")[0].warning is None


def test_the_arima_table_says_what_vornake_fit_warns_about_a_degenerate_fit():
    rng = np.random.default_rng(5)
    walk = 50.0 + np.cumsum(rng.normal(size=35))
    season = np.tile([1.0, 2.0, 3.0, 5.0], 10)
    tiny = np.array([0.0, 3e-6, 3.67394e-22, -3e-6])
    reproduced = "The fit is degenerate: its scale is zero: the series less its regressors"
    periodic = "The fit is degenerate: its scale is zero: the differences of the series are"
    cases = [  # (series, method, model keywords, the start of the warning or None)
        (walk, "mle", dict(exog=2.0 * walk + 1.0), reproduced),
        (walk, "bip_mm", dict(exog=2.0 * walk + 1.0), reproduced),
        (season, "mle", dict(seasonal=(0, 1, 0, 4)), periodic),
        (season, "bip_mm", dict(seasonal=(0, 1, 0, 4)), periodic),
        # Three differences of four tiny values: no efficiency factor of the robust fit.
        (tiny, "bip_mm", dict(d=1), "The standard errors are NaN: the efficiency factor"),
        (walk, "mle", dict(d=1), None),
    ]
    for y, method, model, says in cases:
        res, runtime = alone(y, 1, 0, method, **model)
        table = vk.fit_many({"a": y}, 1, 0, method, as_frame=True, **model)
        if says is None:
            assert res.warning is None and runtime == [] and pd.isna(table.loc["a"].warning)
        else:
            assert res.warning.startswith(says), (method, model, res.warning)
            assert runtime == [res.warning] and table.loc["a"].warning == res.warning
