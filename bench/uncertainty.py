"""How honest the stated uncertainty of the robust fits is: scales, standard errors, intervals.

    .venv/bin/python bench/uncertainty.py [--replications 200] [--write]

Monte Carlo over AR(1) series with phi = 0.5 and mu = 0 drawn with NumPy (seeded, independent of
the library), 200 replications per design by default. Nothing is asserted: the goals are printed
beside the figures.

1. Clean (normal) innovations, n = 50 and n = 100, for mm and bip_mm: the median over the
   replications of the fit's own scale / sigma and of the corrected scale sqrt(sigma2) / sigma
   (goal for the corrected one: 0.93 - 1.07); the coverage of the one-step 95% forecast
   intervals of each kind (goal for the default: 0.92 - 0.98).
2. t innovations with 3 degrees of freedom, n = 200: the coverage of bip_mm's 95% forecast
   intervals at h = 1 and h = 12 (goal for the default: 0.92 - 0.98); the mean standard error
   of mm's phi, robust (sandwich) and asymptotic, over the standard deviation of its estimates
   (goal for the default: within 15%, 0.85 - 1.15).
3. Clean innovations, n = 200: the same ratio for mm at the normal model, where the sandwich and
   the asymptotic form should agree.
4. A limit of the sandwich: ARMA(1, 1) (0.7, 0.3), n = 500, with 5% additive outliers of size
   15. The residual derivatives after an outlier carry its error through the MA recursion and
   pose as informative observations, so the sandwich understates the spread of theta.

5. Fleet designs, the orders chosen by ``select_order`` with its defaults (the robust
   criterion, bip_mm) and the 95% intervals of its results, h = 1 .. 12: AR(1) 0.6 (n = 100),
   ARIMA(1, 1, 0) 0.5 (n = 100), the airline model (0, 1, 1)(0, 1, 1)_12 with theta -0.5 and
   Theta -0.6 (n = 120) and the seasonal AR (1, 0, 0)(1, 0, 0)_12 0.4 / 0.7 (n = 120), normal
   innovations; the coverage at h = 1, 6, 12 and over all twelve (goal for all: 0.93 - 0.97),
   beside that of ``select_order(method="mle", criterion="aicc")``, whose normal intervals are
   the classical ones, as R's (no parameter uncertainty).

--write keeps the medians of the corrected scale of section 1 in uncertainty_scale.json beside
this script; tests/python/test_uncertainty.py checks the library against that figure.
"""

import argparse
import json
import math
import warnings
from pathlib import Path

import numpy as np

import vornake as vk

HERE = Path(__file__).resolve().parent
FIGURES = HERE / "uncertainty_scale.json"
PHI = 0.5
T3_SD = math.sqrt(3.0)  # the standard deviation of a t variable with 3 degrees of freedom


def ar1(rng, n, innovations="normal", burn=200):
    """An AR(1) series with phi = 0.5 and unit-scale innovations (standard normal or t3)."""
    if innovations == "normal":
        e = rng.standard_normal(n + burn)
    else:
        e = rng.standard_t(3, n + burn)
    x = np.zeros(n + burn)
    for t in range(1, n + burn):
        x[t] = PHI * x[t - 1] + e[t]
    return x[burn:]


def replications(design, n, extra, count, innovations="normal"):
    """count series of n + extra values, each from its own seed (design, n, replication)."""
    for rep in range(count):
        rng = np.random.default_rng([design, n, rep])
        yield ar1(rng, n + extra, innovations)


def covered(res, future, steps, interval):
    bounds = np.asarray(res.forecast_interval(steps, 0.05, interval=interval))
    return (bounds[:, 0] <= future) & (future <= bounds[:, 1])


def scale_and_coverage(n, count):
    """Section 1 for one n: {method: (median fit scale, median corrected scale, coverage)}."""
    out = {}
    for method in ("mm", "bip_mm"):
        own, corrected = [], []
        hits = {kind: 0 for kind in vk.intervals.INTERVALS}
        for y in replications(1, n, 1, count):
            res = vk.fit(y[:n], 1, 0, method)
            own.append(res.fit_scale)
            corrected.append(math.sqrt(res.sigma2))
            for kind in hits:
                hits[kind] += int(covered(res, y[n:], 1, kind)[0])
        out[method] = (float(np.median(own)), float(np.median(corrected)),
                       {kind: hit / count for kind, hit in hits.items()}, res.default_interval)
    return out


