"""Outliers found and refitted by vornake.fit(..., outliers="auto"): the figures beside their goals.

    .venv/bin/python bench/auto_outliers.py [--series N] [--clean N] [--quick]

(after `./run test` or `./run bench` has built the package into .venv). Nothing is asserted;
each figure is printed beside its goal.

1. Nile (R's datasets::Nile, the annual flow at Aswan 1871-1970, shipped below): ARMA(1, 1)
   with outliers="auto" should find the level shift of 1899 (position 28), sized within 15%
   of the coefficient of a step at 1899 in the mle fit with that step as exog (about -250).
2. AR(1), phi = 0.6, n = 200, with a level shift of 4 standard deviations of the series
   (at a position drawn from the middle half) and 3 spikes of 5 standard deviations (signs
   and positions drawn): the RMSE of phi over --series series (default 20), plain and with
   outliers="auto", for mle and bip_mm; goal <= 0.08 with outliers="auto".
3. Clean series, AR(1) phi = 0.6 and ARMA(1, 1) phi = 0.6, theta = 0.3, n = 200: the share of
   --clean series (default 100 of each) in which outliers="auto" finds any effect; goal <= 5%.
   At the default critical value, the Bonferroni bound over the 3 n tests of the three types
   (vornake.outliers.search_critical_value, 3.94 for n = 200), at the Bonferroni bound of
   results.outliers() over the n positions (vornake.outliers.default_critical_value, 3.66),
   and at R's tso rule (vornake.outliers.tsoutliers_critical_value, 3.375).
"""

import argparse
import time
import warnings

import numpy as np
import pandas as pd

import vornake as vk
from vornake.outliers import (default_critical_value, search_critical_value,
                              tsoutliers_critical_value)

NILE = [1120, 1160, 963, 1210, 1160, 1160, 813, 1230, 1370, 1140, 995, 935, 1110, 994, 1020, 960,
        1180, 799, 958, 1140, 1100, 1210, 1150, 1250, 1260, 1220, 1030, 1100, 774, 840, 874, 694,
        940, 833, 701, 916, 692, 1020, 1050, 969, 831, 726, 456, 824, 702, 1120, 1100, 832, 764,
        821, 768, 845, 864, 862, 698, 845, 744, 796, 1040, 759, 781, 865, 845, 944, 984, 897, 822,
        1010, 771, 676, 649, 846, 812, 742, 801, 1040, 860, 874, 848, 890, 744, 749, 838, 1050,
        918, 986, 797, 923, 975, 815, 1020, 906, 901, 1170, 912, 746, 919, 718, 714, 740]

PHI = 0.6
N = 200


def quiet(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call(*args, **kwargs)


def nile() -> None:
    y = pd.Series(np.array(NILE, dtype=float), index=range(1871, 1971))
    step = pd.Series((y.index >= 1899).astype(float), index=y.index, name="step")
    reference = quiet(vk.fit, y, 1, 1, "mle", exog=step).params["step"]
    print(f"1. Nile, ARMA(1, 1); the step regression's coefficient (mle): {reference:.1f}")
    for method in ("mle", "bip_mm"):
        results = quiet(vk.fit, y, 1, 1, method, outliers="auto")
        table = results.outliers()
        found = table[(table["type"] == "LS") & (table["position"] == 28)]
        listing = ", ".join(f"{row.type} {row.label} ({row.size:.1f}, t = {row.tstat:.2f})"
                            for row in table.itertuples())
        if len(found):
            size = float(found["size"].iloc[0])
            off = abs(size / reference - 1.0)
            verdict = "met" if off <= 0.15 else "missed"
            print(f"   {method:>6}: LS 1899 found, size {size:.1f}, {100 * off:.1f}% from the "
                  f"reference (goal: within 15%: {verdict}); all effects: {listing}")
        else:
            print(f"   {method:>6}: LS 1899 not found (goal missed); effects: {listing or 'none'}")


def contaminated(seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    y = vk.simulate(phi=[PHI], n=N, seed=seed)
    sd = 1.0 / np.sqrt(1.0 - PHI ** 2)
    y = y.copy()
    shift = int(rng.integers(N // 4, 3 * N // 4))
    y[shift:] += 4.0 * sd
    spikes = rng.choice(np.setdiff1d(np.arange(5, N - 5), [shift - 1, shift, shift + 1]), 3,
                        replace=False)
    y[spikes] += 5.0 * sd * rng.choice([-1.0, 1.0], 3)
    return y


def contaminated_ar(series: int) -> None:
    print(f"2. AR(1) phi = {PHI}, n = {N}, a level shift of 4 sd and 3 spikes of 5 sd; "
          f"phi RMSE over {series} series (goal with outliers='auto': <= 0.08)")
    data = [contaminated(1000 + k) for k in range(series)]
    for method in ("mle", "bip_mm"):
        for auto in (False, True):
            start = time.perf_counter()
            phis, counts = [], []
            for y in data:
                results = quiet(vk.fit, y, 1, 0, method, outliers="auto" if auto else None)
                phis.append(results.params[0])
                counts.append(len(results.outliers()) if auto else 0)
            seconds = (time.perf_counter() - start) / series
            rmse = float(np.sqrt(np.mean((np.asarray(phis) - PHI) ** 2)))
            label = "outliers='auto'" if auto else "plain"
            goal = f" (goal <= 0.08: {'met' if rmse <= 0.08 else 'missed'})" if auto else ""
            extra = f", {np.mean(counts):.1f} effects a series" if auto else ""
            print(f"   {method:>6} {label:>15}: RMSE {rmse:.3f}{goal}{extra}, "
                  f"{1000 * seconds:.0f} ms a fit")


def clean(count: int) -> None:
    print(f"3. Clean series, n = {N}: share with a false effect (goal <= 5%)")
    models = {"AR(1)": dict(phi=[PHI]), "ARMA(1, 1)": dict(phi=[PHI], theta=[0.3])}
    criticals = {f"default, Bonferroni over 3 n {search_critical_value(N):.3f}": None,
                 f"Bonferroni over n {default_critical_value(N):.3f}": default_critical_value(N),
                 f"tso rule {tsoutliers_critical_value(N):.3f}": tsoutliers_critical_value(N)}
    for method in ("mle", "bip_mm"):
        for name, orders in models.items():
            p, q = len(orders.get("phi", [])), len(orders.get("theta", []))
            for label, critical in criticals.items():
                start = time.perf_counter()
                false = 0
                for k in range(count):
                    y = vk.simulate(n=N, seed=5000 + k, **orders)
                    results = quiet(vk.fit, y, p, q, method, outliers="auto", critical=critical)
                    false += len(results.outliers()) > 0
                seconds = (time.perf_counter() - start) / count
                share = false / count
                print(f"   {method:>6} {name:>10}, critical {label}: {100 * share:.0f}% "
                      f"({'met' if share <= 0.05 else 'missed'}), {1000 * seconds:.0f} ms a fit")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=20)
    parser.add_argument("--clean", type=int, default=100)
    parser.add_argument("--quick", action="store_true", help="5 contaminated, 20 clean series")
    args = parser.parse_args()
    if args.quick:
        args.series, args.clean = 5, 20
    nile()
    contaminated_ar(args.series)
    clean(args.clean)


if __name__ == "__main__":
    main()
