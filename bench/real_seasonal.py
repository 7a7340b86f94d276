"""The default estimator on real seasonal series: the airline model (0,1,1)(0,1,1)_s on R's
monthly and quarterly data sets, the last two seasons held out.

    .venv/bin/python bench/real_seasonal.py [--seeds 5]

For each series: the hold-out RMSE of `bip_mm` (the default) and of `mle` fitted to the clean
training values; then, for `--seeds` draws of three spoiled readings in the training values
(each moved by 5 robust standard deviations of the seasonally and once differenced series,
up or down), the RMSE of `bip_mm` and `mle` fitted to the spoiled values and of R's tsclean
followed by Arima (bench/real_seasonal.R; "skipped" without Rscript). The summaries are
geometric means over the series (and draws) of the RMSE ratios, beside the goals:

  clean   bip_mm / mle <= 1.02
  spoiled bip_mm / mle fitted to the clean values <= 1.05
  spoiled bip_mm / (tsclean + Arima) <= 0.95

and, as a bound on the second, the RMSE of the robust forecasts of the spoiled values at the
coefficients of mle's clean fit (fixed), over mle's clean RMSE.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import tempfile
import warnings
from pathlib import Path

import numpy as np

import vornake as vk

HERE = Path(__file__).resolve().parent
# R's data sets (datasets and forecast) with a season, by expression; the last two seasons are
# held out.
SERIES = {
    "AirPassengers": "AirPassengers",
    "log AirPassengers": "log(AirPassengers)",
    "nottem": "nottem",
    "USAccDeaths": "USAccDeaths",
    "ldeaths": "ldeaths",
    "co2": "co2",
    "UKgas": "UKgas",
    "log UKgas": "log(UKgas)",
    "UKDriverDeaths": "UKDriverDeaths",
    "wineind": "forecast::wineind",
    "woolyrnq": "forecast::woolyrnq",
    "gas": "window(forecast::gas, start = 1970)",
}


def r_series(expression: str) -> tuple[np.ndarray, int] | None:
    out = subprocess.run(
        ["Rscript", "-e", f'x <- {expression}; cat(frequency(x), as.numeric(x), sep="\\n")'],
        check=True, capture_output=True, text=True)
    values = [float(v) for v in out.stdout.split()]
    return np.array(values[1:]), int(values[0])


def airline(y: np.ndarray, s: int, method: str, h: int, fixed: dict | None = None
            ) -> np.ndarray:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = vk.fit(y, 0, 1, method, d=1, seasonal=(0, 1, 1, s), trend="n", fixed=fixed)
        return np.asarray(fit.forecast(h), dtype=float)


def coefficients(y: np.ndarray, s: int) -> dict:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = vk.fit(y, 0, 1, "mle", d=1, seasonal=(0, 1, 1, s), trend="n")
        return dict(zip(fit.param_names, fit.params))


def rmse(a: np.ndarray, b: np.ndarray) -> float:
    return float(np.sqrt(np.mean((a - b) ** 2)))


def spoil(y: np.ndarray, s: int, rng: np.random.Generator) -> np.ndarray:
    w = y[s + 1:] - y[s:-1] - y[1:-s] + y[:-s - 1]
    sd = 1.4826 * np.median(np.abs(w - np.median(w)))
    out = y.copy()
    for t in rng.choice(np.arange(s, len(y) - 1), 3, replace=False):
        out[t] += rng.choice([-1.0, 1.0]) * 5.0 * sd
    return out


def r_peers(jobs: list[tuple[np.ndarray, int, int]]) -> list[tuple[np.ndarray, np.ndarray]]:
    with tempfile.TemporaryDirectory() as tmp:
        source = Path(tmp) / "in.csv"
        target = Path(tmp) / "out.csv"
        source.write_text("".join(",".join([str(s), str(h)] + [repr(float(v)) for v in y]) + "\n"
                                  for y, s, h in jobs))
        subprocess.run(["Rscript", str(HERE / "real_seasonal.R"), str(source), str(target)],
                       check=True, capture_output=True, text=True)
        rows = [np.array([float(v) for v in line.split(",")])
                for line in target.read_text().splitlines()]
    return [(row[:len(row) // 2], row[len(row) // 2:]) for row in rows]


def gmean(values: list[float]) -> float:
    return float(np.exp(np.mean(np.log(values))))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=5)
    args = parser.parse_args()
    if shutil.which("Rscript") is None:
        print("skipped: Rscript is not installed")
        return
    clean_ratio, spoiled_ratio, peer_ratio, oracle_ratio = [], [], [], []
    jobs, spoiled_fits = [], []
    print(f"{'series':18s} {'n':>4s} {'s':>3s} {'mle':>9s} {'bip_mm':>9s} {'ratio':>6s}   "
          f"spoiled: {'bip/mle(clean)':>14s} {'bip/tsclean+Arima':>18s}")
    rows = []
    for name, expression in SERIES.items():
        y, s = r_series(expression)
        h = 2 * s
        train, test = y[:-h], y[-h:]
        clean_mle = rmse(airline(train, s, "mle", h), test)
        clean_bip = rmse(airline(train, s, "bip_mm", h), test)
        clean_ratio.append(clean_bip / clean_mle)
        held = coefficients(train, s)
        rng = np.random.default_rng(2026)
        for _ in range(args.seeds):
            bad = spoil(train, s, rng)
            oracle_ratio.append(rmse(airline(bad, s, "bip_mm", h, held), test) / clean_mle)
            spoiled_fits.append((name, clean_mle, rmse(airline(bad, s, "bip_mm", h), test), test))
            jobs.append((bad, s, h))
        rows.append((name, len(y), s, clean_mle, clean_bip))
    peers = r_peers(jobs)
    per_series: dict[str, tuple[list[float], list[float]]] = {}
    for (name, clean_mle, bip, test), (_, cleaned) in zip(spoiled_fits, peers):
        a, b = per_series.setdefault(name, ([], []))
        a.append(bip / clean_mle)
        b.append(bip / rmse(cleaned, test))
        spoiled_ratio.append(bip / clean_mle)
        peer_ratio.append(bip / rmse(cleaned, test))
    for name, n, s, clean_mle, clean_bip in rows:
        a, b = per_series[name]
        print(f"{name:18s} {n:4d} {s:3d} {clean_mle:9.3f} {clean_bip:9.3f} "
              f"{clean_bip / clean_mle:6.3f}   {'':9s}{gmean(a):14.3f} {gmean(b):18.3f}")
    print()
    print(f"clean   bip_mm / mle:                   {gmean(clean_ratio):.3f}   goal <= 1.02")
    print(f"spoiled bip_mm / mle on clean values:   {gmean(spoiled_ratio):.3f}   goal <= 1.05")
    print(f"spoiled bip_mm / (tsclean + Arima):     {gmean(peer_ratio):.3f}   goal <= 0.95")
    print(f"spoiled, the robust filter at mle's clean coefficients / mle on clean values: "
          f"{gmean(oracle_ratio):.3f}   (what the robust forecasts reach with the best "
          f"coefficients)")


if __name__ == "__main__":
    main()
