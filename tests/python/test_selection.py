"""Order selection: the criteria, the search, the choice, and the number of differences."""

import copy
import math
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import integrate

import _vornake
import vornake as vk
from vornake import selection, unitroot

from reference import m_scale, rho_bisquare, spiked


def ar2(seed, n=200):
    return vk.simulate(phi=[1.0, -0.5], n=n, seed=seed)


def tau_twin(r):
    """The tau scale from the formula: the bisquare M-scale s0 (c1 = 1.5476, b = 1/2), then
    s0^2 mean(rho_c2(r / s0)) / E rho_c2(Z) with c2 = 6.08 and the expectation by quadrature."""
    r = np.asarray(r, dtype=float)
    r = r[np.isfinite(r)]
    s0 = m_scale(r, 0.5, rho_bisquare, tol=1e-13, max_iter=1000)
    inner = integrate.quad(
        lambda x: float(rho_bisquare(x, 6.08)) * math.exp(-x * x / 2) / math.sqrt(2 * math.pi),
        -6.08, 6.08)[0]
    expectation = inner + math.erfc(6.08 / math.sqrt(2))
    return s0 * math.sqrt(np.mean(rho_bisquare(r / s0, 6.08)) / expectation)


def by_hand(y, p, q, method, criterion, robust):
    """The criterion of ARIMA(p, 0, q) fitted by vornake.fit, from the formula."""
    with _quiet():
        results = vk.fit(y, p, q, method)
    n, k = results.nobs, len(results.params) + 1
    if robust:
        deviance = n * (math.log(2 * math.pi * tau_twin(results.resid) ** 2) + 1)
    else:
        deviance = -2 * results.llf
    penalty = {"aic": 2 * k, "bic": k * math.log(n),
               "aicc": 2 * k + 2 * k * (k + 1) / (n - k - 1)}[criterion]
    return deviance + penalty, results


class _quiet:
    def __enter__(self):
        import warnings

        self._catch = warnings.catch_warnings()
        self._catch.__enter__()
        warnings.simplefilter("ignore")

    def __exit__(self, *args):
        return self._catch.__exit__(*args)


# ------------------------------------------------------------------ criteria


def test_tau_scale_is_the_formula_and_is_consistent_at_the_normal_model():
    rng = np.random.default_rng(4)
    r = rng.standard_normal(400) * 2.5
    assert selection.tau_scale(r) == pytest.approx(tau_twin(r), rel=1e-9)
    big = rng.standard_normal(200_000) * 2.5
    assert selection.tau_scale(big) == pytest.approx(2.5, rel=0.01)
    # NaN (start-up values, gaps) are left out; a spike moves it by a bounded amount.
    with_nan = np.concatenate([[np.nan, np.nan], r])
    assert selection.tau_scale(with_nan) == selection.tau_scale(r)
    spike = r.copy()
    spike[7] = 1e6
    assert selection.tau_scale(spike) < 1.02 * selection.tau_scale(r)


def test_the_gaussian_criteria_of_a_classical_fit_are_those_of_its_results():
    y = ar2(11)
    results = vk.fit(y, 2, 1, "mle")
    k = len(results.params) + 1
    assert selection.criterion_value("aic", False, results.nobs, k, results.llf, math.nan) \
        == pytest.approx(results.aic, rel=1e-12)
    assert selection.criterion_value("bic", False, results.nobs, k, results.llf, math.nan) \
        == pytest.approx(results.bic, rel=1e-12)
    aicc = results.aic + 2 * k * (k + 1) / (results.nobs - k - 1)
    assert selection.criterion_value("aicc", False, results.nobs, k, results.llf, math.nan) \
        == pytest.approx(aicc, rel=1e-12)


@pytest.mark.parametrize("method, criterion", [("mle", "bic"), ("ols", "aic"),
                                               ("bip_mm", "bic"), ("mm", "aicc")])
