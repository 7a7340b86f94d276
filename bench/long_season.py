"""Long seasonal periods: bip_mm against mle at s = 168, and every estimator at s = 52.

    .venv/bin/python bench/long_season.py [--seed 2026] [--reps 10]

1. (1,0,0)(0,1,1)_168 on 1,344 simulated hourly values (eight weeks), true phi = 0.5,
   Theta = -0.6, unit innovations: the coefficients of bip_mm and mle, their differences
   (goal: within 0.1 of mle) and the time of each estimator, on the first seed in full and
   over --reps seeds as the largest and mean differences and the median times.
2. (0,0,0)(0,1,2)_52 on 1,040 simulated weekly values (twenty years), true Theta = (-0.4,
   0.3): every estimator's coefficients, convergence and time.

The expanded MA orders are q* = 168 and 104, beyond the 99 MA coefficients that bip_mm once
refused. Times are wall-clock seconds of one fit on a shared machine, so they are noisy.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import vornake as vk

METHODS = ("ols", "mle", "s", "mm", "ftau", "bip_mm")


def seasonal_series(n, phi, seasonal_theta, s, seed):
    """Levels y with (1 - B^s) y = w, w the ARMA (1 - phi B) w_t = (1 + Theta(B^s)) e_t."""
    ma = np.zeros(s * len(seasonal_theta))
    ma[s - 1::s] = seasonal_theta
    w = vk.simulate(phi=phi, theta=ma, n=n - s, burn_in=20 * s, seed=seed)
    y = np.concatenate([np.zeros(s), w])
    for t in range(s, len(y)):
        y[t] += y[t - s]
    return y + 100.0


def timed_fit(y, p, q, method, seasonal):
    start = time.perf_counter()
    res = vk.fit(y, p, q, method, seasonal=seasonal)
    return res, time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--reps", type=int, default=10)
    args = parser.parse_args()

    print("1. (1,0,0)(0,1,1)_168, 1,344 hourly values, true phi = 0.5, Theta = -0.6 "
          f"(seed {args.seed})")
    y = seasonal_series(1344, [0.5], [-0.6], 168, args.seed)
    fits = {m: timed_fit(y, 1, 0, m, (0, 1, 1, 168)) for m in ("mle", "bip_mm")}
    mle, mle_time = fits["mle"]
    bip, bip_time = fits["bip_mm"]
    print(f"   {'':8} {'phi_1':>8} {'Theta_1':>8} {'time s':>8}  method  converged")
    for name, (res, seconds) in fits.items():
        print(f"   {name:8} {res.params[0]:8.4f} {res.params[1]:8.4f} {seconds:8.2f}  "
              f"{res.arima.result.method.name:6}  {res.arima.result.convergence}")
    difference = np.abs(np.asarray(bip.params) - np.asarray(mle.params))
    verdict = "met" if difference.max() <= 0.1 else "missed"
    print(f"   |bip_mm - mle|: phi_1 {difference[0]:.4f}, Theta_1 {difference[1]:.4f} "
          f"(goal: within 0.1; {verdict})")
    print(f"   time: bip_mm {bip_time:.2f} s, mle {mle_time:.2f} s "
          f"(ratio {bip_time / mle_time:.1f})")

    differences, times = [difference], [(bip_time, mle_time)]
    for rep in range(1, args.reps):
        y = seasonal_series(1344, [0.5], [-0.6], 168, args.seed + 100 * rep)
        mle, mle_time = timed_fit(y, 1, 0, "mle", (0, 1, 1, 168))
        bip, bip_time = timed_fit(y, 1, 0, "bip_mm", (0, 1, 1, 168))
        differences.append(np.abs(np.asarray(bip.params) - np.asarray(mle.params)))
        times.append((bip_time, mle_time))
    if args.reps > 1:
        worst = np.max(differences, axis=0)
        mean = np.mean(differences, axis=0)
        within = sum(bool(d.max() <= 0.1) for d in differences)
        median = np.median(times, axis=0)
        print(f"   over {args.reps} seeds: largest |bip_mm - mle| phi_1 {worst[0]:.4f}, "
              f"Theta_1 {worst[1]:.4f}; mean {mean[0]:.4f}, {mean[1]:.4f}; "
              f"{within} of {args.reps} within 0.1 (goal: within 0.1)")
        print(f"   median time: bip_mm {median[0]:.2f} s, mle {median[1]:.2f} s")

    print()
    print("2. (0,0,0)(0,1,2)_52, 1,040 weekly values, true Theta = (-0.4, 0.3) "
          f"(seed {args.seed + 1})")
    y = seasonal_series(1040, [], [-0.4, 0.3], 52, args.seed + 1)
    print(f"   {'':8} {'Theta_1':>8} {'Theta_2':>8} {'time s':>8}  converged  "
          "(goal: every estimator fits)")
    fitted = 0
    for method in METHODS:
        try:
            res, seconds = timed_fit(y, 0, 0, method, (0, 1, 2, 52))
        except Exception as error:  # a failure is a figure of this benchmark
            print(f"   {method:8} failed: {type(error).__name__}: {error}")
            continue
        fitted += bool(res.arima.result.convergence)
        print(f"   {method:8} {res.params[0]:8.4f} {res.params[1]:8.4f} {seconds:8.2f}  "
              f"{res.arima.result.convergence}")
    print(f"   {fitted} of {len(METHODS)} estimators fitted and converged (goal: all)")


if __name__ == "__main__":
    main()
