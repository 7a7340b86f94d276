"""Whether two builds give the same robust fits: writes the numbers of a fixed set of fits to a
file, or compares two such files.

    .venv/bin/python bench/same_fits.py write FILE
    PYTHONPATH=/path/to/other/build .venv/bin/python bench/same_fits.py write OTHER
    .venv/bin/python bench/same_fits.py compare FILE OTHER

The fits: s, mm, ftau and bip_mm on ARMA(1, 0) ... ARMA(3, 2) series of 100 to 10,000 values,
clean, with 5% spikes of 8, with 10% gaps and with both (the estimator alone and, up to 3,000
values, vornake.fit with its statistics); seasonal and integrated models (period 12, with and
without differences) and regressions with ARMA errors, with and without gaps. For each: the
coefficients, sigma^2, the scale of the fit, the final and initial costs and the initial
parameters. `compare` prints how many fits are the same to the bit and the largest relative
differences of the others. A speed-up that is meant to change no number is checked with it
against a build of the commit before.
"""

import json
import math
import sys
import warnings

import numpy as np

METHODS = ["s", "mm", "ftau", "bip_mm"]
ORDERS = [(1, 0, [0.6], []), (0, 1, [], [0.4]), (1, 1, [0.6], [0.3]), (2, 1, [0.5, -0.2], [0.3]),
          (2, 2, [0.5, -0.2], [0.4, 0.2]), (3, 2, [0.5, -0.2, 0.1], [0.4, 0.2])]


def arma_series(vk, n, phi, theta, seed, spikes=0.0, gaps=0.0):
    y = np.asarray(vk.simulate(phi=phi, theta=theta, mu=3.0, n=n, seed=seed), dtype=float)
    rng = np.random.default_rng(seed + 1000)
    if spikes:
        where = rng.choice(n, int(spikes * n), replace=False)
        y[where] += rng.choice([-1, 1], len(where)) * 8.0
    if gaps:
        y[rng.choice(np.arange(5, n), int(gaps * n), replace=False)] = np.nan
    return y


def results_numbers(res):
    raw = res.raw
    values = list(np.ravel(np.asarray(res.params, dtype=float)))
    values += [float(res.sigma2), float(res.fit_scale), float(raw.result.final_cost),
               float(raw.initial_result.final_cost)]
    values += list(raw.initial_params.phi) + list(raw.initial_params.theta)
    values.append(raw.initial_params.mu)
    return [float(v) for v in values]


def fit_numbers(fit):
    values = list(fit.params.phi) + list(fit.params.theta)
    values += [fit.params.mu, fit.result.final_cost, float(fit.result.convergence)]
    return [float(v) for v in values]


def write(path):
    import _vornake
    import vornake as vk

    warnings.simplefilter("ignore")
    out = {}

    def attempt(key, make):
        try:
            out[key] = make()
        except Exception as error:  # a failure is a result too, compared as text
            out[key] = repr(error)

    for n in [100, 300, 1000, 3000, 10000]:
        for p, q, phi, theta in ORDERS:
            if n >= 3000 and (p, q) not in [(1, 1), (3, 2)]:
                continue
            for variant, spoil in [("clean", {}), ("spikes", {"spikes": 0.05}),
                                   ("gaps", {"gaps": 0.1}),
                                   ("both", {"spikes": 0.05, "gaps": 0.05})]:
                if n >= 10000 and variant == "both":
                    continue
                y = arma_series(vk, n, phi, theta, seed=n + 7 * p + q, **spoil)
                for m in METHODS:
                    key = f"n{n}-arma{p}{q}-{variant}-{m}"
                    attempt(key + "-low", lambda: fit_numbers(
                        getattr(_vornake, m)(_vornake.arma_model(y, p, q))))
                    if n <= 3000:
                        attempt(key + "-fit", lambda: results_numbers(vk.fit(y, p, q, m)))
    rng = np.random.default_rng(3)
    for n in [144, 480]:
        t = np.arange(n)
        y = (10 + 3 * np.sin(2 * np.pi * t / 12) + np.cumsum(rng.normal(size=n)) * 0.3
             + rng.normal(size=n))
        y[rng.choice(n, n // 30, replace=False)] += 10
        for m in METHODS:
            for options in [dict(seasonal=(1, 0, 1, 12)), dict(seasonal=(0, 1, 1, 12), d=1),
                            dict(d=1), dict(seasonal=(1, 1, 0, 12))]:
                attempt(f"seasonal-n{n}-{options}-{m}",
                        lambda: results_numbers(vk.fit(y, 1, 1, m, **options)))
    for n in [200, 1000]:
        x = np.column_stack([np.arange(n) / n, rng.normal(size=n)])
        e = np.asarray(vk.simulate(phi=[0.5], theta=[0.2], mu=0.0, n=n, seed=n), dtype=float)
        y = 2 + x @ np.array([3.0, -1.0]) + e
        y[rng.choice(n, n // 25, replace=False)] -= 9
        gapped = y.copy()
        gapped[rng.choice(np.arange(3, n), n // 20, replace=False)] = np.nan
        for m in METHODS:
            for label, series in [("plain", y), ("gaps", gapped)]:
                attempt(f"exog-n{n}-{label}-{m}",
                        lambda: results_numbers(vk.fit(series, 1, 1, m, exog=x)))
    with open(path, "w") as handle:
        json.dump(out, handle)
    print(f"{len(out)} fits written to {path} ({_vornake.__file__})")


def compare(path_a, path_b):
    with open(path_a) as handle:
        a = json.load(handle)
    with open(path_b) as handle:
        b = json.load(handle)
    if a.keys() != b.keys():
        print("the files hold different fits:", sorted(set(a) ^ set(b))[:10])
        return 1
    differing = []
    for key in a:
        x, y = a[key], b[key]
        if isinstance(x, str) or isinstance(y, str) or len(x) != len(y):
            if x != y:
                differing.append((math.inf, key))
            continue
        worst = 0.0
        for u, v in zip(x, y):
            if u == v or (math.isnan(u) and math.isnan(v)):
                continue
            worst = max(worst, abs(u - v) / max(abs(u), abs(v), 1e-300))
        if worst > 0.0:
            differing.append((worst, key))
    differing.sort(reverse=True)
    print(f"{len(a)} fits, {len(a) - len(differing)} the same to the bit, "
          f"{len(differing)} differ")
    for worst, key in differing[:15]:
        print(f"  largest relative difference {worst:.3g}  {key}")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "write":
        write(sys.argv[2])
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "compare":
        return compare(sys.argv[2], sys.argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
