"""How robust the results of a fit are: forecasts after a bad last reading, outlier detection
and typing, the cleaned series against R's forecast::tsclean, Ljung-Box on the robust
residuals, the robust partial autocorrelation, and what the results cost next to the fit.

    .venv/bin/python bench/robust_results.py [--replications R]

Every figure is printed beside its goal; nothing is asserted. Series are drawn with NumPy's
generator from fixed seeds (innovations N(0, 1), so every size below is in innovation standard
deviations). R's tsclean runs when Rscript with the forecast package is installed (Debian:
r-base-core and r-cran-forecast; ./run bench installs them) and is skipped otherwise.
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

import vornake as vk

HERE = Path(__file__).resolve().parent
ROBUST = ("s", "mm", "ftau", "bip_mm")


def arma(rng, n, phi=(), theta=(), burn=300):
    """An ARMA series with N(0, 1) innovations (and the innovations)."""
    total = n + burn
    e = rng.standard_normal(total)
    x = np.zeros(total)
    for t in range(total):
        value = e[t]
        for k, a in enumerate(phi, start=1):
            if t >= k:
                value += a * x[t - k]
        for k, b in enumerate(theta, start=1):
            if t >= k:
                value += b * e[t - k]
        x[t] = value
    return x[burn:], e[burn:]


def quiet_fit(y, p, q, method):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        warnings.simplefilter("ignore", vk.NearUnitRootWarning)
        return vk.fit(y, p, q, method)


def goal(text, ok):
    return f"{text} [{'met' if ok else 'NOT met'}]"


# ---------------------------------------------------------------- forecasts


def section_last_spike(replications):
    print("1. A spike of 6 sd on the last observation, n = 200: one-step forecast of the "
          "next value\n   (RMSE against the realised value, in innovation sd; coverage of "
          "the 95% interval)")
    cases = [("AR(1) 0.7", [0.7], [], 1, 0), ("ARMA(1,1) 0.6/0.3", [0.6], [0.3], 1, 1)]
    for title, phi, theta, p, q in cases:
        rng = np.random.default_rng(1001)
        errors = {m: [] for m in ("mle",) + ROBUST}
        covered = {m: 0 for m in errors}
        for _ in range(replications):
            x, _ = arma(rng, 201, phi, theta)
            y, nxt = x[:200].copy(), x[200]
            y[-1] += 6.0 * rng.choice([-1.0, 1.0])
            for method in errors:
                res = quiet_fit(y, p, q, method)
                low, high = res.forecast_interval(1, 0.05)[0]
                errors[method].append(res.forecast(1)[0] - nxt)
                covered[method] += low <= nxt <= high
        rmse = {m: float(np.sqrt(np.mean(np.square(v)))) for m, v in errors.items()}
        print(f"   {title}:")
        for method in errors:
            print(f"     {method:<7} RMSE {rmse[method]:5.2f}   coverage "
                  f"{covered[method] / replications:5.0%}")
        best = min(ROBUST, key=rmse.get)
        print("     " + goal(f"best robust ({best}) RMSE {rmse[best]:.2f} <= 1.6, bip_mm "
                             f"{rmse['bip_mm']:.2f} <= 2.0, bip_mm coverage "
                             f"{covered['bip_mm'] / replications:.0%} >= 85%",
                             rmse[best] <= 1.6 and rmse["bip_mm"] <= 2.0
                             and covered["bip_mm"] >= 0.85 * replications))


def section_clean_forecast(replications):
    print("2. Clean AR(1) 0.7, n = 200: one-step forecast RMSE of bip_mm against mle")
    rng = np.random.default_rng(1002)
    errors = {"mle": [], "bip_mm": []}
    for _ in range(replications):
        x, _ = arma(rng, 201, [0.7])
        for method in errors:
            errors[method].append(quiet_fit(x[:200], 1, 0, method).forecast(1)[0] - x[200])
    rmse = {m: float(np.sqrt(np.mean(np.square(v)))) for m, v in errors.items()}
    ratio = rmse["bip_mm"] / rmse["mle"]
    print(f"   mle {rmse['mle']:.3f}, bip_mm {rmse['bip_mm']:.3f}: "
          + goal(f"ratio {ratio:.3f} <= 1.10", ratio <= 1.10))


# ---------------------------------------------------------------- outliers and cleaning


def tsclean(series):
    """R's forecast::tsclean of each series (a list of arrays), or None without R."""
    rscript = shutil.which("Rscript")
    if rscript is None:
        return None
    probe = subprocess.run([rscript, "-e", "library(forecast)"], capture_output=True)
    if probe.returncode != 0:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        source, target = Path(tmp) / "in.csv", Path(tmp) / "out.csv"
        np.savetxt(source, np.column_stack(series), delimiter=",", fmt="%.17g")
        subprocess.run([rscript, str(HERE / "tsclean.R"), str(source), str(target)],
                       check=True, capture_output=True)
        cleaned = np.loadtxt(target, delimiter=",", ndmin=2)
    return [cleaned[:, k] for k in range(cleaned.shape[1])]


