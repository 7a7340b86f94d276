"""The Dask recipe: the series of a Dask DataFrame or bag fitted partition by partition on a
cluster of two worker processes give the local batch's results, bit for bit."""

import numpy as np
import pandas as pd
import pytest

import vornake as vk

distributed = pytest.importorskip(
    "dask.distributed", reason="the dask extra is not installed (pip install .[dask])")
dd = pytest.importorskip("dask.dataframe")
db = pytest.importorskip("dask.bag")
vornake_dask = pytest.importorskip("vornake.dask")

# One worker of a parallel test run takes every test of this module: one cluster for them all.
pytestmark = pytest.mark.xdist_group("dask")

P, Q = 1, 1


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0", host="127.0.0.1")
    with cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def stations():
    """A few hundred series of different lengths by name, two of which cannot be fitted."""
    rng = np.random.default_rng(15)
    out = {}
    for k in range(240):
        n = int(rng.integers(50, 180))
        y = vk.simulate(phi=[0.5], theta=[0.4], mu=float(k % 7), n=n, seed=k + 1)
        if k % 5 == 0:
            y[int(rng.integers(0, n))] -= 9.0
        out[f"station{k:03d}"] = y
    out["station007"] = out["station007"][:3]  # too short
    out["station100"][10] = np.inf
    return out


def long_format(stations, rng):
    """One row per observation (station, t, y), rows shuffled: only t orders a series."""
    frame = pd.concat([pd.DataFrame({"station": name, "t": np.arange(len(y)), "y": y})
                       for name, y in stations.items()], ignore_index=True)
    return frame.iloc[rng.permutation(len(frame))].reset_index(drop=True)


def expect_same_table(table, local):
    """Equal to the last bit; the names keep the dtype of the key column (Dask holds strings
    as pyarrow strings), which may differ from the default that fit_many's keys get."""
    assert table.index.name == "station"
    table.index = table.index.astype(local.index.dtype).rename(None)
    pd.testing.assert_frame_equal(table, local, check_exact=True)


def test_dataframe_partitions_on_a_cluster_equal_the_local_batch(client, stations):
    local = vk.fit_many(stations, P, Q, method="mm", as_frame=True)
    assert local["error"].notna().sum() == 2

    readings = dd.from_pandas(long_format(stations, np.random.default_rng(1)), npartitions=6)
    lazy = vornake_dask.fit_partitions(readings, P, Q, method="mm", by="station", value="y",
                                       order="t")
    with distributed.get_task_stream(client) as tasks:
        table = client.compute(lazy).result().sort_index()
    # The partitions were fitted in the two worker processes.
    assert len({task["worker"] for task in tasks.data}) == 2
    expect_same_table(table, local)


def test_dataframe_indexed_by_series_needs_no_shuffle(client, stations):
    some = dict(list(stations.items())[:60])
    local = vk.fit_many(some, P, Q, method="ols", as_frame=True)
    frame = long_format(some, np.random.default_rng(2)).set_index("station")
    readings = dd.from_pandas(frame, npartitions=3, sort=True)  # known divisions
    lazy = vornake_dask.fit_partitions(readings, P, Q, method="ols", value="y", order="t")
    table = client.compute(lazy).result().sort_index()
    expect_same_table(table, local)


def test_bag_of_series_gives_fits_that_own_their_models(client, stations):
    series = list(stations.values())[:80]
    local = vk.fit_many(series, P, Q, method="s")
    bag = db.from_sequence(series, npartitions=4)
    fits = client.compute(vornake_dask.fit_partitions(bag, P, Q, method="s")).result()
    assert len(fits) == len(local)
    for fit, want, y in zip(fits, local, series, strict=True):
        if isinstance(want, Exception):
            assert type(fit) is type(want) and str(fit) == str(want)
            continue
        assert fit.params.phi.tobytes() == want.params.phi.tobytes()
        assert fit.params.theta.tobytes() == want.params.theta.tobytes()
        assert fit.params.mu == want.params.mu
        assert fit.result.final_cost == want.result.final_cost
        assert np.array_equal(fit.model.y, y)  # the model came along with the fit


