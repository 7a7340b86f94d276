"""What running independent work of one fit at the same time buys, and that it changes nothing.

    .venv/bin/python bench/bench_stages.py [--quick] [--repeat N]

bip_mm computes the S and BIP-S stages, then the MM and BMM steps; each pair is independent
and runs on two threads for series of at least `concurrent_stage_length` values (2,000). From
8,192 values on, each M-scale iteration also shares its rho evaluations with a helper thread
when a core is idle (so the longer stage of a pair takes over the core of the shorter one once
that has ended). The jet passes of one evaluation (one per four free values) run two at a time
on a helper thread, from 50 values for the robust objectives and from 50,000 for ols and mle.
A fit started inside a batch worker (fit_many) keeps all of its work on its own thread, so
fit_many with one worker gives the same fit with everything in turn.

The first table is bip_mm on ARMA(1, 1) (one pass); the second the other estimators on
ARMA(3, 2), whose six free values take two passes. For each n the script prints the median
time of one fit both ways (model construction included in both), their ratio, mle's time for
scale in the first table, and whether the estimates are the same bits. Nothing is asserted; the
goals are printed beside the figures. Times depend on the other load of the machine: run it on
an idle one.
"""

import argparse
import os

import numpy as np

import _vornake
import vornake as vk
from bench_estimators import median_time


def same_fit(a, b):
    return (np.array_equal(a.params.phi, b.params.phi)
            and np.array_equal(a.params.theta, b.params.theta)
            and a.params.mu == b.params.mu and a.result.final_cost == b.result.final_cost)


def passes_table(quick, repeat):
    sizes = [200, 1_000, 5_000] + ([] if quick else [20_000])
    print()
    print("jet passes two at a time: ARMA(3, 2), six free values in two passes")
    print(f"{'n':>9} {'estimator':>9} {'in pairs':>10} {'in turn':>10} {'ratio':>7}  same bits")
    for n in sizes:
        y = np.asarray(_vornake.simulate(phi=[0.5, -0.2, 0.1], theta=[0.4, 0.2], mu=2.0, n=n,
                                         seed=n))
        y[::37] += 8.0
        for name in ["ols", "mle", "s", "mm", "ftau", "bip_mm"]:
            estimator = getattr(_vornake, name)

            def in_pairs():
                return estimator(_vornake.arma_model(y, 3, 2))

            def in_turn():
                return vk.fit_many([y], 3, 2, name, workers=1)[0]

            t_pairs = median_time(in_pairs, repeat, 10.0)
            t_turn = median_time(in_turn, repeat, 10.0)
            same = same_fit(in_pairs(), in_turn())
            print(f"{n:>9,} {name:>9} {t_pairs:>9.4f}s {t_turn:>9.4f}s {t_turn / t_pairs:>7.2f}"
                  f"  {'yes' if same else 'NO'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="n up to 100,000 only")
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    sizes = [1_000, 2_000, 5_000, 10_000, 100_000] + ([] if args.quick else [1_000_000])
    print(f"cores: {os.cpu_count()}; load average: {os.getloadavg()[0]:.2f}")
    print(f"{'n':>9} {'stages at once':>15} {'in turn':>10} {'ratio':>7} {'mle':>10}  same bits")
    for n in sizes:
        y = _vornake.simulate(phi=[0.6], theta=[0.3], mu=3.0, n=n, seed=1)
        repeat = args.repeat if n < 1_000_000 else 3
        budget = 20.0

        def together():
            return _vornake.bip_mm(_vornake.arma_model(y, 1, 1))

        def in_turn():
            return vk.fit_many([y], 1, 1, "bip_mm", workers=1)[0]

        t_together = median_time(together, repeat, budget)
        t_in_turn = median_time(in_turn, repeat, budget)
        t_mle = median_time(lambda: _vornake.mle(_vornake.arma_model(y, 1, 1)), repeat, budget)
        same = same_fit(together(), in_turn())
        print(f"{n:>9,} {t_together:>14.4f}s {t_in_turn:>9.4f}s {t_in_turn / t_together:>7.2f} "
              f"{t_mle:>9.4f}s  {'yes' if same else 'NO'}")
    print("goal: bip_mm at n = 1,000,000 in at most 4 s on two cores; the same bits throughout")
    passes_table(args.quick, args.repeat)


if __name__ == "__main__":
    main()