def test_the_grid_is_every_order_fitted_by_hand(method, criterion):
    y = spiked(ar2(5, n=120), seed=5)
    chosen = vk.select_order(y, 2, 1, method=method, criterion=criterion, workers=2)
    table = chosen.table
    robust = method not in ("ols", "mle")
    assert chosen.robust_criterion is robust
    assert chosen.search == "grid"
    assert sorted(zip(table["p"], table["q"])) == [(p, q) for p in range(3) for q in range(2)]
    values = {}
    for row in table.itertuples():
        expected, results = by_hand(y, row.p, row.q, method, criterion, robust)
        assert row.criterion == pytest.approx(expected, rel=1e-9, abs=1e-9)
        assert row.sigma2 == results.sigma2 and row.llf == results.llf
        assert row.convergence == results.raw.result.convergence
        assert row.time >= 0.0
        values[(row.p, row.q)] = expected
    best = min(values, key=values.get)
    assert chosen.order == (best[0], 0, best[1])
    assert table["chosen"].sum() == 1
    assert tuple(table.loc[table["chosen"], ["p", "q"]].iloc[0]) == best
    assert list(table["criterion"]) == sorted(table["criterion"])
    # The chosen results are those vornake.fit gives for the chosen orders.
    direct = vk.fit(y, best[0], best[1], method)
    np.testing.assert_array_equal(chosen.results.params, direct.params)
    np.testing.assert_array_equal(chosen.results.resid, direct.resid)


def test_the_choice_does_not_depend_on_the_number_of_workers():
    y = spiked(ar2(8), seed=8)
    one = vk.select_order(y, 3, 3, workers=1).table
    two = vk.select_order(y, 3, 3, workers=2).table
    pd.testing.assert_frame_equal(one.drop(columns="time"), two.drop(columns="time"))


# ------------------------------------------------------------------ choices


# Series on which the robust choice is right (bench/select_order.py measures how often it is).
@pytest.mark.release_only
@pytest.mark.parametrize("seed", [2, 3, 5, 7])
def test_spikes_do_not_fool_the_robust_choice_of_an_ar2(seed):
    y = spiked(ar2(seed), seed=seed + 100)
    robust = vk.select_order(y, 3, 3)
    assert robust.order == (2, 0, 0)
    assert robust.criterion_label == "robust bic"
    # The Gaussian criterion of the same robust fits is pulled away by the spikes.
    gaussian = vk.select_order(y, 3, 3, robust_criterion=False)
    assert gaussian.order != (2, 0, 0)


@pytest.mark.release_only
@pytest.mark.parametrize("phi, theta, order", [([0.6], [], (1, 0, 0)),
                                               ([], [0.6], (0, 0, 1)),
                                               ([1.0, -0.5], [], (2, 0, 0))])
def test_clean_series_of_a_clear_model_get_their_order(phi, theta, order):
    y = vk.simulate(phi=phi, theta=theta, n=300, seed=21)
    for method in ("mle", "bip_mm"):
        assert vk.select_order(y, 3, 3, method=method, d=0).order == order


def test_stepwise_search_moves_to_the_best_neighbour_within_the_bounds():
    y = spiked(ar2(3), seed=103)
    grid = vk.select_order(y, 4, 4, stepwise=False)
    step = vk.select_order(y, 4, 4, stepwise=True)
    assert step.search == "stepwise" and grid.search == "grid"
    assert step.order == grid.order == (2, 0, 0)
    visited = list(zip(step.table["p"], step.table["q"]))
    assert len(set(visited)) == len(visited) < len(grid.table)
    assert all(0 <= p <= 4 and 0 <= q <= 4 for p, q in visited)
    # The chosen model beats every one of its neighbours, which were all tried.
    for p, q in [(1, 0), (3, 0), (2, 1), (1, 1), (3, 1)]:
        assert (p, q) in visited
    # Beyond 36 candidates the search is stepwise by default.
    assert vk.select_order(y, 5, 6).search == "stepwise"


def test_a_seasonal_search_tries_the_seasonal_orders():
    rng = np.random.default_rng(2)
    n, s = 144, 12
    e = rng.standard_normal(n + s)
    y = e[s:] + 0.7 * e[:-s]
    chosen = vk.select_order(y, 1, 1, method="mle", seasonal=s, max_P=1, max_Q=1)
    assert {"P", "D", "Q", "s"} <= set(chosen.table.columns)
    assert len(chosen.table) == 16
    assert chosen.seasonal_order == (0, 0, 1, 12)
    assert chosen.results.seasonal_order == (0, 0, 1, 12)


def test_pandas_in_gives_pandas_results():
    index = pd.date_range("2024-01-01", periods=150, freq="D")
    y = pd.Series(vk.simulate(phi=[0.6], n=150, seed=4), index=index)
    chosen = vk.select_order(y, 2, 2, d=0, seasonal=1)
    assert isinstance(chosen.results.resid, pd.Series)
    assert chosen.results.resid.index.equals(index)
    assert str(chosen).endswith(f"Chosen: ARIMA({chosen.order[0]}, 0, {chosen.order[2]})")


