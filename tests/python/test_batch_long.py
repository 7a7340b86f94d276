"""fit_many, select_many and forecast_many of a fleet in long format (one row per id, time and
value): each series is read as the Series of its times, gaps on the grid of its dates become
missing values, the results are those of the same fleet given as a mapping of Series, bit for
bit, and come back in the terms of the table (its id and time columns)."""

import numpy as np
import pandas as pd
import pytest

import vornake as vk


def monthly_fleet():
    """Series on monthly dates of different starts and lengths, one with a gross error."""
    fleet = {}
    for k, (start, n) in enumerate([("2015-01-01", 72), ("2016-04-01", 60),
                                    ("2014-07-01", 84)]):
        y = 40.0 + vk.simulate(phi=[0.6], theta=[0.2], n=n, seed=11 + k)
        if k == 1:
            y[17] += 12.0
        fleet[f"store {k}"] = pd.Series(y, index=pd.date_range(start, periods=n, freq="MS"))
    return fleet


def to_long(fleet, names=("unique_id", "ds", "y"), seed=5, drop=()):
    """The fleet as a long table in shuffled row order, with the rows at the positions `drop`
    of each series left out."""
    id_col, time_col, target_col = names
    parts = []
    for key, y in fleet.items():
        keep = np.setdiff1d(np.arange(len(y)), np.asarray(drop, dtype=int))
        parts.append(pd.DataFrame({id_col: key, time_col: y.index[keep],
                                   target_col: y.to_numpy()[keep]}))
    table = pd.concat(parts, ignore_index=True)
    return table.iloc[np.random.default_rng(seed).permutation(len(table))].reset_index(drop=True)


def keyed(table, name="unique_id"):
    """A table of a mapping of series, indexed as that of a long table."""
    table = table.copy()
    table.index = table.index.rename(name)
    return table


# The calls compared, each on a fleet given as a mapping of Series and as a long table.
CALLS = {
    "fit_many, ARMA": lambda s, **k: vk.fit_many(s, 1, 1, "mle", workers=2, **k),
    "fit_many, seasonal ARIMA": lambda s, **k: vk.fit_many(
        s, 0, 1, "mle", workers=2, d=1, seasonal=(0, 1, 1, 12), **k),
    "fit_many, bip_mm": lambda s, **k: vk.fit_many(s, 1, 0, workers=2, **k),
    "select_many": lambda s, **k: vk.select_many(s, 1, 1, method="mle", d=0, workers=2, **k),
}


@pytest.mark.parametrize("name", list(CALLS), ids=list(CALLS))
def test_a_long_table_gives_the_table_of_its_series_as_a_mapping(name):
    fleet = monthly_fleet()
    call = CALLS[name]
    ours = call(to_long(fleet))
    theirs = call(fleet, as_frame=True)
    assert ours.index.name == "unique_id" and list(ours.index) == sorted(fleet)
    pd.testing.assert_frame_equal(ours, keyed(theirs), check_exact=True)
    # as_frame=False (or another false value) gives the list of the mapping, in the order of
    # the sorted ids.
    listed = call(to_long(fleet, seed=9), as_frame=0)
    assert isinstance(listed, list)
    for outcome, expected in zip(listed, call(fleet, as_frame=False), strict=True):
        if name == "select_many":
            assert outcome.order == expected.order
            assert (np.asarray(outcome.results.params).tobytes()
                        == np.asarray(expected.results.params).tobytes())
        else:
            assert type(outcome) is type(expected)
            assert np.float64(outcome.result.final_cost).tobytes() == \
                np.float64(expected.result.final_cost).tobytes()


def test_select_many_reads_the_season_of_monthly_dates_in_a_long_table():
    fleet = monthly_fleet()
    table = vk.select_many(to_long(fleet), 1, 1, method="mle", workers=2)
    assert list(table["s"]) == [12, 12, 12]
    for key, y in fleet.items():
        alone = vk.select_order(y, 1, 1, method="mle")
        assert tuple(table.loc[key, ["p", "d", "q", "P", "D", "Q", "s"]]) == \
            alone.order + alone.seasonal_order


