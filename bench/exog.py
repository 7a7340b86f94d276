"""Regression with ARIMA errors: accuracy against R, robustness of a step coefficient, cost.

    python bench/exog.py [--replications 100] [--repeat 5]

Prints
  1. Seatbelts: log(drivers) ~ law with ARMA(1, 1)(1, 0, 0)_12 errors on the first 180 months
     of R's datasets::Seatbelts, by mle, against R's arima(xreg=): the coefficients (goal:
     within 2e-3), the log-likelihood (within 0.05), the standard error of law (within 10%),
     and the forecasts of the last 12 months with the known law against
     predict(newxreg=) (within 1e-3). Needs Rscript (Debian: r-base-core); skipped without.
  2. The step Monte Carlo: y = 2 + 1.5 step_t + u_t, u_t AR(1) with phi = 0.6, n = 240, the
     step at t = 120; with 5% of the values (random times, random signs) moved by 6 standard
     deviations of u, and clean: the RMSE of the step coefficient for bip_mm and mle (goals:
     bip_mm <= 0.5 x mle with spikes, <= 1.3 x mle clean). Also, without a goal, spikes that
     all go up and all fall before the step, which bias a Gaussian fit of the step.
  3. Time: k = 5 regressors against none, n = 1,000, ARMA(1, 1) (goal: at most 50% more).
     The machine's cores are shared, so the times are noisy.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import _vornake  # noqa: E402
import vornake as vk  # noqa: E402
from reference import arma_series  # noqa: E402

SEATBELTS_R = r"""
data(Seatbelts)
y <- log(as.numeric(Seatbelts[, "drivers"]))
law <- as.numeric(Seatbelts[, "law"])
fit <- arima(ts(y[1:180], frequency = 12), order = c(1, 0, 1),
             seasonal = list(order = c(1, 0, 0), period = 12), xreg = law[1:180],
             method = "ML")
