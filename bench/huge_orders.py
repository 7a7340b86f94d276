"""Huge orders: simulate at p = 500, 1,000 and 2,000, arma_information at p + q = 1,000 and
3,000, and how soon Ctrl-C stops a simulation of order 2,000, and one of order 1,600 whose
roots lie in the band around the unit circle where Eigen's root finder decides.

    .venv/bin/python bench/huge_orders.py [--baseline DIR] [--limit 120]

The AR parts are flat, phi_k = 0.5 / p: stationary, with roots crowding near the unit circle
as p grows (within about 1e-3 at p = 2,000). simulate draws n = 200 values after a burn-in of
p + 100. arma_information gets the AR and MA parts of half the order each, phi_k = 0.3 / k and
theta_k = 0.3 / k (flat in k too).

--baseline DIR also times the module installed in DIR (for example an older state of the
library, `pip install --target DIR .` from its tree) in a child process, each case with a
limit of --limit seconds; a case that runs into the limit is printed as "> limit".

What changed: the stationarity and invertibility checks of simulate ask the step-down
recursion first (O(p^2)) and compute the roots (O(p^3) in Eigen's companion-matrix solver)
only for a root within 1e-6 of the unit circle; arma_information uses O(k^2) recursions
beyond order 64 instead of an O(k^3) linear system and dense products. Times are wall-clock
seconds on a shared machine: noisy.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import signal
import subprocess
import sys
import time

import numpy as np

CASES = [("simulate", 500), ("simulate", 1000), ("simulate", 2000),
         ("arma_information", 1000), ("arma_information", 3000)]


def run_case(module, kind, order):
    """Seconds for one call of the module's function at this order."""
    if kind == "simulate":
        phi = np.full(order, 0.5 / order)
        start = time.perf_counter()
        module.simulate(phi, (), 0.0, 200, (), order + 100, 7)
    else:
        half = order // 2
        phi = np.full(half, 0.3 / order)
        theta = np.full(order - half, 0.3 / order)
        start = time.perf_counter()
        gamma = module.arma_information(phi, theta)
        assert gamma.shape == (order, order) and np.isfinite(gamma).all()
    return time.perf_counter() - start


def interrupt_delay(module, order, phi=None):
    """Seconds from SIGINT to KeyboardInterrupt in a simulation of this order, the signal sent
    0.2 s after the call starts (None when the call ended first, inf when it ran on past the
    signal to its end). The signal comes from a
    timer of the kernel (setitimer), not from a Python thread, which could not run while the
    call holds the interpreter lock: only the library's own polls can see it."""
    phi = np.full(order, 0.5 / order) if phi is None else phi
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    start = time.perf_counter()
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        module.simulate(phi, (), 0.0, 200_000, (), order + 100, 7)
        if time.perf_counter() - start >= 0.2:
            return math.inf
        # Ended before the signal: let it come and go outside the call.
        try:
            time.sleep(0.3)
        except KeyboardInterrupt:
            pass
        return None
    except KeyboardInterrupt:
        return time.perf_counter() - start - 0.2
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        signal.signal(signal.SIGALRM, previous)


def child(kind, order):
    """Runs one case in this process (with the module on sys.path) and prints its seconds."""
    import _vornake
    print(json.dumps(run_case(_vornake, kind, order)))


def timed_in_child(directory, kind, order, limit):
    env = dict(os.environ, PYTHONPATH=directory)
    try:
        out = subprocess.run([sys.executable, __file__, "--child", kind, str(order)], env=env,
                             capture_output=True, text=True, timeout=limit, check=True)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", help="directory holding another build of _vornake")
    parser.add_argument("--limit", type=float, default=120.0)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]))
        return

    import _vornake

    print(f"{'call':<18} {'order':>6} {'this tree':>11}"
          + (f" {'baseline':>11}" if args.baseline else ""))
    for kind, order in CASES:
        now = run_case(_vornake, kind, order)
        line = f"{kind:<18} {order:>6} {now:>10.4f}s"
        if args.baseline:
            before = timed_in_child(args.baseline, kind, order, args.limit)
            line += f" {before:>10.2f}s" if before is not None else f" {'> ' + str(args.limit):>10}s"
        print(line, flush=True)
    delay = interrupt_delay(_vornake, 2000)
    if delay is None:
        print("Ctrl-C during simulate(p = 2000, n = 200000): the call ended before the signal")
    else:
        print(f"Ctrl-C during simulate(p = 2000, n = 200000): stopped {delay:.3f} s after "
              "the signal")
    # 1 - 0.9999995 z^1600: every root within 1e-6 of the unit circle, where the roots decide
    # (Eigen's solve of the companion matrix, about 30 s at this degree).
    band = np.zeros(1600)
    band[-1] = 0.9999995
    delay = interrupt_delay(_vornake, 1600, band)
    if delay is None:
        print("Ctrl-C during simulate(p = 1600, roots in the band): the call ended before the "
              "signal")
    else:
        print(f"Ctrl-C during simulate(p = 1600, roots in the band): stopped {delay:.3f} s "
              "after the signal")


if __name__ == "__main__":
    main()