def test_a_failed_candidate_stays_in_the_table_and_the_search_goes_on(monkeypatch):
    real = _vornake._fit_batch

    def failing(series, p, q, method, workers, progress):
        if (p, q) == (1, 1):
            raise RuntimeError("no convergence at all")
        return real(series, p, q, method, workers, progress)

    monkeypatch.setattr(_vornake, "_fit_batch", failing)
    y = vk.simulate(phi=[0.6], n=150, seed=9)
    chosen = vk.select_order(y, 1, 1, workers=2)
    assert chosen.order == (1, 0, 0)
    failed = chosen.table[chosen.table["error"].notna()]
    assert list(zip(failed["p"], failed["q"])) == [(1, 1)]
    assert failed["error"].iloc[0] == "RuntimeError: no convergence at all"
    assert np.isnan(failed["criterion"].iloc[0]) and not failed["convergence"].iloc[0]
    assert chosen.table.index[-1] == failed.index[0]  # failures last
    assert "Failed: p=1, q=1: RuntimeError" in str(chosen)


# ------------------------------------------------------------------ differences


@pytest.mark.filterwarnings("ignore:kpss currently returns:FutureWarning")
@pytest.mark.filterwarnings("ignore::statsmodels.tools.sm_exceptions.InterpolationWarning")
def test_kpss_statistic_is_statsmodels():
    from statsmodels.tsa.stattools import kpss

    y = np.cumsum(vk.simulate(phi=[0.5], n=200, seed=6))
    for x in (y, np.diff(y)):
        lags = int(3 * math.sqrt(len(x)) / 13)
        expected = kpss(x, regression="c", nlags=lags)[0]
        assert unitroot.kpss_statistic(x) == pytest.approx(expected, rel=1e-10)


@pytest.mark.release_only
@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_spikes_do_not_fool_the_number_of_differences(seed):
    x = vk.simulate(phi=[0.5], n=200, seed=seed)
    assert vk.ndiffs(spiked(x, seed=seed)) == 0
    assert vk.ndiffs(spiked(np.cumsum(x), seed=seed, size=5.0 / np.cumsum(x).std()
                            * x.std())) == 1


def test_d_none_chooses_the_differences_and_fits_them():
    x = vk.simulate(phi=[0.5], n=200, seed=7)
    chosen = vk.select_order(np.cumsum(x) + 50.0, 2, 2, d=None)
    assert chosen.order[1] == 1 and chosen.results.order[1] == 1
    assert set(chosen.table["d"]) == {1}
    assert vk.select_order(np.cumsum(x), 2, 2, d="auto").order[1] == 1


def test_a_selection_pickles_and_deep_copies_with_its_chosen_fit():
    x = vk.simulate(phi=[0.5], n=200, seed=7)
    for chosen in (vk.select_order(x, 1, 1), vk.select_order(np.cumsum(x) + 50.0, 1, 1, d=1)):
        for copied in (pickle.loads(pickle.dumps(chosen)), copy.deepcopy(chosen)):
            assert copied.order == chosen.order
            pd.testing.assert_frame_equal(copied.table, chosen.table)
            np.testing.assert_array_equal(copied.results.params, chosen.results.params)
            np.testing.assert_array_equal(copied.results.forecast(6), chosen.results.forecast(6))


# ------------------------------------------------------------------ bad input


@pytest.mark.parametrize("kwargs, name", [
    (dict(max_p=-1), "max_p"),
    (dict(max_q=-2), "max_q"),
    (dict(max_p=30), "max_p"),
    (dict(criterion="hqic"), "criterion"),
    (dict(method="lasso"), "method"),
    (dict(d=3), "d"),
    (dict(seasonal=0), "seasonal"),
    (dict(y=np.full(100, 3.0)), "constant"),
])
def test_bad_arguments_are_refused_by_name(kwargs, name):
    y = vk.simulate(phi=[0.5], n=100, seed=1)
    with pytest.raises(ValueError, match=name):
        options = {"max_p": 2, "max_q": 2, **kwargs}
        vk.select_order(options.pop("y", y), **options)


def test_d_none_on_a_short_series_is_refused_by_name():
    with pytest.raises(ValueError, match="d=None"):
        vk.select_order(np.arange(12.0) ** 1.5, 0, 0, d=None)
    with pytest.raises(ValueError, match="D=None"):
        vk.select_order(vk.simulate(phi=[0.5], n=22, seed=1), 0, 0, seasonal=12, D=None,
                        max_P=0, max_Q=0)


