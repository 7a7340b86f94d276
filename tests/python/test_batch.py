"""fit_many: many series on a pool of threads, with the same fits as a loop over the estimator."""

import gc
import io
import json
import os
import pickle
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pandas as pd
import pytest

import _vornake
import vornake as vk
from conftest import SANITIZED

def batch_series(count=10, seed=3):
    """ARMA(1, 1) series of different lengths, some with gross errors."""
    rng = np.random.default_rng(seed)
    out = []
    for k in range(count):
        y = vk.simulate(phi=[0.6], theta=[0.3], mu=5.0 + k, n=int(rng.integers(40, 260)),
                        seed=100 + k)
        if k % 3 == 1:
            y[int(rng.integers(0, len(y)))] += 15.0
        out.append(y)
    return out


def with_nan(y, at):
    y = np.array(y)
    y[at] = np.nan
    return y


def loop_outcome(method, y, p, q):
    """What calling the estimator on the series gives: its fit, or its exception."""
    try:
        return getattr(vk, method)(vk.arma_model(y, p, q))
    except (ValueError, TypeError, MemoryError) as error:
        return error


def expect_same_fit(fit, expected):
    assert isinstance(fit, vk.arma_fit)
    for ours, theirs in [(fit.params, expected.params),
                         (fit.initial_params, expected.initial_params)]:
        assert ours.phi.tobytes() == theirs.phi.tobytes()  # bit for bit
        assert ours.theta.tobytes() == theirs.theta.tobytes()
        assert np.float64(ours.mu).tobytes() == np.float64(theirs.mu).tobytes()
    for ours, theirs in [(fit.result, expected.result),
                         (fit.initial_result, expected.initial_result)]:
        assert ours.method == theirs.method
        assert ours.convergence == theirs.convergence
        assert np.float64(ours.final_cost).tobytes() == np.float64(theirs.final_cost).tobytes()
    assert np.array_equal(fit.model.y, expected.model.y, equal_nan=True)
    assert (fit.model.p, fit.model.q, fit.model.n) == (expected.model.p, expected.model.q,
                                                       expected.model.n)


def expect_same_outcome(outcome, expected):
    if isinstance(expected, Exception):
        assert type(outcome) is type(expected)
        assert str(outcome) == str(expected)
    else:
        expect_same_fit(outcome, expected)


@pytest.fixture(scope="module")
def mixed_series():
    """Good series, one of them with a gap (NaN), with failures among them: too short, empty,
    infinite."""
    good = batch_series()
    return (good[:2] + [[1.0, 2.0, 0.5]] + good[2:5] + [with_nan(good[0], 30), []]
            + good[5:] + [with_nan(good[1], 0) * np.inf])


@pytest.mark.parametrize("method", vk.ESTIMATORS)
def test_batch_gives_the_fits_of_the_loop_bit_for_bit_whatever_the_workers(method, mixed_series):
    expected = [loop_outcome(method, y, 1, 1) for y in mixed_series]
    assert sum(isinstance(e, ValueError) for e in expected) == 3
    for workers in [1, 2, 4]:
        fits = vk.fit_many(mixed_series, 1, 1, method=method, workers=workers)
        assert len(fits) == len(mixed_series)
        for outcome, want in zip(fits, expected, strict=True):
            expect_same_outcome(outcome, want)


@pytest.mark.parametrize("p, q", [(0, 0), (2, 0), (0, 2), (2, 1)])
def test_batch_of_other_orders(p, q):
    series = batch_series(6, seed=p * 10 + q)
    fits = vk.fit_many(series, p, q, method="mle", workers=2)
    for fit, y in zip(fits, series, strict=True):
        expect_same_outcome(fit, loop_outcome("mle", y, p, q))
        assert len(fit.params.phi) == p and len(fit.params.theta) == q


