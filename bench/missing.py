"""Series with gaps (NaN marks a value that was not observed): what the estimators give, against
R and against filling the gaps by hand.

    .venv/bin/python bench/missing.py [--quick] [--reps N]

Nothing is asserted; every figure is printed beside its goal. Sections:
  1. LakeHuron AR(2) (from R's datasets, through Rscript) and Nile ARMA(1, 1) (statsmodels'
     copy) with 15% of the values removed, the last one among them: mle against R's
     arima(method = "ML") with NA (coefficients, log-likelihood, five forecasts), against the
     fit to the full series, and linear interpolation followed by mle; every estimator's
     estimates on the series with gaps.
  2. The recursion's conditional treatment of gaps (ols: a gap filled by its prediction, its
     zero residual not counted) against the exact likelihood (mle), by Monte Carlo.
  3. AR(1), phi = 0.7, n = 300, 10% missing and 5% additive spikes of 5 sd: the RMSE of phi of
     every estimator, and the failed fits.
  4. Fills of the gaps of a clean AR(2) (1.3, -0.6), 10% missing: RMSE of the smoothed values
     against linear interpolation.
  5. Time per fit with 10% missing against the complete series, every estimator.
"""

import argparse
import shutil
import statistics
import subprocess
import time
import warnings

import numpy as np

import vornake as vk

R_FIT = r"""
y <- scan(file("stdin"), quiet = TRUE, na.strings = "NA")
order <- as.integer(strsplit(Sys.getenv("ORDER"), ",")[[1]])
fit <- arima(y, order = order, method = "ML")
cat(format(coef(fit), digits = 12), "\n")
cat(format(fit$loglik, digits = 12), "\n")
cat(format(predict(fit, n.ahead = 5)$pred, digits = 12), "\n")
"""


def rscript():
    return shutil.which("Rscript")


def lake_huron():
    """LakeHuron from R's datasets (98 yearly levels, 1875-1972), or None without R."""
    if rscript() is None:
        return None
    out = subprocess.run([rscript(), "-e", "cat(LakeHuron, sep = '\\n')"], check=True,
                         capture_output=True, text=True).stdout
    return np.array([float(v) for v in out.split()])


def nile():
    from statsmodels.datasets import nile as data

    return data.load_pandas().data["volume"].to_numpy(dtype=float)


def r_arima(y, p, q):
    """R's arima(method = "ML") with NA: (phi, theta, mu), loglik, five forecasts."""
    text = "\n".join("NA" if np.isnan(v) else repr(float(v)) for v in y)
    out = subprocess.run([rscript(), "-e", R_FIT], input=text, check=True, capture_output=True,
                         text=True, env={"ORDER": f"{p},0,{q}", "PATH": "/usr/bin:/bin"}).stdout
    lines = out.strip().splitlines()
    coef = [float(v) for v in lines[0].split()]
    return (np.array(coef[:p]), np.array(coef[p:p + q]), coef[p + q]), float(lines[1]), \
        np.array([float(v) for v in lines[2].split()])


def remove(y, fraction, rng, last=True):
    """y with `fraction` of its values set to NaN at random, the last one among them."""
    y = y.copy()
    count = int(round(fraction * len(y)))
    chosen = rng.choice(len(y) - 1, count - 1 if last else count, replace=False)
    y[chosen] = np.nan
    if last:
        y[-1] = np.nan
    return y


def interpolate(y):
    """Linear interpolation of the gaps (nearest value beyond the ends), as a user would."""
    t = np.arange(len(y))
    seen = ~np.isnan(y)
    return np.interp(t, t[seen], y[seen])


def coefficients(fit):
    return np.concatenate([fit.params.phi, fit.params.theta])


def quiet_results(fit):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return vk.results(fit)


