"""Seasonal and integrated models: accuracy against R, robustness, interval coverage and time.

    .venv/bin/python bench/seasonal.py [--reps 100] [--coverage-reps 400] [--skip-mc]

1. Log AirPassengers 1949-1958 (R's datasets, read through Rscript), the airline model
   (0,1,1)(0,1,1)_12: mle against R's arima (coefficients, log-likelihood, standard errors,
   24-month hold-out MAPE of the back-transformed forecasts), and bip_mm (MAPE, coverage of
   the 95% intervals over the hold-out). Printed as "skipped" without Rscript.
2. Simulated airline series (theta -0.35, Theta -0.55, sigma 0.037, n = 144), clean and with
   5% additive spikes of 5 sigma placed in the levels: coefficient RMSE of mle and bip_mm, the
   ratio, and the number of failed fits.
2b. The same clean series (twice as many): the mean standard error of mle and bip_mm over the
   standard deviation of their estimates.
3. ARIMA(1,1,0), phi 0.5, n = 200: coverage of the 95% intervals on the original scale at
   horizons 1..12 (mle).
4. Time of a seasonal fit (n = 144, s = 12) against the expanded ARMA(0, 13) fit of the
   differenced series by the same estimator.

The machine's cores are shared, so the times are noisy.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import time
import warnings

import numpy as np

import _vornake
import vornake as vk


def r_lines(code: str) -> list[str]:
    out = subprocess.run(["Rscript", "-e", code], check=True, capture_output=True, text=True)
    return out.stdout.split()


def air_passengers() -> np.ndarray | None:
    if shutil.which("Rscript") is None:
        return None
    return np.array([float(v) for v in r_lines('cat(AirPassengers, sep="\\n")')])


def integrate(w, d=0, seasonal_d=0, s=0, start=100.0):
    """Levels y with (1 - B)^d (1 - B^s)^D y = w: every integration starts from zeros, and the
    levels are shifted to begin at `start`."""
    y = np.asarray(w, dtype=float)
    for _ in range(seasonal_d):
        out = np.zeros(len(y) + s)
        for t in range(s, len(out)):
            out[t] = out[t - s] + y[t - s]
        y = out
    for _ in range(d):
        y = np.concatenate([[0.0], np.cumsum(y)])
    return start + y


def airline(rng, n, theta=-0.35, seasonal_theta=-0.55, sigma=0.037, s=12):
    e = rng.normal(0.0, sigma, n - s - 1 + s + 1)
    w = e[s + 1:] + theta * e[s:-1] + seasonal_theta * e[1:-s] + theta * seasonal_theta * e[:-s - 1]
    return integrate(w, 1, 1, s)


def section_air_passengers() -> None:
    print("1. Log AirPassengers 1949-1958, airline model (0,1,1)(0,1,1)_12")
    ap = air_passengers()
    if ap is None:
        print("   skipped: Rscript not found (apt-get install r-base-core)")
        return
    train, test = ap[:120], ap[120:144]
    r = r_lines(
        "x <- log(AirPassengers[1:120]); "
        "f <- arima(x, order=c(0,1,1), seasonal=list(order=c(0,1,1), period=12)); "
        "p <- predict(f, 24); "
        "cat(coef(f), sqrt(diag(f$var.coef)), f$loglik, exp(p$pred), sep='\\n')")
    values = np.array([float(v) for v in r])
    r_coef, r_se, r_llf, r_pred = values[:2], values[2:4], values[4], values[5:29]
    r_mape = 100 * np.mean(np.abs(r_pred - test) / test)
    for method in ("mle", "bip_mm"):
        res = vk.fit(train, 0, 1, method, d=1, seasonal=(0, 1, 1, 12), boxcox=0)
        pred = res.forecast(24)
        band = res.forecast_interval(24)
        mape = 100 * np.mean(np.abs(pred - test) / test)
        cover = 100 * np.mean((band[:, 0] <= test) & (test <= band[:, 1]))
        print(f"   {method:>6}: theta {res.params[0]: .4f} Theta {res.params[1]: .4f}"
              f"  se {res.bse[0]:.4f} {res.bse[1]:.4f}  llf {res.llf:.3f}"
              f"  MAPE {mape:.2f}%  95% coverage {cover:.0f}%  ({res.method})")
        if method == "mle":
            print(f"        R: theta {r_coef[0]: .4f} Theta {r_coef[1]: .4f}"
                  f"  se {r_se[0]:.4f} {r_se[1]:.4f}  llf {r_llf:.3f}  MAPE {r_mape:.2f}%")
            print(f"        |coef diff| max {np.max(np.abs(res.params - r_coef)):.2e} (goal 2e-3),"
                  f" llf diff {abs(res.llf - r_llf):.3f} (goal 0.05), se rel diff max "
                  f"{np.max(np.abs(res.bse / r_se - 1)) * 100:.1f}% (goal 10%), MAPE diff "
                  f"{abs(mape - r_mape):.2f} points (goal 0.3)")
        else:
            print(f"        MAPE / R's = {mape / r_mape:.2f} (goal <= 1.3), coverage goal >= 80%")


def _estimates(y, method, design="levels"):
    raw = _vornake.fit_arima(y, (0, 1, 1), (0, 1, 1, 12), "n", method, design)
    return np.concatenate([raw.params.theta, raw.params.seasonal_theta])


# mle, and bip_mm with its BIP recursion on the levels (the default) and on the differenced
# series: the design choice for additive outliers of the levels.
VARIANTS = {
    "mle": lambda y: _estimates(y, "mle"),
    "bip_mm": lambda y: _estimates(y, "bip_mm", "levels"),
    "bip_mm (BIP on w)": lambda y: _estimates(y, "bip_mm", "differenced"),
}


def section_spikes(reps: int) -> None:
    print(f"2. Simulated airline series, n = 144, {reps} series per condition: RMSE of "
          f"(theta, Theta)")
    truth = np.array([-0.35, -0.55])
    rng = np.random.default_rng(2026)
    for label, spikes in (("clean", False), ("5% spikes of 5 sigma in the levels", True)):
        errors: dict[str, list[np.ndarray]] = {name: [] for name in VARIANTS}
        failed = {name: 0 for name in VARIANTS}
        for _ in range(reps):
            y = airline(rng, 144)
            if spikes:
                k = int(round(0.05 * len(y)))
                spots = rng.choice(len(y), size=k, replace=False)
                y[spots] += 5 * 0.037 * rng.choice([-1.0, 1.0], size=k)
            for name, estimate in VARIANTS.items():
                try:
                    params = estimate(y)
                    if not np.all(np.isfinite(params)):
                        raise FloatingPointError("non-finite estimate")
                    errors[name].append(params - truth)
                except Exception:  # noqa: BLE001 - counted as failed fits
                    failed[name] += 1
        rmse = {m: float(np.sqrt(np.mean(np.square(errors[m])))) for m in errors}
        goal = "<= 0.5" if spikes else "<= 1.5"
        print(f"   {label}:")
        for name in VARIANTS:
            ratio = rmse[name] / rmse["mle"]
            print(f"     {name:>18}: RMSE {rmse[name]:.4f}, / mle {ratio:.2f}"
                  f"{f' (goal {goal})' if name == 'bip_mm' else ''}, failed fits {failed[name]}")


def section_standard_errors(reps: int) -> None:
    print(f"2b. Simulated airline series, n = 144, {reps} clean series: the mean standard error "
          f"of (theta, Theta) over the standard deviation of the estimates (1 is honest)")
    rng = np.random.default_rng(7)
    for method in ("mle", "bip_mm"):
        estimates, errors = [], []
        for _ in range(reps):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                res = vk.fit(airline(rng, 144), 0, 1, method, d=1, seasonal=(0, 1, 1, 12))
            estimates.append(np.asarray(res.params))
            errors.append(np.asarray(res.bse))
        spread = np.std(estimates, axis=0)
        mean_se = np.nanmean(errors, axis=0)
        print(f"     {method:>18}: sd {spread[0]:.4f} {spread[1]:.4f}, mean se {mean_se[0]:.4f} "
              f"{mean_se[1]:.4f}, ratio {mean_se[0] / spread[0]:.2f} {mean_se[1] / spread[1]:.2f}")


def section_coverage(reps: int) -> None:
    print(f"3. ARIMA(1,1,0), phi 0.5, n = 200, {reps} series: 95% interval coverage by horizon")
    rng = np.random.default_rng(7)
    hits = np.zeros(12)
    for _ in range(reps):
        e = rng.normal(size=212 + 200)
        w = np.zeros_like(e)
        for t in range(1, len(e)):
            w[t] = 0.5 * w[t - 1] + e[t]
        y = np.cumsum(w[200:])
        res = vk.fit(y[:200], 1, 0, "mle", d=1)
        band = res.forecast_interval(12)
        hits += (band[:, 0] <= y[200:]) & (y[200:] <= band[:, 1])
    cover = hits / reps
    print("   " + " ".join(f"{c:.3f}" for c in cover)
          + f"   (min {cover.min():.3f}, max {cover.max():.3f}; goal 0.91-0.99)")


def section_time(repeats: int = 5) -> None:
    print("4. Time of a seasonal fit (n = 144, s = 12) against the expanded ARMA(0, 13) fit")
    rng = np.random.default_rng(3)
    y = airline(rng, 144)
    w = np.diff(np.diff(y), 12)
    for method in vk.ESTIMATORS:
        def best(fn):
            times = []
            for _ in range(repeats):
                start = time.perf_counter()
                fn()
                times.append(time.perf_counter() - start)
            return min(times)
        seasonal = best(lambda: _vornake.fit_arima(y, (0, 1, 1), (0, 1, 1, 12), "n", method))
        expanded = best(lambda: getattr(_vornake, method)(_vornake.arma_model(w, 0, 13)))
        print(f"   {method:>6}: seasonal {seasonal * 1e3:8.1f} ms, expanded ARMA {expanded * 1e3:8.1f}"
              f" ms, ratio {seasonal / expanded:.2f} (goal <= 3)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=100)
    parser.add_argument("--coverage-reps", type=int, default=400)
    parser.add_argument("--skip-mc", action="store_true", help="sections 1 and 4 only")
    args = parser.parse_args()
    section_air_passengers()
    if not args.skip_mc:
        section_spikes(args.reps)
        section_standard_errors(2 * args.reps)
        section_coverage(args.coverage_reps)
    section_time()


if __name__ == "__main__":
    main()
