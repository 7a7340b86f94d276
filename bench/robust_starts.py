"""Robust fits under gross errors: the starts of the robust estimators and the unit-root trap.

    .venv/bin/python bench/robust_starts.py [--fleet 10000] [--replications 20]

Prints, with fixed seeds:

1. AR(1) phi = 0.8, n = 200, three additive outliers of +k innovation sd (k = 10, 100, 1,000,
   5,000), 20 series per k: how many fits miss phi by more than 0.15 (by more than 0.25 for s).
2. R's LakeHuron (AR(2)) and Nile (ARMA(1,1)) with three readings multiplied by 10: each robust
   fit against its fit of the clean series (largest coefficient difference, and the difference
   of mu in units of the clean fit's innovation sd). LakeHuron comes from R (Rscript) when it
   is installed, Nile from statsmodels.
3. A fleet of clean ARMA(1,1) series (phi 0.6, theta 0.3, mu 3, n = 200): fits with phi >= 0.97
   or |mu - 3| > 3.
4. Clean-data accuracy and cost: the mean squared error of the coefficients and the median time
   of a fit on 200 clean ARMA(1,1) series, for every estimator.

Run it against another build (PYTHONPATH=build/dev) to compare before and after.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import time

import numpy as np

import _vornake as vk

ROBUST = ("s", "mm", "ftau", "bip_mm")
TYPO_POSITIONS = (20, 45, 70)


def fit(method, y, p, q):
    return getattr(vk, method)(vk.arma_model(np.asarray(y, dtype=float), p, q))


def coefficients(f):
    return np.concatenate([f.params.phi, f.params.theta])


def gross_errors(replications):
    print("1. AR(1) 0.8, n = 200, three outliers of +k sd: fits missing phi by more than 0.15 "
          "(s: 0.25)")
    sizes = (10.0, 100.0, 1000.0, 5000.0)
    print(f"  {'k':>6}" + "".join(f"{m:>8}" for m in ROBUST))
    for k in sizes:
        misses = dict.fromkeys(ROBUST, 0)
        for i in range(replications):
            rng = np.random.default_rng(1000 + i)
            y = vk.simulate(phi=[0.8], theta=[], n=200, e=rng.normal(size=200), seed=1000 + i)
            y[rng.choice(200, 3, replace=False)] += k
            for m in ROBUST:
                phi = fit(m, y, 1, 0).params.phi[0]
                misses[m] += abs(phi - 0.8) > (0.25 if m == "s" else 0.15)
        print(f"  {k:>6.0f}" + "".join(f"{misses[m]:>5}/{replications:<2}" for m in ROBUST))


def r_dataset(name):
    """A numeric data set of R's datasets package, through Rscript; None without R."""
    if shutil.which("Rscript") is None:
        return None
    out = subprocess.run(["Rscript", "-e", f"cat({name}, sep=' ')"], capture_output=True,
                         text=True, check=False)
    if out.returncode != 0:
        return None
    return np.array([float(v) for v in out.stdout.split()])


def lake_huron():
    return r_dataset("LakeHuron")


def nile():
    try:
        from statsmodels.datasets import nile as data
    except ImportError:
        return r_dataset("Nile")
    return np.asarray(data.load_pandas().data["volume"], dtype=float)


def typos():
    print("\n2. Three readings x10: robust fits against their clean fits")
    for name, y, p, q in (("LakeHuron AR(2)", lake_huron(), 2, 0),
                          ("Nile ARMA(1,1)", nile(), 1, 1)):
        if y is None:
            print(f"  {name}: skipped (data not available)")
            continue
        bad = y.copy()
        bad[list(TYPO_POSITIONS)] *= 10.0
        print(f"  {name}")
        print(f"    {'method':<8}{'coef clean':>24}{'coef x10':>24}{'max |dcoef|':>12}"
              f"{'mu clean':>10}{'mu x10':>10}{'dmu/sd':>8}")
        for m in ROBUST:
            clean = fit(m, y, p, q)
            dirty = fit(m, bad, p, q)
            sd = np.sqrt(vk.statistics(clean).sigma2)
            dc = np.max(np.abs(coefficients(clean) - coefficients(dirty)))
            fmt = lambda c: "(" + ", ".join(f"{v:.3f}" for v in c) + ")"
            print(f"    {m:<8}{fmt(coefficients(clean)):>24}{fmt(coefficients(dirty)):>24}"
                  f"{dc:>12.3f}{clean.params.mu:>10.2f}{dirty.params.mu:>10.2f}"
                  f"{abs(dirty.params.mu - clean.params.mu) / sd:>8.2f}")


def fleet(count):
    print(f"\n3. {count} clean ARMA(1,1) series (0.6, 0.3, mu 3, n = 200): trapped fits "
          "(phi >= 0.97 or |mu - 3| > 3)")
    series = [vk.simulate(phi=[0.6], theta=[0.3], mu=3.0, n=200, seed=i + 1)
              for i in range(count)]
    for m in ROBUST:
        start = time.perf_counter()
        fits = vk._fit_batch(series, 1, 1, m, 0) if hasattr(vk, "_fit_batch") else None
        seconds = time.perf_counter() - start
        trapped = [i for i, f in enumerate(fits)
                   if not isinstance(f, Exception)
                   and (f.params.phi[0] >= 0.97 or abs(f.params.mu - 3.0) > 3.0)]
        worst = ", ".join(f"#{i}: phi {fits[i].params.phi[0]:.3f} mu {fits[i].params.mu:.1f}"
                          for i in trapped[:3])
        print(f"  {m:<8}{len(trapped):>5} trapped  ({seconds:.1f} s){'  ' + worst if worst else ''}")


def clean_accuracy(count=200):
    print(f"\n4. Clean ARMA(1,1) 0.6/0.3, n = 200, {count} series: MSE of (phi, theta) and the "
          "median time of a fit")
    series = [vk.simulate(phi=[0.6], theta=[0.3], mu=3.0, n=200, seed=50_000 + i)
              for i in range(count)]
    for m in ("ols", "mle") + ROBUST:
        errors, times = [], []
        for y in series:
            start = time.perf_counter()
            f = fit(m, y, 1, 1)
            times.append(time.perf_counter() - start)
            errors.append(np.sum((coefficients(f) - [0.6, 0.3]) ** 2))
        print(f"  {m:<8} MSE {np.mean(errors):.5f}   time {1e3 * np.median(times):6.2f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fleet", type=int, default=10_000)
    parser.add_argument("--replications", type=int, default=20)
    args = parser.parse_args()
    print(f"_vornake: {vk.__file__}\n")
    gross_errors(args.replications)
    typos()
    fleet(args.fleet)
    clean_accuracy()


if __name__ == "__main__":
    main()