def section_datasets(args):
    print("1. LakeHuron AR(2) and Nile ARMA(1, 1) with 15% missing, the last value among them")
    print("   goals: mle within 2e-3 of R (coefficients), log-likelihood within 0.05, five")
    print("   forecasts within 1% of the series' sd; every other estimator finite")
    cases = [("LakeHuron", lake_huron(), 2, 0), ("Nile", nile(), 1, 1)]
    for name, y, p, q in cases:
        if y is None:
            print(f"   {name}: skipped (Rscript is not installed; it holds R's datasets)")
            continue
        gappy = remove(y, 0.15, np.random.default_rng(22))
        full = vk.mle(vk.arma_model(y, p, q))
        ours = quiet_results(vk.mle(vk.arma_model(gappy, p, q)))
        filled = vk.mle(vk.arma_model(interpolate(gappy), p, q))
        sd = float(np.nanstd(y, ddof=1))
        print(f"   {name} (n = {len(y)}, {int(np.isnan(gappy).sum())} missing, ARMA({p}, {q})):")
        print(f"     error of the coefficients against the full-data fit: mle with gaps "
              f"{np.max(np.abs(coefficients(ours.raw) - coefficients(full))):.4f}, "
              f"interpolation then mle "
              f"{np.max(np.abs(coefficients(filled) - coefficients(full))):.4f}")
        if rscript() is None:
            print("     R comparison skipped (Rscript is not installed)")
        else:
            (phi, theta, mu), llf, pred = r_arima(gappy, p, q)
            theirs = np.concatenate([phi, theta])
            print(f"     vornake phi, theta, mu: {np.round(coefficients(ours.raw), 5)}, "
                  f"{ours.raw.params.mu:.4f};  R: {np.round(theirs, 5)}, {mu:.4f}")
            worst = np.max(np.abs(coefficients(ours.raw) - theirs))
            print(f"     |coefficients - R| max {worst:.2e}"
                  f" (goal 2e-3);  |mu - R| / sd {abs(ours.raw.params.mu - mu) / sd:.2e};  "
                  f"|loglik - R| {abs(ours.llf - llf):.4f} (goal 0.05)")
            gap = np.max(np.abs(ours.forecast(5) - pred)) / sd
            print(f"     five forecasts: max |vornake - R| / sd = {gap:.2e} (goal 0.01)")
        line = []
        for estimator in vk.ESTIMATORS:
            fit = getattr(vk, estimator)(vk.arma_model(gappy, p, q))
            values = [*fit.params.phi, *fit.params.theta, fit.params.mu]
            state = "finite" if np.all(np.isfinite(values)) else "NOT FINITE"
            line.append(f"{estimator} {np.round(coefficients(fit), 3)} {state}")
        print("     " + "; ".join(line))
    print()


def ar_series(rng, n, phi, mu=0.0):
    p = len(phi)
    e = rng.normal(size=n + 300)
    x = np.zeros(n + 300)
    for t in range(n + 300):
        x[t] = e[t] + sum(phi[k] * x[t - 1 - k] for k in range(p) if t - 1 - k >= 0)
    return mu + x[300:]


def arma11(rng, n, phi, theta):
    e = rng.normal(size=n + 300)
    x = np.zeros(n + 300)
    for t in range(1, n + 300):
        x[t] = phi * x[t - 1] + e[t] + theta * e[t - 1]
    return x[300:]


def section_conditional(args):
    print("2. Gaps in the recursion (ols: each gap filled by its one-step prediction) against the")
    print("   exact likelihood (mle), RMSE of the coefficients over "
          f"{args.reps} series of n = 200")
    rng = np.random.default_rng(7)
    for label, draw, truth, p, q in [
            ("AR(1) 0.7", lambda: ar_series(rng, 200, [0.7]), [0.7], 1, 0),
            ("ARMA(1, 1) 0.6, 0.3", lambda: arma11(rng, 200, 0.6, 0.3), [0.6, 0.3], 1, 1)]:
        for fraction in (0.1, 0.2, 0.3):
            errors = {"ols complete": [], "ols gaps": [], "mle gaps": []}
            for _ in range(args.reps):
                y = draw()
                gappy = remove(y, fraction, rng, last=False)
                errors["ols complete"].append(coefficients(vk.ols(vk.arma_model(y, p, q))))
                errors["ols gaps"].append(coefficients(vk.ols(vk.arma_model(gappy, p, q))))
                errors["mle gaps"].append(coefficients(vk.mle(vk.arma_model(gappy, p, q))))
            text = ", ".join(
                f"{k} {np.sqrt(np.mean((np.array(v) - truth) ** 2, axis=0)).round(4)}"
                for k, v in errors.items())
            print(f"   {label}, {fraction:.0%} missing: {text}")
    print()