def section_spikes(replications):
    print("3. 5% spikes of 5 sd away from the ends, n = 300, bip_mm: detection, typing, the "
          "cleaned series\n   (RMSE against the clean series), Ljung-Box(10) on the robust "
          "residuals")
    cases = [("AR(1) 0.7", [0.7], [], 1, 0), ("MA(1) 0.6", [], [0.6], 0, 1),
             ("ARMA(1,1) 0.6/0.3", [0.6], [0.3], 1, 1)]
    n, count = 300, 15
    for title, phi, theta, p, q in cases:
        rng = np.random.default_rng(1003)
        true_found = flagged = total = typed_ao = lb_pass = 0
        ours, interpolated, spiked, clean_series = [], [], [], []
        for _ in range(replications):
            x, _ = arma(rng, n, phi, theta)
            spots = np.sort(rng.choice(np.arange(5, n - 5), size=count, replace=False))
            y = x.copy()
            y[spots] += 5.0 * rng.choice([-1.0, 1.0], size=count)
            res = quiet_fit(y, p, q, "bip_mm")
            table = res.outliers()
            found = set(table.position.tolist())
            hits = found & set(spots.tolist())
            true_found += len(hits)
            flagged += len(found)
            total += count
            typed_ao += int(((table.type == "AO") & table.position.isin(spots)).sum())
            ours.append(np.sqrt(np.mean((np.asarray(res.cleaned) - x) ** 2)))
            # The oracle: linear interpolation of the clean neighbours at the true positions.
            keep = np.setdiff1d(np.arange(n), spots)
            oracle = y.copy()
            oracle[spots] = np.interp(spots, keep, y[keep])
            interpolated.append(np.sqrt(np.mean((oracle - x) ** 2)))
            lb_pass += res.ljung_box(10).lb_pvalue.iloc[-1] >= 0.05
            spiked.append(y)
            clean_series.append(x)
        precision = true_found / max(flagged, 1)
        recall = true_found / total
        ao_share = typed_ao / total
        rmse = float(np.mean(ours))
        print(f"   {title}: precision {precision:.3f}, recall {recall:.3f}, typed AO "
              f"{ao_share:.1%} of the true ones; cleaned RMSE {rmse:.3f} (interpolation at "
              f"the true positions {np.mean(interpolated):.3f}); Ljung-Box p >= 0.05 in "
              f"{lb_pass / replications:.0%}")
        theirs = tsclean(spiked)
        if theirs is None:
            print("     R's tsclean skipped (Rscript with the forecast package not found)")
            ratio_ok, ratio_text = True, "tsclean skipped"
        else:
            r_rmse = float(np.mean([np.sqrt(np.mean((c - x) ** 2))
                                    for c, x in zip(theirs, clean_series)]))
            ratio_ok = rmse <= 0.5 * r_rmse
            ratio_text = f"cleaned RMSE {rmse:.3f} <= 0.5 x tsclean's {r_rmse:.3f}"
        print("     " + goal(f"precision and recall >= 0.85, typed AO >= 80%, {ratio_text}, "
                             f"Ljung-Box >= 80%",
                             precision >= 0.85 and recall >= 0.85 and ao_share >= 0.8
                             and ratio_ok and lb_pass >= 0.8 * replications))


def section_false_alarms(replications):
    print("4. Clean ARMA(1,1) 0.6/0.3, n = 2,000, bip_mm: share of observations flagged")
    rng = np.random.default_rng(1004)
    flagged, series_with_any = 0, 0
    for _ in range(replications):
        x, _ = arma(rng, 2000, [0.6], [0.3])
        rows = len(quiet_fit(x, 1, 1, "bip_mm").outliers())
        flagged += rows
        series_with_any += rows > 0
    share = flagged / (2000 * replications)
    print(f"   {flagged} flagged in {replications} series ({series_with_any} series with any): "
          + goal(f"share {share:.3%} <= 0.5%", share <= 0.005))


