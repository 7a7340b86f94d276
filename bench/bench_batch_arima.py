"""Throughput of fit_many for integrated and seasonal models: fits per second of the airline
model ARIMA(0, 1, 1)(0, 1, 1)_12 with a regressor, for many series of 144 months.

    .venv/bin/python bench/bench_batch_arima.py [--series N] [--method mle] [--quick]

(after `./run test` or `./run bench` has built the package into .venv). Every series is fitted

  - in a Python loop of `vornake.fit(y, 0, 1, method, d=1, seasonal=(0, 1, 1, 12), exog=x)`,
    the interpreter lock held (and the results read, as vornake.fit does);
  - in a Python loop of the bare `_vornake.fit_arima` (the fit alone);
  - by fit_many with one worker and with every core (the fits and, for the table, their
    statistics on the workers).

The fits of the batches are checked to equal those of the loop, bit for bit. Nothing is
asserted; the machine's other load shows in the numbers.
"""

import argparse
import time
import warnings

import numpy as np

import _vornake
import vornake as vk
from vornake.batch import available_cores


def airline(count, n=144):
    series, exogs = [], []
    for k in range(count):
        rng = np.random.default_rng(k + 1)
        e = rng.standard_normal(n + 13) * 0.04
        w = e[13:] - 0.4 * e[12:-1] - 0.6 * e[1:-12] + 0.24 * e[:-13]
        y = np.zeros(n)
        for t in range(n):
            y[t] = w[t] + (y[t - 1] if t >= 1 else 0) + (y[t - 12] if t >= 12 else 0) \
                - (y[t - 13] if t >= 13 else 0)
        x = (np.arange(n) >= n // 2).astype(float)
        series.append(5.0 + y + 0.1 * x)
        exogs.append(x[:, None])
    return series, exogs


def timed(call):
    start = time.perf_counter()
    out = call()
    return time.perf_counter() - start, out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=400)
    parser.add_argument("--method", default="mle", choices=vk.ESTIMATORS)
    parser.add_argument("--quick", action="store_true", help="100 series")
    args = parser.parse_args()
    count = 100 if args.quick else args.series
    series, exogs = airline(count)
    model = dict(d=1, seasonal=(0, 1, 1, 12))
    cores = available_cores()

    def loop():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return [vk.fit(y, 0, 1, args.method, exog=x, **model).arima
                    for y, x in zip(series, exogs)]

    def bare():
        return [_vornake.fit_arima(y, (0, 1, 1), (0, 1, 1, 12), "n", args.method, xreg=x)
                for y, x in zip(series, exogs)]

    def batch(workers, as_frame=False):
        return vk.fit_many(series, 0, 1, args.method, workers, exog=exogs, as_frame=as_frame,
                           progress=False, **model)

    print(f"{count} series of 144 values, ARIMA(0, 1, 1)(0, 1, 1)_12 with a regressor, "
          f"{args.method}, {cores} cores")
    t_loop, fits = timed(loop)
    t_bare, bare_fits = timed(bare)
    t_one, one = timed(lambda: batch(1))
    t_all, every = timed(lambda: batch(cores))
    t_table, _ = timed(lambda: batch(cores, True))
    same = all(a.expanded.params.theta.tobytes() == b.expanded.params.theta.tobytes()
               and a.result.final_cost == b.result.final_cost
               for fitted in (bare_fits, one, every) for a, b in zip(fitted, fits, strict=True))
    for label, seconds in (("vornake.fit loop", t_loop), ("fit_arima loop", t_bare),
                           ("fit_many, 1 worker", t_one), (f"fit_many, {cores} workers", t_all),
                           (f"fit_many table, {cores} workers", t_table)):
        print(f"  {label:<28} {count / seconds:10.1f} fits/s")
    print(f"  speed-up of {cores} workers over 1: {t_one / t_all:.2f}x; "
          f"fits equal to the loop's, bit for bit: {same}")


if __name__ == "__main__":
    main()
