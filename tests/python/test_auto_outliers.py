"""vornake.fit(..., outliers="auto"): outliers found, refitted as regressors and carried into the
forecasts."""

import io
import json
import sys

import numpy as np
import pandas as pd
import pytest

import vornake as vk
from vornake import cli
from vornake.outliers import search_critical_value, tsoutliers_critical_value

# R's datasets::Nile: the annual flow of the Nile at Aswan, 1871-1970; the dam of 1898 lowered
# it from 1899 (position 28) on.
NILE = np.array([
    1120, 1160, 963, 1210, 1160, 1160, 813, 1230, 1370, 1140, 995, 935, 1110, 994, 1020, 960,
    1180, 799, 958, 1140, 1100, 1210, 1150, 1250, 1260, 1220, 1030, 1100, 774, 840, 874, 694,
    940, 833, 701, 916, 692, 1020, 1050, 969, 831, 726, 456, 824, 702, 1120, 1100, 832, 764,
    821, 768, 845, 864, 862, 698, 845, 744, 796, 1040, 759, 781, 865, 845, 944, 984, 897, 822,
    1010, 771, 676, 649, 846, 812, 742, 801, 1040, 860, 874, 848, 890, 744, 749, 838, 1050, 918,
    986, 797, 923, 975, 815, 1020, 906, 901, 1170, 912, 746, 919, 718, 714, 740], dtype=float)


def nile():
    return pd.Series(NILE, index=pd.RangeIndex(1871, 1971), name="flow")


def planted(seed=3, n=200):
    """AR(1) phi = 0.6 with an additive outlier of +8 at 40 and a level shift of +5 from 120."""
    y = vk.simulate(phi=[0.6], n=n, seed=seed).copy()
    y[40] += 8.0
    y[120:] += 5.0
    return y


@pytest.mark.parametrize("method", ["mle", "bip_mm"])
def test_the_nile_level_shift_of_1899_is_found_and_sized_as_the_step_regression(method):
    y = nile()
    results = vk.fit(y, 1, 1, method, outliers="auto")
    table = results.outliers()
    shift = table[table["type"] == "LS"]
    assert shift["position"].tolist() == [28], table
    assert shift["label"].tolist() == [1899]
    step = pd.Series((y.index >= 1899).astype(float), index=y.index, name="step")
    reference = vk.fit(y, 1, 1, "mle", exog=step).params["step"]
    size = float(shift["size"].iloc[0])
    assert reference < -150 and abs(size / reference - 1) < 0.15, (size, reference)
    assert abs(float(shift["tstat"].iloc[0])) >= search_critical_value(len(y))
    # The effect is a regressor of the fit, named by its label, its size its coefficient.
    assert "LS 1899" in results.exog_names and "LS 1899" in results.param_names
    assert results.params["LS 1899"] == size


@pytest.mark.parametrize("gaps", [[], [10, 11, 90]])
@pytest.mark.parametrize("method", ["mle", "bip_mm"])
def test_a_planted_additive_outlier_and_level_shift_are_found_where_they_are(method, gaps):
    y = planted()
    y[gaps] = np.nan  # the search runs on the fit with gaps as on any other
    plain = vk.fit(y, 1, 0, method)
    results = vk.fit(y, 1, 0, method, outliers="auto")
    found = {(row.type, row.position) for row in results.outliers().itertuples()}
    assert {("AO", 40), ("LS", 120)} <= found, found
    assert {"AO 40", "LS 120"} <= set(results.exog_names)
    sizes = results.outliers().set_index("position")["size"]
    assert abs(sizes[40] - 8.0) < 2.0 and abs(sizes[120] - 5.0) < 2.0, sizes
    # The shift biases the plain fit's phi towards a unit root; refitted, it is near 0.6.
    assert abs(results.params[0] - 0.6) < 0.15 < abs(plain.params[0] - 0.6)
    # cleaned is the series less the effects (where the tests of the joint fit find no more).
    effects = results.exog @ results.beta
    assert np.nanmedian(np.abs(np.asarray(results.cleaned) - (y - effects))) < 1e-8


@pytest.mark.parametrize("types", [("LS",), ("AO", "LS", "TC")])
@pytest.mark.parametrize("at", [0, -1])
def test_no_level_shift_at_the_first_or_last_observation(types, at):
    """A gross error at either end looks like a step there (from the first value on, the rest
    of the series is off; the last value alone is a step of one): it is an AO, or nothing,
    never an LS."""
    y = vk.simulate(phi=[0.5], n=120, seed=8).copy()
    y[at] += 12.0
    results = vk.fit(y, 1, 0, "mle", outliers="auto", types=types)
    table = results.outliers()
    position = at % len(y)
    assert not ((table["type"] == "LS") & (table["position"].isin([0, len(y) - 1]))).any(), table
    if "AO" in types:
        assert ("AO", position) in set(zip(table["type"], table["position"])), table