def section_types(replications):
    print("5. Typing, AR(1) 0.7, n = 200, bip_mm")
    rng = np.random.default_rng(1005)
    io_ok = 0
    for _ in range(replications):
        s = int(rng.integers(40, 160))
        x, e = arma(rng, 200, [0.7])
        # An innovation outlier of 10 sd: the shock enters the process and every later value.
        shock = 10.0 * rng.choice([-1.0, 1.0])
        y = x + shock * np.where(np.arange(200) >= s, 0.7 ** np.maximum(np.arange(200) - s, 0),
                                 0.0)
        res = quiet_fit(y, 1, 0, "bip_mm")
        table = res.outliers()
        row = table[table.position == s]
        typed_io = len(row) == 1 and row.type.iloc[0] == "IO"
        io_ok += typed_io and np.asarray(res.cleaned)[s] == y[s]
    print("   innovation outlier of 10 sd: " + goal(
        f"typed IO and left in cleaned in {io_ok / replications:.0%} >= 70%",
        io_ok >= 0.7 * replications))
    ls_ok = 0
    for _ in range(replications):
        x, _ = arma(rng, 200, [0.7])
        s = 150
        y = x + 4.0 * rng.choice([-1.0, 1.0]) * (np.arange(200) >= s)
        table = quiet_fit(y, 1, 0, "bip_mm").outliers()
        ls_ok += bool(((table.type == "LS") & (abs(table.position - s) <= 2)).any())
    print("   level shift of 4 sd at 3/4 of the series: " + goal(
        f"an LS row within 2 points in {ls_ok / replications:.0%} >= 70%",
        ls_ok >= 0.7 * replications))


def section_pacf(replications):
    print("6. PACF at lag 2 of AR(2) (1.0, -0.5) with 5% spikes of 5 sd, n = 300")
    rng = np.random.default_rng(1006)
    robust, classical = [], []
    for _ in range(replications):
        x, _ = arma(rng, 300, [1.0, -0.5])
        spots = rng.choice(300, size=15, replace=False)
        y = x.copy()
        y[spots] += 5.0 * rng.choice([-1.0, 1.0], size=15)
        robust.append(vk.pacf(y, 2)[2])
        classical.append(vk.pacf(y, 2, robust=False)[2])
    error = float(np.mean(np.abs(np.array(robust) + 0.5)))
    print(f"   robust: mean {np.mean(robust):.3f}, mean |error| {error:.3f}; classical: mean "
          f"{np.mean(classical):.3f}: " + goal(f"robust within 0.15 of -0.5 on average",
                                               error <= 0.15 and abs(np.mean(robust) + 0.5)
                                               <= 0.15))


# ---------------------------------------------------------------- cost


def section_cost(repeat):
    print("7. Cost at n = 10,000, ARMA(1,1) 0.6/0.3: the results (filter, outlier tests, "
          "Ljung-Box) against the fit\n   (median times; the machine is shared, so timings are "
          "noisy)")
    rng = np.random.default_rng(1007)
    x, _ = arma(rng, 10_000, [0.6], [0.3])
    spiked = x.copy()
    spots = rng.choice(10_000, size=500, replace=False)
    spiked[spots] += 5.0 * rng.choice([-1.0, 1.0], size=500)
    for label, y in (("clean", x), ("5% spikes", spiked)):
        model = vk.arma_model(y, 1, 1)
        for method in ("mle", "mm", "ftau", "bip_mm"):
            estimator = getattr(vk, method)
            fit_times, result_times = [], []
            for _ in range(repeat):
                start = time.perf_counter()
                fit = estimator(model)
                fit_times.append(time.perf_counter() - start)
                start = time.perf_counter()
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", RuntimeWarning)
                    res = vk.results(fit)
                res.outliers()
                res.ljung_box(10)
                res.forecast_interval(10)
                result_times.append(time.perf_counter() - start)
            f, r = statistics.median(fit_times), statistics.median(result_times)
            text = f"   {label:<9} {method:<7} fit {f * 1e3:8.1f} ms, results {r * 1e3:7.1f} ms"
            if method != "mle":
                text += ": " + goal(f"{r / f:.0%} of the fit <= 20%", r <= 0.2 * f)
            else:
                text += f" ({r / f:.0%} of the fit; mle is not robust, shown for scale)"
            print(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--replications", type=int, default=100,
                        help="series per figure (default 100)")
    parser.add_argument("--repeat", type=int, default=5, help="timings per figure (default 5)")
    args = parser.parse_args()
    start = time.perf_counter()
    print(f"vornake {vk.__version__}, {args.replications} replications per figure\n")
    section_last_spike(args.replications)
    section_clean_forecast(args.replications)
    section_spikes(args.replications)
    section_false_alarms(args.replications)
    section_types(args.replications)
    section_pacf(args.replications)
    section_cost(args.repeat)
    print(f"\n({time.perf_counter() - start:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
