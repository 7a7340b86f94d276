"""The unit-root trap of the robust estimators on clean series, and what the second look at an
edge solution costs elsewhere.

    .venv/bin/python bench/unit_root_trap.py [--series 10000] [--workers N]

Prints, with fixed seeds:

1. Clean ARMA(1, 1) series, n = 200, for (phi, theta) = (0.8, -0.3) and (0.6, 0.3): per
   estimator the fits with phi >= 0.99, with phi >= 1, and those solved again at the edge
   (estimation_result.edge_resolved), per 10,000; and the root mean squared error of
   (phi, theta) (accuracy on clean data).
2. The same two designs with 5% additive outliers of 5 innovation sd: root mean squared error.
3. 100 random walks (n = 200) fitted as AR(1): explosive fits (phi >= 1) reported as converged,
   and fits with phi >= 0.99 (where they belong).
4. R's lh, its first 40 values, AR(1): phi and mu of every estimator beside mle's.

Run it against another build (PYTHONPATH=...) to compare before and after: a build without
the edge flag prints "-" for it.
"""

from __future__ import annotations

import argparse
import os
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import _vornake as vk

METHODS = ("s", "mm", "bip_mm", "ftau", "mle")
DESIGNS = {"(0.8, -0.3)": ([0.8], [-0.3]), "(0.6, 0.3)": ([0.6], [0.3])}

# R's datasets::lh: luteinizing hormone in blood samples at 10-minute intervals.
LH = np.array([
    2.4, 2.4, 2.4, 2.2, 2.1, 1.5, 2.3, 2.3, 2.5, 2.0, 1.9, 1.7, 2.2, 1.8, 3.2, 3.2, 2.7, 2.2,
    2.2, 1.9, 1.9, 1.8, 2.7, 3.0, 2.3, 2.0, 2.0, 2.9, 2.9, 2.7, 2.7, 2.3, 2.6, 2.4, 1.8, 1.7,
    1.5, 1.4, 2.1, 3.3, 3.5, 3.5, 3.1, 2.6, 2.1, 3.4, 3.0, 2.9])


def fits_of(y: np.ndarray, p: int, q: int) -> list[tuple[float, float, bool, bool]]:
    out = []
    for method in METHODS:
        f = getattr(vk, method)(vk.arma_model(y, p, q))
        theta = f.params.theta[0] if q else 0.0
        edge = getattr(f.result, "edge_resolved", None)
        out.append((f.params.phi[0], theta, f.result.convergence, edge))
    return out


def series(design: str, seed: int, contaminated: bool) -> np.ndarray:
    phi, theta = DESIGNS[design]
    y = vk.simulate(phi, theta, 0.0, 200, [], 100, seed)
    if contaminated:
        rng = np.random.default_rng(seed)
        at = rng.choice(200, size=10, replace=False)
        y[at] += 5.0 * rng.choice([-1.0, 1.0], size=10)
    return y


def one(design: str, contaminated: bool, i: int) -> list[tuple[float, float, bool, bool]]:
    return fits_of(series(design, 100_000 + i, contaminated), 1, 1)


def run(pool: ProcessPoolExecutor, design: str, count: int, contaminated: bool) -> np.ndarray:
    # The fits hold the interpreter lock: the series are spread over processes.
    results = pool.map(one, [design] * count, [contaminated] * count, range(count),
                       chunksize=100)
    return np.array(list(results), dtype=object)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=10_000)
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()
    per = 10_000 / args.series
    with ProcessPoolExecutor(args.workers) as pool:
        for design, (phi, theta) in DESIGNS.items():
            res = run(pool, design, args.series, False)
            print(f"\n1. clean ARMA(1, 1) {design}, n = 200, {args.series} series "
                  f"(counts per 10,000)")
            print(f"   {'':7s} {'phi>=0.99':>10s} {'phi>=1':>8s} {'resolved':>9s} {'RMSE':>8s}")
            for j, method in enumerate(METHODS):
                phis = res[:, j, 0].astype(float)
                thetas = res[:, j, 1].astype(float)
                edge = res[:, j, 3]
                resolved = "-" if edge[0] is None else f"{per * np.sum(edge.astype(bool)):.0f}"
                rmse = np.sqrt(np.mean((phis - phi[0]) ** 2 + (thetas - theta[0]) ** 2))
                print(f"   {method:7s} {per * np.sum(phis >= 0.99):10.0f} "
                      f"{per * np.sum(phis >= 1.0):8.0f} {resolved:>9s} {rmse:8.4f}")
        for design, (phi, theta) in DESIGNS.items():
            count = min(args.series, 2000)
            res = run(pool, design, count, True)
            print(f"\n2. ARMA(1, 1) {design} with 5% outliers of 5 sd, {count} series: RMSE "
                  f"of (phi, theta)")
            for j, method in enumerate(METHODS):
                phis = res[:, j, 0].astype(float)
                thetas = res[:, j, 1].astype(float)
                rmse = np.sqrt(np.mean((phis - phi[0]) ** 2 + (thetas - theta[0]) ** 2))
                print(f"   {method:7s} {rmse:8.4f}")

    rng = np.random.default_rng(2026)
    walks = [np.cumsum(rng.standard_normal(200)) for _ in range(100)]
    explosive = dict.fromkeys(METHODS, 0)
    edge = dict.fromkeys(METHODS, 0)
    for y in walks:
        for method, (phi_hat, _, converged, _) in zip(METHODS, fits_of(y, 1, 0)):
            explosive[method] += bool(phi_hat >= 1.0 and converged)
            edge[method] += bool(phi_hat >= 0.99)
    print("\n3. 100 random walks, AR(1): explosive and converged (goal 0) / phi >= 0.99")
    for method in METHODS:
        print(f"   {method:7s} {explosive[method]:4d} / {edge[method]:4d}")

    print("\n4. lh[:40], AR(1): phi, mu (goal: bip_mm within 0.15 of mle)")
    reference = vk.mle(vk.arma_model(LH[:40], 1, 0))
    for method in METHODS:
        f = getattr(vk, method)(vk.arma_model(LH[:40], 1, 0))
        print(f"   {method:7s} phi {f.params.phi[0]:7.4f}  mu {f.params.mu:8.4f}  "
              f"|phi - mle| {abs(f.params.phi[0] - reference.params.phi[0]):.4f}")


if __name__ == "__main__":
    main()