# ------------------------------------------------------------------ command line


@pytest.fixture
def series_file(tmp_path):
    path = tmp_path / "series.txt"
    y = spiked(ar2(2), seed=102)
    path.write_text("".join(f"{value!r}\n" for value in y.tolist()))
    return path, y


def test_the_command_line_prints_the_candidates_and_the_choice(series_file, capsys):
    from vornake import cli

    path, y = series_file
    assert cli.main(["select", str(path), "--max-p", "3", "--max-q", "3"]) == 0
    text = capsys.readouterr().out
    expected = vk.select_order(y, 3, 3)
    assert "Order selection by robust bic (grid search, method bip_mm): 16 candidates" in text
    assert f"Chosen: ARIMA({expected.order[0]}, 0, {expected.order[2]})" in text
    assert "ARMA Results" in text
    assert cli.main(["select", str(path), "--max-p", "2", "--max-q", "1", "--method", "mle",
                     "--criterion", "aic", "--json"]) == 0
    import json

    document = json.loads(capsys.readouterr().out)
    expected = vk.select_order(y, 2, 1, method="mle", criterion="aic")
    assert document["order"] == list(expected.order)
    assert document["criterion"] == "aic"
    assert [row["criterion"] for row in document["candidates"]] == \
        pytest.approx(list(expected.table["criterion"]), rel=1e-12)


@pytest.mark.parametrize("options, message", [
    (["--max-p", "90"], "max_p"),
    (["--d", "3"], "--d"),
    (["--criterion", "hqic"], "--criterion"),
    (["--method", "lasso"], "--method"),
])
def test_the_command_line_refuses_bad_options_in_one_line(series_file, capsys, options,
                                                          message):
    from vornake import cli

    path, _ = series_file
    try:
        status = cli.main(["select", str(path), *options])
    except SystemExit as stop:  # argparse refuses the option itself
        status = stop.code
    assert status == 2
    error = capsys.readouterr().err
    assert message in error and error.count("\n") == 1


# ------------------------------------------------------------------ many series


@pytest.fixture
def fleet():
    series = {f"sensor {k}": spiked(vk.simulate(phi=[0.6], theta=[0.3 * (k % 2)], n=120,
                                                seed=k + 1), seed=k)
              for k in range(4)}
    series["short"] = [1.0, 2.0, 3.0]
    return series


def test_select_many_is_select_order_in_a_loop(fleet):
    import warnings

    filters = list(warnings.filters)
    chosen = vk.select_many(fleet, 2, 1, workers=2, d=0)
    table = vk.select_many(fleet, 2, 1, workers=2, as_frame=True, d=0)
    assert warnings.filters == filters
    assert list(table.index) == list(fleet)
    for (key, y), outcome in zip(fleet.items(), chosen):
        if key == "short":
            assert isinstance(outcome, ValueError)
            assert table.loc[key, "error"].startswith("ValueError: max_p")
            assert pd.isna(table.loc[key, "p"]) and np.isnan(table.loc[key, "sigma2"])
            continue
        alone = vk.select_order(y, 2, 1, d=0)
        pd.testing.assert_frame_equal(outcome.table.drop(columns="time"),
                                      alone.table.drop(columns="time"))
        np.testing.assert_array_equal(outcome.results.params, alone.results.params)
        row = table.loc[key]
        assert (row["p"], row["d"], row["q"]) == alone.order
        assert row["order"] == f"ARIMA({alone.order[0]}, 0, {alone.order[2]})"
        assert row["criterion"] == alone.table["criterion"].iloc[0]
        assert row["sigma2"] == alone.results.sigma2 and row["bic"] == alone.results.bic
        for name, value, se in zip(alone.results.param_names, alone.results.params,
                                   alone.results.bse):
            assert row[name] == value and row[f"se_{name}"] == se
        absent = {"phi_1", "phi_2", "theta_1"} - set(alone.results.param_names)
        assert all(np.isnan(row[name]) for name in absent)


