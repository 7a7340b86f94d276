"""Automatic forecasting in the manner of the M4 competition's hourly and weekly series: the
robust default and the classical selection of vornake beside R's auto.arima (alone and after
tsclean), statsforecast's AutoARIMA and the seasonal naive forecast.

    .venv/bin/python bench/competition.py [--quick] [--workers 4] [--skip-r] [--r-limit 120]

About 19 minutes on 4 cores by default (R's selections take most of it), 10 with --quick. An R
selection that runs past --r-limit CPU seconds counts as failed.

The series (32 by default: 8 hourly, 24 weekly; 16 with --quick), made at each run without
downloads:

- hourly (season 24, horizon 48): windows of forecast's ``taylor`` (half-hourly electricity
  demand of England and Wales, summed to hours; read by Rscript), and seeded simulations of a
  daily cycle (harmonics) on a wandering level with AR(1) noise;
- weekly (horizon 13, no season, as M4 gives its weekly series to the methods): windows of
  statsmodels' weekly ``co2`` (Mauna Loa, gaps interpolated), seeded ARIMA(1, 1, 0), ARIMA(0,
  1, 1) with drift and trend-stationary AR(2) series, and "sticky" series whose weekly changes
  are exactly zero half of the time (a price or a count that often stays put).

Training lengths: hourly 336 values (two weeks), weekly 260 (five years).
Three scenarios of the training values (the hold-out is always clean): ``clean``; ``2%``
spoiled readings (2% of the training values, at least one, moved by 5 to 10 robust standard
deviations of the seasonal (hourly) or first (weekly) differences, up or down, seeded); ``last``
(the last training value moved by 8 of those standard deviations).

Methods: ``robust``, ``select_order(y, seasonal=m)`` with its defaults (the robust criterion,
bip_mm) and the forecasts and 95% intervals of its results; ``mle``, the same with
``method="mle", criterion="aicc"``; ``auto.arima`` and ``tsclean+auto.arima``, R's forecast
package with its defaults (bench/competition.R); ``statsforecast``, AutoARIMA with its defaults
when statsforecast can be imported (it is not a dependency: its releases need pandas < 3 and
numba, which needs NumPy < 2.6, while the tests pin NumPy 2.6 and pandas 3); ``snaive``, the
values of the last season (the last value for weekly series).

Measures, as M4 defines them: sMAPE = 200 / h sum |y - f| / (|y| + |f|); MASE = mean |y - f|
over the in-sample mean |y_t - y_{t-m}| of the clean training values, m = 24 (hourly) or 1
(weekly); both averaged over the series. Printed beside the goals: the MASE and sMAPE ratios
robust / auto.arima per scenario (clean <= 1.0; 2% <= 0.9 and robust / (tsclean+auto.arima) <=
1.0; last <= 0.9), the coverage of the robust default's 95% intervals over all horizons (0.90 -
0.98), the failures (none) and the CPU seconds per series (robust <= auto.arima's; mle <= 0.3
times it). CPU time is user + system time of the process that ran the selection (each vornake
selection on one thread, each R one in its own Rscript): the machine is shared, and wall-clock
time counts the waits for a core. Nothing is asserted.
"""

from __future__ import annotations

import argparse
import math
import multiprocessing
import os
import shutil
import subprocess
import tempfile
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
SCENARIOS = ("clean", "2%", "last")
METHODS = ("robust", "mle", "auto.arima", "tsclean+auto.arima", "statsforecast", "snaive")


@dataclass
class Series:
    name: str
    kind: str  # "hourly" or "weekly"
    train: np.ndarray
    test: np.ndarray
    period: int  # the season given to the methods and the MASE period
    h: int
    scale: float = math.nan  # the MASE denominator, of the clean training values
    versions: dict[str, np.ndarray] = field(default_factory=dict)


# ------------------------------------------------------------ data


def r_values(expression: str) -> np.ndarray:
    out = subprocess.run(
        ["Rscript", "-e", f'suppressMessages(library(forecast)); x <- {expression}; '
                          f'cat(as.numeric(x), sep="\\n")'],
        check=True, capture_output=True, text=True)
    return np.array([float(v) for v in out.stdout.split()])