def test_errors_of_each_kind_stay_in_their_rows():
    good = batch_series(3)
    inputs = [good[0], "abc", [[1.0, 2.0], [3.0, 4.0]], [1.0, None, 2.0], good[1],
              np.ones((5, 2)), [], good[2]]
    fits = vk.fit_many(inputs, 1, 0, method="ols", workers=2)
    assert [type(f).__name__ for f in fits] == [
        "arma_fit", "TypeError", "ValueError", "ValueError", "arma_fit", "ValueError",
        "ValueError", "arma_fit"]
    assert str(fits[6]) == "The series y is empty: an ARMA model needs at least one observation."
    for k, y in [(0, good[0]), (4, good[1]), (7, good[2])]:
        expect_same_fit(fits[k], vk.ols(vk.arma_model(y, 1, 0)))
    # A one-column 2-D series is a series, as for arma_model.
    column = vk.fit_many([good[0].reshape(-1, 1)], 1, 0, method="ols")[0]
    expect_same_fit(column, fits[0])
    # A constant series gets the verdict of vornake.fit, and values that are not real
    # numbers are refused by name, in their rows.
    mixed = vk.fit_many([np.full(50, 2.5), good[0], good[0] + 1j], 1, 0, method="mle")
    with pytest.raises(ValueError) as refused:
        vk.fit(np.full(50, 2.5), 1, 0, "mle")
    assert isinstance(mixed[0], ValueError) and str(mixed[0]) == str(refused.value)
    expect_same_fit(mixed[1], vk.mle(vk.arma_model(good[0], 1, 0)))
    assert isinstance(mixed[2], TypeError) and "complex" in str(mixed[2])


def test_fits_keep_their_models_alive_and_pickle():
    series = batch_series(4)
    fits = vk.fit_many([y.copy() for y in series], 1, 1, method="ols")
    models = [fit.model for fit in fits]
    assert all(fit.model is model for fit, model in zip(fits, models))  # one object per fit
    assert len({id(m) for m in models}) == len(models)
    del models
    gc.collect()
    junk = [np.random.default_rng(k).normal(size=300) for k in range(200)]  # reuse freed memory
    for fit, y in zip(fits, series, strict=True):
        assert np.array_equal(fit.model.y, y)
        assert fit.model.n == len(y)
    restored = pickle.loads(pickle.dumps(fits))
    for fit, again in zip(fits, restored, strict=True):
        expect_same_fit(again, fit)
    del junk


def test_two_dimensional_array_dataframe_and_mapping_give_the_same_fits():
    series = [vk.simulate(phi=[0.5], theta=[-0.3], mu=k, n=120, seed=k + 1) for k in range(4)]
    matrix = np.column_stack(series)
    frame = pd.DataFrame(matrix, columns=[f"station{k}" for k in range(len(series))])
    expected = vk.fit_many(series, 1, 1, method="mm", workers=1)
    for source in [matrix, frame, dict(zip(frame.columns, series)), tuple(series),
                   (y for y in series)]:
        for fit, want in zip(vk.fit_many(source, 1, 1, method="mm", workers=2), expected,
                             strict=True):
            expect_same_fit(fit, want)


def test_as_frame_has_a_row_per_series_with_its_estimates_and_errors():
    series = batch_series(4)
    inputs = {"a": series[0], "b": [1.0, 2.0], "c": series[1], "d": with_nan(series[2], 3)}
    table = vk.fit_many(inputs, 2, 1, method="bip_mm", as_frame=True)
    assert list(table.index) == ["a", "b", "c", "d"]
    assert list(table.columns) == ["phi_1", "phi_2", "theta_1", "mu", "scale", "method",
                                   "convergence", "final_cost", "boundary", "warning", "error"]
    assert table["convergence"].dtype == bool
    assert all(table[c].dtype == np.float64 for c in ["phi_1", "phi_2", "theta_1", "mu",
                                                      "scale", "final_cost"])
    for key in ["a", "c", "d"]:
        fit = vk.bip_mm(vk.arma_model(inputs[key], 2, 1))
        row = table.loc[key]
        assert [row.phi_1, row.phi_2, row.theta_1, row.mu] == [*fit.params.phi,
                                                                *fit.params.theta, fit.params.mu]
        assert row.scale == fit.model.sigma
        assert row.method == fit.result.method.name
        assert row.method in ("mm", "bmm")
        assert row.convergence == fit.result.convergence
        assert row.final_cost == fit.result.final_cost
        assert pd.isna(row.error)
    for key in ["b"]:
        row = table.loc[key]
        assert row.error.startswith("ValueError: ")
        assert np.isnan([row.phi_1, row.phi_2, row.theta_1, row.mu, row.scale,
                         row.final_cost]).all()
        assert pd.isna(row.method) and not row.convergence
    with pytest.raises(ValueError) as short:
        vk.bip_mm(vk.arma_model(inputs["b"], 2, 1))
    assert table.loc["b"].error == f"ValueError: {short.value}"

    # Without keys the rows are numbered; DataFrame columns name them.
    assert list(vk.fit_many(series, 1, 0, method="ols", as_frame=True).index) == [0, 1, 2, 3]
    frame = pd.DataFrame({"x": series[0][:50], "y": series[1][:50]})
    assert list(vk.fit_many(frame, 1, 0, method="ols", as_frame=True).index) == ["x", "y"]
    # An empty batch is an empty table with the same columns.
    empty = vk.fit_many([], 1, 1, as_frame=True)
    assert len(empty) == 0 and "theta_1" in empty.columns