@pytest.mark.parametrize("order", ["auto", (1, 0)], ids=["auto", "given order"])
def test_forecast_many_of_a_long_table_is_that_of_its_series(order):
    fleet = monthly_fleet()
    options = dict(max_p=1, max_q=1, d=0) if order == "auto" else {}
    ours = vk.forecast_many(to_long(fleet), 4, order=order, method="mle", alpha=0.2,
                            workers=2, **options)
    theirs = vk.forecast_many(fleet, 4, order=order, method="mle", alpha=0.2, workers=2,
                              **options)
    assert list(ours.columns) == ["unique_id", "ds", "mean", "se", "lo-80", "hi-80", "order",
                                  "convergence", "boundary", "warning", "error"]
    assert isinstance(ours.index, pd.RangeIndex)
    assert list(ours["unique_id"]) == [key for key in sorted(fleet) for _ in range(4)]
    # The dates are the labels of the forecasts of each series.
    assert list(ours["ds"]) == list(theirs["label"])
    for ours_column, theirs_column in [("mean", "mean"), ("se", "se"), ("lo-80", "lower"),
                                       ("hi-80", "upper")]:
        assert ours[ours_column].to_numpy().tobytes() == \
            theirs[theirs_column].to_numpy().tobytes()
    for column in ("order", "convergence", "boundary", "warning", "error"):
        pd.testing.assert_series_equal(ours[column], theirs[column].reset_index(drop=True))


def test_regressors_of_a_long_table_go_by_id():
    fleet = monthly_fleet()
    rng = np.random.default_rng(2)
    exog = {key: pd.DataFrame({"promo": rng.standard_normal(len(y))}, index=y.index)
            for key, y in fleet.items()}
    future = {key: pd.DataFrame({"promo": [0.5, -0.5]}) for key in fleet}
    ours = vk.forecast_many(to_long(fleet), 2, order=(1, 0), method="mle", d=1, exog=exog,
                            future_exog=future, workers=2)
    theirs = vk.forecast_many(fleet, 2, order=(1, 0), method="mle", d=1, exog=exog,
                              future_exog=future, workers=2)
    assert ours["error"].isna().all()
    assert ours["mean"].to_numpy().tobytes() == theirs["mean"].to_numpy().tobytes()


def irregular(start, n):
    """Dates that pandas infers no frequency from: days 0, 1, 3, 6, 10, ..."""
    return pd.Timestamp(start) + pd.to_timedelta(np.cumsum(np.arange(n)), unit="D")


# (the times of one series, the times its forecasts must carry for 3 steps)
FUTURES = {
    "month starts": (pd.date_range("2020-01-01", periods=30, freq="MS"),
                     pd.date_range("2022-07-01", periods=3, freq="MS")),
    "month ends": (pd.date_range("2020-01-31", periods=30, freq="ME"),
                   pd.date_range("2022-07-31", periods=3, freq="ME")),
    "days": (pd.date_range("2021-02-25", periods=40, freq="D"),
             pd.date_range("2021-04-06", periods=3, freq="D")),
    # The last hour before the clocks go forward is 01:00 CET: the next is 03:00 CEST.
    "hours, in a time zone": (
        pd.date_range("2024-03-29 20:00", periods=30, freq="h", tz="Europe/Berlin"),
        pd.DatetimeIndex(["2024-03-31 03:00", "2024-03-31 04:00", "2024-03-31 05:00"],
                         tz="Europe/Berlin")),
    "quarterly periods": (pd.period_range("2001Q1", periods=30, freq="Q"),
                          pd.period_range("2008Q3", periods=3, freq="Q")),
    "integers of step 5": (pd.Index(np.arange(30) * 5 + 100), pd.Index([250, 255, 260])),
    "irregular dates": (irregular("2020-01-01", 30), pd.Index([30, 31, 32])),
}


@pytest.mark.parametrize("name", list(FUTURES), ids=list(FUTURES))
def test_the_forecasts_continue_the_times_of_each_series(name):
    times, expected = FUTURES[name]
    y = 10.0 + vk.simulate(phi=[0.5], n=len(times), seed=4)
    table = pd.DataFrame({"unique_id": ["a"] * len(times), "ds": times, "y": y})[::-1]
    frame = vk.forecast_many(table, 3, order=(1, 0), method="mle", workers=1)
    assert frame["error"].isna().all()
    assert list(frame["ds"]) == list(expected)
    if not name.startswith("irregular"):
        assert frame["ds"].dtype == expected.dtype