def test_forecasts_carry_the_effects_without_their_future_values():
    """The forecasts of the fit equal those of the same regression given its effects as exog
    and their future values by hand: 1 for an LS, 0 for an AO, 0.7^(t - s) for a TC."""
    y = planted()
    y[190:] += 6.0 * 0.7 ** np.arange(10)  # a temporary change at 190
    results = vk.fit(y, 1, 0, "mle", outliers="auto")
    table = results.outliers()
    assert {"AO", "LS", "TC"} <= set(table["type"]), table
    steps, n = 6, len(y)
    future = np.zeros((steps, len(results.exog_names)))
    for j, (kind, s) in enumerate(zip(table["type"], table["position"])):
        future[:, j] = {"AO": np.zeros(steps), "LS": np.ones(steps),
                        "TC": 0.7 ** (np.arange(n, n + steps) - s)}[kind]
    order = [f"{kind} {s}" for kind, s in zip(table["type"], table["position"])]
    assert sorted(order) == sorted(results.exog_names)
    frame = pd.DataFrame(results.exog, columns=results.exog_names)[order]
    by_hand = vk.fit(y, 1, 0, "mle", exog=frame)
    np.testing.assert_allclose(results.forecast(steps),
                               by_hand.forecast(steps, exog=pd.DataFrame(future, columns=order)),
                               rtol=1e-9)
    # The level after the shift goes on: the forecasts stay near mu + the shift.
    mu = results.params[results.param_names.index("mu")]
    shift = table.loc[table["type"] == "LS", "size"].sum()
    assert abs(results.forecast(steps)[-1] - (mu + shift)) < 1.5


def test_user_regressors_and_effects_combine():
    y = planted()
    x = pd.Series(np.sin(np.arange(len(y)) / 7.0), name="wave")
    y = pd.Series(y + 3.0 * x.to_numpy(), name="y")
    results = vk.fit(y, 1, 0, "mle", exog=x, outliers="auto")
    assert results.exog_names[0] == "wave" and "LS 120" in results.exog_names
    assert abs(results.params["wave"] - 3.0) < 0.5
    future = pd.Series(np.sin(np.arange(len(y), len(y) + 4) / 7.0), name="wave")
    forecast = results.forecast(4, exog=future)
    assert isinstance(forecast, pd.Series) and forecast.index.tolist() == [200, 201, 202, 203]
    with pytest.raises(ValueError, match="needs the future exog"):
        results.forecast(4)


@pytest.mark.parametrize("index, label", [
    (pd.RangeIndex(1871, 1971), "1899"),
    (pd.period_range("1940-01", periods=100, freq="M"), "1942-05"),
    (pd.date_range("1940-01-01", periods=100, freq="MS"), "1942-05"),
    (pd.date_range("1940-01-01", periods=100, freq="QS"), "1947Q1"),
    (pd.date_range("2001-01-01", periods=100, freq="D"), "2001-01-29"),
    (None, "28"),
])
def test_effects_are_named_by_the_label_of_the_index_or_the_position(index, label):
    y = NILE if index is None else pd.Series(NILE, index=index)
    results = vk.fit(y, 1, 1, "mle", outliers="auto", types=["LS"])
    assert results.exog_names == [f"LS {label}"]
    table = results.outliers()
    assert table["label"].tolist() == [28 if index is None else index[28]]
    forecast = results.forecast(2)
    if index is None:
        assert isinstance(forecast, np.ndarray)
    else:
        assert isinstance(forecast, pd.Series) and len(forecast) == 2


def test_an_innovation_outlier_is_refitted_with_the_psi_weights():
    y = vk.simulate(phi=[0.7], n=200, seed=12).copy()
    y[100:] += 9.0 * 0.7 ** np.arange(100)  # a shock of 9 that the AR(1) carries on
    results = vk.fit(y, 1, 0, "mle", outliers="auto", types=["IO"])
    table = results.outliers()
    assert table["type"].tolist() == ["IO"] and table["position"].tolist() == [100], table
    assert abs(table["size"].iloc[0] - 9.0) < 2.0
    column = results.exog[:, 0]
    phi = np.concatenate([[1.0], -np.asarray(results.raw.params.phi)])
    assert column[100] == 1.0 and np.all(column[:100] == 0.0)
    np.testing.assert_allclose(column[101:104] / column[100:103], -phi[1], rtol=0.2)
    assert np.all(np.isfinite(results.forecast(3)))


def test_a_fit_that_finds_nothing_is_the_plain_fit():
    y = vk.simulate(phi=[0.6], theta=[0.3], n=150, seed=4)
    plain = vk.fit(y, 1, 1, "mle")
    results = vk.fit(y, 1, 1, "mle", outliers="auto", critical=50.0)
    np.testing.assert_array_equal(results.params, plain.params)
    table = results.outliers()
    assert list(table.columns) == ["position", "label", "type", "size", "tstat"]
    assert len(table) == 0
    # Without the search, outliers() is the table of the tests, as before.
    assert len(vk.fit(planted(), 1, 0, "mle").outliers()) > 0