@pytest.mark.parametrize("call, error, message", [
    (lambda y: vk.fit_many(y, 1, 1, method="arima"), ValueError, "Unknown method 'arima'"),
    (lambda y: vk.fit_many(y, -1, 1), ValueError, "non-negative"),
    (lambda y: vk.fit_many(y, 1, 2**31), ValueError, "non-negative"),
    (lambda y: vk.fit_many(y, 1.5, 1), TypeError, "must be an integer"),
    (lambda y: vk.fit_many(y, 1, 1, workers=0), ValueError, "workers"),
    (lambda y: vk.fit_many(y, 1, 1, workers=2.0), TypeError, "workers"),
    (lambda y: vk.fit_many(y[0], 1, 1), ValueError, "For one series"),
    (lambda y: vk.fit_many(list(y[0]), 1, 1), ValueError, "every element is a number"),
    (lambda y: vk.fit_many(np.zeros((2, 3, 4)), 1, 1), ValueError, "not a 3-D array"),
    (lambda y: vk.fit_many(7, 1, 1), TypeError, "not int"),
    (lambda y: vk.fit_many("abc", 1, 1), TypeError, "not str"),
    (lambda y: _vornake._fit_batch(y, 1, 1, "arima", 1), ValueError, "Unknown estimator"),
], ids=["method", "negative order", "huge order", "float order", "no workers", "float workers",
        "one series", "one series as list", "3-D", "number", "string", "low-level method"])
def test_invalid_arguments_are_refused_before_any_fit(call, error, message):
    with pytest.raises(error, match=message):
        call(batch_series(2))


@pytest.mark.serial
def test_the_interpreter_lock_is_free_while_the_batch_runs():
    series = batch_series(60, seed=11)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(None)
            stop.wait(0.001)

    seen = []
    thread = threading.Thread(target=tick)
    thread.start()
    try:
        # The progress callback runs on the calling thread between waits; the other thread
        # can only have ticked in between when the lock was released around the fits.
        _vornake._fit_batch(series * 4, 1, 1, "ftau", 1, lambda done: seen.append(len(ticks)))
    finally:
        stop.set()
        thread.join()
    assert len(seen) >= 3, "the batch was too short to be watched"
    assert seen[-1] > seen[0]


def test_an_exception_of_the_progress_callback_stops_the_batch():
    series = batch_series(50, seed=12) * 40  # far more than the callback lets run
    calls = []

    def fail(done):
        calls.append(done)
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        _vornake._fit_batch(series, 1, 1, "ftau", 2, fail)
    assert len(calls) == 1 and calls[0] < len(series)
    # Nothing is left running: the next batch is whole.
    assert all(isinstance(f, vk.arma_fit) for f in vk.fit_many(series[:10], 1, 1, "ols"))


def test_a_short_batch_shows_no_progress_bar(capsys):
    vk.fit_many(batch_series(5), 1, 1, method="ols", progress=True)
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err == ""


class Terminal(io.StringIO):
    """Standard error as a terminal shows it."""

    def isatty(self):
        return True


@pytest.mark.parametrize(
    "progress, stream, shown",
    [(None, io.StringIO, False), (None, Terminal, True), (True, io.StringIO, True),
     (False, Terminal, False)],
    ids=["default, log file", "default, terminal", "asked, log file", "refused, terminal"])
def test_the_progress_bar_draws_on_a_terminal_or_when_asked(monkeypatch, progress, stream,
                                                             shown):
    pytest.importorskip("tqdm")
    monkeypatch.setattr(vk.batch, "PROGRESS_DELAY", 0.0)  # draw at once
    err = stream()
    monkeypatch.setattr(sys, "stderr", err)
    vk.fit_many(batch_series(4), 1, 1, method="ols", progress=progress)
    assert ("fitting" in err.getvalue() and "4/4" in err.getvalue()) == shown, err.getvalue()


def test_the_bar_shows_after_its_delay_though_no_fit_has_finished():
    # Slow fits (long series, a slow machine) may complete none for many seconds: the bar must
    # still appear once the delay has passed, and end its line when it closes.
    tqdm = pytest.importorskip("tqdm").tqdm
    import time

    from vornake.batch import _updater

    out = io.StringIO()
    bar = tqdm(total=4, delay=0.2, unit="series", desc="fitting", file=out)
    update = _updater(bar)
    update(0)
    assert out.getvalue() == ""
    time.sleep(0.3)
    update(0)
    assert "fitting" in out.getvalue() and "0/4" in out.getvalue()
    update(1)
    bar.close()
    assert "1/4" in out.getvalue() and out.getvalue().endswith("\n")