def test_a_failed_series_still_gets_its_future_dates():
    fleet = monthly_fleet()
    fleet["short"] = pd.Series([1.0, 2.0, 4.0], index=pd.date_range("2019-01-01", periods=3,
                                                                      freq="MS"))
    frame = vk.forecast_many(to_long(fleet), 2, order=(1, 1), method="mle", workers=2)
    rows = frame[frame["unique_id"] == "short"]
    assert rows["error"].str.startswith("ValueError").all() and rows["mean"].isna().all()
    assert list(rows["ds"]) == list(pd.date_range("2019-04-01", periods=2, freq="MS"))


def with_gaps(y, at):
    out = y.copy()
    out.iloc[list(at)] = np.nan
    return out


def test_dates_without_a_row_are_missing_values_of_the_series():
    fleet = monthly_fleet()
    drop = [3, 4, 20]
    table = to_long(fleet, drop=drop)
    # The rows of the dropped dates are NaN: the fits are those of the series with NaN there,
    # and the index runs over every month, so the forecasts continue it.
    expected = {key: with_gaps(y, drop) for key, y in fleet.items()}
    fits = vk.fit_many(table, 1, 0, "mle", as_frame=False, workers=2)
    for fit, (key, y) in zip(fits, sorted(expected.items()), strict=True):
        assert np.array_equal(np.asarray(fit.model.y), y.to_numpy(), equal_nan=True)
    pd.testing.assert_frame_equal(vk.fit_many(table, 1, 0, "mle", workers=2),
                                  keyed(vk.fit_many(expected, 1, 0, "mle", as_frame=True)),
                                  check_exact=True)
    frame = vk.forecast_many(table, 1, order=(1, 0), method="mle", workers=2)
    assert list(frame["ds"]) == [y.index[-1] + pd.offsets.MonthBegin() for _, y in
                                 sorted(fleet.items())]


DAILY = pd.date_range("2021-01-01", periods=30, freq="D")

# (the dates of one id, the dates of a series beside it or None, freq=, the values of the id on
# the grid that it is read on: NaN at the dates without a row)
GRIDS = {
    "daily, its own gaps too many to infer: the fleet's frequency": (
        ["2021-01-01", "2021-01-03", "2021-01-06"], DAILY, None,
        [0.0, np.nan, 1.0, np.nan, np.nan, 2.0]),
    "two dates: the fleet's frequency": (
        ["2021-01-01", "2021-01-04"], DAILY, None, [0.0, np.nan, np.nan, 1.0]),
    "every other day in a daily fleet: its own frequency": (
        ["2021-01-01", "2021-01-03", "2021-01-05", "2021-01-07"], DAILY, None,
        [0.0, 1.0, 2.0, 3.0]),
    "monthly, alone: from three consecutive dates": (
        ["2021-01-01", "2021-02-01", "2021-03-01", "2021-05-01"], None, None,
        [0.0, 1.0, 2.0, np.nan, 3.0]),
    "the same gap in every series: the fleet's from three consecutive dates": (
        ["2021-01-01", "2021-02-01", "2021-03-01", "2021-05-01"],
        pd.DatetimeIndex(["2020-11-01", "2020-12-01", "2021-01-01", "2021-02-01",
                          "2021-03-01", "2021-05-01", "2021-06-01"]), None,
        [0.0, 1.0, 2.0, np.nan, 3.0]),
    "irregular and alone: as they are": (
        ["2021-01-01", "2021-01-03", "2021-01-06"], None, None, [0.0, 1.0, 2.0]),
    "freq given": (["2021-01-01", "2021-01-03", "2021-01-09"], None, "2D",
                   [0.0, 1.0, np.nan, np.nan, 2.0]),
}


@pytest.mark.parametrize("name", list(GRIDS), ids=list(GRIDS))
def test_the_grid_of_the_dates_fills_the_gaps(name):
    dates, beside, freq, values = GRIDS[name]
    rows = [pd.DataFrame({"unique_id": "gappy", "ds": pd.to_datetime(dates),
                          "y": np.arange(len(dates), dtype=float)})]
    if beside is not None:
        rows.append(pd.DataFrame({"unique_id": "full", "ds": beside,
                                  "y": np.arange(len(beside), dtype=float)}))
    table = pd.concat(rows, ignore_index=True)
    fits = vk.fit_many(table, 0, 0, "ols", as_frame=False, freq=freq)
    gappy = fits[0 if beside is None else 1]  # in the order of the sorted ids: full, gappy
    assert np.array_equal(np.asarray(gappy.model.y), values, equal_nan=True)