def taylor_hourly() -> np.ndarray | None:
    if shutil.which("Rscript") is None:
        return None
    half_hours = r_values("taylor")
    return half_hours.reshape(-1, 2).sum(axis=1)


def co2_weekly() -> np.ndarray:
    import pandas as pd
    import statsmodels.api as sm

    data = sm.datasets.co2.load_pandas().data["co2"]
    return np.asarray(pd.Series(data.to_numpy()).interpolate(limit_direction="both"), float)


def windows(values: np.ndarray, count: int, length: int) -> list[np.ndarray]:
    starts = np.linspace(0, len(values) - length, count).round().astype(int)
    return [values[s:s + length].copy() for s in starts]


def simulated_hourly(rng: np.random.Generator, n: int) -> np.ndarray:
    t = np.arange(n)
    cycle = sum(rng.uniform(0.2, 1.0) / k * np.cos(2 * np.pi * k * t / 24 + rng.uniform(0, 6.3))
                for k in range(1, 4))
    level = 10.0 + np.cumsum(rng.normal(0.0, 0.02, n))
    noise = np.zeros(n)
    phi = rng.uniform(0.5, 0.9)
    e = rng.normal(0.0, rng.uniform(0.1, 0.3), n)
    for k in range(1, n):
        noise[k] = phi * noise[k - 1] + e[k]
    return 100.0 * (level + 2.0 * cycle + noise)


def simulated_weekly(rng: np.random.Generator, n: int, design: int) -> np.ndarray:
    e = rng.normal(0.0, 1.0, n + 50)
    if design == 0:  # ARIMA(1, 1, 0)
        w = np.zeros(n + 50)
        phi = rng.uniform(0.2, 0.7)
        for k in range(1, n + 50):
            w[k] = phi * w[k - 1] + e[k]
        y = np.cumsum(w)
    elif design == 1:  # ARIMA(0, 1, 1) with drift
        y = np.cumsum(0.1 + e[1:] - rng.uniform(0.2, 0.6) * e[:-1])
        y = np.concatenate([[0.0], y])
    else:  # a linear trend with AR(2) errors
        w = np.zeros(n + 50)
        for k in range(2, n + 50):
            w[k] = 1.1 * w[k - 1] - 0.3 * w[k - 2] + e[k]
        y = 0.05 * np.arange(n + 50) + w
    return 200.0 + 10.0 * y[50:]


def sticky_weekly(rng: np.random.Generator, n: int) -> np.ndarray:
    steps = np.round(rng.normal(0.0, 473.0, n))
    steps[rng.random(n) < 0.5] = 0.0
    return 20_000.0 + np.cumsum(steps)


