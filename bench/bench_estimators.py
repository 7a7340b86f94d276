"""How fast every estimator is, side by side and against the tools users would otherwise pick.

    .venv/bin/python bench/bench_estimators.py [--quick] [--repeat N] [--no-peers]

(`./run bench` does the set-up first, R included.) Series are ARMA(1, 1) with phi = 0.6,
theta = 0.3, mu = 3, drawn with the library's own simulator. Every time is the median of
repeated runs; nothing here is asserted, the targets are printed beside the measurements.

Sections:
  1. time per fit of each estimator against n, and the fitted exponent of time in n;
  2. the effect of the orders at n = 10,000;
  3. peers: mle against statsmodels' exact ML, mle and ols against R's arima (ML and CSS),
     with every tool's estimates beside its time, and the high orders ARMA(10, 10) and
     ARMA(20, 20) on 2,000 points;
  4. objective evaluations per fit, time per evaluation and its parts (bench/vornake_profile);
  5. the peak resident memory of one fit at n = 100,000;
  6. the latency of the robust estimators: the time of one fit divided by R's
     arima(method = "ML") on the same series at n = 1,000 and 10,000, beside mle; and what
     the layers around an estimator add to it (the results with their robust filter, the
     integrated-model layer, gaps).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

import _vornake as vk
from vornake import ESTIMATORS

MU = 3.0
HERE = Path(__file__).resolve().parent


def series(n, p=1, q=1, seed=1):
    """An ARMA(p, q) series with the leading coefficients of ARMA(1, 1) and small higher ones."""
    phi = ([0.6] + [0.05 * (-1) ** k for k in range(1, p)])[:p]
    theta = ([0.3] + [0.05 for _ in range(1, q)])[:q]
    return vk.simulate(phi=phi, theta=theta, mu=MU, n=n, seed=seed)


def median_time(call, repeat, budget=None):
    """Median wall-clock time of `repeat` calls (fewer when `budget` seconds run out)."""
    times = []
    spent = 0.0
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        elapsed = time.perf_counter() - start
        times.append(elapsed)
        spent += elapsed
        if budget is not None and spent > budget and len(times) >= 3:
            break
    return statistics.median(times)


def fit_time(name, y, p, q, repeat, budget=5.0):
    model = vk.arma_model(y, p, q)
    estimator = getattr(vk, name)
    fit = estimator(model)
    return median_time(lambda: estimator(model), repeat, budget), fit


def milliseconds(t):
    return f"{t * 1e3:10.3f}"


def exponent(ns, times):
    """The slope of log time against log n, by least squares."""
    x, y = np.log(ns), np.log(times)
    return float(np.polyfit(x, y, 1)[0])


def section_scaling(args):
    ns = [100, 1_000, 10_000] if args.quick else [100, 1_000, 10_000, 100_000]
    print("1. Time per fit (ms, median), ARMA(1, 1), against n")
    print(f"{'estimator':>10}" + "".join(f"{n:>12,}" for n in ns) + f"{'exponent':>11}"
          + f"{'(1e3..max)':>11}")
    for name in ESTIMATORS:
        times = []
        for n in ns:
            repeat = args.repeat if n <= 10_000 else max(3, args.repeat // 3)
            t, _ = fit_time(name, series(n), 1, 1, repeat)
            times.append(t)
        tail = ns.index(1_000)
        print(f"{name:>10}" + "".join(f"{milliseconds(t):>12}" for t in times)
              + f"{exponent(ns, times):11.2f}{exponent(ns[tail:], times[tail:]):11.2f}")
    print("  target: time growing no faster than n log n (an exponent of about 1)\n")


def section_orders(args):
    n = 2_000 if args.quick else 10_000
    orders = [(1, 1), (2, 2), (3, 3), (5, 0), (10, 10)]
    print(f"2. Time per fit (ms, median) against the orders, n = {n:,}")
    print(f"{'estimator':>10}" + "".join(f"{f'({p},{q})':>12}" for p, q in orders))
    for name in ESTIMATORS:
        row = []
        for p, q in orders:
            repeat = args.repeat if p + q <= 6 else 3
            t, _ = fit_time(name, series(n, p, q), p, q, repeat, budget=20.0)
            row.append(t)
        print(f"{name:>10}" + "".join(f"{milliseconds(t):>12}" for t in row))
    print()


def run_r(y, p, q, method, repeat):
    """R's arima on the series: (median seconds timed inside R, coefficients) or None."""
    rscript = shutil.which("Rscript")
    if rscript is None:
        return None
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as handle:
        np.savetxt(handle, y, fmt="%.17g")
        path = handle.name
    try:
        out = subprocess.run([rscript, str(HERE / "peers.R"), path, str(p), str(q), method,
                              str(repeat)], capture_output=True, text=True, check=True)
    finally:
        os.unlink(path)
    values = [float(v) for v in out.stdout.split()]
    return values[0], values[1:]