def test_forecast_many_is_each_fit_forecast(fleet):
    frame = vk.forecast_many(fleet, 3, max_p=2, max_q=1, alpha=0.1)
    assert frame.index.names == ["series", "step"]
    assert len(frame) == 3 * len(fleet)
    for key, y in fleet.items():
        rows = frame.loc[key]
        if key == "short":
            assert rows["error"].str.startswith("ValueError").all()
            assert rows["mean"].isna().all()
            continue
        expected = vk.select_order(y, 2, 1).results.forecast_frame(3, 0.1)
        np.testing.assert_array_equal(rows["mean"], expected["mean"])
        np.testing.assert_array_equal(rows["lower"], expected["lower"])
        np.testing.assert_array_equal(rows["upper"], expected["upper"])
        assert list(rows["label"]) == list(expected.index)
    # A given order is fitted to every series as vornake.fit fits it.
    given = vk.forecast_many(fleet, 2, order=(1, 1, 0), method="mle")
    expected = vk.fit(fleet["sensor 1"], 1, 0, "mle", d=1).forecast_frame(2)
    np.testing.assert_array_equal(given.loc["sensor 1", "mean"], expected["mean"])
    assert set(given.loc["sensor 1", "order"]) == {"ARIMA(1, 1, 0)"}


@pytest.mark.parametrize("call, error, name", [
    (lambda s: vk.select_many(s, -1, 1), ValueError, "max_p"),
    (lambda s: vk.select_many(s, 1, 1, method="x"), ValueError, "method"),
    (lambda s: vk.select_many(s, 1, 1, criterion="x"), ValueError, "criterion"),
    (lambda s: vk.select_many(s, 1, 1, colour="red"), TypeError, "colour"),
    (lambda s: vk.forecast_many(s, -1), ValueError, "steps"),
    (lambda s: vk.forecast_many(s, 1, alpha=1.5), ValueError, "alpha"),
    (lambda s: vk.forecast_many(s, 1, order="best"), ValueError, "order"),
])
def test_fleet_arguments_are_refused_before_any_fit(fleet, call, error, name):
    with pytest.raises(error, match=name):
        call(fleet)


def test_dask_partitions_select_as_select_many(fleet):
    dd = pytest.importorskip("dask.dataframe")
    vornake_dask = pytest.importorskip("vornake.dask")
    rng = np.random.default_rng(3)
    frame = pd.concat([pd.DataFrame({"sensor": name, "t": np.arange(len(y)), "y": y})
                       for name, y in fleet.items()], ignore_index=True)
    frame = frame.iloc[rng.permutation(len(frame))].reset_index(drop=True)
    readings = dd.from_pandas(frame, npartitions=3)
    lazy = vornake_dask.select_partitions(readings, 2, 1, by="sensor", value="y", order="t")
    table = lazy.compute(scheduler="sync").sort_index()
    local = vk.select_many(fleet, 2, 1, as_frame=True).sort_index()
    assert table.index.name == "sensor"
    table.index = table.index.astype(local.index.dtype).rename(None)
    pd.testing.assert_frame_equal(table, local, check_exact=True, check_dtype=False)


def test_robust_stl_of_a_series_it_reproduces_exactly_weights_without_dividing_by_zero():
    # Where most remainders of a round are 0 the bisquare's h = 6 median |R| is 0: the exact
    # values keep weight 1, the others get 0, and nothing is divided by h.
    from vornake import _stl

    season = np.tile([1.0, 1.000003, 1.0, 0.999997], 5)
    spiked = np.tile([3.0, -1.0, 0.5, 2.0, 0.0, 1.0, -2.0], 6)
    spiked[17] += 50.0
    cases = [  # (series, period, a position that must get weight 0, or None)
        (season, 4, None),
        (spiked, 7, 17),
    ]
    for y, period, outlier in cases:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            _, _, remainder, weights = _stl.stl(y, period, robust=True)
            assert vk.nsdiffs(y, period) in (0, 1)
        assert np.all((weights >= 0.0) & (weights <= 1.0)), weights
        if outlier is not None:
            assert weights[outlier] == 0.0 and np.count_nonzero(weights) > len(y) // 2


def test_a_fit_without_values_to_score_has_no_criterion():
    # A candidate at the unit root fitted with gaps may have no observation that adds to the
    # exact likelihood (nobs = 0); its criterion is NaN, and the search passes it over.
    cases = [  # (criterion, robust, nobs, llf, tau^2)
        ("bic", True, 0, math.nan, 1.5e-7),
        ("aic", True, 0, math.nan, 1.5e-7),
        ("aicc", True, 0, math.nan, 1.5e-7),
        ("bic", False, 0, -10.0, math.nan),
        ("aic", False, -1, -10.0, math.nan),
    ]
    for criterion, robust, nobs, llf, scale2 in cases:
        assert math.isnan(selection.criterion_value(criterion, robust, nobs, 4, llf, scale2))
    assert math.isfinite(selection.criterion_value("bic", True, 30, 4, math.nan, 1.5e-7))