def test_a_week_of_business_days_in_a_business_day_fleet_continues_on_monday():
    week = pd.date_range("2021-01-04", periods=5, freq="D")  # Monday to Friday
    table = pd.concat([
        pd.DataFrame({"unique_id": "week", "ds": week, "y": [1.0, 3.0, 2.0, 4.0, 3.0]}),
        pd.DataFrame({"unique_id": "weeks", "ds": pd.bdate_range("2020-12-01", periods=30),
                      "y": vk.simulate(phi=[0.5], n=30, seed=3)})], ignore_index=True)
    frame = vk.forecast_many(table, 2, order=(0, 0), method="mle")
    rows = frame[frame["unique_id"] == "week"]
    assert rows["error"].isna().all()
    assert list(rows["ds"]) == list(pd.DatetimeIndex(["2021-01-11", "2021-01-12"]))
    # Alone, the week is daily.
    alone = vk.forecast_many(table[table["unique_id"] == "week"], 1, order=(0, 0),
                             method="mle")
    assert list(alone["ds"]) == [pd.Timestamp("2021-01-09")]


def test_integer_times_and_periods_are_filled_on_their_grid():
    table = pd.DataFrame({"unique_id": [1, 1, 1, 2, 2, 2, 2],
                          "ds": [10, 14, 16, 1, 2, 3, 5],
                          "y": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]})
    fits = vk.fit_many(table, 0, 0, "ols", as_frame=False)
    assert np.array_equal(np.asarray(fits[0].model.y), [1.0, np.nan, 2.0, 3.0], equal_nan=True)
    assert np.array_equal(np.asarray(fits[1].model.y), [4.0, 5.0, 6.0, np.nan, 7.0],
                          equal_nan=True)
    periods = table.assign(ds=pd.PeriodIndex.from_ordinals(table["ds"], freq="M"))
    fits = vk.fit_many(periods, 0, 0, "ols", as_frame=False)
    assert np.array_equal(np.asarray(fits[0].model.y),
                          [1.0, np.nan, np.nan, np.nan, 2.0, np.nan, 3.0], equal_nan=True)


@pytest.mark.parametrize("call", [
    lambda s, **k: vk.fit_many(s, 1, 0, "mle", **k),
    lambda s, **k: vk.select_many(s, 1, 0, method="mle", d=0, **k),
    lambda s, **k: vk.forecast_many(s, 2, order=(1, 0), method="mle", **k),
], ids=["fit_many", "select_many", "forecast_many"])
def test_the_columns_are_named_by_keyword(call):
    fleet = monthly_fleet()
    names = ("sensor", "time", "reading")
    ours = call(to_long(fleet, names).assign(other="ignored"), id_col="sensor",
                time_col="time", target_col="reading")
    default = call(to_long(fleet))
    if "ds" in default.columns:  # forecasts
        default = default.rename(columns={"unique_id": "sensor", "ds": "time"})
    else:
        default.index = default.index.rename("sensor")
    pd.testing.assert_frame_equal(ours, default, check_exact=True)


def test_a_wide_frame_with_other_columns_stays_wide():
    fleet = monthly_fleet()
    wide = pd.DataFrame({key: y.to_numpy()[:60] for key, y in fleet.items()})
    wide["y"] = wide["store 0"] * 2.0
    table = vk.fit_many(wide, 1, 0, "mle", as_frame=True)
    assert list(table.index) == list(wide.columns)
    assert isinstance(vk.fit_many(wide, 1, 0, "mle"), list)


def long_table():
    return pd.DataFrame({"unique_id": ["a"] * 4 + ["b"] * 4,
                         "ds": list(pd.date_range("2020-01-01", periods=4, freq="D")) * 2,
                         "y": np.arange(8.0)})


