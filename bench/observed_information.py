"""Standard errors of mle fits: the observed information against R and statsmodels.

    python bench/observed_information.py

For the airline model (0, 1, 1)(0, 1, 1)_12 with one regressor, fitted by mle, prints the
standard errors of theta_1, Theta_1 and the regressor's coefficient:

  - vornake, cov_type="observed" (the default for mle: the inverse Hessian of the exact
    likelihood at the estimates);
  - vornake, cov_type="asymptotic" (the information of the expanded ARMA model by the chain
    rule, with the regression by generalised least squares);
  - statsmodels' SARIMAX (simple_differencing=True, whose likelihood is ours for a complete
    series) at our estimates: cov_type="oim" (Harvey's information matrix) and "approx" (its
    numerical Hessian of the log-likelihood);
  - R's arima(method = "ML") (optim's numerical Hessian), when Rscript is there.

Goal: ours (observed) within 10% of SARIMAX's observed information. The data: R's
datasets::Seatbelts (log and raw "drivers", with "law") when Rscript is there; otherwise a
seasonal series generated here (and said so). Also the time the observed information adds to
the statistics of a fit.
"""

from __future__ import annotations

import shutil
import subprocess
import time
import warnings

import numpy as np
from statsmodels.tsa.statespace.sarimax import SARIMAX

import vornake as vk

SEATBELTS_R = r"""
data(Seatbelts)
law <- as.numeric(Seatbelts[, "law"])
for (transform in c("log", "raw")) {
  y <- as.numeric(Seatbelts[, "drivers"])
  if (transform == "log") y <- log(y)
  fit <- arima(ts(y, frequency = 12), order = c(0, 1, 1),
               seasonal = list(order = c(0, 1, 1), period = 12), xreg = law, method = "ML")
  cat(sprintf("%.17g", y), "\n")
  cat(sprintf("%.17g", coef(fit)), "\n")
  cat(sprintf("%.17g", sqrt(diag(fit$var.coef))), "\n")
}
cat(sprintf("%.17g", law), "\n")
"""

NAMES = ["theta_1", "Theta_1", "law"]


def seatbelts() -> list[tuple[str, np.ndarray, np.ndarray, np.ndarray | None]] | None:
    """[(label, y, law, R's standard errors of (theta, Theta, law))], or None without R."""
    rscript = shutil.which("Rscript")
    if rscript is None:
        return None
    try:
        out = subprocess.run([rscript, "-e", SEATBELTS_R], capture_output=True, text=True,
                             check=True, timeout=120).stdout.strip().splitlines()
    except (subprocess.SubprocessError, OSError) as error:
        print(f"   Rscript failed ({error}); using the generated series")
        return None
    rows = [np.array([float(v) for v in line.split()]) for line in out]
    law = rows[6]
    return [("Seatbelts log(drivers) ~ law", rows[0], law, rows[2]),
            ("Seatbelts drivers ~ law", rows[3], law, rows[5])]


def generated() -> tuple[str, np.ndarray, np.ndarray, None]:
    """An airline series of 192 months with a level shift at month 170, as Seatbelts has."""
    n = 192
    ma = np.zeros(13)
    ma[[0, 11, 12]] = [-0.55, -0.8, 0.55 * 0.8]
    w = 0.06 * vk.simulate(theta=ma, n=n - 13, seed=2026)
    y = np.zeros(n)
    y[:13] = 7.3 + 0.1 * np.sin(2 * np.pi * np.arange(13) / 12)
    for t in range(13, n):
        y[t] = w[t - 13] + y[t - 1] + y[t - 12] - y[t - 13]
    law = (np.arange(n) >= 169).astype(float)
    return ("generated airline series ~ step (n = 192)", y - 0.2 * law, law, None)


def compare(label: str, y: np.ndarray, law: np.ndarray, r_se: np.ndarray | None) -> None:
    print(f"{label}: airline (0, 1, 1)(0, 1, 1)_12 errors, n = {len(y)}, mle")
    seasonal = (0, 1, 1, 12)
    res = vk.fit(y, 0, 1, "mle", d=1, seasonal=seasonal, exog=law)
    asymptotic = vk.fit(y, 0, 1, "mle", d=1, seasonal=seasonal, exog=law,
                        cov_type="asymptotic")
    model = SARIMAX(y, exog=law, order=(0, 1, 1), seasonal_order=seasonal,
                    simple_differencing=True)
    theirs_at_ours = np.r_[res.params[2], res.params[:2], res.sigma2]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        oim = model.smooth(theirs_at_ours, cov_type="oim").bse
        approx = model.smooth(theirs_at_ours, cov_type="approx").bse
    oim = np.r_[oim[1:3], oim[0]]
    approx = np.r_[approx[1:3], approx[0]]
    print(f"   llf: vornake {res.llf:.6f}, SARIMAX at the same parameters "
          f"{model.loglike(theirs_at_ours):.6f}")
    print(f"   {'':9}{'estimate':>10}{'observed':>10}{'asympt.':>10}{'SM oim':>10}"
          f"{'SM approx':>10}{'R':>10}   {'obs/oim':>8}{'obs/approx':>11}{'obs/R':>8}")
    for i, name in enumerate(NAMES):
        r_text = f"{r_se[i]:10.4f}" if r_se is not None else f"{'-':>10}"
        ratio_r = f"{res.bse[i] / r_se[i]:8.3f}" if r_se is not None else f"{'-':>8}"
        print(f"   {name:9}{res.params[i]:10.4f}{res.bse[i]:10.4f}{asymptotic.bse[i]:10.4f}"
              f"{oim[i]:10.4f}{approx[i]:10.4f}{r_text}   {res.bse[i] / oim[i]:8.3f}"
              f"{res.bse[i] / approx[i]:11.5f}{ratio_r}")
    worst = np.max(np.abs(res.bse / oim - 1.0))
    print(f"   largest |observed / SARIMAX oim - 1| = {100 * worst:.1f}% (goal <= 10%); "
          f"against SARIMAX's numerical Hessian "
          f"{100 * np.max(np.abs(res.bse / approx - 1.0)):.3f}%"
          + ("" if r_se is None else
             f", against R {100 * np.max(np.abs(res.bse / r_se - 1.0)):.3f}%"))
    # The cost of the observed information: the statistics of the fit with and without it.
    repeat = 20
    start = time.perf_counter()
    for _ in range(repeat):
        vk.arima_statistics(res.arima)
    with_observed = (time.perf_counter() - start) / repeat
    start = time.perf_counter()
    for _ in range(repeat):
        vk.fit(y, 0, 1, "mle", d=1, seasonal=seasonal, exog=law)
    fit_time = (time.perf_counter() - start) / repeat
    print(f"   time: the statistics (observed information included) {1e3 * with_observed:.1f} "
          f"ms; the whole fit with its results {1e3 * fit_time:.1f} ms")
    print()


def main() -> None:
    data = seatbelts()
    if data is None:
        print("Data: R (Rscript) is absent, so the generated airline series stands in for "
              "Seatbelts (Debian: apt-get install r-base-core).\n")
        data = [generated()]
    else:
        print("Data: R's datasets::Seatbelts through Rscript, and the generated series.\n")
        data.append(generated())
    for label, y, law, r_se in data:
        compare(label, y, law, r_se)
    print("SARIMAX's 'oim' is Harvey's (1989) information matrix, which leaves out the terms of "
          "the second derivatives that vanish in expectation; its 'approx' and R's arima take "
          "the numerical Hessian of the log-likelihood, which the observed information is.")


if __name__ == "__main__":
    main()
