"""What running bip_mm's independent stages at the same time buys, and that it changes nothing.

    .venv/bin/python bench/bench_stages.py [--quick] [--repeat N]

bip_mm computes the S and BIP-S stages, then the MM and BMM steps; each pair is independent
and runs on two threads for series of at least `concurrent_stage_length` values (2,000). From
8,192 values on, each M-scale iteration also shares its rho evaluations with a helper thread
when a core is idle (so the longer stage of a pair takes over the core of the shorter one once
that has ended). A fit started inside a batch worker (fit_many) keeps all of its work on its own
thread, so fit_many with one worker gives the same fit with everything in turn. For each n the script prints the median
time of one fit both ways (model construction included in both), their ratio, mle's time for
scale, and whether the estimates are the same bits. Nothing is asserted; the goals are printed
beside the figures. Times depend on the other load of the machine: run it on an idle one.
"""

import argparse
import os

import numpy as np

import _vornake
import vornake as vk
from bench_estimators import median_time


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
        a, b = together(), in_turn()
        same = (np.array_equal(a.params.phi, b.params.phi)
                and np.array_equal(a.params.theta, b.params.theta)
                and a.params.mu == b.params.mu and a.result.final_cost == b.result.final_cost)
        print(f"{n:>9,} {t_together:>14.4f}s {t_in_turn:>9.4f}s {t_in_turn / t_together:>7.2f} "
              f"{t_mle:>9.4f}s  {'yes' if same else 'NO'}")
    print("goal: bip_mm at n = 1,000,000 in at most 4 s on two cores; the same bits throughout")


if __name__ == "__main__":
    main()