# (a change to a good long table, the keywords, the words the ValueError must contain)
BAD = {
    "no id column": (lambda t: t.rename(columns={"unique_id": "id"}), dict(time_col="ds"),
                     "'unique_id' (id_col)"),
    "a named column missing": (lambda t: t, dict(target_col="value"), "'value' (target_col)"),
    "two roles, one column": (lambda t: t, dict(target_col="ds"), "three different columns"),
    "a duplicate (id, ds)": (lambda t: pd.concat([t, t.iloc[[5]]]), {},
                             "two rows for the id 'b'"),
    "text values": (lambda t: t.assign(y=t["y"].astype(str)), {}, "'y' (target_col)"),
    "boolean values": (lambda t: t.assign(y=t["y"] > 2), {}, "'y' (target_col)"),
    "an id with no rows": (lambda t: t.assign(unique_id=pd.Categorical(
        t["unique_id"], categories=["a", "b", "c"])), {}, "id 'c'"),
    "a missing id": (lambda t: t.assign(unique_id=t["unique_id"].where(t.index != 2)), {},
                     "'unique_id' (id_col) is missing in row 2"),
    "a missing time": (lambda t: t.assign(ds=t["ds"].where(t.index != 3)), {},
                       "'ds' (time_col) is missing in row 3"),
    "text times": (lambda t: t.assign(ds=t["ds"].astype(str)), {}, "'ds' (time_col)"),
    "float times": (lambda t: t.assign(ds=np.arange(8.0) % 4), {}, ".astype('int64')"),
    "durations": (lambda t: t.assign(ds=pd.to_timedelta(np.arange(8) % 4, "D")), {},
                  "add the durations to a start date"),
    "dates off the grid of freq": (lambda t: t, dict(freq="2D"), "freq='2D'"),
    "freq of integer times": (lambda t: t.assign(ds=np.arange(8) % 4), dict(freq="D"),
                              "freq"),
    "an unknown freq": (lambda t: t, dict(freq="fortnightly"), "freq"),
    "no rows": (lambda t: t.iloc[:0], {}, "no rows"),
    "column names for a list": (lambda t: [t["y"].to_numpy()], dict(id_col="unique_id"),
                                "id_col"),
}


@pytest.mark.parametrize("call", [
    lambda s, **k: vk.fit_many(s, 1, 0, "mle", **k),
    lambda s, **k: vk.select_many(s, 1, 0, method="mle", **k),
    lambda s, **k: vk.forecast_many(s, 2, order=(1, 0), **k),
], ids=["fit_many", "select_many", "forecast_many"])
@pytest.mark.parametrize("case", list(BAD), ids=list(BAD))
def test_a_bad_long_table_is_refused_by_name(call, case):
    change, keywords, words = BAD[case]
    with pytest.raises(ValueError) as caught:
        call(change(long_table()), **keywords)
    assert words in str(caught.value)


@pytest.mark.parametrize("call", [
    lambda s: vk.fit_many(s, 1, 0, "mle"),
    lambda s: vk.select_many(s, 1, 0, method="mle", d=0),
    lambda s: vk.forecast_many(s, 2, order=(1, 0), method="mle"),
], ids=["fit_many", "select_many", "forecast_many"])
def test_ids_that_are_tuples_stay_one_column(call):
    fleet = monthly_fleet()
    table = to_long(fleet)
    table["unique_id"] = [(key, len(key)) for key in table["unique_id"]]
    plain, out = call(to_long(fleet)), call(table)

    def ids(frame):
        return list(frame["unique_id"] if "unique_id" in frame.columns else frame.index)

    assert not isinstance(out.index, pd.MultiIndex)
    assert ids(out) == [(key, len(key)) for key in ids(plain)]
    numbers = plain.select_dtypes("number").columns
    pd.testing.assert_frame_equal(out[numbers].reset_index(drop=True),
                                  plain[numbers].reset_index(drop=True))


def test_forecasts_refuse_an_id_or_time_column_named_as_one_of_theirs():
    clash = long_table().rename(columns={"unique_id": "order"})
    with pytest.raises(ValueError, match=r"'order' \(id_col\)"):
        vk.forecast_many(clash, 2, order=(0, 0), method="mle", id_col="order")
    # A time column named as the interval of another level is no clash.
    renamed = long_table().rename(columns={"ds": "hi-90"})
    frame = vk.forecast_many(renamed, 2, order=(0, 0), method="mle", time_col="hi-90")
    assert list(frame.columns[:6]) == ["unique_id", "hi-90", "mean", "se", "lo-95", "hi-95"]
    with pytest.raises(ValueError, match=r"'hi-90' \(time_col\)"):
        vk.forecast_many(renamed, 2, order=(0, 0), method="mle", time_col="hi-90", alpha=0.1)