def heavy_tails(n, count):
    """Section 2: coverage of bip_mm at h = 1 and 12, and mm's standard errors of phi."""
    hits = {kind: np.zeros(2) for kind in vk.intervals.INTERVALS}
    estimates, robust, asymptotic = [], [], []
    default = None
    for y in replications(2, n, 12, count, "t3"):
        res = vk.fit(y[:n], 1, 0, "bip_mm")
        default = res.default_interval
        for kind in hits:
            inside = covered(res, y[n:], 12, kind)
            hits[kind] += inside[[0, 11]]
        mm = vk.fit(y[:n], 1, 0, "mm")
        estimates.append(mm.params[0])
        robust.append(mm.bse[0])
        asymptotic.append(vk.results(mm.raw, cov_type="asymptotic").bse[0])
    spread = float(np.std(estimates, ddof=1))
    return ({kind: hit / count for kind, hit in hits.items()}, default,
            float(np.mean(robust)) / spread, float(np.mean(asymptotic)) / spread)


def normal_standard_errors(n, count):
    """Section 3: mm's standard errors of phi at the normal model."""
    estimates, robust, asymptotic = [], [], []
    for y in replications(3, n, 0, count):
        mm = vk.fit(y, 1, 0, "mm")
        estimates.append(mm.params[0])
        robust.append(mm.bse[0])
        asymptotic.append(vk.results(mm.raw, cov_type="asymptotic").bse[0])
    spread = float(np.std(estimates, ddof=1))
    return float(np.mean(robust)) / spread, float(np.mean(asymptotic)) / spread


def additive_outliers(n, count, fraction=0.05, size=15.0):
    """Section 4: mm's standard errors of (phi, theta, mu) over their spread under additive
    outliers in an ARMA(1, 1) series."""
    estimates, robust, asymptotic = [], [], []
    for rep in range(count):
        rng = np.random.default_rng([4, n, rep])
        e = rng.standard_normal(n + 201)
        x = np.zeros(n + 201)
        for t in range(1, n + 201):
            x[t] = 0.7 * x[t - 1] + e[t] + 0.3 * e[t - 1]
        y = x[201:]
        spots = rng.choice(n, int(fraction * n), replace=False)
        y[spots] += size * rng.choice([-1.0, 1.0], len(spots))
        mm = vk.fit(y, 1, 1, "mm")
        estimates.append(mm.params)
        robust.append(mm.bse)
        asymptotic.append(vk.results(mm.raw, cov_type="asymptotic").bse)
    spread = np.std(estimates, axis=0, ddof=1)
    return np.mean(robust, axis=0) / spread, np.mean(asymptotic, axis=0) / spread


def fleet_series(design, rng, n):
    """One series of n values of a fleet design and its season (1 for none)."""
    e = rng.standard_normal(n + 300)
    x = np.zeros(n + 300)
    if design == "airline":
        for t in range(13, n + 300):
            x[t] = (x[t - 1] + x[t - 12] - x[t - 13] + e[t] - 0.5 * e[t - 1] - 0.6 * e[t - 12]
                    + 0.3 * e[t - 13])
        return x[300:], 12
    if design == "seasonal AR":
        for t in range(13, n + 300):
            x[t] = 0.4 * x[t - 1] + 0.7 * x[t - 12] - 0.28 * x[t - 13] + e[t]
        return x[300:], 12
    phi = 0.6 if design == "AR(1)" else 0.5
    for t in range(1, n + 300):
        x[t] = phi * x[t - 1] + e[t]
    return (x[300:] if design == "AR(1)" else np.cumsum(x[300:])), 1


FLEET = {"AR(1)": 100, "ARIMA(1,1,0)": 100, "airline": 120, "seasonal AR": 120}


