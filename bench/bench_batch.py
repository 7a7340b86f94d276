"""Throughput of fit_many: fits per second for many short series, on one core and on all.

    .venv/bin/python bench/bench_batch.py [--series N] [--n N] [--statsmodels N] [--quick]

(after `./run test` or `./run bench` has built the package into .venv). The series are
ARMA(1, 1) with phi = 0.6, theta = 0.3, mu = 3 and n = 200 values, drawn with the library's own
simulator; every estimator fits all of them

  - in a Python loop, `est(arma_model(y, 1, 1)) for y in series` (the interpreter lock held);
  - with fit_many and one worker thread;
  - with fit_many and every core;

and statsmodels' ARIMA (exact ML, the peer of `mle`) fits a subset in a loop. The three ways
take turns on blocks of 1,000 series, so that other load falls on each alike; each batch's
fits are checked to equal the loop's, bit for bit. Nothing is asserted; the target (a speed-up
of at least 1.8 on two cores) is printed beside the measurement. The machine's other load
shows in the numbers: run it on a quiet machine. The column 'cores busy' (CPU seconds of the
process per wall-clock second, one worker / all) tells whether the batch had the cores.
"""

import argparse
import os
import time
import warnings

# statsmodels' loop runs on one core, like a Python loop over our estimators: a multithreaded
# BLAS on its tiny matrices only spins, and slows it by an order of magnitude on a busy machine.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import vornake as vk  # noqa: E402 (after the thread settings)
from vornake.batch import available_cores  # noqa: E402


def draw(count, n):
    return [vk.simulate(phi=[0.6], theta=[0.3], mu=3.0, n=n, seed=k + 1) for k in range(count)]


def timed(call):
    """(wall-clock seconds, result) of a call."""
    seconds, _, out = timed_cpu(call)
    return seconds, out


def timed_cpu(call):
    """(wall-clock seconds, CPU seconds of all threads of this process, result) of a call."""
    cpu = time.process_time()
    start = time.perf_counter()
    out = call()
    return time.perf_counter() - start, time.process_time() - cpu, out


def identical(fits, loop):
    return all(
        a.params.phi.tobytes() == b.params.phi.tobytes()
        and a.params.theta.tobytes() == b.params.theta.tobytes()
        and a.params.mu == b.params.mu
        and a.result.final_cost == b.result.final_cost
        for a, b in zip(fits, loop, strict=True)
    )


def statsmodels_rate(series):
    try:
        from statsmodels.tsa.arima.model import ARIMA
    except ImportError:
        return None

    def loop():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for y in series:
                ARIMA(y, order=(1, 0, 1), trend="c").fit()

    seconds, _ = timed(loop)
    return len(series) / seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--series", type=int, default=10_000, help="series per batch")
    parser.add_argument("--n", type=int, default=200, help="length of each series")
    parser.add_argument("--statsmodels", type=int, default=200,
                        help="series fitted by statsmodels (0: skip)")
    parser.add_argument("--block", type=int, default=1_000,
                        help="series per turn of the loop, one worker and every core")
    parser.add_argument("--quick", action="store_true", help="1,000 series, 50 for statsmodels")
    args = parser.parse_args()
    if args.quick:
        args.series, args.statsmodels, args.block = 1_000, 50, 250
    cores = available_cores()
    series = draw(args.series, args.n)
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"fit_many throughput: {args.series:,} series of n = {args.n}, ARMA(1, 1), "
          f"{cores} cores (load average {load:.1f} at the start)")
    print(f"{'estimator':>10}{'loop':>12}{'1 worker':>12}{f'{cores} workers':>12}"
          f"{'speed-up':>10}{'vs loop':>9}{'cores busy':>12}  identical")
    print(f"{'':>10}{'fits/s':>12}{'fits/s':>12}{'fits/s':>12}{'':>10}{'':>9}"
          f"{'1 / all':>12}")
    for name in vk.ESTIMATORS:
        estimator = getattr(vk, name)
        # The three ways take turns on blocks of the series, so that other load on the
        # machine falls on all of them alike.
        wall = [0.0, 0.0, 0.0]
        cpu = [0.0, 0.0, 0.0]
        same = True
        for start in range(0, len(series), args.block):
            block = series[start : start + args.block]
            runs = [
                lambda: [estimator(vk.arma_model(y, 1, 1)) for y in block],
                lambda: vk.fit_many(block, 1, 1, method=name, workers=1, progress=False),
                lambda: vk.fit_many(block, 1, 1, method=name, workers=cores, progress=False),
            ]
            outcomes = []
            for k, run in enumerate(runs):
                seconds, cpu_seconds, out = timed_cpu(run)
                wall[k] += seconds
                cpu[k] += cpu_seconds
                outcomes.append(out)
            same = same and identical(outcomes[1], outcomes[0])
            same = same and identical(outcomes[2], outcomes[0])
        loop_time, one_time, all_time = wall
        rates = [len(series) / t for t in wall]
        busy = f"{cpu[1] / one_time:.2f} / {cpu[2] / all_time:.2f}"
        print(f"{name:>10}" + "".join(f"{r:12,.0f}" for r in rates)
              + f"{one_time / all_time:9.2f}x{loop_time / all_time:8.2f}x{busy:>12}  "
              + ("yes" if same else "NO"), flush=True)
    print("  target: speed-up >= 1.8x on 2 cores (all cores against one worker); 'cores busy' is"
          " the CPU time\n  of the process over the wall-clock time: below the number of workers,"
          " other work had the cores")
    if args.statsmodels > 0:
        rate = statsmodels_rate(series[: args.statsmodels])
        if rate is None:
            print("statsmodels not installed: its loop is skipped")
        else:
            print(f"statsmodels ARIMA(1, 0, 1) exact ML in a loop, {args.statsmodels} series: "
                  f"{rate:,.0f} fits/s (one core)")


if __name__ == "__main__":
    main()