def section_outliers(args):
    print(f"3. AR(1) 0.7, n = 300, 10% missing, 5% spikes of 5 sd, {args.reps} series")
    print("   goal: bip_mm's or ftau's phi RMSE <= 0.4 x mle's; no failed fit")
    rng = np.random.default_rng(11)
    estimates = {name: [] for name in vk.ESTIMATORS}
    failed = {name: 0 for name in vk.ESTIMATORS}
    for _ in range(args.reps):
        y = ar_series(rng, 300, [0.7])
        sd = np.std(y)
        spots = rng.choice(300, 15, replace=False)
        y[spots] += rng.choice([-5.0, 5.0], 15) * sd
        gappy = remove(y, 0.10, rng, last=False)
        for name in vk.ESTIMATORS:
            try:
                fit = getattr(vk, name)(vk.arma_model(gappy, 1, 0))
            except ValueError:
                failed[name] += 1
                continue
            if not np.isfinite(fit.params.phi[0]):
                failed[name] += 1
                continue
            estimates[name].append(fit.params.phi[0])
    rmse = {k: float(np.sqrt(np.mean((np.array(v) - 0.7) ** 2))) for k, v in estimates.items()}
    for name in vk.ESTIMATORS:
        print(f"   {name:7s} phi RMSE {rmse[name]:.4f}  ({rmse[name] / rmse['mle']:.2f} x mle's)"
              f"  failed fits {failed[name]}")
    print()


def section_fills(args):
    print(f"4. Fills of a clean AR(2) (1.3, -0.6), n = 500, 10% missing, {args.reps} series")
    print("   goal: RMSE <= 0.9 x linear interpolation's (the conditional mean reaches ~0.82)")
    rng = np.random.default_rng(5)
    sums = {"interpolation": 0.0, "mle": 0.0, "bip_mm": 0.0}
    count = 0
    for _ in range(args.reps):
        y = ar_series(rng, 500, [1.3, -0.6], mu=10.0)
        gaps = rng.choice(np.arange(1, 499), 50, replace=False)
        gappy = y.copy()
        gappy[gaps] = np.nan
        sums["interpolation"] += np.sum((interpolate(gappy)[gaps] - y[gaps]) ** 2)
        for name in ("mle", "bip_mm"):
            filled = quiet_results(getattr(vk, name)(vk.arma_model(gappy, 2, 0))).filled
            sums[name] += np.sum((filled[gaps] - y[gaps]) ** 2)
        count += len(gaps)
    base = np.sqrt(sums["interpolation"] / count)
    for name, total in sums.items():
        value = np.sqrt(total / count)
        print(f"   {name:13s} RMSE {value:.4f}  ({value / base:.3f} x interpolation's)")
    print()


def section_time(args):
    print("5. Time per fit with 10% missing against the complete series: ARMA(1, 1), n = 1000,")
    print(f"   {args.time_series} series, each fit the median of {args.time_reps} runs, complete "
          "and with")
    print("   gaps taking turns; processor time of this process, since the machine is shared")
    print("   (wall-clock times are noisier still). Goal: at most 1.2 x.")
    totals = {name: [0.0, 0.0] for name in vk.ESTIMATORS}
    for seed in range(1, args.time_series + 1):
        rng = np.random.default_rng(seed)
        y = vk.simulate(phi=[0.6], theta=[0.3], mu=3.0, n=1000, seed=seed)
        gappy = remove(y, 0.10, rng, last=False)
        for name in vk.ESTIMATORS:
            estimator = getattr(vk, name)
            models = (vk.arma_model(y, 1, 1), vk.arma_model(gappy, 1, 1))
            runs = ([], [])
            for model in models:
                estimator(model)
            for _ in range(args.time_reps):
                for model, times in zip(models, runs):
                    start = time.process_time()
                    estimator(model)
                    times.append(time.process_time() - start)
            totals[name][0] += statistics.median(runs[0])
            totals[name][1] += statistics.median(runs[1])
    for name, (complete, gaps) in totals.items():
        count = args.time_series
        print(f"   {name:7s} complete {complete / count * 1e3:8.2f} ms, with gaps "
              f"{gaps / count * 1e3:8.2f} ms: {gaps / complete:.2f} x")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer Monte Carlo series")
    parser.add_argument("--reps", type=int, default=None, help="Monte Carlo series per case")
    args = parser.parse_args()
    if args.reps is None:
        args.reps = 40 if args.quick else 200
    args.time_reps = 3 if args.quick else 7
    args.time_series = 3 if args.quick else 10
    section_datasets(args)
    section_conditional(args)
    section_outliers(args)
    section_fills(args)
    section_time(args)


if __name__ == "__main__":
    main()