def fleet_coverage(design, count, method):
    """The share of the 12 future values inside the 95% intervals of the chosen fit, by
    horizon, over `count` series of the design."""
    from concurrent.futures import ThreadPoolExecutor

    n, steps = FLEET[design], 12
    options = {} if method == "robust" else {"method": "mle", "criterion": "aicc"}

    def one(rep):
        rng = np.random.default_rng([5, list(FLEET).index(design), rep])
        y, s = fleet_series(design, rng, n + steps)
        try:
            res = vk.select_order(y[:n], seasonal=s, **options).results
            bounds = np.asarray(res.forecast_interval(steps, 0.05))
        except (ValueError, RuntimeError):
            return None
        return (bounds[:, 0] <= y[n:]) & (y[n:] <= bounds[:, 1])

    with ThreadPoolExecutor(4) as pool:
        inside = np.array([x for x in pool.map(one, range(count)) if x is not None])
    return inside


def coverage_text(coverage, default):
    return ", ".join(f"{kind}{'*' if kind == default else ''} {value:.3f}"
                     for kind, value in coverage.items())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--replications", type=int, default=200)
    parser.add_argument("--fleet", type=int, default=200,
                        help="series per fleet design (section 5)")
    parser.add_argument("--only-fleet", action="store_true", help="section 5 alone")
    parser.add_argument("--write", action="store_true",
                        help=f"keep the corrected-scale medians in {FIGURES.name}")
    args = parser.parse_args()
    count = args.replications
    warnings.simplefilter("ignore", RuntimeWarning)  # the odd fit at the region's edge

    if args.only_fleet:
        return fleet_section(args)
    print(f"1. Clean AR(1) phi = 0.5, {count} replications (* marks the default interval)")
    kept = {"replications": count, "median_corrected_scale": {}}
    for n in (50, 100):
        for method, (own, corrected, coverage, default) in scale_and_coverage(n, count).items():
            print(f"   n = {n:3d} {method:7s} scale / sigma: own {own:.3f}, corrected "
                  f"{corrected:.3f} (goal 0.93-1.07); one-step 95% coverage: "
                  f"{coverage_text(coverage, default)} (goal 0.92-0.98)")
            kept["median_corrected_scale"].setdefault(method, {})[str(n)] = round(corrected, 4)

    print(f"2. t3 innovations, AR(1) phi = 0.5, n = 200, {count} replications")
    coverage, default, robust, asymptotic = heavy_tails(200, count)
    for kind, values in coverage.items():
        mark = "*" if kind == default else " "
        print(f"   bip_mm 95% coverage, {kind + mark:10s}: h = 1 {values[0]:.3f}, "
              f"h = 12 {values[1]:.3f} (goal 0.92-0.98)")
    print(f"   mm mean se(phi) / sd(phi): robust {robust:.3f} (goal 0.85-1.15), "
          f"asymptotic {asymptotic:.3f}")

    print(f"3. Clean AR(1) phi = 0.5, n = 200, {count} replications")
    robust, asymptotic = normal_standard_errors(200, count)
    print(f"   mm mean se(phi) / sd(phi): robust {robust:.3f}, asymptotic {asymptotic:.3f}")

    print(f"4. ARMA(1, 1) with 5% additive outliers, n = 500, {count} replications")
    robust, asymptotic = additive_outliers(500, count)
    names = ("phi", "theta", "mu")
    print("   mm mean se / sd: robust " + ", ".join(f"{k} {v:.3f}" for k, v in zip(names, robust))
          + "; asymptotic " + ", ".join(f"{k} {v:.3f}" for k, v in zip(names, asymptotic)))

    fleet_section(args)

    if args.write:
        FIGURES.write_text(json.dumps(kept, indent=2) + "\n")
        print(f"kept {FIGURES}")


def fleet_section(args):
    print(f"5. Fleet designs, select_order's choice, 95% intervals, {args.fleet} series each")
    for design in FLEET:
        for method in ("robust", "mle"):
            inside = fleet_coverage(design, args.fleet, method)
            print(f"   {design:13s} n = {FLEET[design]} {method:6s}: h = 1 {inside[:, 0].mean():.3f}, "
                  f"h = 6 {inside[:, 5].mean():.3f}, h = 12 {inside[:, 11].mean():.3f}, all "
                  f"{inside.mean():.3f}" + (" (goal 0.93-0.97)" if method == "robust" else ""))


if __name__ == "__main__":
    main()