CTRL_C_CHILD = textwrap.dedent("""
    import signal, sys, time
    import numpy as np
    import vornake as vk

    # Python's own Ctrl-C handler, also where the child inherits SIGINT ignored (a test run
    # started in the background of a non-interactive shell): Python then keeps it ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    series = [vk.simulate(phi=[0.6], theta=[0.3], n=3000, seed=k + 1) for k in range(1200)]
    print("ready", flush=True)
    try:
        vk.fit_many(series, 2, 2, method="ftau", workers=2, progress=True)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print(f"interrupted {time.time():.6f}", flush=True)
    # The process goes on: the same kind of batch works, equal to the loop.
    fits = vk.fit_many(series[:6], 1, 1, method="mm", workers=2)
    same = all(np.array_equal(f.params.phi, vk.mm(vk.arma_model(y, 1, 1)).params.phi)
               for f, y in zip(fits, series))
    print("usable" if same else "broken", flush=True)
""")


@pytest.mark.serial
def test_ctrl_c_stops_a_long_batch_promptly_and_leaves_the_process_usable(child_processes):
    # The batch would take many minutes; after it has run for 3 s (and its progress bar shows),
    # SIGINT comes from a separate process, as from a terminal.
    child = child_processes([sys.executable, "-c", CTRL_C_CHILD], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    killer = child_processes(["sh", "-c", f"sleep 3; kill -INT {child.pid}; date +%s.%N"],
                             stdout=subprocess.PIPE, text=True)
    sent = float(killer.communicate(timeout=60)[0])
    out, err = child.communicate(timeout=600 if SANITIZED else 120)
    lines = out.split()
    assert lines[0] == "interrupted", out + err
    # Promptly: the workers stop within an objective evaluation each, a fraction of a second;
    # the bound leaves room for a loaded machine and the sanitizers, and is still far below
    # the batch's own minutes.
    assert float(lines[1]) - sent < (60.0 if SANITIZED else 20.0)
    assert lines[-1] == "usable", out + err
    # The progress bar appeared (the batch ran for more than its delay) and was closed.
    assert "fitting" in err and "series" in err
    assert "Traceback" not in err


CORES_CHILD = textwrap.dedent("""
    import json, os, sys
    if sys.argv[1] == "pinned":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import _vornake
    import vornake as vk
    from vornake.batch import available_cores
    fits = vk.fit_many([vk.simulate(phi=[0.5], n=80, seed=k + 1) for k in range(6)], 1, 0,
                       method="ols")
    print(json.dumps({"default": _vornake._default_workers(), "usable": _vornake._usable_cores(),
                      "available": available_cores(),
                      "fitted": sum(isinstance(f, vk.arma_fit) for f in fits)}))
""")


@pytest.mark.parametrize("variable, affinity, default, usable, warned", [
    (None, "pinned", 1, 1, False),
    ("3", "pinned", 3, 1, False),
    (" 7\n", "pinned", 7, 1, False),
    ("0", "pinned", 1, 1, True),
    ("many", "pinned", 1, 1, True),
    ("2.5", "pinned", 1, 1, True),
    ("", "pinned", 1, 1, False),
    ("5000", "as is", None, None, True),
], ids=["affinity", "variable", "padded", "zero", "word", "fraction", "empty", "too many"])
def test_batches_use_the_variable_or_the_cores_of_the_affinity_mask(
        variable, affinity, default, usable, warned):
    """VORNAKE_NUM_THREADS overrides the count; otherwise, as under taskset or in a container's
    cpuset, only the CPUs the process may run on count, not the machine's."""
    env = {k: v for k, v in os.environ.items() if k != "VORNAKE_NUM_THREADS"}
    if variable is not None:
        env["VORNAKE_NUM_THREADS"] = variable
    out = subprocess.run([sys.executable, "-c", CORES_CHILD, affinity], capture_output=True,
                         text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    mask = len(os.sched_getaffinity(0))
    assert 1 <= got["usable"] <= (1 if affinity == "pinned" else mask)
    assert got["default"] == got["available"] == (default or got["usable"])
    if usable is not None:
        assert got["usable"] == usable
    assert got["fitted"] == 6
    assert ("VORNAKE_NUM_THREADS" in out.stderr and "RuntimeWarning" in out.stderr) == warned, \
        out.stderr
