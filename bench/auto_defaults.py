"""The automatic defaults of the order selection, beside R's forecast package.

    .venv/bin/python bench/auto_defaults.py

1. ``select_order(AirPassengers)`` with no options (a pandas Series on a monthly index): the
   differences, the season and the seasonal difference it chooses.
2. ``select_order(lh)`` (48 values) with no options: the bounds it fitted to the series and
   its choice.
3. ``boxcox="auto"`` on AirPassengers against R's ``BoxCox.lambda`` (-0.2947), and on UKgas,
   USAccDeaths and WWWusage.
4. ``nsdiffs`` (R's test and the robust one) against R's ``nsdiffs`` and its seasonal
   strength, on six of R's datasets, clean and with 5% spikes of 5 sd; R's values are computed
   here by Rscript, and the table is skipped without it.
5. ``select_order(method="mle", criterion="aicc")`` against ``auto.arima`` on the same series
   (R's column skipped without Rscript).

The series are R's datasets as tests/python/r_datasets.py holds them.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

import vornake as vk
from vornake import unitroot
from vornake._index import season_of

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from r_datasets import DATASETS, series  # noqa: E402

SEASONAL = ["AirPassengers", "UKgas", "USAccDeaths", "nottem", "austres", "JohnsonJohnson"]


def r_values(code: str) -> list[str] | None:
    if shutil.which("Rscript") is None:
        return None
    with tempfile.NamedTemporaryFile("w", suffix=".R") as script:
        script.write("suppressMessages(library(forecast))\n" + code + "\n")
        script.flush()
        out = subprocess.run(["Rscript", script.name], capture_output=True, text=True)
    if out.returncode != 0:
        print(f"   (Rscript failed: {out.stderr.strip().splitlines()[-1:]})")
        return None
    return out.stdout.split()


def spiked(y: np.ndarray, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    y = np.array(y, dtype=float)
    count = int(round(0.05 * len(y)))
    at = rng.choice(len(y), count, replace=False)
    y[at] += 5.0 * y.std() * rng.choice([-1.0, 1.0], count)
    return y


def section_air_passengers() -> None:
    print("1. select_order(AirPassengers), no options (monthly PeriodIndex)")
    chosen = vk.select_order(series("AirPassengers"))
    p, d, q = chosen.order
    big_p, big_d, big_q, s = chosen.seasonal_order
    print(f"   chosen {chosen._model_text()} by {chosen.criterion_label} "
          f"({chosen.search}, {len(chosen.table)} candidates)")
    print(f"   goal: differenced (d = {d}: {'met' if d >= 1 else 'NOT met'}), season 12 "
          f"(s = {s}: {'met' if s == 12 else 'NOT met'}), D = 1 "
          f"(D = {big_d}: {'met' if big_d == 1 else 'NOT met'})")


def section_lh() -> None:
    print("2. select_order(lh), no options (48 values)")
    for method in ("bip_mm", "mle"):
        try:
            chosen = vk.select_order(series("lh"), method=method)
        except ValueError as error:
            print(f"   {method}: raised {error} (goal: works) NOT met")
            continue
        failed = int(chosen.table["error"].notna().sum())
        print(f"   {method:>6}: bounds (max_p, max_q) = {chosen.bounds[:2]}, chosen "
              f"{chosen._model_text()} by {chosen.criterion_label}, {len(chosen.table)} "
              f"candidates, {failed} failed (goal: works) met")


def section_lambda() -> None:
    print("3. boxcox='auto' (Guerrero) against R's BoxCox.lambda")
    names = ["AirPassengers", "UKgas", "USAccDeaths", "WWWusage"]
    r = r_values("cat(sprintf('%.10f', c(" + ", ".join(
        f"BoxCox.lambda({name})" for name in names) + ")))")
    for k, name in enumerate(names):
        lam = vk.fit(series(name), 1, 0, "mle", d=1, boxcox="auto").boxcox
        reference = "R skipped" if r is None else \
            f"R {float(r[k]): .6f}, difference {abs(lam - float(r[k])):.1e} (goal 1e-3)"
        print(f"   {name:>14}: {lam: .6f}  {reference}")


def section_nsdiffs() -> None:
    print("4. nsdiffs against R's nsdiffs (test 'seas', STL strength > 0.64)")
    spikes = [spiked(series(name, pandas=False), seed=1) for name in SEASONAL]
    code = "; ".join(
        [f"x{k} <- {name}" for k, name in enumerate(SEASONAL)]
        + [f"s{k} <- ts(c({', '.join(repr(float(v)) for v in y)}), frequency = frequency(x{k}))"
           for k, y in enumerate(spikes)]
        + ["cat(sprintf('%.6f %d\\n', forecast:::seas.heuristic(" + v + "), nsdiffs(" + v + ")))"
           for k in range(len(SEASONAL)) for v in (f"x{k}", f"s{k}")])
    r = r_values(code)
    if r is None:
        print("   skipped: Rscript with the forecast package not found")
        return
    print(f"   {'series':>14} {'':>6} {'R strength':>10} {'R D':>4} {'ours':>8} {'D':>2} "
          f"{'robust D':>8}")
    agree = robust_agree = total = 0
    for k, name in enumerate(SEASONAL):
        s = DATASETS[name][2]
        for j, (label, y) in enumerate((("clean", series(name, pandas=False)),
                                        ("spiked", spikes[k]))):
            r_strength, r_d = float(r[4 * k + 2 * j]), int(r[4 * k + 2 * j + 1])
            ours = unitroot.seasonal_strength(y, s)
            plain, robust = vk.nsdiffs(y, s, robust=False), vk.nsdiffs(y, s)
            if label == "clean":
                total += 1
                agree += plain == r_d
                robust_agree += robust == r_d
            print(f"   {name:>14} {label:>6} {r_strength:10.6f} {r_d:4d} {ours:8.6f} "
                  f"{plain:2d} {robust:8d}")
    print(f"   clean series: R's test agrees on {agree}/{total}, the robust one on "
          f"{robust_agree}/{total} (goal: all)")


def section_auto_arima() -> None:
    print("5. select_order(method='mle', criterion='aicc') against auto.arima")
    names = SEASONAL + ["WWWusage", "lh"]
    r = r_values("; ".join(f"f <- auto.arima({name}); cat(gsub(' ', '', as.character(f)), "
                           f"sprintf('%.4f', f$aicc), '\\n')" for name in names))
    rows = None if r is None else [" ".join(r[2 * k:2 * k + 2]) for k in range(len(names))]
    for k, name in enumerate(names):
        chosen = vk.select_order(series(name), method="mle", criterion="aicc")
        value = chosen.table["criterion"].iloc[0]
        reference = "auto.arima skipped" if rows is None else f"auto.arima {rows[k]}"
        print(f"   {name:>14} (s = {max(season_of(series(name).index), 1):>2}): "
              f"{chosen._model_text()} AICc {value:.4f}  {reference}")


def main() -> None:
    warnings.simplefilter("ignore")
    section_air_passengers()
    section_lh()
    section_lambda()
    section_nsdiffs()
    section_auto_arima()


if __name__ == "__main__":
    main()