@pytest.mark.parametrize("kwargs, message", [
    ({"by": "station", "order": "t"}, "value="),
    ({"by": "station", "value": "y"}, "order="),
    ({"by": "nope", "value": "y", "order": "t"}, "no column 'nope'"),
    ({"value": "y"}, "known divisions"),
    ({"value": "y", "shuffle": True}, "by="),
], ids=["no value", "shuffle without order", "unknown column", "unsorted index",
        "shuffle without by"])
def test_dataframe_options_are_checked_before_any_work(stations, kwargs, message):
    some = dict(list(stations.items())[:5])
    frame = long_format(some, np.random.default_rng(3)).set_index("station", drop=False)
    readings = dd.from_pandas(frame, npartitions=2, sort=False)  # divisions unknown
    with pytest.raises(ValueError, match=message):
        vornake_dask.fit_partitions(readings, P, Q, **kwargs)


def test_arima_models_with_regressors_on_a_cluster_equal_the_local_batch(client):
    """d, a seasonal part, a drift and a regressor column of the long frame: the rows are those
    of fit_many with each series' own regressors, an over-differenced series flagged alike."""
    rng = np.random.default_rng(21)
    frames, series, exogs = [], {}, {}
    for k in range(12):
        n = int(rng.integers(90, 140))
        x = rng.standard_normal(n)
        if k == 5:  # white noise: differenced once, an MA(1) at theta = -1
            y = 30.0 + rng.standard_normal(n) + 0.5 * x
        else:
            y = 30.0 + np.cumsum(vk.simulate(theta=[0.4], mu=0.2, n=n, seed=k + 1)) + 0.5 * x
        name = f"station{k:03d}"
        series[name], exogs[name] = y, pd.DataFrame({"x": x})
        frames.append(pd.DataFrame({"station": name, "t": np.arange(n), "y": y, "x": x}))
    frame = pd.concat(frames, ignore_index=True)
    frame = frame.iloc[rng.permutation(len(frame))].reset_index(drop=True)
    model = dict(d=1, seasonal=(0, 0, 1, 4), trend="c")
    local = vk.fit_many(series, 0, 1, "mle", exog=exogs, as_frame=True, **model)
    assert list(local.columns[:4]) == ["theta_1", "Theta_1", "drift", "x"]
    assert local["boundary"].sum() == 1 and local.loc["station005", "boundary"]
    readings = dd.from_pandas(frame, npartitions=4)
    lazy = vornake_dask.fit_partitions(readings, 0, 1, "mle", by="station", value="y",
                                       order="t", exog="x", **model)
    expect_same_table(client.compute(lazy).result().sort_index(), local)
    # Bags take the model too (without regressors).
    plain = vk.fit_many(list(series.values()), 0, 1, "mle", **model)
    bag = db.from_sequence(list(series.values()), npartitions=3)
    for fit, want in zip(client.compute(vornake_dask.fit_partitions(bag, 0, 1, "mle", **model))
                         .result(), plain, strict=True):
        assert np.array_equal(fit.expanded.params.theta, want.expanded.params.theta)
        assert fit.result.final_cost == want.result.final_cost


@pytest.mark.parametrize("keywords, message", [
    (dict(d=-1), "d must be a non-negative integer"),
    (dict(trend="x"), "trend must be one of"),
    (dict(d=1, fixed={"mu": 0.0}), "fixed names 'mu'"),
    (dict(d=1, exog="price"), "The DataFrame has no column 'price'"),
], ids=["negative d", "unknown trend", "fixed unknown name", "unknown exog column"])
def test_model_arguments_are_refused_when_the_graph_is_built(keywords, message):
    frame = dd.from_pandas(pd.DataFrame({"station": ["a"] * 60, "t": np.arange(60),
                                         "y": np.arange(60.0)}), npartitions=1)
    with pytest.raises(ValueError, match=message):
        vornake_dask.fit_partitions(frame, 1, 0, "mle", by="station", value="y", order="t",
                                    **keywords)