def make_series(quick: bool) -> list[Series]:
    # R's auto.arima takes from one to fifty CPU seconds for an hourly series (season 24),
    # about a second for a weekly one: the hourly ones are fewer.
    hourly, weekly = (2, 4) if quick else (4, 8)
    hourly_train, weekly_train = 336, 260
    out: list[Series] = []
    taylor = taylor_hourly()
    if taylor is not None:
        for k, y in enumerate(windows(taylor, hourly, hourly_train + 48)):
            out.append(Series(f"taylor {k}", "hourly", y[:-48], y[-48:], 24, 48))
    for k in range(hourly):
        y = simulated_hourly(np.random.default_rng([36, 1, k]), hourly_train + 48)
        out.append(Series(f"sim hourly {k}", "hourly", y[:-48], y[-48:], 24, 48))
    for k, y in enumerate(windows(co2_weekly(), weekly, weekly_train + 13)):
        out.append(Series(f"co2 weekly {k}", "weekly", y[:-13], y[-13:], 1, 13))
    for k in range(weekly + weekly // 4):
        y = simulated_weekly(np.random.default_rng([36, 2, k]), weekly_train + 13, k % 3)
        out.append(Series(f"sim weekly {k}", "weekly", y[:-13], y[-13:], 1, 13))
    for k in range(weekly // 2 + weekly // 4):
        y = sticky_weekly(np.random.default_rng([36, 3, k]), weekly_train + 13)
        out.append(Series(f"sticky weekly {k}", "weekly", y[:-13], y[-13:], 1, 13))
    for k, item in enumerate(out):
        m = item.period
        item.scale = float(np.mean(np.abs(item.train[m:] - item.train[:-m])))
        item.versions = spoiled_versions(item, np.random.default_rng([36, 4, k]))
    return out


def robust_sd(item: Series) -> float:
    m = item.period
    w = item.train[m:] - item.train[:-m]
    sd = 1.4826 * np.median(np.abs(w - np.median(w)))
    if not sd > 0:  # more than half the differences equal: their spread where they move
        moved = w[w != np.median(w)]
        sd = 1.4826 * np.median(np.abs(moved - np.median(moved)))
    return float(sd)


def spoiled_versions(item: Series, rng: np.random.Generator) -> dict[str, np.ndarray]:
    sd = robust_sd(item)
    n = len(item.train)
    some = item.train.copy()
    count = max(1, round(0.02 * n))
    at = rng.choice(n - 1, count, replace=False)
    some[at] += rng.choice([-1.0, 1.0], count) * rng.uniform(5.0, 10.0, count) * sd
    last = item.train.copy()
    last[-1] += rng.choice([-1.0, 1.0]) * 8.0 * sd
    return {"clean": item.train, "2%": some, "last": last}


# ------------------------------------------------------------ methods


def _worker_start() -> None:
    os.environ["VORNAKE_NUM_THREADS"] = "1"
    warnings.simplefilter("ignore")


def vornake_job(job: tuple[str, np.ndarray, int, int]) -> tuple[np.ndarray, np.ndarray,
                                                                 float, str | None]:
    """(forecasts, 95% bounds, CPU seconds, failure) of one selection."""
    import vornake as vk

    method, y, m, h = job
    options = {} if method == "robust" else {"method": "mle", "criterion": "aicc"}
    start = time.process_time()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            results = vk.select_order(y, seasonal=m, **options).results
            mean = np.asarray(results.forecast(h), dtype=float)
            bounds = np.asarray(results.forecast_interval(h, 0.05), dtype=float)
        failure = None if np.all(np.isfinite(mean)) else "non-finite forecasts"
    except Exception as error:  # noqa: BLE001 - a failure is a figure of the benchmark
        mean, bounds, failure = np.full(h, np.nan), np.full((h, 2), np.nan), repr(error)
    return mean, bounds, time.process_time() - start, failure


def run_vornake(series: list[Series], workers: int) -> dict:
    jobs, keys = [], []
    for i, item in enumerate(series):
        for scenario in SCENARIOS:
            for method in ("robust", "mle"):
                jobs.append((method, item.versions[scenario], item.period, item.h))
                keys.append((i, scenario, method))
    context = multiprocessing.get_context("spawn")
    with context.Pool(workers, initializer=_worker_start) as pool:
        outcomes = pool.map(vornake_job, jobs, chunksize=1)
    return dict(zip(keys, outcomes))


def run_r(series: list[Series], workers: int, limit: float) -> dict | None:
    if shutil.which("Rscript") is None:
        return None
    # The slow hourly series spread over the processes.
    jobs = sorted(((i, scenario) for i in range(len(series)) for scenario in SCENARIOS),
                  key=lambda job: series[job[0]].kind)
    chunks = [jobs[k::workers] for k in range(workers)]
    out: dict = {}
    with tempfile.TemporaryDirectory() as tmp:
        running = []
        for c, chunk in enumerate(chunks):
            source, target = Path(tmp) / f"in{c}.csv", Path(tmp) / f"out{c}.csv"
            source.write_text("".join(
                ",".join([str(series[i].period), str(series[i].h)]
                         + [repr(float(v)) for v in series[i].versions[scenario]]) + "\n"
                for i, scenario in chunk))
            running.append((chunk, target, subprocess.Popen(
                ["Rscript", str(HERE / "competition.R"), str(source), str(target), str(limit)],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)))
        for chunk, target, process in running:
            _, err = process.communicate()
            if process.returncode != 0:
                print(f"   (Rscript failed: {err.strip().splitlines()[-1:]})")
                return None
            for (i, scenario), line in zip(chunk, target.read_text().splitlines()):
                v = np.array([float(x) if x != "NA" else np.nan for x in line.split(",")])
                h = series[i].h
                body = v[4:]
                verdict = {1: None, 0: "failed", -1: f"stopped at the limit of {limit:g} CPU s"}
                out[(i, scenario, "auto.arima")] = (
                    body[:h], np.column_stack([body[h:2 * h], body[2 * h:3 * h]]), v[0],
                    verdict[int(v[2])])
                out[(i, scenario, "tsclean+auto.arima")] = (
                    body[3 * h:4 * h], None, v[1], verdict[int(v[3])])
    return out


def statsforecast_job(job: tuple[np.ndarray, int, int]) -> tuple[np.ndarray, np.ndarray,
                                                                 float, str | None]:
    from statsforecast.models import AutoARIMA

    y, m, h = job
    start = time.process_time()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = AutoARIMA(season_length=m).fit(y)
            out = model.predict(h, level=[95])
        mean = np.asarray(out["mean"], dtype=float)
        bounds = np.column_stack([out["lo-95"], out["hi-95"]])
        failure = None
    except Exception as error:  # noqa: BLE001
        mean, bounds, failure = np.full(h, np.nan), np.full((h, 2), np.nan), repr(error)
    return mean, bounds, time.process_time() - start, failure


def run_statsforecast(series: list[Series], workers: int) -> dict | None:
    try:
        import statsforecast  # noqa: F401
    except ImportError:
        return None
    jobs = [(item.versions[s], item.period, item.h) for item in series for s in SCENARIOS]
    keys = [(i, s, "statsforecast") for i in range(len(series)) for s in SCENARIOS]
    statsforecast_job((series[0].train, series[0].period, series[0].h))  # compile first
    context = multiprocessing.get_context("fork")
    with context.Pool(workers) as pool:
        outcomes = pool.map(statsforecast_job, jobs, chunksize=1)
    return dict(zip(keys, outcomes))


def snaive(series: list[Series]) -> dict:
    out = {}
    for i, item in enumerate(series):
        for scenario in SCENARIOS:
            start = time.process_time()
            y, m, h = item.versions[scenario], item.period, item.h
            mean = np.resize(y[-m:], h) if m > 1 else np.full(h, y[-1])
            out[(i, scenario, "snaive")] = (mean, None, time.process_time() - start, None)
    return out


# ------------------------------------------------------------ measures


def smape(actual: np.ndarray, forecast: np.ndarray) -> float:
    return float(np.mean(200.0 * np.abs(actual - forecast) / (np.abs(actual) + np.abs(forecast))))


def mase(actual: np.ndarray, forecast: np.ndarray, scale: float) -> float:
    return float(np.mean(np.abs(actual - forecast)) / scale)


def ratio_text(value: float, goal: float) -> str:
    return f"{value:.3f} (goal <= {goal}: {'met' if value <= goal else 'NOT met'})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="16 series (4 hourly)")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--skip-r", action="store_true")
    parser.add_argument("--r-limit", type=float, default=120.0,
                        help="CPU seconds after which an R selection counts as failed")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    started = time.time()
    series = make_series(args.quick)
    kinds = {kind: sum(item.kind == kind for item in series) for kind in ("hourly", "weekly")}
    print(f"{len(series)} series ({kinds['hourly']} hourly, h = 48, m = 24; {kinds['weekly']} "
          f"weekly, h = 13, m = 1), scenarios {', '.join(SCENARIOS)}")
    if not any(item.name.startswith("taylor") for item in series):
        print("   (Rscript not found: no taylor windows)")
    outcomes = run_vornake(series, args.workers)
    outcomes.update(snaive(series))
    r = None if args.skip_r else run_r(series, args.workers, args.r_limit)
    if r is None:
        print("   R's auto.arima skipped (Rscript with the forecast package not found, or "
              "--skip-r)")
    else:
        outcomes.update(r)
    sf = run_statsforecast(series, args.workers)
    if sf is None:
        print("   statsforecast skipped: not importable here (its releases need pandas < 3 "
              "and numba, which needs NumPy < 2.6; this environment pins NumPy 2.6, pandas 3)")
    else:
        outcomes.update(sf)
    methods = [m for m in METHODS if (0, "clean", m) in outcomes]

    table: dict = {}
    for scenario in SCENARIOS:
        for method in methods:
            scores, cpu, failures, inside = [], [], [], []
            for i, item in enumerate(series):
                mean, bounds, seconds, failure = outcomes[(i, scenario, method)]
                cpu.append(seconds)
                if failure is not None or not np.all(np.isfinite(mean)):
                    failures.append(f"{item.name}: {failure or 'non-finite forecasts'}")
                    mean = outcomes[(i, scenario, "snaive")][0]  # scored as the naive one
                    bounds = None
                scores.append((smape(item.test, mean), mase(item.test, mean, item.scale)))
                if bounds is not None and np.all(np.isfinite(bounds)):
                    inside.append((bounds[:, 0] <= item.test) & (item.test <= bounds[:, 1]))
            s = np.array(scores)
            table[(scenario, method)] = {
                "smape": float(s[:, 0].mean()), "mase": float(s[:, 1].mean()),
                "cpu": float(np.mean(cpu)), "failures": failures,
                "coverage": float(np.mean(np.concatenate(inside))) if inside else math.nan}

    print()
    print(f"{'scenario':9s} {'method':20s} {'sMAPE':>8s} {'MASE':>8s} {'cover95':>8s} "
          f"{'CPU s':>8s} {'fail':>5s}")
    for scenario in SCENARIOS:
        for method in methods:
            row = table[(scenario, method)]
            print(f"{scenario:9s} {method:20s} {row['smape']:8.3f} {row['mase']:8.3f} "
                  f"{row['coverage']:8.3f} {row['cpu']:8.3f} {len(row['failures']):5d}")
    print()
    goals = {"clean": ("auto.arima", 1.0), "2%": ("auto.arima", 0.9), "last": ("auto.arima", 0.9)}
    if "auto.arima" in methods:
        for scenario in SCENARIOS:
            peer, goal = goals[scenario]
            robust, other = table[(scenario, "robust")], table[(scenario, peer)]
            print(f"{scenario:5s} robust / auto.arima: MASE "
                  f"{ratio_text(robust['mase'] / other['mase'], goal)}, sMAPE "
                  f"{ratio_text(robust['smape'] / other['smape'], goal)}")
            if scenario == "2%":
                cleaned = table[(scenario, "tsclean+auto.arima")]
                print(f"{scenario:5s} robust / (tsclean+auto.arima): MASE "
                      f"{ratio_text(robust['mase'] / cleaned['mase'], 1.0)}, sMAPE "
                      f"{ratio_text(robust['smape'] / cleaned['smape'], 1.0)}")
    for scenario in SCENARIOS:
        value = table[(scenario, "robust")]["coverage"]
        status = "met" if 0.90 <= value <= 0.98 else "NOT met"
        print(f"{scenario:5s} robust 95% interval coverage {value:.3f} (goal 0.90-0.98: "
              f"{status})")
    for kind in ("hourly", "weekly"):
        picked = [i for i, item in enumerate(series) if item.kind == kind]
        for scenario in SCENARIOS:
            hits = [((b[:, 0] <= series[i].test) & (series[i].test <= b[:, 1])).mean()
                    for i in picked
                    for mean, b, _, f in [outcomes[(i, scenario, "robust")]] if f is None]
            print(f"      {kind} {scenario:5s} robust coverage {np.mean(hits):.3f}")
    failed = {method: sum(len(table[(s, method)]["failures"]) for s in SCENARIOS)
              for method in methods}
    print("failures: " + ", ".join(f"{m} {k}" for m, k in failed.items())
          + f" (goal for robust and mle: none: "
          f"{'met' if failed['robust'] == failed['mle'] == 0 else 'NOT met'})")
    for method in methods:
        for scenario in SCENARIOS:
            for text in table[(scenario, method)]["failures"][:3]:
                print(f"   {method} {scenario}: {text[:160]}")
    cpu = {method: float(np.mean([table[(s, method)]["cpu"] for s in SCENARIOS]))
           for method in methods}
    print("CPU seconds per series: " + ", ".join(f"{m} {v:.3f}" for m, v in cpu.items()))
    if "auto.arima" in methods:
        print(f"CPU robust / auto.arima {ratio_text(cpu['robust'] / cpu['auto.arima'], 1.0)}; "
              f"mle / auto.arima {ratio_text(cpu['mle'] / cpu['auto.arima'], 0.3)}")
    print(f"wall time {time.time() - started:.0f} s")


if __name__ == "__main__":
    main()