def estimates(fit):
    params = fit.params
    return list(params.phi) + list(params.theta) + [params.mu]


def show(values):
    return " ".join(f"{v:8.4f}" for v in values)


def section_peers(args):
    print("3. Peers (median times; estimates as phi.., theta.., mu)")
    try:
        from statsmodels.tsa.arima.model import ARIMA
    except ImportError:
        ARIMA = None
        print("  statsmodels not installed: skipped")
    if shutil.which("Rscript") is None:
        print("  R (Rscript) not found: the R comparisons are skipped "
              "(Debian: apt-get install r-base-core)")
    for n in [1_000, 10_000]:
        y = series(n)
        print(f"  n = {n:,}, ARMA(1, 1)")
        ours_time = {}
        for ours, r_method in [("mle", "ML"), ("ols", "CSS")]:
            t, fit = fit_time(ours, y, 1, 1, args.repeat)
            ours_time[ours] = t
            print(f"    {ours:<22}{milliseconds(t)} ms   {show(estimates(fit))}")
            r = run_r(y, 1, 1, r_method, args.repeat if n <= 1_000 else max(3, args.repeat // 2))
            if r is not None:
                rt, coef = r  # R's order: ar, ma, intercept (the mean), as ours
                print(f"    {'R arima ' + r_method:<22}{milliseconds(rt)} ms   {show(coef)}"
                      f"   ratio {rt / t:6.1f}x (target >= 10x)")
        if ARIMA is not None:
            def statsmodels_fit():
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    return ARIMA(y, order=(1, 0, 1), trend="c").fit()
            reference = statsmodels_fit()
            st = median_time(statsmodels_fit, max(3, args.repeat // 3))
            ref = list(reference.params[1:3]) + [reference.params[0]]
            print(f"    {'statsmodels ARIMA ML':<22}{milliseconds(st)} ms   {show(ref)}"
                  f"   ratio {st / ours_time['mle']:6.1f}x against mle")
    if not args.quick:
        for p in [10, 20]:
            y = series(2_000, p, p)
            t, fit = fit_time("mle", y, p, p, 1, budget=0.0)
            state = "converged" if fit.result.convergence else "not converged"
            line = (f"  ARMA({p}, {p}), n = 2,000: mle {t:8.2f} s ({state}, "
                    f"objective {fit.result.final_cost:.3f})")
            r = run_r(y, p, p, "ML", 1)
            if r is not None:
                rt, _ = r
                line += f"; R arima ML {rt:8.2f} s; ratio {rt / t:5.1f}x (target >= 2x)"
            print(line)
    print()


def report_counts(report):
    counts = {}
    for label, key in [("Residual only evaluation", "residual"),
                       ("Jacobian & residual evaluation", "jacobian")]:
        match = re.search(re.escape(label) + r"\s+\S+\s+\((\d+)\)", report)
        counts[key] = int(match.group(1)) if match else 0
    return counts


def section_evaluations(args):
    n = 10_000
    y = series(n)
    print(f"4. Objective evaluations per fit, n = {n:,}, ARMA(1, 1)")
    print(f"{'estimator':>10}{'fit ms':>10}{'evaluations (jacobian + residual), final stage':>48}")
    for name in ESTIMATORS:
        t, fit = fit_time(name, y, 1, 1, args.repeat)
        counts = report_counts(fit.result.report)
        print(f"{name:>10}{milliseconds(t)}{counts['jacobian']:>30} + {counts['residual']}")
    profile = HERE.parent / "build" / "bench" / "vornake_profile"
    if profile.exists():
        print("\n  Per evaluation (bench/vornake_profile: objective in doubles and in jets,")
        print("  a plain pass over the series in the same arithmetic, and the parts):")
        out = subprocess.run([str(profile), str(n)], capture_output=True, text=True)
        print("\n".join("  " + line for line in out.stdout.splitlines()))
    else:
        print(f"  ({profile} not built: ./run bench builds it)")
    print()


PEAK_SCRIPT = """
import sys
import numpy as np
import _vornake as vk

def kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])

n = int(sys.argv[2])
y = vk.simulate(phi=[0.6], theta=[0.3], mu=3.0, n=n, seed=1)
model = vk.arma_model(y, 1, 1)
# Resets the peak (VmHWM) to the current resident size, so that the peak read after the fit is
# that of the fit and not of the imports before it.
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
before = kib("VmRSS")
fit = getattr(vk, sys.argv[1])(model)
print(before, kib("VmHWM"))
"""


def section_memory(args):
    n = 100_000
    print(f"5. Peak resident memory of one fit, n = {n:,} (the series itself is "
          f"{n * 8 / 2**20:.1f} MiB)")
    for name in ESTIMATORS:
        out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, name, str(n)],
                             capture_output=True, text=True, check=True)
        before, peak = (int(v) for v in out.stdout.split())
        print(f"{name:>10}  peak {peak / 1024:8.1f} MiB, "
              f"{max(0, peak - before) / 1024:7.1f} MiB above the process before the fit")
    print()


def section_robust_latency(args):
    print("6. Robust estimators against classical ML: time of one fit / R's arima ML time")
    r_missing = shutil.which("Rscript") is None
    if r_missing:
        print("  R (Rscript) not found: the ratios are against mle only "
              "(Debian: apt-get install r-base-core)")
    names = ["s", "mm", "ftau", "bip_mm"]
    print(f"{'n':>8}{'R ML ms':>10}" + "".join(f"{name:>10}" for name in names)
          + f"{'mle':>10}   (ratios to {'mle' if r_missing else 'R'}; mle's ms in brackets)")
    for n in [1_000, 10_000]:
        y = series(n)
        repeat = args.repeat if n <= 1_000 else max(3, args.repeat // 3)
        t_mle, _ = fit_time("mle", y, 1, 1, repeat)
        times = {name: fit_time(name, y, 1, 1, repeat)[0] for name in names}
        r = None if r_missing else run_r(y, 1, 1, "ML", repeat)
        base = r[0] if r is not None else t_mle
        line = f"{n:>8,}{(base * 1e3 if r is not None else float('nan')):>10.2f}"
        line += "".join(f"{times[name] / base:>10.2f}" for name in names)
        line += f"{t_mle / base:>10.2f}   ({t_mle * 1e3:.2f} ms)"
        print(line)
        ratios = "  ".join(f"{name} {times[name] / t_mle:.1f}x" for name in names)
        print(f"{'':>8}against mle: {ratios}")
    print("  target: every robust estimator at or below 1.0 against R's ML, on two cores")
    n = 10_000
    y = series(n)
    gapped = y.copy()
    gapped[np.random.default_rng(5).choice(n, n // 10, replace=False)] = np.nan
    import vornake

    repeat = max(3, args.repeat // 3)
    print(f"  What the layers add, n = {n:,} (ms): the estimator alone; vornake.fit (the "
          "results: statistics, outlier tests, robust filter); the integrated-model layer "
          "(d = 0, the seasonal parameter layer); 10% of the values missing")
    print(f"{'':>8}{'alone':>10}{'fit':>10}{'layer':>10}{'gaps':>10}")
    for name in names:
        alone = fit_time(name, y, 1, 1, repeat)[0]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            full = median_time(lambda: vornake.fit(y, 1, 1, name), repeat)
            layer = median_time(lambda: vk.fit_arima(y, (1, 0, 1), (0, 0, 0, 0), "c", name),
                                repeat)
        gaps = fit_time(name, gapped, 1, 1, repeat)[0]
        print(f"{name:>8}" + "".join(f"{t * 1e3:>10.1f}" for t in (alone, full, layer, gaps)))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    parser.add_argument("--no-peers", action="store_true", help="skip statsmodels and R")
    args = parser.parse_args()
    section_scaling(args)
    section_orders(args)
    if not args.no_peers:
        section_peers(args)
    section_evaluations(args)
    section_memory(args)
    if not args.no_peers:
        section_robust_latency(args)


if __name__ == "__main__":
    main()