@pytest.mark.parametrize("seed, position", [(5098, 49), (5003, 16)])
def test_a_robust_joint_fit_keeps_no_effect_that_its_value_rejects(seed, position):
    """Clean ARMA(1, 1) series where a robust joint fit once sent the effect of a reading a
    little above its prediction far off (an AO of -19 at 49, a TC of 12.9 at 16, in unit
    innovations), rejected the value itself, and gave the size a t of 24 from the residuals
    after it. An effect is kept only where its value's residual is within the bound of rho."""
    y = vk.simulate(n=200, seed=seed, phi=[0.6], theta=[0.3])
    results = vk.fit(y, 1, 1, "bip_mm", outliers="auto")
    table = results.outliers()
    assert position not in set(table["position"])
    scale = np.sqrt(results.sigma2)
    resid = np.asarray(results.resid)
    for row in table.itertuples():
        assert abs(resid[row.position]) <= 3.0 * scale and abs(row.size) < 10.0 * scale


@pytest.mark.parametrize("arguments, name", [
    (dict(outliers="x"), "outliers"),
    (dict(outliers=True), "outliers"),
    (dict(outliers="auto", types=["AO", "XX"]), "types"),
    (dict(outliers="auto", types=[]), "types"),
    (dict(outliers="auto", types=5), "types"),
    (dict(outliers="auto", critical=0), "critical"),
    (dict(outliers="auto", critical=-3.0), "critical"),
    (dict(outliers="auto", critical=float("nan")), "critical"),
    (dict(outliers="auto", critical="4"), "critical"),
    (dict(types=["AO"]), "types"),
    (dict(critical=3.5), "critical"),
    (dict(outliers="auto", cov_type="robust"), "cov_type"),
])
def test_bad_arguments_of_the_search_are_named(arguments, name):
    with pytest.raises(ValueError, match=f"^{name}"):
        vk.fit(NILE, 1, 1, "mle", **arguments)


@pytest.mark.parametrize("n, expected", [(30, 3.0), (50, 3.0), (100, 3.125), (250, 3.5),
                                         (450, 4.0), (2000, 4.0)])
def test_the_rule_of_tso_is_at_hand(n, expected):
    assert tsoutliers_critical_value(n) == pytest.approx(expected)


@pytest.mark.parametrize("n, types", [(100, ("AO", "LS", "TC")), (200, ("AO", "LS", "TC")),
                                      (200, ("LS",)), (1000, ("AO", "LS", "TC", "IO"))])
def test_the_default_critical_value_bounds_the_false_alarms_of_every_test(n, types):
    # Bonferroni over the len(types) n tests: P(|Z| > c) = 0.05 / (len(types) n).
    from statistics import NormalDist
    c = search_critical_value(n, types)
    assert 2.0 * (1.0 - NormalDist().cdf(c)) == pytest.approx(0.05 / (len(types) * n),
                                                                rel=1e-6)


def run_cli(capsys, monkeypatch, *args):
    monkeypatch.setattr(sys, "stdin", io.StringIO(""))
    try:
        status = cli.main([str(a) for a in args])
    except SystemExit as exit:
        status = exit.code
    out, err = capsys.readouterr()
    return status, out, err


def test_the_command_line_finds_and_prints_the_effects(tmp_path, capsys, monkeypatch):
    path = tmp_path / "nile.txt"
    path.write_text("".join(f"{v}\n" for v in NILE), encoding="utf-8")
    status, out, err = run_cli(capsys, monkeypatch, "fit", path, "-p", 1, "-q", 1, "--method",
                               "mle", "--outliers", "auto")
    assert status == 0, err
    assert "LS 28" in out and "Outliers found and refitted" in out
    status, out, err = run_cli(capsys, monkeypatch, "fit", path, "-p", 1, "-q", 1, "--method",
                               "mle", "--outliers", "auto", "--types", "LS", "--critical",
                               "3.5", "--json")
    assert status == 0, err
    document = json.loads(out)
    assert [(o["type"], o["position"]) for o in document["outliers"]] == [("LS", 28)]
    assert document["params"]["LS 28"] == document["outliers"][0]["size"]
    for bad in (["--types", "AO,XX"], ["--critical", "0"], ["--outliers", "x"]):
        status, out, err = run_cli(capsys, monkeypatch, "fit", path, "-p", 1, "-q", 1,
                                   "--outliers", "auto", *bad)
        assert status == 2 and out == "" and bad[0] in err and "Traceback" not in err, err
    for alone in (["--types", "LS"], ["--critical", "4"]):
        status, out, err = run_cli(capsys, monkeypatch, "fit", path, "-p", 1, "-q", 1, *alone)
        assert status == 2 and out == "" and f"{alone[0]} is an option of the outlier search" \
            in err, err
