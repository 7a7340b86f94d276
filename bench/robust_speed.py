"""How fast the robust estimators are against R's classical ML, on the cores they are given.

    .venv/bin/python bench/robust_speed.py [--cores 0,1] [--repeat N] [--no-million]

The process (and the Rscript it starts) is pinned to the given cores (default: the first two
of those it may run on), and VORNAKE_NUM_THREADS is set to their count before the library
loads, so that the library's helper threads see exactly those cores. Series are ARMA(1, 1)
with phi = 0.6, theta = 0.3, mu = 3 from the library's simulator (bench_estimators.series).

Printed:
  1. for n = 1,000 and 10,000: R's arima(method = "ML") time (timed inside R, in the same run,
     on the same series and cores), each robust estimator's time (s, mm, ftau, bip_mm) and its
     ratio to R's;
  2. bip_mm at n = 1,000,000 (model construction included).
Every time is the median of repeated runs. Nothing is asserted; the goals are printed beside
the figures. Run it on an idle machine: other load moves the ratios.
"""

import argparse
import os
import sys


def parse_cores(text):
    cores = []
    for part in text.split(","):
        if "-" in part:
            low, high = part.split("-")
            cores.extend(range(int(low), int(high) + 1))
        else:
            cores.append(int(part))
    return sorted(set(cores))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cores", help="cores to pin to, e.g. 0,1 or 2-3 "
                        "(default: the first two the process may run on)")
    parser.add_argument("--repeat", type=int, default=15,
                        help="repetitions at n = 1,000 (fewer for longer series)")
    parser.add_argument("--no-million", action="store_true", help="skip n = 1,000,000")
    args = parser.parse_args()

    available = sorted(os.sched_getaffinity(0))
    cores = parse_cores(args.cores) if args.cores else available[:2]
    os.sched_setaffinity(0, cores)
    # Read once, when the library first asks: it must be set before the module loads.
    os.environ["VORNAKE_NUM_THREADS"] = str(len(cores))

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import _vornake as vk
    from bench_estimators import median_time, run_r, series

    names = ["s", "mm", "ftau", "bip_mm"]
    print(f"cores {','.join(map(str, cores))} ({len(cores)}); "
          f"load average {os.getloadavg()[0]:.2f}")
    print("1. time of one fit (ms, median) and its ratio to R's arima ML, ARMA(1, 1)")
    print(f"{'n':>8}{'R ML':>9}" + "".join(f"{name:>16}" for name in names))
    for n in [1_000, 10_000]:
        y = series(n)
        repeat = args.repeat if n <= 1_000 else max(5, args.repeat // 2)
        r = run_r(y, 1, 1, "ML", repeat)
        if r is None:
            print("  Rscript not found (Debian: apt-get install r-base-core)")
            return
        r_time = r[0]
        model = vk.arma_model(y, 1, 1)
        line = f"{n:>8,}{r_time * 1e3:>9.2f}"
        for name in names:
            estimator = getattr(vk, name)
            estimator(model)
            t = median_time(lambda: estimator(model), repeat)
            line += f"{t * 1e3:>9.2f} {t / r_time:>5.2f}x"
        print(line)
    print("  goal: every robust estimator at most 1.00x\n")

    if not args.no_million:
        n = 1_000_000
        y = series(n)
        t = median_time(lambda: vk.bip_mm(vk.arma_model(y, 1, 1)), 3)
        print(f"2. bip_mm at n = {n:,}, ARMA(1, 1): {t:.2f} s (median of 3) on "
              f"{len(cores)} cores")
        print("  goal: at most 4 s on two cores")


if __name__ == "__main__":
    main()