pred <- predict(fit, n.ahead = 12, newxreg = law[181:192])
cat(sprintf("%.17g", y), "\n")
cat(sprintf("%.17g", law), "\n")
cat(sprintf("%.17g", coef(fit)), "\n")
cat(sprintf("%.17g", sqrt(diag(fit$var.coef))), "\n")
cat(sprintf("%.17g", fit$loglik), "\n")
cat(sprintf("%.17g", as.numeric(pred$pred)), "\n")
cat(sprintf("%.17g", as.numeric(pred$se)), "\n")
"""


def section_seatbelts() -> None:
    print("1. Seatbelts: log(drivers) ~ law, ARMA(1, 1)(1, 0, 0)_12 errors, months 1-180, mle")
    rscript = shutil.which("Rscript")
    if rscript is None:
        print("   R (Rscript) is absent: skipped (Debian: apt-get install r-base-core)")
        return
    out = subprocess.run([rscript, "-e", SEATBELTS_R], capture_output=True, text=True,
                         check=True).stdout.strip().splitlines()
    y, law, coef, se, llf, pred, pred_se = ([float(v) for v in line.split()] for line in out)
    y, law = np.array(y), np.array(law)
    res = vk.fit(y[:180], 1, 1, "mle", seasonal=(1, 0, 0, 12), exog=law[:180])
    # R: ar1, ma1, sar1, intercept, law; ours: phi_1, Phi_1, theta_1, mu, x1.
    ours = res.params[[0, 2, 1, 3, 4]]
    ours_se = res.bse[[0, 2, 1, 3, 4]]
    names = ["ar1", "ma1", "sar1", "intercept", "law"]
    print(f"   {'':10}{'vornake':>12}{'R':>12}{'diff':>12}   {'se ours':>10}{'se R':>10}"
          f"{'ratio':>8}")
    for name, a, b, sa, sb in zip(names, ours, coef, ours_se, se):
        print(f"   {name:10}{a:12.6f}{b:12.6f}{a - b:12.2e}   {sa:10.5f}{sb:10.5f}"
              f"{sa / sb:8.3f}")
    print(f"   max |coefficient difference| = {np.max(np.abs(ours - coef)):.2e} (goal <= 2e-3)")
    print(f"   llf: vornake {res.llf:.4f}, R {llf[0]:.4f}, difference {res.llf - llf[0]:.2e} "
          f"(goal |.| <= 0.05)")
    print(f"   s.e. of law: vornake {ours_se[4]:.5f}, R {se[4]:.5f}, "
          f"{100 * (ours_se[4] / se[4] - 1):+.1f}% (goal within 10%)")
    mean = np.asarray(res.forecast(12, exog=law[180:192, None]))
    frame = res.forecast_frame(12, exog=law[180:192, None])
    print(f"   forecasts of months 181-192: max |vornake - R predict| = "
          f"{np.max(np.abs(mean - np.array(pred))):.2e} (goal <= 1e-3); "
          f"their s.e. max difference {np.max(np.abs(frame['se'] - np.array(pred_se))):.2e}")
    print(f"   forecast error against the data: RMSE {np.sqrt(np.mean((mean - y[180:]) ** 2)):.4f}")
    print()


def step_series(rng: np.random.Generator, n: int, spikes: str) -> np.ndarray:
    """spikes: "none"; "random" (5% of the times, either sign); "before" (5% of the times,
    all upward and all before the step, which pulls a Gaussian fit of the step down)."""
    u = arma_series(rng, n, phi=[0.6])
    y = 2.0 + 1.5 * (np.arange(n) >= n // 2) + u
    count = int(round(0.05 * n))
    if spikes == "random":
        at = rng.choice(n, size=count, replace=False)
        y[at] += 6.0 * np.std(u) * rng.choice([-1.0, 1.0], size=count)
    elif spikes == "before":
        at = rng.choice(n // 2, size=count, replace=False)
        y[at] += 6.0 * np.std(u)
    return y


def section_monte_carlo(replications: int) -> None:
    n = 240
    step = vk.step(n, n // 2)
    print(f"2. Step Monte Carlo: y = 2 + 1.5 step + AR(1) 0.6, n = {n}, {replications} "
          f"replications")
    cases = {"random": ("5% spikes of 6 sd", 0.5), "none": ("clean", 1.3),
             "before": ("5% upward, before", None)}
    for spikes, (label, goal) in cases.items():
        rng = np.random.default_rng({"random": 2026, "none": 7, "before": 11}[spikes])
        errors: dict[str, list[float]] = {"bip_mm": [], "mle": []}
        failed = {"bip_mm": 0, "mle": 0}
        for _ in range(replications):
            y = step_series(rng, n, spikes)
            for method in errors:
                try:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        res = vk.fit(y, 1, 0, method, exog=step)
                    errors[method].append(float(res.beta[0]) - 1.5)
                except (ValueError, RuntimeError):
                    failed[method] += 1
        rmse = {m: float(np.sqrt(np.mean(np.square(e)))) for m, e in errors.items()}
        ratio = rmse["bip_mm"] / rmse["mle"]
        print(f"   {label:18} RMSE bip_mm {rmse['bip_mm']:.4f}, mle {rmse['mle']:.4f}, ratio "
              f"{ratio:.3f}" + (f" (goal <= {goal})" if goal else " (no goal)")
              + f"; bias bip_mm {np.mean(errors['bip_mm']):+.4f}, "
              f"mle {np.mean(errors['mle']):+.4f}"
              + (f"; failed fits {failed}" if any(failed.values()) else ""))
    print()


def median_time(call, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def section_time(repeat: int) -> None:
    n, k = 1_000, 5
    rng = np.random.default_rng(99)
    X = rng.normal(size=(n, k))
    y = arma_series(rng, n, phi=[0.6], theta=[0.3], mu=1.0) + X @ np.linspace(0.5, -0.5, k)
    print(f"3. Time of a fit, n = {n:,}, ARMA(1, 1), median of {repeat} (shared cores: noisy)")
    print(f"   {'method':8}{'no exog':>12}{'k = 5':>12}{'ratio':>8}   "
          f"{'layer, no exog':>15}{'ratio':>8}")
    for method in vk.ESTIMATORS:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            bare = median_time(lambda: vk.fit(y, 1, 1, method), repeat)
            with_x = median_time(lambda: vk.fit(y, 1, 1, method, exog=X), repeat)
            # The same layer of the fit without regressors (vk.fit takes the plain ARMA path).
            layer = median_time(lambda: _vornake.fit_arima(y, (1, 0, 1), (0, 0, 0, 0), "c",
                                                           method), repeat)
        print(f"   {method:8}{1e3 * bare:10.1f}ms{1e3 * with_x:10.1f}ms{with_x / bare:8.2f}   "
              f"{1e3 * layer:13.1f}ms{with_x / layer:8.2f}   (goal ratio <= 1.5)")
    print()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--replications", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    section_seatbelts()
    section_monte_carlo(args.replications)
    section_time(args.repeat)


if __name__ == "__main__":
    main()
